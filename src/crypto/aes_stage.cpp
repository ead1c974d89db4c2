#include "crypto/aes_stage.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace quorvex::crypto {

namespace {

constexpr std::size_t kBlock = 16;

std::size_t WholeChunk(std::size_t chunk) {
  const std::size_t blocks = std::max<std::size_t>(1, chunk / kBlock);
  return blocks * kBlock;
}

void CheckKey(const MasterKey& key) {
  if (key.key.size() != 32 || key.iv.size() != kBlock) {
    throw job::JobError(job::Code::Internal, "AES stage: master key or IV of the wrong size");
  }
}

[[noreturn]] void RaiseDamaged() {
  throw job::JobError(job::Code::Damaged, "truncated or damaged encrypted body");
}

}  // namespace

AesDecryptSource::AesDecryptSource(stream::Source& body, const MasterKey& key,
                                   job::JobContext& context, std::size_t chunk)
    : body_(body), context_(context), chunk_(WholeChunk(chunk)) {
  CheckKey(key);
  cipher_.SetKeyWithIV(key.key, key.key.size(), key.iv, key.iv.size());
  // One block more than a chunk: the block held back from the last refill.
  in_.New(chunk_ + kBlock);
  out_.New(chunk_ + kBlock);
}

AesDecryptSource::~AesDecryptSource() = default;

std::size_t AesDecryptSource::Read(std::uint8_t* buffer, std::size_t size) {
  if (size == 0) return 0;
  while (outBegin_ == outEnd_) {
    if (damaged_) RaiseDamaged();
    if (ended_) return 0;
    Refill();
  }
  const std::size_t n = std::min(size, outEnd_ - outBegin_);
  std::memcpy(buffer, out_ + outBegin_, n);
  outBegin_ += n;
  return n;
}

void AesDecryptSource::Refill() {
  context_.Checkpoint();
  const std::size_t want = in_.size() - inSize_;
  const std::size_t got = stream::ReadFull(body_, in_ + inSize_, want);
  inSize_ += got;
  bodyBytes_ += got;
  outBegin_ = 0;
  outEnd_ = 0;

  if (got == want) {
    // More may follow: keep back the last whole block (it may carry the
    // padding) and any partial block after it.
    const std::size_t ready = (inSize_ - 1) / kBlock * kBlock;
    cipher_.ProcessData(out_, in_, ready);
    std::memmove(in_, in_ + ready, inSize_ - ready);
    inSize_ -= ready;
    outEnd_ = ready;
    return;
  }

  // The body has ended: decrypt the whole blocks left and strip the padding.
  ended_ = true;
  const std::size_t whole = inSize_ / kBlock * kBlock;
  cipher_.ProcessData(out_, in_, whole);
  outEnd_ = whole;
  if (whole == 0 || whole != inSize_) {
    damaged_ = true;
  } else {
    const std::size_t pad = out_[whole - 1];
    bool good = pad >= 1 && pad <= kBlock;
    for (std::size_t i = whole - (good ? pad : 0); good && i < whole; ++i) good = out_[i] == pad;
    if (good) {
      outEnd_ = whole - pad;
    } else {
      damaged_ = true;
    }
  }
  inSize_ = 0;
}

AesEncryptSink::AesEncryptSink(stream::Sink& next, const MasterKey& key, job::JobContext& context,
                               std::size_t chunk)
    : next_(next), context_(context), chunk_(WholeChunk(chunk)) {
  CheckKey(key);
  cipher_.SetKeyWithIV(key.key, key.key.size(), key.iv, key.iv.size());
  // Room for a full chunk and the padding block that Finish may add.
  buffer_.New(chunk_ + kBlock);
}

AesEncryptSink::~AesEncryptSink() = default;

void AesEncryptSink::Write(const std::uint8_t* data, std::size_t size) {
  if (finished_) throw job::JobError(job::Code::Internal, "AES stage written after Finish");
  while (size > 0) {
    const std::size_t n = std::min(size, chunk_ - size_);
    std::memcpy(buffer_ + size_, data, n);
    size_ += n;
    data += n;
    size -= n;
    if (size_ == chunk_) Flush(false);
  }
}

void AesEncryptSink::Finish() {
  if (finished_) throw job::JobError(job::Code::Internal, "AES stage finished twice");
  finished_ = true;
  Flush(true);
  next_.Finish();
}

void AesEncryptSink::Flush(bool last) {
  context_.Checkpoint();
  if (last) {
    const std::size_t pad = kBlock - size_ % kBlock;
    std::memset(buffer_ + size_, static_cast<int>(pad), pad);
    size_ += pad;
  }
  cipher_.ProcessData(buffer_, buffer_, size_);
  next_.Write(buffer_, size_);
  size_ = 0;
}

}  // namespace quorvex::crypto
