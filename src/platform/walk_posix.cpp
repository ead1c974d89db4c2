// POSIX status of one walk entry: lstat or stat.
#include <sys/stat.h>

#include <cerrno>

#include "platform/walk.h"

namespace quorvex::platform {

bool StatEntry(const std::string& path, bool followLinks, EntryInfo& info,
               std::error_code& ec) noexcept {
  ec.clear();
  if (!IsValidUtf8(path)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  struct stat st {};
  const int r = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    info.kind = EntryKind::File;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = EntryKind::Folder;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = EntryKind::Link;
  } else {
    info.kind = EntryKind::Other;
  }
  info.size = info.kind == EntryKind::File ? static_cast<std::uint64_t>(st.st_size) : 0;
  info.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  info.mtime = static_cast<std::int64_t>(st.st_mtime);
  info.identity.device = static_cast<std::uint64_t>(st.st_dev);
  info.identity.file = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

}  // namespace quorvex::platform
