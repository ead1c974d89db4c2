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
  return ParseFormatVersion(text, version);
}

HeaderProblem ReadFlag(const std::string& text, ValueRule rule, bool& compressed,
                       std::exception_ptr& raised) {
  if (rule == ValueRule::Lenient) {
    int value = 0;
    const HeaderProblem problem = ParseLeading(text, value, raised);
    if (problem == HeaderProblem::None) compressed = value == 1;
    return problem;
  }
  return ParseCompressedFlag(text, compressed);
}

// Where a reading takes its lines: the next one, cut at maxLength.
class LineSupply {
 public:
  virtual ~LineSupply() = default;
  virtual HeaderLine Cut(std::size_t maxLength, std::uint64_t& consumed) = 0;
};

// Lines cut from an input as they are read.
class InputLines final : public LineSupply {
 public:
  explicit InputLines(HeaderInput& input) : input_(input) {}
  HeaderLine Cut(std::size_t maxLength, std::uint64_t& consumed) override {
    return ReadHeaderLine(input_, maxLength, consumed);
  }

 private:
  HeaderInput& input_;
};

// Lines cut before, each taken as ReadHeaderLine would have cut it at
// maxLength, counting the bytes it would have consumed.
class CutLines final : public LineSupply {
 public:
  explicit CutLines(const std::vector<HeaderLine>& lines) : lines_(lines) {}
  HeaderLine Cut(std::size_t maxLength, std::uint64_t& consumed) override {
    HeaderLine line;
    if (next_ == lines_.size()) {
      line.end = LineEnd::EndOfData;
      return line;
    }
    line = lines_[next_++];
    if (line.text.size() > maxLength) {
      // The cutter would have given up on the byte after maxLength.
      line.text.resize(maxLength);
      line.end = LineEnd::TooLong;
    }
    consumed += line.text.size() + (line.end == LineEnd::EndOfData ? 0 : 1);
    return line;
  }

 private:
  const std::vector<HeaderLine>& lines_;
  std::size_t next_ = 0;
};

// Cuts lines under a LineRule; after a line that FixedBuffer cut short,
// nothing more is read.
class LineCutter {
 public:
  LineCutter(LineSupply& supply, LineRule rule, std::uint64_t& consumed)
      : supply_(supply), rule_(rule), consumed_(consumed) {}

  // The next line: true with its text, or false for a missing line, with
  // what was cut of it and how its cut ended.
  bool Next(std::size_t maxLength, std::string& text, LineEnd& end) {
    if (ended_) {
      text.clear();
      end = LineEnd::EndOfData;
      return false;
    }
    HeaderLine line = supply_.Cut(maxLength, consumed_);
    text = std::move(line.text);
    end = line.end;
    if (end == LineEnd::LineFeed) return true;
    if (rule_ == LineRule::Whole || text.empty()) return false;
    ended_ = true;
    text.pop_back();
    return true;
  }

 private:
  LineSupply& supply_;
  LineRule rule_;
  std::uint64_t& consumed_;
  bool ended_ = false;
};

