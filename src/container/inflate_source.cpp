// The inflate stage: input buffering, checkpoints and the handing on of
// damage, over one decoder (inflate_backend.h).
#include "container/inflate_source.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "container/inflate_backend.h"

namespace quorvex::container {

namespace {

constexpr std::size_t kInputBuffer = 256 * 1024;
constexpr std::size_t kOutputBuffer = 256 * 1024;
// Reads at least this large are inflated straight into the caller's buffer.
constexpr std::size_t kDirectRead = 32 * 1024;
// zlib and ISA-L count in 32-bit sizes.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

}  // namespace

struct InflateSource::Impl {
  std::unique_ptr<InflateDecoder> decoder;
  stream::Source* input = nullptr;
  job::JobContext* job = nullptr;

  std::vector<std::uint8_t> inBuf = std::vector<std::uint8_t>(kInputBuffer);
  std::size_t inPos = 0;
  std::size_t inLen = 0;
  bool inputEnded = false;
  // Whether the decoder stopped for want of input (it had room left); until
  // then it gets no more, as it may still hold output.
  bool wantsInput = true;

  std::vector<std::uint8_t> outBuf = std::vector<std::uint8_t>(kOutputBuffer);
  std::size_t outPos = 0;
  std::size_t outLen = 0;

  bool done = false;
  bool counted = false;        // the bytes after the stream are counted
  std::uint64_t trailing = 0;  // bytes of input after the stream's end
  InflateFault fault = InflateFault::None;
  std::string errorMessage;

  void Fail(InflateFault what, const std::string& message) {
    fault = what;
    errorMessage = message;
  }
  bool failed() const { return fault != InflateFault::None; }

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
    while (produced == 0 && !done && !failed()) {
      if (inPos == inLen && !inputEnded && wantsInput) {
        if (!firstPass) job->Checkpoint();
        Refill();
      }
      firstPass = false;
      std::size_t inSize = std::min(inLen - inPos, kMaxChunk);
      const std::size_t room = std::min(capacity - produced, kMaxChunk);
      std::size_t outSize = room;
      const std::size_t inBefore = inSize;
      std::string error;
      const InflateDecoder::Status status =
          decoder->Decode(inBuf.data() + inPos, &inSize, out + produced, &outSize, &error);
      inPos += inSize;
      produced += outSize;
      wantsInput = outSize < room;
      switch (status) {
        case InflateDecoder::Status::End:
          done = true;
          break;
        case InflateDecoder::Status::Damaged:
          Fail(InflateFault::Damaged, "the compressed archive is damaged (" + error + ")");
          break;
        case InflateDecoder::Status::NeedsDictionary:
          Fail(InflateFault::NeedsDictionary, "the compressed archive is damaged (" + error + ")");
          break;
        case InflateDecoder::Status::More:
          if (inputEnded && inPos == inLen && outSize == 0 && inSize == inBefore) {
            // No input left and no progress: the stream stops short.
            Fail(InflateFault::Truncated, "the compressed archive is truncated");
          }
          break;
      }
    }
    return produced;
  }

  // Reads the input to its end, counting what follows the stream (what the
  // stages below check at their end, such as the cipher's padding, is
  // checked on the way).
  void CountTrailing() {
    if (counted) return;
    counted = true;
    trailing = decoder->HeldAfterEnd() + (inLen - inPos);
    inPos = inLen;
    while (Refill()) {
      trailing += inLen;
      inPos = inLen;
      job->Checkpoint();
    }
  }

  [[noreturn]] void Raise() const { throw job::JobError(job::Code::Damaged, errorMessage); }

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
    if (failed()) Raise();
    if (done) {
      CountTrailing();
      return 0;
    }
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
    if (n == 0 && failed()) Raise();
    if (n == 0 && done) CountTrailing();
    return n;
  }
};

InflateSource::InflateSource(stream::Source& input, job::JobContext& job, Codec codec)
    : impl_(std::make_unique<Impl>()) {
  if (codec == Codec::Best) impl_->decoder = MakeIsalDecoder();
  if (!impl_->decoder) impl_->decoder = MakeZlibDecoder();
  impl_->input = &input;
  impl_->job = &job;
}

InflateSource::~InflateSource() = default;

std::size_t InflateSource::Read(std::uint8_t* buffer, std::size_t size) {
  return impl_->Read(buffer, size);
}

bool InflateSource::complete() const { return impl_->done && impl_->outPos == impl_->outLen; }

InflateFault InflateSource::fault() const { return impl_->fault; }

std::uint64_t InflateSource::trailingBytes() const { return impl_->trailing; }

}  // namespace quorvex::container
