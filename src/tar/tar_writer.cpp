#include "tar/tar_writer.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <system_error>
#include <utility>

#include "job/job_control.h"
#include "log/log.h"
#include "platform/platform.h"

namespace quorvex {
namespace {

// Data passes through one buffer of this size per entry. Larger than a
// block on purpose: fewer system calls, and memory stays bounded.
constexpr std::size_t kCopyBufferSize = 64 * 1024;
const char kZeros[kCopyBufferSize] = {};

constexpr std::uint64_t kArchiveUnit = 10240;  // 20 blocks
constexpr const char* kPaxLeafFolder = "PaxHeader/";

// The relative name: fullPath after folder and the separator that joins
// them (none when folder is empty or ends in one, as JoinName does).
std::string RelativeName(const std::string& folder, const std::string& fullPath) {
  std::size_t skip = std::min(folder.size(), fullPath.size());
  if (!folder.empty() && !platform::IsSeparator(folder.back()) && skip < fullPath.size() &&
      platform::IsSeparator(fullPath[skip])) {
    ++skip;
  }
  return fullPath.substr(skip);
}

void WriteCounted(std::ostream& tar, const char* data, std::size_t size) {
  tar.write(data, static_cast<std::streamsize>(size));
  ProgressAdd(static_cast<std::int64_t>(size));
}

void WriteZeros(std::ostream& tar, std::uint64_t count) {
  while (count > 0 && tar.good()) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, kCopyBufferSize));
    WriteCounted(tar, kZeros, n);
    count -= n;
  }
}

// Copies the recorded size of the entry's source into tar, completing it
// with zero bytes. Returns false, after logging the path, when the source
// could not be opened or ended early.
bool CopySourceData(const TarEntry& entry, std::ostream& tar) {
  const std::uint64_t size = EntryDataSize(entry);
  std::ifstream source;
  platform::OpenRead(source, entry.path);
  const bool opened = source.is_open();
  std::uint64_t written = 0;
  if (opened) {
    std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
    while (written < size && source.good() && tar.good()) {
      const std::uint64_t want = std::min<std::uint64_t>(kCopyBufferSize, size - written);
      source.read(buffer.get(), static_cast<std::streamsize>(want));
      const std::size_t got = static_cast<std::size_t>(source.gcount());
      WriteCounted(tar, buffer.get(), got);
      written += got;
    }
  }
  // A failed write to tar is the caller's to report, not the source's.
  const bool sourceShort = opened && written < size && tar.good();
  WriteZeros(tar, size - written);
  if (!opened) {
    logging::Log(logging::kError, "PackageToTar: cannot open %s", entry.path.c_str());
    return false;
  }
  if (sourceShort) {
    logging::Log(logging::kError, "PackageToTar: %s ended before its recorded size",
                 entry.path.c_str());
    return false;
  }
  return true;
}

std::uint64_t EndPadding(std::uint64_t position) {
  const std::uint64_t pad = (position / kArchiveUnit + 1) * kArchiveUnit - position;
  // Two zero blocks at least end the archive.
  return pad < 2 * kTarBlockSize ? pad + kTarBlockSize : pad;
}

// Fills entry for the source at fullPath (relative: its path below the
// input folder, on-disk form) of the kind and size given.
void BuildEntry(const std::string& fullPath, std::string name, bool isFolder, std::uint64_t size,
                TarEntry& entry) {
  entry = TarEntry{};
  entry.path = fullPath;
  if (platform::kSeparator != '/')
    std::replace(name.begin(), name.end(), platform::kSeparator, '/');
  ReplaceAll(name, kColonToken, ":");

  TarHeader& header = entry.header;
  if (isFolder) size = 0;
  PutTarText(header, kTarModeOffset, isFolder ? "000771 " : "000600 ");
  if (PutTarEntryFields(header, name, isFolder, size)) {
    entry.extendedPath = name;
    entry.extendedSize = size;
  }
  PutTarChecksum(header);
}

}  // namespace

void TarSourceList::Add(const std::string& relative, bool folder, std::uint64_t size) {
  items_.push_back({static_cast<std::uint64_t>(names_.size()),
                    static_cast<std::uint32_t>(relative.size()), folder, size});
  names_ += relative;
}

std::string_view TarSourceList::relative(std::size_t i) const {
  return std::string_view(names_.data() + items_[i].offset, items_[i].length);
}

