// Test-build stand-in for log4cpp (see src/log/log_standin.cpp).
#pragma once

#include <string>

#include "log4cpp/Layout.hh"

namespace log4cpp {

class Appender {
 public:
  explicit Appender(const std::string& name) : name_(name) {}
  virtual ~Appender() = default;
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;

  const std::string& getName() const { return name_; }
  // Writes one event through the layout. Callers serialise the calls.
  virtual void doAppend(const LoggingEvent& event) = 0;
  virtual bool reopen() = 0;
  virtual void close() = 0;
  // Takes ownership of the layout.
  virtual void setLayout(Layout* layout) = 0;

 private:
  std::string name_;
};

}  // namespace log4cpp
