// The five encryption lines of an "AES-256" backup: the one parser of them
// (with the engine's strict rules and the exported jobs' lenient ones), the one
// opening of the master-key blob they carry, and fresh key material for a
// backup being written.
//
// Between the fourth header line and the body an encrypted backup holds, one
// per line, each ending in a line feed: the user salt (hex), the checksum
// salt (hex), the rounds (decimal), the user IV (hex) and the master-key
// blob (hex). The blob is AES-256-CBC with PKCS#7, under the user key and the
// user IV, of the record [16, IV(16), 32, key(32), 32, checksum(32)]. The
// user key and the checksum are derived as crypto/key_derivation.h says; a
// version 1 file may use either form, so the engine tries both.
//
// Errors are raised as job::JobError with a code and a one-line message,
// except where the lenient rules say otherwise.
#pragma once

#include <cryptopp/secblock.h>

#include <cstdint>
#include <functional>
#include <optional>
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
// The longest encryption line the strict rules take, its line feed and one
// carriage return at its end not counted.
constexpr std::size_t kMaxLineLength = 1024;

// ---- The five lines -------------------------------------------------------

// How a line reached the parser from the cutter that read it.
enum class LineCut {
  Whole,    // its line feed was read
  Ended,    // the data ended before its line feed
  TooLong,  // it went on past what the cutter keeps
};

struct CutLine {
  std::string text;  // the bytes before the line feed, as far as they were cut
  LineCut cut = LineCut::Whole;
};

// How the fields of the five lines are decoded.
enum class LineRules {
  // The engine's. A line must be whole, and at most kMaxLineLength long
  // once one carriage return at its end is dropped. Hex may be upper or
  // lower case, nothing else, and has an even length; the salts may have
  // any length (also empty), the user IV must be 16 bytes and the blob a
  // non-empty whole number of 16-byte blocks; the rounds are an optional
  // sign and at least one digit, within 0..kMaxRounds. Raises JobError:
  // - Damaged: a line cut short by the end of the data ("the data ends in
  //   the <name> line") or too long ("the <name> line is too long"), a hex
  //   line of odd length or with a character that is not a hex digit, a
  //   rounds line that is not a decimal number, a user IV or blob of the
  //   wrong length;
  // - Unsupported: the rounds are a number outside 0..kMaxRounds (negative,
  //   or more than the derivation may cost).
  // Each line is judged as a line, and a hex line decoded, as soon as it is
  // taken; the lengths and then the rounds are checked once all five are,
  // so a damaged later line is reported as damage.
  Strict,
  // The exported extraction's. A line's text is taken as it is (its cut is
  // the reader's business). Every character of a hex line has a value:
  // letters A-F and a-f count from 10, anything else counts from '0' (modulo
  // 256), so malformed digits give wrong bytes, never an error; a line of
  // odd length gives no bytes. The rounds line is read as std::stoi reads
  // it: a leading number after blanks, std::invalid_argument when there is
  // none, std::out_of_range beyond 32 bits. Lengths and bounds are left to
  // the caller.
  Lenient,
};

// The next line each time it is called, as its cutter left it; name is the
// line's, for messages ("user salt", "checksum salt", "rounds", "user IV",
// "master-key blob"). Called up to five times, in that order: the parser
// stops at a line it refuses, and a source that raises ends the reading
// with its error. The parser reads no bytes itself: the engine's lines are
// cut by the container subsystem's header reader, the exported
// extraction's by GetBackupEncryptionInfo (backup_decrypt.h).
using LineSource = std::function<CutLine(const char* name)>;

// The one parser of the five lines: each taken from next and decoded under
// rules. Nothing is returned when any line fails. Rounds of 0 count as 1
// when deriving (the stored value stays 0).
BackupEncryptionInfo ParseEncryptionLines(const LineSource& next, LineRules rules);

// One hex line under rules (name for messages).
std::vector<std::uint8_t> DecodeHexLine(const std::string& text, LineRules rules, const char* name);

// The rounds line judged on its own, as written (its line feed removed),
// under LineRules::Strict: the rounds ParseEncryptionLines takes from it,
// or nothing when it refuses it (too long, not a number, outside
// 0..kMaxRounds).
std::optional<std::int32_t> ParseRounds(const std::string& line);

// ---- The master key -------------------------------------------------------

// Whether the opening compares the record's checksum.
enum class ChecksumRule {
  // The stored checksum must equal MasterKeyChecksum in the form given:
  // tells a wrong password apart for certain.
  Compared,
  // The exported extraction's: the checksum is not compared; a wrong password
  // shows in the padding, in the length bytes, or in the body's first bytes.
  NotCompared,
};

enum class BlobStatus {
  Opened,         // masterKey holds the key and its IV
  BadCiphertext,  // the blob is empty, not whole blocks, or badly padded
  WrongLength,    // the record is not 83 bytes
  BadLayout,      // a length byte of the record is wrong
  WrongChecksum,  // the stored checksum differs (ChecksumRule::Compared)
};

struct OpenedBlob {
  BlobStatus status = BlobStatus::BadCiphertext;
  MasterKey masterKey;  // 32-byte key, 16-byte IV, when Opened
};

// The one opening of a master-key blob: decrypts info.masterKeyBlob with
// userKey and the first 16 bytes of info.userIv, checks the padding, the
// record's length and its length bytes, in that order, and then, by rule,
// compares the stored checksum with MasterKeyChecksum(key,
// info.checksumSalt, info.iterations, checksumForm). context (may be null)
// is asked for a Checkpoint before the checksum is derived. Raises JobError
// Internal for a user IV shorter than 16 bytes. The decrypted record is
// wiped.
OpenedBlob OpenMasterKeyBlob(const CryptoPP::SecByteBlock& userKey,
                             const BackupEncryptionInfo& info, ChecksumRule rule,
                             KeyForm checksumForm, job::JobContext* context = nullptr);

// Opens the master key of info with password, as the engine does: for each
// form the version allows (the UTF-8 form from version 2 on; for version 1
// the 8-bit form, then the UTF-8 one), derives the user key
// and opens the blob with its checksum compared in that form. The first form
// that passes gives the 32-byte key and its 16-byte IV.
// From version 2 on, a blob that opens under the UTF-8 user key but whose
// checksum is in the 8-bit form (other writers store it so) is opened too:
// checksumForm (may be null) then tells KeyForm::EightBit, which Android
// refuses for such a version; otherwise it tells the form that opened.
// Raises JobError BadPassword when no form passes (for whatever reason:
// padding, layout or checksum), Unsupported for rounds outside
// 0..kMaxRounds, Damaged for a user IV or blob of the wrong length,
// Cancelled when context (may be null) has a cancel request (checked before
// each derivation). Every intermediate is wiped.
MasterKey OpenMasterKey(const BackupEncryptionInfo& info, int formatVersion,
                        const std::string& password, job::JobContext* context = nullptr,
                        KeyForm* checksumForm = nullptr);

// ---- Writing --------------------------------------------------------------

// Key material for a backup being written.
struct NewEncryption {
  BackupEncryptionInfo info;  // the five lines' fields
  MasterKey masterKey;        // 32-byte key, 16-byte IV for the body
};

// Wraps the given master key and IV under password: the blob is
// AES-256-CBC (user key, userIv, PKCS#7) of the record with the checksum
// (MasterKeyChecksum) in WriteForm(formatVersion); the user key
// (DeriveUserKey) in the same form, so that OpenMasterKey, deriving through
// the same functions, opens it. The salts and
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
