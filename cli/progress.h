// What the tool shows of a running job on standard error: a bar redrawn in
// place on a terminal, plain lines now and then otherwise, or nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvex::cli {

enum class ProgressMode { kNone, kBar, kLines };

// "1.5 MiB", "512 B".
std::string FormatBytes(long long bytes);
// "0:07", "1:02:03".
std::string FormatDuration(double seconds);
// The name of a phase of GetExtractAndPackageProgress.
const char* PhaseName(int phase);

class ProgressDisplay {
 public:
  using Clock = std::chrono::steady_clock;

  ProgressDisplay(ProgressMode mode, int fd);

  // A new reading of GetExtractAndPackageProgress.
  void Update(int phase, long long done, long long total);
  // Erases the bar so that other text can be written; the next Update or
  // Redraw draws it again.
  void Clear();
  void Redraw();
  // A line of the tool's own (with its line end), written above the bar.
  void Message(const std::string& line);

 private:
  std::string Describe(bool withBar) const;
  void Write(const std::string& text) const;
  int Width() const;

  ProgressMode mode_;
  int fd_;
  int phase_ = 0;
  long long done_ = 0;
  long long total_ = 0;
  Clock::time_point phaseStart_;
  Clock::time_point lastLine_;
  bool drawn_ = false;
};

}  // namespace quorvex::cli
