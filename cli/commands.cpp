#include "commands.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <system_error>

#include "backup_header.h"
#include "engine.h"
#include "interrupts.h"
#include "messages.h"
#include "password.h"
#include "quorvex.h"

namespace fs = std::filesystem;

namespace quorvex::cli {
namespace {

constexpr const char* kLogFileName = "QuorvexPackage.log";
constexpr const char* kLogConfigName = "log_config.ini";
constexpr const char* kPasswordVariable = "QUORVEX_PASSWORD";
constexpr const char* kNewPasswordVariable = "QUORVEX_NEW_PASSWORD";
constexpr const char* kDefaultAndroidVersion = "5.0.1";
constexpr int kPasswordAttempts = 3;
// The backup that split writes for the entries outside apps/. No package
// name starts with an underscore.
constexpr const char* kOutsideAppsName = "_outside-apps.ab";

bool ShowBar(const CommonOptions& common, bool byDefault = true) {
  if (common.quiet || common.noProgress) return false;
  if (common.progress) return true;
  return byDefault && isatty(STDERR_FILENO);
}

int StopStatus() { return kExitSignalBase + FirstInterrupt(); }

// Logging of the library for --log-dir and --verbose. The library takes its
// level from a log_config.ini in a folder it is given; the tool writes one
// into a private temporary folder, which it removes again once the library
// has read it.
class LibraryLog {
 public:
  ~LibraryLog() {
    if (on_) UninitLog();
  }

  bool Start(const CommonOptions& options) {
    if (options.logDir.empty() && !options.verbose) return true;
    std::string logFile = "/dev/null";  // --verbose alone: the echo only
    if (!options.logDir.empty()) {
      std::error_code ec;
      fs::create_directories(options.logDir, ec);
      if (ec) {
        Say("cannot create the log folder " + Escape(options.logDir) + ": " + ec.message());
        return false;
      }
      logFile = (fs::path(options.logDir) / kLogFileName).string();
    }

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvex-log-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      Say("cannot create a temporary folder for the log configuration: " +
          std::string(std::strerror(errno)));
      return false;
    }
    const std::string config = (fs::path(pattern) / kLogConfigName).string();
    {
      std::ofstream out(config);
      out << "log4cpp.rootCategory=" << (options.verbose ? "DEBUG" : "INFO") << "\n";
    }
    on_ = InitLog(pattern.c_str(), logFile.c_str());
    std::error_code ignored;
    fs::remove_all(pattern, ignored);
    if (!on_) Say("cannot open the log file " + Escape(logFile));
    return on_;
  }

