// A stop request ends the tool cleanly: on POSIX SIGINT, SIGTERM and SIGHUP
// (SIGPIPE and SIGXFSZ are ignored, so that a closed pipe or a file-size
// limit comes back as a write error); on Windows Ctrl-C, Ctrl-Break and the
// closing of the console, counted as SIGINT (the first two) and SIGHUP. The
// handler only records the request and wakes a watcher thread; the watcher
// cancels the running job with QuorvexJobCancel. The tool never exits
// before the job has returned, so no temporary file is left behind.
#pragma once

#include "quorvex.h"

namespace quorvex::cli {

// The signal numbers that the stop requests of Windows count as, so that
// the exit status (128 + the number) is the same on every system.
constexpr int kSignalHangUp = 1;
constexpr int kSignalInterrupt = 2;

// Installs the handlers and starts the watcher. Call once, early
// (interrupts_posix.cpp, interrupts_windows.cpp).
void InstallSignalHandling();

// How many stop requests arrived so far, and the first one's signal (0
// before any).
int InterruptCount();
int FirstInterrupt();

// The job that the watcher cancels (null: none).
void RegisterJob(QuorvexJob* job);

// For the handlers: records a request (lock-free, safe in a signal
// handler), and cancels the registered job (the watcher).
void NoteInterrupt(int signal);
void CancelRegisteredJob();

}  // namespace quorvex::cli
