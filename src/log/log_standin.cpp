// A small stand-in for the part of log4cpp that the logging facade uses, so
// that the Windows cross build can be tested where log4cpp for mingw cannot
// be had. It is compiled only with QUORVEX_LOG4CPP_STANDIN (a Windows test
// build); every shipped library logs through log4cpp itself.
//
// The headers with log4cpp's names live in cmake/standin-include/log4cpp/,
// so that src/log/log.cpp compiles unchanged against either. What it keeps
// of log4cpp, as observed on the POSIX build:
// - the root category, its priority, its appenders, and shutdown;
// - PropertyConfigurator for "log4cpp.rootCategory=PRIORITY[, APPENDER...]",
//   with log4cpp's failure texts (the file missing reads
//   "File <path> does not exist"); the stand-in defines no appender types,
//   so a configuration that defines or names one fails, as an appender of an
//   unknown type does in log4cpp; other categories are ignored;
// - RollingFileAppender: one flushed write per line, appended, rolled over
//   to "<file>.1" once the file has reached its maximum size;
// - PatternLayout's %d{...} (with %l for milliseconds), %p, %m, %n, %c, %%.
// Unlike log4cpp on Windows, which opens narrow names in the ANSI code page,
// both file names are taken as UTF-8 and opened through wide paths.
#include <log4cpp/Category.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/Priority.hh>
#include <log4cpp/PropertyConfigurator.hh>
#include <log4cpp/RollingFileAppender.hh>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/platform.h"

namespace log4cpp {
namespace {

std::string Trim(const std::string& text) {
  const char* const space = " \t\r\n";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::string::size_type start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    items.push_back(Trim(text.substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

// key=value lines; '#' starts a comment anywhere on a line, blanks around
// keys and values do not count, and the first definition of a key holds.
std::map<std::string, std::string> ReadProperties(std::istream& in) {
  std::map<std::string, std::string> properties;
  std::string line;
  while (std::getline(in, line)) {
    const auto hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = Trim(line.substr(0, equals));
    if (key.empty()) continue;
    properties.emplace(key, Trim(line.substr(equals + 1)));
  }
  return properties;
}

std::tm LocalTime(std::time_t seconds) {
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  return local;
}

// strftime with %l standing for the milliseconds, zero-padded to three
// digits.
std::string FormatTime(const std::string& format, std::chrono::system_clock::time_point when) {
  const auto sinceEpoch = when.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds);
  char digits[8];
  std::snprintf(digits, sizeof digits, "%03d", static_cast<int>(millis.count()));
  std::string expanded;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == 'l') {
        expanded += digits;
      } else {
        expanded.append(format, i, 2);
      }
      ++i;
    } else {
      expanded += format[i];
    }
  }
  const std::tm local = LocalTime(static_cast<std::time_t>(seconds.count()));
  char buffer[256];
  const std::size_t n = std::strftime(buffer, sizeof buffer, expanded.c_str(), &local);
  return std::string(buffer, n);
}

constexpr const char* kDefaultDateFormat = "%Y-%m-%d %H:%M:%S,%l";

}  // namespace

// ---- Priority ----------------------------------------------------------------

const std::string& Priority::getPriorityName(int priority) noexcept {
  static const std::string names[] = {"FATAL",  "ALERT", "CRIT",  "ERROR",  "WARN",
                                      "NOTICE", "INFO",  "DEBUG", "NOTSET", "UNKNOWN"};
  if (priority >= 0 && priority <= NOTSET && priority % 100 == 0) return names[priority / 100];
  return names[9];
}