HeaderStop ReadFields(LineSupply& supply, const HeaderRules& rules, StreamHeader& header) {
  LineCutter lines(supply, rules.lines, header.headerLength);
  const bool strict = rules.values == ValueRule::Strict;
  HeaderStop stop;
  std::string& text = stop.line;
  LineEnd end = LineEnd::LineFeed;
  const auto stopAt = [&stop](HeaderField field, HeaderProblem problem) {
    stop.field = field;
    stop.problem = problem;
    return stop;
  };

  if (!lines.Next(rules.maxLength, text, end))
    return stopAt(HeaderField::Magic, HeaderProblem::MissingLine);
  header.magic = text;
  if (strict && text != kBackupMagic) return stopAt(HeaderField::Magic, HeaderProblem::NotMagic);

  if (!lines.Next(rules.maxLength, text, end))
    return stopAt(HeaderField::FormatVersion, HeaderProblem::MissingLine);
  HeaderProblem problem = ReadVersion(text, rules.values, header.formatVersion, stop.raised);
  if (problem != HeaderProblem::None) return stopAt(HeaderField::FormatVersion, problem);

  if (!lines.Next(rules.maxLength, text, end))
    return stopAt(HeaderField::Compressed, HeaderProblem::MissingLine);
  problem = ReadFlag(text, rules.values, header.compressed, stop.raised);
  if (problem != HeaderProblem::None) return stopAt(HeaderField::Compressed, problem);

  if (!lines.Next(rules.maxLength, text, end))
    return stopAt(HeaderField::Encryption, HeaderProblem::MissingLine);
  bool encrypted = text == kEncryptionAes256;
  if (strict && ParseEncryptionName(text, encrypted) != HeaderProblem::None)
    return stopAt(HeaderField::Encryption, HeaderProblem::Unsupported);
  header.encryption = text;
  header.encrypted = encrypted;

  if (rules.encryptionLines && header.encrypted) {
    static constexpr HeaderField kFields[kEncryptionLineCount] = {
        HeaderField::UserSalt, HeaderField::ChecksumSalt, HeaderField::Rounds, HeaderField::UserIv,
        HeaderField::MasterKeyBlob};
    EncryptionLineTexts& keys = header.encryptionLines;
    header.hasEncryptionLines = true;
    for (std::size_t i = 0; i < kEncryptionLineCount; ++i) {
      const bool whole = lines.Next(kMaxEncryptionLine, text, end);
      keys.Text(i) = text;
      if (!whole) {
        keys.end = end;
        return stopAt(kFields[i], HeaderProblem::MissingLine);
      }
      ++keys.whole;
    }
  }
  text.clear();
  return stop;
}

// A printable form of a header line for messages.
std::string Shown(const std::string& line) {
  std::string out;
  for (char c : line) {
    const unsigned char u = static_cast<unsigned char>(c);
    out += (u >= 0x20 && u < 0x7f) ? c : '?';
  }
  return "\"" + out + "\"";
}

// The engine's verdict on where a strict reading stopped: raises for the
// four lines, and leaves a stop in the encryption lines to the crypto
// subsystem.
void RaiseStrictStop(const HeaderStop& stop) {
  const char* const truncated = "damaged backup: the header ends before its fourth line";
  switch (stop.field) {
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
      return;
  }
}

HeaderRules StrictRules(bool encryptionLines) {
  HeaderRules rules = kStrictHeaderRules;
  rules.encryptionLines = encryptionLines;
  return rules;
}

static_assert(kMaxEncryptionLine > kStrictHeaderRules.maxLength,
              "JudgeStreamHeader takes lines cut at the longest bound");

}  // namespace

std::string& EncryptionLineTexts::Text(std::size_t index) {
  std::string* const lines[kEncryptionLineCount] = {&userSalt, &checksumSalt, &rounds, &userIv,
                                                    &masterKeyBlob};
  return *lines[index];
}

const std::string& EncryptionLineTexts::Text(std::size_t index) const {
  return const_cast<EncryptionLineTexts*>(this)->Text(index);
}

HeaderProblem ParseFormatVersion(const std::string& line, int& version) {
  int value = 0;
  if (!ParseDigits(line, value)) return HeaderProblem::NotNumber;
  if (value < kMinFormatVersion || value > kMaxFormatVersion) return HeaderProblem::Unsupported;
  version = value;
  return HeaderProblem::None;
}

HeaderProblem ParseCompressedFlag(const std::string& line, bool& compressed) {
  if (line != "0" && line != "1") return HeaderProblem::Unsupported;
  compressed = line == "1";
  return HeaderProblem::None;
}

HeaderProblem ParseEncryptionName(const std::string& line, bool& encrypted) {
  if (line != kEncryptionNone && line != kEncryptionAes256) return HeaderProblem::Unsupported;
  encrypted = line == kEncryptionAes256;
  return HeaderProblem::None;
}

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
  InputLines supply(input);
  return ReadFields(supply, rules, header);
}

StreamHeader ReadStreamHeader(stream::BufferedSource& source, bool encryptionLines) {
  SourceHeaderInput input(source);
  StreamHeader header;
  RaiseStrictStop(ReadHeaderFields(input, StrictRules(encryptionLines), header));
  return header;
}

StreamHeader JudgeStreamHeader(const std::vector<HeaderLine>& lines, bool encryptionLines) {
  CutLines supply(lines);
  StreamHeader header;
  RaiseStrictStop(ReadFields(supply, StrictRules(encryptionLines), header));
  return header;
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
