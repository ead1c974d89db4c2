// The logging facade over the log4cpp stand-in of the Windows test build,
// through the exported functions. The expected texts and levels are what
// log4cpp 1.1 itself does with the same configuration files on the POSIX
// build; the file itself is plain C++ and runs there against log4cpp too.
// Logging state is process-wide: every case runs in a process of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/quorvex.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using quorvex::test::ReadFile;
using quorvex::test::StdoutCapture;
using quorvex::test::TempDir;
using quorvex::test::WriteFile;

namespace {

#ifdef _WIN32
// Used only for the expected path in the missing_file message, where the facade joins the folder
// and the file name itself. The paths the tests build go through fs::path.
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// The exported functions are given UTF-8 text on either system; path.string() would give the ANSI
// code page on Windows. The conversion to std::string relies on C++17, since u8string() returns
// std::u8string from C++20 on.
std::string Utf8(const fs::path& path) { return path.u8string(); }

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

struct ConfigCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  const char* config;   // nullptr: no configuration file
  const char* failure;  // the text on standard output ("" for none); "%s" is the path
  const char* enabled;  // which of debug, info, warning get through: "DIW", "IW", "W"
};

// In the rows with a failure text, info and warning still get through and debug does not, even for
// undefined_appender, whose line asks for DEBUG before it names the appender. A bare number is a
// valid priority: 650 lies between log4cpp's INFO (600) and DEBUG (700), so info passes and debug
// is dropped.
const ConfigCase kConfigCases[] = {
    {"missing_file", nullptr, "File %s does not exist", "IW"},
    {"debug", "log4cpp.rootCategory=DEBUG\n", "", "DIW"},
    {"empty_file", "", "Unable to find category: rootCategory", "IW"},
    {"key_is_case_sensitive", "log4cpp.rootcategory=DEBUG\n",
     "Unable to find category: rootCategory", "IW"},
    {"unknown_name", "log4cpp.rootCategory=FOO\n",
     "unknown priority name: 'FOO' for category 'rootCategory'", "IW"},
    {"names_are_upper_case", "log4cpp.rootCategory=debug\n",
     "unknown priority name: 'debug' for category 'rootCategory'", "IW"},
    {"no_priority", "log4cpp.rootCategory=\n",
     "cannot set priority NOTSET on Root Category for category 'rootCategory'", "IW"},
    {"notset", "log4cpp.rootCategory=NOTSET\n",
     "cannot set priority NOTSET on Root Category for category 'rootCategory'", "IW"},
    {"number", "log4cpp.rootCategory=650\n", "", "IW"},
    {"number_with_junk", "log4cpp.rootCategory=650x\n",
     "unknown priority name: '650x' for category 'rootCategory'", "IW"},
    {"notice", "log4cpp.rootCategory=NOTICE\n", "", "W"},
    {"blanks_comment_crlf", "  log4cpp.rootCategory = DEBUG  # all of it\r\n", "", "DIW"},
    {"first_definition_holds", "log4cpp.rootCategory=WARN\nlog4cpp.rootCategory=DEBUG\n", "", "W"},
    {"no_line_end", "log4cpp.rootCategory=DEBUG", "", "DIW"},
    {"undefined_appender", "log4cpp.rootCategory=DEBUG, A1\n",
     "Appender 'A1' not found for category 'rootCategory'", "IW"},
};

class LogConfig : public ::testing::TestWithParam<ConfigCase> {};

// The failure text, then the echo and the file lines of what is enabled.
TEST_P(LogConfig, AppliedAsLog4cppDoes) {
  const ConfigCase& c = GetParam();
  TempDir dir;
  const std::string folder = Utf8(dir.path());
  // A null config leaves the folder without the file, while the empty_file row writes one of zero
  // bytes; the two give different failure texts.
  if (c.config != nullptr) WriteFile(dir.path() / "log_config.ini", c.config);
  const std::string logFile = Utf8(dir.path() / "out.log");
  // Capturing has to start before InitLog, which prints the failure text and the version line
  // itself.
  StdoutCapture capture;
  // A bad or missing configuration is not an error to the caller: InitLog must return true for
  // every row.
  ASSERT_TRUE(InitLog(folder.c_str(), logFile.c_str()));
  Log(0, "debug line");
  Log(1, "info line");
  Log(2, "warning line");
  const std::string out = capture.End();

  std::string failure = c.failure;
  const auto at = failure.find("%s");
  if (at != std::string::npos) failure.replace(at, 2, folder + kSeparator + "log_config.ini");
  const std::string enabled = c.enabled;
  const bool info = enabled.find('I') != std::string::npos;
  // No line end follows the failure text, so the version line continues it: the empty_file row
  // expects "Unable to find category: rootCategoryLog sdk version: 1.0.1" as its first line. The
  // version is logged at info level and is absent when only warnings pass.
  std::string echo = failure + (info ? "Log sdk version: 1.0.1\n" : "");
  // File lines carry the priority and a blank before the line end; the echo on standard output has
  // neither.
  std::string lines = info ? "[INFO] Log sdk version: 1.0.1 \n" : "";
  const struct {
    char key;
    const char* priority;
    const char* message;
  } levels[] = {
      {'D', "DEBUG", "debug line"}, {'I', "INFO", "info line"}, {'W', "WARN", "warning line"}};
  for (const auto& level : levels) {
    if (enabled.find(level.key) == std::string::npos) continue;
    echo += std::string(level.message) + "\n";
    lines += std::string("[") + level.priority + "] " + level.message + " \n";
  }
  EXPECT_EQ(out, echo);

  // Each line without its time stamp ("2024-01-02 03:04:05.678 ").
  std::string written;
  // The log is still open here, as UninitLog has not been called, so each line must have reached
  // the file by the time Log returns.
  const std::string text = ReadFile(logFile);
  for (std::size_t pos = 0; pos < text.size();) {
    const auto end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << text;
    // The stamp is 23 characters and a blank. For "[INFO] info line " at pos 0 the line end is at
    // 41, so 41 + 1 - 24 = 18 characters are kept, the line end among them.
    written += text.substr(pos + 24, end + 1 - pos - 24);
    pos = end + 1;
  }
  EXPECT_EQ(written, lines);
}

