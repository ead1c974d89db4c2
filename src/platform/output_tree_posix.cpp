// The output tree on POSIX: every folder and file is reached from the root's
// descriptor one component at a time with openat and O_NOFOLLOW, so no link
// on the way or at the target is ever followed. The descriptors of the last
// folders used are kept: entries come in archive order, and consecutive
// entries mostly share their folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/file_posix.h"
#include "platform/output_tree.h"

namespace quorvex::platform {

std::uint32_t ProcessUmask() noexcept {
  // Linux tells the umask without changing it.
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned value = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status))
      found = std::sscanf(line, "Umask: %o", &value) == 1;
    std::fclose(status);
    if (found) return value & 0777u;
  }
  // Elsewhere it is read by setting it: briefly to the strictest value, so a
  // file another thread creates meanwhile is never more open than meant.
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  const mode_t old = ::umask(077);
  ::umask(old);
  return static_cast<std::uint32_t>(old) & 0777u;
}

namespace {

#ifdef O_PATH
// A folder on the way is only searched, never read: it need not be readable.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif
// Folders kept open along the last path used.
constexpr std::size_t kCachedDepth = 64;
// Tries of a step that another process keeps changing under us.
constexpr int kAttempts = 8;

TreeStatus Status(TreeError error, int err) {
  TreeStatus status;
  status.error = error;
  if (err != 0) status.ec = std::error_code(err, std::generic_category());
  return status;
}

TreeStatus SystemError(int err) { return Status(TreeError::System, err); }

// Why name under at could not be opened as a folder (err from openat).
TreeStatus Classify(int at, const char* name, int err) {
  struct stat st {};
  if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return Status(TreeError::LinkOnPath, err);
    if (!S_ISDIR(st.st_mode)) return Status(TreeError::NotFolder, err);
  }
  return SystemError(err);
}

bool IsLinkErrno(int err) { return err == ELOOP || err == EMLINK || err == ENOTDIR; }

class PosixOutputTree : public OutputTree {
 public:
  PosixOutputTree(std::string root, int fd) : root_(std::move(root)), rootFd_(fd) {
    fds_.reserve(kCachedDepth);
    names_.reserve(kCachedDepth);
  }
  ~PosixOutputTree() override {
    for (const int fd : fds_) ::close(fd);
    ::close(rootFd_);
  }

  TreeStatus MakeFolder(std::string_view relative) noexcept override {
    std::vector<std::string> parts;
    TreeStatus status = Components(relative, parts);
    if (!status) return status;
    Folder folder;
    return OpenFolder(parts, parts.size(), true, folder);
  }

  std::unique_ptr<File> CreateFile(std::string_view relative, ExistingFile existing,
                                   TreeStatus& status) noexcept override {
    std::vector<std::string> parts;
    Folder parent;
    status = OpenParentOf(relative, parts, parent);
    if (!status) return nullptr;
    const int fd = CreateIn(parent.fd, parts.back().c_str(), existing, status);
    if (fd < 0) return nullptr;
    auto file = FileFromDescriptor(fd, true);
    if (!file) status = SystemError(ENOMEM);
    return file;
  }

  std::unique_ptr<File> CreateNew(std::string_view relative, std::uint32_t mode, bool& exact,
                                  TreeStatus& status) noexcept override {
    exact = false;
    std::vector<std::string> parts;
    Folder parent;
    status = OpenParentOf(relative, parts, parent);
    if (!status) return nullptr;
    const mode_t bits = static_cast<mode_t>(mode & 0777);
    const int fd = CreateIn(parent.fd, parts.back().c_str(), ExistingFile::Keep, status, bits);
    if (fd < 0) return nullptr;
    // Reading the bits back costs far less than setting them: a change of
    // mode writes the inode.
    struct stat st {};
    exact = ::fstat(fd, &st) == 0 && (st.st_mode & 07777) == bits;
    auto file = FileFromDescriptor(fd, true);
    if (!file) status = SystemError(ENOMEM);
    return file;
  }

