/*
 * Reads a tar archive front to back from a source that is never sought. Next finishes the previous
 * entry, gathers extended headers into pending fields, fills the entry from them and the header
 * block, and sets remaining_ and padding_, which the data readers then count down. offset_ grows
 * with every byte taken from the source, so that messages can name a position. Damage that leaves
 * the next header unknown throws at once; damage that can be read past goes through Finding, and
 * damage to one entry's extended data travels in that entry's failure.
 */
#include "tar/tar_stream_reader.h"

#include <algorithm>
#include <cstring>

#include "job/job_error.h"
#include "tar/tar_codec.h"

namespace quorvex::tar {
namespace {

using job::Code;
using job::JobError;

constexpr std::size_t kScratch = 32 * 1024;
// One rule set for the whole reader, so the scan after the end frames headers just as Next does.
constexpr const TarReadRules& kRules = kEngineTarRules;

// An unknown typeflag is not an error: it becomes Other, and the entry keeps the raw flag beside
// it.
EntryType TypeOf(char typeflag) {
  switch (typeflag) {
    case kTarTypeFile:
    case kTarTypeOldFile:
    case kTarTypeContiguous:
      return EntryType::File;
    case kTarTypeFolder:
      return EntryType::Folder;
    case kTarTypeSymlink:
      return EntryType::Symlink;
    case kTarTypeHardLink:
      return EntryType::HardLink;
    case kTarTypeFifo:
      return EntryType::Fifo;
    case kTarTypeCharDevice:
      return EntryType::CharDevice;
    case kTarTypeBlockDevice:
      return EntryType::BlockDevice;
    default:
      return EntryType::Other;
  }
}

// uid, gid, the owner's and group's names and the device numbers: a
// field that does not read is 0 (they never decide where data lies).
void ReadOwner(const TarHeader& block, TarExtendedFields& pending, TarStreamEntry& entry) {
  const auto number = [&](std::size_t offset, std::size_t length) {
    std::uint64_t value = 0;
    return ParseTarNumber(block.data() + offset, length, value) ? value : 0;
  };
  // A value from an extended header wins over the ustar field. The names are moved out of pending,
  // so this must run after its last other use.
  entry.uid = pending.uid ? *pending.uid : number(kTarUidOffset, kTarUidLength);
  entry.gid = pending.gid ? *pending.gid : number(kTarGidOffset, kTarGidLength);
  entry.uname = pending.uname ? std::move(*pending.uname)
                              : HeaderField(block, kTarUnameOffset, kTarUnameLength);
  entry.gname = pending.gname ? std::move(*pending.gname)
                              : HeaderField(block, kTarGnameOffset, kTarGnameLength);
  entry.devMajor = number(kTarDevMajorOffset, kTarDevLength);
  entry.devMinor = number(kTarDevMinorOffset, kTarDevLength);
}

std::string At(std::uint64_t offset) { return " (archive offset " + std::to_string(offset) + ")"; }

// Being noreturn, it lets switch cases in Next end with this call and no break.
[[noreturn]] void Damaged(const std::string& what, std::uint64_t offset) {
  throw JobError(Code::Damaged, "damaged archive: " + what + At(offset));
}

}  // namespace

std::string GroupedCount(std::uint64_t n) {
  std::string digits = std::to_string(n);
  // Works from the right, so the positions still to come do not shift: 1234567 becomes 1234,567
  // and then 1,234,567.
  for (std::size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
  return digits;
}

TarStreamReader::TarStreamReader(stream::Source& source, Mode mode)
    : source_(source), mode_(mode) {}

void TarStreamReader::KeepRaw(const void* data, std::size_t size) {
  if (mode_ == Mode::RawCopy) raw_.append(static_cast<const char*>(data), size);
}

void TarStreamReader::ReadExact(std::uint8_t* buffer, std::size_t size, const char* what) {
  const std::size_t got = stream::ReadFull(source_, buffer, size);
  // Counted before the check, so that the message gives the offset where the input really ended.
  offset_ += got;
  if (got != size) Damaged(std::string("it ends inside ") + what, offset_);
}

bool TarStreamReader::ReadBlock(std::uint8_t* block, const char* what) {
  const std::size_t got = stream::ReadFull(source_, block, kTarBlockSize);
  offset_ += got;
  // No bytes at all means the input ended on a block boundary, which the caller judges; only a
  // partial block is damage here.
  if (got == 0) return false;
  if (got != kTarBlockSize) Damaged(std::string("it ends inside ") + what, offset_);
  return true;
}

void TarStreamReader::Skip(std::uint64_t size, const char* what) {
  std::uint8_t scratch[kScratch];
  while (size > 0) {
    // The minimum is taken in 64 bits, so a huge size is not cut down by the cast.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, kScratch));
    const std::size_t got = source_.Read(scratch, want);
    if (got == 0) Damaged(std::string("it ends inside ") + what, offset_);
    offset_ += got;
    size -= got;
  }
}

std::size_t TarStreamReader::ReadData(std::uint8_t* buffer, std::size_t size) {
  // Capped at the entry's data, so a large buffer cannot run into the padding or the next header.
  // A return of 0 for a non-empty buffer thus means the data is used up; input that ends early
  // throws instead.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining_));
  if (want == 0) return 0;
  const std::size_t got = source_.Read(buffer, want);
  if (got == 0) Damaged("it ends inside an entry's data", offset_);
  offset_ += got;
  remaining_ -= got;
  return got;
}

// Yields the data and then its padding, but never both in one call: an entry of 700 bytes gives
// 700 and then 324, 1024 in all, however many calls that takes.
std::size_t TarStreamReader::ReadRawData(std::uint8_t* buffer, std::size_t size) {
  if (remaining_ > 0) return ReadData(buffer, size);
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, padding_));
  if (want == 0) return 0;
  const std::size_t got = source_.Read(buffer, want);
  if (got == 0) Damaged("it ends inside an entry's padding", offset_);
  offset_ += got;
  padding_ -= got;
  return got;
}

