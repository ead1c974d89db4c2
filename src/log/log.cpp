#include "log/log.h"

#include <log4cpp/Category.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/Priority.hh>
#include <log4cpp/PropertyConfigurator.hh>
#include <log4cpp/RollingFileAppender.hh>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/file.h"
#include "platform/platform.h"

namespace quorvex::logging {
namespace {

// The root category once logging is on; null while it is off. The category
// belongs to log4cpp.
std::atomic<log4cpp::Category*> g_logCategory{nullptr};

// Held by configuration (InitLog, UninitLog), whose log4cpp calls replace and
// delete appenders, and by each line while it goes through the category, so
// that a line never uses an appender that a configuration is deleting. A line
// is formatted before the lock is taken, which keeps the hold short; a plain
// mutex (not a reader-writer lock, whose readers could starve configuration
// under a steady stream of lines) since log4cpp serialises the appends anyway.
std::mutex g_logMutex;

constexpr std::size_t kMaxLogFileSize = 10485760;  // 10 MiB before rolling over
constexpr unsigned kBackupFiles = 1;
constexpr unsigned kLogFileMode = 0644;
constexpr const char* kAppenderName = "test";
constexpr const char* kPattern = "%d{%Y-%m-%d %H:%M:%S.%l} [%p] %m %n";
constexpr const char* kVersionLine = "Log sdk version: 1.0.1";

log4cpp::Priority::Value PriorityOf(int level) {
  switch (level) {
    case kDebug:
      return log4cpp::Priority::DEBUG;
    case kInfo:
      return log4cpp::Priority::INFO;
    case kError:
      return log4cpp::Priority::ERROR;
    default:
      return log4cpp::Priority::WARN;
  }
}

// Writes one formatted line through the category and echoes it when its
// level is enabled. The caller holds g_logMutex.
void WriteLine(int level, const std::string& message) {
  log4cpp::Category* root = g_logCategory.load(std::memory_order_relaxed);
  if (root == nullptr) return;
  const log4cpp::Priority::Value priority = PriorityOf(level);
  root->log(priority, message);
  if (root->getChainedPriority() >= priority) {
    std::printf("%s", message.c_str());
    std::printf("\n");
  }
}

}  // namespace

bool InitLog(const char* configFolder, const char* logFilePath) {
  if (configFolder == nullptr || logFilePath == nullptr) return false;

  // The separator is always added, also after a trailing one.
  const std::string configPath = std::string(configFolder) + platform::kSeparator + kConfigFileName;
  const std::lock_guard<std::mutex> lock(g_logMutex);
  log4cpp::Category* root = nullptr;
  try {
    log4cpp::PropertyConfigurator::configure(configPath);
    root = &log4cpp::Category::getRoot();
  } catch (const log4cpp::ConfigureFailure& failure) {
    std::printf("%s", failure.what());
    std::fflush(stdout);
    root = &log4cpp::Category::getRoot();
    root->setPriority(log4cpp::Priority::INFO);
  }
  g_logCategory.store(root, std::memory_order_release);

  // The log file is never reached through a link (another user's link in a
  // shared folder would have the lines appended where it leads): opened
  // first without following one, which also creates it, and then by name
  // for the appender, which must find that same file under the name.
  std::error_code ec;
  const std::unique_ptr<platform::File> own =
      platform::OpenAppendNoFollow(logFilePath, kLogFileMode, ec);
  platform::FileIdentity opened;
  platform::FileIdentity named;
  if (!own || !own->Identity(opened)) {
    g_logCategory.store(nullptr, std::memory_order_relaxed);
    return false;
  }
  auto* appender = new log4cpp::RollingFileAppender(kAppenderName, logFilePath, kMaxLogFileSize,
                                                    kBackupFiles, true, kLogFileMode);
  if (!appender->reopen() || !platform::IdentityNoFollow(logFilePath, named) ||
      !(named == opened)) {
    delete appender;
    g_logCategory.store(nullptr, std::memory_order_relaxed);
    return false;
  }
  root->addAppender(appender);  // the category owns it from here
  auto* layout = new log4cpp::PatternLayout();
  layout->setConversionPattern(kPattern);
  appender->setLayout(layout);  // the appender owns it from here

  WriteLine(kInfo, kVersionLine);
  return true;
}

void LogV(int level, const char* format, va_list args) {
  // Off: return at once, without reading the format or waiting for a
  // configuration in progress.
  if (g_logCategory.load(std::memory_order_acquire) == nullptr || format == nullptr) return;

  char buffer[8192] = {};
  std::vsnprintf(buffer, sizeof buffer - 1, format, args);
  const std::string message(buffer);

  const std::lock_guard<std::mutex> lock(g_logMutex);
  WriteLine(level, message);
}

void Log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogV(level, format, args);
  va_end(args);
}

void UninitLog() {
  const std::lock_guard<std::mutex> lock(g_logMutex);
  log4cpp::Category::shutdown();
}

}  // namespace quorvex::logging
