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

// PBKDF2-HMAC-SHA1 of the password's bytes, 32 bytes.
CryptoPP::SecByteBlock DeriveUserKey(const std::string& password, const BackupEncryptionInfo& info);

// Decrypts and checks the master-key record. 0 with masterKey filled, -3 for
// a record that is not well formed, -4 on a stop; raises
// CryptoPP::InvalidCiphertext for bad padding or length.
int UnwrapMasterKey(const CryptoPP::SecByteBlock& userKey, const BackupEncryptionInfo& info,
                    MasterKey& masterKey);

}  // namespace quorvex
