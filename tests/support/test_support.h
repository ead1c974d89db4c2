// Helpers shared by the test programs: temporary folders, files, commands
// and the real device samples.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quorvex::test {

// Whether this build runs under AddressSanitizer (whose allocator makes
// memory figures meaningless and whose runtime a child process may need).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// A fresh folder under the system's temporary folder, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // path() / name, as a string.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& bytes);
std::string Sha256Hex(const std::string& bytes);

// Runs a shell command; returns its exit status (-1 when it could not run)
// and its standard output in *output when given.
int RunCommand(const std::string& command, std::string* output = nullptr);
// Single-quotes text for the shell.
std::string ShellQuote(const std::string& text);

// What running an outside program came to: a fixture generator (a script
// of tests/tools under python3) or an oracle (GNU tar, openssl, zlib-flate).
struct ExternalRun {
  std::string command;
  // What this machine lacks to run the command ("python3 is not installed
  // (not found on PATH)"); empty when it ran.
  std::string missing;
  int status = -1;     // exit status; 128 + the signal's number for a signal
  int signal = 0;      // the signal that ended it, 0 for none
  std::string output;  // its standard output
  std::string error;   // its standard error

  bool Ran() const { return missing.empty(); }
  bool Succeeded() const { return Ran() && status == 0; }
  // What is missing, or the command with its exit status and standard error.
  std::string Describe() const;
};

// Whether an executable of that name is on PATH. Always false on Windows,
// where the tests have no POSIX shell to run a program in.
bool HaveProgram(const std::string& name);

// Runs a shell command that calls the programs named. When one is not on
// PATH the command does not run and the result says which; otherwise both
// of its output streams are captured.
ExternalRun RunExternal(const std::string& command, const std::vector<std::string>& programs);

// Runs a script of tests/tools (or at an absolute path) under python3, with
// arguments already quoted for the shell; alsoNeeds names the programs that
// the script itself calls (openssl).
ExternalRun RunPythonTool(const std::string& script, const std::string& args,
                          const std::vector<std::string>& alsoNeeds = {});

// The folder that the samples setting names (QUORVEX_SAMPLES_DIR, default
// ../shared/samples beside the project), whether or not it exists.
std::filesystem::path SamplesSetting();
// The folder of real device backups; empty when it is absent.
std::filesystem::path SamplesDir();
// Why the samples are not there: the folder and the setting that names it.
std::string SamplesAbsent();
// The source folder of the tests (for tools and fixtures kept there).
std::filesystem::path TestsSourceDir();

// Every regular file and folder below root, as relative paths with '/'
// separators mapped to their content (folders map to "<dir>").
std::vector<std::pair<std::string, std::string>> TreeListing(const std::filesystem::path& root);

// Captures what this process writes to its standard output between Begin
// and End (through the file descriptor, so printf output is seen).
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  std::string End();

 private:
  int saved_ = -1;
  std::string file_;
  bool done_ = false;
};

}  // namespace quorvex::test

// Skips the current test when the real samples are absent, naming the
// folder looked for and its setting.
#define QUORVEX_REQUIRE_SAMPLES()                                                                \
  do {                                                                                           \
    if (::quorvex::test::SamplesDir().empty()) GTEST_SKIP() << ::quorvex::test::SamplesAbsent(); \
  } while (0)

// Ends the current test unless the outside program succeeded: skipped when
// the machine lacks what it needs (saying what), failed when it ran and
// failed (with its exit status and standard error). A generator that
// breaks therefore fails its test, and never passes for a missing tool.
#define QUORVEX_REQUIRE_SUCCESS(run)                                  \
  do {                                                                \
    const ::quorvex::test::ExternalRun& quorvex_run_ = (run);         \
    if (!quorvex_run_.Ran()) GTEST_SKIP() << quorvex_run_.Describe(); \
    if (quorvex_run_.status != 0) FAIL() << quorvex_run_.Describe();  \
  } while (0)
