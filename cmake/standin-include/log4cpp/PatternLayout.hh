// Test-build stand-in for log4cpp (see src/log/log_standin.cpp).
#pragma once

#include <string>

#include "log4cpp/Configurator.hh"
#include "log4cpp/Layout.hh"

namespace log4cpp {

class PatternLayout : public Layout {
 public:
  // log4cpp's default pattern.
  PatternLayout();
  // Understands %d (with an optional {strftime format}, where %l is the
  // milliseconds), %p, %m, %n, %c and %%; throws ConfigureFailure for any
  // other conversion.
  void setConversionPattern(const std::string& conversionPattern);
  std::string format(const LoggingEvent& event) override;

 private:
  std::string pattern_;
};

}  // namespace log4cpp
