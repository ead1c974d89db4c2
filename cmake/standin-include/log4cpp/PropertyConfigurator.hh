// Test-build stand-in for log4cpp (see src/log/log_standin.cpp).
#pragma once

#include <string>

#include "log4cpp/Configurator.hh"

namespace log4cpp {

class PropertyConfigurator {
 public:
  // Applies the property file initFileName (a UTF-8 path) to the root
  // category. Understands "log4cpp.rootCategory=PRIORITY[, APPENDER...]";
  // throws ConfigureFailure with log4cpp's texts when the file cannot be
  // read, has no root category, names an unknown priority or an appender
  // (the stand-in provides none).
  static void configure(const std::string& initFileName);
};

}  // namespace log4cpp
