// The inflate stage: the zlib header and Adler-32 trailer are checked here
// or by zlib, the deflate data is decoded by ISA-L or zlib.
#include "container/inflate_source.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#if defined(QUORVEX_HAVE_ISAL)
#include <isa-l/igzip_lib.h>
#endif

namespace quorvex::container {

namespace {

constexpr std::size_t kInputBuffer = 256 * 1024;
constexpr std::size_t kOutputBuffer = 256 * 1024;
// Reads at least this large are inflated straight into the caller's buffer.
constexpr std::size_t kDirectRead = 32 * 1024;
// zlib and ISA-L count in 32-bit sizes.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

}  // namespace

bool HaveIsal() {
#if defined(QUORVEX_HAVE_ISAL)
  return true;
#else
  return false;
#endif
}

// The decoder behind the stage. Decode fills out from in, advancing both,
// and says whether the stream (trailer included) has ended; it raises the
// damage it meets only after handing on the output before it, which is why
// it returns a pending error instead of raising.
struct InflateSource::Impl {
  enum class Status { More, End, Error };

  virtual ~Impl() = default;
  // Decodes from [*in, *in + *inSize) into [out, out + *outSize); updates
  // the sizes to what was consumed and produced.
  virtual Status Decode(const std::uint8_t* in, std::size_t* inSize, std::uint8_t* out,
                        std::size_t* outSize, std::string* error) = 0;

  stream::Source* input = nullptr;
  job::JobContext* job = nullptr;

  std::vector<std::uint8_t> inBuf;
  std::size_t inPos = 0;
  std::size_t inLen = 0;
  bool inputEnded = false;

  std::vector<std::uint8_t> outBuf;
  std::size_t outPos = 0;
  std::size_t outLen = 0;

  bool done = false;
  bool failed = false;
  job::Code errorCode = job::Code::Ok;
  std::string errorMessage;

  void Fail(job::Code code, const std::string& message) {
    failed = true;
    errorCode = code;
    errorMessage = message;
  }

  // Fills more input; false when the input has ended.
  bool Refill() {
    if (inputEnded) return false;
    inPos = 0;
    inLen = input->Read(inBuf.data(), inBuf.size());
    if (inLen == 0) inputEnded = true;
    return inLen != 0;
  }

  // Produces at least one byte into out unless the stream ends or fails.
  std::size_t Produce(std::uint8_t* out, std::size_t capacity) {
    std::size_t produced = 0;
    bool firstPass = true;
    while (produced == 0 && !done && !failed) {
      if (inPos == inLen && !inputEnded) {
        if (!firstPass) job->Checkpoint();
        Refill();
      }
      firstPass = false;
      std::size_t inSize = std::min(inLen - inPos, kMaxChunk);
      std::size_t outSize = std::min(capacity - produced, kMaxChunk);
      const std::size_t inBefore = inSize;
      std::string error;
      Status status = Decode(inBuf.data() + inPos, &inSize, out + produced, &outSize, &error);
      inPos += inSize;
      produced += outSize;
      if (status == Status::End) {
        done = true;
      } else if (status == Status::Error) {
        Fail(job::Code::Damaged, "the compressed archive is damaged (" + error + ")");
      } else if (inputEnded && inPos == inLen && outSize == 0 && inSize == inBefore) {
        // No input left and no progress: the stream stops short.
        Fail(job::Code::Damaged, "the compressed archive is truncated");
      }
    }
    return produced;
  }

  std::size_t Read(std::uint8_t* buffer, std::size_t size) {
    if (size == 0) return 0;
    // Every read sees a cancel, also one served from the buffer.
    job->Checkpoint();
    if (outPos < outLen) {
      const std::size_t n = std::min(size, outLen - outPos);
      std::memcpy(buffer, outBuf.data() + outPos, n);
      outPos += n;
      return n;
    }
    if (failed) throw job::JobError(errorCode, errorMessage);
    if (done) return 0;
    std::size_t n;
    if (size >= kDirectRead) {
      n = Produce(buffer, size);
    } else {
      outLen = Produce(outBuf.data(), outBuf.size());
      outPos = 0;
      n = std::min(size, outLen);
      std::memcpy(buffer, outBuf.data(), n);
      outPos = n;
    }
    if (n == 0 && failed) throw job::JobError(errorCode, errorMessage);
    return n;
  }
};

namespace {

// zlib does the header, the data and the trailer.
class ZlibInflate final : public InflateSource::Impl {
 public:
  ZlibInflate() {
    std::memset(&z_, 0, sizeof z_);
    if (inflateInit(&z_) != Z_OK) {
      throw job::JobError(job::Code::Internal, "cannot start the inflater (out of memory)");
    }
  }
  ~ZlibInflate() override { inflateEnd(&z_); }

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
        return Status::Error;
      case Z_MEM_ERROR:
        throw job::JobError(job::Code::Internal, "the inflater ran out of memory");
      default:
        *error = z_.msg != nullptr ? z_.msg : "invalid deflate data";
        return Status::Error;
    }
  }

