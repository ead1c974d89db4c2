#include "container/header_lines.h"

#include <cstdio>
#include <exception>
#include <istream>
#include <ostream>
#include <stdexcept>

#include "container/version.h"
#include "job/job_error.h"

namespace quorvex::container {
namespace {

using job::Code;
using job::JobError;

// Digits only, at most 9 of them (so the value fits), leading zeros taken.
bool ParseDigits(const std::string& text, int& value) {
  if (text.empty() || text.size() > 9) return false;
  int result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  value = result;
  return true;
}

// ValueRule::Lenient's number: std::stoi itself, so that what it takes,
// where it stops and what it raises stay exactly what they were.
HeaderProblem ParseLeading(const std::string& text, int& value, std::exception_ptr& raised) {
  try {
    value = std::stoi(text);
    return HeaderProblem::None;
  } catch (const std::invalid_argument&) {
    raised = std::current_exception();
    return HeaderProblem::NotNumber;
  } catch (const std::out_of_range&) {
    raised = std::current_exception();
    return HeaderProblem::OutOfRange;
  }
}

HeaderProblem ReadVersion(const std::string& text, ValueRule rule, int& version,
                          std::exception_ptr& raised) {
  if (rule == ValueRule::Lenient) return ParseLeading(text, version, raised);
  int value = 0;
  if (!ParseDigits(text, value)) return HeaderProblem::NotNumber;
  if (value < kMinFormatVersion || value > kMaxFormatVersion) return HeaderProblem::Unsupported;
  version = value;
  return HeaderProblem::None;
}

HeaderProblem ReadFlag(const std::string& text, ValueRule rule, bool& compressed,
                       std::exception_ptr& raised) {
  if (rule == ValueRule::Lenient) {
    int value = 0;
    const HeaderProblem problem = ParseLeading(text, value, raised);
    if (problem == HeaderProblem::None) compressed = value == 1;
    return problem;
  }
  if (text != "0" && text != "1") return HeaderProblem::Unsupported;
  compressed = text == "1";
  return HeaderProblem::None;
}

// Cuts lines under a LineRule; after a line that FixedBuffer cut short,
// nothing more is read.
class LineCutter {
 public:
  LineCutter(HeaderInput& input, LineRule rule, std::uint64_t& consumed)
      : input_(input), rule_(rule), consumed_(consumed) {}

  // The next line's text; false when the line is missing.
  bool Next(std::size_t maxLength, std::string& text) {
    if (ended_) return false;
    HeaderLine line = ReadHeaderLine(input_, maxLength, consumed_);
    if (line.end == LineEnd::LineFeed) {
      text = std::move(line.text);
      return true;
    }
    if (rule_ == LineRule::Whole || line.text.empty()) return false;
    ended_ = true;
    line.text.pop_back();
    text = std::move(line.text);
    return true;
  }

