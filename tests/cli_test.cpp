// The quorvex tool, run as a subprocess on real and crafted backups, and the
// progress export polled while the library's jobs run. Crafted backups and
// the oracles come from tests/tools/cli_backups.py (Python's tarfile and
// zlib, hashlib and openssl); trees are compared with what GNU tar extracts.
#include <gtest/gtest.h>
#include <log4cpp/AppenderSkeleton.hh>
#include <log4cpp/Category.hh>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/quorvex.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using quorvex::test::kAddressSanitizer;
using quorvex::test::ReadFile;
using quorvex::test::RunCommand;
using quorvex::test::SamplesDir;
using quorvex::test::ShellQuote;
using quorvex::test::TempDir;
using quorvex::test::TestsSourceDir;
using quorvex::test::TreeListing;
using quorvex::test::WriteFile;

namespace {

constexpr const char* kEncryptedSample = "android10-encrypted-uncompressed.ab";
constexpr const char* kSamplePassword = "123456";

fs::path BuildDir() {
  const char* dir = std::getenv("QUORVEX_BUILD_DIR");
  return dir && *dir ? fs::path(dir) : fs::current_path().parent_path();
}

std::string Tool() { return (BuildDir() / "cli" / "quorvex").string(); }

std::string Tools(const std::string& script) {
  return "python3 " + ShellQuote((TestsSourceDir() / "tools" / script).string());
}

// Programs that load the shared library without being built with the
// sanitizers (python3, a host built with plain cc) need its runtime first.
std::string SanitizerPreload() {
  if (!kAddressSanitizer) return "";
  std::string path;
  RunCommand("cc -print-file-name=libasan.so", &path);
  while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
  return "LD_PRELOAD=" + ShellQuote(path) + " ASAN_OPTIONS=detect_leaks=0 ";
}

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `quorvex ARGS` in cwd without a terminal and without QUORVEX_PASSWORD
// (env adds assignments).
ToolRun RunTool(const fs::path& cwd, const std::string& args, const std::string& env = "") {
  TempDir capture;
  ToolRun run;
  run.status = RunCommand("cd " + ShellQuote(cwd.string()) + " && env -u QUORVEX_PASSWORD " + env +
                          " " + ShellQuote(Tool()) + " " + args + " </dev/null >" +
                          ShellQuote(capture / "out") + " 2>" + ShellQuote(capture / "err"));
  run.out = ReadFile(capture / "out");
  run.err = ReadFile(capture / "err");
  return run;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The tree that GNU tar extracts from the tar inside a backup, decoded by
// Python (and openssl for an encrypted one).
std::vector<std::pair<std::string, std::string>> ReferenceTree(const fs::path& backup,
                                                               const std::string& password = "") {
  TempDir work;
  const std::string tar = work / "body.tar";
  const fs::path tree = work.path() / "tree";
  fs::create_directories(tree);
  EXPECT_EQ(RunCommand(Tools("cli_backups.py") + " decode " + ShellQuote(backup.string()) + " " +
                       (password.empty() ? "" : ShellQuote(password)) + " >" + ShellQuote(tar)),
            0);
  EXPECT_EQ(RunCommand("tar -xf " + ShellQuote(tar) + " -C " + ShellQuote(tree.string())), 0);
  return TreeListing(tree);
}

fs::path CopySample(const std::string& name, const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path copy = dir / name;
  fs::copy_file(SamplesDir() / name, copy);
  fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
  return copy;
}

// ---------------------------------------------------------------- command line

TEST(CliCommandLine, HelpVersionAndUsageErrors) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* args;
    int status;
    const char* output;  // in standard output or standard error
  };
  const Case cases[] = {
      {"version", "--version", 0, "quorvex 1."},
      {"help", "--help", 0, "Exit status:"},
      {"extract help", "extract --help", 0, "--password-file"},
      {"package help", "package --help", 0, "--android-version"},
      {"info help", "info --help", 0, "BACKUP"},
      {"no command", "", 2, "A subcommand is required"},
      {"unknown command", "unpack x.ab", 2, "A subcommand is required"},
      {"missing argument", "extract x.ab", 2, "OUTDIR"},
      {"password on the command line", "extract x.ab out --password=hunter2", 2,
       "never taken on the command line"},
      {"password as a separate argument", "extract --password hunter2 x.ab out", 2,
       "never taken on the command line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = RunTool(dir.path(), c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(Contains(run.out + run.err, c.output)) << run.out << run.err;
    EXPECT_FALSE(Contains(run.out + run.err, "hunter2"));
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ------------------------------------------------------------------------ info

TEST(CliInfo, ShowsTheHeaderOfEachSampleWithoutAPasswordAndWritesNothing) {
  QUORVEX_REQUIRE_SAMPLES();
  struct Case {
    const char* sample;
    const char* compressed;
    const char* encryption;
  };
  const Case cases[] = {
      {"android10-sms.ab", "yes", "none"},
      {kEncryptedSample, "no", "AES-256"},
      {"android16-all-domains.ab", "yes", "none"},
      {"android-key-value.ab", "yes", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    TempDir dir;
    const fs::path backup = CopySample(c.sample, dir.path());
    const std::string bytes = ReadFile(backup);
    // The header ends after 4 lines, or 9 for an encrypted backup.
    std::size_t headerSize = 0;
    const int lines = std::string(c.encryption) == "AES-256" ? 9 : 4;
    for (int i = 0; i < lines; ++i) headerSize = bytes.find('\n', headerSize) + 1;

    const ToolRun run = RunTool(dir.path(), std::string("info ") + c.sample);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(Contains(run.out, "Format version:   5\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, std::string("Compressed:       ") + c.compressed + "\n"));
    EXPECT_TRUE(Contains(run.out, std::string("Encryption:       ") + c.encryption + "\n"));
    EXPECT_TRUE(Contains(run.out, "Header size:      " + std::to_string(headerSize) + " bytes\n"));
    EXPECT_TRUE(Contains(
        run.out, "Body size:        " + std::to_string(bytes.size() - headerSize) + " bytes\n"));
    if (std::string(c.encryption) == "AES-256") {
      // What every real device writes (samples README).
      EXPECT_TRUE(Contains(run.out, "User salt:        64 bytes, "));
      EXPECT_TRUE(Contains(run.out, "Checksum salt:    64 bytes, "));
      EXPECT_TRUE(Contains(run.out, "Rounds:           10000\n"));
      EXPECT_TRUE(Contains(run.out, "User IV:          16 bytes, "));
      EXPECT_TRUE(Contains(run.out, "Master key blob:  96 bytes\n"));
    }
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{c.sample});
  }
}

TEST(CliInfo, RefusesWhatIsNotABackup) {
  TempDir dir;
  WriteFile(dir / "text.ab", "hello\nworld\n");
  WriteFile(dir / "crlf.ab", "ANDROID BACKUP\r\n5\r\n1\r\nnone\r\n");
  WriteFile(dir / "short.ab", "ANDROID BACKUP\n5\n");
  WriteFile(dir / "rounds.ab", "ANDROID BACKUP\n5\n1\nAES-256\nAA\nBB\nmany\n");
  fs::create_directories(dir.path() / "folder.ab");
  struct Case {
    const char* name;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"missing.ab", 1, "cannot open missing.ab: No such file or directory"},
      {"folder.ab", 1, "cannot open folder.ab: it is a folder"},
      {"text.ab", 5, "text.ab: not an Android backup"},
      {"crlf.ab", 5, "crlf.ab: not an Android backup"},
      {"short.ab", 6, "short.ab: the backup is damaged or truncated"},
      {"rounds.ab", 6,
       "rounds.ab: the backup is damaged or truncated: the rounds line is missing or not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* command : {"info ", "extract "}) {
      const std::string out =
          std::string(command) == "extract " ? std::string(" out-") + c.name : "";
      const ToolRun run = RunTool(dir.path(), command + std::string(c.name) + out);
      EXPECT_EQ(run.status, c.status) << command;
      EXPECT_TRUE(Contains(run.err, std::string("quorvex: ") + c.message)) << run.err;
      EXPECT_EQ(run.out, "");
    }
  }
}

// --------------------------------------------------------------------- extract

// Result codes of the library, each as the tool reports it.
TEST(CliExtract, ExitStatusAndMessageForEachOutcome) {
  QUORVEX_REQUIRE_SAMPLES();
  TempDir dir;
  const fs::path secrets = dir.path() / "secrets";
  WriteFile(secrets / "right", std::string(kSamplePassword) + "\n");
  WriteFile(secrets / "wrong", "654321\n");
  const std::string right = ShellQuote((secrets / "right").string());
  const std::string wrong = ShellQuote((secrets / "wrong").string());
  const std::string crafted = Tools("cli_backups.py") + " make ";

  struct Case {
    const char* name;
    std::string backup;  // a sample's name, or a make command's entries
    std::string args;    // before BACKUP OUTDIR
    std::string env;
    int status;
    std::string message;  // on standard error
  };
  const Case cases[] = {
      {"plain sample", "android10-sms.ab", "", "", 0, "quorvex: extracted "},
      {"password from a file", kEncryptedSample, "--password-file " + right, "", 0,
       "quorvex: extracted "},
      {"password from the environment", kEncryptedSample, "",
       std::string("QUORVEX_PASSWORD=") + kSamplePassword, 0, "quorvex: extracted "},
      {"the file before the environment", kEncryptedSample, "--password-file " + right,
       "QUORVEX_PASSWORD=654321", 0, "quorvex: extracted "},
      {"wrong password", kEncryptedSample, "--password-file " + wrong, "", 4,
       "quorvex: wrong password or damaged encryption data\n"},
      {"wrong password from the environment", kEncryptedSample, "", "QUORVEX_PASSWORD=654321", 4,
       "quorvex: wrong password or damaged encryption data\n"},
      {"no password", kEncryptedSample, "", "", 3,
       "quorvex: the backup is encrypted: a password is needed"},
      {"password file missing", kEncryptedSample, "--password-file nowhere/pw", "", 1,
       "quorvex: cannot read nowhere/pw: No such file or directory\n"},
      {"uncompressed body", "make --uncompressed apps/p/f/a=first apps/p/f/b=@3000", "", "", 0,
       "quorvex: extracted "},
      {"truncated body", "make --truncate 0.5 apps/p/f/a=first apps/p/f/b=@300000", "", "", 6,
       "quorvex: the backup is damaged or truncated; what could be read was extracted into "},
      {"quiet", "android10-sms.ab", "--quiet", "", 0, ""},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir.path() / ("case" + std::to_string(++number));
    fs::path backup;
    if (c.backup.rfind("make ", 0) == 0) {
      backup = folder / "crafted.ab";
      fs::create_directories(folder);
      ASSERT_EQ(RunCommand(crafted + ShellQuote(backup.string()) + c.backup.substr(4)), 0);
    } else {
      backup = CopySample(c.backup, folder);
    }
    const fs::path out = dir.path() / ("out" + std::to_string(number));
    const ToolRun run = RunTool(
        dir.path(),
        "extract " + c.args + " " + ShellQuote(backup.string()) + " " + ShellQuote(out.string()),
        c.env);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.message.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
    }
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(Contains(run.out + run.err, kSamplePassword));
    // Only the backup is left beside it: both temporary files are gone.
    EXPECT_EQ(Names(folder), std::vector<std::string>{backup.filename().string()});

    if (run.status == 0) {
      const std::string password =
          c.backup == kEncryptedSample ? std::string(kSamplePassword) : std::string();
      EXPECT_EQ(TreeListing(out), ReferenceTree(backup, password));
    }
    if (run.status == 6) {
      EXPECT_EQ(ReadFile(out / "apps/p/f/a"), "first");
    }
  }
}

TEST(CliExtract, LogDirAndVerbose) {
  QUORVEX_REQUIRE_SAMPLES();
  TempDir dir;
  CopySample("android10-sms.ab", dir.path() / "in");
  const ToolRun quiet = RunTool(dir.path(), "extract --log-dir logs in/android10-sms.ab out1");
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  const std::string infoLog = ReadFile(dir.path() / "logs" / "QuorvexPackage.log");
  EXPECT_TRUE(Contains(infoLog, "[INFO] Log sdk version: 1.0.1")) << infoLog;
  EXPECT_FALSE(Contains(infoLog, "[DEBUG]"));

  const ToolRun verbose =
      RunTool(dir.path(), "extract --log-dir logs2 --verbose in/android10-sms.ab out2");
  EXPECT_EQ(verbose.status, 0) << verbose.err;
  const std::string debugLog = ReadFile(dir.path() / "logs2" / "QuorvexPackage.log");
  EXPECT_TRUE(Contains(debugLog, "[DEBUG]")) << debugLog;
  // Every line of the log reaches standard output as a whole line, in order:
  // the library's echo, relayed by the tool.
  std::istringstream lines(debugLog);
  std::string echoed;
  const std::regex pattern(R"(^\S+ \S+ \[\w+\] (.*) $)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, pattern)) echoed += match[1].str() + "\n";
  }
  EXPECT_EQ(verbose.out, echoed);

  // --verbose alone: the debug lines on standard output, no log file.
  const ToolRun echoOnly = RunTool(dir.path(), "extract --verbose in/android10-sms.ab out3");
  EXPECT_EQ(echoOnly.status, 0) << echoOnly.err;
  EXPECT_TRUE(Contains(echoOnly.out, "Log sdk version: 1.0.1\n")) << echoOnly.out;

  // The password of an encrypted backup reaches neither the log nor the echo.
  CopySample(kEncryptedSample, dir.path() / "in");
  const ToolRun encrypted = RunTool(
      dir.path(), std::string("extract --log-dir logs4 --verbose in/") + kEncryptedSample + " out4",
      std::string("QUORVEX_PASSWORD=") + kSamplePassword);
  EXPECT_EQ(encrypted.status, 0) << encrypted.err;
  const std::string encryptedLog = ReadFile(dir.path() / "logs4" / "QuorvexPackage.log");
  EXPECT_TRUE(Contains(encryptedLog, "[DEBUG]")) << encryptedLog;
  EXPECT_FALSE(Contains(encryptedLog + encrypted.out + encrypted.err, kSamplePassword));

  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"in", "logs", "logs2", "logs4", "out1",
                                                         "out2", "out3", "out4"}));
}

