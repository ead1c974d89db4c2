// The four standard header lines of an Android backup.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace quorvex {

struct AndroidBackupFileInfo {
  std::string magic;            // line 1
  std::int32_t formatVersion = 0;  // line 2
  bool compressed = false;      // line 3 reads as the integer 1
  std::string encryption;       // line 4: "none" or "AES-256"
};

// Whether magic is exactly "ANDROID BACKUP".
bool IsAndroidBackupMagic(const std::string& magic);

// Reads the four header lines from offset 0 into info and returns the offset
// just after line 4 (headerEnd): 0 when the stream ended before a line, -1
// when the position cannot be told after line 4. Raises
// std::invalid_argument / std::out_of_range for lines 2 and 3 that are not
// numbers. Writes "It is not a android backup file" to standard output when
// four lines were read and line 1 is not the magic.
std::int64_t GetAndroidBackupFileInfo(std::istream& in, AndroidBackupFileInfo& info);

// Writes the 24-byte header of an unencrypted, compressed backup whose format
// version follows from androidVersion.
void WriteAndroidBackupHeader(std::ostream& out, const std::string& androidVersion);

}  // namespace quorvex
