#include "commands.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>

#include "engine.h"
#include "interrupts.h"
#include "messages.h"
#include "password.h"
#include "quorvex.h"
#include "system.h"

namespace fs = std::filesystem;

namespace quorvex::cli {
namespace {

constexpr const char* kLogFileName = "QuorvexPackage.log";
constexpr const char* kLogConfigName = "log_config.ini";
constexpr const char* kPasswordVariable = "QUORVEX_PASSWORD";
constexpr const char* kNewPasswordVariable = "QUORVEX_NEW_PASSWORD";
constexpr const char* kDefaultAndroidVersion = "5.0.1";
constexpr int kPasswordAttempts = 3;

bool ShowBar(const CommonOptions& common, bool byDefault = true) {
  if (common.quiet || common.noProgress) return false;
  if (common.progress) return true;
  return byDefault && IsTerminal(kStandardError);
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
    if (options.logDir.empty() && options.logLevel.empty()) return true;
    std::string logFile = DiscardPath();  // --log-level alone: the echo only
    if (!options.logDir.empty()) {
      std::error_code ec;
      fs::create_directories(PathOf(options.logDir), ec);
      if (ec) {
        Say("cannot create the log folder " + Escape(options.logDir) + ": " + ec.message());
        return false;
      }
      logFile = Utf8Of(PathOf(options.logDir) / kLogFileName);
      // The library refuses it too; this says why.
      if (fs::is_symlink(fs::symlink_status(PathOf(logFile), ec))) {
        Say("refusing the log file " + Escape(logFile) + ": it is a symbolic link");
        return false;
      }
    }

    std::string pattern;
    std::string error;
    if (!MakePrivateFolder(pattern, error)) {
      Say("cannot create a temporary folder for the log configuration: " + error);
      return false;
    }
    const fs::path config = PathOf(pattern) / kLogConfigName;
    {
      std::ofstream out(config);
      std::string level = options.logLevel.empty() ? "info" : options.logLevel;
      if (level == "warning") level = "warn";
      for (char& ch : level) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      out << "log4cpp.rootCategory=" << level << "\n";
    }
    on_ = InitLog(pattern.c_str(), logFile.c_str());
    std::error_code ignored;
    fs::remove_all(PathOf(pattern), ignored);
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
  if (write.strict) ok = ok && job.Set(QUORVEX_OPT_STRICT, 1, "--strict");
  if (write.verbatim) ok = ok && job.Set(QUORVEX_OPT_VERBATIM, 1, "--verbatim");
  return ok;
}

// The remark of a writing job that succeeded (what it left out, replaced
// or kept as stored), unless --quiet.
void SayNote(const Job& job, const CommonOptions& common) {
  const std::string note = QuorvexJobMessage(job.handle());
  if (!common.quiet && !note.empty()) Say(Escape(note));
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
  const std::optional<std::string> variable = EnvironmentValue(password.source.variable);
  const bool explicitSource = !password.source.file.empty() || (variable && !variable->empty());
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

// Left out when the data itself goes to standard output (unless -v), as
// zstd does: a pipeline's standard error stays for what went wrong.
void Summary(const CommonOptions& common, const std::string& text, const Job& job) {
  if (common.quiet || (common.dataOnStdout && !common.verbose)) return;
  Say(text + " in " + FormatDuration(job.seconds()));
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
                        (EnvironmentValue(kNewPasswordVariable) && !write.decrypt);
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

// A name as Android gives packages: two or more dot-separated parts, each
// a letter and then letters, digits or underscores.
bool LooksLikePackage(const std::string& name) {
  std::size_t parts = 0;
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    if (dot == start || !std::isalpha(static_cast<unsigned char>(name[start]))) return false;
    for (std::size_t i = start; i < dot; ++i) {
      const auto ch = static_cast<unsigned char>(name[i]);
      if (!std::isalnum(ch) && ch != '_') return false;
    }
    ++parts;
    start = dot + 1;
  }
  return parts >= 2;
}

// When a folder to package holds no apps/ or shared/ but looks like one
// level inside the tree (the inside of apps/, or one app's folder): the
// folder that was meant; empty otherwise.
std::string MeantFolder(const std::string& folder) {
  std::error_code ec;
  const fs::path root(folder);
  if (fs::exists(root / "apps", ec) || fs::exists(root / "shared", ec)) return "";
  const fs::path absolute = fs::absolute(root, ec).lexically_normal();
  const auto parent = [](const fs::path& p) {
    const fs::path trimmed = p.has_filename() ? p : p.parent_path();
    return trimmed.parent_path();
  };
  // Said as the folder was given: relative when it was.
  const auto said = [&](const fs::path& meant) {
    if (root.is_absolute()) return meant.string();
    const fs::path relative = fs::relative(meant, fs::current_path(ec), ec);
    return ec || relative.empty() ? meant.string() : relative.string();
  };
  if (fs::is_regular_file(root / "_manifest", ec)) return said(parent(parent(absolute)));
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    if (LooksLikePackage(it->path().filename().string()) ||
        fs::is_regular_file(it->path() / "_manifest", ec))
      return said(parent(absolute));
  }
  return "";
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
  const fs::path parent = PathOf(out.path).parent_path();
  if (parent.empty() || KindOfPath(Utf8Of(parent)) == FileKind::kFolder) return true;
  Say("cannot write " + Escape(out.path) + ": the folder " + Escape(Utf8Of(parent)) +
      " does not exist");
  return false;
}

// ---------------------------------------------------------------------- list

std::string ModeString(int type, unsigned int mode) {
  std::string text(10, '-');
  switch (type) {
    case QUORVEX_ENTRY_FILE:
      break;
    case QUORVEX_ENTRY_FOLDER:
      text[0] = 'd';
      break;
    case QUORVEX_ENTRY_SYMLINK:
      text[0] = 'l';
      break;
    case QUORVEX_ENTRY_HARDLINK:
      text[0] = 'h';
      break;
    case QUORVEX_ENTRY_FIFO:
      text[0] = 'p';
      break;
    case QUORVEX_ENTRY_CHAR_DEVICE:
      text[0] = 'c';
      break;
    case QUORVEX_ENTRY_BLOCK_DEVICE:
      text[0] = 'b';
      break;
    default:
      text[0] = '?';
      break;
  }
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
  // The width of owner/group and size together, as tar -tv keeps it: at
  // least 19, and as wide as the widest line so far.
  std::size_t ownerSizeWidth = 19;
  std::string buffer;
  int error = 0;
  struct App {
    long long files = 0;
    long long bytes = 0;
  };
  std::map<std::string, App> apps;

  bool Flush() {
    if (error != 0) return false;
    if (!WriteText(fd, buffer.data(), buffer.size())) error = errno;
    buffer.clear();
    return error == 0;
  }
};

// -v: each entry's path as it is written, one per line, on the descriptor
// ctx points to (standard error when the data goes to standard output).
int QUORVEX_CALL OnWrittenEntry(void* ctx, const QuorvexEntry* entry) {
  if (entry == nullptr || entry->path == nullptr) return 0;
  if (!WriteLine(*static_cast<const int*>(ctx), Escape(entry->path) + "\n")) return 1;
  return InterruptCount() > 0 ? 1 : 0;
}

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
    if (LocalTime(mtime, local)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
    // As tar -tv: the owner's and group's names where stored, else their
    // ids; a device's numbers where the size goes.
    const auto name = [](const char* stored, long long id) {
      return stored != nullptr && *stored != '\0' ? Escape(stored) : std::to_string(id);
    };
    const std::string owner = name(entry->uname, entry->uid) + "/" + name(entry->gname, entry->gid);
    const bool device =
        entry->type == QUORVEX_ENTRY_CHAR_DEVICE || entry->type == QUORVEX_ENTRY_BLOCK_DEVICE;
    const std::string size =
        device ? std::to_string(entry->devMajor) + "," + std::to_string(entry->devMinor)
               : std::to_string(entry->size);
    state.ownerSizeWidth = std::max(state.ownerSizeWidth, owner.size() + 1 + size.size());
    out += ModeString(entry->type, entry->mode) + " " + owner +
           std::string(state.ownerSizeWidth - owner.size() - size.size(), ' ') + size + " " + when +
           " ";
  }
  out += Escape(entry->path);
  if (state.options.longFormat && entry->linkTarget != nullptr && *entry->linkTarget != '\0') {
    if (entry->type == QUORVEX_ENTRY_SYMLINK) out += " -> " + Escape(entry->linkTarget);
    if (entry->type == QUORVEX_ENTRY_HARDLINK) out += " link to " + Escape(entry->linkTarget);
  }
  out += '\n';
  if (out.size() >= 64 * 1024 && !state.Flush()) return 1;
  return InterruptCount() > 0 ? 1 : 0;
}

// --------------------------------------------------------------------- info

// info shows a header whose lines are all there and whose numbers the engine
// reads, whatever the engine makes of its text lines (an encryption it does
// not know, salts that are not hexadecimal): those are what one looks at
// when a backup does not open. Any other header it refuses, as every
// command does.
bool ShownAsWritten(int code, const QuorvexBackupInfoEx& header) {
  if (code == QUORVEX_JOB_OK) return true;
  if (code != QUORVEX_JOB_UNSUPPORTED && code != QUORVEX_JOB_DAMAGED) return false;
  const int whole = header.encrypted != 0 ? 9 : 4;
  return header.lines == whole && header.formatVersion > 0 && header.compressed >= 0 &&
         (header.encrypted == 0 || header.rounds >= 0);
}

// The first line of a damaged header that is missing or cannot be read.
std::string DamagedPart(const QuorvexBackupInfoEx& header) {
  if (header.lines < 2 || header.formatVersion < 0)
    return "the format version line is missing or not a number";
  if (header.lines < 3 || header.compressed < 0)
    return "the compressed flag line is missing or not a number";
  if (header.lines < 4) return "the encryption line is missing";
  if (header.lines < 6) return "the encryption lines are incomplete";
  if (header.lines < 7 || header.rounds < 0) return "the rounds line is missing or not a number";
  return "the encryption lines are incomplete";
}

// The bytes left in a descriptor; a stop signal ends the waits. False after
// saying why it cannot be read.
bool CountRest(const End& in, long long& rest, int* status) {
  rest = 0;
  char buffer[65536];
  while (InterruptCount() == 0) {
    if (!WaitReady(in.fd, false, 100)) continue;
    const long long n = ReadSome(in.fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      Say("cannot read " + Escape(in.name) + ": " + std::strerror(errno));
      *status = kExitFailure;
      return false;
    }
    if (n == 0) break;
    rest += n;
  }
  if (InterruptCount() == 0) return true;
  Say("stopped; nothing was shown");
  *status = StopStatus();
  return false;
}

// --------------------------------------------------------------- the set-up

// The set-up of every command that runs a job, in the order the commands
// take it: the ends (input, output), the input's header and password, then
// the job with the command's settings, the library's log, the ends and the
// progress bar. A step that fails has said why and left the exit status in
// status, which the command then returns.
class Command {
 public:
  explicit Command(const CommonOptions& common) : common_(common) {}

