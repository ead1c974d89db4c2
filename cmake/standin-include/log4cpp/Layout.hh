// Test-build stand-in for log4cpp (see src/log/log_standin.cpp).
#pragma once

#include <chrono>
#include <string>

#include "log4cpp/Priority.hh"

namespace log4cpp {

struct LoggingEvent {
  std::string categoryName;
  std::string message;
  Priority::Value priority;
  std::chrono::system_clock::time_point timeStamp;
};

class Layout {
 public:
  // RollingFileAppender owns its layout as a unique_ptr to this base, so deletion must be virtual
  // to destroy members such as PatternLayout's pattern string.
  virtual ~Layout() = default;
  virtual std::string format(const LoggingEvent& event) = 0;
};

}  // namespace log4cpp
