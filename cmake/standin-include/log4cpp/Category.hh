// Test-build stand-in for log4cpp (see src/log/log_standin.cpp): the root
// category only, which is all the logging facade uses.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log4cpp/Appender.hh"
#include "log4cpp/Priority.hh"

namespace log4cpp {

class Category {
 public:
  static Category& getRoot();
  // Removes (and closes) the appenders of every category.
  static void shutdown();

  void setPriority(Priority::Value priority);
  Priority::Value getPriority() const;
  Priority::Value getChainedPriority() const;
  bool isPriorityEnabled(Priority::Value priority) const;

  // Takes ownership of the appender.
  void addAppender(Appender* appender);
  void removeAllAppenders();
  // Writes the message through every appender when the priority is enabled;
  // appends of concurrent callers do not mix.
  void log(Priority::Value priority, const std::string& message);

 private:
  Category();

  mutable std::mutex mutex_;
  Priority::Value priority_;
  std::vector<std::unique_ptr<Appender>> appenders_;
};

}  // namespace log4cpp