// --------------------------------------------------------------------- package

TEST(CliPackage, WritesABackupThatPythonReadsBack) {
  TempDir dir;
  const fs::path source = dir.path() / "phone";
  WriteFile(source / "apps/com.example/_manifest", "manifest");
  WriteFile(source / "apps/com.example/f/notes.txt", "some notes\n");
  WriteFile(source / "apps/com.example/db/data.db", std::string(70000, 'x'));
  fs::create_directories(source / "apps/com.example/sp");

  struct Case {
    const char* args;
    const char* formatVersion;
  };
  const Case cases[] = {
      {"", "3"}, {"--android-version 4.4.2", "1"}, {"--android-version 4.4.4", "2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    fs::create_directories(dir.path() / "dst");
    const ToolRun run =
        RunTool(dir.path(), std::string("package ") + c.args + " phone dst/phone.ab");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Contains(run.err, "quorvex: packaged phone into dst/phone.ab")) << run.err;
    EXPECT_EQ(Names(dir.path() / "dst"), std::vector<std::string>{"phone.ab"});
    std::string listing;
    EXPECT_EQ(RunCommand(Tools("cli_backups.py") + " list " +
                             ShellQuote((dir.path() / "dst/phone.ab").string()),
                         &listing),
              0);
    const std::string expected = std::string("ANDROID BACKUP\n") + c.formatVersion +
                                 "\n1\nnone\n"
                                 "apps/com.example/_manifest " +
                                 quorvex::test::Sha256Hex("manifest") +
                                 "\n"
                                 "apps/com.example/db/data.db " +
                                 quorvex::test::Sha256Hex(std::string(70000, 'x')) +
                                 "\n"
                                 "apps/com.example/f/notes.txt " +
                                 quorvex::test::Sha256Hex("some notes\n") +
                                 "\n"
                                 "apps/com.example/sp/\n";
    EXPECT_EQ(listing, expected);
    fs::remove_all(dir.path() / "dst");
  }
}