 private:
  z_stream z_;
};

#if defined(QUORVEX_HAVE_ISAL)
// The header is checked here; ISA-L decodes the deflate data, keeps the
// Adler-32 of the output and checks it against the trailer.
class IsalInflate final : public InflateSource::Impl {
 public:
  IsalInflate() : state_(new inflate_state) { isal_inflate_init(state_.get()); }

  Status Decode(const std::uint8_t* in, std::size_t* inSize, std::uint8_t* out,
                std::size_t* outSize, std::string* error) override {
    std::size_t used = 0;
    while (headerLen_ < 2) {
      if (used == *inSize) {
        *inSize = used;
        *outSize = 0;
        return Status::More;
      }
      header_[headerLen_++] = in[used++];
      if (headerLen_ == 2 && !CheckHeader(error)) {
        *inSize = used;
        *outSize = 0;
        return Status::Error;
      }
    }
    inflate_state* s = state_.get();
    s->next_in = const_cast<std::uint8_t*>(in + used);
    s->avail_in = static_cast<std::uint32_t>(*inSize - used);
    s->next_out = out;
    s->avail_out = static_cast<std::uint32_t>(*outSize);
    const int rc = isal_inflate(s);
    *inSize -= s->avail_in;
    *outSize -= s->avail_out;
    if (rc == ISAL_DECOMP_OK || rc == ISAL_END_INPUT || rc == ISAL_OUT_OVERFLOW) {
      return s->block_state == ISAL_BLOCK_FINISH ? Status::End : Status::More;
    }
    switch (rc) {
      case ISAL_INVALID_BLOCK:
        *error = "invalid block";
        break;
      case ISAL_INVALID_SYMBOL:
        *error = "invalid code";
        break;
      case ISAL_INVALID_LOOKBACK:
        *error = "invalid distance too far back";
        break;
      case ISAL_INCORRECT_CHECKSUM:
        *error = "incorrect data check";
        break;
      default:
        *error = "invalid deflate data";
        break;
    }
    return Status::Error;
  }

 private:
  bool CheckHeader(std::string* error) {
    const unsigned cmf = header_[0];
    const unsigned flg = header_[1];
    if ((cmf * 256 + flg) % 31 != 0) {
      *error = "incorrect header check";
      return false;
    }
    if ((cmf & 0x0f) != 8) {
      *error = "unknown compression method";
      return false;
    }
    if ((cmf >> 4) > 7) {
      *error = "invalid window size";
      return false;
    }
    if ((flg & 0x20) != 0) {
      *error = "it needs a preset dictionary";
      return false;
    }
    state_->crc_flag = ISAL_ZLIB_NO_HDR_VER;
    state_->hist_bits = (cmf >> 4) + 8;
    return true;
  }

  std::unique_ptr<inflate_state> state_;
  std::uint8_t header_[2] = {0, 0};
  int headerLen_ = 0;
};
#endif

}  // namespace

InflateSource::InflateSource(stream::Source& input, job::JobContext& job, Codec codec) {
#if defined(QUORVEX_HAVE_ISAL)
  if (codec == Codec::Best) {
    impl_ = std::make_unique<IsalInflate>();
  } else {
    impl_ = std::make_unique<ZlibInflate>();
  }
#else
  (void)codec;
  impl_ = std::make_unique<ZlibInflate>();
#endif
  impl_->input = &input;
  impl_->job = &job;
  impl_->inBuf.resize(kInputBuffer);
  impl_->outBuf.resize(kOutputBuffer);
}

InflateSource::~InflateSource() = default;

std::size_t InflateSource::Read(std::uint8_t* buffer, std::size_t size) {
  return impl_->Read(buffer, size);
}

bool InflateSource::complete() const { return impl_->done && impl_->outPos == impl_->outLen; }

}  // namespace quorvex::container
