#include "tar/tar_reader.h"

#include <algorithm>
#include <cstring>
#include <istream>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

namespace quorvex {
namespace {

constexpr std::uint64_t kMaxStreamOffset =
    static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max());

bool HasUstarMagic(const TarHeader& header) {
  return std::memcmp(header.data() + kTarMagicOffset, "ustar", 5) == 0;
}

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

bool IsZeroBlock(const TarHeader& header) {
  return std::all_of(header.begin(), header.end(), [](char c) { return c == '\0'; });
}

// The offset just after the entry whose header is at offset and whose data
// holds size bytes, padding included; saturates instead of wrapping.
std::uint64_t EntryEnd(std::uint64_t offset, std::uint64_t size) {
  const std::uint64_t padded = PaddedToBlock(size);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  if (offset > max - kTarBlockSize || padded > max - kTarBlockSize - offset) return max;
  return offset + kTarBlockSize + padded;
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
  // What extended headers have said about the next entry.
  std::optional<std::string> pendingPath;
  std::optional<std::uint64_t> pendingSize;
  bool pending = false;
  bool pendingTooLong = false;
  for (;;) {
    const std::uint64_t offset = next_;
    // The end of the archive at an entry boundary is a clean end, but not
    // right after an extended header that names an entry still to come.
    if (offset >= length_) {
      if (pending) return Damage(offset);
      done_ = true;
      return false;
    }
    TarHeader header{};
    if (length_ - offset < kTarBlockSize || !ReadAt(offset, header.data(), kTarBlockSize))
      return Damage(offset);
    // A zero block, and so the end-of-archive marker, ends the scan here.
    if (IsZeroBlock(header)) {
      if (pending) return Damage(offset);
      done_ = true;
      return false;
    }
    if (!HasUstarMagic(header) || !TarChecksumMatches(header)) return Damage(offset);
    const char type = header[kTarTypeflagOffset];
    if (type == '\0') {
      done_ = true;
      return false;
    }

    const std::uint64_t size = ParseTarSize(header);
    if (type == kTarTypePax || type == kTarTypeLongName || type == kTarTypePaxGlobal) {
      const std::uint64_t end = EntryEnd(offset, size);
      if (end > length_) return Damage(offset);
      if (type != kTarTypePaxGlobal) {
        pending = true;
        if (size > kMaxExtendedHeaderSize) {
          pendingTooLong = true;
        } else {
          std::string data(static_cast<std::size_t>(size), '\0');
          if (!ReadAt(offset + kTarBlockSize, data.data(), data.size())) return Damage(offset);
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
      }
      next_ = end;
      continue;
    }

    entry = TarEntry{};
    entry.headerOffset = offset;
    entry.header = header;
    entry.extendedPath = std::move(pendingPath);
    entry.extendedSize = pendingSize;
    entry.extendedTooLong = pendingTooLong;
    const std::uint64_t end = EntryEnd(offset, EntryDataSize(entry));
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

std::uint64_t TarEntryEnd(const TarEntry& entry) {
  return EntryEnd(entry.headerOffset, EntryDataSize(entry));
}

bool SeekTarEntryData(std::istream& tar, const TarEntry& entry) {
  return MoveTo(tar, entry.headerOffset + kTarBlockSize);
}

}  // namespace quorvex
