// The five encryption lines of an "AES-256" backup for the streaming engine:
// reading them from a source, opening the master key with a password (the
// master-key checksum tells a wrong password apart for certain), and making
// fresh key material for a backup being written.
//
// Between the fourth header line and the body an encrypted backup holds, one
// per line, each ending in a line feed: the user salt (hex), the checksum
// salt (hex), the rounds (decimal), the user IV (hex) and the master-key
// blob (hex). The blob is AES-256-CBC with PKCS#7, under the user key and the
// user IV, of the record [16, IV(16), 32, key(32), 32, checksum(32)].
//
// PBKDF2-HMAC-SHA1 runs over the password (giving the user key) and over the
// master key (giving the checksum) in one of two forms:
// - the 8-bit form: the low 8 bits of each password character; the master
//   key's bytes as they are;
// - the UTF-8 form: the password's UTF-8 bytes; each master-key byte taken as
//   a sign-extended 16-bit character (0x80..0xFF become U+FF80..U+FFFF) and
//   encoded as UTF-8.
// Format version 2 on uses the UTF-8 form for both. A version 1 file uses one
// form for both: the 8-bit form, or the UTF-8 form when Android 4.4.0-4.4.2
// wrote it, so both are tried.
//
// Errors are raised as job::JobError with a code and a one-line message.
#pragma once

#include <cryptopp/secblock.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/key_derivation.h"
#include "job/job_context.h"
#include "stream/stream.h"

namespace quorvex::crypto {

// The rounds written by default, as devices write.
constexpr std::int32_t kDefaultRounds = 10000;
// The largest rounds accepted, reading and writing (kMaxIterations).
constexpr std::int32_t kMaxRounds = kMaxIterations;
// The longest encryption line read, line feed not counted.
constexpr std::size_t kMaxLineLength = 1024;

enum class KeyForm {
  EightBit,  // low 8 bits of each password character; key bytes as they are
  Utf8,      // password's UTF-8 bytes; key bytes as sign-extended chars in UTF-8
};

// The form a backup of formatVersion is written with: Utf8 from version 2
// on, EightBit for version 1 (and below).
KeyForm WriteForm(int formatVersion);

// Reads the five encryption lines from source, which stands just after the
// fourth header line. Reads one byte at a time and never past the fifth
// line feed, so source then stands at the first byte of the encrypted body.
//
// Hex may be upper or lower case; one carriage return before a line feed is
// ignored. The salts may have any length (also empty); the user IV must be
// 16 bytes and the blob a non-empty whole number of 16-byte blocks. Rounds
// of 0 count as 1 when deriving (the stored value stays 0).
// Raises JobError:
// - Damaged: the data ends before the fifth line feed, a line is longer than
//   kMaxLineLength, a hex line has an odd length or a character that is not a
//   hex digit, the rounds line is not a decimal number (an optional sign and
//   digits), the user IV or blob has the wrong length;
// - Unsupported: the rounds are a number outside 0..kMaxRounds (negative, or
//   more than the derivation may cost);
// - whatever source raises.
BackupEncryptionInfo ReadEncryptionLines(stream::Source& source);

// The bytes PBKDF2 takes for a password in form. Passwords are byte strings:
// for the 8-bit form they are decoded as UTF-8 into code points and the low
// 8 bits of each are taken, or the bytes are taken as they are when the
// password is not valid UTF-8. The UTF-8 form is the bytes as they are.
CryptoPP::SecByteBlock PasswordBytes(const std::string& password, KeyForm form);
// The bytes PBKDF2 takes for the master key in form (32 bytes for the
// 8-bit form; 32 to 96 for the UTF-8 form).
CryptoPP::SecByteBlock MasterKeyBytes(const CryptoPP::SecByteBlock& key, KeyForm form);

// PBKDF2-HMAC-SHA1, 32 bytes; rounds of 0 count as 1. No bound is checked.
CryptoPP::SecByteBlock Pbkdf2Sha1(const CryptoPP::SecByteBlock& secret,
                                  const std::vector<std::uint8_t>& salt, std::int32_t rounds);
// The user key: Pbkdf2Sha1(PasswordBytes(password, form), userSalt, rounds).
CryptoPP::SecByteBlock DeriveUserKey(const std::string& password,
                                     const std::vector<std::uint8_t>& userSalt, std::int32_t rounds,
                                     KeyForm form);
// The checksum: Pbkdf2Sha1(MasterKeyBytes(key, form), checksumSalt, rounds).
CryptoPP::SecByteBlock MasterKeyChecksum(const CryptoPP::SecByteBlock& key,
                                         const std::vector<std::uint8_t>& checksumSalt,
                                         std::int32_t rounds, KeyForm form);

// Opens the master key of info with password: for each form the version
// allows (see the top of this file), derives the user key, decrypts the
// blob, checks its padding and the record's layout and compares the stored
// checksum with MasterKeyChecksum in that form. The first form that passes
// gives the 32-byte key and its 16-byte IV.
// Raises JobError BadPassword when no form passes (for whatever reason:
// padding, layout or checksum), Unsupported for rounds outside
// 0..kMaxRounds, Cancelled when context (may be null) has a cancel request
// (checked before each derivation). Every intermediate is wiped.
MasterKey OpenMasterKey(const BackupEncryptionInfo& info, int formatVersion,
                        const std::string& password, job::JobContext* context = nullptr);

// Key material for a backup being written.
struct NewEncryption {
  BackupEncryptionInfo info;  // the five lines' fields
  MasterKey masterKey;        // 32-byte key, 16-byte IV for the body
};

// Wraps the given master key and IV under password: the blob is
// AES-256-CBC (user key, userIv, PKCS#7) of the record with the checksum in
// WriteForm(formatVersion); the user key in the same form. The salts and
// IVs may have any length the reader accepts (userIv 16 bytes, key 32, iv
// 16). Raises JobError InvalidArgument for rounds outside 1..kMaxRounds or
// material of the wrong size.
NewEncryption WrapMasterKey(const std::string& password, int formatVersion, std::int32_t rounds,
                            const std::vector<std::uint8_t>& userSalt,
                            const std::vector<std::uint8_t>& checksumSalt,
                            const std::vector<std::uint8_t>& userIv, const MasterKey& masterKey);

// Fresh key material from the system's random source, as Android writes it:
// 64-byte user and checksum salts, a 32-byte master key, a 16-byte master
// IV and a 16-byte user IV, wrapped with WrapMasterKey. Raises JobError
// InvalidArgument for rounds outside 1..kMaxRounds, Internal when the
// system's random source fails.
NewEncryption CreateEncryption(const std::string& password, int formatVersion,
                               std::int32_t rounds = kDefaultRounds);

// The same master key and IV (so the body stays as it is) under a new
// password, format version or rounds: fresh salts and user IV from the
// system's random source, wrapped with WrapMasterKey. Raises as
// CreateEncryption does, and InvalidArgument for a key of the wrong size.
NewEncryption RewrapMasterKey(const MasterKey& masterKey, const std::string& password,
                              int formatVersion, std::int32_t rounds = kDefaultRounds);

// The five lines as devices write them: upper-case hex, rounds in decimal,
// each line ending in "\n".
std::string FormatEncryptionLines(const BackupEncryptionInfo& info);
// Writes FormatEncryptionLines(info) into sink (not finished).
void WriteEncryptionLines(stream::Sink& sink, const BackupEncryptionInfo& info);

}  // namespace quorvex::crypto
