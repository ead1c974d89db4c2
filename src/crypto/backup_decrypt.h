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
// decrypted (empty, open for reading and writing). Returns 0 when the whole
// body is in decrypted, -3 for a wrong password or damaged key material or
// plaintext start, -4 on a stop. Raises CryptoPP::InvalidCiphertext for a
// body whose length or padding is wrong, and other standard errors for read
// and write failures.
int BackupDecrypt(std::istream& backup, std::iostream& decrypted, std::int64_t headerEnd,
                  const std::string& password, PlaintextCheck check = PlaintextCheck::ZlibHeader);

}  // namespace quorvex
