#include "tar/tar_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <istream>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "job/job_control.h"
#include "log/log.h"
#include "platform/file.h"
#include "platform/output_tree.h"
#include "platform/platform.h"

namespace quorvex {
namespace {

// Data passes through one buffer of this size per entry. Larger than a
// block on purpose: fewer system calls, and memory stays bounded.
constexpr std::size_t kCopyBufferSize = 64 * 1024;

constexpr std::uint64_t kMaxStreamOffset =
    static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max());

// Moves the read position of tar to offset. A short step forward (block
// padding, a skipped header) is read over rather than sought, and the
// position it is already at needs nothing, so that the stream's buffer
// serves many small entries in a row.
bool MoveTo(std::istream& tar, std::uint64_t offset) {
  constexpr std::uint64_t kReadOver = 64 * 1024;
  if (offset > kMaxStreamOffset) return false;
  tar.clear();
  const std::streamoff here = tar.tellg();
  if (here >= 0) {
    const std::uint64_t current = static_cast<std::uint64_t>(here);
    if (current == offset) return true;
    if (offset > current && offset - current <= kReadOver) {
      tar.ignore(static_cast<std::streamsize>(offset - current));
      if (tar.good()) return true;
      tar.clear();
    }
  }
  tar.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
  return !tar.fail();
}

// The offset just after the entry whose header is at offset and whose data
// holds size bytes, padding included; saturates instead of wrapping.
std::uint64_t EntryEnd(std::uint64_t offset, std::uint64_t size) {
  const std::uint64_t padded = PaddedToBlock(size);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  if (offset > max - kTarBlockSize || padded > max - kTarBlockSize - offset) return max;
  return offset + kTarBlockSize + padded;
}

// Whether a component of name, with '/' and '\\' both taken as separators,
// is exactly "..".
bool HasParentComponent(const std::string& name) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      if (i - start == 2 && name[start] == '.' && name[start + 1] == '.') return true;
      start = i + 1;
    }
  }
  return false;
}

std::string ArchiveNameOnDisk(std::string name) {
  ReplaceAll(name, ":", kColonToken);
  return name;
}

// A path for the log: as it is when it is valid UTF-8, otherwise with every
// byte of 0x80 and above written as \xNN.
std::string Printable(const std::string& path) {
  if (platform::IsValidUtf8(path)) return path;
  std::string out;
  for (unsigned char c : path) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    }
  }
  return out;
}

int FailEntry(const TarEntry& entry, const std::string& reason) {
  logging::Log(logging::kError, "ExtractTar: cannot extract %s: %s", Printable(entry.path).c_str(),
               reason.c_str());
  return -1;
}

// A file being written below the output folder.
class OutputFile {
 public:
  explicit OutputFile(std::unique_ptr<platform::File> file) : file_(std::move(file)) {}
  bool Write(const char* data, std::size_t size) {
    std::error_code ec;
    return file_->Write(data, size, ec);
  }
  // Closes the file; false when a write failure shows only now.
  bool Close() {
    std::error_code ec;
    return file_->Close(ec);
  }

 private:
  std::unique_ptr<platform::File> file_;
};

std::string Reason(const platform::TreeStatus& status) {
  switch (status.error) {
    case platform::TreeError::None:
      return {};
    case platform::TreeError::Refused:
      return "the name is refused";
    case platform::TreeError::LinkOnPath:
      return "a link is on its path";
    case platform::TreeError::NotFolder:
      return "a file is in the way";
    case platform::TreeError::System:
      break;
  }
  return status.ec ? status.ec.message() : std::string("the system refused it");
}

// The folders and files of the entries, created below the output folder
// without following any link. The folder itself is opened (and created) at
// the first entry, so that an archive without entries creates nothing.
// Each operation returns an empty string on success, else the reason.
class Destination {
 public:
  explicit Destination(const std::string& root) : root_(root) {}

  std::string MakeFolder(const std::string& relative) {
    std::string reason;
    if (!Open(reason)) return reason;
    return Reason(tree_->MakeFolder(relative));
  }

  std::unique_ptr<OutputFile> CreateFile(const std::string& relative, std::string& reason) {
    if (!Open(reason)) return nullptr;
    platform::TreeStatus status;
    std::unique_ptr<platform::File> file =
        tree_->CreateFile(relative, platform::ExistingFile::Replace, status);
    if (!file) {
      reason = Reason(status);
      if (reason.empty()) reason = "cannot be created";
      return nullptr;
    }
    return std::make_unique<OutputFile>(std::move(file));
  }

  bool Identity(const std::string& relative, platform::FileIdentity& id) {
    std::string reason;
    return Open(reason) && tree_->Identity(relative, id);
  }

 private:
  bool Open(std::string& reason) {
    if (tree_) return true;
    if (!openError_.empty()) {
      reason = openError_;
      return false;
    }
    std::error_code ec;
    tree_ = platform::OutputTree::Open(root_, true, ec);
    if (!tree_) {
      openError_ = "the output folder cannot be opened: " + ec.message();
      reason = openError_;
      return false;
    }
    return true;
  }

