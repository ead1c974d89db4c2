// Test-build stand-in for log4cpp (see src/log/log_standin.cpp).
#pragma once

#include <cstddef>
#include <fstream>
#include <memory>
#include <string>

#include "log4cpp/Appender.hh"
#include "log4cpp/Layout.hh"

namespace log4cpp {

// Appends formatted lines to a file (a UTF-8 path, opened through wide
// paths); once the file has reached maxFileSize it is renamed to
// fileName + ".1" (up to maxBackupIndex backups) and a new one is started.
class RollingFileAppender : public Appender {
 public:
  RollingFileAppender(const std::string& name, const std::string& fileName,
                      std::size_t maxFileSize = 10 * 1024 * 1024, unsigned int maxBackupIndex = 1,
                      bool append = true, unsigned int mode = 00644);
  ~RollingFileAppender() override;

  void doAppend(const LoggingEvent& event) override;
  // Closes and opens the file again (appending); false when it cannot be
  // opened.
  bool reopen() override;
  void close() override;
  void setLayout(Layout* layout) override;

 private:
  bool Open(bool append);
  void RollOver();

  std::string fileName_;
  std::size_t maxFileSize_;
  unsigned int maxBackupIndex_;
  bool append_;
  std::unique_ptr<Layout> layout_;
  std::ofstream file_;
};

}  // namespace log4cpp
