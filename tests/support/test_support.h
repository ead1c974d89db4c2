// Helpers shared by the test programs: temporary folders, files, commands
// and the real device samples.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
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

// The folder of real device backups (setting QUORVEX_SAMPLES_DIR, default
// ../shared/samples beside the project); empty when it is absent.
std::filesystem::path SamplesDir();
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

// Skips the current test when the real samples are absent.
#define QUORVEX_REQUIRE_SAMPLES()                                                \
  do {                                                                           \
    if (::quorvex::test::SamplesDir().empty()) GTEST_SKIP() << "samples absent"; \
  } while (0)