 private:
  bool on_ = false;
};

// ------------------------------------------------------------------ settings

bool ApplyRead(Job& job, const ReadOptions& read) {
  bool ok = job.Set(QUORVEX_OPT_THREADS, read.threads, "--threads");
  for (const std::string& app : read.apps) ok = ok && job.SetText(QUORVEX_OPT_APP, app, "--app");
  for (const std::string& glob : read.includes)
    ok = ok && job.SetText(QUORVEX_OPT_INCLUDE, glob, "--include");
  for (const std::string& glob : read.excludes)
    ok = ok && job.SetText(QUORVEX_OPT_EXCLUDE, glob, "--exclude");
  if (read.keepOldFiles) ok = ok && job.Set(QUORVEX_OPT_KEEP_OLD_FILES, 1, "--keep-old-files");
  if (read.noRestoreMetadata) {
    ok = ok && job.Set(QUORVEX_OPT_RESTORE_MODES, 0, "--no-restore-metadata");
    ok = ok && job.Set(QUORVEX_OPT_RESTORE_TIMES, 0, "--no-restore-metadata");
  }
  if (read.colonToken) ok = ok && job.Set(QUORVEX_OPT_COLON_TOKEN, 1, "--colon-token");
  if (read.maxBytes > 0) ok = ok && job.Set(QUORVEX_OPT_MAX_BYTES, read.maxBytes, "--max-bytes");
  if (read.maxEntries > 0)
    ok = ok && job.Set(QUORVEX_OPT_MAX_ENTRIES, read.maxEntries, "--max-entries");
  return ok;
}

// The output settings of every command that writes a backup. defaultVersion
// applies when neither --format-version nor --android-version is given
// (null: the engine's default).
bool ApplyWrite(Job& job, const WriteOptions& write, const char* defaultVersion) {
  bool ok = job.Set(QUORVEX_OPT_THREADS, write.threads, "--threads");
  ok = ok && job.Set(QUORVEX_OPT_REPLACE, write.force ? 1 : 0, "--force");
  if (write.level >= 0) ok = ok && job.Set(QUORVEX_OPT_LEVEL, write.level, "--level");
  if (write.noCompress) ok = ok && job.Set(QUORVEX_OPT_COMPRESS, 0, "--no-compress");
  if (write.formatVersion > 0) {
    ok = ok && job.Set(QUORVEX_OPT_FORMAT_VERSION, write.formatVersion, "--format-version");
  } else if (!write.androidVersion.empty()) {
    ok = ok && job.SetText(QUORVEX_OPT_ANDROID_VERSION, write.androidVersion, "--android-version");
  } else if (defaultVersion != nullptr) {
    ok = ok && job.SetText(QUORVEX_OPT_ANDROID_VERSION, defaultVersion, "--android-version");
  }
  if (write.rounds > 0) ok = ok && job.Set(QUORVEX_OPT_ROUNDS, write.rounds, "--rounds");
  if (write.followLinks) ok = ok && job.Set(QUORVEX_OPT_FOLLOW_LINKS, 1, "--follow-links");
  return ok;
}

// ----------------------------------------------------------------- passwords

struct Password {
  PasswordSource source;
  std::string value;
  PasswordReading reading;
  Password(const std::string& file, const char* variable, const char* prompt, bool confirm,
           bool readsStdin)
      : source{file, variable, prompt, confirm, readsStdin} {}
  ~Password() { WipePassword(value); }
  Password(const Password&) = delete;
  Password& operator=(const Password&) = delete;
  bool found() const { return reading.status == PasswordStatus::kFound; }
  bool alsoOutput = false;  // the output is encrypted with the same password
};

// The exit status after a password could not be had, or -1 when there is
// one (or none is needed).
int StatusOf(const PasswordReading& reading, bool forOutput) {
  switch (reading.status) {
    case PasswordStatus::kFound:
    case PasswordStatus::kNone:
      return -1;
    case PasswordStatus::kError:
      Say(reading.detail);
      return kExitFailure;
    case PasswordStatus::kInterrupted:
      Say("stopped before the job started");
      return StopStatus();
    case PasswordStatus::kEndOfInput:
      Say(forOutput ? "no password given: nothing was written"
                    : "no password given: the backup is encrypted");
      return kExitNeedsPassword;
  }
  return kExitFailure;
}

// The password of an input backup: from a given file or the environment in
// any case (so that a bad password file is always reported), and from the
// prompt when the backup is known to be encrypted.
int ObtainInputPassword(Password& password, bool encrypted) {
  const char* variable = std::getenv(password.source.variable);
  const bool explicitSource =
      !password.source.file.empty() || (variable != nullptr && *variable != '\0');
  if (!explicitSource && !encrypted) return -1;
  password.reading = GetPassword(password.source, password.value);
  return StatusOf(password.reading, false);
}

// The password a new backup is encrypted with: any source, the prompt asks
// twice; none at all is an error.
int ObtainOutputPassword(Password& password) {
  password.reading = GetPassword(password.source, password.value);
  if (password.reading.status == PasswordStatus::kNone) {
    Say(std::string("a password is needed to encrypt: give ") +
        (std::string(password.source.variable) == kPasswordVariable
             ? "--password-file FILE or set QUORVEX_PASSWORD"
             : "--new-password-file FILE or set QUORVEX_NEW_PASSWORD"));
    return kExitNeedsPassword;
  }
  return StatusOf(password.reading, true);
}

// Runs the operation, asking again after a wrong password typed at the
// prompt (three times in all); the engine tells a wrong password before it
// writes anything.
int RunWithPassword(Job& job, Password& password, const std::function<int(QuorvexJob*)>& operation,
                    int* status) {
  *status = -1;
  for (int attempt = 1;; ++attempt) {
    if (password.found() &&
        (!job.SetSecret(QUORVEX_OPT_PASSWORD, password.value) ||
         (password.alsoOutput && !job.SetSecret(QUORVEX_OPT_OUTPUT_PASSWORD, password.value)))) {
      *status = kExitFailure;
      return QUORVEX_JOB_INVALID_ARGUMENT;
    }
    const int code = job.Run(operation);
    if (code != QUORVEX_JOB_BAD_PASSWORD || !password.reading.fromPrompt ||
        attempt == kPasswordAttempts || InterruptCount() > 0)
      return code;
    Say("wrong password; try again");
    password.reading = PromptAgain(password.source, password.value);
    *status = StatusOf(password.reading, false);
    if (*status >= 0) return code;
  }
}

// The common end of a job: the summary is the caller's, this says what went
// wrong and gives the status.
int Finish(Job& job, int code, const std::string& doing, const std::string& stopDetail,
           const std::string& damagedNote = "") {
  if (code == QUORVEX_JOB_OK) return kExitOk;
  if (!job.PipeClosed() && InterruptCount() > 0) {
    Say("stopped; " + stopDetail);
    return StopStatus();
  }
  return job.Report(code, doing, code == QUORVEX_JOB_DAMAGED ? damagedNote : std::string());
}

std::string StopDetailFor(const End& out) {
  if (out.fd >= 0) return "what was written to " + Escape(out.name) + " is incomplete";
  if (out.existed) return "no temporary file is left, and " + Escape(out.name) + " is unchanged";
  return "no temporary file is left, and " + Escape(out.name) + " was not written";
}

void Summary(const CommonOptions& common, const std::string& text, const Job& job) {
  if (!common.quiet) Say(text + " in " + FormatDuration(job.seconds()));
}

// The output settings of rewrap, split and merge: encryption kept with the
// input's password unless told otherwise.
struct OutputEncryption {
  Password fresh;
  OutputEncryption(const WriteOptions& write, bool readsStdin)
      : fresh(write.newPasswordFile, kNewPasswordVariable, "New password", true, readsStdin) {}
};

int ApplyOutputEncryption(Job& job, const WriteOptions& write, bool inputEncrypted, Password& input,
                          OutputEncryption& output) {
  const bool newGiven = write.encrypt || !write.newPasswordFile.empty() ||
                        (std::getenv(kNewPasswordVariable) != nullptr && !write.decrypt);
  const bool encrypted =
      write.encrypt || !write.newPasswordFile.empty() || (inputEncrypted && !write.decrypt);
  if (!encrypted) return job.Set(QUORVEX_OPT_OUTPUT_PLAIN, 1, "--decrypt") ? -1 : kExitFailure;
  if (newGiven) {
    if (const int status = ObtainOutputPassword(output.fresh); status >= 0) return status;
    return job.SetSecret(QUORVEX_OPT_OUTPUT_PASSWORD, output.fresh.value) ? -1 : kExitFailure;
  }
  if (!input.found()) {
    Say("the output is to stay encrypted, but the input's password is not known");
    return kExitNeedsPassword;
  }
  input.alsoOutput = true;
  return job.SetSecret(QUORVEX_OPT_OUTPUT_PASSWORD, input.value) ? -1 : kExitFailure;
}

bool IsInside(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// A backup path's folder must exist before the engine writes beside it.
bool CheckOutputFolder(const End& out) {
  if (out.fd >= 0) return true;
  const fs::path parent = fs::path(out.path).parent_path();
  std::error_code ec;
  if (parent.empty() || fs::is_directory(parent, ec)) return true;
  Say("cannot write " + Escape(out.path) + ": the folder " + Escape(parent.string()) +
      " does not exist");
  return false;
}

// ---------------------------------------------------------------------- list

std::string ModeString(int type, unsigned int mode) {
  std::string text(10, '-');
  text[0] = type == QUORVEX_ENTRY_FOLDER    ? 'd'
            : type == QUORVEX_ENTRY_SYMLINK ? 'l'
            : type == QUORVEX_ENTRY_OTHER   ? '?'
                                            : '-';
  const char* letters = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i)
    if (mode & (0400u >> i)) text[1 + i] = letters[i];
  const auto special = [&](unsigned int bit, int at, char set, char unset) {
    if (mode & bit) text[at] = text[at] == 'x' ? set : unset;
  };
  special(04000u, 3, 's', 'S');
  special(02000u, 6, 's', 'S');
  special(01000u, 9, 't', 'T');
  return text;
}

struct ListState {
  ListOptions options;
  int fd = -1;
  std::string buffer;
  int error = 0;
  struct App {
    long long files = 0;
    long long bytes = 0;
  };
  std::map<std::string, App> apps;

