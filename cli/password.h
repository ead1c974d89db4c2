// Where the password of an encrypted backup comes from: --password-file,
// then the environment variable QUORVEX_PASSWORD, then a prompt without
// echo when standard input is a terminal. Never from the command line, and
// never printed or logged.
#pragma once

#include <string>

namespace quorvex::cli {

enum class PasswordStatus {
  kFound,
  kNone,         // no source: the library is called without a password
  kError,        // detail: why the password file cannot be read
  kInterrupted,  // Ctrl-C at the prompt
};

struct PasswordReading {
  PasswordStatus status = PasswordStatus::kNone;
  std::string detail;
};

// Fills password on kFound. passwordFile is empty when not given.
PasswordReading GetPassword(const std::string& passwordFile, std::string& password);

// Overwrites the password's bytes before the string lets them go.
void WipePassword(std::string& password);

}  // namespace quorvex::cli
