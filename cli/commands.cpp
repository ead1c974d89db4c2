#include "commands.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

#include "backup_header.h"
#include "interrupts.h"
#include "job_runner.h"
#include "password.h"
#include "quorvex.h"

namespace fs = std::filesystem;

namespace quorvex::cli {
namespace {

constexpr const char* kLogFileName = "QuorvexPackage.log";
constexpr const char* kLogConfigName = "log_config.ini";

ProgressMode ModeFor(const JobOptions& options) {
  if (options.quiet) return ProgressMode::kNone;
  return isatty(STDERR_FILENO) ? ProgressMode::kBar : ProgressMode::kLines;
}

int CancelStatus() { return kExitSignalBase + FirstInterrupt(); }

// The folder in which the library creates its temporary files: the one that
// holds the backup.
std::string FolderOf(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

bool CheckWritableFolder(const std::string& folder, const std::string& what) {
  if (access(folder.c_str(), W_OK) == 0) return true;
  Say("cannot " + what + " in " + folder + ": " + std::strerror(errno));
  return false;
}

// Logging of the library for --log-dir and --verbose. The library takes its
// level from a log_config.ini in a folder it is given; the tool writes one
// into a private temporary folder, which it removes again once the library
// has read it.
class LibraryLog {
 public:
  ~LibraryLog() {
    if (on_) UninitLog();
  }

  bool Start(const JobOptions& options) {
    if (options.logDir.empty() && !options.verbose) return true;
    std::string logFile = "/dev/null";  // --verbose alone: the echo only
    if (!options.logDir.empty()) {
      std::error_code ec;
      fs::create_directories(options.logDir, ec);
      if (ec) {
        Say("cannot create the log folder " + options.logDir + ": " + ec.message());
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
    if (!on_) Say("cannot open the log file " + logFile);
    return on_;
  }

 private:
  bool on_ = false;
};

// The header check shared by `info` and `extract`; returns 0 when the header
// is readable, otherwise the exit status after saying why.
int CheckHeader(const std::string& backup, HeaderReading& reading) {
  reading = ReadBackupHeader(backup);
  switch (reading.status) {
    case HeaderStatus::kOk:
      return kExitOk;
    case HeaderStatus::kCannotOpen:
      Say("cannot open " + backup + ": " + reading.detail);
      return kExitFailure;
    case HeaderStatus::kNotBackup:
      Say(backup + ": not an Android backup");
      return kExitNotBackup;
    case HeaderStatus::kDamaged:
      Say(backup + ": the backup is damaged or truncated: " + reading.detail);
      return kExitDamaged;
  }
  return kExitFailure;
}

std::string HexField(const std::string& hex) {
  if (hex.size() % 2 != 0) return "not hexadecimal: " + hex;
  return std::to_string(hex.size() / 2) + " bytes, " + hex;
}

bool IsInside(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

void Say(const std::string& text) {
  const std::string line = "quorvex: " + text + "\n";
  std::fflush(stdout);
  (void)!write(STDERR_FILENO, line.data(), line.size());
}

int RunInfo(const std::string& backup) {
  HeaderReading reading;
  if (const int status = CheckHeader(backup, reading); status != kExitOk) return status;
  const BackupHeader& h = reading.header;
  std::cout << "File:             " << backup << "\n"
            << "Format version:   " << h.formatVersion << "\n"
            << "Compressed:       " << (h.compressed ? "yes" : "no") << "\n"
            << "Encryption:       " << h.encryption << "\n";
  if (h.Encrypted()) {
    std::cout << "User salt:        " << HexField(h.keys.userSalt) << "\n"
              << "Checksum salt:    " << HexField(h.keys.checksumSalt) << "\n"
              << "Rounds:           " << h.keys.rounds << "\n"
              << "User IV:          " << HexField(h.keys.userIv) << "\n"
              << "Master key blob:  " << h.keys.masterKeyBlob.size() / 2 << " bytes\n";
  }
  std::cout << "Header size:      " << h.headerSize << " bytes\n"
            << "Body size:        " << h.fileSize - h.headerSize << " bytes\n";
  std::cout.flush();
  return std::cout ? kExitOk : kExitFailure;
}

int RunExtract(const std::string& backup, const std::string& outputFolder,
               const std::string& passwordFile, const JobOptions& options) {
  InstallInterruptHandlers();
  HeaderReading reading;
  if (const int status = CheckHeader(backup, reading); status != kExitOk) return status;
  if (!CheckWritableFolder(FolderOf(backup), "write temporary files beside the backup"))
    return kExitFailure;
  std::error_code ec;
  fs::create_directories(outputFolder, ec);
  if (ec || !fs::is_directory(outputFolder)) {
    Say("cannot create the folder " + outputFolder + ": " +
        (ec ? ec.message() : "a file of that name exists"));
    return kExitFailure;
  }

  std::string password;
  bool havePassword = false;
  if (reading.header.Encrypted()) {
    const PasswordReading got = GetPassword(passwordFile, password);
    switch (got.status) {
      case PasswordStatus::kFound:
        havePassword = true;
        break;
      case PasswordStatus::kNone:
        break;
      case PasswordStatus::kError:
        Say(got.detail);
        return kExitFailure;
      case PasswordStatus::kInterrupted:
        Say("stopped before the extraction started");
        return CancelStatus();
    }
  }
  if (InterruptCount() > 0) {
    WipePassword(password);
    Say("stopped before the extraction started");
    return CancelStatus();
  }

  LibraryLog log;
  if (!log.Start(options)) {
    WipePassword(password);
    return kExitFailure;
  }
  const JobOutcome outcome = RunJob(
      [&] {
        return ExtractBackupFilesEx(backup.c_str(), outputFolder.c_str(),
                                    havePassword ? password.c_str() : nullptr,
                                    QUORVEX_EXTRACT_UNCOMPRESSED);
      },
      ModeFor(options));
  WipePassword(password);

  switch (outcome.result) {
    case QUORVEX_OK:
      if (!options.quiet)
        Say("extracted " + backup + " into " + outputFolder + " in " +
            FormatDuration(outcome.seconds));
      return kExitOk;
    case QUORVEX_ERROR:
      Say("the backup is damaged or truncated; what could be read was extracted into " +
          outputFolder);
      return kExitDamaged;
    case QUORVEX_NO_PASSWORD:
      Say("the backup is encrypted: a password is needed (give --password-file FILE or set "
          "QUORVEX_PASSWORD)");
      return kExitNeedsPassword;
    case QUORVEX_BAD_PASSWORD:
      Say("wrong password or damaged encryption data");
      return kExitBadPassword;
    case QUORVEX_STOPPED:
      if (outcome.interrupts > 0) {
        Say("stopped; the temporary files are removed, what was extracted stays in " +
            outputFolder);
        return CancelStatus();
      }
      Say("the extraction was stopped by another stop request");
      return kExitFailure;
    default:
      Say("the extraction failed with result " + std::to_string(outcome.result));
      return kExitFailure;
  }
}

int RunPackage(const std::string& folder, const std::string& backup,
               const std::string& androidVersion, const JobOptions& options) {
  InstallInterruptHandlers();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    Say("cannot package " + folder + ": " +
        (fs::exists(folder, ec) ? "it is not a folder" : std::strerror(ENOENT)));
    return kExitFailure;
  }
  if (fs::is_directory(backup, ec)) {
    Say("cannot write " + backup + ": it is a folder");
    return kExitFailure;
  }
  const std::string backupFolder = FolderOf(backup);
  if (!fs::is_directory(backupFolder, ec)) {
    Say("cannot write " + backup + ": the folder " + backupFolder + " does not exist");
    return kExitFailure;
  }
  // The temporary tar file goes beside the backup: inside the source folder
  // the archive would take in its own growing tar file.
  if (IsInside(fs::weakly_canonical(backupFolder, ec), fs::weakly_canonical(folder, ec))) {
    Say("the backup must not be written inside the folder being packaged");
    return kExitUsage;
  }
  if (!CheckWritableFolder(backupFolder, "write the backup and its temporary file"))
    return kExitFailure;

  LibraryLog log;
  if (!log.Start(options)) return kExitFailure;
  const JobOutcome outcome = RunJob(
      [&] {
        return PackageBackupFolderEx(folder.c_str(), backup.c_str(), androidVersion.c_str(),
                                     nullptr);
      },
      ModeFor(options));

  switch (outcome.result) {
    case QUORVEX_OK: {
      if (!options.quiet) {
        const auto size = fs::file_size(backup, ec);
        Say("packaged " + folder + " into " + backup + " (" +
            (ec ? std::string("?") : FormatBytes(static_cast<long long>(size))) + ") in " +
            FormatDuration(outcome.seconds));
      }
      return kExitOk;
    }
    case QUORVEX_ERROR:
      Say("cannot package " + folder + " into " + backup + ": a file could not be read or written");
      return kExitFailure;
    case QUORVEX_STOPPED:
      if (outcome.interrupts > 0) {
        Say("stopped; the temporary file is removed, and " + backup + " may be incomplete");
        return CancelStatus();
      }
      Say("compression ran out of memory");
      return kExitFailure;
    default:
      Say("compression failed with zlib status " + std::to_string(outcome.result));
      return kExitFailure;
  }
}

}  // namespace quorvex::cli
