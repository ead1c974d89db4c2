#include "tar/tar_stream_reader.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "job/job_error.h"
#include "tar/tar_entry.h"
#include "tar/tar_header.h"

namespace quorvex::tar {
namespace {

using job::Code;
using job::JobError;

constexpr std::size_t kScratch = 32 * 1024;

std::uint64_t PaddingOf(std::uint64_t size) {
  const std::uint64_t rest = size % kBlock;
  return rest == 0 ? 0 : kBlock - rest;
}

// "1234", "-12", "1234.5678": the whole seconds.
bool ParseSeconds(std::string_view text, std::int64_t& value) {
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  const std::size_t dot = text.find('.');
  std::uint64_t whole = 0;
  if (!ParseDecimal(text.substr(0, dot), whole) ||
      whole > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return false;
  value = negative ? -static_cast<std::int64_t>(whole) : static_cast<std::int64_t>(whole);
  return true;
}

// What extended headers said about the next entry.
struct Pending {
  std::optional<std::string> path;
  std::optional<std::string> link;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> mtime;
  std::string failure;
  bool any = false;
};

// Applies "<length> <key>=<value>\n" records; false for a malformed one.
bool ApplyPax(std::string_view data, Pending& pending) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t space = data.find(' ', pos);
    if (space == std::string_view::npos) return false;
    std::uint64_t length = 0;
    if (!ParseDecimal(data.substr(pos, space - pos), length)) return false;
    if (length > data.size() - pos || length < space - pos + 2) return false;
    const std::size_t end = pos + static_cast<std::size_t>(length);
    if (data[end - 1] != '\n') return false;
    const std::string_view record = data.substr(space + 1, end - 1 - (space + 1));
    const std::size_t equals = record.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string_view key = record.substr(0, equals);
    const std::string_view value = record.substr(equals + 1);
    // An empty value withdraws the record.
    if (key == "path") {
      if (value.empty())
        pending.path.reset();
      else
        pending.path = std::string(value);
    } else if (key == "linkpath") {
      if (value.empty())
        pending.link.reset();
      else
        pending.link = std::string(value);
    } else if (key == "size") {
      std::uint64_t size = 0;
      if (value.empty())
        pending.size.reset();
      else if (ParseDecimal(value, size))
        pending.size = size;
      else
        return false;
    } else if (key == "mtime") {
      std::int64_t seconds = 0;
      if (value.empty())
        pending.mtime.reset();
      else if (ParseSeconds(value, seconds))
        pending.mtime = seconds;
      else
        return false;
    }
    pos = end;
  }
  return true;
}

EntryType TypeOf(char typeflag) {
  switch (typeflag) {
    case '0':
    case '\0':
    case '7':
      return EntryType::File;
    case '5':
      return EntryType::Folder;
    case '2':
      return EntryType::Symlink;
    case '1':
      return EntryType::HardLink;
    default:
      return EntryType::Other;
  }
}

// Types whose header is all there is: their size field does not count data.
bool IsHeaderOnly(char typeflag) { return typeflag >= '1' && typeflag <= '6'; }

std::string At(std::uint64_t offset) { return " (archive offset " + std::to_string(offset) + ")"; }

}  // namespace

TarStreamReader::TarStreamReader(stream::Source& source) : source_(source) {}

void TarStreamReader::ReadExact(std::uint8_t* buffer, std::size_t size, const char* what) {
  const std::size_t got = stream::ReadFull(source_, buffer, size);
  offset_ += got;
  if (got != size)
    throw JobError(Code::Damaged,
                   std::string("damaged archive: it ends inside ") + what + At(offset_));
}

bool TarStreamReader::ReadBlock(std::uint8_t* block, const char* what) {
  const std::size_t got = stream::ReadFull(source_, block, kBlock);
  offset_ += got;
  if (got == 0) return false;
  if (got != kBlock)
    throw JobError(Code::Damaged,
                   std::string("damaged archive: it ends inside ") + what + At(offset_));
  return true;
}

void TarStreamReader::Skip(std::uint64_t size, const char* what) {
  std::uint8_t scratch[kScratch];
  while (size > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, kScratch));
    const std::size_t got = source_.Read(scratch, want);
    if (got == 0)
      throw JobError(Code::Damaged,
                     std::string("damaged archive: it ends inside ") + what + At(offset_));
    offset_ += got;
    size -= got;
  }
}