  bool Flush() {
    if (error != 0) return false;
    if (!WriteAll(fd, buffer.data(), buffer.size())) error = errno;
    buffer.clear();
    return error == 0;
  }
};

int QUORVEX_CALL OnEntry(void* ctx, const QuorvexEntry* entry) {
  ListState& state = *static_cast<ListState*>(ctx);
  if (entry == nullptr || entry->path == nullptr) return 0;
  if (state.options.apps) {
    if (entry->package != nullptr && *entry->package != '\0') {
      ListState::App& app = state.apps[entry->package];
      if (entry->type == QUORVEX_ENTRY_FILE) {
        ++app.files;
        app.bytes += entry->size;
      }
    }
    return InterruptCount() > 0 ? 1 : 0;
  }
  std::string& out = state.buffer;
  if (state.options.longFormat) {
    char when[32] = "";
    const std::time_t mtime = static_cast<std::time_t>(entry->mtime);
    std::tm local{};
    if (localtime_r(&mtime, &local) != nullptr)
      std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
    char head[96];
    std::snprintf(head, sizeof head, "%s %12lld %s ", ModeString(entry->type, entry->mode).c_str(),
                  entry->size, when);
    out += head;
  }
  out += Escape(entry->path);
  if (state.options.longFormat && entry->type == QUORVEX_ENTRY_SYMLINK &&
      entry->linkTarget != nullptr)
    out += " -> " + Escape(entry->linkTarget);
  out += '\n';
  if (out.size() >= 64 * 1024 && !state.Flush()) return 1;
  return InterruptCount() > 0 ? 1 : 0;
}

// ---------------------------------------------------------------------- split

// A package name that can be a file name in the output folder.
bool UsablePackageName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name[0] == '_' || name[0] == '.') return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  return name.size() <= 250;
}

struct Contents {
  std::vector<std::string> packages;  // in the order of the archive
  std::map<std::string, bool> seen;
  bool outsideApps = false;
};

