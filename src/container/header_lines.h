// The text header of an Android backup, read and written in one place:
//
//   ANDROID BACKUP\n   <format version>\n   <compressed 0|1>\n
//   <encryption "none" | "AES-256">\n
//
// followed, in an "AES-256" backup, by five more lines (user salt, checksum
// salt, rounds, user IV, master-key blob), whose meaning is the crypto
// subsystem's; here they are only cut as lines.
//
// One line cutter (ReadHeaderLine) and one sequence of fields
// (ReadHeaderFields, over bytes or, for JudgeStreamHeader, over lines
// already cut) serve every reader, and each field has one judge. What differs between the ways
// through the library is a HeaderRules value:
//
//   kStrictHeaderRules    the engine, the header query and the tool: whole
//                         lines of at most 64 bytes, a format version of
//                         digits only in 1-5, a flag "0" or "1", an
//                         encryption "none" or "AES-256"; the first line
//                         that does not hold is the answer.
//   kExportedHeaderRules  the exported extraction job, byte for byte as it
//                         has always read (GetAndroidBackupFileInfo below):
//                         LineRule::FixedBuffer and ValueRule::Lenient.
//
// One writer (FormatHeaderLines) makes the four lines for both ways.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <string>
#include <vector>

#include "stream/file_stream.h"

namespace quorvex::container {

constexpr const char* kBackupMagic = "ANDROID BACKUP";
constexpr int kMinFormatVersion = 1;
constexpr int kMaxFormatVersion = 5;
constexpr const char* kEncryptionNone = "none";
constexpr const char* kEncryptionAes256 = "AES-256";

// ---------------------------------------------------------------------------
// Lines

// Where the header's bytes come from: one byte at a time, -1 at the end.
class HeaderInput {
 public:
  virtual ~HeaderInput() = default;
  virtual int ReadByte() = 0;
  // Told when ReadHeaderLine gave up on a line for its length.
  virtual void LineTooLong() {}
};

// A buffered source as header input.
class SourceHeaderInput final : public HeaderInput {
 public:
  explicit SourceHeaderInput(stream::BufferedSource& source) : source_(source) {}
  int ReadByte() override { return source_.ReadByte(); }

 private:
  stream::BufferedSource& source_;
};

enum class LineEnd {
  LineFeed,   // the line feed was read (consumed, not kept)
  EndOfData,  // the input ended first
  TooLong,    // a byte beyond maxLength came first (consumed, not kept)
};

struct HeaderLine {
  std::string text;  // the bytes before the line feed, at most maxLength
  LineEnd end = LineEnd::LineFeed;
};

// The one line cutter. consumed counts every byte taken from input.
HeaderLine ReadHeaderLine(HeaderInput& input, std::size_t maxLength, std::uint64_t& consumed);

// How a reader turns what ReadHeaderLine cut into a line's text.
enum class LineRule {
  // A line counts only when its line feed came within maxLength bytes.
  Whole,
  // As std::istream::getline into a buffer of maxLength + 1 characters has
  // always read the exported header: a line that ends at its line feed is
  // its text; one cut short by the end of the input or by its length loses
  // its last kept character (the count getline gives includes a line feed
  // that was not there), and nothing is read after it. Only a line of which
  // nothing was read is missing.
  FixedBuffer,
};

// How the format version and the compressed flag are read, and whether the
// values are checked.
enum class ValueRule {
  // The first line must be the magic (at once); the version digits only
  // (leading zeros allowed), in kMinFormatVersion-kMaxFormatVersion; the
  // flag exactly "0" or "1"; the encryption exactly "none" or "AES-256".
  Strict,
  // As std::stoi reads a line: leading blanks and a sign taken, the rest of
  // the line after the digits ignored ("5abc" and "5\r" are 5); a line that
  // does not start with a number, or one out of int's range, stops the
  // reading. The flag is compressed when it reads as 1. No value is
  // refused, the magic is checked by the caller.
  Lenient,
};

struct HeaderRules {
  std::size_t maxLength;  // bytes a line may hold before its line feed
  LineRule lines;
  ValueRule values;
  bool encryptionLines;  // also cut the five lines of an "AES-256" header
};

constexpr HeaderRules kStrictHeaderRules{64, LineRule::Whole, ValueRule::Strict, false};
// A 16-character buffer: 15 kept at most.
constexpr HeaderRules kExportedHeaderRules{15, LineRule::FixedBuffer, ValueRule::Lenient, false};
// Longer than any encryption line the crypto subsystem accepts (1024, and
// a carriage return).
constexpr std::size_t kMaxEncryptionLine = 1025;

// ---------------------------------------------------------------------------
// Fields

// The five encryption lines as the file holds them (carriage returns kept),
// as far as they were cut. Whether they hold, a line cut short included, is
// the crypto subsystem's to say; here they are only lines.
struct EncryptionLineTexts {
  std::string userSalt;       // hexadecimal
  std::string checksumSalt;   // hexadecimal
  std::string rounds;         // decimal
  std::string userIv;         // hexadecimal
  std::string masterKeyBlob;  // hexadecimal
  // How many of them, in the order above, were cut whole (5 when all
  // were). The line after those, when there is one, holds what was cut of
  // it before end (LineEnd::EndOfData or LineEnd::TooLong); the lines after
  // it were not read.
  std::size_t whole = 0;
  LineEnd end = LineEnd::LineFeed;

