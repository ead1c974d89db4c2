// The three commands of the tool. Each returns the process's exit status.
#pragma once

#include <string>

namespace quorvex::cli {

// Exit statuses (documented in USAGE.md). A job stopped by a signal ends
// with 128 + the signal's number: 130 after Ctrl-C, 143 after SIGTERM.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;        // a file cannot be read or written, other failures
constexpr int kExitUsage = 2;          // the command line is wrong
constexpr int kExitNeedsPassword = 3;  // encrypted, and no password was given
constexpr int kExitBadPassword = 4;    // wrong password or damaged encryption data
constexpr int kExitNotBackup = 5;      // not an Android backup
constexpr int kExitDamaged = 6;        // damaged or truncated; what could be read was extracted
constexpr int kExitSignalBase = 128;

struct JobOptions {
  bool quiet = false;
  bool verbose = false;
  std::string logDir;
};

int RunExtract(const std::string& backup, const std::string& outputFolder,
               const std::string& passwordFile, const JobOptions& options);
int RunPackage(const std::string& folder, const std::string& backup,
               const std::string& androidVersion, const JobOptions& options);
int RunInfo(const std::string& backup);

// A one-line message of the tool on standard error.
void Say(const std::string& text);

}  // namespace quorvex::cli
