// AES-256-CBC with PKCS#7 padding, the one decryption loop every reader of
// an encrypted backup uses (the master-key blob, the engine's stage, the
// exported extraction's decryption), and the padding every writer adds.
#pragma once

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include <cstddef>
#include <cstdint>

namespace quorvex::crypto {

constexpr std::size_t kAesBlock = 16;

// Decrypts ciphertext that arrives in pieces of any size, when its end is
// known only once it has come. Whole blocks are decrypted as they arrive,
// except the last whole block (it may carry the padding) and any partial
// block after it: after n bytes in all, the plaintext handed out is the
// first n / 16 * 16 - 16 bytes (none below 32). Finish decides on what was
// held.
class CbcDecryptor {
 public:
  // key of keySize bytes (16, 24 or 32), iv of 16 bytes; both copied.
  CbcDecryptor(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* iv);
  ~CbcDecryptor();
  CbcDecryptor(const CbcDecryptor&) = delete;
  CbcDecryptor& operator=(const CbcDecryptor&) = delete;

  // Takes size bytes of ciphertext and writes the plaintext that became
  // ready to out, which has room for size + kAesBlock bytes; returns its
  // length (a whole number of blocks).
  std::size_t Update(const std::uint8_t* in, std::size_t size, std::uint8_t* out);

  struct End {
    std::size_t size = 0;  // bytes written to out
    bool intact = false;   // the ciphertext ended on valid padding
  };
  // The ciphertext has ended: writes the rest of the plaintext to out (room
  // for kAesBlock bytes). Intact when the ciphertext is a non-empty whole
  // number of blocks whose last block carries valid PKCS#7 padding; out then
  // holds the last plaintext, padding removed. Otherwise out holds the held
  // whole block, if any, decrypted as it is (padding included), so that
  // everything handed out is every whole block there was. Update and Finish
  // may not be called after Finish.
  End Finish(std::uint8_t* out);

 private:
  CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher_;
  std::uint8_t held_[2 * kAesBlock] = {};  // ciphertext not yet decrypted
  std::size_t heldSize_ = 0;
};

// Appends PKCS#7 padding (1 to 16 bytes) to the size bytes at data, which
// has room for 16 more; returns the padded size, a whole number of blocks.
std::size_t AppendPkcs7Padding(std::uint8_t* data, std::size_t size);

}  // namespace quorvex::crypto