int QUORVEX_CALL OnSplitEntry(void* ctx, const QuorvexEntry* entry) {
  Contents& contents = *static_cast<Contents*>(ctx);
  if (entry == nullptr) return 0;
  const std::string package = entry->package != nullptr ? entry->package : "";
  if (package.empty()) {
    contents.outsideApps = true;
  } else if (!contents.seen[package]) {
    contents.seen[package] = true;
    contents.packages.push_back(package);
  }
  return InterruptCount() > 0 ? 1 : 0;
}

}  // namespace

// ------------------------------------------------------------------ commands

int RunInfo(const std::string& backup) {
  InstallSignalHandling();
  HeaderReading reading;
  struct stat st {};
  if (backup == "-") {
    reading = ReadBackupHeader(std::cin, -1);
  } else if (stat(backup.c_str(), &st) == 0 &&
             (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode))) {
    // A named pipe or a device is read as standard input is: the header,
    // then the rest counted; a stop signal ends the waits.
    int status = kExitFailure;
    End in;
    if (!OpenInput(backup, in, &status)) return status;
    BackupHeader ignored;
    PeekHeader(in, &ignored);
    long long rest = 0;
    char buffer[65536];
    while (InterruptCount() == 0) {
      pollfd wait{in.fd, POLLIN, 0};
      if (poll(&wait, 1, 100) == 0) continue;
      const ssize_t n = read(in.fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        Say("cannot read " + Escape(backup) + ": " + std::strerror(errno));
        return kExitFailure;
      }
      if (n == 0) break;
      rest += n;
    }
    if (InterruptCount() > 0) return StopStatus();
    std::istringstream header(in.prefix);
    reading = ReadBackupHeader(header, static_cast<std::int64_t>(in.prefix.size()) + rest);
  } else {
    reading = ReadBackupHeader(backup);
  }
  const std::string name = backup == "-" ? std::string("standard input") : Escape(backup);
  switch (reading.status) {
    case HeaderStatus::kOk:
      break;
    case HeaderStatus::kCannotOpen:
      Say("cannot open " + name + ": " + reading.detail);
      return kExitFailure;
    case HeaderStatus::kNotBackup:
      Say(name + ": not an Android backup");
      return kExitNotBackup;
    case HeaderStatus::kDamaged:
      Say(name + ": the backup is damaged or truncated: " + reading.detail);
      return kExitDamaged;
  }
  const auto hex = [](const std::string& text) {
    if (text.size() % 2 != 0) return "not hexadecimal: " + Escape(text);
    return std::to_string(text.size() / 2) + " bytes, " + Escape(text);
  };
  const BackupHeader& h = reading.header;
  std::cout << "File:             " << name << "\n"
            << "Format version:   " << h.formatVersion << "\n"
            << "Compressed:       " << (h.compressed ? "yes" : "no") << "\n"
            << "Encryption:       " << Escape(h.encryption) << "\n";
  if (h.Encrypted()) {
    std::cout << "User salt:        " << hex(h.keys.userSalt) << "\n"
              << "Checksum salt:    " << hex(h.keys.checksumSalt) << "\n"
              << "Rounds:           " << h.keys.rounds << "\n"
              << "User IV:          " << hex(h.keys.userIv) << "\n"
              << "Master key blob:  " << h.keys.masterKeyBlob.size() / 2 << " bytes\n";
  }
  std::cout << "Header size:      " << h.headerSize << " bytes\n"
            << "Body size:        " << h.fileSize - h.headerSize << " bytes\n";
  errno = 0;
  std::cout.flush();
  if (!std::cout) {
    const int error = errno != 0 ? errno : EIO;
    if (error == EPIPE) return kExitBrokenPipe;
    Say("cannot write standard output: " + std::string(std::strerror(error)));
    return kExitFailure;
  }
  return kExitOk;
}

int RunExtract(const std::string& backup, const std::string& outdir, const ReadOptions& read,
               const CommonOptions& common) {
  InstallSignalHandling();
  int status = kExitFailure;
  End in;
  if (!OpenInput(backup, in, &status)) return status;
  BackupHeader header;
  const bool encrypted = PeekHeader(in, &header) && header.Encrypted();

  // The folders this extraction creates, removed again when it fails
  // before anything went into them.
  std::error_code ec;
  fs::path created;
  for (fs::path p = outdir; !p.empty() && !fs::exists(fs::symlink_status(p, ec));) {
    created = p;
    const fs::path parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }

  Password password(read.passwordFile, kPasswordVariable, "Password", false, in.fd == 0);
  if (const int s = ObtainInputPassword(password, encrypted); s >= 0) return s;
  Job job;
  if (!job.valid()) return kExitFailure;
  if (!ApplyRead(job, read)) return kExitUsage;
  LibraryLog log;
  if (!log.Start(common)) return kExitFailure;
  job.UseInput(in);
  job.ShowProgress(ShowBar(common));
  const int code = RunWithPassword(
      job, password,
      [&](QuorvexJob* j) { return QuorvexJobExtract(j, in.EnginePath(), outdir.c_str()); },
      &status);

  bool removed = false;
  if (code != QUORVEX_JOB_OK && !created.empty()) {
    for (fs::path p = outdir;; p = p.parent_path()) {
      if (!fs::remove(p, ec) || ec) break;  // only an empty folder goes
      removed = true;
      if (p == created || p.parent_path() == p) break;
    }
  }
  if (status >= 0) return status;
  if (code == QUORVEX_JOB_OK) {
    Summary(common, "extracted " + Escape(in.name) + " into " + Escape(outdir), job);
    return kExitOk;
  }
  const std::string kept = removed || !fs::exists(outdir, ec)
                               ? std::string("nothing was extracted")
                               : "what was extracted stays in " + Escape(outdir);
  return Finish(job, code, "cannot extract " + Escape(in.name), kept,
                "; what could be read was extracted into " + Escape(outdir));
}

