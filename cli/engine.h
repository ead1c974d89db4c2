// The tool's side of one engine job: the handle and its settings, the
// input and output ends (a path for the engine, or a descriptor behind the
// reader and writer callbacks for standard input and output and for pipes
// and devices named by path), the progress bar, and the exit status and
// message for each result code.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "progress.h"
#include "quorvex.h"

namespace quorvex::cli {

// Exit statuses (the tables of USAGE.md and the README). A job stopped by a
// signal ends with 128 + its number: 129 SIGHUP, 130 SIGINT, 143 SIGTERM;
// a closed output pipe ends with 141, as SIGPIPE would.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;        // cannot read the input or write the output, other failures
constexpr int kExitUsage = 2;          // the command line is wrong
constexpr int kExitNeedsPassword = 3;  // encrypted, and no password was given
constexpr int kExitBadPassword = 4;    // wrong password
constexpr int kExitNotBackup = 5;      // not an Android backup (wrap: not a tar archive)
constexpr int kExitDamaged = 6;        // damaged or truncated; what could be read was written
constexpr int kExitUnsafe = 7;         // entries refused as unsafe
constexpr int kExitLimit = 8;          // a limit on bytes or entries was reached
constexpr int kExitUnsupported = 9;    // format version or encryption not supported
constexpr int kExitRestoreDrops = 10;  // verify --restore: Android would drop or corrupt entries
constexpr int kExitRestoreStops = 11;  // verify --restore: Android's restore would stop
constexpr int kExitNotFound = 12;      // an --app or --include selected nothing
constexpr int kExitSignalBase = 128;
constexpr int kExitBrokenPipe = kExitSignalBase + 13;

int ExitStatusFor(int code);

// One end of a job. A path goes to the engine as it is; "-", and a path that
// names a pipe, a device or a socket, are opened by the tool and served
// through a callback.
struct End {
  std::string path;  // for the engine; empty when fd is used
  std::string name;  // for messages: the path, or "standard input/output"
  int fd = -1;       // served by the tool when >= 0
  bool ownsFd = false;
  long long size = -1;   // input: its size when known
  bool existed = false;  // output: a file was there before
  std::string prefix;    // input read by the tool already (the header), served first

  End() = default;
  End(const End&) = delete;
  End& operator=(const End&) = delete;
  End(End&& other) noexcept;
  ~End();
  const char* EnginePath() const { return fd >= 0 ? nullptr : path.c_str(); }
};

// Opens an input end; false after saying why (status in *status).
bool OpenInput(const std::string& path, End& end, int* status);
// An input backup's header as the library reads it, without the password.
struct InputHeader {
  bool readable = false;  // a header the engine reads; otherwise the job will say why
  bool encrypted = false;
  int formatVersion = 0;
  int rounds = 0;  // encrypted: the PBKDF2 rounds
};
// Reads input's header through the library: from the file, or from a
// descriptor, whose bytes then go to the job first (in prefix).
InputHeader PeekHeader(End& input);

// Opens an output end for a backup or tar. An existing regular file needs
// force; binary data goes to a terminal only with force.
bool OpenOutput(const std::string& path, bool force, End& end, int* status);

// Whether two ends are one regular file (by device and inode: a link or
// another name for it is the same file).
bool SameFile(const End& a, const End& b);
// A path that names the file open on descriptor fd ("/dev/fd/N"), for the
// engine's protected files; "" when fd is not a regular file.
std::string RegularFileOf(int fd);

// Standard output for text and data while a job runs: the descriptor that
// was standard output; the library's own standard output then goes to
// standard error, so that nothing it prints ever mixes with the data.
int DataOutput();

class Job {
 public:
  Job();
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  QuorvexJob* handle() const { return job_; }
  bool valid() const { return job_ != nullptr; }

  // Setters; a refused setting is reported (false) with the option's name.
  bool Set(int option, long long value, const char* what);
  bool SetText(int option, const std::string& value, const char* what);
  bool SetSecret(int option, const std::string& value);

  void UseInput(const End& input);
  // Keeps what the job reads from the input's descriptor in kept (null: no
  // more), so that a later job can be given it again.
  void KeepInput(std::string* kept) { kept_ = kept; }
  void UseOutput(const End& output);
  void ShowProgress(bool enabled) { progress_ = enabled; }

  // Runs one operation on this thread with the progress bar; a stop signal
  // cancels it. Returns the engine's code.
  int Run(const std::function<int(QuorvexJob*)>& operation);

  // The line that explains code (the engine's message, or what the
  // callbacks met), and the exit status. Says nothing for a closed pipe.
  int Report(int code, const std::string& doing, const std::string& note);

  bool PipeClosed() const { return pipeClosed_; }
  double seconds() const { return seconds_; }
  long long Counter(int counter) const { return QuorvexJobCounter(job_, counter); }

 private:
  static long long QUORVEX_CALL ReadCallback(void* ctx, void* buffer, size_t size);
  static int QUORVEX_CALL WriteCallback(void* ctx, const void* data, size_t size);
  static int QUORVEX_CALL ProgressCallback(void* ctx, const QuorvexProgress* progress);

  QuorvexJob* job_ = nullptr;
  int inFd_ = -1;
  int outFd_ = -1;
  std::string inPrefix_;
  std::size_t inPrefixUsed_ = 0;
  std::string* kept_ = nullptr;
  std::string inName_;
  std::string outName_;
  int readErrno_ = 0;
  int writeErrno_ = 0;
  bool pipeClosed_ = false;
  bool progress_ = false;
  ProgressBar* bar_ = nullptr;
  double seconds_ = 0;
};

}  // namespace quorvex::cli
