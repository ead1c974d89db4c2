// The engine's result codes and the error that carries one up the stages.
//
// The values are those of the public header's QUORVEX_JOB_* codes (the api
// checks that they agree); this module knows only the standard library.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvex::job {

enum class Code : int {
  Ok = 0,
  Internal = -1,          // an unexpected error (a fault of the library)
  NoPassword = -2,        // encrypted input and no password set
  BadPassword = -3,       // the password does not open the master key
  Cancelled = -4,         // cancelled (QuorvexJobCancel or the progress callback)
  NotBackup = -5,         // the input is not an Android backup (or a tar where one is wanted)
  Unsupported = -6,       // format version or encryption algorithm not known
  Damaged = -7,           // damaged or truncated input; what could be read was written
  InputUnreadable = -8,   // the input cannot be opened or read
  OutputUnwritable = -9,  // the output cannot be created or written (disk full, permissions)
  Unsafe = -10,           // entries refused as unsafe (links on the way, "..", reserved names)
  Limit = -11,            // a limit on bytes or entries was reached
  InvalidArgument = -12,  // a setting or argument the job cannot use
  NotFound = -13,         // an include or app setting selected no entry
};

// One English word or two for a code ("damaged input"), for messages.
const char* CodeName(Code code);

// Raised by a stage for a failure that ends the job. message is one line
// naming the cause and, where there is one, the path, for instance
// "cannot write out/apps/x/db/a.db: No space left on device".
class JobError : public std::runtime_error {
 public:
  JobError(Code code, const std::string& message) : std::runtime_error(message), code_(code) {}
  Code code() const { return code_; }

 private:
  Code code_;
};

}  // namespace quorvex::job
