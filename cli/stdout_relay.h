// The library writes its log echo and a few messages on the process's
// standard output, from the job's thread, at any moment. While a job runs
// the tool points file descriptor 1 at a pipe and copies what arrives to the
// real standard output a whole line at a time, from the main thread, between
// two drawings of the progress bar, so that the two never share a line.
#pragma once

#include <functional>
#include <string>

namespace quorvex::cli {

class StdoutRelay {
 public:
  // Receives one piece of output (whole lines, or the rest at the end).
  using Sink = std::function<void(const std::string&)>;

  StdoutRelay() = default;
  ~StdoutRelay();
  StdoutRelay(const StdoutRelay&) = delete;
  StdoutRelay& operator=(const StdoutRelay&) = delete;

  // Redirects standard output into the pipe; false when it cannot (output
  // then goes straight through).
  bool Begin();
  // The pipe's read end to wait on, or -1.
  int fd() const { return read_; }
  // Hands on the whole lines that have arrived.
  void Pump(const Sink& sink);
  // Restores standard output and hands on everything that is left.
  void End(const Sink& sink);
  // Writes to the real standard output (also while the relay is active).
  void WriteOut(const std::string& text) const;

 private:
  int saved_ = -1;
  int read_ = -1;
  std::string pending_;
};

}  // namespace quorvex::cli