void TarStreamReader::SkipData() {
  Skip(remaining_, "an entry's data");
  remaining_ = 0;
}

// Brings the source to the next header block. Both counters end at 0, so a second call reads
// nothing.
void TarStreamReader::Finish() {
  SkipData();
  Skip(padding_, "an entry's padding");
  padding_ = 0;
}

// Does not throw, so reading goes on. With a callback every finding is reported as it is met;
// without one only the first is kept, and End throws it once the archive is read through.
void TarStreamReader::Finding(const std::string& what, std::uint64_t offset) {
  const std::string message = "damaged archive: " + what + At(offset);
  if (onDamage_) {
    onDamage_(message);
  } else if (finding_.empty()) {
    finding_ = message;
  }
}

bool TarStreamReader::End() {
  // Set before the throw, so that a later call of Next returns false instead of reading again.
  ended_ = true;
  if (!finding_.empty()) {
    const std::string message = std::move(finding_);
    finding_.clear();
    throw JobError(Code::Damaged, message);
  }
  return false;
}

// Unlike Skip, it reports the end of the input to the caller: past the end of the archive, a short
// skip only stops the scan.
bool TarStreamReader::SkipAfterEnd(std::uint64_t size) {
  std::uint8_t scratch[kScratch];
  while (size > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, kScratch));
    const std::size_t got = source_.Read(scratch, want);
    if (got == 0) return false;
    offset_ += got;
    size -= got;
  }
  return true;
}

std::uint64_t TarStreamReader::CountToTheEnd() {
  std::uint8_t scratch[kScratch];
  std::uint64_t count = 0;
  for (std::size_t got; (got = source_.Read(scratch, sizeof scratch)) != 0;) {
    offset_ += got;
    count += got;
  }
  return count;
}

