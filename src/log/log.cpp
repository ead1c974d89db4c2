#include "log/log.h"

#include <log4cpp/Category.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/Priority.hh>
#include <log4cpp/PropertyConfigurator.hh>
#include <log4cpp/RollingFileAppender.hh>

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace quorvex::logging {
namespace {

// The root category once logging is on; null while it is off. The category
// belongs to log4cpp.
std::atomic<log4cpp::Category*> g_logCategory{nullptr};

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

}  // namespace

bool InitLog(const char* configFolder, const char* logFilePath) {
  if (configFolder == nullptr || logFilePath == nullptr) return false;

  // The separator is always added, also after a trailing one.
  const std::string configPath =
      std::string(configFolder) + platform::kSeparator + kConfigFileName;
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
  g_logCategory.store(root, std::memory_order_relaxed);

  auto* appender = new log4cpp::RollingFileAppender(kAppenderName, logFilePath, kMaxLogFileSize,
                                                    kBackupFiles, true, kLogFileMode);
  if (!appender->reopen()) {
    delete appender;
    g_logCategory.store(nullptr, std::memory_order_relaxed);
    return false;
  }
  root->addAppender(appender);  // the category owns it from here
  auto* layout = new log4cpp::PatternLayout();
  layout->setConversionPattern(kPattern);
  appender->setLayout(layout);  // the appender owns it from here

  Log(kInfo, "%s", kVersionLine);
  return true;
}

void LogV(int level, const char* format, va_list args) {
  log4cpp::Category* root = g_logCategory.load(std::memory_order_relaxed);
  if (root == nullptr || format == nullptr) return;

  char buffer[8192] = {};
  std::vsnprintf(buffer, sizeof buffer - 1, format, args);
  const std::string message(buffer);

  const log4cpp::Priority::Value priority = PriorityOf(level);
  root->log(priority, message);
  if (root->getChainedPriority() >= priority) {
    std::printf("%s", message.c_str());
    std::printf("\n");
  }
}

void Log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogV(level, format, args);
  va_end(args);
}

void UninitLog() { log4cpp::Category::shutdown(); }

}  // namespace quorvex::logging