Priority::Value Priority::getPriorityValue(const std::string& priorityName) {
  static const std::map<std::string, Value> values = {
      {"EMERG", EMERG}, {"FATAL", FATAL},   {"ALERT", ALERT}, {"CRIT", CRIT},   {"ERROR", ERROR},
      {"WARN", WARN},   {"NOTICE", NOTICE}, {"INFO", INFO},   {"DEBUG", DEBUG}, {"NOTSET", NOTSET}};
  const auto it = values.find(priorityName);
  if (it != values.end()) return it->second;
  if (!priorityName.empty()) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(priorityName.c_str(), &end, 10);
    if (*end == '\0' && errno == 0 && value >= INT32_MIN && value <= INT32_MAX)
      return static_cast<Value>(value);
  }
  throw std::invalid_argument("unknown priority name: '" + priorityName + "'");
}

// ---- Category ----------------------------------------------------------------

Category::Category() : priority_(Priority::INFO) {}

Category& Category::getRoot() {
  static Category root;
  return root;
}

void Category::shutdown() { getRoot().removeAllAppenders(); }

void Category::setPriority(Priority::Value priority) {
  if (priority >= Priority::NOTSET)
    throw std::invalid_argument("cannot set priority NOTSET on Root Category");
  std::lock_guard<std::mutex> lock(mutex_);
  priority_ = priority;
}

Priority::Value Category::getPriority() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return priority_;
}

Priority::Value Category::getChainedPriority() const { return getPriority(); }

bool Category::isPriorityEnabled(Priority::Value priority) const {
  return priority <= getChainedPriority();
}

void Category::addAppender(Appender* appender) {
  if (appender == nullptr) throw std::invalid_argument("NULL appender");
  std::lock_guard<std::mutex> lock(mutex_);
  appenders_.emplace_back(appender);
}

void Category::removeAllAppenders() {
  std::vector<std::unique_ptr<Appender>> removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    removed.swap(appenders_);
  }
  for (auto& appender : removed) appender->close();
}

void Category::log(Priority::Value priority, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (priority > priority_) return;
  const LoggingEvent event{"", message, priority, std::chrono::system_clock::now()};
  for (auto& appender : appenders_) appender->doAppend(event);
}

// ---- PropertyConfigurator ------------------------------------------------------

void PropertyConfigurator::configure(const std::string& initFileName) {
  std::ifstream file;
  try {
    file.open(quorvex::platform::ToPath(initFileName), std::ios::in | std::ios::binary);
  } catch (const quorvex::platform::Utf8Error&) {
  }
  if (!file.is_open()) throw ConfigureFailure("File " + initFileName + " does not exist");
  const std::map<std::string, std::string> properties = ReadProperties(file);

  const std::string appenderPrefix = "log4cpp.appender.";
  for (const auto& [key, value] : properties) {
    if (key.compare(0, appenderPrefix.size(), appenderPrefix) != 0) continue;
    const std::string name = key.substr(appenderPrefix.size());
    if (name.find('.') != std::string::npos) continue;  // a setting of the appender
    throw ConfigureFailure("Appender '" + name + "' has type '" + value +
                           "', which the log4cpp stand-in does not provide");
  }

  const std::string category = "rootCategory";
  const auto root = properties.find("log4cpp." + category);
  if (root == properties.end()) throw ConfigureFailure("Unable to find category: " + category);
  const std::vector<std::string> items = SplitList(root->second);
  Category& rootCategory = Category::getRoot();
  try {
    rootCategory.setPriority(items.front().empty() ? Priority::NOTSET
                                                   : Priority::getPriorityValue(items.front()));
  } catch (const std::invalid_argument& e) {
    throw ConfigureFailure(std::string(e.what()) + " for category '" + category + "'");
  }
  rootCategory.removeAllAppenders();
  for (std::size_t i = 1; i < items.size(); ++i) {
    throw ConfigureFailure("Appender '" + items[i] + "' not found for category '" + category + "'");
  }
}

// ---- PatternLayout -------------------------------------------------------------

PatternLayout::PatternLayout() : pattern_("%m%n") {}