TEST(CliPackage, RefusesBadArguments) {
  TempDir dir;
  WriteFile(dir / "phone/a.txt", "a");
  WriteFile(dir / "file.txt", "f");
  struct Case {
    const char* args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"package missing x.ab", 1, "cannot package missing: No such file or directory"},
      {"package file.txt x.ab", 1, "cannot package file.txt: it is not a folder"},
      {"package phone nowhere/x.ab", 1, "the folder nowhere does not exist"},
      {"package phone phone/x.ab", 2, "must not be written inside the folder being packaged"},
      {"package ./phone phone/x.ab", 2, "must not be written inside the folder"},
      {"package phone .", 1, "cannot write .: it is a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ToolRun run = RunTool(dir.path(), c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
  }
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"file.txt", "phone"}));
  EXPECT_EQ(Names(dir.path() / "phone"), std::vector<std::string>{"a.txt"});
}

// ------------------------------------------------------- signals and terminal

// The job is held on a named pipe (see cli_interactive.py), so the signal
// always arrives while it runs.
TEST(CliInterrupt, StopsCleanlyWithTheCancelStatus) {
  struct Case {
    const char* kind;
    const char* signals;
  };
  const Case cases[] = {
      {"extract", "INT"}, {"extract", "INT,INT"}, {"extract", "TERM"},
      {"package", "INT"}, {"package", "INT,INT"}, {"package", "TERM,INT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.signals);
    TempDir dir;
    std::string output;
    EXPECT_EQ(RunCommand(Tools("cli_interactive.py") + " interrupt " + ShellQuote(Tool()) + " " +
                             ShellQuote(dir.path().string()) + " " + c.kind + " " + c.signals,
                         &output),
              0)
        << output;
  }
}

TEST(CliTerminal, PromptsForThePasswordWithoutEcho) {
  QUORVEX_REQUIRE_SAMPLES();
  struct Case {
    const char* password;
    int status;
  };
  for (const Case& c : {Case{kSamplePassword, 0}, Case{"wrong-one", 4}}) {
    SCOPED_TRACE(c.password);
    TempDir dir;
    const fs::path backup = CopySample(kEncryptedSample, dir.path() / "in");
    std::string output;
    EXPECT_EQ(RunCommand(Tools("cli_interactive.py") + " pty-password " + ShellQuote(Tool()) + " " +
                             ShellQuote(dir.path().string()) + " " + ShellQuote(backup.string()) +
                             " " + c.password + " " + std::to_string(c.status),
                         &output),
              0)
        << output;
  }
}

TEST(CliTerminal, CtrlCAtThePromptRestoresEchoAndCancels) {
  QUORVEX_REQUIRE_SAMPLES();
  TempDir dir;
  const fs::path backup = CopySample(kEncryptedSample, dir.path() / "in");
  std::string output;
  EXPECT_EQ(
      RunCommand(Tools("cli_interactive.py") + " pty-prompt-interrupt " + ShellQuote(Tool()) + " " +
                     ShellQuote(dir.path().string()) + " " + ShellQuote(backup.string()),
                 &output),
      0)
      << output;
}

TEST(CliTerminal, DrawsTheBarAndKeepsTheLibraryOutputOnItsOwnLines) {
  TempDir dir;
  std::string output;
  EXPECT_EQ(RunCommand(Tools("cli_interactive.py") + " pty-bar " + ShellQuote(Tool()) + " " +
                           ShellQuote(dir.path().string()),
                       &output),
            0)
      << output;
}

// ------------------------------------------------------------------- progress

// Samples the progress export on the job's own thread whenever the library
// logs a step's end, which is when its phase must have reached its total.
class ProgressAtLogLines : public log4cpp::AppenderSkeleton {
 public:
  struct Sample {
    std::string message;
    int phase;
    long long done;
    long long total;
  };
  ProgressAtLogLines() : AppenderSkeleton("progress-at-log-lines") {}
  void close() override {}
  bool reopen() override { return true; }
  bool requiresLayout() const override { return false; }
  void setLayout(log4cpp::Layout* layout) override { delete layout; }
  std::vector<Sample> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(samples_);
  }

 protected:
  void _append(const log4cpp::LoggingEvent& event) override {
    long long done = 0;
    long long total = 0;
    const int phase = GetExtractAndPackageProgress(&done, &total);
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.push_back({event.message, phase, done, total});
  }

 private:
  std::mutex mutex_;
  std::vector<Sample> samples_;
};