  std::string root_;
  std::unique_ptr<platform::OutputTree> tree_;
  std::string openError_;
};

// The entry's path relative to the output folder, in its on-disk form
// ('/' between components, colons as the token); false when a component is
// "..".
bool RelativeTarget(const TarEntry& entry, std::string& relative) {
  if (entry.extendedPath) {
    relative = ArchiveNameOnDisk(*entry.extendedPath);
    return !HasParentComponent(relative);
  }
  const std::string name =
      ArchiveNameOnDisk(HeaderField(entry.header, kTarNameOffset, kTarNameLength));
  const std::string prefix =
      ArchiveNameOnDisk(HeaderField(entry.header, kTarPrefixOffset, kTarPrefixLength));
  if (HasParentComponent(prefix) || HasParentComponent(name)) return false;
  relative = prefix.empty() ? name : prefix + "/" + name;
  return true;
}

// Copies the entry's data (as much of it as the archive holds) into out.
// Returns false when a write failed.
bool CopyData(std::istream& tar, const TarEntry& entry, OutputFile& out) {
  const std::uint64_t size = EntryDataSize(entry);
  const std::uint64_t dataOffset = entry.headerOffset + kTarBlockSize;
  if (size == 0) return true;
  if (!MoveTo(tar, dataOffset)) return true;
  std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
  std::uint64_t copied = 0;
  while (copied < size && tar.good()) {
    const std::uint64_t want = std::min<std::uint64_t>(kCopyBufferSize, size - copied);
    tar.read(buffer.get(), static_cast<std::streamsize>(want));
    const std::streamsize got = tar.gcount();
    if (got <= 0) break;
    if (!out.Write(buffer.get(), static_cast<std::size_t>(got))) return false;
    copied += static_cast<std::uint64_t>(got);
    ProgressSet(static_cast<std::int64_t>(dataOffset + copied));
  }
  return true;
}

bool IsProtected(const TarExtractOptions& options, const platform::FileIdentity& id) {
  return std::find(options.protectedFiles.begin(), options.protectedFiles.end(), id) !=
         options.protectedFiles.end();
}

int WriteEntry(std::istream& tar, TarEntry& entry, const std::string& outputFolder,
               Destination& destination, const TarExtractOptions& options) {
  std::string relative;
  const bool allowed = RelativeTarget(entry, relative);
  std::string target = outputFolder + platform::kSeparator + relative;
  // The output folder's own forward slashes are mapped too.
  if (platform::kSeparator != '/')
    std::replace(target.begin(), target.end(), '/', platform::kSeparator);
  entry.path = target;
  if (!allowed) return FailEntry(entry, "a component of its name is \"..\"");
  if (entry.extendedTooLong) return FailEntry(entry, "its extended header is too long");
  if (!platform::IsValidUtf8(target)) return FailEntry(entry, "its name is not valid UTF-8");

  if (entry.header[kTarTypeflagOffset] == kTarTypeFolder) {
    const std::string reason = destination.MakeFolder(relative);
    if (!reason.empty()) return FailEntry(entry, reason);
    return entry.truncated ? FailEntry(entry, "the archive ends inside it") : 0;
  }

  platform::FileIdentity id;
  if (!options.protectedFiles.empty() && destination.Identity(relative, id) &&
      IsProtected(options, id)) {
    return FailEntry(entry, "it is the archive being read");
  }
  std::string reason;
  std::unique_ptr<OutputFile> out = destination.CreateFile(relative, reason);
  if (!out) return FailEntry(entry, reason);
  const bool copied = CopyData(tar, entry, *out);
  const bool closed = out->Close();
  if (!copied || !closed) return FailEntry(entry, "a write failed");
  if (entry.truncated) return FailEntry(entry, "the archive ends inside its data");
  return 0;
}

}  // namespace

TarScanner::TarScanner(std::istream& tar) : tar_(tar) {
  if (!tar_.good()) {
    done_ = true;
    return;
  }
  const std::streamoff start = tar_.tellg();
  tar_.seekg(0, std::ios::end);
  const std::streamoff end = tar_.tellg();
  if (start < 0 || end < start) {
    done_ = true;
    tar_.clear();
    return;
  }
  next_ = static_cast<std::uint64_t>(start);
  length_ = static_cast<std::uint64_t>(end);
}

bool TarScanner::ReadAt(std::uint64_t offset, char* data, std::size_t size) {
  if (!MoveTo(tar_, offset)) return false;
  tar_.read(data, static_cast<std::streamsize>(size));
  return tar_.gcount() == static_cast<std::streamsize>(size);
}

bool TarScanner::Damage(std::uint64_t offset) {
  done_ = true;
  damaged_ = true;
  damageOffset_ = offset;
  tar_.clear();
  return false;
}

