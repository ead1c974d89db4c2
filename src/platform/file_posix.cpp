// POSIX files used through their descriptor, and renames that replace or
// refuse to replace in one step.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <new>

#include "platform/file_posix.h"
#include "platform/output_tree.h"

namespace quorvex::platform {

namespace {

// Wraps a descriptor in a File whose operations are short runs of system calls, and opens, creates
// and renames files by path around it. The path functions refuse a name that is not valid UTF-8 or
// holds a null character, then hand the new descriptor to FileFromDescriptor, which from then on
// answers for closing it. A closed File is one whose fd_ is negative, and reads, writes and
// changes on it fail with bad_file_descriptor. On Linux, Write can also start write-back in steps,
// over a range that Seek and WriteBackAsWritten reset.
std::error_code Invalid() { return std::make_error_code(std::errc::invalid_argument); }
std::error_code Closed() { return std::make_error_code(std::errc::bad_file_descriptor); }

class PosixFile : public File {
 public:
  PosixFile(int fd, bool owned) : fd_(fd), owned_(owned) {}
  // An error from close is lost here. A caller that needs to know of it calls Close first, which
  // leaves fd_ at -1 so that nothing is closed twice.
  ~PosixFile() override {
    if (fd_ >= 0 && owned_) ::close(fd_);
  }

  // Makes one successful read, which may give fewer bytes than asked for. Zero with ec clear means
  // the end of the input (or a size of zero); zero with ec set means failure.
  std::size_t Read(void* buffer, std::size_t size, std::error_code& ec) noexcept override {
    ec.clear();
    if (fd_ < 0) {
      ec = Closed();
      return 0;
    }
    // One call asks for at most 1 GiB, so the count fits ssize_t even where that has 32 bits; a
    // request for 3 GiB needs at least three calls of Read.
    const std::size_t chunk = std::min<std::size_t>(size, 1u << 30);
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, chunk);
      if (n >= 0) return static_cast<std::size_t>(n);
      // EINTR means that a signal came before a byte was read, so trying again loses nothing.
      if (errno != EINTR) {
        ec = LastError();
        return 0;
      }
    }
  }

  // Writes all of data or fails. After a failure some of the bytes may already be in the file, and
  // the count is not reported.
  bool Write(const void* data, std::size_t size, std::error_code& ec) noexcept override {
    ec.clear();
    if (fd_ < 0) {
      ec = Closed();
      return false;
    }
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::write(fd_, p, std::min<std::size_t>(size, 1u << 30));
      if (n < 0) {
        if (errno == EINTR) continue;
        ec = LastError();
        return false;
      }
      // A write that takes nothing without an error would keep this loop turning for good, so it
      // counts as an I/O error.
      if (n == 0) {
        ec = std::make_error_code(std::errc::io_error);
        return false;
      }
      p += n;
      size -= static_cast<std::size_t>(n);
#if defined(__linux__)
      // Written bytes gather until they reach the step, then the kernel is told to start writing
      // that range without waiting for it. From offset 0, three writes of 3 MiB bring unstarted_
      // to 9 MiB, past the 8 MiB step; the range from 0 to 9 MiB is started and started_ moves to
      // 9 MiB. This spreads the disk work that Sync would otherwise wait for at once.
      if (writeBack_) {
        unstarted_ += static_cast<std::uint64_t>(n);
        if (unstarted_ >= kWriteBackStep) {
          // Advisory: a failure here shows again at Sync.
          ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(unstarted_),
                            SYNC_FILE_RANGE_WRITE);
          started_ += unstarted_;
          unstarted_ = 0;
        }
      }
#endif
    }
    return true;
  }

#if defined(__linux__)
  void WriteBackAsWritten() noexcept override {
    writeBack_ = true;
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    // lseek gives -1 where there is no position, as on a pipe, and the range then begins at 0.
    started_ = at > 0 ? static_cast<std::uint64_t>(at) : 0;
    unstarted_ = 0;
  }
#endif

  bool Seek(std::uint64_t offset, std::error_code& ec) noexcept override {
    ec.clear();
    if (fd_ < 0) {
      ec = Closed();
      return false;
    }
    // off_t is signed, so a larger offset would turn negative in the cast below. Where off_t has
    // 32 bits this refuses an offset of 3 GiB.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      ec = Invalid();
      return false;
    }
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
      ec = LastError();
      return false;
    }
#if defined(__linux__)
    // The range has to follow the file position, or later steps would name the wrong bytes. Bytes
    // written before the seek and not yet started are dropped from the count and left to Sync.
    started_ = offset;
    unstarted_ = 0;