  int status = kExitFailure;
  End in;
  End out;
  InputHeader header;                // in's, as the library reads it
  std::optional<Password> password;  // in's
  Job job;

  bool Input(const std::string& path) { return hasIn_ = OpenInput(path, in, &status); }
  // A backup or tar to write, in a folder that exists.
  bool Output(const std::string& path, bool force) {
    hasOut_ = OpenOutput(path, force, out, &status) && CheckOutputFolder(out);
    if (hasOut_ && hasIn_ && SameFile(in, out)) {
      Say("refusing to write " + Escape(out.name) + ": it is the input " + Escape(in.name));
      status = kExitUsage;
      hasOut_ = false;
    }
    return hasOut_;
  }
  // The input or output the tool serves through a callback, when it is a
  // regular file, and an output file to be replaced, are given to the
  // engine by identity: no entry replaces one, no backup takes one in.
  bool ProtectInput() { return Protect(in); }
  bool ProtectOutput() { return Protect(out); }
  // The input's header, and its password: from a given file or the
  // environment in any case, from the prompt when the header says the
  // backup is encrypted.
  bool InputPassword(const ReadOptions& read) {
    header = PeekHeader(in);
    password.emplace(read.passwordFile, kPasswordVariable, "Password", false, in.fd == 0);
    return Go(ObtainInputPassword(*password, header.encrypted));
  }
  // settings puts the command's settings on the job and gives -1, or an
  // exit status. Then the library's log starts; the ends and the bar go on
  // the job.
  bool Start(const std::function<int()>& settings, bool barByDefault = true) {
    if (!job.valid()) return Go(kExitFailure);
    if (!Go(settings())) return false;
    if (!log_.Start(common_)) return Go(kExitFailure);
    if (hasIn_) job.UseInput(in);
    if (hasOut_) job.UseOutput(out);
    job.ShowProgress(ShowBar(common_, barByDefault));
    return true;
  }
  // Runs the operation with in's password (RunWithPassword); -1, or the
  // exit status after a password could not be had.
  int RunWithInputPassword(const std::function<int(QuorvexJob*)>& operation, int& code) {
    int passwordStatus = -1;
    code = RunWithPassword(job, *password, operation, &passwordStatus);
    // The library's remark on a run that succeeded (how the input was
    // read) is said with the input's name.
    const char* remark = code == QUORVEX_JOB_OK ? QuorvexJobMessage(job.handle()) : nullptr;
    if (remark != nullptr && *remark != '\0') Say(Escape(in.name) + ": " + Escape(remark));
    return passwordStatus;
  }

