// The logging facade through the exported functions. Logging state is
// process-wide; every case runs in a process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/quorvex.h"
#include "support/test_support.h"

using quorvex::test::ReadFile;
using quorvex::test::StdoutCapture;
using quorvex::test::TempDir;
using quorvex::test::WriteFile;

namespace {

int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

TEST(Log, BeforeInitLogNothingIsWrittenOrEchoed) {
  StdoutCapture capture;
  Log(3, "nobody hears %s", "this");
  EXPECT_EQ(capture.End(), "");
}

TEST(Log, DefaultSetUpWithoutConfigurationFile) {
  TempDir dir;
  const std::string logFile = dir / "out.log";
  StdoutCapture capture;
  ASSERT_TRUE(InitLog(dir.path().u8string().c_str(), logFile.c_str()));
  const std::string out = capture.End();

  // log4cpp's failure text first, with no line end of its own, then the echo.
  const std::string echo = "Log sdk version: 1.0.1\n";
  ASSERT_GE(out.size(), echo.size());
  EXPECT_EQ(out.substr(out.size() - echo.size()), echo);
  const std::string failure = out.substr(0, out.size() - echo.size());
  EXPECT_FALSE(failure.empty());
  EXPECT_NE(failure.back(), '\n');
  EXPECT_NE(failure.find("log_config.ini"), std::string::npos) << failure;

  const std::string text = ReadFile(logFile);
  const std::regex line(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[INFO\] Log sdk version: 1\.0\.1 \n$)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(Log, LevelTableWithDefaultSetUp) {
  TempDir dir;
  const std::string logFile = dir / "out.log";
  ASSERT_TRUE(InitLog(dir.path().u8string().c_str(), logFile.c_str()));
  struct Case {
    int level;
    const char* priority;  // nullptr: not enabled by default
  } cases[] = {{0, nullptr}, {1, "INFO"}, {2, "WARN"}, {3, "ERROR"}, {7, "WARN"}, {-1, "WARN"}};
  for (const auto& c : cases) {
    const std::string before = ReadFile(logFile);
    StdoutCapture capture;
    Log(c.level, "message at level %d", c.level);
    const std::string echoed = capture.End();
    const std::string added = ReadFile(logFile).substr(before.size());
    const std::string message = "message at level " + std::to_string(c.level);
    if (c.priority == nullptr) {
      EXPECT_EQ(added, "") << c.level;
      EXPECT_EQ(echoed, "") << c.level;
    } else {
      EXPECT_NE(added.find(std::string("[") + c.priority + "] " + message + " \n"),
                std::string::npos)
          << c.level << ": " << added;
      EXPECT_EQ(echoed, message + "\n") << c.level;
    }
  }
}

TEST(Log, ConfigurationFileEnablesDebug) {
  TempDir dir;
  WriteFile(dir / "log_config.ini", "log4cpp.rootCategory=DEBUG\n");
  const std::string logFile = dir / "out.log";
  StdoutCapture capture;
  ASSERT_TRUE(InitLog(dir.path().u8string().c_str(), logFile.c_str()));
  Log(0, "debug %s", "line");
  EXPECT_EQ(capture.End(), "Log sdk version: 1.0.1\ndebug line\n");
  EXPECT_NE(ReadFile(logFile).find("[DEBUG] debug line \n"), std::string::npos);
}

TEST(Log, LongMessageIsCutTo8190Bytes) {
  TempDir dir;
  const std::string logFile = dir / "out.log";
  ASSERT_TRUE(InitLog(dir.path().u8string().c_str(), logFile.c_str()));
  const std::string message(10000, 'm');
  StdoutCapture capture;
  Log(1, "%s", message.c_str());
  EXPECT_EQ(capture.End(), std::string(8190, 'm') + "\n");
  const std::string text = ReadFile(logFile);
  EXPECT_NE(text.find("] " + std::string(8190, 'm') + " \n"), std::string::npos);
  EXPECT_EQ(text.find(std::string(8191, 'm')), std::string::npos);
}

TEST(Log, LogFileInMissingFolderTurnsLoggingOff) {
  TempDir dir;
  const std::string good = dir / "good.log";
  ASSERT_TRUE(InitLog(dir.path().u8string().c_str(), good.c_str()));
  const std::string bad = dir / "missing/out.log";
  EXPECT_FALSE(InitLog(dir.path().u8string().c_str(), bad.c_str()));
  const std::string before = ReadFile(good);
  StdoutCapture capture;
  Log(3, "silent");
  EXPECT_EQ(capture.End(), "");
  EXPECT_EQ(ReadFile(good), before);
}

TEST(Log, NullArgumentsLeaveLoggingAsItWas) {
  TempDir dir;
  const std::string logFile = dir / "out.log";
  EXPECT_FALSE(InitLog(nullptr, logFile.c_str()));
  EXPECT_FALSE(InitLog(dir.path().u8string().c_str(), nullptr));
  ASSERT_TRUE(InitLog(dir.path().u8string().c_str(), logFile.c_str()));
  EXPECT_FALSE(InitLog(nullptr, nullptr));
  Log(1, "still on");
  EXPECT_NE(ReadFile(logFile).find("still on"), std::string::npos);
  Log(1, nullptr);  // a null format is ignored
}

TEST(Log, SecondInitLogDoublesEveryLine) {
  TempDir dir;
  const std::string logFile = dir / "out.log";
  ASSERT_TRUE(InitLog(dir.path().u8string().c_str(), logFile.c_str()));
  ASSERT_TRUE(InitLog(dir.path().u8string().c_str(), logFile.c_str()));
  Log(1, "twice");
  EXPECT_EQ(CountOf(ReadFile(logFile), "] twice \n"), 2);
}

TEST(Log, AfterUninitLogLinesAreEchoedButNotWritten) {
  TempDir dir;
  const std::string logFile = dir / "out.log";
  ASSERT_TRUE(InitLog(dir.path().u8string().c_str(), logFile.c_str()));
  UninitLog();
  const std::string before = ReadFile(logFile);
  StdoutCapture capture;
  Log(1, "after shutdown");
  EXPECT_EQ(capture.End(), "after shutdown\n");
  EXPECT_EQ(ReadFile(logFile), before);
}

TEST(InitExtractPackageDll, LogFileNameJoinedToFolder) {
  for (const char* suffix : {"", "/"}) {
    TempDir dir;
    const std::string folder = dir.path().string() + suffix;
    InitExtractPackageDll(folder.c_str(), folder.c_str());
    Log(1, "joined");
    EXPECT_NE(ReadFile(dir / "QuorvexPackage.log").find("] joined \n"), std::string::npos)
        << suffix;
    UninitLog();
  }
}

// A symbolic link named as the log file, to a file or dangling, is refused:
// logging stays off, the file it leads to is unchanged and none is created.
TEST(Log, ASymbolicLinkAsTheLogFileIsRefused) {
  TempDir dir;
  WriteFile(dir / "target", "not a log");
  std::filesystem::create_symlink("target", dir / "to-file.log");
  std::filesystem::create_symlink("missing", dir / "dangling.log");
  for (const char* name : {"to-file.log", "dangling.log"}) {
    SCOPED_TRACE(name);
    const std::string logFile = dir / name;
    EXPECT_FALSE(InitLog(dir.path().u8string().c_str(), logFile.c_str()));
    StdoutCapture capture;
    Log(3, "off");
    EXPECT_EQ(capture.End(), "");
    EXPECT_EQ(ReadFile(dir / "target"), "not a log");
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  }
  // Through the exported set-up, which names the file itself.
  const std::filesystem::path folder = dir / "folder";
  std::filesystem::create_directories(folder);
  std::filesystem::create_symlink("../target", folder / "QuorvexPackage.log");
  InitExtractPackageDll(folder.u8string().c_str(), folder.u8string().c_str());
  Log(3, "off");
  EXPECT_EQ(ReadFile(dir / "target"), "not a log");
}

TEST(InitExtractPackageDll, NullOrInvalidFoldersDoNothing) {
  TempDir dir;
  InitExtractPackageDll(nullptr, dir.path().u8string().c_str());
  InitExtractPackageDll(dir.path().u8string().c_str(), nullptr);
  InitExtractPackageDll(dir.path().u8string().c_str(), "bad\xFF");
  StdoutCapture capture;
  Log(3, "off");
  EXPECT_EQ(capture.End(), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "QuorvexPackage.log"));
}

}  // namespace

