#include "stdout_relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quorvex::cli {
namespace {

void WriteAll(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

// Appends what can be read from fd to pending: up to the pipe's end, or
// until nothing more is there on a non-blocking descriptor.
void ReadAll(int fd, std::string& pending) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

StdoutRelay::~StdoutRelay() {
  End([this](const std::string& text) { WriteOut(text); });
}

bool StdoutRelay::Begin() {
  std::fflush(stdout);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  saved_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (saved_ < 0 || dup2(ends[1], STDOUT_FILENO) < 0) {
    if (saved_ >= 0) close(saved_);
    saved_ = -1;
    close(ends[0]);
    close(ends[1]);
    return false;
  }
  close(ends[1]);
  read_ = ends[0];
  fcntl(read_, F_SETFL, fcntl(read_, F_GETFL) | O_NONBLOCK);
  return true;
}

void StdoutRelay::Pump(const Sink& sink) {
  if (read_ < 0) return;
  ReadAll(read_, pending_);
  const std::size_t end = pending_.rfind('\n');
  if (end == std::string::npos) return;
  sink(pending_.substr(0, end + 1));
  pending_.erase(0, end + 1);
}

void StdoutRelay::End(const Sink& sink) {
  if (read_ < 0) return;
  std::fflush(stdout);
  // Once descriptor 1 is the terminal again, the pipe has no writer left and
  // the reads below end at its end.
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
  saved_ = -1;
  fcntl(read_, F_SETFL, fcntl(read_, F_GETFL) & ~O_NONBLOCK);
  ReadAll(read_, pending_);
  close(read_);
  read_ = -1;
  if (!pending_.empty()) sink(pending_);
  pending_.clear();
}

void StdoutRelay::WriteOut(const std::string& text) const {
  WriteAll(saved_ >= 0 ? saved_ : STDOUT_FILENO, text);
}

}  // namespace quorvex::cli
