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
constexpr const TarReadRules& kRules = kEngineTarRules;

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
    default:
      return EntryType::Other;
  }
}

std::string At(std::uint64_t offset) { return " (archive offset " + std::to_string(offset) + ")"; }

[[noreturn]] void Damaged(const std::string& what, std::uint64_t offset) {
  throw JobError(Code::Damaged, "damaged archive: " + what + At(offset));
}

}  // namespace

TarStreamReader::TarStreamReader(stream::Source& source, Mode mode)
    : source_(source), mode_(mode) {}

void TarStreamReader::KeepRaw(const void* data, std::size_t size) {
  if (mode_ == Mode::RawCopy) raw_.append(static_cast<const char*>(data), size);
}

void TarStreamReader::ReadExact(std::uint8_t* buffer, std::size_t size, const char* what) {
  const std::size_t got = stream::ReadFull(source_, buffer, size);
  offset_ += got;
  if (got != size) Damaged(std::string("it ends inside ") + what, offset_);
}

bool TarStreamReader::ReadBlock(std::uint8_t* block, const char* what) {
  const std::size_t got = stream::ReadFull(source_, block, kTarBlockSize);
  offset_ += got;
  if (got == 0) return false;
  if (got != kTarBlockSize) Damaged(std::string("it ends inside ") + what, offset_);
  return true;
}

void TarStreamReader::Skip(std::uint64_t size, const char* what) {
  std::uint8_t scratch[kScratch];
  while (size > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, kScratch));
    const std::size_t got = source_.Read(scratch, want);
    if (got == 0) Damaged(std::string("it ends inside ") + what, offset_);
    offset_ += got;
    size -= got;
  }
}

std::size_t TarStreamReader::ReadData(std::uint8_t* buffer, std::size_t size) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining_));
  if (want == 0) return 0;
  const std::size_t got = source_.Read(buffer, want);
  if (got == 0) Damaged("it ends inside an entry's data", offset_);
  offset_ += got;
  remaining_ -= got;
  return got;
}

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

void TarStreamReader::Finish() {
  SkipData();
  Skip(padding_, "an entry's padding");
  padding_ = 0;
}

bool TarStreamReader::Next(TarStreamEntry& entry) {
  if (ended_) return false;
  Finish();
  raw_.clear();
  TarExtendedFields pending;
  std::string failure;
  bool pendingAny = false;
  TarHeader block;
  auto* const bytes = reinterpret_cast<std::uint8_t*>(block.data());
  const std::uint64_t start = offset_;
  for (;;) {
    const std::uint64_t blockOffset = offset_;
    if (!ReadBlock(bytes, "a header")) {
      ended_ = true;
      if (pendingAny) Damaged("it ends after an extended header", offset_);
      return false;
    }
    switch (ClassifyTarBlock(block)) {
      case TarBlockKind::Zero:
        ended_ = true;
        if (pendingAny) Damaged("an extended header is not followed by an entry", blockOffset);
        return false;
      case TarBlockKind::Invalid:
        ended_ = true;
        Damaged("a block is not a valid tar header", blockOffset);
      case TarBlockKind::Header:
        break;
    }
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
        Skip(size + TarPadding(size), "an extended header");
        if (kind != TarExtendedKind::PaxGlobal && failure.empty())
          failure = "extended header over 64 KiB refused";
        continue;
      }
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
          if (failure.empty()) failure = "malformed pax record";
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
    if (pending.size) size = *pending.size;
    size = TarDataSize(typeflag, size, kRules);
    entry.size = size;
    std::uint64_t mode = 0;
    if (!ParseTarNumber(block.data() + kTarModeOffset, kTarModeLength, mode)) {
      ended_ = true;
      Damaged("a header's mode does not read", blockOffset);
    }
    entry.mode = static_cast<std::uint32_t>(mode & 07777);
    if (pending.mtime) {
      entry.mtime = *pending.mtime;
    } else if (!ParseTarSignedNumber(block.data() + kTarMtimeOffset, kTarMtimeLength,
                                     entry.mtime)) {
      ended_ = true;
      Damaged("a header's time does not read", blockOffset);
    }
    entry.failure = std::move(failure);
    remaining_ = size;
    padding_ = TarPadding(size);
    return true;
  }
}

}  // namespace quorvex::tar