void PatternLayout::setConversionPattern(const std::string& conversionPattern) {
  for (std::size_t i = 0; i < conversionPattern.size(); ++i) {
    if (conversionPattern[i] != '%') continue;
    if (++i == conversionPattern.size())
      throw ConfigureFailure("unterminated conversion in '" + conversionPattern + "'");
    const char c = conversionPattern[i];
    if (c == 'd' && i + 1 < conversionPattern.size() && conversionPattern[i + 1] == '{') {
      const auto close = conversionPattern.find('}', i);
      if (close == std::string::npos)
        throw ConfigureFailure("unterminated date format in '" + conversionPattern + "'");
      i = close;
    } else if (std::string("dpmnc%").find(c) == std::string::npos) {
      throw ConfigureFailure(std::string("conversion %") + c +
                             " is not provided by the log4cpp stand-in");
    }
  }
  pattern_ = conversionPattern;
}

std::string PatternLayout::format(const LoggingEvent& event) {
  std::string line;
  for (std::size_t i = 0; i < pattern_.size(); ++i) {
    if (pattern_[i] != '%' || i + 1 == pattern_.size()) {
      line += pattern_[i];
      continue;
    }
    switch (pattern_[++i]) {
      case 'd': {
        std::string dateFormat = kDefaultDateFormat;
        if (i + 1 < pattern_.size() && pattern_[i + 1] == '{') {
          const auto close = pattern_.find('}', i);
          dateFormat = pattern_.substr(i + 2, close - i - 2);
          i = close;
        }
        line += FormatTime(dateFormat, event.timeStamp);
        break;
      }
      case 'p':
        line += Priority::getPriorityName(event.priority);
        break;
      case 'm':
        line += event.message;
        break;
      case 'n':
        line += '\n';
        break;
      case 'c':
        line += event.categoryName;
        break;
      default:
        line += pattern_[i];
        break;
    }
  }
  return line;
}

// ---- RollingFileAppender ---------------------------------------------------------

RollingFileAppender::RollingFileAppender(const std::string& name, const std::string& fileName,
                                         std::size_t maxFileSize, unsigned int maxBackupIndex,
                                         bool append, unsigned int mode)
    : Appender(name),
      fileName_(fileName),
      maxFileSize_(maxFileSize),
      maxBackupIndex_(maxBackupIndex),
      append_(append) {
  (void)mode;  // Windows files carry no POSIX mode bits
  Open(append_);
}

RollingFileAppender::~RollingFileAppender() { close(); }

bool RollingFileAppender::Open(bool append) {
  try {
    file_.open(quorvex::platform::ToPath(fileName_),
               std::ios::out | std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  } catch (const quorvex::platform::Utf8Error&) {
    return false;
  }
  return file_.is_open();
}

bool RollingFileAppender::reopen() {
  close();
  return Open(true);
}

void RollingFileAppender::close() {
  if (file_.is_open()) file_.close();
  file_.clear();
}

void RollingFileAppender::setLayout(Layout* layout) { layout_.reset(layout); }

void RollingFileAppender::doAppend(const LoggingEvent& event) {
  if (!file_.is_open()) return;
  const std::string line = layout_ ? layout_->format(event) : event.message + "\n";
  file_.write(line.data(), static_cast<std::streamsize>(line.size()));
  file_.flush();
  const std::streamoff size = file_.tellp();
  if (size >= 0 && static_cast<std::size_t>(size) >= maxFileSize_) RollOver();
}

void RollingFileAppender::RollOver() {
  namespace fs = std::filesystem;
  close();
  std::error_code ec;
  if (maxBackupIndex_ > 0) {
    const auto backup = [&](unsigned int index) {
      return quorvex::platform::ToPath(fileName_ + "." + std::to_string(index));
    };
    fs::remove(backup(maxBackupIndex_), ec);
    for (unsigned int i = maxBackupIndex_ - 1; i >= 1; --i)
      fs::rename(backup(i), backup(i + 1), ec);
    fs::rename(quorvex::platform::ToPath(fileName_), backup(1), ec);
    Open(true);
  } else {
    Open(false);
  }
}

}  // namespace log4cpp
