#include "container/backup_header.h"

#include <cstdio>
#include <istream>
#include <ostream>
#include <string>

#include "container/version.h"

namespace quorvex {
namespace {

constexpr const char* kMagic = "ANDROID BACKUP";
constexpr const char* kNotABackupMessage = "It is not a android backup file";

// Header lines are read through a fixed 16-character buffer: at most 15
// characters are stored, the line feed is consumed but not stored, and the
// count includes it. The line's text is the first (count - 1) stored
// characters, so a line that ends at the end of the file loses its last
// character and an overlong line keeps 14 and leaves the stream failed.
constexpr std::streamsize kLineBufferSize = 16;

struct HeaderLine {
  std::streamsize count = 0;
  std::string text;
};

HeaderLine ReadHeaderLine(std::istream& in) {
  char buffer[kLineBufferSize] = {};
  in.getline(buffer, kLineBufferSize, '\n');
  HeaderLine line;
  line.count = in.gcount();
  if (line.count > 0) line.text.assign(buffer, static_cast<std::size_t>(line.count - 1));
  return line;
}

}  // namespace

bool IsAndroidBackupMagic(const std::string& magic) { return magic == kMagic; }

std::int64_t GetAndroidBackupFileInfo(std::istream& in, AndroidBackupFileInfo& info) {
  // Only the end-of-file state is cleared: a failed stream stays failed and
  // every read below then consumes nothing.
  in.clear(in.rdstate() & ~std::ios::eofbit);
  in.seekg(0, std::ios::beg);

  HeaderLine line = ReadHeaderLine(in);
  if (line.count == 0) return 0;
  info.magic = line.text;

  line = ReadHeaderLine(in);
  if (line.count == 0) return 0;
  info.formatVersion = std::stoi(line.text);

  line = ReadHeaderLine(in);
  if (line.count == 0) return 0;
  info.compressed = std::stoi(line.text) == 1;

  line = ReadHeaderLine(in);
  if (line.count == 0) return 0;
  info.encryption = line.text;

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
      std::string(kMagic) + "\n" + GetBackupFormatVersion(androidVersion) + "\n1\nnone\n";
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
}

}  // namespace quorvex