 private:
  bool Protect(const End& end) {
    std::string file = RegularFileOf(end.fd);
    // An existing file to be replaced: another name of it may be inside
    // the folder being packaged.
    if (file.empty() && end.fd < 0 && end.existed) file = end.path;
    return file.empty() || job.SetText(QUORVEX_OPT_PROTECT, file, "the file behind");
  }
  // -1 goes on; an exit status ends the command with it.
  bool Go(int next) {
    if (next < 0) return true;
    status = next;
    return false;
  }

  const CommonOptions& common_;
  bool hasIn_ = false;
  bool hasOut_ = false;
  LibraryLog log_;
};

constexpr int kGoOn = -1;

int ReadSettings(Job& job, const ReadOptions& read) {
  return ApplyRead(job, read) ? kGoOn : kExitUsage;
}

// The end of a command's job: the summary line after success, the diagnosis
// and its exit status otherwise.
int Conclude(Job& job, int code, const CommonOptions& common, const std::string& done,
             const std::string& failed, const std::string& detail) {
  if (code != QUORVEX_JOB_OK) return Finish(job, code, failed, detail);
  Summary(common, done, job);
  return kExitOk;
}

}  // namespace

// ------------------------------------------------------------------ commands

int RunInfo(const std::string& backup) {
  const std::string name = backup == "-" ? std::string("standard input") : Escape(backup);
  const FileKind kind = backup == "-" ? FileKind::kStream : KindOfPath(backup);
  if (kind == FileKind::kFolder || kind == FileKind::kBlockDevice) {
    Say("cannot open " + name + ": " +
        (kind == FileKind::kFolder ? "it is a folder" : "it is not a regular file"));
    return kExitFailure;
  }
  // "-", a named pipe and a device are read as the other commands read
  // them: through the reader, and then the rest is counted.
  int status = kExitFailure;
  End in;
  if (!OpenInput(backup, in, &status)) return status;
  Job job;
  if (!job.valid()) return kExitFailure;
  job.UseInput(in);
  QuorvexBackupInfoEx h{};
  h.size = sizeof h;
  const int code = job.Run([&](QuorvexJob* j) { return QuorvexJobInfoEx(j, in.EnginePath(), &h); });
  if (InterruptCount() > 0) {
    Say("stopped; nothing was shown");
    return StopStatus();
  }
  if (!ShownAsWritten(code, h)) {
    if (code == QUORVEX_JOB_NOT_BACKUP) {
      Say(name + ": not an Android backup");
      return kExitNotBackup;
    }
    if (code == QUORVEX_JOB_DAMAGED) {
      Say(name + ": the backup is damaged or truncated: " + DamagedPart(h));
      return kExitDamaged;
    }
    return job.Report(code, "cannot read " + name, "");
  }
  long long bodySize = h.bodySize;
  if (bodySize < 0) {
    long long rest = 0;
    if (!CountRest(in, rest, &status)) return status;
    bodySize = job.Counter(QUORVEX_COUNTER_INPUT_BYTES) + rest - h.headerSize;
  }

  const auto hex = [](const std::string& text) {
    if (text.size() % 2 != 0) return "not hexadecimal: " + Escape(text);
    return std::to_string(text.size() / 2) + " bytes, " + Escape(text);
  };
  std::ostringstream shown;
  shown << "File:             " << name << "\n"
        << "Format version:   " << h.formatVersion << "\n"
        << "Compressed:       " << (h.compressed == 1 ? "yes" : "no") << "\n"
        << "Encryption:       " << Escape(h.encryption) << "\n";
  if (h.encrypted != 0) {
    shown << "User salt:        " << hex(h.userSalt) << "\n"
          << "Checksum salt:    " << hex(h.checksumSalt) << "\n"
          << "Rounds:           " << h.rounds << "\n"
          << "User IV:          " << hex(h.userIv) << "\n"
          << "Master key blob:  " << std::strlen(h.masterKeyBlob) / 2 << " bytes\n";
  }
  shown << "Header size:      " << h.headerSize << " bytes\n"
        << "Body size:        " << bodySize << " bytes\n";
  const std::string text = shown.str();
  errno = 0;
  if (!WriteText(kStandardOutput, text.data(), text.size())) {
    const int error = errno != 0 ? errno : EIO;
    if (error == EPIPE) return kExitBrokenPipe;
    Say("cannot write standard output: " + std::string(std::strerror(error)));
    return kExitFailure;
  }
  return kExitOk;
}

