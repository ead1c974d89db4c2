// SIGINT, SIGTERM and SIGHUP stop the tool cleanly; SIGPIPE and SIGXFSZ are
// ignored so that a closed pipe or a file-size limit comes back as a write
// error. The handler only records the signal and wakes a watcher thread
// through a pipe (both async-signal-safe); the watcher cancels the running
// job with QuorvexJobCancel. The tool never exits before the job has
// returned, so no temporary file is left behind.
#pragma once

#include "quorvex.h"

namespace quorvex::cli {

// Installs the handlers and starts the watcher. Call once, early.
void InstallSignalHandling();

// How many stop signals arrived so far, and the first one (0 before any).
int InterruptCount();
int FirstInterrupt();

// The job that the watcher cancels (null: none).
void RegisterJob(QuorvexJob* job);

}  // namespace quorvex::cli
