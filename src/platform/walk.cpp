#include "platform/walk.h"

#include <algorithm>
#include <filesystem>
#include <utility>

namespace quorvex::platform {
namespace {

// How many entries pass between two checkpoints inside one large folder.
constexpr std::size_t kCheckpointEvery = 256;

using Child = ListedEntry;

// A folder to walk, with its identity when it is known.
struct Pending {
  std::string path;
  FileIdentity identity;
};

// One folder being walked: its listing, how far through it the walk is (or,
// visiting files first, the folders still to visit), whether anything
// beneath it has been archived, and its identity (which a followed link
// must not lead back to).
struct Frame {
  std::string path;
  std::vector<Child> children;
  std::size_t next = 0;
  std::vector<Pending> folders;  // the last listed at the back
  bool listedAny = false;
  bool holdsEntries = false;
  FileIdentity identity;
  bool hasIdentity = false;
};

using Found = std::function<void(std::string name, bool folder, std::uint64_t size)>;

class Walker {
 public:
  Walker(const WalkOptions& options, const Found& found, WalkFailure& failure)
      : options_(options), found_(found), failure_(failure) {}

  bool Run(const std::string& root) {
    EntryInfo rootInfo;
    std::error_code ec;
    // The caller named the root: a link there is followed.
    if (!StatEntry(root, true, rootInfo, ec)) return Fail(root, ec);
    if (rootInfo.kind != EntryKind::Folder)
      return Fail(root, std::make_error_code(std::errc::not_a_directory));
    // Every listed path starts with the root joined to its name.
    prefix_ = JoinName(root, "x").size() - 1;
    if (!Enter({root, rootInfo.identity})) return false;

    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      if (options_.order == VisitOrder::FilesFirst) {
        if (!frame.folders.empty()) {
          Pending next = std::move(frame.folders.back());
          frame.folders.pop_back();
          if (!Enter(std::move(next))) return false;
          continue;
        }
      } else if (frame.next < frame.children.size()) {
        Child next = std::move(frame.children[frame.next++]);
        if (!Visit(next, true)) return false;
        continue;
      }
      Leave();
    }
    return true;
  }

 private:
  bool Fail(const std::string& path, std::error_code ec) {
    failure_.path = path;
    failure_.ec = ec;
    return false;
  }

  void Checkpoint() const {
    if (options_.checkpoint) options_.checkpoint();
  }

  void Skip(const std::string& path, SkipReason reason) const {
    if (options_.skipped) options_.skipped(path, reason);
  }

  void Add(const std::string& path, bool folder, std::uint64_t size) {
    found_(path.substr(prefix_), folder, size);
  }

  bool LeftOut(const std::string& path) const {
    if (options_.leaveOut.empty()) return false;
    FileIdentity id;
    return GetFileIdentity(path, id) &&
           std::find(options_.leaveOut.begin(), options_.leaveOut.end(), id) !=
               options_.leaveOut.end();
  }

  // Lists folder and puts it on the stack; visiting files first, also
  // visits its entries, keeping its folders for later.
  bool Enter(Pending folder) {
    Frame frame;
    frame.path = std::move(folder.path);
    frame.identity = folder.identity;
    frame.hasIdentity = !(folder.identity == FileIdentity{});
    std::error_code ec;
    try {
      ListFolder(frame.path, frame.children, ec);
    } catch (const Utf8Error&) {
      return Fail(frame.path, std::make_error_code(std::errc::illegal_byte_sequence));
    }
    if (ec) {
      if (!options_.unlisted) return Fail(frame.path, ec);
      options_.unlisted(frame.path, ec);
    }
    frame.listedAny = !frame.children.empty();
    stack_.push_back(std::move(frame));
    Checkpoint();
    if (options_.order == VisitOrder::FilesFirst) {
      std::vector<Child> children = std::move(stack_.back().children);
      for (Child& child : children) {
        if (!Visit(child, false)) return false;
      }
    }
    return true;
  }

  // Takes the folder on top of the stack off it, with its own entry when it
  // needs one.
  void Leave() {
    Frame& frame = stack_.back();
    const bool ownEntry = options_.folderEntries == FolderEntries::NothingArchived
                              ? !frame.holdsEntries
                              : !frame.listedAny;
    const std::string path = std::move(frame.path);
    stack_.pop_back();
    if (stack_.empty()) return;  // the root has no entry
    if (ownEntry) Add(path, true, 0);
    stack_.back().holdsEntries = true;
  }