  std::unique_ptr<File> CreateBeside(std::string_view relative, std::string& temporary,
                                     TreeStatus& status) noexcept override {
    temporary.clear();
    std::vector<std::string> parts;
    Folder parent;
    status = OpenParentOf(relative, parts, parent);
    if (!status) return nullptr;
    const char* name = parts.back().c_str();
    int fd = -1;
    for (int attempt = 0; attempt < kAttempts && fd < 0; ++attempt) {
      // Keep fails with EEXIST for any file there, and as CreateFile does
      // for a link.
      fd = CreateIn(parent.fd, name, ExistingFile::Keep, status);
      if (fd >= 0) break;
      if (status.error != TreeError::System || status.ec != std::errc::file_exists) return nullptr;
      struct stat st {};
      if (::fstatat(parent.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone meanwhile: create it
        status = SystemError(errno);
        return nullptr;
      }
      if (S_ISLNK(st.st_mode)) {
        status = Status(TreeError::LinkOnPath, EEXIST);
        return nullptr;
      }
      if (S_ISDIR(st.st_mode)) {
        status = SystemError(EISDIR);
        return nullptr;
      }
      fd = CreateTemporary(parent.fd, temporary, status);
      if (fd < 0) return nullptr;
      if (S_ISREG(st.st_mode)) (void)::fchmod(fd, st.st_mode & 0777);
    }
    if (fd < 0) {
      status = SystemError(EAGAIN);
      return nullptr;
    }
    status = {};
    auto file = FileFromDescriptor(fd, true);
    if (!file) {
      status = SystemError(ENOMEM);
      if (!temporary.empty()) ::unlinkat(parent.fd, temporary.c_str(), 0);
    }
    return file;
  }

  TreeStatus CommitBeside(std::string_view relative,
                          const std::string& temporary) noexcept override {
    if (temporary.empty()) return {};
    std::vector<std::string> parts;
    TreeStatus status = Components(relative, parts);
    if (!status || parts.empty()) return status ? Status(TreeError::Refused, EINVAL) : status;
    Folder parent;
    status = OpenFolder(parts, parts.size() - 1, false, parent);
    if (!status) return status;
    // The name itself is replaced, whatever took it meanwhile (a link is
    // not followed); a folder there refuses.
    if (::renameat(parent.fd, temporary.c_str(), parent.fd, parts.back().c_str()) != 0) {
      const int err = errno;
      ::unlinkat(parent.fd, temporary.c_str(), 0);
      return SystemError(err);
    }
    return status;
  }

  void DiscardBeside(std::string_view relative, const std::string& temporary) noexcept override {
    if (temporary.empty()) return;
    std::vector<std::string> parts;
    if (!Components(relative, parts) || parts.empty()) return;
    Folder parent;
    if (!OpenFolder(parts, parts.size() - 1, false, parent)) return;
    ::unlinkat(parent.fd, temporary.c_str(), 0);
  }

  TreeStatus SetMetadata(std::string_view relative, std::uint32_t mode, bool setMode,
                         std::int64_t mtime, bool setTime) noexcept override {
    std::vector<std::string> parts;
    TreeStatus status = Components(relative, parts);
    if (!status) return status;
    if (setTime && (mtime > static_cast<std::int64_t>(std::numeric_limits<time_t>::max()) ||
                    mtime < static_cast<std::int64_t>(std::numeric_limits<time_t>::min())))
      return SystemError(EINVAL);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(mtime);
    times[1].tv_nsec = 0;
    const mode_t bits = static_cast<mode_t>(mode & 07777);
    if (parts.empty()) {
      // The root itself, through the descriptor that named it.
      if (setMode && ::fchmod(rootFd_, bits) != 0) return SystemError(errno);
      if (setTime && ::futimens(rootFd_, times) != 0) return SystemError(errno);
      return status;
    }
    Folder parent;
    status = OpenFolder(parts, parts.size() - 1, false, parent);
    if (!status) return status;
    const char* name = parts.back().c_str();
    struct stat st {};
    if (::fstatat(parent.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return SystemError(errno);
    if (S_ISLNK(st.st_mode)) return Status(TreeError::LinkOnPath, ELOOP);
    if (setMode && ::fchmodat(parent.fd, name, bits, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err != ENOTSUP && err != EOPNOTSUPP && err != ENOSYS && err != EINVAL)
        return SystemError(err);
      // No fchmodat without following here: through a descriptor opened
      // without following instead.
      const int fd =
          ::openat(parent.fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) {
        const int openErr = errno;
        return (openErr == ELOOP || openErr == EMLINK) ? Status(TreeError::LinkOnPath, openErr)
                                                       : SystemError(openErr);
      }
      const bool ok = ::fchmod(fd, bits) == 0;
      const int chmodErr = errno;
      ::close(fd);
      if (!ok) return SystemError(chmodErr);
    }
    if (setTime && ::utimensat(parent.fd, name, times, AT_SYMLINK_NOFOLLOW) != 0)
      return SystemError(errno);
    return status;
  }

  bool Identity(std::string_view relative, FileIdentity& id) noexcept override {
    std::vector<std::string> parts;
    if (!Components(relative, parts)) return false;
    struct stat st {};
    if (parts.empty()) {
      if (::fstat(rootFd_, &st) != 0) return false;
    } else {
      Folder parent;
      if (!OpenFolder(parts, parts.size() - 1, false, parent)) return false;
      if (::fstatat(parent.fd, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    }
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.file = static_cast<std::uint64_t>(st.st_ino);
    return true;
  }

  const std::string& root() const noexcept override { return root_; }

 private:
  // A folder's descriptor: borrowed (the root or a kept one) or owned.
  struct Folder {
    int fd = -1;
    bool owned = false;
    Folder() = default;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder() {
      if (owned) ::close(fd);
    }
  };

  // Opens the folder name beneath at without following a link, creating it
  // when missing and create is set.
  static TreeStatus Step(int at, const char* name, bool create, int& out) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const int fd = ::openat(at, name, kFolderFlags);
      if (fd >= 0) {
        // O_PATH with O_NOFOLLOW may open a link itself on some systems.
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
          ::close(fd);
          return Classify(at, name, ENOTDIR);
        }
        out = fd;
        return {};
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == ENOENT && create) {
        // Created here or by someone else meanwhile: either way, open it.
        if (::mkdirat(at, name, 0777) == 0 || errno == EEXIST) continue;
        return SystemError(errno);
      }
      if (IsLinkErrno(err)) return Classify(at, name, err);
      return SystemError(err);
    }
    return SystemError(EAGAIN);
  }

  // The folder that holds a file's name, created where missing; the name
  // is parts.back().
  TreeStatus OpenParentOf(std::string_view relative, std::vector<std::string>& parts,
                          Folder& parent) noexcept {
    const TreeStatus status = Components(relative, parts);
    if (!status) return status;
    if (parts.empty()) return Status(TreeError::Refused, EINVAL);
    return OpenFolder(parts, parts.size() - 1, true, parent);
  }

  // The folder of the first count parts, from the longest kept prefix.
  TreeStatus OpenFolder(const std::vector<std::string>& parts, std::size_t count, bool create,
                        Folder& out) noexcept {
    std::size_t kept = 0;
    while (kept < names_.size() && kept < count && names_[kept] == parts[kept]) ++kept;
    while (names_.size() > kept) {
      ::close(fds_.back());
      fds_.pop_back();
      names_.pop_back();
    }
    int at = kept > 0 ? fds_[kept - 1] : rootFd_;
    int owned = -1;  // beyond the kept depth
    for (std::size_t i = kept; i < count; ++i) {
      int fd = -1;
      TreeStatus status = Step(at, parts[i].c_str(), create, fd);
      if (!status) {
        if (owned >= 0) ::close(owned);
        return status;
      }
      if (names_.size() < kCachedDepth && owned < 0) {
        try {
          names_.push_back(parts[i]);
        } catch (...) {
          ::close(fd);
          return SystemError(ENOMEM);
        }
        fds_.push_back(fd);  // capacity reserved
      } else {
        if (owned >= 0) ::close(owned);
        owned = fd;
      }
      at = fd;
    }
    out.fd = at;
    out.owned = owned >= 0;
    return {};
  }

  // A new file of a fresh name beneath the folder at (the name in
  // temporary); returns the descriptor or -1.
  static int CreateTemporary(int at, std::string& temporary, TreeStatus& status) noexcept {
    try {
      for (int attempt = 0; attempt < kAttempts; ++attempt) {
        temporary = BesideName();
        const int fd = CreateIn(at, temporary.c_str(), ExistingFile::Keep, status);
        if (fd >= 0) return fd;
        if (status.error != TreeError::System || status.ec != std::errc::file_exists) break;
      }
    } catch (...) {
      status = SystemError(ENOMEM);
    }
    temporary.clear();
    return -1;
  }

  // Creates name beneath the folder at; returns the descriptor or -1.
  // A new file gets mode under the umask.
  static int CreateIn(int at, const char* name, ExistingFile existing, TreeStatus& status,
                      mode_t mode = 0666) {
    constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      int fd = ::openat(at, name, kCreate, mode);
      if (fd >= 0) return fd;
      int err = errno;
      if (err == EINTR) continue;
      if (err != EEXIST) {
        status =
            (err == ELOOP || err == EMLINK) ? Status(TreeError::LinkOnPath, err) : SystemError(err);
        return -1;
      }
      struct stat st {};
      if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone meanwhile
        status = SystemError(errno);
        return -1;
      }
      if (S_ISLNK(st.st_mode)) {
        status = Status(TreeError::LinkOnPath, EEXIST);
        return -1;
      }
      if (existing == ExistingFile::Keep) {
        status = SystemError(EEXIST);
        return -1;
      }
      if (S_ISDIR(st.st_mode)) {
        status = SystemError(EISDIR);
        return -1;
      }
      if (S_ISREG(st.st_mode)) {
        fd = ::openat(at, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
          err = errno;
          if (err == ENOENT || err == EINTR) continue;
          if (err == ELOOP || err == EMLINK) {
            status = Status(TreeError::LinkOnPath, err);
            return -1;
          }
          if (err != ENXIO) {
            status = SystemError(err);
            return -1;
          }
        } else if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink <= 1) {
          // Only this name leads to the file: truncate it in place.
          if (::ftruncate(fd, 0) != 0) {
            err = errno;
            ::close(fd);
            status = SystemError(err);
            return -1;
          }
          const int flags = ::fcntl(fd, F_GETFL);
          if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
          return fd;
        } else {
          ::close(fd);
        }
      }
      // A file with other names (a hard link), or a special file: this name
      // goes, and a new file takes it, so nothing else is written.
      if (::unlinkat(at, name, 0) != 0 && errno != ENOENT) {
        status = SystemError(errno);
        return -1;
      }
    }
    status = SystemError(EAGAIN);
    return -1;
  }

  std::string root_;
  int rootFd_;
  std::vector<std::string> names_;  // the path of the kept folders
  std::vector<int> fds_;            // their descriptors, outermost first
};

}  // namespace

std::unique_ptr<OutputTree> OutputTree::Open(const std::string& root, bool create,
                                             std::error_code& ec) noexcept {
  ec.clear();
  if (root.empty() || !IsValidUtf8(root) || root.find('\0') != std::string::npos) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return nullptr;
  }
  try {
    if (create) CreateDirectories(root);
  } catch (const std::filesystem::filesystem_error& e) {
    ec = e.code();
    return nullptr;
  } catch (...) {
    ec = std::make_error_code(std::errc::not_enough_memory);
    return nullptr;
  }
  // The root is followed if it is a link: the caller named it.
  int fd;
  do {
    fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    ec = LastError();
    return nullptr;
  }
  try {
    return std::unique_ptr<OutputTree>(new PosixOutputTree(root, fd));
  } catch (...) {
    ::close(fd);
    ec = std::make_error_code(std::errc::not_enough_memory);
    return nullptr;
  }
}

}  // namespace quorvex::platform
