// zlib's compressors for the deflate stages.
#include <zlib.h>

#include <cstring>

#include "container/deflate_backend.h"

namespace quorvex::container {
namespace {

// Holds one zlib stream open across Compress calls, so matches can reach back into earlier
// buffers; the call with finish set must be the last.
class ZlibStreamCompressor final : public StreamCompressor {
 public:
  explicit ZlibStreamCompressor(int level) {
    // Zeroed zalloc, zfree and opaque fields make zlib use its default allocator.
    std::memset(&z_, 0, sizeof z_);
    if (deflateInit(&z_, level) != Z_OK) CompressorFailed("out of memory");
  }
  ~ZlibStreamCompressor() override { deflateEnd(&z_); }

  void Compress(const std::uint8_t* data, std::size_t size, bool finish,
                stream::Sink& next) override {
    z_.next_in = const_cast<Bytef*>(data);
    z_.avail_in = static_cast<uInt>(size);
    const int flush = finish ? Z_FINISH : Z_NO_FLUSH;
    while (true) {
      z_.next_out = out_.data();
      z_.avail_out = static_cast<uInt>(out_.size());
      const int rc = deflate(&z_, flush);
      const std::size_t produced = out_.size() - z_.avail_out;
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        CompressorFailed(z_.msg != nullptr ? z_.msg : "deflate");
      }
      // Output goes on before the next turn, which overwrites out_.
      if (produced != 0) next.Write(out_.data(), produced);
      if (rc == Z_STREAM_END) return;
      // Spare output space means deflate has nothing more pending. If the input ran out just as
      // out_ filled, one more turn is needed; it may return Z_BUF_ERROR with nothing produced,
      // which is no failure.
      if (!finish && z_.avail_in == 0 && z_.avail_out != 0) return;
    }
  }

 private:
  z_stream z_;
  std::vector<std::uint8_t> out_ = std::vector<std::uint8_t>(kDeflateOutputBuffer);
};

class ZlibBlockCompressor final : public BlockCompressor {
 public:
  explicit ZlibBlockCompressor(int level) {
    std::memset(&z_, 0, sizeof z_);
    // Negative window bits select raw deflate, without zlib header or trailer, over a 2^15 = 32
    // KiB window.
    if (deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      CompressorFailed("out of memory");
    }
  }
  ~ZlibBlockCompressor() override { deflateEnd(&z_); }

  void Compress(const std::uint8_t* dict, std::size_t dictSize, const std::uint8_t* data,
                std::size_t size, bool last, std::vector<std::uint8_t>& out) override {
    if (deflateReset(&z_) != Z_OK) CompressorFailed("reset");
    // The reset drops the previous block's dictionary, so it is set anew here, before the first
    // deflate call.
    if (dictSize != 0 && deflateSetDictionary(&z_, dict, static_cast<uInt>(dictSize)) != Z_OK) {
      CompressorFailed("dictionary");
    }
    const std::size_t start = out.size();
    // The block is appended: bytes already in out stay, and start marks where the new ones begin.
    out.resize(start + deflateBound(&z_, static_cast<uLong>(size)) + 16);
    z_.next_in = const_cast<Bytef*>(data);
    z_.avail_in = static_cast<uInt>(size);
    std::size_t used = start;
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    while (true) {
      // Taken afresh each turn because the resize below can move the buffer.
      z_.next_out = out.data() + used;
      z_.avail_out = static_cast<uInt>(out.size() - used);
      const int rc = deflate(&z_, flush);
      used = out.size() - z_.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) CompressorFailed(z_.msg != nullptr ? z_.msg : "deflate");
      // A full buffer may hide unflushed bytes, so the sync flush counts as done only with space
      // left over.
      if (!last && z_.avail_in == 0 && z_.avail_out != 0) break;
      if (z_.avail_out == 0) out.resize(out.size() + 64 * 1024);
    }
    out.resize(used);
  }

 private:
  z_stream z_;
};

}  // namespace

std::unique_ptr<StreamCompressor> MakeZlibStreamCompressor(int level) {
  return std::make_unique<ZlibStreamCompressor>(level);
}

// Each call resets and refills the same z_, so one compressor serves many blocks but only one
// thread at a time.
std::unique_ptr<BlockCompressor> MakeZlibBlockCompressor(int level) {
  return std::make_unique<ZlibBlockCompressor>(level);
}

}  // namespace quorvex::container