  // One entry of the folder on top of the stack: archived, left out, or a
  // folder to walk (at once when enter, otherwise kept in the frame).
  bool Visit(Child& child, bool enter) {
    if (++sinceCheckpoint_ == kCheckpointEvery) {
      sinceCheckpoint_ = 0;
      Checkpoint();
    }
    if (child.badName) {
      if (!options_.skipBadNames)
        return Fail(child.path, std::make_error_code(std::errc::illegal_byte_sequence));
      Skip(child.path, SkipReason::BadName);
      return true;
    }
    if (LeftOut(child.path)) return true;
    EntryInfo info;
    info.kind = child.kind;
    std::error_code ec;
    if (info.kind == EntryKind::Link) {
      if (!options_.followLinks) {
        Skip(child.path, SkipReason::Link);
        return true;
      }
      if (!StatEntry(child.path, true, info, ec)) {
        // Dangling, or it cannot be followed.
        Skip(child.path, SkipReason::Dangling);
        return true;
      }
    } else if ((info.kind == EntryKind::Folder && options_.followLinks) ||
               (info.kind == EntryKind::File && options_.recordSizes)) {
      // A folder's identity is needed only where links are followed (only a
      // followed link can lead back into the ancestry), a file's size only
      // where it is recorded.
      if (!StatEntry(child.path, options_.followLinks, info, ec)) return Fail(child.path, ec);
    }
    if (info.kind == EntryKind::File) {
      const std::uint64_t size = options_.recordSizes ? info.size : 0;
      Add(child.path, false, size);
      stack_.back().holdsEntries = true;
      if (options_.fileFound) options_.fileFound(size);
      return true;
    }
    if (info.kind != EntryKind::Folder) {
      Skip(child.path, SkipReason::Other);
      return true;
    }
    const bool known = !(info.identity == FileIdentity{});
    const bool cycle = known && std::any_of(stack_.begin(), stack_.end(), [&info](const Frame& f) {
                         return f.hasIdentity && f.identity == info.identity;
                       });
    if (cycle) {
      Skip(child.path, SkipReason::Cycle);
      return true;
    }
    Pending folder{std::move(child.path), info.identity};
    if (enter) return Enter(std::move(folder));
    stack_.back().folders.push_back(std::move(folder));
    return true;
  }

  const WalkOptions& options_;
  const Found& found_;
  WalkFailure& failure_;
  std::size_t prefix_ = 0;
  std::size_t sinceCheckpoint_ = 0;
  std::vector<Frame> stack_;
};

}  // namespace

const char* SkipReasonText(SkipReason reason) noexcept {
  switch (reason) {
    case SkipReason::Link:
      return "a symbolic link";
    case SkipReason::Cycle:
      return "a symbolic link back into a folder that holds it";
    case SkipReason::Dangling:
      return "a symbolic link that leads nowhere";
    case SkipReason::BadName:
      return "its name is not valid UTF-8";
    default:
      return "a FIFO, a socket or a device, not a regular file or a folder";
  }
}

namespace {

void AppendHex(std::string& out, unsigned value, int digits) {
  static const char* const kDigits = "0123456789ABCDEF";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 15];
}

// Bytes: the longest valid sequence each time, else one byte escaped.
[[maybe_unused]] void AppendPrintable(const std::string& native, std::string& out) {
  std::size_t i = 0;
  while (i < native.size()) {
    std::size_t valid = 0;
    for (std::size_t n = 1; n <= 4 && i + n <= native.size(); ++n) {
      if (IsValidUtf8(std::string_view(&native[i], n))) valid = n;
    }
    if (valid > 0) {
      out.append(&native[i], valid);
      i += valid;
    } else {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(native[i]), 2);
      ++i;
    }
  }
}

// UTF-16 units: pairs and single units as UTF-8, an unpaired surrogate
// escaped.
[[maybe_unused]] void AppendPrintable(const std::wstring& native, std::string& out) {
  for (std::size_t i = 0; i < native.size(); ++i) {
    unsigned c = static_cast<unsigned>(native[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < native.size() &&
        static_cast<unsigned>(native[i + 1]) >= 0xDC00 &&
        static_cast<unsigned>(native[i + 1]) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<unsigned>(native[++i]) - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out += "\\u";
      AppendHex(out, c, 4);
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
}

}  // namespace

std::string PrintablePath(const std::string& folder, const std::filesystem::path& name) {
  std::string out;
  AppendPrintable(name.native(), out);
  return JoinName(folder, out);
}

void WalkList::Add(std::string_view name, bool folder, std::uint64_t size) {
  items_.push_back({static_cast<std::uint64_t>(names_.size()),
                    static_cast<std::uint32_t>(name.size()), folder, size});
  names_ += name;
}

std::string_view WalkList::name(std::size_t i) const {
  return std::string_view(names_.data() + items_[i].offset, items_[i].length);
}

void WalkList::SortByName() {
  // std::string_view compares bytes as unsigned values and a prefix sorts
  // first. Names are unique, so an in-place sort gives the order a stable
  // one would, without a buffer the size of the list.
  std::sort(items_.begin(), items_.end(), [this](const Item& a, const Item& b) {
    return std::string_view(names_.data() + a.offset, a.length) <
           std::string_view(names_.data() + b.offset, b.length);
  });
}

bool WalkFolder(const std::string& root, const WalkOptions& options,
                std::vector<WalkEntry>& entries, WalkFailure& failure) {
  const Found found = [&entries](std::string name, bool folder, std::uint64_t size) {
    entries.push_back({std::move(name), folder, size});
  };
  if (!Walker(options, found, failure).Run(root)) return false;
  // std::string compares bytes as unsigned values; a prefix sorts first.
  std::sort(entries.begin(), entries.end(),
            [](const WalkEntry& a, const WalkEntry& b) { return a.name < b.name; });
  return true;
}

bool WalkFolder(const std::string& root, const WalkOptions& options, WalkList& entries,
                WalkFailure& failure) {
  const Found found = [&entries](std::string name, bool folder, std::uint64_t size) {
    entries.Add(name, folder, size);
  };
  if (!Walker(options, found, failure).Run(root)) return false;
  entries.SortByName();
  return true;
}

}  // namespace quorvex::platform