INSTANTIATE_TEST_SUITE_P(Table, LogConfig, ::testing::ValuesIn(kConfigCases),
                         [](const ::testing::TestParamInfo<ConfigCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(LogStandIn, ConfigurationReplacesTheAppendersOfEarlierCalls) {
  TempDir dir;
  const std::string folder = Utf8(dir.path());
  const std::string logFile = Utf8(dir.path() / "out.log");
  WriteFile(dir.path() / "log_config.ini", "log4cpp.rootCategory=DEBUG\n");
  StdoutCapture quiet;
  ASSERT_TRUE(InitLog(folder.c_str(), logFile.c_str()));
  ASSERT_TRUE(InitLog(folder.c_str(), logFile.c_str()));
  Log(1, "once");
  // If the second InitLog added its appender beside the first, this line would be written twice.
  // The version line is there twice because each call logs it and the second appends to the file
  // instead of emptying it.
  EXPECT_EQ(CountOf(ReadFile(logFile), "] once \n"), 1);
  EXPECT_EQ(CountOf(ReadFile(logFile), "] Log sdk version: 1.0.1 \n"), 2);
}

TEST(LogStandIn, NonAsciiFoldersAndFileNames) {
  TempDir dir;
  // The folder's name needs two-byte, three-byte and four-byte UTF-8, so a conversion through a
  // single code page could not carry it.
  const fs::path folder = dir.path() / fs::u8path(u8"c\u00f6nfig \u65e5\u672c \U0001F600");
  fs::create_directories(folder);
  WriteFile(folder / "log_config.ini", "log4cpp.rootCategory=DEBUG\n");
  const fs::path logFile = folder / fs::u8path(u8"l\u00f6g \u2603.log");
  StdoutCapture quiet;
  ASSERT_TRUE(InitLog(Utf8(folder).c_str(), Utf8(logFile).c_str()));
  Log(0, "%s", u8"d\u00e9bug \u65e5\u672c");
  UninitLog();
  quiet.End();
  const std::string text = ReadFile(logFile);
  EXPECT_NE(text.find(u8"[DEBUG] d\u00e9bug \u65e5\u672c \n"), std::string::npos) << text;
}

TEST(LogStandIn, LinesOfConcurrentCallersDoNotMix) {
  TempDir dir;
  const std::string logFile = Utf8(dir.path() / "out.log");
  StdoutCapture quiet;
  ASSERT_TRUE(InitLog(Utf8(dir.path()).c_str(), logFile.c_str()));
  // A long body makes it likelier that a line written in several pieces would be caught with
  // another thread's text inside it.
  const std::string body(300, 'b');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The counter t is copied because the loop changes it while the threads run; body can be
    // shared because it outlives the joins.
    threads.emplace_back([t, &body] {
      for (int i = 0; i < 200; ++i) Log(1, "thread %d line %03d %s", t, i, body.c_str());
    });
  }
  for (auto& thread : threads) thread.join();
  UninitLog();
  quiet.End();
  std::istringstream lines(ReadFile(logFile));
  std::string line;
  std::getline(lines, line);  // the version line
  std::map<int, int> next;
  const std::regex pattern(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[INFO\] thread (\d) line (\d{3}) b{300} $)");
  int count = 0;
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, pattern)) << line.substr(0, 80);
    const int thread = std::stoi(m[1]);
    // Threads may interleave freely, but the lines of one thread must keep their order. A new map
    // entry starts at 0, so a lost, repeated or swapped line breaks the sequence.
    EXPECT_EQ(std::stoi(m[2]), next[thread]++) << "thread " << thread;
    ++count;
  }
  EXPECT_EQ(count, 800);
}

TEST(LogStandIn, RollsOverToOneBackupAt10MiB) {
  TempDir dir;
  const std::string logFile = Utf8(dir.path() / "out.log");
  StdoutCapture quiet;
  ASSERT_TRUE(InitLog(Utf8(dir.path()).c_str(), logFile.c_str()));
  const std::string filler(8000, 'x');
  // A line is 24 characters of stamp, 7 of "[WARN] ", 4 digits, 8000 of filler, a blank and the
  // line end: 8037.
  for (int i = 0; i < 1400; ++i) Log(2, "%04d%s", i, filler.c_str());
  UninitLog();
  quiet.End();
  // Each line is 8037 bytes; the file is rolled over after the write that
  // takes it to 10485760 bytes or more (1305 lines with the version line).
  const fs::path backup = dir.path() / "out.log.1";
  ASSERT_TRUE(fs::exists(backup));
  // The version line takes 55 bytes. After 1304 warnings the file holds 55 + 1304 * 8037 =
  // 10480303 bytes, still below the limit; the next one takes it to 10488340 and triggers the
  // rollover.
  EXPECT_EQ(fs::file_size(backup), 10488340u);
  const std::string rest = ReadFile(logFile);
  EXPECT_EQ(rest.substr(24, 12), "[WARN] 1305x");
  // Messages 0 to 1304 went to the backup, which leaves 1305 to 1399, 95 lines, in the new file.
  EXPECT_EQ(rest.size(), 95u * 8037u);
  EXPECT_FALSE(fs::exists(dir.path() / "out.log.2"));
}

}  // namespace
