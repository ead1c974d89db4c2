// The key material of an "AES-256" backup and the one place that derives
// keys from it: PBKDF2-HMAC-SHA1 over the password (giving the user key) and
// over the master key (giving the master-key checksum), each in one of two
// forms:
// - the 8-bit form: the low 8 bits of each password character; the master
//   key's bytes as they are;
// - the UTF-8 form: the password's UTF-8 bytes (that is, the bytes as
//   given); each master-key byte taken as a sign-extended 16-bit character
//   (0x80..0xFF become U+FF80..U+FFFF) and encoded as UTF-8.
// Format version 2 on writes the UTF-8 form for both; version 1 writes one
// form for both, the 8-bit one or (Android 4.4.0-4.4.2) the UTF-8 one.
// Reading and writing derive through the same functions.
#pragma once

#include <cryptopp/secblock.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvex {

// The five encryption lines' fields.
struct BackupEncryptionInfo {
  std::vector<std::uint8_t> userSalt;
  std::vector<std::uint8_t> checksumSalt;
  std::int32_t iterations = 0;
  std::vector<std::uint8_t> userIv;
  std::vector<std::uint8_t> masterKeyBlob;
};

struct MasterKey {
  CryptoPP::SecByteBlock key;  // 32 bytes
  CryptoPP::SecByteBlock iv;   // 16 bytes
};

// The largest iteration count a header may ask for. Android writes 10000;
// the bound leaves a hundred times that for other writers, and one
// derivation at the bound takes about half a second here. A negative count
// (which would read as an unsigned count of billions) or one above the bound
// is refused before anything is derived.
constexpr std::int32_t kMaxIterations = 1000000;

// Whether an iteration count is one to derive with: 0 to kMaxIterations
// (0 counts as 1).
bool IterationsAllowed(std::int32_t iterations);

namespace crypto {

enum class KeyForm {
  EightBit,  // low 8 bits of each password character; key bytes as they are
  Utf8,      // password's UTF-8 bytes; key bytes as sign-extended chars in UTF-8
};

// The form a backup of formatVersion is written with: Utf8 from version 2
// on, EightBit for version 1 (and below).
KeyForm WriteForm(int formatVersion);

// The bytes PBKDF2 takes for a password in form. Passwords are byte strings:
// for the 8-bit form they are decoded as UTF-8 into code points and the low
// 8 bits of each UTF-16 code unit are taken, or the bytes are taken as they
// are when the password is not valid UTF-8. The UTF-8 form is the bytes as
// they are.
CryptoPP::SecByteBlock PasswordBytes(const std::string& password, KeyForm form);
// The bytes PBKDF2 takes for the master key in form (32 bytes for the
// 8-bit form; 32 to 96 for the UTF-8 form).
CryptoPP::SecByteBlock MasterKeyBytes(const CryptoPP::SecByteBlock& key, KeyForm form);

// PBKDF2-HMAC-SHA1, 32 bytes; rounds of 0 (or below) count as 1. No bound
// is checked: callers check IterationsAllowed or their own bound first.
CryptoPP::SecByteBlock Pbkdf2Sha1(const CryptoPP::SecByteBlock& secret,
                                  const std::vector<std::uint8_t>& salt, std::int32_t rounds);
// The user key: Pbkdf2Sha1(PasswordBytes(password, form), userSalt, rounds).
CryptoPP::SecByteBlock DeriveUserKey(const std::string& password,
                                     const std::vector<std::uint8_t>& userSalt, std::int32_t rounds,
                                     KeyForm form);
// The master-key checksum: Pbkdf2Sha1(MasterKeyBytes(key, form),
// checksumSalt, rounds).
CryptoPP::SecByteBlock MasterKeyChecksum(const CryptoPP::SecByteBlock& key,
                                         const std::vector<std::uint8_t>& checksumSalt,
                                         std::int32_t rounds, KeyForm form);

}  // namespace crypto
}  // namespace quorvex
