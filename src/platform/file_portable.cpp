// The stream buffer over a File, and the atomic file: portable code over the
// File interface and RenameFile.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>

#include "platform/file.h"
#include "platform/output_tree.h"

namespace quorvex::platform {

// ---- FileStreamBuf ----------------------------------------------------------
//
// One buffer serves reading or writing, whichever came last. position_ is the
// file offset of the buffer's first byte; the file's own offset is moved only
// when the next read or write needs it elsewhere, so a pipe that is only read
// or only written is never asked to seek.

FileStreamBuf::FileStreamBuf(File& file, std::size_t bufferSize)
    : file_(file),
      buffer_(new char[std::max<std::size_t>(bufferSize, 1)]),
      size_(std::max<std::size_t>(bufferSize, 1)) {}

FileStreamBuf::~FileStreamBuf() { FlushOut(); }

std::uint64_t FileStreamBuf::Logical() const {
  if (mode_ == Mode::Writing) return position_ + static_cast<std::uint64_t>(pptr() - pbase());
  if (mode_ == Mode::Reading) return position_ + static_cast<std::uint64_t>(gptr() - eback());
  return position_;
}

bool FileStreamBuf::PlaceFile() {
  if (fileOffset_ == position_) return true;
  std::error_code ec;
  if (!file_.Seek(position_, ec)) {
    if (!error_) error_ = ec;
    return false;
  }
  fileOffset_ = position_;
  return true;
}

void FileStreamBuf::LeaveReading() {
  if (mode_ != Mode::Reading) return;
  position_ = Logical();
  setg(nullptr, nullptr, nullptr);
  mode_ = Mode::None;
}

bool FileStreamBuf::FlushOut() {
  if (mode_ != Mode::Writing) return !error_;
  const std::size_t n = static_cast<std::size_t>(pptr() - pbase());
  setp(nullptr, nullptr);
  mode_ = Mode::None;
  if (n == 0) return !error_;
  if (error_ || !PlaceFile()) return false;
  std::error_code ec;
  if (!file_.Write(buffer_.get(), n, ec)) {
    error_ = ec ? ec : std::make_error_code(std::errc::io_error);
    return false;
  }
  position_ += n;
  fileOffset_ = position_;
  return true;
}

FileStreamBuf::int_type FileStreamBuf::overflow(int_type ch) {
  if (error_) return traits_type::eof();
  LeaveReading();
  if (mode_ == Mode::Writing && pptr() == epptr() && !FlushOut()) return traits_type::eof();
  if (mode_ != Mode::Writing) {
    setp(buffer_.get(), buffer_.get() + size_);
    mode_ = Mode::Writing;
  }
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  *pptr() = traits_type::to_char_type(ch);
  pbump(1);
  return ch;
}

std::streamsize FileStreamBuf::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  if (error_) return 0;
  LeaveReading();
  const std::size_t count = static_cast<std::size_t>(n);
  if (mode_ == Mode::Writing && static_cast<std::size_t>(epptr() - pptr()) >= count) {
    std::memcpy(pptr(), s, count);
    pbump(static_cast<int>(count));
    return n;
  }
  if (!FlushOut()) return 0;
  if (count >= size_) {
    // Larger than the buffer: straight to the file.
    if (!PlaceFile()) return 0;
    std::error_code ec;
    if (!file_.Write(s, count, ec)) {
      error_ = ec ? ec : std::make_error_code(std::errc::io_error);
      return 0;
    }
    position_ += count;
    fileOffset_ = position_;
    return n;
  }
  setp(buffer_.get(), buffer_.get() + size_);
  mode_ = Mode::Writing;
  std::memcpy(pptr(), s, count);
  pbump(static_cast<int>(count));
  return n;
}