int RunExtract(const std::string& backup, const std::string& outdir, const ReadOptions& read,
               const CommonOptions& common) {
  Command c(common);
  if (!c.Input(backup)) return c.status;
  // The folders this extraction creates, removed again when it fails
  // before anything went into them.
  std::error_code ec;
  fs::path created;
  for (fs::path p = PathOf(outdir);
       !p.empty() && KindOfPath(Utf8Of(p), false) == FileKind::kMissing;) {
    created = p;
    const fs::path parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
  if (!c.InputPassword(read) || !c.Start([&] {
        const int next = ReadSettings(c.job, read);
        return next != kGoOn ? next : c.ProtectInput() ? kGoOn : kExitFailure;
      }))
    return c.status;

  int names = kStandardOutput;
  if (common.verbose) QuorvexJobSetEntryCallback(c.job.handle(), &OnWrittenEntry, &names);
  int code = QUORVEX_JOB_OK;
  const int status = c.RunWithInputPassword(
      [&](QuorvexJob* j) { return QuorvexJobExtract(j, c.in.EnginePath(), outdir.c_str()); }, code);
  bool removed = false;
  if (code != QUORVEX_JOB_OK && !created.empty()) {
    for (fs::path p = PathOf(outdir);; p = p.parent_path()) {
      if (!fs::remove(p, ec) || ec) break;  // only an empty folder goes
      removed = true;
      if (p == created || p.parent_path() == p) break;
    }
  }
  if (status >= 0) return status;
  if (code == QUORVEX_JOB_OK) {
    // What extraction never creates is counted in the summary.
    std::string skipped;
    const auto count = [&](int counter, const char* one, const char* many) {
      const long long n = c.job.Counter(counter);
      if (n == 0) return;
      skipped +=
          (skipped.empty() ? "; skipped " : ", ") + std::to_string(n) + " " + (n == 1 ? one : many);
    };
    count(QUORVEX_COUNTER_LINKS_SKIPPED, "symbolic link", "symbolic links");
    count(QUORVEX_COUNTER_HARDLINKS_SKIPPED, "hard link", "hard links");
    count(QUORVEX_COUNTER_FIFOS_SKIPPED, "FIFO", "FIFOs");
    count(QUORVEX_COUNTER_DEVICES_SKIPPED, "device", "devices");
    if (!common.quiet)
      Say("extracted " + Escape(c.in.name) + " into " + Escape(outdir) + " in " +
          FormatDuration(c.job.seconds()) + skipped);
    return kExitOk;
  }
  const std::string kept = removed || !fs::exists(PathOf(outdir), ec)
                               ? std::string("nothing was extracted")
                               : "what was extracted stays in " + Escape(outdir);
  // Damage found before the first entry (in the header, say) extracted
  // nothing: the counters tell.
  const bool wrote = !removed && (c.job.Counter(QUORVEX_COUNTER_ENTRIES_WRITTEN) > 0 ||
                                  c.job.Counter(QUORVEX_COUNTER_BYTES_WRITTEN) > 0);
  return Finish(c.job, code, "cannot extract " + Escape(c.in.name), kept,
                wrote ? "; what could be read was extracted into " + Escape(outdir)
                      : std::string("; nothing was extracted"));
}

int RunList(const std::string& backup, const ListOptions& list, const ReadOptions& read,
            const CommonOptions& common) {
  Command c(common);
  ListState state;
  state.options = list;
  // Off by default: the listing may go to the same terminal.
  if (!c.Input(backup) || !c.InputPassword(read) ||
      !c.Start([&] { return ReadSettings(c.job, read); }, false))
    return c.status;

  state.fd = DataOutput();
  QuorvexJobSetEntryCallback(c.job.handle(), &OnEntry, &state);
  int code = QUORVEX_JOB_OK;
  const int status = c.RunWithInputPassword(
      [&](QuorvexJob* j) { return QuorvexJobList(j, c.in.EnginePath()); }, code);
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
  return Finish(c.job, code, "cannot list " + Escape(c.in.name), "the listing is incomplete");
}

namespace {

// verify --restore: one line per entry on standard output, then one per
// package with its counts.
struct RestoreState {
  int fd = -1;
  std::string buffer;
  int error = 0;
  struct Counts {
    long long restored = 0, dropped = 0, corrupted = 0;
  };
  std::vector<std::pair<std::string, Counts>> packages;  // in order of appearance
  bool dropped = false;
  bool fatal = false;

  Counts& Of(const std::string& package) {
    for (auto& p : packages)
      if (p.first == package) return p.second;
    packages.emplace_back(package, Counts());
    return packages.back().second;
  }
  void Flush() {
    if (error == 0 && !WriteAll(fd, buffer.data(), buffer.size())) error = errno;
    buffer.clear();
  }
};

int QUORVEX_CALL OnRestoreEntry(void* ctx, const QuorvexEntry* entry) {
  RestoreState& state = *static_cast<RestoreState*>(ctx);
  if (entry == nullptr || entry->path == nullptr) return 0;
  static const char* const kWords[] = {"restored ", "dropped  ", "corrupted", "fatal    "};
  const int verdict = entry->restore >= 0 && entry->restore <= 3 ? entry->restore : 3;
  std::string line = std::string(kWords[verdict]) + " " + Escape(entry->path);
  if (entry->restoreReason != nullptr && *entry->restoreReason != '\0')
    line += ": " + Escape(entry->restoreReason);
  state.buffer += line + "\n";
  const std::string package = entry->package != nullptr ? entry->package : "";
  if (verdict == QUORVEX_RESTORE_FATAL) {
    state.fatal = true;
  } else {
    if (verdict != QUORVEX_RESTORE_RESTORED) state.dropped = true;
    if (!package.empty()) {
      RestoreState::Counts& counts = state.Of(package);
      (verdict == QUORVEX_RESTORE_RESTORED  ? counts.restored
       : verdict == QUORVEX_RESTORE_DROPPED ? counts.dropped
                                            : counts.corrupted) += 1;
    }
  }
  if (state.buffer.size() > 64 * 1024) state.Flush();
  return InterruptCount() > 0 || state.error != 0 ? 1 : 0;
}

}  // namespace

int RunVerify(const std::string& backup, const ReadOptions& read, const VerifyOptions& verify,
              const CommonOptions& common) {
  Command c(common);
  if (!c.Input(backup) || !c.InputPassword(read) ||
      !c.Start([&] { return ReadSettings(c.job, read); }, !verify.restore))
    return c.status;
  RestoreState state;
  if (verify.restore) {
    if (!c.job.Set(QUORVEX_OPT_RESTORE_CHECK, 1, "--restore")) return kExitUsage;
    state.fd = DataOutput();
    QuorvexJobSetEntryCallback(c.job.handle(), &OnRestoreEntry, &state);
  }
  int code = QUORVEX_JOB_OK;
  const int status = c.RunWithInputPassword(
      [&](QuorvexJob* j) { return QuorvexJobVerify(j, c.in.EnginePath()); }, code);
  if (!verify.restore) {
    if (status >= 0) return status;
    return Conclude(c.job, code, common, Escape(c.in.name) + " is intact",
                    "cannot verify " + Escape(c.in.name), "nothing was written");
  }
  for (const auto& p : state.packages) {
    char counts[128];
    std::snprintf(counts, sizeof counts, ": %lld restored, %lld dropped, %lld corrupted\n",
                  p.second.restored, p.second.dropped, p.second.corrupted);
    state.buffer += "package " + Escape(p.first) + counts;
  }
  state.Flush();
  if (status >= 0) return status;
  if (state.error == EPIPE) return kExitBrokenPipe;
  if (state.error != 0) {
    Say("cannot write standard output: " + std::string(std::strerror(state.error)));
    return kExitFailure;
  }
  if (code != QUORVEX_JOB_OK)
    return Finish(c.job, code, "cannot verify " + Escape(c.in.name), "nothing was written");
  const char* const message = QuorvexJobMessage(c.job.handle());
  if (!state.fatal && !state.dropped) {
    Summary(common, Escape(c.in.name) + " is intact, and Android would restore all of it", c.job);
    return kExitOk;
  }
  // Told even with --quiet: the exit status alone does not say which entries.
  Say(Escape(c.in.name) + ": " + Escape(message != nullptr ? message : ""));
  return state.fatal ? kExitRestoreStops : kExitRestoreDrops;
}

int RunUnwrap(const std::string& backup, const std::string& tar, const ReadOptions& read,
              const WriteOptions& write, const CommonOptions& common) {
  Command c(common);
  if (!c.Input(backup) || !c.Output(tar, write.force) || !c.InputPassword(read) || !c.Start([&] {
        const bool ok = ApplyRead(c.job, read) &&
                        c.job.Set(QUORVEX_OPT_REPLACE, write.force ? 1 : 0, "--force") &&
                        (!write.salvage || c.job.Set(QUORVEX_OPT_SALVAGE, 1, "--salvage"));
        return ok ? kGoOn : kExitUsage;
      }))
    return c.status;
  int code = QUORVEX_JOB_OK;
  const int status = c.RunWithInputPassword(
      [&](QuorvexJob* j) { return QuorvexJobUnwrap(j, c.in.EnginePath(), c.out.EnginePath()); },
      code);
  if (status >= 0) return status;
  if (code == QUORVEX_JOB_DAMAGED) {
    // What could be read goes where no file was, or over one with --salvage.
    std::string note;
    if (c.out.fd >= 0)
      note = "; what was written to " + Escape(c.out.name) + " is what could be read";
    else if (c.out.existed && !write.salvage)
      note =
          "; " + Escape(c.out.name) + " is unchanged (--salvage writes what could be read over it)";
    else
      note = "; what could be read was written to " + Escape(c.out.name);
    return Finish(c.job, code, "cannot unwrap " + Escape(c.in.name), StopDetailFor(c.out), note);
  }
  return Conclude(c.job, code, common,
                  "unwrapped " + Escape(c.in.name) + " into " + Escape(c.out.name),
                  "cannot unwrap " + Escape(c.in.name), StopDetailFor(c.out));
}

// Starts a job that writes a new backup: the write settings, and the output
// password when it is encrypted. false (with c.status set) when a setting is
// refused.
bool StartNewBackup(Command& c, const WriteOptions& write, const Password& password) {
  return c.Start([&] {
    const bool ok =
        ApplyWrite(c.job, write, kDefaultAndroidVersion) &&
        (!write.encrypt || c.job.SetSecret(QUORVEX_OPT_OUTPUT_PASSWORD, password.value));
    return ok ? kGoOn : kExitUsage;
  });
}

int RunWrap(const std::string& tar, const std::string& backup, const WriteOptions& write,
            const CommonOptions& common) {
  Command c(common);
  if (!c.Input(tar) || !c.Output(backup, write.force)) return c.status;
  Password password(write.passwordFile, kPasswordVariable, "Password", true, c.in.fd == 0);
  if (write.encrypt) {
    if (const int s = ObtainOutputPassword(password); s >= 0) return s;
  }
  if (!StartNewBackup(c, write, password)) return c.status;
  const int code = c.job.Run(
      [&](QuorvexJob* j) { return QuorvexJobWrap(j, c.in.EnginePath(), c.out.EnginePath()); });
  if (code == QUORVEX_JOB_OK) SayNote(c.job, common);
  return Conclude(c.job, code, common,
                  "wrapped " + Escape(c.in.name) + " into " + Escape(c.out.name),
                  "cannot wrap " + Escape(c.in.name), StopDetailFor(c.out));
}

int RunPackage(const std::string& folder, const std::string& backup, const WriteOptions& write,
               const CommonOptions& common) {
  std::error_code ec;
  const FileKind kind = KindOfPath(folder);
  if (kind != FileKind::kFolder) {
    Say("cannot package " + Escape(folder) + ": " +
        (kind != FileKind::kMissing ? "it is not a folder" : std::strerror(ENOENT)));
    return kExitFailure;
  }
  if (const std::string meant = MeantFolder(folder); !meant.empty()) {
    Say(Escape(folder) + " holds no apps/ or shared/ folder but looks like a part of a backup's " +
        "tree; did you mean 'quorvex package " + Escape(meant) + " " + Escape(backup) + "'?");
    return kExitUsage;
  }
  Command c(common);
  if (!c.Output(backup, write.force)) return c.status;
  if (c.out.fd < 0) {
    // A backup inside the folder would take in its own growing file.
    const fs::path parent = PathOf(backup).parent_path();
    if (IsInside(fs::weakly_canonical(parent.empty() ? fs::path(".") : parent, ec),
                 fs::weakly_canonical(PathOf(folder), ec))) {
      Say("the backup must not be written inside the folder being packaged");
      return kExitUsage;
    }
  }
  Password password(write.passwordFile, kPasswordVariable, "Password", true, false);
  if (write.encrypt) {
    if (const int s = ObtainOutputPassword(password); s >= 0) return s;
  }
  // Standard output, when it is a file inside the folder, is refused as a
  // path there is.
  if (!StartNewBackup(c, write, password)) return c.status;
  if (!c.ProtectOutput()) return kExitFailure;
  int names = common.dataOnStdout ? kStandardError : kStandardOutput;
  if (common.verbose) QuorvexJobSetEntryCallback(c.job.handle(), &OnWrittenEntry, &names);
  const int code = c.job.Run(
      [&](QuorvexJob* j) { return QuorvexJobPackage(j, folder.c_str(), c.out.EnginePath()); });
  if (code == QUORVEX_JOB_OK) {
    std::string size;
    if (c.out.fd < 0) {
      const auto bytes = fs::file_size(PathOf(c.out.path), ec);
      if (!ec) size = " (" + FormatBytes(static_cast<long long>(bytes)) + ")";
    }
    if (!common.quiet) {
      const long long links = c.job.Counter(QUORVEX_COUNTER_LINKS_SKIPPED);
      // The hint goes with the links: their part of the remark comes first.
      std::string note = Escape(QuorvexJobMessage(c.job.handle()));
      if (links > 0) {
        const std::string hint = " (devices store no links; --follow-links follows them)";
        const std::size_t end = note.find("; ");
        note.insert(end == std::string::npos ? note.size() : end, hint);
      }
      if (!note.empty()) Say(note);
    }
    Summary(common, "packaged " + Escape(folder) + " into " + Escape(c.out.name) + size, c.job);
    return kExitOk;
  }
  return Finish(c.job, code, "cannot package " + Escape(folder), StopDetailFor(c.out));
}

int RunRewrap(const std::string& inPath, const std::string& outPath, const ReadOptions& read,
              const WriteOptions& write, const CommonOptions& common) {
  Command c(common);
  if (!c.Input(inPath) || !c.Output(outPath, write.force) || !c.InputPassword(read))
    return c.status;
  OutputEncryption output(write, c.in.fd == 0);
  if (!c.Start([&] {
        if (!ApplyRead(c.job, read) || !ApplyWrite(c.job, write, nullptr)) return kExitUsage;
        if (write.rounds == 0 && c.header.encrypted && c.header.rounds > 0 && !write.decrypt &&
            !c.job.Set(QUORVEX_OPT_ROUNDS, c.header.rounds, "the input's rounds"))
          return kExitUsage;
        return ApplyOutputEncryption(c.job, write, c.header.encrypted, *c.password, output);
      }))
    return c.status;
  int code = QUORVEX_JOB_OK;
  const int status = c.RunWithInputPassword(
      [&](QuorvexJob* j) { return QuorvexJobRewrap(j, c.in.EnginePath(), c.out.EnginePath()); },
      code);
  if (status >= 0) return status;
  if (code == QUORVEX_JOB_OK) SayNote(c.job, common);
  return Conclude(c.job, code, common,
                  "rewrote " + Escape(c.in.name) + " into " + Escape(c.out.name),
                  "cannot rewrap " + Escape(c.in.name), StopDetailFor(c.out));
}

int RunSplit(const std::string& backup, const std::string& outdir, const ReadOptions& read,
             const WriteOptions& write, const CommonOptions& common) {
  Command c(common);
  if (!c.Input(backup) || !c.InputPassword(read)) return c.status;
  OutputEncryption output(write, c.in.fd == 0);
  if (!c.Start([&] {
        if (!ApplyRead(c.job, read) || !ApplyWrite(c.job, write, nullptr)) return kExitUsage;
        if (write.rounds == 0 && c.header.encrypted && c.header.rounds > 0 && !write.decrypt &&
            !c.job.Set(QUORVEX_OPT_ROUNDS, c.header.rounds, "the input's rounds"))
          return kExitUsage;
        if (!c.ProtectInput()) return kExitFailure;
        return ApplyOutputEncryption(c.job, write, c.header.encrypted, *c.password, output);
      }))
    return c.status;
  std::error_code ec;
  const bool existed = fs::exists(fs::symlink_status(PathOf(outdir), ec));
  fs::create_directories(PathOf(outdir), ec);
  if (ec) {
    Say("cannot create the folder " + Escape(outdir) + ": " + ec.message());
    return kExitFailure;
  }
  // The engine reads the input once and puts every backup in place at the
  // end; it names each as it does.
  long long backups = 0;
  QuorvexJobSetEntryCallback(
      c.job.handle(),
      [](void* ctx, const QuorvexEntry*) -> int {
        ++*static_cast<long long*>(ctx);
        return 0;
      },
      &backups);
  int code = QUORVEX_JOB_OK;
  const int status = c.RunWithInputPassword(
      [&](QuorvexJob* j) { return QuorvexJobSplit(j, c.in.EnginePath(), outdir.c_str()); }, code);
  if (!existed && backups == 0) fs::remove(PathOf(outdir), ec);  // only when it is still empty
  if (status >= 0) return status;
  if (code != QUORVEX_JOB_OK) {
    const std::string kept =
        backups == 0 ? std::string("no backup was written")
                     : "the backups put in place before the failure stay in " + Escape(outdir);
    return Finish(c.job, code, "cannot split " + Escape(c.in.name), kept);
  }
  if (!common.quiet) {
    if (backups == 0)
      Say(Escape(c.in.name) + " holds no entries: nothing to split");
    else
      Say("split " + Escape(c.in.name) + " into " + std::to_string(backups) +
          (backups == 1 ? " backup in " : " backups in ") + Escape(outdir));
  }
  return kExitOk;
}

int RunMerge(const std::string& outPath, const std::vector<std::string>& ins,
             const ReadOptions& read, const WriteOptions& write, const CommonOptions& common) {
  bool encrypted = false;
  int version = 0;
  int rounds = 0;
  std::vector<const char*> paths;
  for (const std::string& path : ins) {
    if (path == "-") {
      Say("merge reads its inputs from files: standard input cannot be one");
      return kExitUsage;
    }
    End in;
    in.path = path;
    in.name = path;
    const InputHeader header = PeekHeader(in);
    if (header.readable) {
      version = std::max(version, header.formatVersion);
      if (header.encrypted) {
        encrypted = true;
        if (rounds == 0) rounds = header.rounds;
      }
    }
    paths.push_back(path.c_str());
  }
  Command c(common);
  if (!c.Output(outPath, write.force)) return c.status;
  for (const std::string& path : ins) {
    End in;
    in.path = path;
    if (SameFile(in, c.out)) {
      Say("refusing to write " + Escape(c.out.name) + ": it is the input " + Escape(path));
      return kExitUsage;
    }
  }
  c.password.emplace(read.passwordFile, kPasswordVariable, "Password", false, false);
  if (const int s = ObtainInputPassword(*c.password, encrypted); s >= 0) return s;
  OutputEncryption output(write, false);
  if (!c.Start([&] {
        if (!ApplyRead(c.job, read) || !ApplyWrite(c.job, write, nullptr)) return kExitUsage;
        // The inputs' newest format version, unless told otherwise.
        if (write.formatVersion == 0 && write.androidVersion.empty() && version >= 1 &&
            version <= 5 &&
            !c.job.Set(QUORVEX_OPT_FORMAT_VERSION, version, "the inputs' format version"))
          return kExitFailure;
        if (write.rounds == 0 && rounds > 0 && !c.job.Set(QUORVEX_OPT_ROUNDS, rounds, "the rounds"))
          return kExitUsage;
        return ApplyOutputEncryption(c.job, write, encrypted, *c.password, output);
      }))
    return c.status;
  int code = QUORVEX_JOB_OK;
  const int status = c.RunWithInputPassword(
      [&](QuorvexJob* j) {
        return QuorvexJobMerge(j, paths.data(), static_cast<int>(paths.size()), c.out.EnginePath());
      },
      code);
  if (status >= 0) return status;
  if (code == QUORVEX_JOB_OK) {
    SayNote(c.job, common);
    Summary(common,
            "merged " + std::to_string(paths.size()) + " backups into " + Escape(c.out.name),
            c.job);
    return kExitOk;
  }
  // The engine's message does not say which input is at fault: the first
  // that fails a check of its own is named.
  const bool aboutAnInput = code == QUORVEX_JOB_DAMAGED || code == QUORVEX_JOB_BAD_PASSWORD ||
                            code == QUORVEX_JOB_NOT_BACKUP || code == QUORVEX_JOB_UNSUPPORTED;
  if (aboutAnInput && InterruptCount() == 0 && !c.job.PipeClosed()) {
    for (const std::string& path : ins) {
      Job check;
      if (!check.valid() ||
          (c.password->found() && !check.SetSecret(QUORVEX_OPT_PASSWORD, c.password->value)))
        break;
      End in;
      in.path = path;
      in.name = path;
      check.UseInput(in);
      const int result =
          check.Run([&](QuorvexJob* j) { return QuorvexJobVerify(j, path.c_str()); });
      if (result == QUORVEX_JOB_OK) continue;
      if (InterruptCount() > 0) break;
      return Finish(check, result, "cannot merge " + Escape(path), StopDetailFor(c.out),
                    c.out.fd >= 0 ? std::string() : "; " + Escape(c.out.name) + " was not written");
    }
  }
  return Finish(c.job, code, "cannot merge into " + Escape(c.out.name), StopDetailFor(c.out));
}

}  // namespace quorvex::cli
