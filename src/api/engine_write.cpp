// The engine's writing operations, until they are built: each reports that
// it is not available.
#include "api/engine.h"

namespace quorvex::engine {
namespace {

job::Code NotYet(JobRun& run) {
  run.message = "this operation is not available in this build";
  return job::Code::Internal;
}

}  // namespace

job::Code Package(JobRun& run, const char*, const char*) { return NotYet(run); }
job::Code Wrap(JobRun& run, const char*, const char*) { return NotYet(run); }
job::Code Rewrap(JobRun& run, const char*, const char*) { return NotYet(run); }
job::Code Merge(JobRun& run, const std::vector<std::string>&, const char*) { return NotYet(run); }

}  // namespace quorvex::engine
