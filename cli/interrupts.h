// Ctrl-C and SIGTERM. The handler only records the signal and asks the
// library to stop (both are stores into lock-free atomics); the main thread
// does everything else and never exits before the job has returned, since
// the library removes its temporary files on the way out.
#pragma once

namespace quorvex::cli {

// Installs the handler for SIGINT and SIGTERM, without SA_RESTART so that a
// blocking read (the password prompt) returns at once.
void InstallInterruptHandlers();

// How many signals arrived so far, and the first one (0 before any).
int InterruptCount();
int FirstInterrupt();

// Blocks SIGINT and SIGTERM on the calling thread (for the job's thread, so
// that the handler runs on the main thread) or unblocks them again.
void BlockInterrupts(bool block);

}  // namespace quorvex::cli