int RunList(const std::string& backup, const ListOptions& list, const ReadOptions& read,
            const CommonOptions& common) {
  InstallSignalHandling();
  int status = kExitFailure;
  End in;
  if (!OpenInput(backup, in, &status)) return status;
  BackupHeader header;
  const bool encrypted = PeekHeader(in, &header) && header.Encrypted();
  Password password(read.passwordFile, kPasswordVariable, "Password", false, in.fd == 0);
  if (const int s = ObtainInputPassword(password, encrypted); s >= 0) return s;
  Job job;
  if (!job.valid()) return kExitFailure;
  if (!ApplyRead(job, read)) return kExitUsage;
  LibraryLog log;
  if (!log.Start(common)) return kExitFailure;

  ListState state;
  state.options = list;
  state.fd = DataOutput();
  QuorvexJobSetEntryCallback(job.handle(), &OnEntry, &state);
  job.UseInput(in);
  // Off by default: the listing may go to the same terminal.
  job.ShowProgress(ShowBar(common, false));
  int code = RunWithPassword(
      job, password, [&](QuorvexJob* j) { return QuorvexJobList(j, in.EnginePath()); }, &status);
  if (status >= 0) return status;
  if (code == QUORVEX_JOB_OK && list.apps) {
    std::size_t width = 0;
    for (const auto& app : state.apps) width = std::max(width, Escape(app.first).size());
    for (const auto& app : state.apps) {
      char numbers[96];
      std::snprintf(numbers, sizeof numbers, " %8lld files %14lld bytes\n", app.second.files,
                    app.second.bytes);
      std::string name = Escape(app.first);
      name.resize(std::max(width, name.size()), ' ');
      state.buffer += name + numbers;
    }
  }
  state.Flush();
  if (state.error == EPIPE) return kExitBrokenPipe;
  if (state.error != 0) {
    Say("cannot write standard output: " + std::string(std::strerror(state.error)));
    return kExitFailure;
  }
  return Finish(job, code, "cannot list " + Escape(in.name), "the listing is incomplete");
}

// The end of a command's job: the summary line after success, the diagnosis
// and its exit status otherwise.
int Conclude(Job& job, int code, const CommonOptions& common, const std::string& done,
             const std::string& failed, const std::string& detail) {
  if (code != QUORVEX_JOB_OK) return Finish(job, code, failed, detail);
  Summary(common, done, job);
  return kExitOk;
}

int RunVerify(const std::string& backup, const ReadOptions& read, const CommonOptions& common) {
  InstallSignalHandling();
  int status = kExitFailure;
  End in;
  if (!OpenInput(backup, in, &status)) return status;
  BackupHeader header;
  const bool encrypted = PeekHeader(in, &header) && header.Encrypted();
  Password password(read.passwordFile, kPasswordVariable, "Password", false, in.fd == 0);
  if (const int s = ObtainInputPassword(password, encrypted); s >= 0) return s;
  Job job;
  if (!job.valid()) return kExitFailure;
  if (!ApplyRead(job, read)) return kExitUsage;
  LibraryLog log;
  if (!log.Start(common)) return kExitFailure;
  job.UseInput(in);
  job.ShowProgress(ShowBar(common));
  const int code = RunWithPassword(
      job, password, [&](QuorvexJob* j) { return QuorvexJobVerify(j, in.EnginePath()); }, &status);
  if (status >= 0) return status;
  return Conclude(job, code, common, Escape(in.name) + " is intact",
                  "cannot verify " + Escape(in.name), "nothing was written");
}

