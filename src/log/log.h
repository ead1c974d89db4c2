// Logging facade over log4cpp: the implementation behind the exported
// InitLog, Log and UninitLog, and what the library's steps write through.
//
// Threads: configuration (InitLog, UninitLog) is serialised, and Log may run
// on any thread, also while another one configures; a line never uses an
// appender that a configuration is replacing. Lines of several threads are
// formatted side by side and written one at a time, each echo whole.
#pragma once

#include <cstdarg>

namespace quorvex::logging {

// Levels of Log.
constexpr int kDebug = 0;
constexpr int kInfo = 1;
constexpr int kWarning = 2;
constexpr int kError = 3;

// The configuration file looked for in the configuration folder.
constexpr const char* kConfigFileName = "log_config.ini";

// Applies configFolder + separator + "log_config.ini" (info level when it
// cannot be applied, with log4cpp's failure text on standard output),
// attaches a rolling log file at logFilePath and writes the version line.
// Returns false for a null argument or a log file that cannot be opened (then
// logging is off).
bool InitLog(const char* configFolder, const char* logFilePath);

// Formats one line (cut at 8190 bytes) and writes it at the level's
// priority; echoes enabled lines on standard output. Does nothing while
// logging is off.
void LogV(int level, const char* format, va_list args);
void Log(int level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Closes every appender; the facade keeps echoing enabled lines.
void UninitLog();

}  // namespace quorvex::logging