bool TarScanner::Next(TarEntry& entry) {
  if (done_) return false;
  constexpr const TarReadRules& kRules = kExportedTarRules;
  // What extended headers have said about the next entry.
  TarExtendedFields pending;
  bool pendingAny = false;
  bool pendingTooLong = false;
  for (;;) {
    const std::uint64_t offset = next_;
    // The end of the archive at an entry boundary is a clean end, but not
    // right after an extended header that names an entry still to come.
    if (offset >= length_) {
      if (pendingAny) return Damage(offset);
      done_ = true;
      return false;
    }
    TarHeader header{};
    if (length_ - offset < kTarBlockSize || !ReadAt(offset, header.data(), kTarBlockSize))
      return Damage(offset);
    switch (ClassifyTarBlock(header)) {
      case TarBlockKind::Zero:
        // A zero block, and so the end-of-archive marker, ends the scan here.
        if (pendingAny) return Damage(offset);
        done_ = true;
        return false;
      case TarBlockKind::Invalid:
        return Damage(offset);
      case TarBlockKind::Header:
        break;
    }
    const char type = header[kTarTypeflagOffset];
    if (kRules.nulTypeflagEnds && type == kTarTypeOldFile) {
      done_ = true;
      return false;
    }

    std::uint64_t size = 0;
    ReadTarSize(header, kRules, size);
    const TarExtendedKind kind = TarExtendedKindOf(type, kRules);
    if (kind != TarExtendedKind::None) {
      const std::uint64_t end = EntryEnd(offset, size);
      if (end > length_) return Damage(offset);
      if (kind != TarExtendedKind::PaxGlobal || kRules.globalHeaderNeedsEntry) pendingAny = true;
      if (kind != TarExtendedKind::PaxGlobal) {
        if (size > kTarMaxExtendedSize) {
          pendingTooLong = true;
        } else {
          std::string data(static_cast<std::size_t>(size), '\0');
          if (!ReadAt(offset + kTarBlockSize, data.data(), data.size())) return Damage(offset);
          // A record that does not frame ends the records, and one whose
          // value does not read is left out (the exported rules).
          ApplyTarExtendedHeader(kind, data, pending, kRules);
        }
      }
      next_ = end;
      continue;
    }

    entry = TarEntry{};
    entry.headerOffset = offset;
    entry.header = header;
    entry.extendedPath = std::move(pending.path);
    entry.extendedSize = pending.size;
    entry.extendedTooLong = pendingTooLong;
    const std::uint64_t end = EntryEnd(offset, TarDataSize(type, EntryDataSize(entry), kRules));
    if (end > length_) {
      // What is there is still written; the scan ends with this entry.
      entry.truncated = true;
      Damage(offset);
    } else {
      next_ = end;
    }
    return true;
  }
}

bool ReadTarHeaders(std::istream& tar, std::vector<TarEntry>& entries) {
  TarScanner scanner(tar);
  TarEntry entry;
  while (scanner.Next(entry)) entries.push_back(std::move(entry));
  tar.clear();
  return !scanner.damaged();
}

namespace {

// One entry; an error raised on the way fails the entry alone.
int ExtractOne(std::istream& tar, TarEntry& entry, const std::string& outputFolder,
               Destination& destination, const TarExtractOptions& options) {
  try {
    return WriteEntry(tar, entry, outputFolder, destination, options);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return FailEntry(entry, e.what());
  }
}

}  // namespace

int ExtractTarEntry(std::istream& tar, TarEntry& entry, const std::string& outputFolder,
                    const TarExtractOptions& options) {
  Destination destination(outputFolder);
  return ExtractOne(tar, entry, outputFolder, destination, options);
}

int ExtractTar(std::istream& tar, const std::string& outputFolder,
               const TarExtractOptions& options) {
  if (outputFolder.empty()) {
    logging::Log(logging::kError, "ExtractTar: no output folder");
    return -1;
  }
  if (!platform::IsValidUtf8(outputFolder)) {
    logging::Log(logging::kError, "ExtractTar: the output folder %s is not valid UTF-8",
                 Printable(outputFolder).c_str());
    return -1;
  }
  TarScanner scanner(tar);
  const std::uint64_t total = scanner.length();
  ProgressBegin(Phase::Unpacking, static_cast<std::int64_t>(total));

  int result = 0;
  Destination destination(outputFolder);
  TarEntry entry;
  while (scanner.Next(entry)) {
    if (ExtractOne(tar, entry, outputFolder, destination, options) != 0) result = -1;
    ProgressSet(static_cast<std::int64_t>(
        std::min(total, EntryEnd(entry.headerOffset, EntryDataSize(entry)))));
    if (StopRequested()) return -4;
  }
  if (scanner.damaged()) {
    logging::Log(logging::kError, "ExtractTar: the archive is damaged at offset %llu",
                 static_cast<unsigned long long>(scanner.damageOffset()));
    result = -1;
  }
  ProgressSet(static_cast<std::int64_t>(total));
  return result;
}

int ExtractTar(const std::string& tarPath, const std::string& outputFolder,
               const TarExtractOptions& options) {
  std::ifstream tar;
  platform::OpenRead(tar, tarPath);
  if (!tar.is_open()) return -1;
  TarExtractOptions withArchive = options;
  platform::FileIdentity id;
  if (platform::GetFileIdentity(tarPath, id)) withArchive.protectedFiles.push_back(id);
  return ExtractTar(tar, outputFolder, withArchive);
}

}  // namespace quorvex
