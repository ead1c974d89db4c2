#include "password.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "interrupts.h"

namespace quorvex::cli {
namespace {

constexpr const char* kPasswordVariable = "QUORVEX_PASSWORD";
constexpr const char* kPrompt = "Password: ";
constexpr std::size_t kMaxPasswordLength = 4096;

// A file holds the password on its first line: one line end is not part of
// it, so that `echo secret > file` works.
void StripLineEnd(std::string& text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
}

PasswordReading ReadPasswordFile(const std::string& path, std::string& password) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {PasswordStatus::kError, "cannot read " + path + ": " + std::strerror(errno)};
  password.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return {PasswordStatus::kError, "cannot read " + path};
  StripLineEnd(password);
  return {PasswordStatus::kFound, {}};
}

// Reads one line from the terminal on standard input with echo off. The
// terminal's settings come back on every way out, Ctrl-C included: the
// handler does not end the process, it only makes read() return.
PasswordReading PromptOnTerminal(std::string& password) {
  termios saved{};
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return {PasswordStatus::kNone, {}};
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  // Echo goes off, and what was typed before, and so shown, is dropped,
  // before the prompt appears: what is typed after it must stay.
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  (void)!write(STDERR_FILENO, kPrompt, std::strlen(kPrompt));

  const int interruptsBefore = InterruptCount();
  PasswordReading reading{PasswordStatus::kFound, {}};
  password.clear();
  password.reserve(kMaxPasswordLength);
  for (;;) {
    char c;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (InterruptCount() != interruptsBefore) {
      reading.status = PasswordStatus::kInterrupted;
      break;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    if (password.size() < kMaxPasswordLength) password.push_back(c);
  }
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  if (reading.status == PasswordStatus::kInterrupted) {
    (void)!write(STDERR_FILENO, "\n", 1);
    WipePassword(password);
  }
  StripLineEnd(password);
  return reading;
}

}  // namespace

PasswordReading GetPassword(const std::string& passwordFile, std::string& password) {
  if (!passwordFile.empty()) return ReadPasswordFile(passwordFile, password);
  if (const char* value = std::getenv(kPasswordVariable)) {
    password = value;
    return {PasswordStatus::kFound, {}};
  }
  if (isatty(STDIN_FILENO)) return PromptOnTerminal(password);
  return {PasswordStatus::kNone, {}};
}

void WipePassword(std::string& password) {
  volatile char* bytes = password.data();
  for (std::size_t i = 0; i < password.size(); ++i) bytes[i] = 0;
  password.clear();
}

}  // namespace quorvex::cli