struct Reading {
  int phase;
  long long done;
  long long total;
};

// Runs job on a thread and polls the progress from this one until it ends.
std::vector<Reading> PollWhile(const std::function<int()>& job, int& result) {
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    result = job();
    finished.store(true);
  });
  std::vector<Reading> readings;
  while (!finished.load()) {
    Reading r{};
    r.phase = GetExtractAndPackageProgress(&r.done, &r.total);
    if (readings.empty() || r.phase != readings.back().phase || r.done != readings.back().done ||
        r.total != readings.back().total)
      readings.push_back(r);
  }
  worker.join();
  return readings;
}

// Within a phase, the total stays and the bytes done only grow, up to the
// total; the phases come in the job's order.
//
// The phase, the bytes done and the total are three separate atomics, so a
// reading taken while a phase begins or the job ends can pair the phase that
// is ending with the next state's bytes done (0) or total. Such readings can
// only be the last ones of a phase's run, and are left out; everything before
// them must hold strictly.
void ExpectMonotonic(const std::vector<Reading>& readings, const std::vector<int>& order) {
  std::vector<std::vector<Reading>> runs;
  for (const Reading& r : readings) {
    if (r.phase == QUORVEX_PHASE_IDLE) continue;
    if (runs.empty() || runs.back().front().phase != r.phase) runs.emplace_back();
    runs.back().push_back(r);
  }
  std::size_t next = 0;
  for (std::vector<Reading>& run : runs) {
    const int phase = run.front().phase;
    SCOPED_TRACE("phase " + std::to_string(phase));
    while (next < order.size() && order[next] != phase) ++next;
    ASSERT_LT(next, order.size()) << "out of order";
    while (run.size() > 1 && (run.back().total != run.front().total ||
                              (run.back().done == 0 && run[run.size() - 2].done > 0)))
      run.pop_back();
    for (std::size_t i = 0; i < run.size(); ++i) {
      EXPECT_EQ(run[i].total, run.front().total);
      if (i > 0) {
        EXPECT_GE(run[i].done, run[i - 1].done);
      }
      if (run[i].total > 0) {
        EXPECT_LE(run[i].done, run[i].total);
      }
    }
  }
  long long done = -1;
  long long total = -1;
  EXPECT_EQ(GetExtractAndPackageProgress(&done, &total), QUORVEX_PHASE_IDLE);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(total, 0);
}