int RunUnwrap(const std::string& backup, const std::string& tar, const ReadOptions& read,
              const WriteOptions& write, const CommonOptions& common) {
  InstallSignalHandling();
  int status = kExitFailure;
  End in;
  End out;
  if (!OpenInput(backup, in, &status)) return status;
  if (!OpenOutput(tar, write.force, out, &status) || !CheckOutputFolder(out)) return status;
  BackupHeader header;
  const bool encrypted = PeekHeader(in, &header) && header.Encrypted();
  Password password(read.passwordFile, kPasswordVariable, "Password", false, in.fd == 0);
  if (const int s = ObtainInputPassword(password, encrypted); s >= 0) return s;
  Job job;
  if (!job.valid()) return kExitFailure;
  if (!ApplyRead(job, read) || !job.Set(QUORVEX_OPT_REPLACE, write.force ? 1 : 0, "--force"))
    return kExitUsage;
  LibraryLog log;
  if (!log.Start(common)) return kExitFailure;
  job.UseInput(in);
  job.UseOutput(out);
  job.ShowProgress(ShowBar(common));
  const int code = RunWithPassword(
      job, password,
      [&](QuorvexJob* j) { return QuorvexJobUnwrap(j, in.EnginePath(), out.EnginePath()); },
      &status);
  if (status >= 0) return status;
  return Conclude(job, code, common, "unwrapped " + Escape(in.name) + " into " + Escape(out.name),
                  "cannot unwrap " + Escape(in.name), StopDetailFor(out));
}

int RunWrap(const std::string& tar, const std::string& backup, const WriteOptions& write,
            const CommonOptions& common) {
  InstallSignalHandling();
  int status = kExitFailure;
  End in;
  End out;
  if (!OpenInput(tar, in, &status)) return status;
  if (!OpenOutput(backup, write.force, out, &status) || !CheckOutputFolder(out)) return status;
  Password password(write.passwordFile, kPasswordVariable, "Password", true, in.fd == 0);
  if (write.encrypt) {
    if (const int s = ObtainOutputPassword(password); s >= 0) return s;
  }
  Job job;
  if (!job.valid()) return kExitFailure;
  if (!ApplyWrite(job, write, kDefaultAndroidVersion)) return kExitUsage;
  if (write.encrypt && !job.SetSecret(QUORVEX_OPT_OUTPUT_PASSWORD, password.value))
    return kExitUsage;
  LibraryLog log;
  if (!log.Start(common)) return kExitFailure;
  job.UseInput(in);
  job.UseOutput(out);
  job.ShowProgress(ShowBar(common));
  const int code =
      job.Run([&](QuorvexJob* j) { return QuorvexJobWrap(j, in.EnginePath(), out.EnginePath()); });
  return Conclude(job, code, common, "wrapped " + Escape(in.name) + " into " + Escape(out.name),
                  "cannot wrap " + Escape(in.name), StopDetailFor(out));
}

int RunPackage(const std::string& folder, const std::string& backup, const WriteOptions& write,
               const CommonOptions& common) {
  InstallSignalHandling();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    Say("cannot package " + Escape(folder) + ": " +
        (fs::exists(folder, ec) ? "it is not a folder" : std::strerror(ENOENT)));
    return kExitFailure;
  }
  int status = kExitFailure;
  End out;
  if (!OpenOutput(backup, write.force, out, &status) || !CheckOutputFolder(out)) return status;
  if (out.fd < 0) {
    // A backup inside the folder would take in its own growing file.
    const fs::path parent = fs::path(backup).parent_path();
    if (IsInside(fs::weakly_canonical(parent.empty() ? fs::path(".") : parent, ec),
                 fs::weakly_canonical(folder, ec))) {
      Say("the backup must not be written inside the folder being packaged");
      return kExitUsage;
    }
  }
  Password password(write.passwordFile, kPasswordVariable, "Password", true, false);
  if (write.encrypt) {
    if (const int s = ObtainOutputPassword(password); s >= 0) return s;
  }
  Job job;
  if (!job.valid()) return kExitFailure;
  if (!ApplyWrite(job, write, kDefaultAndroidVersion)) return kExitUsage;
  if (write.encrypt && !job.SetSecret(QUORVEX_OPT_OUTPUT_PASSWORD, password.value))
    return kExitUsage;
  LibraryLog log;
  if (!log.Start(common)) return kExitFailure;
  job.UseOutput(out);
  job.ShowProgress(ShowBar(common));
  const int code = job.Run(
      [&](QuorvexJob* j) { return QuorvexJobPackage(j, folder.c_str(), out.EnginePath()); });
  if (code == QUORVEX_JOB_OK) {
    if (!common.quiet) {
      std::string size;
      if (out.fd < 0) {
        const auto bytes = fs::file_size(out.path, ec);
        if (!ec) size = " (" + FormatBytes(static_cast<long long>(bytes)) + ")";
      }
      const long long links = job.Counter(QUORVEX_COUNTER_LINKS_SKIPPED);
      if (links > 0)
        Say(Escape(QuorvexJobMessage(job.handle())) +
            " (devices store no links; --follow-links follows them)");
      Summary(common, "packaged " + Escape(folder) + " into " + Escape(out.name) + size, job);
    }
    return kExitOk;
  }
  return Finish(job, code, "cannot package " + Escape(folder), StopDetailFor(out));
}

