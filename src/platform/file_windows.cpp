// Windows files used through their handle, and renames that replace or
// refuse to replace in one step (MoveFileExW).
#include "platform/file_windows.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/output_tree.h"

namespace quorvex::platform {

namespace {

// Wraps a Windows handle in a File, and opens, creates and renames files by UTF-8 path around it.
// Paths become UTF-16 through WidePath, which throws on bad text, so the noexcept functions catch
// that and return an error code. New handles pass through Wrapped to FileFromHandle, which then
// answers for closing them. Failed calls are read from GetLastError and mapped by WindowsError, so
// that callers can test for portable codes, and that reading has to come before another system
// call can change it.
std::error_code Invalid() { return std::make_error_code(std::errc::invalid_argument); }
std::error_code Closed() { return std::make_error_code(std::errc::bad_file_descriptor); }

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochDifference = 11644473600LL;

class WindowsFile : public File {
 public:
  WindowsFile(HANDLE handle, bool owned) : handle_(handle), owned_(owned) {}
  // Closes what Close has not closed already, and drops the error if that fails.
  ~WindowsFile() override {
    if (open() && owned_) ::CloseHandle(handle_);
  }

  // Makes one ReadFile call, which may give fewer bytes than asked for. Zero with ec clear is the
  // end of the input, whether ReadFile says so by success with no bytes or by one of the two
  // errors below.
  std::size_t Read(void* buffer, std::size_t size, std::error_code& ec) noexcept override {
    ec.clear();
    if (!open()) {
      ec = Closed();
      return 0;
    }
    // The limit is applied before the cast: a size of exactly 4 GiB would otherwise become a DWORD
    // of 0 and look like the end of the file.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(handle_, buffer, chunk, &got, nullptr)) {
      const DWORD err = ::GetLastError();
      // The writer of a pipe went away: the end of the input.
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return 0;
      ec = WindowsError(err);
      return 0;
    }
    return got;
  }

  // Goes on until all of data is written or a call fails; a failure may leave the first part in
  // the file.
  bool Write(const void* data, std::size_t size, std::error_code& ec) noexcept override {
    ec.clear();
    if (!open()) {
      ec = Closed();
      return false;
    }
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      // A DWORD cannot hold larger sizes, so 5 GiB goes out as five calls of 1 GiB when each is
      // taken whole.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
      DWORD wrote = 0;
      if (!::WriteFile(handle_, p, chunk, &wrote, nullptr)) {
        ec = LastWindowsError();
        return false;
      }
      // Success with no progress would repeat without end, so it is turned into an error.
      if (wrote == 0) {
        ec = std::make_error_code(std::errc::io_error);
        return false;
      }
      p += wrote;
      size -= wrote;
    }
    return true;
  }

