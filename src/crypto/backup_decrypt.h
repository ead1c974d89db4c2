// Streaming decryption of an "AES-256" backup body into a temporary file.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace quorvex {

// What the start of the plaintext must look like after the first chunk.
enum class PlaintextCheck {
  ZlibHeader,  // first byte 0x78 (compressed body)
  TarMagic,    // "ustar" at offset 257 (uncompressed body)
};

// Decrypts the body that follows the encryption lines at headerEnd into
// decrypted (empty, open for reading and writing), 512 bytes at a time.
//
// Returns 0 when the whole body, padding removed, is in decrypted; -3 for a
// wrong password or damaged key material (see UnwrapMasterKey), for an
// iteration count outside 0..kMaxIterations (refused before any derivation),
// or when the plaintext does not start as check requires after the first
// chunk; -4 when a stop was requested (before the master-key record is
// tested, or after any chunk). Raises CryptoPP::InvalidCiphertext for a body
// or master-key blob whose length or padding is wrong, and other errors (the
// standard ones, CryptoPP::InvalidArgument for an empty user IV, the file
// source's and sink's read and write errors) for everything else.
//
// decrypted is flushed before its first bytes are read back and before
// every return, exceptions included, so the file then holds everything
// decrypted so far; in between, output stays in the stream's buffer.
// Progress: the Decrypting phase over the body's length, per chunk.
// Nothing is logged.
//
// With salvage given, the caller learns whether the key material unwrapped
// and passed its checks; when the body then fails at its end (a short last
// block, bad padding: InvalidCiphertext from the end-of-message step),
// every whole block that is left is decrypted without removing padding and
// appended before the error passes, so that decrypted holds everything the
// body yields (CBC decrypts each block on its own).
struct DecryptSalvage {
  bool keyUnwrapped = false;
};
int BackupDecrypt(std::istream& backup, std::iostream& decrypted, std::int64_t headerEnd,
                  const std::string& password, PlaintextCheck check = PlaintextCheck::ZlibHeader,
                  DecryptSalvage* salvage = nullptr);

}  // namespace quorvex
