/*
 * Joins the commands to the engine's jobs: it opens each end of a job, runs an engine operation on
 * it, and turns the outcome into a message and an exit status. An End carries either a path, which
 * the engine opens itself, or a descriptor, which Job serves through its read and write callbacks.
 * The usual order is OpenInput and OpenOutput, then UseInput and UseOutput, then Run, then Report.
 * Waits on descriptors are cut into short slices so that a stop signal can end them.
 */
#include "engine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "interrupts.h"
#include "messages.h"
#include "system.h"

namespace quorvex::cli {
namespace {

constexpr int kWaitMilliseconds = 100;

std::string SystemMessage(int error) { return std::strerror(error); }

// Waits until fd is ready for reading (or writing); false when a stop
// signal came first.
bool WaitFor(int fd, bool forWriting) {
  // The signal is checked before readiness, so a stop wins even while data keeps arriving.
  for (;;) {
    if (InterruptCount() > 0) return false;
    if (WaitReady(fd, forWriting, kWaitMilliseconds)) return true;
  }
}

}  // namespace

// Report deals with closed pipes, stop signals and read or write errors first, so a cancelled code
// that gets here had another cause.
int ExitStatusFor(int code) {
  switch (code) {
    case QUORVEX_JOB_OK:
      return kExitOk;
    case QUORVEX_JOB_NO_PASSWORD:
      return kExitNeedsPassword;
    case QUORVEX_JOB_BAD_PASSWORD:
      return kExitBadPassword;
    case QUORVEX_JOB_NOT_BACKUP:
      return kExitNotBackup;
    case QUORVEX_JOB_DAMAGED:
      return kExitDamaged;
    case QUORVEX_JOB_UNSAFE:
      return kExitUnsafe;
    case QUORVEX_JOB_LIMIT:
      return kExitLimit;
    case QUORVEX_JOB_UNSUPPORTED:
      return kExitUnsupported;
    case QUORVEX_JOB_INVALID_ARGUMENT:
      return kExitUsage;
    case QUORVEX_JOB_NOT_FOUND:
      return kExitNotFound;
    default:  // internal, input unreadable, output unwritable, cancelled otherwise
      return kExitFailure;
  }
}

// The source gives up its descriptor, so that only one of the two destructors closes it.
End::End(End&& other) noexcept
    : path(std::move(other.path)),
      name(std::move(other.name)),
      fd(other.fd),
      ownsFd(other.ownsFd),
      size(other.size),
      existed(other.existed),
      prefix(std::move(other.prefix)) {
  other.fd = -1;
  other.ownsFd = false;
}

End::~End() {
  if (ownsFd && fd >= 0) CloseDescriptor(fd);
}

bool OpenInput(const std::string& path, End& end, int* status) {
  end.name = path;
  if (path == "-") {
    end.name = "standard input";
    end.fd = kStandardInput;
    // Only a regular file redirected to standard input has a size to give; for a pipe, end.size
    // keeps its initial value.
    DescriptorInfo info;
    if (DescribeDescriptor(kStandardInput, info) && info.kind == FileKind::kRegular)
      end.size = info.remaining;
    return true;
  }
  const FileKind kind = KindOfPath(path);
  if (kind == FileKind::kStream) {
    // Without blocking: a named pipe that no one writes yet must not hold
    // the open, where a stop signal could not end the wait; every read
    // waits for data first (WaitFor).
    const int fd = OpenForReading(path);
    if (fd < 0) {
      Say("cannot read " + Escape(path) + ": " + SystemMessage(errno));
      *status = kExitFailure;
      return false;
    }
    end.fd = fd;
    end.ownsFd = true;
    return true;
  }
  if (kind == FileKind::kFolder) {
    Say("cannot read " + Escape(path) + ": it is a folder");
    *status = kExitFailure;
    return false;
  }
  // A missing path also gets here and counts as opened; the failure then comes from the engine
  // when it opens the path.
  end.path = path;
  return true;
}

// The status is set to failure up front, so it means something only when the result is false.
bool OpenOutput(const std::string& path, bool force, End& end, int* status) {
  *status = kExitFailure;
  end.name = path;
  if (path == "-") {
    end.name = "standard output";
    if (IsTerminal(kStandardOutput) && !force) {
      Say("refusing to write binary data to a terminal (redirect standard output, or give "
          "--force)");
      return false;
    }
    end.fd = DataOutput();
    return true;
  }
  // Looks at the name itself first, then at what it leads to. A dangling link therefore counts as
  // existing and needs --force, instead of passing for a new file.
  const FileKind own = KindOfPath(path, false);
  if (own == FileKind::kMissing) {
    end.path = path;  // a new file
    return true;
  }
  FileKind target = KindOfPath(path);
  if (target == FileKind::kMissing) target = own;  // a link that leads nowhere
  if (target == FileKind::kFolder) {
    Say("cannot write " + Escape(path) + ": it is a folder");
    return false;
  }
  if (target == FileKind::kStream) {
    // A pipe or a device is written in place, never replaced. A named pipe
    // without a reader is waited for, and a stop signal ends the wait.
    int fd = -1;
    for (;;) {
      if (OpenStreamForWriting(path, fd) != StreamOpen::kNotYet) break;
      if (InterruptCount() > 0) {
        *status = kExitSignalBase + FirstInterrupt();
        Say("stopped before the job started");
        return false;
      }
      // There is no descriptor to wait on yet, so this sleeps between attempts.
      std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMilliseconds));
    }
    if (fd < 0) {
      Say("cannot write " + Escape(path) + ": " + SystemMessage(errno));
      return false;
    }
    end.fd = fd;
    end.ownsFd = true;
    return true;
  }
  if (!force) {
    Say(Escape(path) + " exists; give --force to replace it");
    return false;
  }
  // Nothing is opened or truncated here; the engine gets the path, and existed records that a file
  // was there.
  end.path = path;
  end.existed = true;
  return true;
}

