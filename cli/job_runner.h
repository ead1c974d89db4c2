// Runs one library job on a worker thread while the main thread shows its
// progress, relays the library's standard output and turns Ctrl-C into a
// stop request. It returns only once the job has returned.
#pragma once

#include <functional>

#include "progress.h"

namespace quorvex::cli {

struct JobOutcome {
  int result = 0;      // the library's result code
  int interrupts = 0;  // signals received while it ran
  double seconds = 0;  // how long it ran
};

JobOutcome RunJob(const std::function<int()>& job, ProgressMode mode);

}  // namespace quorvex::cli
