#include "tar/tar_reader.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <istream>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "job/job_control.h"
#include "platform/platform.h"

namespace quorvex {
namespace {

// Data passes through one buffer of this size per entry. Larger than a
// block on purpose: fewer system calls, and memory stays bounded.
constexpr std::size_t kCopyBufferSize = 64 * 1024;

// Extended headers are read into memory; real ones hold a few records. A
// larger one is skipped unread, so that a damaged size cannot exhaust
// memory.
constexpr std::uint64_t kMaxExtendedHeaderSize = 1024 * 1024;

constexpr std::uint64_t kMaxStreamOffset =
    static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max());

bool HasUstarMagic(const TarHeader& header) {
  return std::memcmp(header.data() + kTarMagicOffset, "ustar", 5) == 0;
}

// Reads up to size bytes (fewer when the archive ends first).
std::string ReadData(std::istream& tar, std::uint64_t size) {
  std::string data(static_cast<std::size_t>(size), '\0');
  tar.read(data.data(), static_cast<std::streamsize>(size));
  data.resize(static_cast<std::size_t>(tar.gcount()));
  return data;
}

bool ParseDecimal(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  std::uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

// Applies the "path" and "size" records of pax data, each record being
// "<length> <key>=<value>\n" with the length counting the whole record. An
// empty value withdraws the record, as pax defines. Parsing ends at the
// first malformed record.
void ApplyPaxRecords(const std::string& data, std::optional<std::string>& path,
                     std::optional<std::uint64_t>& size) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t space = data.find(' ', pos);
    if (space == std::string::npos) return;
    std::uint64_t length = 0;
    if (!ParseDecimal(std::string_view(data).substr(pos, space - pos), length)) return;
    if (length > data.size() - pos || length < space - pos + 2) return;
    const std::size_t end = pos + static_cast<std::size_t>(length);
    if (data[end - 1] != '\n') return;
    const std::string_view record(data.data() + space + 1, end - 1 - (space + 1));
    const std::size_t equals = record.find('=');
    if (equals == std::string_view::npos) return;
    const std::string_view key = record.substr(0, equals);
    const std::string_view value = record.substr(equals + 1);
    if (key == "path") {
      if (value.empty())
        path.reset();
      else
        path = std::string(value);
    } else if (key == "size") {
      std::uint64_t parsed = 0;
      if (value.empty())
        size.reset();
      else if (ParseDecimal(value, parsed))
        size = parsed;
    }
    pos = end;
  }
}

// Seeks to the block after the data of the entry whose header is at
// headerOffset; false when that position is beyond what a stream offset
// can hold.
bool SeekPastData(std::istream& tar, std::uint64_t headerOffset, std::uint64_t size) {
  const std::uint64_t dataOffset = headerOffset + kTarBlockSize;
  const std::uint64_t padded = PaddedToBlock(size);
  if (dataOffset > kMaxStreamOffset || padded > kMaxStreamOffset - dataOffset) return false;
  tar.seekg(static_cast<std::streamoff>(dataOffset + padded), std::ios::beg);
  return !tar.fail();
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

}  // namespace

void ReadTarHeaders(std::istream& tar, std::vector<TarEntry>& entries) {
  // What extended headers have said about the next entry.
  std::optional<std::string> pendingPath;
  std::optional<std::uint64_t> pendingSize;
  while (tar.good()) {
    TarEntry entry;
    const std::streamoff offset = tar.tellg();
    if (offset < 0) break;
    entry.headerOffset = static_cast<std::uint64_t>(offset);
    // A read cut short leaves the rest of the block zero.
    tar.read(entry.header.data(), static_cast<std::streamsize>(kTarBlockSize));
    // A zero block, and so the end-of-archive marker, ends the scan here.
    if (!HasUstarMagic(entry.header)) break;
    const char type = entry.header[kTarTypeflagOffset];
    if (type == '\0') break;

    std::uint64_t size = ParseTarSize(entry.header);
    const bool isExtendedHeader =
        type == kTarTypePax || type == kTarTypePaxGlobal || type == kTarTypeLongName;
    if (type == kTarTypePax || type == kTarTypeLongName) {
      if (tar.good() && size <= kMaxExtendedHeaderSize) {
        const std::string data = ReadData(tar, size);
        if (type == kTarTypePax) {
          ApplyPaxRecords(data, pendingPath, pendingSize);
        } else {
          std::string name = data.substr(0, data.find('\0'));
          if (name.empty())
            pendingPath.reset();
          else
            pendingPath = std::move(name);
        }
      }
    } else if (!isExtendedHeader) {
      entry.extendedPath = std::exchange(pendingPath, std::nullopt);
      entry.extendedSize = std::exchange(pendingSize, std::nullopt);
      size = EntryDataSize(entry);
    }

    const bool sought = tar.good() && SeekPastData(tar, entry.headerOffset, size);
    if (!isExtendedHeader) entries.push_back(std::move(entry));
    if (!sought) break;
  }
  tar.clear();
}

