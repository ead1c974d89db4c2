// zlib's decoder for the inflate stage: zlib does the header, the data and
// the trailer.
#include <zlib.h>

#include <cstring>

#include "container/inflate_backend.h"
#include "job/job_error.h"

namespace quorvex::container {
namespace {

// Keeps one zlib stream across calls, so a caller feeds input and drains output in pieces of its
// own choosing until Decode returns End; damage comes back as a status with a message, while
// running out of memory throws.
class ZlibDecoder final : public InflateDecoder {
 public:
  ZlibDecoder() {
    // Zeroed allocator fields make inflateInit use zlib's default ones.
    std::memset(&z_, 0, sizeof z_);
    if (inflateInit(&z_) != Z_OK) {
      throw job::JobError(job::Code::Internal, "cannot start the inflater (out of memory)");
    }
  }
  ~ZlibDecoder() override { inflateEnd(&z_); }

  // Both sizes go in as room and come back as amounts used: with *inSize 100 and 30 bytes left
  // unread, it returns as 70, and the caller must offer those 30 again.
  Status Decode(const std::uint8_t* in, std::size_t* inSize, std::uint8_t* out,
                std::size_t* outSize, std::string* error) override {
    z_.next_in = const_cast<Bytef*>(in);
    z_.avail_in = static_cast<uInt>(*inSize);
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(*outSize);
    const int rc = inflate(&z_, Z_NO_FLUSH);
    *inSize -= z_.avail_in;
    *outSize -= z_.avail_out;
    switch (rc) {
      case Z_OK:
      case Z_BUF_ERROR:  // no progress possible with this input and output
        return Status::More;
      case Z_STREAM_END:
        return Status::End;
      case Z_NEED_DICT:
        *error = "it needs a preset dictionary";
        return Status::NeedsDictionary;
      case Z_MEM_ERROR:
        throw job::JobError(job::Code::Internal, "the inflater ran out of memory");
      // zlib may leave msg null, hence the fallback text.
      default:
        *error = z_.msg != nullptr ? z_.msg : "invalid deflate data";
        return Status::Damaged;
    }
  }

 private:
  z_stream z_;
};

}  // namespace

std::unique_ptr<InflateDecoder> MakeZlibDecoder() { return std::make_unique<ZlibDecoder>(); }

}  // namespace quorvex::container
