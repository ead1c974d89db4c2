/*
 * Gives test programs scratch folders, whole-file reads and writes, shell commands, sample folders
 * and capture of standard output. Commands take one of two paths: RunCommand folds the result into
 * a single number, while RunExternal checks for the needed programs first and fills an ExternalRun
 * that keeps output, errors, status and signal apart. RunPythonTool builds its command with
 * ShellQuote and hands it to RunExternal. StdoutCapture redirects descriptor 1 on construction,
 * and End puts it back. The running of commands and the capture have separate Windows and POSIX
 * versions.
 */
#include "support/test_support.h"

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/sha.h>
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace quorvex::test {

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() /
                         ("quorvex-test-" + std::to_string(rd()) + std::to_string(attempt));
    std::error_code ec;
    // True only when this call made the folder. A name already taken gives false and the next
    // attempt draws another, so the destructor cannot delete a folder that was there before.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  // The error_code overloads keep a failed cleanup from throwing out of the destructor.
  std::error_code ec;
  // Restore permissions that tests may have taken away, then remove.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Changing permissions follows a link, which could alter a target outside this folder. A real
    // folder gets its rights back before the iterator steps into it, so its contents can be
    // reached.
    if (!it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  // For an empty file this insertion sets the fail bit of out, which is harmless here: the result
  // is still an empty string.
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open is caught here too, because write does nothing on a stream that has already
  // failed.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string Sha256Hex(const std::string& bytes) {
  std::string hex;
  CryptoPP::SHA256 sha;
  // The true pumps all the input inside the constructor, so hex is complete on the next line. Each
  // filter owns the one attached to it; the final false selects lowercase digits.
  CryptoPP::StringSource source(
      bytes, true,
      new CryptoPP::HashFilter(sha,
                               new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), false)));
  return hex;
}

#ifdef _WIN32
// The commands of the tests are POSIX shell commands for the tools of the
// build machine, which a Windows process cannot run. A case that needs them
// either goes through RunExternal, whose result is a skip naming the missing
// shell, or is listed in tests/windows/tests.cmake; any other fails.
int RunCommand(const std::string& command, std::string* output) {
  std::fprintf(stderr, "quorvex-test: no POSIX shell here to run: %s\n", command.c_str());
  if (output) output->clear();
  return -1;
}
#else
int RunCommand(const std::string& command, std::string* output) {
  std::fflush(stdout);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  // Closing before end of file would cut the output short and could end the command with SIGPIPE.
  const int status = ::pclose(pipe);
  if (output) *output = text;
  if (status == -1) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

std::string ExternalRun::Describe() const {
  if (!missing.empty()) return missing;
  std::string text = "`" + command + "` ";
  // The signal is tested first because RunExternal also sets a status for it: signal 9 comes with
  // status 137 but is described as a signal.
  if (signal != 0)
    text += "was ended by signal " + std::to_string(signal);
  else if (status == 0)
    text += "succeeded";
  else
    text += "exited with status " + std::to_string(status);
  if (error.empty()) return text + "; its standard error was empty";
  return text + "; its standard error:\n" + error;
}

#ifdef _WIN32
bool HaveProgram(const std::string&) { return false; }

ExternalRun RunExternal(const std::string& command, const std::vector<std::string>&) {
  ExternalRun run;
  run.command = command;
  run.missing = "no POSIX shell on Windows to run `" + command + "`";
  return run;
}
#else
bool HaveProgram(const std::string& name) {
  // A name with a slash is a path and is tested as it stands, without a search of PATH.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty element, as between the colons of "/usr/bin::/bin", means the current folder.
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    std::error_code ec;
    // Folders usually have execute permission as well, so access alone would accept one.
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

ExternalRun RunExternal(const std::string& command, const std::vector<std::string>& programs) {
  ExternalRun run;
  run.command = command;
  // The first absent program in list order is the one reported, and nothing has been started or
  // created by then.
  for (const std::string& program : programs) {
    if (!HaveProgram(program)) {
      run.missing = program + " is not installed (not found on PATH)";
      return run;
    }
  }
  // Standard error goes to a file, leaving one pipe to drain; with two, the command could block on
  // the one not being read. mkstemp writes the final name into this array, so it must be writable.
  char name[] = "/tmp/quorvex-stderr-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp");
  ::close(fd);
  std::fflush(stdout);
  // A newline before the brace, so that the command may end in a comment
  // or with '&'.
  FILE* pipe = ::popen(("{ " + command + "\n} 2>" + ShellQuote(name)).c_str(), "r");
  if (pipe == nullptr) {
    ::unlink(name);
    throw std::runtime_error("popen: cannot start a shell");
  }
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  const int status = ::pclose(pipe);
  // Read only after pclose has waited for the shell, when its error text is complete.
  run.error = ReadFile(name);
  ::unlink(name);
  if (status == -1) throw std::runtime_error("pclose: the shell's status is lost");
  // This concerns the shell itself, as with "kill -9 $$", which gives signal 9 and status 137.
  // When only a program inside the command is killed, the shell can still exit normally, and
  // signal stays 0.
  if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
    run.status = 128 + run.signal;
  } else {
    run.status = WEXITSTATUS(status);
  }
  return run;
}
#endif