void TarSourceList::Sort() {
  // Bytes compare as unsigned values and a prefix sorts first; every full
  // path starts with the same folder, so the relative names decide. Names
  // are unique, so an in-place sort gives the order a stable one would,
  // without a buffer the size of the list.
  std::sort(items_.begin(), items_.end(), [this](const Item& a, const Item& b) {
    return std::string_view(names_.data() + a.offset, a.length) <
           std::string_view(names_.data() + b.offset, b.length);
  });
}

bool WalkFolder(const std::string& folder, TarSourceList& sources,
                const std::vector<platform::FileIdentity>& skip) {
  // A folder still to visit, with the identities of the folders it lies in
  // (itself included), which a link must not lead back into. A folder is
  // listed only when it is visited, so that the stack holds names, not
  // listings.
  struct Pending {
    std::string path;
    std::vector<platform::FileIdentity> ancestry;
  };
  bool listedAll = true;
  const auto withIdentity = [](std::vector<platform::FileIdentity> ancestry,
                               const std::string& path) {
    platform::FileIdentity id;
    if (platform::GetFileIdentity(path, id)) ancestry.push_back(id);
    return ancestry;
  };
  const auto skipped = [&skip](const std::string& path) {
    if (skip.empty()) return false;
    platform::FileIdentity id;
    return platform::GetFileIdentity(path, id) &&
           std::find(skip.begin(), skip.end(), id) != skip.end();
  };

  std::vector<Pending> stack;
  // A missing input folder, or one that is not a folder, has no entries.
  if (platform::IsDirectory(folder)) stack.push_back({folder, withIdentity({}, folder)});
  while (!stack.empty()) {
    const Pending current = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    const std::vector<std::string> children = platform::ListDirectory(current.path, ec);
    if (ec) {
      logging::Log(logging::kError, "PackageToTar: cannot list %s", current.path.c_str());
      listedAll = false;
    }
    // A folder below the input folder with no entries, or whose entries
    // cannot be listed, gets an entry of its own.
    if (children.empty() && current.path != folder) {
      sources.Add(RelativeName(folder, current.path), true, 0);
      continue;
    }
    for (const std::string& child : children) {
      if (skipped(child)) continue;
      if (platform::IsDirectory(child)) {
        platform::FileIdentity id;
        if (platform::GetFileIdentity(child, id) &&
            std::find(current.ancestry.begin(), current.ancestry.end(), id) !=
                current.ancestry.end()) {
          continue;  // a link back into its own ancestry: walked already
        }
        stack.push_back({child, withIdentity(current.ancestry, child)});
        continue;
      }
      const std::uint64_t size = platform::FileSize(child);
      ProgressAdd(static_cast<std::int64_t>(size));
      sources.Add(RelativeName(folder, child), false, size);
    }
  }
  sources.Sort();
  return listedAll;
}

void MakeTarEntry(const std::string& folder, const TarSourceList& sources, std::size_t i,
                  TarEntry& entry) {
  const std::string relative(sources.relative(i));
  BuildEntry(platform::JoinName(folder, relative), relative, sources.folder(i), sources.size(i),
             entry);
}

bool CollectFolderEntries(const std::string& folder, std::vector<TarEntry>& entries) {
  TarSourceList sources;
  const bool listedAll = WalkFolder(folder, sources, {});
  for (std::size_t i = 0; i < sources.count(); ++i) {
    TarEntry entry;
    MakeTarEntry(folder, sources, i, entry);
    entries.push_back(std::move(entry));
  }
  return listedAll;
}

void MakeTarHeader(const std::string& folder, const std::string& fullPath, TarEntry& entry) {
  const bool isFolder = platform::IsDirectory(fullPath);
  const std::uint64_t size = isFolder ? 0 : platform::FileSize(fullPath);
  BuildEntry(fullPath, RelativeName(folder, fullPath), isFolder, size, entry);
}

