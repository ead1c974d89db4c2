// The exported extraction's decryption of an "AES-256" backup body into a
// temporary file: a policy over the shared pieces (the one reader of the
// encryption lines, the one key derivation, the one master-key opening, the
// one CBC decryption), with the rules the exported jobs keep:
// - the lines are read from a std::istream as std::getline reads them into
//   a 1024-byte buffer, under LineRules::Lenient;
// - the user key is derived from the password's bytes as they are (the
//   UTF-8 form), whatever the format version;
// - the master-key checksum is not compared (ChecksumRule::NotCompared);
// - the body is decrypted 512 bytes at a time, its first bytes checked by
//   the caller's PlaintextCheck (what the body must start as is the
//   caller's knowledge, not this subsystem's), and a body that fails at its
//   end may be salvaged.
#pragma once

#include <cryptopp/secblock.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "crypto/key_derivation.h"

namespace quorvex {

// Reads the five lines starting at headerEnd; returns the body's offset
// (the stream's position after the fifth line, -1 when the stream failed on
// the way). A line is read as std::getline reads it into a buffer of 1024
// bytes, and its text is everything consumed but the last character: the
// line feed when there is one, otherwise the last character of a line cut
// by the end of the file or by the buffer. Raises std::length_error when a
// line is missing (info untouched), and what LineRules::Lenient raises for
// the rounds line. This getline cut is the exported extraction's own, kept
// byte for byte inside its decryption step (whose errors RunBackupDecrypt
// turns into codes); the engine's lines are cut by container's header
// reader and reach the same parser.
std::int64_t GetBackupEncryptionInfo(std::istream& backup, std::int64_t headerEnd,
                                     BackupEncryptionInfo& info);

// The exported jobs' opening of the master key, over crypto::OpenMasterKeyBlob with
// the checksum not compared: the blob is decrypted with the user key and the
// first 16 bytes of userIv. 0 with masterKey filled; -3 for a userIv of 1 to
// 15 bytes (refused before it is read), a record that is not 83 bytes or
// whose length bytes are wrong; -4 when a stop was requested and the record
// has the right length. Raises CryptoPP::InvalidCiphertext for bad padding
// or a blob that is empty or not whole blocks, and std::invalid_argument for
// an empty userIv.
int UnwrapMasterKey(const CryptoPP::SecByteBlock& userKey, const BackupEncryptionInfo& info,
                    MasterKey& masterKey);

// Whether the plaintext can begin the body the caller expects (a zlib
// stream, a tar archive), judged from what the first chunk decrypted to:
// size bytes at data, the first of the body (fewer than a chunk, or none,
// for a short body; the block held back for the padding is not among
// them). A wrong password shows here, since the master-key checksum is not
// compared.
using PlaintextCheck = std::function<bool(const std::uint8_t* data, std::size_t size)>;

// Decrypts the body that follows the encryption lines at headerEnd into
// decrypted (empty, open for reading and writing), 512 bytes at a time.
//
// Returns 0 when the whole body, padding removed, is in decrypted; -3 for a
// wrong password or damaged key material (see UnwrapMasterKey), for an
// iteration count outside 0..kMaxIterations (refused before any derivation),
// or when check refuses the plaintext of the first chunk; -4 when a stop was
// requested (before the master-key record is tested, or after any chunk).
// Raises CryptoPP::InvalidCiphertext for a body or master-key blob whose
// length or padding is wrong, and other errors (the standard ones,
// std::invalid_argument for an empty user IV, std::ios_base::failure for a
// read error of backup or a failed write or flush of decrypted,
// std::bad_function_call for an empty check) for everything else.
//
// The plaintext comes out as CbcDecryptor hands it out: after each chunk,
// all but the last whole block read and any partial block after it.
// decrypted is flushed after the first chunk, before check is asked, and
// before every return, exceptions included, so the file then holds
// everything decrypted so far; in between, output stays in the stream's
// buffer.
// Progress: the Decrypting phase over the body's length, per chunk.
// Nothing is logged.
//
// With salvage given, the caller learns whether the key material unwrapped
// and passed its checks; when the body then fails at its end (a short last
// block, bad padding), the last whole block is appended as it decrypts
// (padding not removed) before the error passes, so that decrypted holds
// every whole block of the body (CBC decrypts each block on its own).
struct DecryptSalvage {
  bool keyUnwrapped = false;
};
int BackupDecrypt(std::istream& backup, std::iostream& decrypted, std::int64_t headerEnd,
                  const std::string& password, const PlaintextCheck& check,
                  DecryptSalvage* salvage = nullptr);

// What RunBackupDecrypt returns for a body that failed at its end after the
// key material unwrapped: everything it yields is in decrypted.
constexpr int kDecryptedBodyDamaged = 1;

// The exported extraction's step: BackupDecrypt with salvage, every way out a
// code. Its own result (0, -3, -4); for exactly CryptoPP::InvalidCiphertext,
// -3 (a wrong password or damaged key material) or, once the key material
// has unwrapped, kDecryptedBodyDamaged; -1 for any other standard error.
// This is the one place that tells Crypto++'s errors apart.
int RunBackupDecrypt(std::istream& backup, std::iostream& decrypted, std::int64_t headerEnd,
                     const std::string& password, const PlaintextCheck& check);

}  // namespace quorvex