// Compares file identities, not path texts, so two spellings of one file match. If either end has
// no regular file identity, the answer is false.
bool SameFile(const End& a, const End& b) {
  RegularFileId one;
  RegularFileId other;
  return RegularFileIdOf(a.fd, a.path, one) && RegularFileIdOf(b.fd, b.path, other) && one == other;
}

std::string RegularFileOf(int fd) { return PathOfDescriptor(fd); }

int DataOutput() {
  static int data = -1;
  // Standard output is moved aside once; later calls return the same descriptor.
  if (data >= 0) return data;
  data = MoveStandardOutputAside();
  return data;
}

Job::Job() : job_(QuorvexJobCreate()) {
  if (job_ == nullptr) Say("cannot create a job: out of memory");
}

Job::~Job() {
  // Unregistered before it is destroyed, so signal handling is not left with a pointer to a freed
  // job.
  RegisterJob(nullptr);
  QuorvexJobDestroy(job_);
}

bool Job::Set(int option, long long value, const char* what) {
  if (QuorvexJobSetInt(job_, option, value) == QUORVEX_JOB_OK) return true;
  Say(std::string("the engine refuses ") + what + " " + std::to_string(value));
  return false;
}

bool Job::SetText(int option, const std::string& value, const char* what) {
  if (QuorvexJobSetString(job_, option, value.c_str()) == QUORVEX_JOB_OK) return true;
  Say(std::string("the engine refuses ") + what + " " + Escape(value));
  return false;
}

// Passes the length, so a zero byte does not cut the password short, and the message leaves the
// value out.
bool Job::SetSecret(int option, const std::string& value) {
  if (QuorvexJobSetBytes(job_, option, value.data(), value.size()) == QUORVEX_JOB_OK) return true;
  Say("the engine refuses the password");
  return false;
}

// The descriptor is borrowed: the End must outlive the run, since its destructor may close it. The
// size passed on must include the prefix: if 300 of 1000 bytes were peeked, the callback still
// delivers 300 and then 700.
void Job::UseInput(const End& input) {
  inName_ = input.name;
  if (input.fd < 0) {
    inFd_ = -1;
    QuorvexJobSetReader(job_, nullptr, nullptr, -1);
    return;
  }
  inFd_ = input.fd;
  inPrefix_ = input.prefix;
  inPrefixUsed_ = 0;
  QuorvexJobSetReader(job_, &Job::ReadCallback, this, input.size);
}

void Job::UseOutput(const End& output) {
  outName_ = output.name;
  if (output.fd < 0) {
    outFd_ = -1;
    QuorvexJobSetWriter(job_, nullptr, nullptr);
    return;
  }
  outFd_ = output.fd;
  QuorvexJobSetWriter(job_, &Job::WriteCallback, this);
}

// Replays the prefix before touching the descriptor. With a 300-byte prefix and a 512-byte buffer,
// the first call returns 300 and the next one reads new data. Zero means the end of the input, and
// -1 an error or a stop.
long long QUORVEX_CALL Job::ReadCallback(void* ctx, void* buffer, size_t size) {
  Job* self = static_cast<Job*>(ctx);
  if (self->inPrefixUsed_ < self->inPrefix_.size()) {
    const std::size_t n = std::min(size, self->inPrefix_.size() - self->inPrefixUsed_);
    std::memcpy(buffer, self->inPrefix_.data() + self->inPrefixUsed_, n);
    self->inPrefixUsed_ += n;
    return static_cast<long long>(n);
  }
  for (;;) {
    if (!WaitFor(self->inFd_, false)) return -1;
    const long long n = ReadSome(self->inFd_, buffer, size);
    if (n > 0 && self->kept_ != nullptr)
      self->kept_->append(static_cast<const char*>(buffer), static_cast<std::size_t>(n));
    if (n >= 0) return n;
    // Not real failures: going round again also checks for a stop signal.
    if (errno == EINTR || errno == EAGAIN) continue;
    self->readErrno_ = errno;
    return -1;
  }
}

