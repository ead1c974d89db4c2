// What the tool needs of the system, apart from the library: the command
// line, the standard streams and the terminal, descriptors, file kinds, the
// environment. One implementation per system (system_posix.cpp,
// system_windows.cpp); the rest of the tool is the same everywhere.
//
// Strings are UTF-8 throughout, as the library takes them. Descriptors are
// small integers, 0, 1 and 2 being standard input, output and error; a
// failed call leaves errno set (Windows errors are given as the nearest
// errno, so that every message is written the same way).
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvex::cli {

constexpr int kStandardInput = 0;
constexpr int kStandardOutput = 1;
constexpr int kStandardError = 2;

// The tool's own entry point (main.cpp); the system's entry point (main, or
// wmain on Windows) calls it with the command line in UTF-8.
int ToolMain(int argc, char** argv);

// Standard input and output carry bytes unchanged (Windows: binary mode).
void PrepareStandardStreams();

// An environment variable's value, or nothing when it is not set.
std::optional<std::string> EnvironmentValue(const char* name);

// ---------------------------------------------------------------- terminal

// Whether fd is a terminal (Windows: a console).
bool IsTerminal(int fd);
// The terminal's width in columns, or 0 when it is not known.
int TerminalColumns(int fd);
// Whether the terminal takes the erase-line sequence (ESC [ K); the Windows
// console is asked to take it first.
bool TerminalTakesSequences(int fd);

enum class SecretStatus {
  kRead,
  kNoTerminal,   // standard input is no terminal: nothing was asked
  kInterrupted,  // a stop signal at the prompt
  kEndOfInput,   // end of input before a line end
};
// Writes the prompt on standard error and reads one line from the terminal
// of standard input without showing it, keeping at most maxBytes; the line
// end is not kept (a CR before it is). The terminal's settings come back on
// every way out, and a stop signal ends the wait within 100 ms.
SecretStatus ReadSecretLine(const std::string& prompt, std::string& line, std::size_t maxBytes);

// ------------------------------------------------------------- descriptors

// At most size bytes: the count (0 at the end), or -1 with errno (EINTR and
// EAGAIN: try again).
long long ReadSome(int fd, void* buffer, std::size_t size);
// At most size bytes: the count, or -1 with errno (EPIPE: the reader has
// gone).
long long WriteSome(int fd, const void* data, std::size_t size);
// Waits up to milliseconds for fd to be ready for reading (or writing):
// true when it is, or when the read or write is to tell why it is not.
bool WaitReady(int fd, bool forWriting, int milliseconds);
// Text for a person, all of it: on a console through its wide calls, so
// that every character shows whatever the code page; elsewhere the UTF-8
// bytes. false with errno.
bool WriteText(int fd, const char* text, std::size_t size);
void CloseDescriptor(int fd);

// A second descriptor for standard output, which then leads to standard
// error, so that nothing the library prints mixes with the data; standard
// output itself when that cannot be done.
int MoveStandardOutputAside();

// ------------------------------------------------------------------- files

enum class FileKind {
  kMissing,
  kRegular,
  kFolder,
  kStream,  // a pipe, a character device or a socket: read or written in place
  kBlockDevice,
  kOther,  // a symbolic link that leads nowhere
};
// What path names (followLinks false: a link itself).
FileKind KindOfPath(const std::string& path, bool followLinks = true);

struct DescriptorInfo {
  FileKind kind = FileKind::kOther;
  bool othersCanRead = false;  // a regular file that other users can read (POSIX)
  long long remaining = -1;    // a regular file: the bytes after the current offset
};
bool DescribeDescriptor(int fd, DescriptorInfo& info);  // false with errno

// Which regular file a descriptor (fd >= 0) or else a path leads to: the
// device and file numbers (POSIX), the volume and file index (Windows).
// false when it is not a regular file, or cannot be told.
struct RegularFileId {
  unsigned long long device = 0;
  unsigned long long file = 0;
  bool operator==(const RegularFileId& o) const { return device == o.device && file == o.file; }
};
bool RegularFileIdOf(int fd, const std::string& path, RegularFileId& id);
// A path the library can open to reach the regular file behind fd (so that
// it knows the file by identity); "" when there is none.
std::string PathOfDescriptor(int fd);
// Whether '\\' separates folders in a path (Windows): messages then show it
// as it is, where elsewhere it is escaped as a byte of a name.
extern const bool kBackslashIsSeparator;

// Opens path for reading without waiting for a writer; -1 with errno. A
// folder opens too, so that it is reported as a folder.
int OpenForReading(const std::string& path);
enum class StreamOpen { kOpened, kNotYet, kFailed };
// Opens a pipe or a device for writing in place: kNotYet while a named pipe
// has no reader, kFailed with errno.
StreamOpen OpenStreamForWriting(const std::string& path, int& fd);

// A new folder that only this user can use, for files that the library
// reads once; false with the system's reason in error.
bool MakePrivateFolder(std::string& folder, std::string& error);
// The path that discards what is written to it.
const char* DiscardPath();

// Paths from and to the tool's UTF-8 strings.
std::filesystem::path PathOf(const std::string& utf8);
std::string Utf8Of(const std::filesystem::path& path);

// The local time of a moment; false when the system cannot give it.
bool LocalTime(std::time_t when, std::tm& local);

}  // namespace quorvex::cli
