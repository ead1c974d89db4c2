// The engine behind the job API: a job's settings, its callbacks, and the
// operations, each of which only wires stages of the subsystems below
// (source -> decrypt -> inflate -> tar parser -> sink, and walk -> tar
// writer -> deflate -> encrypt -> sink).
//
// Each operation returns a job::Code, or raises job::JobError with the code
// and a one-line message (as every stage does); the counters go into the
// JobRun. Guard, the one exception boundary, turns what an operation
// raises into a code and the run's message.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/quorvex.h"
#include "job/cancel.h"
#include "job/job_context.h"
#include "job/job_error.h"

namespace quorvex::engine {

struct Settings {
  // Reading.
  std::string password;
  bool hasPassword = false;
  std::vector<std::string> includes;  // globs on archive paths
  std::vector<std::string> apps;      // packages: apps/<package>/...
  std::vector<std::string> excludes;  // globs
  bool restoreModes = true;
  bool restoreTimes = true;
  int colonToken = -1;  // -1: on Windows only; 0 never; 1 always
  bool keepOldFiles = false;
  std::uint64_t maxBytes = 0;    // 0: none
  std::uint64_t maxEntries = 0;  // 0: none
  int threads = 0;               // 0: all cores
  // Writing.
  std::string outputPassword;
  bool hasOutputPassword = false;
  int formatVersion = 0;  // 0: the operation's default
  int compress = -1;      // -1: the operation's default
  int level = 6;
  int rounds = 10000;
  bool followLinks = false;
  bool replace = true;
  bool strict = false;  // packaging: what cannot be stored fails the job
};

struct Callbacks {
  QuorvexProgressFn progress = nullptr;
  void* progressCtx = nullptr;
  QuorvexReadFn read = nullptr;
  void* readCtx = nullptr;
  long long readSize = -1;
  QuorvexWriteFn write = nullptr;
  void* writeCtx = nullptr;
  QuorvexEntryFn entry = nullptr;
  void* entryCtx = nullptr;
};

// One run of an operation: what it reads and reports through.
struct JobRun {
  const Settings& settings;
  const Callbacks& callbacks;
  job::JobContext& context;
  std::string message;  // set by the operation when the result is not Ok
  std::string note;     // a remark on a run that succeeded (the links it skipped)
};

// Reading side.
job::Code Extract(JobRun& run, const char* backupPath, const char* outputFolder);
job::Code List(JobRun& run, const char* backupPath);
job::Code Verify(JobRun& run, const char* backupPath);
job::Code Unwrap(JobRun& run, const char* backupPath, const char* tarPath);
job::Code Info(JobRun& run, const char* backupPath, QuorvexBackupInfo* info);
// The header as written (QuorvexJobInfoEx): fills info from the lines it
// reads, keeping their text in lines (info's strings point into it), and
// returns the code every operation gives for that header.
job::Code InfoEx(JobRun& run, const char* backupPath, QuorvexBackupInfoEx* info,
                 std::vector<std::string>& lines);

// Writing side.
job::Code Package(JobRun& run, const char* folder, const char* backupPath);
job::Code Wrap(JobRun& run, const char* tarPath, const char* backupPath);
job::Code Rewrap(JobRun& run, const char* inPath, const char* outPath);
job::Code Merge(JobRun& run, const std::vector<std::string>& inPaths, const char* outPath);

// The exception boundary of every operation: runs operation on run and
// returns its code, or the code of what it raised with run.message set:
// a JobError's own; InvalidArgument for text that is not UTF-8 (a path, a
// name); Internal for anything else ("out of memory", "internal error: ...").
job::Code Guard(JobRun& run, const std::function<job::Code(JobRun&)>& operation) noexcept;

// The code and message of the exception being handled (call it in a catch
// block only), by the rules of Guard.
job::Code CodeOfCurrentException(std::string& message) noexcept;

}  // namespace quorvex::engine
