// One progress bar for a whole job on standard error, redrawn in place:
// input bytes against the input's size when it is known, otherwise the
// entries and bytes written; the rate and the time left after the first
// second; the current entry's path, cut to fit. Its width stays steady.
#pragma once

#include <chrono>
#include <string>

#include "messages.h"
#include "quorvex.h"

namespace quorvex::cli {

// "1.5 MiB", "512 B".
std::string FormatBytes(long long bytes);
// "0:07", "1:02:03".
std::string FormatDuration(double seconds);

class ProgressBar : public StatusLine {
 public:
  using Clock = std::chrono::steady_clock;

  // A bar that draws nothing when enabled is false.
  explicit ProgressBar(bool enabled);
  ~ProgressBar() override;
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // A new reading from the job's progress callback.
  void Update(const QuorvexProgress& progress);
  // Takes the bar away for good (the job has ended).
  void Finish();

  void Erase() override;
  void Redraw() override;

  // The line for a reading, width columns wide (exposed for its tests).
  static std::string Render(const QuorvexProgress& progress, double elapsed, int width);

 private:
  bool enabled_;
  bool drawn_ = false;
  bool sequences_ = true;  // the terminal takes the erase-line sequence
  int drawnWidth_ = 0;     // the width of the line drawn last
  Clock::time_point start_;
  Clock::time_point lastDraw_;
  QuorvexProgress last_{};
  std::string path_;
  bool have_ = false;
};

}  // namespace quorvex::cli
