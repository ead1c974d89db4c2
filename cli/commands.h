// The commands of the tool. Each returns the process's exit status.
#pragma once

#include <string>
#include <vector>

namespace quorvex::cli {

struct CommonOptions {
  bool quiet = false;
  bool progress = false;    // --progress
  bool noProgress = false;  // --no-progress
  bool verbose = false;     // -v: name each entry written; the summary also with data on stdout
  std::string logLevel;     // --log-level: the library's (debug, info, warning, error)
  std::string logDir;
  bool dataOnStdout = false;  // the command's data goes to standard output
};

// How a backup is read.
struct ReadOptions {
  std::string passwordFile;
  std::vector<std::string> apps;
  std::vector<std::string> includes;
  std::vector<std::string> excludes;
  bool keepOldFiles = false;
  bool noRestoreMetadata = false;
  bool colonToken = false;
  long long maxBytes = 0;
  long long maxEntries = 0;
  int threads = 0;
};

// How a backup or tar is written.
struct WriteOptions {
  bool force = false;
  std::string passwordFile;  // package, wrap: the password of --encrypt
  bool encrypt = false;
  bool decrypt = false;
  std::string newPasswordFile;
  int rounds = 0;  // 0: the engine's default (or the input's when rewrapping)
  int level = -1;  // -1: the engine's default
  bool noCompress = false;
  int formatVersion = 0;  // 0: the default of the command
  std::string androidVersion;
  bool followLinks = false;
  int threads = 0;
  bool strict = false;    // package: what Android's restore refuses fails the job
  bool verbatim = false;  // wrap, rewrap, merge: every entry as stored
  bool salvage = false;  // unwrap: what a damaged backup gave replaces an existing file
};

// What `list` shows.
struct ListOptions {
  bool longFormat = false;
  bool apps = false;
};

int RunExtract(const std::string& backup, const std::string& outdir, const ReadOptions& read,
               const CommonOptions& common);
int RunList(const std::string& backup, const ListOptions& list, const ReadOptions& read,
            const CommonOptions& common);
int RunInfo(const std::string& backup);
// verify's own options.
struct VerifyOptions {
  bool restore = false;  // also Android's restore rules
};

int RunVerify(const std::string& backup, const ReadOptions& read, const VerifyOptions& verify,
              const CommonOptions& common);
int RunUnwrap(const std::string& backup, const std::string& tar, const ReadOptions& read,
              const WriteOptions& write, const CommonOptions& common);
int RunWrap(const std::string& tar, const std::string& backup, const WriteOptions& write,
            const CommonOptions& common);
int RunPackage(const std::string& folder, const std::string& backup, const WriteOptions& write,
               const CommonOptions& common);
int RunRewrap(const std::string& in, const std::string& out, const ReadOptions& read,
              const WriteOptions& write, const CommonOptions& common);
int RunSplit(const std::string& backup, const std::string& outdir, const ReadOptions& read,
             const WriteOptions& write, const CommonOptions& common);
int RunMerge(const std::string& out, const std::vector<std::string>& ins, const ReadOptions& read,
             const WriteOptions& write, const CommonOptions& common);

}  // namespace quorvex::cli