  // The line at index (0 the user salt, 4 the master-key blob).
  std::string& Text(std::size_t index);
  const std::string& Text(std::size_t index) const;
};
constexpr std::size_t kEncryptionLineCount = 5;

// What the header says. A reader fills the fields in order, as far as it
// gets.
struct StreamHeader {
  std::string magic;
  int formatVersion = 0;
  bool compressed = false;
  bool encrypted = false;  // encryption is "AES-256"
  std::string encryption;
  // Cut only when asked for (HeaderRules::encryptionLines) and encrypted,
  // as far as encryptionLines.whole says.
  bool hasEncryptionLines = false;
  EncryptionLineTexts encryptionLines;
  std::uint64_t headerLength = 0;  // bytes of the lines read
};

enum class HeaderField {
  Magic,
  FormatVersion,
  Compressed,
  Encryption,
  UserSalt,
  ChecksumSalt,
  Rounds,
  UserIv,
  MasterKeyBlob,
  End,  // every line the rules ask for was read
};

enum class HeaderProblem {
  None,
  MissingLine,  // no line there, by the rules' LineRule
  NotMagic,     // Strict: the first line is not kBackupMagic
  NotNumber,    // the line is not a number by the rules' ValueRule
  OutOfRange,   // Lenient: a number outside int's range
  Unsupported,  // Strict: a value the rules do not accept
};

// Where a reading stopped: the field (HeaderField::End when it read them
// all), why, and that field's line.
struct HeaderStop {
  HeaderField field = HeaderField::End;
  HeaderProblem problem = HeaderProblem::None;
  std::string line;
  std::exception_ptr raised;  // Lenient NotNumber, OutOfRange: what std::stoi raised
};

// The per-field judges of ValueRule::Strict, each on one line's text (its
// line feed removed). ReadHeaderFields takes its values through them, and
// the header query judges each number on its own with them.
//   ParseFormatVersion   digits only (at most 9, leading zeros allowed):
//                        NotNumber otherwise; Unsupported outside
//                        kMinFormatVersion-kMaxFormatVersion.
//   ParseCompressedFlag  exactly "0" or "1": Unsupported otherwise.
//   ParseEncryptionName  exactly "none" or "AES-256": Unsupported otherwise.
// On None the value is set; otherwise it is left alone.
HeaderProblem ParseFormatVersion(const std::string& line, int& version);
HeaderProblem ParseCompressedFlag(const std::string& line, bool& compressed);
HeaderProblem ParseEncryptionName(const std::string& line, bool& encrypted);

// The one sequence of fields: reads the lines in order under rules into
// header, up to the first that does not hold. An encryption line cut short
// stops it too (HeaderField::UserSalt to MasterKeyBlob, MissingLine), with
// what was cut recorded in header.encryptionLines. Raises nothing of its
// own (only what input raises).
HeaderStop ReadHeaderFields(HeaderInput& input, const HeaderRules& rules, StreamHeader& header);

// The engine's reader: kStrictHeaderRules over a buffered source, which it
// reads one byte at a time and never past the last line feed. With
// encryptionLines, an "AES-256" header's five lines are cut too (at most
// kMaxEncryptionLine bytes each, up to the first not cut whole) into
// header.encryptionLines, and not judged: that is the crypto subsystem's
// (crypto::ParseEncryptionLines). Once all five are whole the body starts at
// headerLength. Raises job::JobError:
//   NotBackup    the first line is not "ANDROID BACKUP" (or the input ends
//                or holds a line too long before it is complete);
//   Unsupported  a format version outside 1-5 or not digits only, a
//                compressed flag other than "0" and "1", an encryption
//                other than "none" and "AES-256";
//   Damaged      the input ends (or a line is too long) inside the other
//                three lines;
// and the errors of the source.
StreamHeader ReadStreamHeader(stream::BufferedSource& source, bool encryptionLines = false);

// ReadStreamHeader's verdict over lines already cut from an input, in
// order, by ReadHeaderLine at a bound no shorter than any the strict rules
// use (kMaxEncryptionLine), the last one possibly not whole: the same
// sequence of fields, each line taken as the cutter would have taken it at
// the rules' bound (one longer than that, whole or not, counts as
// LineEnd::TooLong), and past the last line the input has ended. Gives the
// header, headerLength included, and raises the errors, messages included,
// that ReadStreamHeader gives over that input.
StreamHeader JudgeStreamHeader(const std::vector<HeaderLine>& lines, bool encryptionLines = false);

// The one writer: the four lines of a backup.
std::string FormatHeaderLines(int formatVersion, bool compressed, bool encrypted);

}  // namespace quorvex::container

namespace quorvex {

// ---------------------------------------------------------------------------
// The exported extraction job's header, under kExportedHeaderRules.

struct AndroidBackupFileInfo {
  std::string magic;               // line 1
  std::int32_t formatVersion = 0;  // line 2
  bool compressed = false;         // line 3 reads as the integer 1
  std::string encryption;          // line 4: "none" or "AES-256"
};

// Whether magic is exactly "ANDROID BACKUP".
bool IsAndroidBackupMagic(const std::string& magic);

// Reads the four header lines from offset 0 into info and returns the offset
// just after line 4 (headerEnd): 0 when the stream ended before a line, -1
// when the position cannot be told after line 4. Fields not reached keep
// their values. Raises std::invalid_argument / std::out_of_range for lines
// 2 and 3 that are not numbers. Writes "It is not a android backup file" to
// standard output when four lines were read and line 1 is not the magic.
std::int64_t GetAndroidBackupFileInfo(std::istream& in, AndroidBackupFileInfo& info);

// Writes the 24-byte header of an unencrypted, compressed backup whose format
// version follows from androidVersion.
void WriteAndroidBackupHeader(std::ostream& out, const std::string& androidVersion);

}  // namespace quorvex