FileStreamBuf::int_type FileStreamBuf::underflow() {
  if (mode_ == Mode::Reading && gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (mode_ == Mode::Writing && !FlushOut()) return traits_type::eof();
  if (error_) return traits_type::eof();
  LeaveReading();
  if (!PlaceFile()) return traits_type::eof();
  std::error_code ec;
  const std::size_t got = file_.Read(buffer_.get(), size_, ec);
  if (ec) error_ = ec;
  if (got == 0) return traits_type::eof();
  fileOffset_ = position_ + got;
  setg(buffer_.get(), buffer_.get(), buffer_.get() + got);
  mode_ = Mode::Reading;
  return traits_type::to_int_type(*gptr());
}

std::streamsize FileStreamBuf::xsgetn(char* s, std::streamsize n) {
  std::streamsize done = 0;
  while (done < n) {
    if (mode_ == Mode::Reading && gptr() < egptr()) {
      const std::streamsize take = std::min<std::streamsize>(egptr() - gptr(), n - done);
      std::memcpy(s + done, gptr(), static_cast<std::size_t>(take));
      gbump(static_cast<int>(take));
      done += take;
      continue;
    }
    const std::size_t left = static_cast<std::size_t>(n - done);
    if (left >= size_) {
      // Larger than the buffer: straight from the file.
      if (mode_ == Mode::Writing && !FlushOut()) break;
      if (error_) break;
      LeaveReading();
      if (!PlaceFile()) break;
      std::error_code ec;
      const std::size_t got = file_.Read(s + done, left, ec);
      if (ec) error_ = ec;
      if (got == 0) break;
      position_ += got;
      fileOffset_ = position_;
      done += static_cast<std::streamsize>(got);
      continue;
    }
    if (traits_type::eq_int_type(underflow(), traits_type::eof())) break;
  }
  return done;
}

int FileStreamBuf::sync() { return FlushOut() ? 0 : -1; }

FileStreamBuf::pos_type FileStreamBuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                               std::ios_base::openmode) {
  const pos_type failed = pos_type(off_type(-1));
  const std::uint64_t here = Logical();
  if (dir == std::ios_base::cur && off == 0) return pos_type(static_cast<off_type>(here));
  if (!FlushOut()) return failed;
  std::int64_t base = 0;
  if (dir == std::ios_base::cur) {
    base = static_cast<std::int64_t>(here);
  } else if (dir == std::ios_base::end) {
    base = file_.Size();
    if (base < 0) return failed;
  }
  const std::int64_t offset = static_cast<std::int64_t>(off);
  if (offset < 0 ? base < -offset : base > std::numeric_limits<std::int64_t>::max() - offset)
    return failed;
  LeaveReading();
  position_ = static_cast<std::uint64_t>(base + offset);
  return pos_type(static_cast<off_type>(position_));
}

FileStreamBuf::pos_type FileStreamBuf::seekpos(pos_type pos, std::ios_base::openmode which) {
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

// ---- AtomicFile --------------------------------------------------------------

namespace {

std::string UniqueSuffix() {
  static std::atomic<std::uint64_t> counter{0};
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uint64_t seed =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  seed ^= counter.fetch_add(1) * 0x9E3779B97F4A7C15ull;
  try {
    std::random_device device;
    seed ^= (static_cast<std::uint64_t>(device()) << 32) ^ device();
  } catch (...) {
    // The clock and the counter alone still differ between tries.
  }
  std::mt19937_64 mix(seed);
  std::string suffix;
  for (int i = 0; i < 6; ++i) suffix += kLetters[mix() % (sizeof kLetters - 1)];
  return suffix;
}

}  // namespace

AtomicFile::~AtomicFile() { Discard(); }

bool AtomicFile::Open(const std::string& path, std::error_code& ec) noexcept {
  Discard();
  committed_ = false;
  ec.clear();
  if (path.empty() || !IsValidUtf8(path)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  try {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string candidate = path + ".tmp-" + UniqueSuffix();
      std::unique_ptr<File> file = CreateExclusive(candidate, ec);
      if (file) {
        // Synced at Commit: its writes start as they come.
        file->WriteBackAsWritten();
        path_ = path;
        tempPath_ = std::move(candidate);
        file_ = std::move(file);
        ec.clear();
        return true;
      }
      if (ec != std::errc::file_exists) return false;
    }
  } catch (...) {
    ec = std::make_error_code(std::errc::not_enough_memory);
    return false;
  }
  return false;
}

bool AtomicFile::Commit(bool replace, std::error_code& ec) noexcept {
  ec.clear();
  if (!file_) {
    ec = std::make_error_code(std::errc::bad_file_descriptor);
    return false;
  }
  // The permissions of an ordinary new file, set through the descriptor
  // before the name becomes visible. A file system without permission bits
  // may refuse the change; the file then stays as private as it was written, which is no reason to
  // lose it.
  std::uint32_t mode = 0666u & ~ProcessUmask();
  // A file that replaces another keeps the permission bits of the one it
  // replaces, as the file rewritten in place would: a backup or an archive
  // that its owner made private stays private.
  if (replace) {
    try {
      std::error_code statError;
      const auto existing = std::filesystem::symlink_status(ToPath(path_), statError);
      if (!statError && std::filesystem::is_regular_file(existing))
        mode = static_cast<std::uint32_t>(existing.permissions()) & 0777u;
    } catch (...) {
      // Not valid UTF-8 cannot happen here (Open checked the path); keep the
      // mode of a new file.
    }
  }
  std::error_code modeError;
  file_->SetMode(mode, modeError);
  bool ok = file_->Sync(ec);
  std::error_code closeError;
  const bool closed = file_->Close(closeError);
  file_.reset();
  if (ok && !closed) {
    ec = closeError;
    ok = false;
  }
  if (ok) {
    ec = RenameFile(tempPath_, path_, replace);
    ok = !ec;
  }
  if (!ok) {
    Discard();
    return false;
  }
  committed_ = true;
  tempPath_.clear();
  return true;
}

void AtomicFile::Discard() noexcept {
  if (file_) {
    std::error_code ignored;
    file_->Close(ignored);
    file_.reset();
  }
  if (!committed_ && !tempPath_.empty()) RemovePath(tempPath_);
  tempPath_.clear();
}

}  // namespace quorvex::platform
