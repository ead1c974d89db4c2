// The folder walk of packaging: what a tree holds, in archive order.
//
// The walk lists a folder tree without reading any file. It keeps only the
// sorted list of relative names and their kinds; sizes, modes and times are
// looked up again when each entry is archived (StatEntry), so that a file
// that changed in between is noticed then.
//
// Symbolic links are skipped and reported by default, as devices store only
// regular files and folders; with followLinks they are followed, and a link
// that leads back into a folder of its own ancestry (a cycle) is skipped
// and reported. Anything that is neither a regular file nor a folder (a
// FIFO, a socket, a device) is skipped and reported too: reading it could
// block or never end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.h"

namespace quorvex::platform {

enum class EntryKind : std::uint8_t { File, Folder, Link, Other };

struct EntryInfo {
  EntryKind kind = EntryKind::Other;
  std::uint64_t size = 0;  // regular files
  std::uint32_t mode = 0;  // permission bits (07777)
  std::int64_t mtime = 0;  // seconds since 1970, UTC
  FileIdentity identity;
};

// The status of path: of the link itself unless followLinks. false with ec
// when it cannot be told (ec is errc::invalid_argument for invalid UTF-8).
bool StatEntry(const std::string& path, bool followLinks, EntryInfo& info,
               std::error_code& ec) noexcept;

struct WalkEntry {
  std::string name;  // relative to the walked folder, with the native separator
  bool folder = false;
};

enum class SkipReason { Link, Cycle, Other };

struct WalkOptions {
  bool followLinks = false;
  // Called after every folder listed and every few hundred entries; it may
  // raise to end the walk (a cancel), which the walk lets pass.
  std::function<void()> checkpoint;
  // Called for every entry left out, with its full path.
  std::function<void(const std::string& path, SkipReason reason)> skipped;
};

struct WalkFailure {
  std::string path;
  std::error_code ec;
};

// Walks root and fills entries with every regular file and every folder
// below root that holds nothing archived (no file, no folder entry beneath
// it), sorted bytewise by name: a name that is a prefix of another comes
// first. Folders that hold archived entries get none of their own. Returns
// false with failure set when root is not a folder or a folder cannot be
// listed or an entry cannot be examined; entries is then incomplete.
bool WalkFolder(const std::string& root, const WalkOptions& options,
                std::vector<WalkEntry>& entries, WalkFailure& failure);

}  // namespace quorvex::platform
