// Test-build stand-in for log4cpp (see src/log/log_standin.cpp): the
// priorities, with log4cpp's values and names.
#pragma once

#include <string>

namespace log4cpp {

class Priority {
 public:
  // A lower value is more severe; a line is enabled when its value is at
  // most the category's priority.
  typedef int Value;
  enum PriorityLevel {
    EMERG = 0,
    FATAL = 0,
    ALERT = 100,
    CRIT = 200,
    ERROR = 300,
    WARN = 400,
    NOTICE = 500,
    INFO = 600,
    DEBUG = 700,
    NOTSET = 800
  };

  // "DEBUG", "INFO", ... for the named values, "UNKNOWN" otherwise.
  static const std::string& getPriorityName(int priority) noexcept;
  // A name above (case-sensitive) or a decimal number; throws
  // std::invalid_argument otherwise.
  static Value getPriorityValue(const std::string& priorityName);
};

}  // namespace log4cpp