int RunRewrap(const std::string& inPath, const std::string& outPath, const ReadOptions& read,
              const WriteOptions& write, const CommonOptions& common) {
  InstallSignalHandling();
  int status = kExitFailure;
  End in;
  End out;
  if (!OpenInput(inPath, in, &status)) return status;
  if (!OpenOutput(outPath, write.force, out, &status) || !CheckOutputFolder(out)) return status;
  BackupHeader header;
  const bool encrypted = PeekHeader(in, &header) && header.Encrypted();
  Password password(read.passwordFile, kPasswordVariable, "Password", false, in.fd == 0);
  if (const int s = ObtainInputPassword(password, encrypted); s >= 0) return s;
  Job job;
  if (!job.valid()) return kExitFailure;
  if (!ApplyRead(job, read) || !ApplyWrite(job, write, nullptr)) return kExitUsage;
  if (write.rounds == 0 && encrypted && header.keys.rounds > 0 && !write.decrypt &&
      !job.Set(QUORVEX_OPT_ROUNDS, header.keys.rounds, "the input's rounds"))
    return kExitUsage;
  OutputEncryption output(write, in.fd == 0);
  if (const int s = ApplyOutputEncryption(job, write, encrypted, password, output); s >= 0)
    return s;
  LibraryLog log;
  if (!log.Start(common)) return kExitFailure;
  job.UseInput(in);
  job.UseOutput(out);
  job.ShowProgress(ShowBar(common));
  const int code = RunWithPassword(
      job, password,
      [&](QuorvexJob* j) { return QuorvexJobRewrap(j, in.EnginePath(), out.EnginePath()); },
      &status);
  if (status >= 0) return status;
  return Conclude(job, code, common, "rewrote " + Escape(in.name) + " into " + Escape(out.name),
                  "cannot rewrap " + Escape(in.name), StopDetailFor(out));
}

int RunSplit(const std::string& backup, const std::string& outdir, const ReadOptions& read,
             const WriteOptions& write, const CommonOptions& common) {
  InstallSignalHandling();
  if (backup == "-") {
    Say("split reads its input more than once: give a file, not standard input");
    return kExitUsage;
  }
  int status = kExitFailure;
  End in;
  if (!OpenInput(backup, in, &status)) return status;
  if (in.fd >= 0) {
    Say("split reads its input more than once: " + Escape(backup) + " is not a regular file");
    return kExitUsage;
  }
  BackupHeader header;
  const bool encrypted = PeekHeader(in, &header) && header.Encrypted();
  Password password(read.passwordFile, kPasswordVariable, "Password", false, false);
  if (const int s = ObtainInputPassword(password, encrypted); s >= 0) return s;
  Job job;
  if (!job.valid()) return kExitFailure;
  if (!ApplyRead(job, read)) return kExitUsage;
  LibraryLog log;
  if (!log.Start(common)) return kExitFailure;

  // First the packages, in the order of the archive.
  Contents contents;
  QuorvexJobSetEntryCallback(job.handle(), &OnSplitEntry, &contents);
  job.UseInput(in);
  job.ShowProgress(ShowBar(common));
  int code = RunWithPassword(
      job, password, [&](QuorvexJob* j) { return QuorvexJobList(j, in.EnginePath()); }, &status);
  QuorvexJobSetEntryCallback(job.handle(), nullptr, nullptr);
  if (status >= 0) return status;
  if (code != QUORVEX_JOB_OK)
    return Finish(job, code, "cannot read " + Escape(in.name), "nothing was written");

  struct Part {
    std::string package;  // empty: the entries outside apps/
    std::string path;
  };
  std::vector<Part> parts;
  for (const std::string& package : contents.packages) {
    if (!UsablePackageName(package)) {
      Say("refusing the package name " + Escape(package) + ": it cannot be a file name");
      return kExitUnsafe;
    }
    parts.push_back({package, (fs::path(outdir) / (package + ".ab")).string()});
  }
  if (contents.outsideApps) parts.push_back({"", (fs::path(outdir) / kOutsideAppsName).string()});
  if (parts.empty()) {
    if (!common.quiet) Say(Escape(in.name) + " holds no entries: nothing to split");
    return kExitOk;
  }
  std::error_code ec;
  const bool existed = fs::exists(outdir, ec);
  fs::create_directories(outdir, ec);
  if (ec) {
    Say("cannot create the folder " + Escape(outdir) + ": " + ec.message());
    return kExitFailure;
  }
  // Every output is checked before the first is written.
  std::vector<End> outs(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!OpenOutput(parts[i].path, write.force, outs[i], &status)) {
      if (!existed) fs::remove(outdir, ec);  // only when it is still empty
      return status;
    }
  }

  if (!ApplyWrite(job, write, nullptr)) return kExitUsage;
  if (write.rounds == 0 && encrypted && header.keys.rounds > 0 && !write.decrypt &&
      !job.Set(QUORVEX_OPT_ROUNDS, header.keys.rounds, "the input's rounds"))
    return kExitFailure;
  OutputEncryption output(write, false);
  if (const int s = ApplyOutputEncryption(job, write, encrypted, password, output); s >= 0)
    return s;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    bool ok = job.Set(QUORVEX_OPT_CLEAR_FILTERS, 1, "the filters");
    if (parts[i].package.empty()) {
      ok = ok && job.SetText(QUORVEX_OPT_EXCLUDE, "apps/**", "the filter") &&
           job.SetText(QUORVEX_OPT_EXCLUDE, "apps", "the filter");
    } else {
      ok = ok && job.SetText(QUORVEX_OPT_APP, parts[i].package, "the app filter");
    }
    if (!ok) return kExitFailure;
    job.UseOutput(outs[i]);
    code = job.Run(
        [&](QuorvexJob* j) { return QuorvexJobRewrap(j, in.EnginePath(), outs[i].EnginePath()); });
    if (code != QUORVEX_JOB_OK)
      return Finish(job, code, "cannot write " + Escape(outs[i].name),
                    StopDetailFor(outs[i]) + "; the backups before it are complete");
  }
  if (!common.quiet)
    Say("split " + Escape(in.name) + " into " + std::to_string(parts.size()) +
        (parts.size() == 1 ? " backup in " : " backups in ") + Escape(outdir));
  return kExitOk;
}