  bool Seek(std::uint64_t offset, std::error_code& ec) noexcept override {
    ec.clear();
    if (!open()) {
      ec = Closed();
      return false;
    }
    // QuadPart is signed; a larger offset would become negative in the cast. An offset past the
    // end of the file is accepted, and the file grows only at a later write.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) {
      ec = Invalid();
      return false;
    }
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN)) {
      ec = LastWindowsError();
      return false;
    }
    return true;
  }

  // IsRegular also covers the closed handle, so -1 stands for closed, not a regular file, or a
  // failed query.
  std::int64_t Size() noexcept override {
    LARGE_INTEGER size;
    if (!IsRegular() || !::GetFileSizeEx(handle_, &size)) return -1;
    return static_cast<std::int64_t>(size.QuadPart);
  }

  bool IsRegular() noexcept override {
    BY_HANDLE_FILE_INFORMATION info{};
    // The order matters: a closed handle is not passed on, pipes and consoles drop out by type,
    // and only then are the attributes read to rule out folders.
    return open() && ::GetFileType(handle_) == FILE_TYPE_DISK &&
           ::GetFileInformationByHandle(handle_, &info) &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }

  bool Identity(FileIdentity& id) noexcept override {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!open() || !::GetFileInformationByHandle(handle_, &info)) return false;
    id.device = info.dwVolumeSerialNumber;
    // The cast comes before the shift, because shifting a 32-bit value by 32 is undefined. A high
    // part of 1 and a low part of 2 give 4294967298.
    id.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
  }

  bool Sync(std::error_code& ec) noexcept override {
    ec.clear();
    if (!open()) {
      ec = Closed();
      return false;
    }
    if (::FlushFileBuffers(handle_)) return true;
    // Read before GetFileType, which may change the last error.
    const DWORD err = ::GetLastError();
    // Pipes and consoles have nothing to flush to a device.
    if (::GetFileType(handle_) != FILE_TYPE_DISK) return true;
    ec = WindowsError(err);
    return false;
  }

  bool SetMode(std::uint32_t mode, std::error_code& ec) noexcept override {
    ec.clear();
    if (!open()) {
      ec = Closed();
      return false;
    }
    // The present attributes are read first so that hidden, system, archive and the like survive
    // the change.
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(handle_, FileBasicInfo, &basic, sizeof basic)) {
      ec = LastWindowsError();
      return false;
    }
    // Only the owner's write bit has a Windows counterpart: the read-only
    // attribute, for files.
    if (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return true;
    // FILE_ATTRIBUTE_NORMAL is valid only on its own, so it is taken out before the read-only bit
    // is worked out. An archive file (0x20) given mode 0444 ends as 0x21.
    DWORD attributes = basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL);
    if (mode & 0200)
      attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    else
      attributes |= FILE_ATTRIBUTE_READONLY;
    // Zero would tell Windows to leave the attributes alone, and the read-only bit would stay. A
    // file that is only read-only (0x01) given 0644 comes to 0 here and is set to NORMAL instead.
    if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
    if (attributes == basic.FileAttributes) return true;
    FILE_BASIC_INFO change{};  // zero times: left as they are
    change.FileAttributes = attributes;
    if (!::SetFileInformationByHandle(handle_, FileBasicInfo, &change, sizeof change)) {
      ec = LastWindowsError();
      return false;
    }
    return true;
  }

  bool SetModificationTime(std::int64_t seconds, std::error_code& ec) noexcept override {
    ec.clear();
    if (!open()) {
      ec = Closed();
      return false;
    }
    FILETIME time;
    if (!ToFileTime(seconds, time)) {
      ec = Invalid();
      return false;
    }
    // The two null pointers leave the creation and access times as they are.
    if (!::SetFileTime(handle_, nullptr, nullptr, &time)) {
      ec = LastWindowsError();
      return false;
    }
    return true;
  }

  // Closing again succeeds and does nothing. A handle that is not owned is only forgotten.
  bool Close(std::error_code& ec) noexcept override {
    ec.clear();
    if (!open()) return true;
    const HANDLE handle = handle_;
    // Cleared before CloseHandle, so that the destructor does not close the same value again even
    // when this close fails.
    handle_ = INVALID_HANDLE_VALUE;
    if (owned_ && !::CloseHandle(handle)) {
      ec = LastWindowsError();
      return false;
    }
    return true;
  }

  // Shifts the seconds so that they count from 1601, then turns them into ticks of 100
  // nanoseconds. Second 0 gives 116444736000000000 ticks, split into high 0x019DB1DE and low
  // 0xD53E8000. The earliest second accepted, -11644473600, gives tick 0. It is static so that
  // WindowsFileTime can use it without a file.
  static bool ToFileTime(std::int64_t seconds, FILETIME& out) {
    constexpr std::int64_t kMax =
        std::numeric_limits<std::int64_t>::max() / 10000000 - kEpochDifference;
    // Tested before the addition and the product, so neither can overflow; the upper bound also
    // keeps the ticks within a signed 64-bit number.
    if (seconds < -kEpochDifference || seconds > kMax) return false;
    const std::uint64_t ticks = static_cast<std::uint64_t>(seconds + kEpochDifference) * 10000000u;
    out.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    out.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return true;
  }

 private:
  // Both values count as closed because Windows uses both: CreateFileW fails with
  // INVALID_HANDLE_VALUE, while GetStdHandle gives null when the process has no such stream.
  bool open() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE handle_;
  bool owned_;
};

// Call it directly on the result of CreateFileW, since a failed handle is explained by the last
// error. A good handle is owned from here on, and is closed if the File cannot be allocated.
std::unique_ptr<File> Wrapped(HANDLE handle, std::error_code& ec) {
  if (handle == INVALID_HANDLE_VALUE) {
    ec = LastWindowsError();
    return nullptr;
  }
  auto file = FileFromHandle(handle, true);
  if (!file) ec = std::make_error_code(std::errc::not_enough_memory);
  return file;
}

}  // namespace

bool WindowsFileTime(std::int64_t seconds, FILETIME& out) {
  return WindowsFile::ToFileTime(seconds, out);
}

// Does not test the handle, so a closed one gives a File that reports bad_file_descriptor on use.
// An owned handle is closed when the allocation fails, so the caller never has to.
std::unique_ptr<File> FileFromHandle(HANDLE handle, bool owned) {
  try {
    return std::unique_ptr<File>(new WindowsFile(handle, owned));
  } catch (...) {
    if (owned) ::CloseHandle(handle);
    return nullptr;
  }
}

std::unique_ptr<File> OpenForRead(const std::string& path, std::error_code& ec) noexcept {
  ec.clear();
  std::wstring wide;
  try {
    wide = WidePath(path);
  } catch (...) {
    ec = Invalid();
    return nullptr;
  }
  // The wide call stops at the first null character and would open a shorter name than the one
  // given.
  if (wide.find(L'\0') != std::wstring::npos) {
    ec = Invalid();
    return nullptr;
  }
  // All three sharing modes are allowed, so others may write, rename or delete the file while it
  // is read. A folder fails here, because opening one needs FILE_FLAG_BACKUP_SEMANTICS.
  return Wrapped(
      ::CreateFileW(wide.c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr),
      ec);
}

