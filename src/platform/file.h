// Files used through the descriptor (POSIX) or handle (Windows) that opened
// them, never reopened by name; atomic replacement of a file.
//
// Every function here is noexcept and reports failure through an
// std::error_code (the system's error); paths are UTF-8 and invalid UTF-8 is
// refused with errc::invalid_argument before any system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <streambuf>
#include <string>
#include <system_error>

#include "platform/platform.h"

namespace quorvex::platform {

class File {
 public:
  virtual ~File() = default;  // closes; errors at close are lost (call Close)
  // Reads up to size bytes; 0 at the end of the file.
  virtual std::size_t Read(void* buffer, std::size_t size, std::error_code& ec) noexcept = 0;
  // Writes all of data (retrying short writes).
  virtual bool Write(const void* data, std::size_t size, std::error_code& ec) noexcept = 0;
  virtual bool Seek(std::uint64_t offset, std::error_code& ec) noexcept = 0;
  // Size of the file now; -1 when it cannot be told (a pipe).
  virtual std::int64_t Size() noexcept = 0;
  virtual bool IsRegular() noexcept = 0;
  virtual bool Identity(FileIdentity& id) noexcept = 0;
  // Flushes the file's data to the device (fsync / FlushFileBuffers).
  virtual bool Sync(std::error_code& ec) noexcept = 0;
  // Sets the permission bits (ignored on Windows but for the read-only
  // bit) and the modification time (seconds since 1970, UTC).
  virtual bool SetMode(std::uint32_t mode, std::error_code& ec) noexcept = 0;
  virtual bool SetModificationTime(std::int64_t seconds, std::error_code& ec) noexcept = 0;
  // Closes the descriptor and reports a failure of the close itself.
  virtual bool Close(std::error_code& ec) noexcept = 0;
  // For a file that will be synced: the system starts writing what is
  // written to the device as it goes (every few MiB, not waiting for it),
  // so that Sync has little left to do. Where the system has no such call,
  // nothing changes.
  virtual void WriteBackAsWritten() noexcept {}
};

// Opens an existing file for reading (following links: the caller named it).
std::unique_ptr<File> OpenForRead(const std::string& path, std::error_code& ec) noexcept;
// The process's standard input and output as files (not closed by Close).
std::unique_ptr<File> StandardInput() noexcept;
std::unique_ptr<File> StandardOutput() noexcept;
// Creates path as a new empty file, exclusively (fails with file_exists
// when any file, folder or link of that name exists), readable and writable
// by the owner only, open for reading and writing.
std::unique_ptr<File> CreateExclusive(const std::string& path, std::error_code& ec) noexcept;

// Opens path for appending, creating it (mode under the umask) when it is
// missing, without following a final link: a symbolic link (on Windows, any
// reparse point) of that name is refused with
// errc::too_many_symbolic_link_levels and nothing is created.
std::unique_ptr<File> OpenAppendNoFollow(const std::string& path, std::uint32_t mode,
                                         std::error_code& ec) noexcept;
// The identity of what path names, a final link not followed (the link's
// own); false when it cannot be told.
bool IdentityNoFollow(const std::string& path, FileIdentity& id) noexcept;

// Renames from to to. replace: whether an existing to may be replaced; when
// false and to exists, fails with errc::file_exists and replaces nothing (one
// step where the system has one, see AtomicFile::Commit).
std::error_code RenameFile(const std::string& from, const std::string& to, bool replace) noexcept;

// A std::streambuf over a File, so that stream-based steps use the
// descriptor that the exclusive create returned. Does not own the file.
// Buffered; seeking flushes. sync() reports write failures.
class FileStreamBuf : public std::streambuf {
 public:
  explicit FileStreamBuf(File& file, std::size_t bufferSize = 64 * 1024);
  ~FileStreamBuf() override;
  // The first error met, if any.
  std::error_code error() const { return error_; }
  // Implementation detail below.
 protected:
  int_type underflow() override;
  int_type overflow(int_type ch) override;
  int sync() override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  std::streamsize xsgetn(char* s, std::streamsize n) override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

 private:
  enum class Mode { None, Reading, Writing };
  bool FlushOut();
  // Drops the read buffer, keeping the logical position.
  void LeaveReading();
  // Moves the file's offset to position_ when it is elsewhere.
  bool PlaceFile();
  std::uint64_t Logical() const;
  File& file_;
  std::unique_ptr<char[]> buffer_;
  std::size_t size_;
  std::uint64_t position_ = 0;    // file offset of the buffer's start
  std::uint64_t fileOffset_ = 0;  // where the file's own offset is
  Mode mode_ = Mode::None;
  std::error_code error_;
};

// A file written under an exclusive temporary name beside path (owner-only
// while written, then the permissions an ordinary new file gets under the
// umask) and renamed over path by Commit, after flush, sync and close. If
// Commit is not reached the temporary file is removed and path is untouched.
class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile();  // removes the temporary file unless committed
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  bool Open(const std::string& path, std::error_code& ec) noexcept;
  File* file() { return file_.get(); }
  const std::string& temporaryPath() const { return tempPath_; }
  // replace: whether an existing file at path may be replaced; when false
  // and path exists, Commit fails with errc::file_exists and nothing is
  // replaced (the check and the rename are one step where the system has
  // one: renameat2 RENAME_NOREPLACE, link+unlink, MoveFileEx without
  // REPLACE_EXISTING).
  bool Commit(bool replace, std::error_code& ec) noexcept;
  // Removes the temporary file now.
  void Discard() noexcept;

 private:
  std::unique_ptr<File> file_;
  std::string path_;
  std::string tempPath_;
  bool committed_ = false;
};

}  // namespace quorvex::platform
