#include "backup_header.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace quorvex::cli {
namespace {

constexpr const char* kMagic = "ANDROID BACKUP";
// Longer than any line a device writes (the master-key blob is 192 digits);
// a longer line means the file is not what it claims to be.
constexpr std::size_t kMaxLineLength = 4096;

// One line without its line feed; false at the end of the input, when the
// line feed is missing or when the line is too long. consumed counts the
// bytes taken.
bool ReadLine(std::istream& in, std::string& line, std::int64_t& consumed) {
  line.clear();
  char c;
  while (in.get(c)) {
    ++consumed;
    if (c == '\n') return true;
    if (line.size() == kMaxLineLength) return false;
    line.push_back(c);
  }
  return false;
}

// A decimal number at the start of the line, as the library reads it: blanks
// skipped, a sign allowed, the rest of the line ignored.
bool ParseLeadingNumber(const std::string& line, long long& value) {
  errno = 0;
  char* end = nullptr;
  value = std::strtoll(line.c_str(), &end, 10);
  return end != line.c_str() && errno == 0;
}

}  // namespace

HeaderReading ReadBackupHeader(const std::string& path) {
  HeaderReading reading;
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    reading.status = HeaderStatus::kCannotOpen;
    reading.detail = S_ISDIR(status.st_mode) ? "it is a folder" : "it is not a regular file";
    return reading;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    reading.status = HeaderStatus::kCannotOpen;
    reading.detail = std::strerror(errno);
    return reading;
  }
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::int64_t>(in.tellg());
  in.seekg(0, std::ios::beg);
  return ReadBackupHeader(in, size);
}

HeaderReading ReadBackupHeader(std::istream& in, std::int64_t fileSize) {
  HeaderReading reading;
  BackupHeader& header = reading.header;
  std::int64_t consumed = 0;

  auto damaged = [&reading](const std::string& what) {
    reading.status = HeaderStatus::kDamaged;
    reading.detail = what;
    return reading;
  };

  std::string line;
  if (!ReadLine(in, line, consumed) || line != kMagic) {
    reading.status = HeaderStatus::kNotBackup;
    return reading;
  }
  header.magic = line;
  if (!ReadLine(in, line, consumed) || !ParseLeadingNumber(line, header.formatVersion))
    return damaged("the format version line is missing or not a number");
  long long compressed = 0;
  if (!ReadLine(in, line, consumed) || !ParseLeadingNumber(line, compressed))
    return damaged("the compressed flag line is missing or not a number");
  header.compressed = compressed == 1;
  if (!ReadLine(in, header.encryption, consumed)) return damaged("the encryption line is missing");

  if (header.Encrypted()) {
    EncryptionLines& keys = header.keys;
    if (!ReadLine(in, keys.userSalt, consumed) || !ReadLine(in, keys.checksumSalt, consumed))
      return damaged("the encryption lines are incomplete");
    if (!ReadLine(in, line, consumed) || !ParseLeadingNumber(line, keys.rounds))
      return damaged("the rounds line is missing or not a number");
    if (!ReadLine(in, keys.userIv, consumed) || !ReadLine(in, keys.masterKeyBlob, consumed))
      return damaged("the encryption lines are incomplete");
  }
  header.headerSize = consumed;
  if (fileSize < 0) {
    // A pipe: the body's size is what is left of it.
    char buffer[65536];
    std::int64_t rest = 0;
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) rest += in.gcount();
    fileSize = consumed + rest;
  }
  header.fileSize = fileSize;
  return reading;
}

}  // namespace quorvex::cli
