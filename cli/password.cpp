#include "password.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "interrupts.h"
#include "messages.h"

namespace quorvex::cli {
namespace {

constexpr int kPromptAttempts = 3;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads one line from the terminal on standard input with echo off. The
// terminal's settings come back on every way out; a stop signal ends the
// wait within 100 ms.
PasswordReading PromptOnce(const std::string& text, std::string& password) {
  password.clear();
  termios saved{};
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return {PasswordStatus::kNone, {}, false};
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  // Echo goes off, and what was typed before, and so shown, is dropped,
  // before the prompt appears: what is typed after it must stay.
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  WriteError(text + ": ");

  const int interruptsBefore = InterruptCount();
  PasswordReading reading{PasswordStatus::kFound, {}, true};
  for (;;) {
    if (InterruptCount() != interruptsBefore) {
      reading.status = PasswordStatus::kInterrupted;
      break;
    }
    pollfd wait{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&wait, 1, 100);
    if (ready < 0 && errno != EINTR) {
      reading.status = PasswordStatus::kEndOfInput;
      break;
    }
    if (ready <= 0) continue;
    char c;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      reading.status = PasswordStatus::kEndOfInput;
      break;
    }
    if (c == '\n') break;
    if (password.size() < kMaxPasswordBytes) password.push_back(c);
  }
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (reading.status != PasswordStatus::kFound) {
    // The cursor stays after the prompt: what follows goes on a line of its own.
    WriteError("\n");
    WipePassword(password);
  }
  return reading;
}

PasswordReading Prompt(const PasswordSource& source, std::string& password) {
  if (!source.confirm) return PromptOnce(source.prompt, password);
  for (int attempt = 1;; ++attempt) {
    PasswordReading first = PromptOnce(source.prompt, password);
    if (first.status != PasswordStatus::kFound) return first;
    const char* problem = nullptr;
    if (password.empty()) {
      problem = "the password is empty";
    } else {
      std::string again;
      std::string repeat = source.prompt;
      if (!repeat.empty()) repeat[0] = static_cast<char>(std::tolower(repeat[0]));
      const PasswordReading second = PromptOnce("Repeat the " + repeat, again);
      if (second.status != PasswordStatus::kFound) {
        WipePassword(password);
        return second;
      }
      if (again != password) problem = "the two passwords differ";
      WipePassword(again);
    }
    if (problem == nullptr) return first;
    WipePassword(password);
    if (attempt == kPromptAttempts)
      return {PasswordStatus::kError, std::string(problem) + "; giving up", true};
    Say(std::string(problem) + "; try again");
  }
}

}  // namespace

PasswordReading ReadPasswordFile(const std::string& path, std::string& password) {
  password.clear();
  const std::string name = Escape(path);
  // Without blocking: a named pipe that no one writes yet must not hold the
  // open, where a stop signal could not end the wait.
  Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0)
    return {PasswordStatus::kError, "cannot read " + name + ": " + std::strerror(errno), false};
  struct stat status {};
  if (fstat(file.get(), &status) != 0)
    return {PasswordStatus::kError, "cannot read " + name + ": " + std::strerror(errno), false};
  if (S_ISDIR(status.st_mode))
    return {PasswordStatus::kError, "cannot read " + name + ": it is a folder", false};
  if (S_ISREG(status.st_mode) && (status.st_mode & (S_IRGRP | S_IROTH)) != 0)
    Say("warning: " + name + " can be read by other users (chmod 600 " + name + ")");
  // A pipe or a device is waited for until it has data or is closed; a stop
  // signal ends the wait.
  const bool waits = !S_ISREG(status.st_mode);
  const int interruptsBefore = InterruptCount();

  // At most one byte more than the longest password and its line end.
  std::string text;
  const std::size_t cap = kMaxPasswordBytes + 2;
  char buffer[4096];
  while (text.size() < cap && text.find('\n') == std::string::npos) {
    if (waits) {
      if (InterruptCount() != interruptsBefore) {
        WipePassword(text);
        return {PasswordStatus::kInterrupted, {}, false};
      }
      pollfd wait{file.get(), POLLIN, 0};
      const int ready = poll(&wait, 1, 100);
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    }
    const ssize_t n = read(file.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      WipePassword(text);
      return {PasswordStatus::kError, "cannot read " + name + ": " + std::strerror(errno), false};
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::memset(buffer, 0, sizeof buffer);
  const std::size_t end = text.find('\n');
  std::size_t length = end == std::string::npos ? text.size() : end;
  if (end != std::string::npos && length > 0 && text[length - 1] == '\r') --length;
  if (length > kMaxPasswordBytes) {
    WipePassword(text);
    return {PasswordStatus::kError,
            "the first line of " + name + " is longer than 64 KiB: it is not a password file",
            false};
  }
  if (length == 0) {
    WipePassword(text);
    return {PasswordStatus::kError, "the first line of " + name + " is empty", false};
  }
  password.assign(text, 0, length);
  WipePassword(text);
  return {PasswordStatus::kFound, {}, false};
}

bool WouldPrompt(const PasswordSource& source) {
  return source.file.empty() && std::getenv(source.variable) == nullptr && !source.readsStdin &&
         isatty(STDIN_FILENO);
}

PasswordReading GetPassword(const PasswordSource& source, std::string& password) {
  if (!source.file.empty()) return ReadPasswordFile(source.file, password);
  if (const char* value = std::getenv(source.variable)) {
    // As with an empty first line of a password file: an empty variable is
    // a mistake (a failed "$(cat FILE)"), never a password.
    if (*value == '\0')
      return {PasswordStatus::kError, std::string(source.variable) + " is set but empty", false};
    password = value;
    return {PasswordStatus::kFound, {}, false};
  }
  if (WouldPrompt(source)) return Prompt(source, password);
  return {PasswordStatus::kNone, {}, false};
}

PasswordReading PromptAgain(const PasswordSource& source, std::string& password) {
  WipePassword(password);
  return Prompt(source, password);
}

void WipePassword(std::string& password) {
  volatile char* bytes = password.data();
  for (std::size_t i = 0; i < password.size(); ++i) bytes[i] = 0;
  password.clear();
}

}  // namespace quorvex::cli