ExternalRun RunPythonTool(const std::string& script, const std::string& args,
                          const std::vector<std::string>& alsoNeeds) {
  std::vector<std::string> programs{"python3"};
  programs.insert(programs.end(), alsoNeeds.begin(), alsoNeeds.end());
  // An absolute script replaces the folder.
  const fs::path path = TestsSourceDir() / "tools" / script;
  // Only the script path is quoted here; args reaches the shell as given and may hold several
  // words.
  return RunExternal("python3 " + ShellQuote(path.string()) + (args.empty() ? "" : " " + args),
                     programs);
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    // A single quote cannot appear inside single quotes, so the string is closed, an escaped quote
    // added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

fs::path SamplesSetting() {
  const char* setting = std::getenv("QUORVEX_SAMPLES_DIR");
  // A variable that is set but empty counts as unset.
  return setting && *setting ? fs::path(setting) : fs::path(QUORVEX_DEFAULT_SAMPLES_DIR);
}

fs::path SamplesDir() {
  fs::path dir = SamplesSetting();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {};
  return dir;
}

std::string SamplesAbsent() {
  const char* setting = std::getenv("QUORVEX_SAMPLES_DIR");
  // Must use the same test as SamplesSetting, or the message would name the wrong source for the
  // folder.
  const std::string named = setting && *setting ? "named by the environment's QUORVEX_SAMPLES_DIR"
                                                : "CMake's QUORVEX_SAMPLES_DIR";
  return "the samples folder " + SamplesSetting().string() + " (" + named +
         ") is absent; set QUORVEX_SAMPLES_DIR to the folder of real device backups";
}

fs::path TestsSourceDir() { return fs::path(QUORVEX_TESTS_SOURCE_DIR); }

std::vector<std::pair<std::string, std::string>> TreeListing(const fs::path& root) {
  std::vector<std::pair<std::string, std::string>> items;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (it->is_directory() && !it->is_symlink())
      items.emplace_back(rel, "<dir>");
    else
      items.emplace_back(rel, ReadFile(it->path()));
  }
  // Directory iteration has no fixed order; sorting lets two listings be compared directly.
  std::sort(items.begin(), items.end());
  return items;
}

#ifdef _WIN32
// Binary mode on both sides, so that a line feed is captured as it was
// written rather than as the console's CR LF.
StdoutCapture::StdoutCapture() {
  // Text buffered before the capture must reach the real output, not the file.
  std::fflush(stdout);
  std::random_device rd;
  int fd = -1;
  fs::path name;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    name = fs::temp_directory_path() / ("quorvex-stdout-" + std::to_string(rd()));
    // With _O_EXCL an existing file makes the open fail, and the loop tries a new name.
    fd = ::_wopen(name.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
  }
  if (fd < 0) throw std::runtime_error("cannot create a capture file");
  // Kept as UTF-8 and decoded with u8path in End, so a temporary folder with non-ASCII characters
  // still works.
  file_ = name.u8string();
  saved_ = ::_dup(1);
  ::_dup2(fd, 1);
  ::_close(fd);
}

std::string StdoutCapture::End() {
  if (done_) return {};
  std::fflush(stdout);
  ::_dup2(saved_, 1);
  ::_close(saved_);
  done_ = true;
  const fs::path name = fs::u8path(file_);
  std::string text = ReadFile(name);
  std::error_code ec;
  fs::remove(name, ec);
  return text;
}
#else
StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  char name[] = "/tmp/quorvex-stdout-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp");
  file_ = name;
  // This duplicate is the only way back to the original output once descriptor 1 is replaced.
  saved_ = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
}

std::string StdoutCapture::End() {
  // A second call, including the destructor's, returns nothing and leaves the descriptors alone.
  if (done_) return {};
  // Must come before the descriptor is restored, or text still buffered would go to the real
  // output and be missing from the result.
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  done_ = true;
  std::string text = ReadFile(file_);
  ::unlink(file_.c_str());
  return text;
}
#endif

// Restores standard output when a test leaves early without calling End.
StdoutCapture::~StdoutCapture() { End(); }

}  // namespace quorvex::test