TEST(CliProgress, PhasesMoveMonotonicallyAndReachTheirTotals) {
  TempDir dir;
  WriteFile(dir / "log_config.ini", "log4cpp.rootCategory=DEBUG\n");
  ASSERT_TRUE(InitLog(dir.path().c_str(), (dir / "QuorvexPackage.log").c_str()));
  auto* appender = new ProgressAtLogLines;
  log4cpp::Category::getRoot().addAppender(appender);  // the category owns it

  std::mt19937 random(7);
  for (int i = 0; i < 8; ++i) {
    std::string data(1 << 20, '\0');
    for (char& c : data) c = static_cast<char>(random() % 64);  // compresses a little
    WriteFile(dir.path() / "tree/apps/p/f" / ("file" + std::to_string(i)), data);
  }
  const std::string tree = dir / "tree";
  const std::string backup = dir / "out/big.ab";
  fs::create_directories(dir.path() / "out");

  int result = -100;
  std::vector<Reading> readings = PollWhile(
      [&] { return PackageBackupFolderEx(tree.c_str(), backup.c_str(), "5.0.1", nullptr); },
      result);
  ASSERT_EQ(result, 0);
  ExpectMonotonic(readings,
                  {QUORVEX_PHASE_WALKING, QUORVEX_PHASE_ARCHIVING, QUORVEX_PHASE_COMPRESSING});
  std::vector<ProgressAtLogLines::Sample> packaging = appender->Take();

  readings = PollWhile(
      [&] { return ExtractBackupFilesEx(backup.c_str(), (dir / "extracted").c_str(), nullptr, 0); },
      result);
  ASSERT_EQ(result, 0);
  ExpectMonotonic(readings, {QUORVEX_PHASE_INFLATING, QUORVEX_PHASE_UNPACKING});
  std::vector<ProgressAtLogLines::Sample> extraction = appender->Take();

  // When a step logs its end, its phase has reached its total.
  std::map<int, Reading> atEnd;
  for (const auto* samples : {&packaging, &extraction}) {
    for (const auto& s : *samples) {
      if (s.message.find(": end") == std::string::npos || s.phase == QUORVEX_PHASE_IDLE) continue;
      atEnd[s.phase] = {s.phase, s.done, s.total};
    }
  }
  const long long backupSize = static_cast<long long>(fs::file_size(backup));
  for (int phase : {QUORVEX_PHASE_ARCHIVING, QUORVEX_PHASE_COMPRESSING, QUORVEX_PHASE_INFLATING,
                    QUORVEX_PHASE_UNPACKING}) {
    SCOPED_TRACE(phase);
    ASSERT_EQ(atEnd.count(phase), 1u);
    EXPECT_GT(atEnd[phase].total, 0);
    EXPECT_EQ(atEnd[phase].done, atEnd[phase].total);
  }
  EXPECT_EQ(atEnd[QUORVEX_PHASE_INFLATING].total, backupSize - 24);
  EXPECT_EQ(atEnd[QUORVEX_PHASE_COMPRESSING].total, atEnd[QUORVEX_PHASE_UNPACKING].total);
  UninitLog();
}

