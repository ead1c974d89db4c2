// The AES-256-CBC stages of the streaming engine: a source that decrypts an
// encrypted backup body, and a sink that encrypts one. Both use PKCS#7
// padding and work in large chunks, calling JobContext::Checkpoint() once
// per chunk (so a cancel ends them with JobError Cancelled). Neither counts
// progress: the ends of the pipeline do. Plaintext buffers are wiped when a
// stage goes away.
#pragma once

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <cryptopp/secblock.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/aes_cbc.h"
#include "crypto/key_derivation.h"
#include "job/job_context.h"
#include "stream/stream.h"

namespace quorvex::crypto {

// The ciphertext moved per chunk.
constexpr std::size_t kAesChunk = 256 * 1024;

// Plaintext of the encrypted body read from body (which stands at the body's
// first byte), padding removed, decrypted by CbcDecryptor: the last block
// is held back until body ends, for the padding.
//
// When the body is empty, does not end on a whole block or its last block
// does not carry valid PKCS#7 padding, every byte that could be decrypted is
// handed on first (every whole block, the last one in full when its padding
// is bad), and the next Read raises JobError Damaged ("truncated or damaged
// encrypted body"). Errors of body pass through.
//
// body and context must outlive the source; key is copied.
class AesDecryptSource : public stream::Source {
 public:
  AesDecryptSource(stream::Source& body, const MasterKey& key, job::JobContext& context,
                   std::size_t chunk = kAesChunk);
  ~AesDecryptSource() override;
  AesDecryptSource(const AesDecryptSource&) = delete;
  AesDecryptSource& operator=(const AesDecryptSource&) = delete;

  std::size_t Read(std::uint8_t* buffer, std::size_t size) override;

 private:
  void Refill();

  stream::Source& body_;
  job::JobContext& context_;
  std::unique_ptr<CbcDecryptor> cbc_;
  std::size_t chunk_;
  CryptoPP::SecByteBlock in_;   // one chunk of ciphertext
  CryptoPP::SecByteBlock out_;  // plaintext not yet handed on
  std::size_t outBegin_ = 0;
  std::size_t outEnd_ = 0;
  bool ended_ = false;    // body has ended and the tail is decrypted
  bool damaged_ = false;  // raise Damaged once out_ is drained
};

// Encrypts what is written with the master key and IV and writes the
// ciphertext into next in chunks; Finish adds the PKCS#7 padding (1 to 16
// bytes), writes the last blocks and finishes next. Errors of next pass
// through. next and context must outlive the sink; key is copied.
class AesEncryptSink : public stream::Sink {
 public:
  AesEncryptSink(stream::Sink& next, const MasterKey& key, job::JobContext& context,
                 std::size_t chunk = kAesChunk);
  ~AesEncryptSink() override;
  AesEncryptSink(const AesEncryptSink&) = delete;
  AesEncryptSink& operator=(const AesEncryptSink&) = delete;

  void Write(const std::uint8_t* data, std::size_t size) override;
  void Finish() override;

 private:
  void Flush(bool last);

  stream::Sink& next_;
  job::JobContext& context_;
  CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher_;
  std::size_t chunk_;
  CryptoPP::SecByteBlock buffer_;  // plaintext waiting to be encrypted
  std::size_t size_ = 0;
  bool finished_ = false;
};

}  // namespace quorvex::crypto