#endif
    return true;
  }

  // Gives -1 for a closed file, a failed fstat and whatever is not a regular file, since st_size
  // is no content length for a pipe or terminal.
  std::int64_t Size() noexcept override {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<std::int64_t>(st.st_size);
  }

  bool IsRegular() noexcept override {
    struct stat st {};
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  }

  // Inode numbers repeat between file systems, so only the pair of device and inode tells files
  // apart. On false, id is left as it was.
  bool Identity(FileIdentity& id) noexcept override {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.file = static_cast<std::uint64_t>(st.st_ino);
    return true;
  }

  bool Sync(std::error_code& ec) noexcept override {
    ec.clear();
    if (fd_ < 0) {
      ec = Closed();
      return false;
    }
    if (::fsync(fd_) == 0) return true;
    // Saved at once, because IsRegular below calls fstat, which may change errno.
    const int err = errno;
    // Pipes, terminals and the like have nothing to flush to a device.
    if ((err == EINVAL || err == EROFS || err == ENOTSUP) && !IsRegular()) return true;
    ec = std::error_code(err, std::generic_category());
    return false;
  }

  bool SetMode(std::uint32_t mode, std::error_code& ec) noexcept override {
    ec.clear();
    if (fd_ < 0) {
      ec = Closed();
      return false;
    }
    // The mask keeps the permission, set-id and sticky bits and drops the file type: 0100644
    // becomes 0644. Unlike a mode given to open, this one is not reduced by the umask.
    if (::fchmod(fd_, static_cast<mode_t>(mode & 07777)) != 0) {
      ec = LastError();
      return false;
    }
    return true;
  }

  bool SetModificationTime(std::int64_t seconds, std::error_code& ec) noexcept override {
    ec.clear();
    if (fd_ < 0) {
      ec = Closed();
      return false;
    }
    // Matters where time_t has 32 bits; without it a late date would wrap into another one.
    if (seconds > static_cast<std::int64_t>(std::numeric_limits<time_t>::max()) ||
        seconds < static_cast<std::int64_t>(std::numeric_limits<time_t>::min())) {
      ec = Invalid();
      return false;
    }
    struct timespec times[2];
    times[0].tv_sec = 0;
    // UTIME_OMIT leaves the access time as it is, and tv_sec beside it is ignored.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = 0;
    if (::futimens(fd_, times) != 0) {
      ec = LastError();
      return false;
    }
    return true;
  }

  bool Close(std::error_code& ec) noexcept override {
    ec.clear();
    if (fd_ < 0) return true;
    const int fd = fd_;
    // Cleared before the close, so that neither a second Close nor the destructor closes this
    // number again after another open has been given it.
    fd_ = -1;
    if (!owned_) return true;
    // The descriptor is gone after close, even when it reports EINTR.
    if (::close(fd) != 0 && errno != EINTR) {
      ec = LastError();
      return false;
    }
    return true;
  }

 private:
  int fd_;
  bool owned_;
#if defined(__linux__)
  static constexpr std::uint64_t kWriteBackStep = 8 * 1024 * 1024;
  bool writeBack_ = false;
  std::uint64_t started_ = 0;    // where the range not yet started begins
  std::uint64_t unstarted_ = 0;  // bytes written since
#endif
};

}  // namespace

// Takes over an owned descriptor even on failure: when the allocation throws, it is closed here
// and null returned, so callers must not close it themselves.
std::unique_ptr<File> FileFromDescriptor(int fd, bool owned) {
  try {
    return std::unique_ptr<File>(new PosixFile(fd, owned));
  } catch (...) {
    if (owned) ::close(fd);
    return nullptr;
  }
}

std::unique_ptr<File> OpenForRead(const std::string& path, std::error_code& ec) noexcept {
  ec.clear();
  // c_str() ends at the first null character, so a name with one inside would open a different,
  // shorter path.
  if (!IsValidUtf8(path) || path.find('\0') != std::string::npos) {
    ec = Invalid();
    return nullptr;
  }
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor from programs started later, and O_NOCTTY keeps a terminal
    // from becoming the controlling one. A folder opens here too; IsRegular tells it apart.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    ec = LastError();
    return nullptr;
  }
  auto file = FileFromDescriptor(fd, true);
  if (!file) ec = std::make_error_code(std::errc::not_enough_memory);
  return file;
}

// Not owned, so closing or destroying the File leaves descriptor 0 open for the rest of the
// process.
std::unique_ptr<File> StandardInput() noexcept { return FileFromDescriptor(STDIN_FILENO, false); }