TEST(CliProgress, DecryptionReportsItsPhase) {
  QUORVEX_REQUIRE_SAMPLES();
  TempDir dir;
  WriteFile(dir / "log_config.ini", "log4cpp.rootCategory=DEBUG\n");
  ASSERT_TRUE(InitLog(dir.path().c_str(), (dir / "QuorvexPackage.log").c_str()));
  auto* appender = new ProgressAtLogLines;
  log4cpp::Category::getRoot().addAppender(appender);
  const fs::path backup = CopySample(kEncryptedSample, dir.path() / "in");
  int result = -100;
  const std::vector<Reading> readings = PollWhile(
      [&] {
        return ExtractBackupFilesEx(backup.c_str(), (dir / "out").c_str(), kSamplePassword,
                                    QUORVEX_EXTRACT_UNCOMPRESSED);
      },
      result);
  ASSERT_EQ(result, 0);
  ExpectMonotonic(readings, {QUORVEX_PHASE_DECRYPTING, QUORVEX_PHASE_UNPACKING});
  bool decryptEnd = false;
  for (const auto& s : appender->Take()) {
    if (s.phase != QUORVEX_PHASE_DECRYPTING || s.message.find(": end") == std::string::npos)
      continue;
    decryptEnd = true;
    EXPECT_EQ(s.total, static_cast<long long>(fs::file_size(backup)) - 517);
    EXPECT_EQ(s.done, s.total);
  }
  EXPECT_TRUE(decryptEnd);
  UninitLog();
}

