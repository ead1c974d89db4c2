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

void TarScanner::NoteDamage(std::uint64_t offset) {
  if (damaged_) return;
  damaged_ = true;
  damageOffset_ = offset;
}

bool TarScanner::Damage(std::uint64_t offset) {
  done_ = true;
  NoteDamage(offset);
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
  bool pendingMalformed = false;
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
        // A zero block ends the scan here, a lone one before more headers
        // too (what the exported jobs have always done).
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
          // A record whose value does not read is left out (the exported
          // rules); one that does not frame fails its entry, and a size
          // beyond 64 bits leaves the next header unknown: damage.
          switch (ApplyTarExtendedHeader(kind, data, pending, kRules)) {
            case TarExtendedStatus::BadSize:
              return Damage(offset);
            case TarExtendedStatus::Malformed:
              pendingMalformed = true;
              NoteDamage(offset);
              break;
            default:
              break;
          }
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
    entry.extendedMalformed = pendingMalformed;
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

std::uint64_t TarEntryEnd(const TarEntry& entry) {
  return EntryEnd(entry.headerOffset, EntryDataSize(entry));
}

bool SeekTarEntryData(std::istream& tar, const TarEntry& entry) {
  return MoveTo(tar, entry.headerOffset + kTarBlockSize);
}

}  // namespace quorvex