// A caller that has already read a block passes it as first, with the bytes it really got; offset_
// must already include them, since the block's position is taken as offset_ less that count.
void TarStreamReader::ScanAfterEnd(const TarHeader* first, std::size_t firstSize) {
  // Zero blocks are the padding devices write; a header is an entry past
  // the end; anything else counts as bytes, to the end of the input.
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  std::uint64_t entriesAt = 0;
  std::uint64_t bytesAt = 0;
  TarHeader block;
  auto* const data = reinterpret_cast<std::uint8_t*>(block.data());
  for (bool held = first != nullptr;; held = false) {
    std::size_t got;
    if (held) {
      block = *first;
      got = firstSize;
    } else {
      got = stream::ReadFull(source_, data, kTarBlockSize);
      offset_ += got;
    }
    if (got == 0) break;
    const std::uint64_t at = offset_ - got;
    // Clears what an earlier block left behind the short tail, so a tail of zeros alone is
    // classified as padding.
    if (got < kTarBlockSize)
      std::fill(block.begin() + static_cast<std::ptrdiff_t>(got), block.end(), '\0');
    const TarBlockKind kind = ClassifyTarBlock(block);
    if (kind == TarBlockKind::Zero) {
      if (got < kTarBlockSize) break;
      continue;
    }
    std::uint64_t size = 0;
    if (kind == TarBlockKind::Header && got == kTarBlockSize && ReadTarSize(block, kRules, size)) {
      const char typeflag = block[kTarTypeflagOffset];
      // Extended headers are stepped over with their data but not counted, as they belong to the
      // entry that follows.
      if (TarExtendedKindOf(typeflag, kRules) == TarExtendedKind::None) {
        if (entries++ == 0) entriesAt = at;
        size = TarDataSize(typeflag, size, kRules);
      }
      if (!SkipAfterEnd(PaddedToBlock(size))) break;
      continue;
    }
    bytesAt = at;
    // From the first block that is no header, all the rest counts as bytes, this block included:
    // 512 stray bytes and 88 more make 600.
    bytes = got + CountToTheEnd();
    break;
  }
  // Entries go first: they lie before any stray bytes, and without a callback the first finding is
  // the one kept.
  if (entries > 0)
    Finding(GroupedCount(entries) + (entries == 1 ? " entry" : " entries") +
                " after the end of the archive",
            entriesAt);
  if (bytes > 0)
    Finding(
        GroupedCount(bytes) + (bytes == 1 ? " byte" : " bytes") + " after the end of the archive",
        bytesAt);
}

