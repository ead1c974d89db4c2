#include "tar/tar_writer.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <system_error>
#include <utility>

#include "job/job_control.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/walk.h"
#include "tar/tar_stream_writer.h"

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
void BuildEntry(const std::string& fullPath, const std::string& relative, bool isFolder,
                std::uint64_t size, TarEntry& entry) {
  entry = TarEntry{};
  entry.path = fullPath;
  const std::string name = tar::ArchiveName(relative);

  TarHeader& header = entry.header;
  if (isFolder) size = 0;
  PutTarText(header, kTarModeOffset, isFolder ? "000771 " : "000600 ");
  if (PutTarEntryFields(header, name, isFolder, size)) {
    entry.extendedPath = name;
    entry.extendedSize = size;
  }
  PutTarChecksum(header);
}

// Raises for an entry that cannot be archived as a file or a folder, as
// the exported walk always has: with the error that reading its size
// gives (ec when reading it now succeeds).
[[noreturn]] void RaiseUnarchivable(const std::string& path, std::error_code ec) {
  platform::FileSize(path);
  throw std::filesystem::filesystem_error("cannot get file size", platform::ToPath(path), ec);
}

// Walks folder into sources (files and empty folders, sorted) by the
// exported rules: links followed (a link back into its own ancestry is not
// walked again), a folder gets an entry when its listing is empty, the
// files and folders whose identities are in skip (the job's own temporary
// files) left out, each file's size taken, and counted as progress, as it
// is found. A folder whose entries cannot be listed is logged at level 3
// and gets its folder entry; the walk goes on and the result is then false.
// Its files are visited before its folders, the last listed folder first,
// which is the order those log lines come in. A missing input folder, or
// one that is not a folder, has no entries. Raises for a size that cannot
// be read, an entry that is neither a file nor a folder, or a path that is
// not valid UTF-8.
bool WalkSources(const std::string& folder, platform::WalkList& sources,
                 const std::vector<platform::FileIdentity>& skip) {
  if (!platform::IsDirectory(folder)) return true;
  bool listedAll = true;
  platform::WalkOptions options;
  options.followLinks = true;
  options.folderEntries = platform::FolderEntries::NothingListed;
  options.order = platform::VisitOrder::FilesFirst;
  options.recordSizes = true;
  options.leaveOut = skip;
  options.unlisted = [&listedAll](const std::string& path, const std::error_code&) {
    logging::Log(logging::kError, "PackageToTar: cannot list %s", path.c_str());
    listedAll = false;
  };
  options.skipped = [](const std::string& path, platform::SkipReason reason) {
    if (reason == platform::SkipReason::Cycle) return;  // walked already
    // A dangling link, a FIFO: neither a file nor a folder.
    logging::Log(logging::kError, "PackageToTar: cannot archive %s: %s", path.c_str(),
                 platform::SkipReasonText(reason));
    RaiseUnarchivable(path, std::make_error_code(std::errc::not_supported));
  };
  options.fileFound = [](std::uint64_t size) { ProgressAdd(static_cast<std::int64_t>(size)); };
  platform::WalkFailure failure;
  if (!platform::WalkFolder(folder, options, sources, failure)) {
    const bool badName = failure.ec == std::errc::illegal_byte_sequence;
    logging::Log(logging::kError, "PackageToTar: cannot archive %s: %s", failure.path.c_str(),
                 badName ? platform::SkipReasonText(platform::SkipReason::BadName)
                         : failure.ec.message().c_str());
    if (badName) throw platform::Utf8Error("path from the file system is not valid UTF-8");
    RaiseUnarchivable(failure.path, failure.ec);
  }
  return listedAll;
}

// Whether source i goes into the archive: every one except a folder entry
// for apps, apps/<package> or apps/<package>/<domain> (an empty one), at
// which Android's restore stops ("Illegal semantic path").
bool Archived(const platform::WalkList& sources, std::size_t i) {
  return !sources.folder(i) ||
         !tar::IsReservedFolderName(tar::ArchiveName(std::string(sources.name(i))));
}

// The complete entry of source i, from what the walk recorded.
void MakeTarEntry(const std::string& folder, const platform::WalkList& sources, std::size_t i,
                  TarEntry& entry) {
  const std::string relative(sources.name(i));
  BuildEntry(platform::JoinName(folder, relative), relative, sources.folder(i), sources.size(i),
             entry);
}

}  // namespace

bool CollectFolderEntries(const std::string& folder, std::vector<TarEntry>& entries) {
  platform::WalkList sources;
  const bool listedAll = WalkSources(folder, sources, {});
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
int WriteArchive(const std::string& folder, const platform::WalkList& sources, std::ostream& tar,
                 const std::string& tarName, bool complete) {
  // The archive's size, for the progress: one entry at a time, as written.
  std::uint64_t archiveSize = 0;
  TarEntry entry;
  for (std::size_t i = 0; i < sources.count(); ++i) {
    if (!Archived(sources, i)) continue;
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
    if (!Archived(sources, i)) continue;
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
  platform::WalkList sources;
  const bool complete = WalkSources(folder, sources, skip);
  return WriteArchive(folder, sources, tar, tarName, complete);
}

int PackageToTar(const std::string& folder, const std::string& tarPath) {
  ProgressBegin(Phase::Walking, 0);
  platform::WalkList sources;
  const bool complete = WalkSources(folder, sources, {});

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
