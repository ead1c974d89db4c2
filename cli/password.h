// Where passwords come from: a password file, then an environment variable,
// then a prompt without echo when standard input is a terminal. Never from
// the command line, and never printed or logged.
#pragma once

#include <string>

namespace quorvex::cli {

enum class PasswordStatus {
  kFound,
  kNone,         // no source: the job runs without a password
  kError,        // detail: why the password file cannot be used
  kInterrupted,  // a stop signal at the prompt
  kEndOfInput,   // end of input at the prompt: no password
};

struct PasswordReading {
  PasswordStatus status = PasswordStatus::kNone;
  std::string detail;
  bool fromPrompt = false;
};

// The longest password taken from a file or the prompt.
constexpr std::size_t kMaxPasswordBytes = 64 * 1024;

struct PasswordSource {
  std::string file;         // empty: not given
  const char* variable;     // environment variable
  const char* prompt;       // "Password"
  bool confirm = false;     // a new password: the prompt asks twice
  bool readsStdin = false;  // the data comes on standard input: no prompt
};

// The first line of the file, without its line end (LF or CR LF). A folder,
// an unreadable file, a first line that is empty or longer than
// kMaxPasswordBytes is an error; a file that others can read gets a warning.
PasswordReading ReadPasswordFile(const std::string& path, std::string& password);

// The password from the first source that has one. A prompt that asks twice
// compares the answers and asks again (three times in all) when they differ.
PasswordReading GetPassword(const PasswordSource& source, std::string& password);

// Asks once more after a wrong password (the source was the prompt).
PasswordReading PromptAgain(const PasswordSource& source, std::string& password);

// Whether the source would prompt.
bool WouldPrompt(const PasswordSource& source);

// Overwrites the password's bytes before the string lets them go.
void WipePassword(std::string& password);

}  // namespace quorvex::cli