// Not owned: the handle belongs to the process and stays open after this File is gone. Without a
// standard input the File exists but its reads fail as closed.
std::unique_ptr<File> StandardInput() noexcept {
  return FileFromHandle(::GetStdHandle(STD_INPUT_HANDLE), false);
}

std::unique_ptr<File> StandardOutput() noexcept {
  return FileFromHandle(::GetStdHandle(STD_OUTPUT_HANDLE), false);
}

// Unlike OpenForRead this shares for reading only, so while the File is open others cannot open
// the new file for writing or delete it.
std::unique_ptr<File> CreateExclusive(const std::string& path, std::error_code& ec) noexcept {
  ec.clear();
  std::wstring wide;
  try {
    wide = WidePath(path);
  } catch (...) {
    ec = Invalid();
    return nullptr;
  }
  if (wide.empty() || wide.find(L'\0') != std::wstring::npos) {
    ec = Invalid();
    return nullptr;
  }
  // CREATE_NEW fails when any file, folder or link of that name exists; the
  // handle returned is the only way to the file. The folder's security
  // descriptor applies (the user's profile folders are private to the user).
  return Wrapped(::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr),
                 ec);
}

namespace {

// The volume and file index of an open handle, and whether it is a reparse
// point.
bool HandleIdentity(HANDLE handle, FileIdentity& id, bool& reparse) {
  BY_HANDLE_FILE_INFORMATION info{};
  // On failure neither id nor reparse is set, so a caller that reads reparse afterwards has to
  // start it at false.
  if (!::GetFileInformationByHandle(handle, &info)) return false;
  id.device = info.dwVolumeSerialNumber;
  id.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  reparse = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return true;
}

}  // namespace

// The mode is ignored here. Access is asked for with FILE_APPEND_DATA and without FILE_WRITE_DATA,
// which makes each write land at the end whatever Seek did.
std::unique_ptr<File> OpenAppendNoFollow(const std::string& path, std::uint32_t /*mode*/,
                                         std::error_code& ec) noexcept {
  ec.clear();
  std::wstring wide;
  try {
    wide = WidePath(path);
  } catch (...) {
    ec = Invalid();
    return nullptr;
  }
  if (wide.empty() || wide.find(L'\0') != std::wstring::npos) {
    ec = Invalid();
    return nullptr;
  }
  // The reparse point itself is opened, never what it leads to, and then
  // refused. A new file is created only where no name was: OPEN_ALWAYS on a
  // reparse point opens the point.
  const HANDLE handle =
      ::CreateFileW(wide.c_str(), FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    ec = LastWindowsError();
    return nullptr;
  }
  FileIdentity id;
  bool reparse = false;
  // reparse is still false when the query itself failed, and that picks between the two errors.
  // The error is taken before CloseHandle, which could replace it. Reparse points of other kinds,
  // such as mount points, are refused along with links.
  if (!HandleIdentity(handle, id, reparse) || reparse) {
    ec = reparse ? std::make_error_code(std::errc::too_many_symbolic_link_levels)
                 : LastWindowsError();
    ::CloseHandle(handle);
    return nullptr;
  }
  return Wrapped(handle, ec);
}

bool IdentityNoFollow(const std::string& path, FileIdentity& id) noexcept {
  std::wstring wide;
  try {
    wide = WidePath(path);
  } catch (...) {
    return false;
  }
  if (wide.empty() || wide.find(L'\0') != std::wstring::npos) return false;
  // FILE_FLAG_BACKUP_SEMANTICS lets folders be opened as well, and asking only for attributes
  // avoids needing the right to read the content.
  const HANDLE handle = ::CreateFileW(
      wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool reparse = false;
  const bool known = HandleIdentity(handle, id, reparse);
  ::CloseHandle(handle);
  return known;
}

std::error_code RenameFile(const std::string& from, const std::string& to, bool replace) noexcept {
  try {
    const std::wstring wideFrom = WidePath(from), wideTo = WidePath(to);
    if (wideFrom.empty() || wideTo.empty() || wideFrom.find(L'\0') != std::wstring::npos ||
        wideTo.find(L'\0') != std::wstring::npos)
      return Invalid();
    // Without MOVEFILE_REPLACE_EXISTING a taken name fails and comes back as file_exists.
    // MOVEFILE_WRITE_THROUGH holds the return until the move is on disk. Copying is not allowed
    // for, so a move of a file to another volume fails.
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!::MoveFileExW(wideFrom.c_str(), wideTo.c_str(), flags)) return LastWindowsError();
    return {};
  } catch (const Utf8Error&) {
    return Invalid();
  } catch (...) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

}  // namespace quorvex::platform
