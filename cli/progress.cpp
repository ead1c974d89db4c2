#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "quorvex.h"

namespace quorvex::cli {
namespace {

constexpr auto kLineInterval = std::chrono::seconds(5);
constexpr double kMinRateSeconds = 0.25;  // a rate over less time is noise
constexpr int kDefaultWidth = 80;
constexpr int kMinBarWidth = 10;

}  // namespace

std::string FormatBytes(long long bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string FormatDuration(double seconds) {
  const long long s = static_cast<long long>(std::llround(seconds < 0 ? 0 : seconds));
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  return text;
}

const char* PhaseName(int phase) {
  switch (phase) {
    case QUORVEX_PHASE_DECRYPTING:
      return "decrypting";
    case QUORVEX_PHASE_INFLATING:
      return "inflating";
    case QUORVEX_PHASE_UNPACKING:
      return "unpacking";
    case QUORVEX_PHASE_WALKING:
      return "walking the folder";
    case QUORVEX_PHASE_ARCHIVING:
      return "archiving";
    case QUORVEX_PHASE_COMPRESSING:
      return "compressing";
    default:
      return "starting";
  }
}

ProgressDisplay::ProgressDisplay(ProgressMode mode, int fd)
    : mode_(mode), fd_(fd), phaseStart_(Clock::now()), lastLine_(phaseStart_) {}

void ProgressDisplay::Update(int phase, long long done, long long total) {
  if (mode_ == ProgressMode::kNone || phase == QUORVEX_PHASE_IDLE) return;
  const Clock::time_point now = Clock::now();
  const bool newPhase = phase != phase_;
  if (newPhase) {
    phase_ = phase;
    phaseStart_ = now;
  }
  done_ = done;
  total_ = total;
  if (mode_ == ProgressMode::kBar) {
    Redraw();
  } else if (newPhase || now - lastLine_ >= kLineInterval) {
    lastLine_ = now;
    Write("quorvex: " + Describe(false) + "\n");
  }
}

void ProgressDisplay::Clear() {
  if (mode_ != ProgressMode::kBar || !drawn_) return;
  Write("\r\x1b[K");
  drawn_ = false;
}

void ProgressDisplay::Redraw() {
  if (mode_ != ProgressMode::kBar || phase_ == QUORVEX_PHASE_IDLE) return;
  Write("\r" + Describe(true) + "\x1b[K");
  drawn_ = true;
}

void ProgressDisplay::Message(const std::string& line) {
  const bool wasDrawn = drawn_;
  Clear();
  Write(line);
  if (wasDrawn) Redraw();
}

// On a terminal: "inflating   45% [#####     ]   12.3 MiB / 27.0 MiB    5.1 MiB/s  0:03 left"
std::string ProgressDisplay::Describe(bool withBar) const {
  const double elapsed = std::chrono::duration<double>(Clock::now() - phaseStart_).count();
  const bool rateKnown = elapsed >= kMinRateSeconds && done_ > 0;
  const double rate = rateKnown ? static_cast<double>(done_) / elapsed : 0.0;

  if (!withBar) {
    // "inflating 45% (12.3 MiB of 27.0 MiB, 5.1 MiB/s, 0:03 left)"
    std::string line = PhaseName(phase_);
    const long long shown = total_ > 0 && done_ > total_ ? total_ : done_;
    if (total_ > 0) line += " " + std::to_string(shown * 100 / total_) + "%";
    line += " (" + FormatBytes(shown);
    if (total_ > 0) line += " of " + FormatBytes(total_);
    if (rateKnown) line += ", " + FormatBytes(static_cast<long long>(rate)) + "/s";
    if (rateKnown && total_ > 0)
      line += ", " + FormatDuration(static_cast<double>(total_ - shown) / rate) + " left";
    return line + ")";
  }

  char name[24];
  std::snprintf(name, sizeof name, "%-18s", PhaseName(phase_));
  std::string head = name;
  std::string tail;
  if (total_ > 0) {
    const long long shown = done_ < total_ ? done_ : total_;
    const int percent = static_cast<int>(shown * 100 / total_);
    char pct[8];
    std::snprintf(pct, sizeof pct, "%3d%%", percent);
    head += pct;
    // Fixed widths, so that the bar keeps its length while the numbers change.
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "%10s / %s", FormatBytes(shown).c_str(),
                  FormatBytes(total_).c_str());
    tail = numbers;
    if (rateKnown) {
      std::snprintf(numbers, sizeof numbers, "  %10s/s  %7s left",
                    FormatBytes(static_cast<long long>(rate)).c_str(),
                    FormatDuration(static_cast<double>(total_ - shown) / rate).c_str());
      tail += numbers;
    }
    const int width = Width() - 1 - static_cast<int>(head.size() + tail.size()) - 4;
    if (width >= kMinBarWidth) {
      const int filled = static_cast<int>(shown * width / total_);
      head += " [" + std::string(filled, '#') + std::string(width - filled, ' ') + "]";
    }
  } else {
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "%10s", FormatBytes(done_).c_str());
    tail = numbers;
    if (rateKnown) {
      std::snprintf(numbers, sizeof numbers, "  %10s/s",
                    FormatBytes(static_cast<long long>(rate)).c_str());
      tail += numbers;
    }
  }
  std::string text = head + " " + tail;
  if (static_cast<int>(text.size()) >= Width()) text.resize(static_cast<std::size_t>(Width() - 1));
  return text;
}

void ProgressDisplay::Write(const std::string& text) const {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

int ProgressDisplay::Width() const {
  winsize size{};
  if (ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultWidth;
}

}  // namespace quorvex::cli
