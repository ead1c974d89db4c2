// What the tool writes on standard error: its one-line messages, the
// prompt, and the progress bar, which every other line first erases.
#pragma once

#include <string>

namespace quorvex::cli {

// "quorvex: TEXT" on a line of its own.
void Say(const std::string& text);
// Raw text on standard error (a prompt, a line end).
void WriteError(const std::string& text);
// Text on fd, with the status line taken away around it; false with errno
// set when it could not be written.
bool WriteLine(int fd, const std::string& text);

// Something that stands on the last line of the terminal (the progress bar):
// Erase takes it away before a message, Redraw puts it back after.
class StatusLine {
 public:
  virtual ~StatusLine() = default;
  virtual void Erase() = 0;
  virtual void Redraw() = 0;
};
// Sets or withdraws (null) the status line; calls Erase/Redraw under the
// same lock as the messages.
void SetStatusLine(StatusLine* line);
// The messages' lock (recursive), for the status line's own drawing.
void LockOutput();
void UnlockOutput();

// Bytes that are safe to show on a terminal: control characters (C0, DEL,
// C1), invalid UTF-8 and the backslash are escaped as \n, \t, \\ or \ooo,
// the way GNU tar shows names; printable UTF-8 stays as it is.
std::string Escape(const std::string& bytes);

// Writes all of data to fd, retrying after EINTR; false with errno set.
bool WriteAll(int fd, const char* data, std::size_t size);

}  // namespace quorvex::cli