std::unique_ptr<File> StandardOutput() noexcept { return FileFromDescriptor(STDOUT_FILENO, false); }

std::unique_ptr<File> CreateExclusive(const std::string& path, std::error_code& ec) noexcept {
  ec.clear();
  if (!IsValidUtf8(path) || path.find('\0') != std::string::npos || path.empty()) {
    ec = Invalid();
    return nullptr;
  }
  // O_EXCL with O_CREAT also refuses a symbolic link of that name, dangling
  // or not; the descriptor returned is the only way to the file.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, S_IRUSR | S_IWUSR);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    ec = LastError();
    return nullptr;
  }
  auto file = FileFromDescriptor(fd, true);
  // The file was made a moment ago and is still empty; if it stayed, another attempt at the same
  // name would fail because it exists.
  if (!file) {
    ::unlink(path.c_str());
    ec = std::make_error_code(std::errc::not_enough_memory);
  }
  return file;
}

// mode counts only when the file is created, and the umask reduces it. O_APPEND sends each write
// to the current end, whatever Seek did before. O_NOFOLLOW looks at the last part of the path
// only, so links among the folders are still followed.
std::unique_ptr<File> OpenAppendNoFollow(const std::string& path, std::uint32_t mode,
                                         std::error_code& ec) noexcept {
  ec.clear();
  if (!IsValidUtf8(path) || path.find('\0') != std::string::npos || path.empty()) {
    ec = Invalid();
    return nullptr;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // O_NOFOLLOW's ELOOP (EMLINK on some BSDs, EFTYPE on others) says a link.
    ec = errno == ELOOP || errno == EMLINK
             ? std::make_error_code(std::errc::too_many_symbolic_link_levels)
             : LastError();
    return nullptr;
  }
  auto file = FileFromDescriptor(fd, true);
  if (!file) ec = std::make_error_code(std::errc::not_enough_memory);
  return file;
}

// lstat describes a link itself, so a link never shares the identity of its target.
bool IdentityNoFollow(const std::string& path, FileIdentity& id) noexcept {
  if (!IsValidUtf8(path) || path.find('\0') != std::string::npos) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.file = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

namespace {

// Makes a rename durable: the folder that holds the new name is flushed.
void SyncParentFolder(const std::string& path) {
  // "a.txt" gives ".", "/a.txt" gives "/" and "/x/a.txt" gives "/x". Without the case for slash 0
  // the root would come out as an empty name.
  const auto slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string(".") : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The rename has already taken place, so a folder that cannot be opened for reading is passed
  // over.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Tries the one-step kernel call, then a hard link, then a check followed by a rename, going on
// only when the error says that the way before is not supported.
std::error_code RenameWithoutReplacing(const std::string& from, const std::string& to) {
#if defined(SYS_renameat2)
  constexpr unsigned kNoReplace = 1;  // RENAME_NOREPLACE
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), kNoReplace) == 0)
    return {};
  // These errors mean that the kernel or the file system lacks the call or its flag. Others, a
  // taken name among them, are the answer.
  if (errno != ENOSYS && errno != EINVAL && errno != ENOTSUP) return LastError();
#endif
  // A hard link fails when the name exists; then the old name goes.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  const int err = errno;
  // A taken name (EEXIST) ends here. A folder goes on, since link refuses folders with EPERM.
  if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EXDEV)
    return std::error_code(err, std::generic_category());
  // A file system without hard links: the check and the rename are two
  // steps here, the best this system offers.
  struct stat st {};
  // lstat rather than stat, so that a dangling link also counts as a taken name.
  if (::lstat(to.c_str(), &st) == 0) return std::make_error_code(std::errc::file_exists);
  if (::rename(from.c_str(), to.c_str()) != 0) return LastError();
  return {};
}

}  // namespace

std::error_code RenameFile(const std::string& from, const std::string& to, bool replace) noexcept {
  try {
    if (!IsValidUtf8(from) || !IsValidUtf8(to) || from.find('\0') != std::string::npos ||
        to.find('\0') != std::string::npos || from.empty() || to.empty())
      return Invalid();
    std::error_code ec;
    if (replace) {
      if (::rename(from.c_str(), to.c_str()) != 0) ec = LastError();
    } else {
      ec = RenameWithoutReplacing(from, to);
    }
    // Flushed only once the new name is in place; a failure to flush is not reported.
    if (!ec) SyncParentFolder(to);
    return ec;
  } catch (...) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

}  // namespace quorvex::platform