int RunMerge(const std::string& outPath, const std::vector<std::string>& ins,
             const ReadOptions& read, const WriteOptions& write, const CommonOptions& common) {
  InstallSignalHandling();
  int status = kExitFailure;
  bool encrypted = false;
  int version = 0;
  int rounds = 0;
  std::vector<const char*> paths;
  for (const std::string& path : ins) {
    if (path == "-") {
      Say("merge reads its inputs from files: standard input cannot be one");
      return kExitUsage;
    }
    const HeaderReading reading = ReadBackupHeader(path);
    if (reading.status == HeaderStatus::kOk) {
      version = std::max(version, static_cast<int>(reading.header.formatVersion));
      if (reading.header.Encrypted()) {
        encrypted = true;
        if (rounds == 0) rounds = static_cast<int>(reading.header.keys.rounds);
      }
    }
    paths.push_back(path.c_str());
  }
  End out;
  if (!OpenOutput(outPath, write.force, out, &status) || !CheckOutputFolder(out)) return status;
  Password password(read.passwordFile, kPasswordVariable, "Password", false, false);
  if (const int s = ObtainInputPassword(password, encrypted); s >= 0) return s;
  Job job;
  if (!job.valid()) return kExitFailure;
  if (!ApplyRead(job, read) || !ApplyWrite(job, write, nullptr)) return kExitUsage;
  // The inputs' newest format version, unless told otherwise.
  if (write.formatVersion == 0 && write.androidVersion.empty() && version >= 1 && version <= 5 &&
      !job.Set(QUORVEX_OPT_FORMAT_VERSION, version, "the inputs' format version"))
    return kExitFailure;
  if (write.rounds == 0 && rounds > 0 && !job.Set(QUORVEX_OPT_ROUNDS, rounds, "the rounds"))
    return kExitUsage;
  OutputEncryption output(write, false);
  if (const int s = ApplyOutputEncryption(job, write, encrypted, password, output); s >= 0)
    return s;
  LibraryLog log;
  if (!log.Start(common)) return kExitFailure;
  job.UseOutput(out);
  job.ShowProgress(ShowBar(common));
  const int code = RunWithPassword(
      job, password,
      [&](QuorvexJob* j) {
        return QuorvexJobMerge(j, paths.data(), static_cast<int>(paths.size()), out.EnginePath());
      },
      &status);
  if (status >= 0) return status;
  if (code == QUORVEX_JOB_OK) {
    Summary(common, "merged " + std::to_string(paths.size()) + " backups into " + Escape(out.name),
            job);
    return kExitOk;
  }
  // The engine's message does not say which input is at fault: the first
  // that fails a check of its own is named.
  const bool aboutAnInput = code == QUORVEX_JOB_DAMAGED || code == QUORVEX_JOB_BAD_PASSWORD ||
                            code == QUORVEX_JOB_NOT_BACKUP || code == QUORVEX_JOB_UNSUPPORTED;
  if (aboutAnInput && InterruptCount() == 0 && !job.PipeClosed()) {
    for (const std::string& path : ins) {
      Job check;
      if (!check.valid() ||
          (password.found() && !check.SetSecret(QUORVEX_OPT_PASSWORD, password.value)))
        break;
      End in;
      in.path = path;
      in.name = path;
      check.UseInput(in);
      const int result =
          check.Run([&](QuorvexJob* j) { return QuorvexJobVerify(j, path.c_str()); });
      if (result == QUORVEX_JOB_OK) continue;
      if (InterruptCount() > 0) break;
      return Finish(check, result, "cannot merge " + Escape(path), StopDetailFor(out),
                    out.fd >= 0 ? std::string() : "; " + Escape(out.name) + " was not written");
    }
  }
  return Finish(job, code, "cannot merge into " + Escape(out.name), StopDetailFor(out));
}

}  // namespace quorvex::cli
