// The text header of a backup file, read by the tool itself so that `info`
// needs no password and writes nothing, and so that `extract` knows before
// it starts whether to ask for a password.
#pragma once

#include <cstdint>
#include <istream>
#include <string>

namespace quorvex::cli {

// The five lines that follow the standard header of an "AES-256" backup.
struct EncryptionLines {
  std::string userSalt;      // hexadecimal, as in the file
  std::string checksumSalt;  // hexadecimal
  long long rounds = 0;
  std::string userIv;         // hexadecimal
  std::string masterKeyBlob;  // hexadecimal
};

struct BackupHeader {
  std::string magic;
  long long formatVersion = 0;
  bool compressed = false;
  std::string encryption;
  EncryptionLines keys;  // filled when encryption is "AES-256"
  std::int64_t headerSize = 0;
  std::int64_t fileSize = 0;

  bool Encrypted() const { return encryption == "AES-256"; }
};

enum class HeaderStatus {
  kOk,
  kCannotOpen,  // detail: the system's message
  kNotBackup,   // the first line is not "ANDROID BACKUP"
  kDamaged,     // detail: which line is missing or malformed
};

struct HeaderReading {
  HeaderStatus status = HeaderStatus::kOk;
  std::string detail;
  BackupHeader header;
};

HeaderReading ReadBackupHeader(const std::string& path);
// From a stream at the start of a backup; fileSize -1: read to the end to
// learn it.
HeaderReading ReadBackupHeader(std::istream& in, std::int64_t fileSize);

}  // namespace quorvex::cli