// ------------------------------------------------------------- the README part

struct Block {
  std::string language;
  std::string text;
};

std::vector<Block> UsageBlocks() {
  std::istringstream in(ReadFile(TestsSourceDir().parent_path() / "cli" / "USAGE.md"));
  std::vector<Block> blocks;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("```", 0) == 0) {
      if (!inside) blocks.push_back({line.substr(3), ""});
      inside = !inside;
    } else if (inside) {
      blocks.back().text += line + "\n";
    }
  }
  return blocks;
}

std::string BlockStartingWith(const std::string& language, const std::string& start) {
  for (const Block& b : UsageBlocks())
    if (b.language == language && b.text.rfind(start, 0) == 0) return b.text;
  ADD_FAILURE() << "no " << language << " block starting with " << start;
  return "";
}

// The folder in which the README's examples run: a checkout's src and build
// (as links), a small tree, the encrypted sample and its password file.
class UsageExamples : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVEX_REQUIRE_SAMPLES();
    fs::create_directory_symlink(TestsSourceDir().parent_path() / "src", dir_.path() / "src");
    fs::create_directory_symlink(BuildDir(), dir_.path() / "build");
    WriteFile(dir_ / "my-folder/apps/com.example/_manifest", "manifest");
    WriteFile(dir_ / "my-folder/apps/com.example/f/notes.txt", "notes\n");
    fs::create_directories(dir_.path() / "my-folder/apps/com.example/sp");
    CopySample(kEncryptedSample, dir_.path());
    fs::rename(dir_.path() / kEncryptedSample, dir_.path() / "encrypted.ab");
    WriteFile(dir_ / "password.txt", std::string(kSamplePassword) + "\n");
  }

  // Runs a shell script in the folder, with the tool on the PATH.
  int Shell(const std::string& script, std::string* output, const std::string& env = "") {
    WriteFile(dir_ / "script.sh", script);
    return RunCommand("cd " + ShellQuote(dir_.path().string()) + " && env -u QUORVEX_PASSWORD " +
                          env + " PATH=" + ShellQuote((BuildDir() / "cli").string()) +
                          ":\"$PATH\" bash -e script.sh 2>&1",
                      output);
  }

  TempDir dir_;
};

