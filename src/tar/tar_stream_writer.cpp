#include "tar/tar_stream_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "job/job_error.h"
#include "tar/tar_entry.h"
#include "tar/tar_writer.h"

namespace quorvex::tar {
namespace {

// Bytes gathered before they go to the sink; file data is read straight
// into this buffer.
constexpr std::size_t kBufferSize = 256 * 1024;
constexpr std::uint64_t kArchiveUnit = 10240;  // 20 blocks
constexpr std::size_t kMtimeOffset = 136;
constexpr std::size_t kMtimeLength = 12;
constexpr std::size_t kModeLength = 8;
// The largest value that 11 octal digits hold.
constexpr std::int64_t kMaxOctal11 = (std::int64_t{1} << 33) - 1;

[[noreturn]] void Unreadable(const std::string& path, const std::string& why) {
  throw job::JobError(job::Code::InputUnreadable, "cannot read " + path + ": " + why);
}

void PutOctalField(TarHeader& header, std::size_t offset, std::size_t length, const char* format,
                   unsigned long long value) {
  char digits[32];
  std::snprintf(digits, sizeof digits, format, value);
  std::memset(header.data() + offset, 0, length);
  std::memcpy(header.data() + offset, digits, std::min(std::strlen(digits), length - 1));
}

// Mode "%06o " and a NUL, mtime "%011o" and a NUL, then the checksum again
// ("%06o", a NUL and a space).
void PutModeAndTime(TarHeader& header, std::uint32_t mode, std::int64_t mtime) {
  PutOctalField(header, kTarModeOffset, kModeLength, "%06llo ", mode & 07777u);
  const std::int64_t seconds = std::clamp<std::int64_t>(mtime, 0, kMaxOctal11);
  PutOctalField(header, kMtimeOffset, kMtimeLength, "%011llo",
                static_cast<unsigned long long>(seconds));
  std::memset(header.data() + kTarChecksumOffset, ' ', kTarChecksumLength);
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06o", static_cast<unsigned>(TarChecksum(header)));
  std::memcpy(header.data() + kTarChecksumOffset, digits, 7);
  header[kTarChecksumOffset + 7] = ' ';
}

}  // namespace

bool IsReservedFolderName(const std::string& name) {
  if (name != "apps" && name.compare(0, 5, "apps/") != 0) return false;
  return std::count(name.begin(), name.end(), '/') <= 2;
}

TarStreamWriter::TarStreamWriter(stream::Sink& sink, job::JobContext* context)
    : sink_(sink), context_(context), buffer_(new std::uint8_t[kBufferSize]) {}

TarStreamWriter::~TarStreamWriter() = default;

void TarStreamWriter::Flush() {
  if (used_ == 0) return;
  sink_.Write(buffer_.get(), used_);
  used_ = 0;
  if (context_ != nullptr) context_->Checkpoint();
}

void TarStreamWriter::Put(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    if (used_ == kBufferSize) Flush();
    const std::size_t n = std::min(size, kBufferSize - used_);
    std::memcpy(buffer_.get() + used_, bytes, n);
    used_ += n;
    bytes += n;
    size -= n;
    position_ += n;
  }
}

void TarStreamWriter::PutZeros(std::uint64_t count) {
  while (count > 0) {
    if (used_ == kBufferSize) Flush();
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, kBufferSize - used_));
    std::memset(buffer_.get() + used_, 0, n);
    used_ += n;
    count -= n;
    position_ += n;
  }
}

void TarStreamWriter::AddRaw(const std::uint8_t* data, std::size_t size) { Put(data, size); }

void TarStreamWriter::CopyFile(const std::string& path, std::uint64_t size) {
  std::ifstream file;
  try {
    platform::OpenRead(file, path);
  } catch (const platform::Utf8Error&) {
    Unreadable(path, "the name is not valid UTF-8");
  }
  if (!file.is_open()) Unreadable(path, "it cannot be opened");
  std::uint64_t left = size;
  while (left > 0) {
    if (used_ == kBufferSize) Flush();
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, kBufferSize - used_));
    file.read(reinterpret_cast<char*>(buffer_.get() + used_), static_cast<std::streamsize>(want));
    const std::size_t got = static_cast<std::size_t>(file.gcount());
    used_ += got;
    position_ += got;
    left -= got;
    if (context_ != nullptr) context_->AddInput(got);
    if (got < want) Unreadable(path, file.bad() ? "a read failed" : "it shrank while it was read");
  }
  char extra;
  if (file.read(&extra, 1).gcount() != 0) Unreadable(path, "it grew while it was read");
  if (file.bad()) Unreadable(path, "a read failed");
  PutZeros(PaddedToBlock(size) - size);
}

void TarStreamWriter::AddFromDisk(const std::string& root, const std::string& name, bool folder,
                                  bool followLinks) {
  const std::string path = platform::JoinName(root, name);
  if (context_ != nullptr) context_->SetCurrentPath(path);
  platform::EntryInfo info;
  std::error_code ec;
  if (!platform::StatEntry(path, followLinks, info, ec)) Unreadable(path, ec.message());
  const platform::EntryKind expected =
      folder ? platform::EntryKind::Folder : platform::EntryKind::File;
  if (info.kind != expected) Unreadable(path, "it changed while the tree was archived");

  TarEntry entry;
  try {
    MakeTarHeader(root, path, entry);
  } catch (const std::exception& e) {
    Unreadable(path, e.what());
  }
  const bool isFolder = entry.header[kTarTypeflagOffset] == kTarTypeFolder;
  if (isFolder != folder || EntryDataSize(entry) != info.size)
    Unreadable(path, "it changed while the tree was archived");
  if (folder) {
    const std::string archiveName =
        entry.extendedPath ? *entry.extendedPath
                           : HeaderField(entry.header, kTarPrefixOffset, kTarPrefixLength) +
                                 HeaderField(entry.header, kTarNameOffset, kTarNameLength);
    if (IsReservedFolderName(archiveName)) return;
  }
  PutModeAndTime(entry.header, info.mode, info.mtime);
  const std::string pax = MakePaxHeader(entry);
  Put(pax.data(), pax.size());
  Put(entry.header.data(), entry.header.size());
  if (!folder) CopyFile(path, info.size);
  if (context_ != nullptr) context_->EntryWritten();
}

void TarStreamWriter::Finish() {
  std::uint64_t pad = (position_ / kArchiveUnit + 1) * kArchiveUnit - position_;
  // At least two zero blocks end the archive.
  if (pad < 2 * kTarBlockSize) pad += kTarBlockSize;
  PutZeros(pad);
  Flush();
}

}  // namespace quorvex::tar