// Configuration from several threads while others log. Every configuration
// replaces the root category's appenders, so a logging thread that used an
// appender after another thread's configuration deleted it would crash
// here; under the ThreadSanitizer build (make tsan) any unguarded access is
// reported.
TEST(LogThreads, ConfigureWhileOthersLog) {
  TempDir dir;
  // Each configuration removes the root category's appenders (and deletes
  // them) before it applies the file.
  WriteFile(dir / "log_config.ini", "log4cpp.rootCategory=INFO\n");
  const std::string folder = dir.path().u8string();
  constexpr int kConfigurers = 4;
  constexpr int kLoggers = 4;
  constexpr int kRounds = 100;

  StdoutCapture capture;
  std::atomic<bool> configuring{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kConfigurers; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) InitExtractPackageDll(folder.c_str(), folder.c_str());
    });
  }
  for (int t = 0; t < kLoggers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; configuring.load(); ++i) Log(1, "logger %d line %d", t, i);
      Log(1, "logger %d done", t);
    });
  }
  for (int t = 0; t < kConfigurers; ++t) threads[t].join();
  configuring.store(false);
  for (std::size_t t = kConfigurers; t < threads.size(); ++t) threads[t].join();
  UninitLog();
  const std::string echoed = capture.End();

  // Once configuration is over, each logger's last line reaches the
  // library's log file and is echoed whole.
  const std::string text = ReadFile(dir / "QuorvexPackage.log");
  for (int t = 0; t < kLoggers; ++t) {
    const std::string done = "logger " + std::to_string(t) + " done";
    EXPECT_NE(text.find(done), std::string::npos) << t;
    EXPECT_NE(echoed.find(done + "\n"), std::string::npos) << t;
  }
}

// UninitLog and InitLog racing with logging threads: after the last InitLog
// returns true, logging is on and a further line reaches its file.
TEST(LogThreads, InitAndUninitWhileOthersLog) {
  TempDir dir;
  const std::string logFile = dir / "out.log";
  const std::string folder = dir.path().u8string();
  StdoutCapture capture;
  std::atomic<bool> configuring{true};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&] {
      while (configuring.load()) Log(2, "racing");
    });
  }
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(InitLog(folder.c_str(), logFile.c_str()));
    UninitLog();
  }
  configuring.store(false);
  for (auto& t : loggers) t.join();
  ASSERT_TRUE(InitLog(folder.c_str(), logFile.c_str()));
  Log(3, "settled");
  capture.End();
  EXPECT_NE(ReadFile(logFile).find("[ERROR] settled \n"), std::string::npos);
}
