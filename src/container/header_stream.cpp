/*
 * Parses the text lines that open an Android backup and leaves the source at the first byte after
 * them. ReadStreamHeader pulls each line through ReadHeaderLine, which adds to one running byte
 * count, and judges it before reading the next, so the first bad line decides the error.
 */
#include "container/header_stream.h"

#include "job/job_error.h"

namespace quorvex::container {
namespace {

using job::Code;
using job::JobError;

// Longer than any line a valid header holds.
constexpr std::size_t kMaxHeaderLine = 64;

// Takes digits only, no sign or space. Nine digits at most keep result within 999999999, so a
// 32-bit int cannot overflow. Leading zeros pass ("05" gives 5), and value stays untouched on
// failure.
bool ParseSmallNumber(const std::string& text, int& value) {
  if (text.empty() || text.size() > 9) return false;
  int result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  value = result;
  return true;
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

}  // namespace

bool ReadHeaderLine(stream::BufferedSource& source, std::size_t maxLength, std::string& line,
                    std::uint64_t& length) {
  line.clear();
  for (;;) {
    const int byte = source.ReadByte();
    if (byte < 0) return false;
    // Counted before the newline test, so the newline is included: "none" and its newline add 5.
    ++length;
    if (byte == '\n') return true;
    // Tested after the newline, so a line of exactly maxLength bytes still passes; one byte more
    // is consumed and counted but not stored.
    if (line.size() >= maxLength) return false;
    line.push_back(static_cast<char>(byte));
  }
}

StreamHeader ReadStreamHeader(stream::BufferedSource& source) {
  StreamHeader header;
  std::string line;
  if (!ReadHeaderLine(source, kMaxHeaderLine, line, header.headerLength) ||
      line != "ANDROID BACKUP")
    throw JobError(Code::NotBackup, "not an Android backup (no \"ANDROID BACKUP\" header)");

  const char* const truncated = "damaged backup: the header ends before its fourth line";
  if (!ReadHeaderLine(source, kMaxHeaderLine, line, header.headerLength))
    throw JobError(Code::Damaged, truncated);
  // The parse comes first: text such as "abc" fails there and leaves formatVersion at 0.
  if (!ParseSmallNumber(line, header.formatVersion) || header.formatVersion < kMinFormatVersion ||
      header.formatVersion > kMaxFormatVersion)
    throw JobError(Code::Unsupported, "unsupported backup format version " + Shown(line));

  if (!ReadHeaderLine(source, kMaxHeaderLine, line, header.headerLength))
    throw JobError(Code::Damaged, truncated);
  if (line != "0" && line != "1")
    throw JobError(Code::Unsupported, "unsupported compression flag " + Shown(line));
  header.compressed = line == "1";

  if (!ReadHeaderLine(source, kMaxHeaderLine, line, header.headerLength))
    throw JobError(Code::Damaged, truncated);
  if (line != kEncryptionNone && line != kEncryptionAes256)
    throw JobError(Code::Unsupported, "unsupported encryption " + Shown(line));
  header.encryption = line;
  header.encrypted = line == kEncryptionAes256;
  return header;
}

}  // namespace quorvex::container