TEST_F(UsageExamples, ShellExamplesRun) {
  std::string script;
  for (const Block& b : UsageBlocks())
    if (b.language == "sh") script += b.text;
  ASSERT_FALSE(script.empty());
  std::string output;
  ASSERT_EQ(Shell(script, &output), 0) << output;
  EXPECT_TRUE(Contains(output, BlockStartingWith("text", "File:             encrypted.ab")))
      << output;
  EXPECT_EQ(TreeListing(dir_.path() / "from-file"),
            ReferenceTree(dir_.path() / "encrypted.ab", kSamplePassword));
  EXPECT_EQ(TreeListing(dir_.path() / "from-environment"), TreeListing(dir_.path() / "from-file"));
  EXPECT_EQ(TreeListing(dir_.path() / "restored"), TreeListing(dir_.path() / "my-folder"));
}

TEST_F(UsageExamples, CHostBuildsAndRuns) {
  std::string host = BlockStartingWith("c", "/* host.c");
  WriteFile(dir_ / "host.c", host);
  // The build and run lines, as the README gives them.
  std::istringstream lines(BlockStartingWith("text", "cc "));
  std::string script;
  for (std::string line; std::getline(lines, line);)
    script += (line.rfind("./", 0) == 0 ? SanitizerPreload() : "") + line + "\n";
  std::string output;
  ASSERT_EQ(Shell(script, &output), 0) << output;
  EXPECT_TRUE(Contains(output, "PackageBackupFolderEx: 0\n") &&
              Contains(output, "ExtractBackupFilesEx: 0\n"))
      << output;
  EXPECT_EQ(TreeListing(dir_.path() / "restored"), TreeListing(dir_.path() / "my-folder"));

  // The same source, built by CMake with the project's warnings as errors.
  fs::remove_all(dir_.path() / "restored");
  ASSERT_EQ(
      Shell((BuildDir() / "cli" / "quorvex_usage_host").string() + " my-folder again.ab restored",
            &output),
      0)
      << output;
  EXPECT_EQ(TreeListing(dir_.path() / "restored"), TreeListing(dir_.path() / "my-folder"));
}

TEST_F(UsageExamples, PythonHostRuns) {
  WriteFile(dir_ / "quorvex_host.py", BlockStartingWith("python", "# quorvex_host.py"));
  const std::string line = BlockStartingWith("text", "QUORVEX_LIBRARY=");
  std::string output;
  ASSERT_EQ(Shell(SanitizerPreload() + line, &output), 0) << output;
  EXPECT_TRUE(Contains(output, "PackageBackupFolderEx: 0\n") &&
              Contains(output, "ExtractBackupFilesEx: 0\n"))
      << output;
  EXPECT_EQ(TreeListing(dir_.path() / "restored"), TreeListing(dir_.path() / "my-folder"));

  // An encrypted backup, with the password from the environment.
  std::string decrypt =
      "import runpy, sys\n"
      "sys.argv = ['quorvex_host.py']\n"
      "host = runpy.run_path('quorvex_host.py')\n"
      "rc = host['run_job'](host['lib'].ExtractBackupFilesEx, b'encrypted.ab', b'decrypted',\n"
      "                     b'123456', host['QUORVEX_EXTRACT_UNCOMPRESSED'])\n"
      "print('rc', rc)\n";
  WriteFile(dir_ / "decrypt.py", decrypt);
  ASSERT_EQ(
      Shell(SanitizerPreload() + "QUORVEX_LIBRARY=build/libQuorvex.so python3 decrypt.py", &output),
      0)
      << output;
  EXPECT_TRUE(Contains(output, "rc 0\n")) << output;
}

}  // namespace
