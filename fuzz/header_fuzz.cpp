// The backup header reader on arbitrary bytes under both sets of rules, its
// judgement of lines cut before against its reading of the bytes, and the
// header writer with an arbitrary Android version string, read back.
#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "container/header_lines.h"
#include "container/version.h"
#include "fuzz_support.h"
#include "job/job_error.h"
#include "stream/file_stream.h"

namespace {

void ReadArbitraryHeader(const std::string& bytes) {
  std::istringstream in(bytes);
  quorvex::AndroidBackupFileInfo info;
  try {
    const std::int64_t end = quorvex::GetAndroidBackupFileInfo(in, info);
    if (end < -1 || end > static_cast<std::int64_t>(bytes.size())) {
      quorvex::fuzz::Fail("headerEnd outside the input: " + std::to_string(end));
    }
  } catch (const std::invalid_argument&) {
    // A format version or compressed line that is not a number.
  } catch (const std::out_of_range&) {
    // A number that does not fit.
  }
}

class BytesSource : public quorvex::stream::Source {
 public:
  explicit BytesSource(const std::string& bytes) : bytes_(bytes) {}
  std::size_t Read(std::uint8_t* buffer, std::size_t size) override {
    const std::size_t n = std::min(size, bytes_.size() - pos_);
    std::copy_n(bytes_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }

 private:
  const std::string& bytes_;
  std::size_t pos_ = 0;
};

// A header the strict rules take is one the exported rules read the same.
void StrictImpliesExported(const std::string& bytes) {
  BytesSource source(bytes);
  quorvex::stream::BufferedSource buffered(source);
  quorvex::container::StreamHeader strict;
  try {
    strict = quorvex::container::ReadStreamHeader(buffered);
  } catch (const quorvex::job::JobError&) {
    return;
  }
  std::istringstream in(bytes);
  quorvex::AndroidBackupFileInfo info;
  const std::int64_t end = quorvex::GetAndroidBackupFileInfo(in, info);
  if (end != static_cast<std::int64_t>(strict.headerLength) ||
      !quorvex::IsAndroidBackupMagic(info.magic) || info.formatVersion != strict.formatVersion ||
      info.compressed != strict.compressed || info.encryption != strict.encryption) {
    quorvex::fuzz::Fail("the exported reader differs on a header the strict rules take");
  }
}

// What the strict reading makes of a header, encryption lines cut, in one
// line: the error's code and message, or every field.
template <typename Read>
std::string StrictReading(Read read) {
  try {
    const quorvex::container::StreamHeader h = read();
    std::string out = h.magic + "|" + std::to_string(h.formatVersion) + "|" +
                      (h.compressed ? "1" : "0") + "|" + h.encryption + "|" +
                      std::to_string(h.headerLength);
    if (h.hasEncryptionLines) {
      out += "|" + std::to_string(h.encryptionLines.whole) + "|" +
             std::to_string(static_cast<int>(h.encryptionLines.end));
      for (std::size_t i = 0; i < quorvex::container::kEncryptionLineCount; ++i)
        out += "|" + h.encryptionLines.Text(i);
    }
    return out;
  } catch (const quorvex::job::JobError& e) {
    return std::to_string(static_cast<int>(e.code())) + ": " + e.what();
  }
}

// The header query judges the lines it cut as written (nine at most, at a
// longer bound than any rule's): that judgement is the strict reading of
// the input.
void JudgingCutLinesIsReading(const std::string& bytes) {
  const std::string read = StrictReading([&] {
    BytesSource source(bytes);
    quorvex::stream::BufferedSource buffered(source);
    return quorvex::container::ReadStreamHeader(buffered, true);
  });
  BytesSource source(bytes);
  quorvex::stream::BufferedSource buffered(source);
  quorvex::container::SourceHeaderInput input(buffered);
  std::vector<quorvex::container::HeaderLine> lines;
  std::uint64_t consumed = 0;
  while (lines.size() < 9 &&
         (lines.empty() || lines.back().end == quorvex::container::LineEnd::LineFeed))
    lines.push_back(quorvex::container::ReadHeaderLine(input, 4096, consumed));
  if (StrictReading([&] { return quorvex::container::JudgeStreamHeader(lines, true); }) != read)
    quorvex::fuzz::Fail("judging the cut lines differs from reading the input");
}

void WriteAndReadBack(const std::string& version) {
  std::ostringstream out;
  quorvex::WriteAndroidBackupHeader(out, version);
  const std::string header = out.str();
  std::istringstream in(header);
  quorvex::AndroidBackupFileInfo info;
  const std::int64_t end = quorvex::GetAndroidBackupFileInfo(in, info);
  if (!quorvex::IsAndroidBackupMagic(info.magic) || !info.compressed || info.encryption != "none" ||
      end != static_cast<std::int64_t>(header.size()) || info.formatVersion < 1 ||
      info.formatVersion > 3) {
    quorvex::fuzz::Fail("written header does not read back: " + header);
  }
  if (quorvex::GetBackupFormatVersion(version) != std::to_string(info.formatVersion)) {
    quorvex::fuzz::Fail("header format version differs from the version selection");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (quorvex::fuzz::SilenceStdout(), true);
  (void)quiet;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  ReadArbitraryHeader(bytes);
  StrictImpliesExported(bytes);
  JudgingCutLinesIsReading(bytes);
  // Version strings are short; a line of the input stands for one.
  WriteAndReadBack(bytes.substr(0, std::min<std::size_t>(bytes.find('\n'), 64)));
  return 0;
}
