// Test-build stand-in for log4cpp (see src/log/log_standin.cpp).
#pragma once

#include <stdexcept>
#include <string>

namespace log4cpp {

// Raised when a configuration file cannot be read or applied; what() is the
// reason.
class ConfigureFailure : public std::runtime_error {
 public:
  explicit ConfigureFailure(const std::string& reason) : std::runtime_error(reason) {}
};

}  // namespace log4cpp