int ExtractTarEntry(std::istream& tar, TarEntry& entry, const std::string& outputFolder) {
  std::string target = outputFolder + platform::kSeparator;
  if (entry.extendedPath) {
    const std::string name = ArchiveNameOnDisk(*entry.extendedPath);
    if (HasParentComponent(name)) return -1;
    target += name;
  } else {
    const std::string name =
        ArchiveNameOnDisk(HeaderField(entry.header, kTarNameOffset, kTarNameLength));
    const std::string prefix =
        ArchiveNameOnDisk(HeaderField(entry.header, kTarPrefixOffset, kTarPrefixLength));
    if (HasParentComponent(prefix) || HasParentComponent(name)) return -1;
    if (!prefix.empty()) target += prefix + platform::kSeparator;
    target += name;
  }
  // The output folder's own forward slashes are mapped too.
  if (platform::kSeparator != '/')
    std::replace(target.begin(), target.end(), '/', platform::kSeparator);
  entry.path = target;

  if (entry.header[kTarTypeflagOffset] == kTarTypeFolder) {
    // A folder that is already there (made for an earlier file, or by an
    // earlier run) is what the entry asks for.
    platform::CreateDirectories(target);
    return 0;
  }

  const std::string parent = platform::ParentPath(target);
  if (!parent.empty() && !platform::IsDirectory(parent)) platform::CreateDirectories(parent);
  std::ofstream out;
  platform::OpenWrite(out, target);
  if (!out.is_open()) return -1;

  const std::uint64_t size = EntryDataSize(entry);
  const std::uint64_t dataOffset = entry.headerOffset + kTarBlockSize;
  tar.clear();
  tar.seekg(static_cast<std::streamoff>(dataOffset), std::ios::beg);
  std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
  std::uint64_t copied = 0;
  while (copied < size && tar.good() && out.good()) {
    const std::uint64_t want = std::min<std::uint64_t>(kCopyBufferSize, size - copied);
    tar.read(buffer.get(), static_cast<std::streamsize>(want));
    const std::streamsize got = tar.gcount();
    out.write(buffer.get(), got);
    copied += static_cast<std::uint64_t>(got);
    ProgressSet(static_cast<std::int64_t>(dataOffset + copied));
  }
  // An archive that ends inside the data leaves the bytes that were there;
  // only a failed write (also one that shows when closing) fails the entry.
  const bool writeFailed = !out.good();
  out.close();
  return writeFailed || out.fail() ? -1 : 0;
}

int ExtractTar(const std::string& tarPath, const std::string& outputFolder) {
  std::ifstream tar;
  platform::OpenRead(tar, tarPath);
  if (!tar.is_open()) return -1;
  std::uint64_t total = 0;
  try {
    total = platform::FileSize(tarPath);
  } catch (const std::filesystem::filesystem_error&) {
    total = 0;  // progress without a total
  }
  ProgressBegin(Phase::Unpacking, static_cast<std::int64_t>(total));

  std::vector<TarEntry> entries;
  ReadTarHeaders(tar, entries);
  int result = 0;
  for (TarEntry& entry : entries) {
    if (ExtractTarEntry(tar, entry, outputFolder) != 0) result = -1;
    const std::uint64_t start = std::min(total, entry.headerOffset + kTarBlockSize);
    const std::uint64_t end = start + std::min(PaddedToBlock(EntryDataSize(entry)), total - start);
    ProgressSet(static_cast<std::int64_t>(end));
    if (StopRequested()) return -4;
  }
  ProgressSet(static_cast<std::int64_t>(total));
  return result;
}

}  // namespace quorvex