int QUORVEX_CALL Job::WriteCallback(void* ctx, const void* data, size_t size) {
  Job* self = static_cast<Job*>(ctx);
  const char* bytes = static_cast<const char*>(data);
  // A write may take only part of the data, so success is returned only once all of it is gone.
  while (size > 0) {
    if (!WaitFor(self->outFd_, true)) return 1;
    const long long n = WriteSome(self->outFd_, bytes, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno; EIO stands in, so that Report sees a write error.
      self->writeErrno_ = n < 0 ? errno : EIO;
      if (self->writeErrno_ == EPIPE) self->pipeClosed_ = true;
      return 1;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

int QUORVEX_CALL Job::ProgressCallback(void* ctx, const QuorvexProgress* progress) {
  Job* self = static_cast<Job*>(ctx);
  if (self->bar_ != nullptr && progress != nullptr) self->bar_->Update(*progress);
  // A nonzero result asks the engine to cancel.
  return InterruptCount() > 0 || self->pipeClosed_ ? 1 : 0;
}

int Job::Run(const std::function<int(QuorvexJob*)>& operation) {
  if (job_ == nullptr) return QUORVEX_JOB_INTERNAL;
  if (InterruptCount() > 0) return QUORVEX_JOB_CANCELLED;
  // pipeClosed_ is not reset, so a closed pipe also cancels later runs of this job.
  readErrno_ = writeErrno_ = 0;
  ProgressBar bar(progress_);
  bar_ = &bar;
  QuorvexJobSetProgress(job_, &Job::ProgressCallback, this);
  const auto start = std::chrono::steady_clock::now();
  RegisterJob(job_);
  const int code = operation(job_);
  RegisterJob(nullptr);
  seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  bar.Finish();
  // The bar is local to this call, so the pointer must not outlive it.
  bar_ = nullptr;
  return code;
}

// The first cause found wins: a closed pipe and a stop signal return without a message, then come
// write errors, read errors, and the engine's own message.
int Job::Report(int code, const std::string& doing, const std::string& note) {
  if (code == QUORVEX_JOB_OK) return kExitOk;
  if (pipeClosed_) return kExitBrokenPipe;
  if (InterruptCount() > 0) return kExitSignalBase + FirstInterrupt();
  std::string message;
  if (writeErrno_ != 0) {
    message = "cannot write " + Escape(outName_) + ": " + SystemMessage(writeErrno_);
  } else if (readErrno_ != 0) {
    message = "cannot read " + Escape(inName_) + ": " + SystemMessage(readErrno_);
  } else if (job_ != nullptr && *QuorvexJobMessage(job_) != '\0') {
    message = Escape(QuorvexJobMessage(job_));
    // What is wrong with the input is said with its name, when the engine's
    // message does not give it.
    const bool aboutInput = code == QUORVEX_JOB_NO_PASSWORD || code == QUORVEX_JOB_BAD_PASSWORD ||
                            code == QUORVEX_JOB_NOT_BACKUP || code == QUORVEX_JOB_UNSUPPORTED ||
                            code == QUORVEX_JOB_DAMAGED || code == QUORVEX_JOB_LIMIT;
    // Both texts are escaped before the search, so a name with special characters is still found.
    const std::string input = Escape(inName_);
    if (aboutInput && !input.empty() && message.find(input) == std::string::npos)
      message = input + ": " + message;
  } else {
    message = doing + ": " + QuorvexResultName(code);
  }
  if (code == QUORVEX_JOB_NO_PASSWORD)
    message += " (give --password-file FILE or set QUORVEX_PASSWORD)";
  Say(message + note);
  if (writeErrno_ != 0 || readErrno_ != 0) return kExitFailure;
  return ExitStatusFor(code);
}

// Reads the header with a throwaway job and reports no failure; the caller sees only readable as
// false.
InputHeader PeekHeader(End& input) {
  InputHeader header;
  Job peek;
  if (!peek.valid()) return header;
  std::string kept;
  peek.UseInput(input);
  if (input.fd >= 0) peek.KeepInput(&kept);
  QuorvexBackupInfoEx info{};
  info.size = sizeof info;
  const int code =
      peek.Run([&](QuorvexJob* job) { return QuorvexJobInfoEx(job, input.EnginePath(), &info); });
  // Bytes taken from a descriptor cannot be read again, so they are kept for the real job, even
  // after a failed peek. Replayed prefix bytes are not recorded again, so a second peek appends
  // only new ones.
  input.prefix += kept;
  header.readable = code == QUORVEX_JOB_OK;
  header.encrypted = header.readable && info.encrypted != 0;
  // Copied whatever the result was, so check readable before using these.
  header.formatVersion = info.formatVersion;
  header.rounds = info.rounds;
  return header;
}

}  // namespace quorvex::cli
