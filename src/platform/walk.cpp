#include "platform/walk.h"

#include <algorithm>
#include <filesystem>
#include <utility>

namespace quorvex::platform {
namespace {

// How many entries pass between two checkpoints inside one large folder.
constexpr std::size_t kCheckpointEvery = 256;

// One folder being walked: its listing, how far through it the walk is,
// whether anything beneath it has been archived, and its identity (which a
// followed link must not lead back to).
struct Child {
  std::string path;
  EntryKind kind;
};

struct Frame {
  std::string path;
  std::vector<Child> children;
  std::size_t next = 0;
  bool holdsEntries = false;
  FileIdentity identity;
  bool hasIdentity = false;
};

// The entries of folder with their kinds as the listing tells them (no
// status call per entry where the file system gives the type).
bool List(const std::string& folder, std::vector<Child>& out, std::error_code& ec) {
  namespace fs = std::filesystem;
  fs::directory_iterator it(ToPath(folder), ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // The entry's own queries use the type the listing gave (d_type), so
    // that no status call is made per entry where the file system tells it.
    std::error_code statusError;
    EntryKind kind = EntryKind::Other;
    if (it->is_symlink(statusError)) {
      kind = EntryKind::Link;
    } else if (!statusError && it->is_directory(statusError)) {
      kind = EntryKind::Folder;
    } else if (!statusError && it->is_regular_file(statusError)) {
      kind = EntryKind::File;
    }
    if (statusError) {
      ec = statusError;
      return false;
    }
    out.push_back({JoinName(folder, FromPath(it->path().filename())), kind});
  }
  return !ec;
}

}  // namespace

bool WalkFolder(const std::string& root, const WalkOptions& options,
                std::vector<WalkEntry>& entries, WalkFailure& failure) {
  const auto fail = [&failure](const std::string& path, std::error_code ec) {
    failure.path = path;
    failure.ec = ec;
    return false;
  };
  const auto checkpoint = [&options]() {
    if (options.checkpoint) options.checkpoint();
  };
  const auto skip = [&options](const std::string& path, SkipReason reason) {
    if (options.skipped) options.skipped(path, reason);
  };

  EntryInfo rootInfo;
  std::error_code ec;
  // The caller named the root: a link there is followed.
  if (!StatEntry(root, true, rootInfo, ec)) return fail(root, ec);
  if (rootInfo.kind != EntryKind::Folder)
    return fail(root, std::make_error_code(std::errc::not_a_directory));
  // Every listed path starts with the root joined to its name.
  const std::size_t prefix = JoinName(root, "x").size() - 1;

  std::vector<Frame> stack;
  const auto push = [&](const std::string& path, const EntryInfo& info) {
    Frame frame;
    frame.path = path;
    try {
      List(path, frame.children, ec);
    } catch (const Utf8Error&) {
      ec = std::make_error_code(std::errc::illegal_byte_sequence);
    }
    if (ec) return fail(path, ec);
    frame.identity = info.identity;
    frame.hasIdentity = !(info.identity == FileIdentity{});
    stack.push_back(std::move(frame));
    checkpoint();
    return true;
  };
  if (!push(root, rootInfo)) return false;

  std::size_t sinceCheckpoint = 0;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.children.size()) {
      // A folder with nothing archived beneath it is archived itself, so
      // that it comes back on restore.
      const bool holds = top.holdsEntries;
      std::string path = std::move(top.path);
      stack.pop_back();
      if (stack.empty()) break;
      if (!holds) entries.push_back({path.substr(prefix), true});
      stack.back().holdsEntries = true;
      continue;
    }
    Child next = std::move(top.children[top.next++]);
    const std::string& child = next.path;
    if (++sinceCheckpoint == kCheckpointEvery) {
      sinceCheckpoint = 0;
      checkpoint();
    }
    EntryInfo info;
    info.kind = next.kind;
    if (info.kind == EntryKind::Link) {
      if (!options.followLinks) {
        skip(child, SkipReason::Link);
        continue;
      }
      if (!StatEntry(child, true, info, ec)) {
        // A dangling link, or one that cannot be followed.
        skip(child, SkipReason::Link);
        continue;
      }
    } else if (info.kind == EntryKind::Folder && options.followLinks) {
      // Only a followed link can lead back into the ancestry.
      if (!StatEntry(child, true, info, ec)) return fail(child, ec);
    }
    if (info.kind == EntryKind::File) {
      entries.push_back({child.substr(prefix), false});
      stack.back().holdsEntries = true;
    } else if (info.kind == EntryKind::Folder) {
      const bool known = !(info.identity == FileIdentity{});
      const bool cycle = known && std::any_of(stack.begin(), stack.end(), [&info](const Frame& f) {
                           return f.hasIdentity && f.identity == info.identity;
                         });
      if (cycle) {
        skip(child, SkipReason::Cycle);
        continue;
      }
      if (!push(child, info)) return false;
    } else {
      skip(child, SkipReason::Other);
    }
  }
  // std::string compares bytes as unsigned values; a prefix sorts first.
  std::sort(entries.begin(), entries.end(),
            [](const WalkEntry& a, const WalkEntry& b) { return a.name < b.name; });
  return true;
}

}  // namespace quorvex::platform
