// Windows status of one walk entry, through std::filesystem.
#include <chrono>

#include "platform/walk.h"

namespace fs = std::filesystem;

namespace quorvex::platform {

bool StatEntry(const std::string& path, bool followLinks, EntryInfo& info,
               std::error_code& ec) noexcept {
  ec.clear();
  try {
    const fs::path p = ToPath(path);
    const fs::file_status status = followLinks ? fs::status(p, ec) : fs::symlink_status(p, ec);
    if (ec) return false;
    switch (status.type()) {
      case fs::file_type::regular:
        info.kind = EntryKind::File;
        break;
      case fs::file_type::directory:
        info.kind = EntryKind::Folder;
        break;
      case fs::file_type::symlink:
        info.kind = EntryKind::Link;
        break;
      case fs::file_type::not_found:
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return false;
      default:
        info.kind = EntryKind::Other;
        break;
    }
    info.size = info.kind == EntryKind::File ? static_cast<std::uint64_t>(fs::file_size(p, ec)) : 0;
    if (ec) return false;
    info.mode = static_cast<std::uint32_t>(status.permissions()) & 07777u;
    const auto written = fs::last_write_time(p, ec);
    if (ec) return false;
    // The file clock's epoch differs from 1970: carry the time over through
    // the distance from now on both clocks.
    const auto since = written - fs::file_time_type::clock::now();
    const auto system = std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(since);
    info.mtime =
        std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
    if (info.kind == EntryKind::Folder && !GetFileIdentity(path, info.identity)) {
      info.identity = FileIdentity{};
    }
    return true;
  } catch (const std::exception&) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
}

}  // namespace quorvex::platform