std::size_t TarStreamReader::ReadData(std::uint8_t* buffer, std::size_t size) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining_));
  if (want == 0) return 0;
  const std::size_t got = source_.Read(buffer, want);
  if (got == 0)
    throw JobError(Code::Damaged, "damaged archive: it ends inside an entry's data" + At(offset_));
  offset_ += got;
  remaining_ -= got;
  return got;
}

void TarStreamReader::SkipData() {
  Skip(remaining_, "an entry's data");
  remaining_ = 0;
}

void TarStreamReader::Finish() {
  SkipData();
  Skip(padding_, "an entry's padding");
  padding_ = 0;
}

bool TarStreamReader::Next(TarStreamEntry& entry) {
  if (ended_) return false;
  Finish();
  Pending pending;
  std::uint8_t block[kBlock];
  const std::uint64_t start = offset_;
  for (;;) {
    const std::uint64_t blockOffset = offset_;
    if (!ReadBlock(block, "a header")) {
      ended_ = true;
      if (pending.any)
        throw JobError(Code::Damaged,
                       "damaged archive: it ends after an extended header" + At(offset_));
      return false;
    }
    const HeaderKind kind = ClassifyHeader(block);
    if (kind == HeaderKind::Zero) {
      ended_ = true;
      if (pending.any)
        throw JobError(
            Code::Damaged,
            "damaged archive: an extended header is not followed by an entry" + At(blockOffset));
      return false;
    }
    if (kind == HeaderKind::Invalid) {
      ended_ = true;
      throw JobError(Code::Damaged,
                     "damaged archive: a block is not a valid tar header" + At(blockOffset));
    }
    std::uint64_t size = 0;
    if (!ParseNumber(block + kSizeOffset, kSizeLength, size)) {
      ended_ = true;
      throw JobError(Code::Damaged,
                     "damaged archive: a header's size does not read" + At(blockOffset));
    }
    const char typeflag = static_cast<char>(block[kTypeOffset]);
    if (typeflag == 'x' || typeflag == 'g' || typeflag == 'L' || typeflag == 'K') {
      pending.any = true;
      if (size > kMaxExtendedSize) {
        Skip(size + PaddingOf(size), "an extended header");
        if (typeflag != 'g' && pending.failure.empty())
          pending.failure = "extended header over 64 KiB refused";
        continue;
      }
      std::string data(static_cast<std::size_t>(size + PaddingOf(size)), '\0');
      ReadExact(reinterpret_cast<std::uint8_t*>(&data[0]), data.size(), "an extended header");
      data.resize(static_cast<std::size_t>(size));
      if (typeflag == 'x') {
        if (!ApplyPax(data, pending) && pending.failure.empty())
          pending.failure = "malformed pax record";
      } else if (typeflag == 'L' || typeflag == 'K') {
        std::string name = data.substr(0, data.find('\0'));
        std::optional<std::string>& target = typeflag == 'L' ? pending.path : pending.link;
        // A pax record given before wins over a GNU name.
        if (!target) target = std::move(name);
      }
      continue;
    }

    entry = TarStreamEntry();
    entry.headerOffset = start;
    entry.typeflag = typeflag;
    entry.type = TypeOf(typeflag);
    if (pending.path) {
      entry.path = std::move(*pending.path);
    } else {
      entry.path = Field(block, kNameOffset, kNameLength);
      if (IsPosixMagic(block)) {
        const std::string prefix = Field(block, kPrefixOffset, kPrefixLength);
        if (!prefix.empty()) entry.path = prefix + "/" + entry.path;
      }
    }
    entry.linkTarget =
        pending.link ? std::move(*pending.link) : Field(block, kLinkOffset, kLinkLength);
    if (pending.size) size = *pending.size;
    if (IsHeaderOnly(typeflag)) size = 0;
    entry.size = size;
    std::uint64_t mode = 0;
    if (!ParseNumber(block + kModeOffset, kModeLength, mode)) {
      ended_ = true;
      throw JobError(Code::Damaged,
                     "damaged archive: a header's mode does not read" + At(blockOffset));
    }
    entry.mode = static_cast<std::uint32_t>(mode & 07777);
    if (pending.mtime) {
      entry.mtime = *pending.mtime;
    } else if (!ParseSignedNumber(block + kMtimeOffset, kMtimeLength, entry.mtime)) {
      ended_ = true;
      throw JobError(Code::Damaged,
                     "damaged archive: a header's time does not read" + At(blockOffset));
    }
    entry.failure = std::move(pending.failure);
    remaining_ = size;
    padding_ = PaddingOf(size);
    return true;
  }
}

}  // namespace quorvex::tar
