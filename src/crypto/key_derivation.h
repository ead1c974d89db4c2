// The five encryption lines of an "AES-256" backup, the user key derived
// from the password, and the master key unwrapped with it.
#pragma once

#include <cryptopp/secblock.h>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace quorvex {

struct BackupEncryptionInfo {
  std::vector<std::uint8_t> userSalt;
  std::vector<std::uint8_t> checksumSalt;  // read and kept; unused
  std::int32_t iterations = 0;
  std::vector<std::uint8_t> userIv;
  std::vector<std::uint8_t> masterKeyBlob;
};

struct MasterKey {
  CryptoPP::SecByteBlock key;  // 32 bytes
  CryptoPP::SecByteBlock iv;   // 16 bytes
};

// Hex text to bytes; odd length gives an empty vector. Never fails.
std::vector<std::uint8_t> HexToBytes(const std::string& text);

// Reads the five lines starting at headerEnd; returns the body's offset.
// Raises standard errors for lines that cannot be read or converted.
std::int64_t GetBackupEncryptionInfo(std::istream& backup, std::int64_t headerEnd,
                                     BackupEncryptionInfo& info);

// The largest iteration count a header may ask for. Android writes 10000;
// the bound leaves a hundred times that for other writers, and one
// derivation at the bound takes about half a second here. A negative count
// (which would read as an unsigned count of billions) or one above the bound
// is refused by BackupDecrypt with -3 before anything is derived.
constexpr std::int32_t kMaxIterations = 1000000;

// Whether a header's iteration count is one BackupDecrypt derives with:
// 0 to kMaxIterations.
bool IterationsAllowed(std::int32_t iterations);

// PBKDF2-HMAC-SHA1 of the password's bytes (unconverted, empty allowed) over
// userSalt, 32 bytes; an iteration count of 0 counts as 1. It does not look at
// the bound: callers check IterationsAllowed first.
CryptoPP::SecByteBlock DeriveUserKey(const std::string& password, const BackupEncryptionInfo& info);

// Decrypts masterKeyBlob with the user key and the first 16 bytes of userIv,
// and checks the 83-byte record (16, IV, 32, key, 32, checksum; the checksum
// is not compared). 0 with masterKey filled; -3 for a userIv of 1 to 15
// bytes (refused before it is read) or a record that is not well formed; -4
// when a stop was requested and the record has the right length. Raises
// CryptoPP::InvalidCiphertext for bad padding or a blob that is not whole
// blocks, and CryptoPP::InvalidArgument for an empty userIv. The decrypted
// record is overwritten before its memory is released.
int UnwrapMasterKey(const CryptoPP::SecByteBlock& userKey, const BackupEncryptionInfo& info,
                    MasterKey& masterKey);

}  // namespace quorvex