bool TarStreamReader::Next(TarStreamEntry& entry) {
  if (ended_) return false;
  // Without this, whatever the caller left unread of the last entry would be taken for a header.
  Finish();
  raw_.clear();
  TarExtendedFields pending;
  std::string failure;
  bool failureDamaged = false;
  bool pendingAny = false;
  TarHeader block;
  auto* const bytes = reinterpret_cast<std::uint8_t*>(block.data());
  // Stays at the entry's first block, extended headers included: with a pax header at 1024 and its
  // 512 bytes of data, the entry's own header is at 2048, but headerOffset is 1024. Damage
  // messages use blockOffset instead.
  std::uint64_t start = offset_;
  bool held = false;  // block holds a header read after a lone zero block
  for (;;) {
    // A held block is already counted in offset_, so its start lies one block back.
    const std::uint64_t blockOffset = held ? offset_ - kTarBlockSize : offset_;
    if (!held && !ReadBlock(bytes, "a header")) {
      if (pendingAny) {
        ended_ = true;
        Damaged("it ends after an extended header", offset_);
      }
      return End();
    }
    held = false;
    switch (ClassifyTarBlock(block)) {
      case TarBlockKind::Zero: {
        if (pendingAny) {
          ended_ = true;
          Damaged("an extended header is not followed by an entry", blockOffset);
        }
        // The end is two zero blocks (or one at the end of the input): a
        // lone zero block before a header is damage, and the entries
        // after it are read on.
        TarHeader second;
        const std::size_t got = stream::ReadFull(
            source_, reinterpret_cast<std::uint8_t*>(second.data()), kTarBlockSize);
        offset_ += got;
        if (got == kTarBlockSize && ClassifyTarBlock(second) == TarBlockKind::Header) {
          Finding("a zero block where a header belongs", blockOffset);
          block = second;
          held = true;
          start = offset_ - kTarBlockSize;
          continue;
        }
        if (got == kTarBlockSize && ClassifyTarBlock(second) == TarBlockKind::Zero)
          ScanAfterEnd(nullptr, 0);
        else
          ScanAfterEnd(&second, got);
        return End();
      }
      case TarBlockKind::Invalid:
        ended_ = true;
        Damaged("a block is not a valid tar header", blockOffset);
      case TarBlockKind::Header:
        break;
    }
    // Reached by header blocks only, so zero blocks stay out of raw_.
    KeepRaw(block.data(), block.size());
    std::uint64_t size = 0;
    if (!ReadTarSize(block, kRules, size)) {
      ended_ = true;
      Damaged("a header's size does not read", blockOffset);
    }
    const char typeflag = block[kTarTypeflagOffset];
    const TarExtendedKind kind = TarExtendedKindOf(typeflag, kRules);
    if (kind != TarExtendedKind::None) {
      pendingAny = true;
      if (size > kTarMaxExtendedSize) {
        // The data is passed over without being stored, and the size still leads to the next
        // header. The entry that follows gets the failure, and reading goes on.
        Skip(size + TarPadding(size), "an extended header");
        if (kind != TarExtendedKind::PaxGlobal && failure.empty())
          failure = "extended header over 64 KiB refused";
        continue;
      }
      // Data and padding are read together so that a raw copy keeps both; the resize below then
      // hides the padding from the record parser. 30 bytes of records are read as 512.
      std::string data(static_cast<std::size_t>(size + TarPadding(size)), '\0');
      ReadExact(reinterpret_cast<std::uint8_t*>(&data[0]), data.size(), "an extended header");
      KeepRaw(data.data(), data.size());
      data.resize(static_cast<std::size_t>(size));
      switch (ApplyTarExtendedHeader(kind, data, pending, kRules)) {
        case TarExtendedStatus::BadSize:
          ended_ = true;
          Damaged("a pax size does not read", blockOffset);
        case TarExtendedStatus::Malformed:
        case TarExtendedStatus::BadTime:
          // The first failure is kept, and failureDamaged is set only together with the text it
          // belongs to.
          if (failure.empty()) {
            failure = "malformed pax record";
            failureDamaged = true;
          }
          break;
        case TarExtendedStatus::Applied:
          break;
      }
      continue;
    }

    entry = TarStreamEntry();
    entry.headerOffset = start;
    entry.typeflag = typeflag;
    entry.type = TypeOf(typeflag);
    entry.path = pending.path ? std::move(*pending.path) : TarHeaderName(block);
    entry.linkTarget = pending.linkPath ? std::move(*pending.linkPath)
                                        : HeaderField(block, kTarLinkOffset, kTarLinkLength);
    // The extended size must replace the header's before the typeflag rule is applied: remaining_
    // and padding_ come from the result, and a wrong one would put the next header read in the
    // middle of data.
    if (pending.size) size = *pending.size;
    size = TarDataSize(typeflag, size, kRules);
    entry.size = size;
    std::uint64_t mode = 0;
    if (!ParseTarNumber(block.data() + kTarModeOffset, kTarModeLength, mode)) {
      ended_ = true;
      Damaged("a header's mode does not read", blockOffset);
    }
    // Drops the file type bits that some writers include: 0100644 becomes 0644.
    entry.mode = static_cast<std::uint32_t>(mode & 07777);
    // The header's time is parsed only when no extended time was given, so an unreadable field
    // does no harm beside one.
    if (pending.mtime) {
      entry.mtime = *pending.mtime;
    } else if (!ParseTarSignedNumber(block.data() + kTarMtimeOffset, kTarMtimeLength,
                                     entry.mtime)) {
      ended_ = true;
      Damaged("a header's time does not read", blockOffset);
    }
    ReadOwner(block, pending, entry);
    entry.failure = std::move(failure);
    entry.failureDamaged = failureDamaged;
    // From here on the data readers serve this entry.
    remaining_ = size;
    padding_ = TarPadding(size);
    return true;
  }
}

}  // namespace quorvex::tar