std::string MakePaxHeader(const TarEntry& entry) {
  if (!entry.extendedPath) return {};
  const std::string& name = *entry.extendedPath;
  const std::string records =
      MakePaxRecord("size", std::to_string(EntryDataSize(entry))) + MakePaxRecord("path", name);

  // Laid out on the entry's own header: name "PaxHeader/<leaf>" (cut to
  // leave a NUL, at a character boundary), the entry's prefix, typeflag
  // "x" and the records' size.
  TarHeader header = entry.header;
  std::memset(header.data() + kTarNameOffset, 0, kTarNameLength);
  const std::size_t slash = name.rfind('/');
  std::string leafName = kPaxLeafFolder + name.substr(slash == std::string::npos ? 0 : slash + 1);
  std::size_t cut = std::min(leafName.size(), kTarNameLength - 1);
  while (cut < leafName.size() && cut > 0 &&
         (static_cast<unsigned char>(leafName[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  leafName.resize(cut);
  PutTarText(header, kTarNameOffset, leafName);
  header[kTarTypeflagOffset] = kTarTypePax;
  PutTarOctal(header, kTarSizeOffset, kTarSizeLength - 1, records.size());
  PutTarChecksum(header);

  std::string block(header.data(), header.size());
  block += records;
  block.resize(kTarBlockSize + PaddedToBlock(records.size()), '\0');
  return block;
}

int WriteTarEntry(TarEntry& entry, std::ostream& tar) {
  tar.clear();
  tar.seekp(0, std::ios::end);
  const std::string pax = MakePaxHeader(entry);
  if (!pax.empty()) WriteCounted(tar, pax.data(), pax.size());
  WriteCounted(tar, entry.header.data(), entry.header.size());
  // The kind recorded by the walk decides: a file that has since become a
  // folder still gets its recorded size of data, so the archive stays
  // consistent.
  bool dataComplete = true;
  if (entry.header[kTarTypeflagOffset] != kTarTypeFolder) dataComplete = CopySourceData(entry, tar);
  const std::streamoff position = tar.tellp();
  if (position >= 0) {
    WriteZeros(tar, (kTarBlockSize - static_cast<std::uint64_t>(position) % kTarBlockSize) %
                        kTarBlockSize);
  }
  return dataComplete && tar.good() ? 0 : -1;
}

bool FinishTarArchive(std::ostream& tar) {
  tar.clear();
  tar.seekp(0, std::ios::end);
  const std::streamoff position = tar.tellp();
  if (position < 0) return false;
  WriteZeros(tar, EndPadding(static_cast<std::uint64_t>(position)));
  return tar.good();
}

namespace {

// Writes the walked sources into tar; complete says whether nothing was lost
// so far. 0, -1 or -4 as PackageToTar.
int WriteArchive(const std::string& folder, const TarSourceList& sources, std::ostream& tar,
                 const std::string& tarName, bool complete) {
  // The archive's size, for the progress: one entry at a time, as written.
  std::uint64_t archiveSize = 0;
  TarEntry entry;
  for (std::size_t i = 0; i < sources.count(); ++i) {
    MakeTarEntry(folder, sources, i, entry);
    archiveSize += MakePaxHeader(entry).size() + kTarBlockSize;
    if (!sources.folder(i)) archiveSize += PaddedToBlock(sources.size(i));
  }
  archiveSize += EndPadding(archiveSize);
  ProgressBegin(Phase::Archiving, static_cast<std::int64_t>(archiveSize));

  bool writeFailed = false;
  const auto noteWriteFailure = [&]() {
    if (writeFailed) return;
    writeFailed = true;
    logging::Log(logging::kError, "PackageToTar: cannot write %s", tarName.c_str());
  };
  for (std::size_t i = 0; i < sources.count(); ++i) {
    MakeTarEntry(folder, sources, i, entry);
    if (WriteTarEntry(entry, tar) != 0) complete = false;
    if (!tar.good()) noteWriteFailure();
    if (StopRequested()) {
      tar.flush();
      return -4;
    }
  }
  if (!FinishTarArchive(tar)) noteWriteFailure();
  tar.flush();
  if (!tar.good()) noteWriteFailure();
  return complete && !writeFailed ? 0 : -1;
}

}  // namespace

int PackageToTar(const std::string& folder, std::ostream& tar, const std::string& tarName,
                 const std::vector<platform::FileIdentity>& skip) {
  ProgressBegin(Phase::Walking, 0);
  TarSourceList sources;
  const bool complete = WalkFolder(folder, sources, skip);
  return WriteArchive(folder, sources, tar, tarName, complete);
}

int PackageToTar(const std::string& folder, const std::string& tarPath) {
  ProgressBegin(Phase::Walking, 0);
  TarSourceList sources;
  const bool complete = WalkFolder(folder, sources, {});

  std::ofstream tar;
  // A file that exists and is empty (a temporary file just created) is
  // opened without truncation, which keeps ext4 from writing it out on
  // close.
  if (platform::IsRegularFile(tarPath) && platform::FileSize(tarPath) == 0)
    platform::OpenWriteEmpty(tar, tarPath);
  else
    platform::OpenWrite(tar, tarPath);
  if (!tar.is_open()) return -1;
  const int r = WriteArchive(folder, sources, tar, tarPath, complete);
  tar.close();
  if (r == 0 && tar.fail()) {
    logging::Log(logging::kError, "PackageToTar: cannot write %s", tarPath.c_str());
    return -1;
  }
  return r;
}

}  // namespace quorvex