 private:
  HeaderInput& input_;
  LineRule rule_;
  std::uint64_t& consumed_;
  bool ended_ = false;
};

// A printable form of a header line for messages.
std::string Shown(const std::string& line) {
  std::string out;
  for (char c : line) {
    const unsigned char u = static_cast<unsigned char>(c);
    out += (u >= 0x20 && u < 0x7f) ? c : '?';
  }
  return "\"" + out + "\"";
}

const char* EncryptionLineName(HeaderField field) {
  switch (field) {
    case HeaderField::UserSalt:
      return "user salt";
    case HeaderField::ChecksumSalt:
      return "checksum salt";
    case HeaderField::Rounds:
      return "rounds";
    case HeaderField::UserIv:
      return "user IV";
    default:
      return "master-key blob";
  }
}

}  // namespace

HeaderLine ReadHeaderLine(HeaderInput& input, std::size_t maxLength, std::uint64_t& consumed) {
  HeaderLine line;
  for (;;) {
    const int byte = input.ReadByte();
    if (byte < 0) {
      line.end = LineEnd::EndOfData;
      return line;
    }
    ++consumed;
    if (byte == '\n') return line;
    if (line.text.size() >= maxLength) {
      line.end = LineEnd::TooLong;
      input.LineTooLong();
      return line;
    }
    line.text.push_back(static_cast<char>(byte));
  }
}

HeaderStop ReadHeaderFields(HeaderInput& input, const HeaderRules& rules, StreamHeader& header) {
  LineCutter lines(input, rules.lines, header.headerLength);
  const bool strict = rules.values == ValueRule::Strict;
  HeaderStop stop;
  std::string& text = stop.line;
  const auto stopAt = [&stop](HeaderField field, HeaderProblem problem) {
    stop.field = field;
    stop.problem = problem;
    return stop;
  };

  if (!lines.Next(rules.maxLength, text))
    return stopAt(HeaderField::Magic, HeaderProblem::MissingLine);
  header.magic = text;
  if (strict && text != kBackupMagic) return stopAt(HeaderField::Magic, HeaderProblem::NotMagic);

  if (!lines.Next(rules.maxLength, text))
    return stopAt(HeaderField::FormatVersion, HeaderProblem::MissingLine);
  HeaderProblem problem = ReadVersion(text, rules.values, header.formatVersion, stop.raised);
  if (problem != HeaderProblem::None) return stopAt(HeaderField::FormatVersion, problem);

  if (!lines.Next(rules.maxLength, text))
    return stopAt(HeaderField::Compressed, HeaderProblem::MissingLine);
  problem = ReadFlag(text, rules.values, header.compressed, stop.raised);
  if (problem != HeaderProblem::None) return stopAt(HeaderField::Compressed, problem);

  if (!lines.Next(rules.maxLength, text))
    return stopAt(HeaderField::Encryption, HeaderProblem::MissingLine);
  if (strict && text != kEncryptionNone && text != kEncryptionAes256)
    return stopAt(HeaderField::Encryption, HeaderProblem::Unsupported);
  header.encryption = text;
  header.encrypted = text == kEncryptionAes256;

  if (rules.encryptionLines && header.encrypted) {
    EncryptionLineTexts& keys = header.encryptionLines;
    const struct {
      HeaderField field;
      std::string* text;
    } fields[] = {{HeaderField::UserSalt, &keys.userSalt},
                  {HeaderField::ChecksumSalt, &keys.checksumSalt},
                  {HeaderField::Rounds, &keys.rounds},
                  {HeaderField::UserIv, &keys.userIv},
                  {HeaderField::MasterKeyBlob, &keys.masterKeyBlob}};
    for (const auto& f : fields) {
      if (!lines.Next(kMaxEncryptionLine, text)) return stopAt(f.field, HeaderProblem::MissingLine);
      *f.text = text;
    }
    header.hasEncryptionLines = true;
  }
  text.clear();
  return stop;
}

StreamHeader ReadStreamHeader(stream::BufferedSource& source, bool encryptionLines) {
  HeaderRules rules = kStrictHeaderRules;
  rules.encryptionLines = encryptionLines;
  SourceHeaderInput input(source);
  StreamHeader header;
  const HeaderStop stop = ReadHeaderFields(input, rules, header);
  const char* const truncated = "damaged backup: the header ends before its fourth line";
  switch (stop.field) {
    case HeaderField::End:
      return header;
    case HeaderField::Magic:
      throw JobError(Code::NotBackup, "not an Android backup (no \"ANDROID BACKUP\" header)");
    case HeaderField::FormatVersion:
      if (stop.problem == HeaderProblem::MissingLine) throw JobError(Code::Damaged, truncated);
      throw JobError(Code::Unsupported, "unsupported backup format version " + Shown(stop.line));
    case HeaderField::Compressed:
      if (stop.problem == HeaderProblem::MissingLine) throw JobError(Code::Damaged, truncated);
      throw JobError(Code::Unsupported, "unsupported compression flag " + Shown(stop.line));
    case HeaderField::Encryption:
      if (stop.problem == HeaderProblem::MissingLine) throw JobError(Code::Damaged, truncated);
      throw JobError(Code::Unsupported, "unsupported encryption " + Shown(stop.line));
    default:
      throw JobError(Code::Damaged, std::string("damaged backup: the header ends before its ") +
                                        EncryptionLineName(stop.field) + " line is complete");
  }
}

std::string FormatHeaderLines(int formatVersion, bool compressed, bool encrypted) {
  return std::string(kBackupMagic) + "\n" + std::to_string(formatVersion) + "\n" +
         (compressed ? "1" : "0") + "\n" + (encrypted ? kEncryptionAes256 : kEncryptionNone) + "\n";
}

}  // namespace quorvex::container

namespace quorvex {
namespace {

constexpr const char* kNotABackupMessage = "It is not a android backup file";

// The exported reader's input: the stream itself, a byte at a time. A line
// given up for its length leaves the stream failed, as getline does when
// its buffer fills; a stream that ends is failed by get() already. Either
// way the reads after it take nothing and tellg() then gives -1.
class StreamInput final : public container::HeaderInput {
 public:
  explicit StreamInput(std::istream& in) : in_(in) {}
  int ReadByte() override {
    const std::istream::int_type c = in_.get();
    return std::istream::traits_type::eq_int_type(c, std::istream::traits_type::eof())
               ? -1
               : static_cast<unsigned char>(std::istream::traits_type::to_char_type(c));
  }
  void LineTooLong() override { in_.setstate(std::ios::failbit); }

 private:
  std::istream& in_;
};

}  // namespace

bool IsAndroidBackupMagic(const std::string& magic) { return magic == container::kBackupMagic; }

std::int64_t GetAndroidBackupFileInfo(std::istream& in, AndroidBackupFileInfo& info) {
  using container::HeaderField;
  using container::HeaderProblem;
  // Only the end-of-file state is cleared: a failed stream stays failed and
  // every read below then consumes nothing.
  in.clear(in.rdstate() & ~std::ios::eofbit);
  in.seekg(0, std::ios::beg);

  StreamInput input(in);
  container::StreamHeader header;
  const container::HeaderStop stop =
      container::ReadHeaderFields(input, container::kExportedHeaderRules, header);
  // The fields before the one the reading stopped at were read.
  if (stop.field > HeaderField::Magic) info.magic = header.magic;
  if (stop.field > HeaderField::FormatVersion) info.formatVersion = header.formatVersion;
  if (stop.field > HeaderField::Compressed) info.compressed = header.compressed;
  if (stop.field > HeaderField::Encryption) info.encryption = header.encryption;
  switch (stop.problem) {
    case HeaderProblem::None:
      break;
    case HeaderProblem::NotNumber:
    case HeaderProblem::OutOfRange:
      std::rethrow_exception(stop.raised);
    default:
      return 0;
  }

  if (!IsAndroidBackupMagic(info.magic)) {
    std::fputs(kNotABackupMessage, stdout);
    std::fflush(stdout);
  }
  // A stream at its end or failed (line 4 overlong or unterminated) cannot
  // tell its position: tellg() gives -1 then.
  return static_cast<std::int64_t>(in.tellg());
}

void WriteAndroidBackupHeader(std::ostream& out, const std::string& androidVersion) {
  const std::string header =
      container::FormatHeaderLines(FormatVersionFor(androidVersion), true, false);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
}

}  // namespace quorvex
