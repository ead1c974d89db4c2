#include "api/engine_write_stages.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pwdbased.h>
#include <cryptopp/sha.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "container/header_stream.h"
#include "crypto/encryption_header.h"
#include "job/job_error.h"
#include "platform/platform.h"

namespace quorvex::engine {
namespace {

using job::Code;
using job::JobError;

constexpr std::size_t kChunk = 256 * 1024;

std::string SystemError() { return std::strerror(errno); }

// ---- output ends ---------------------------------------------------------------

class AtomicOutput : public stream::Sink {
 public:
  AtomicOutput(const std::string& path, bool replace, job::JobContext& context)
      : path_(path), replace_(replace), context_(context) {
    if (!replace_ && platform::ExistsNoFollow(path_))
      throw JobError(Code::OutputUnwritable, "cannot write " + path_ + ": it exists already");
    CryptoPP::AutoSeededRandomPool random;
    for (int attempt = 0; attempt < 16 && temp_.empty(); ++attempt) {
      std::uint8_t tag[6];
      random.GenerateBlock(tag, sizeof tag);
      static const char kDigits[] = "0123456789abcdef";
      std::string name = path_ + ".tmp-";
      for (std::uint8_t b : tag) {
        name += kDigits[b >> 4];
        name += kDigits[b & 15];
      }
      const std::error_code ec = platform::CreateExclusiveFile(name);
      if (!ec) {
        temp_ = name;
      } else if (ec != std::errc::file_exists) {
        throw JobError(Code::OutputUnwritable,
                       "cannot create a file beside " + path_ + ": " + ec.message());
      }
    }
    if (temp_.empty())
      throw JobError(Code::OutputUnwritable, "cannot create a file beside " + path_);
    platform::OpenWriteEmpty(out_, temp_);
    if (!out_.is_open()) {
      const std::string why = SystemError();
      platform::RemovePath(temp_);
      throw JobError(Code::OutputUnwritable, "cannot write " + path_ + ": " + why);
    }
  }
  ~AtomicOutput() override {
    if (committed_) return;
    out_.close();
    platform::RemovePath(temp_);
  }
  void Write(const std::uint8_t* data, std::size_t size) override {
    out_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out_.good()) Fail();
    context_.AddBytesWritten(size);
  }
  void Finish() override {
    out_.flush();
    if (!out_.good()) Fail();
    out_.close();
    if (out_.fail()) Fail();
    std::error_code ec;
    if (!replace_ && platform::ExistsNoFollow(path_))
      throw JobError(Code::OutputUnwritable, "cannot write " + path_ + ": it exists already");
    std::filesystem::rename(platform::ToPath(temp_), platform::ToPath(path_), ec);
    if (ec) throw JobError(Code::OutputUnwritable, "cannot write " + path_ + ": " + ec.message());
    committed_ = true;
  }

 private:
  [[noreturn]] void Fail() {
    throw JobError(Code::OutputUnwritable, "cannot write " + path_ + ": " + SystemError());
  }
  std::string path_;
  bool replace_;
  job::JobContext& context_;
  std::string temp_;
  std::ofstream out_;
  bool committed_ = false;
};

class CallbackOutput : public stream::Sink {
 public:
  CallbackOutput(QuorvexWriteFn fn, void* ctx, job::JobContext& context)
      : fn_(fn), ctx_(ctx), context_(context) {}
  void Write(const std::uint8_t* data, std::size_t size) override {
    if (size == 0) return;
    if (fn_(ctx_, data, size) != 0)
      throw JobError(Code::OutputUnwritable, "the writer callback refused the output");
    context_.AddBytesWritten(size);
  }
  void Finish() override {}

 private:
  QuorvexWriteFn fn_;
  void* ctx_;
  job::JobContext& context_;
};

// ---- body stages ------------------------------------------------------------------

class DeflateStage : public stream::Sink {
 public:
  DeflateStage(stream::Sink& next, int level, job::JobContext& context)
      : next_(next), context_(context), out_(kChunk) {
    std::memset(&z_, 0, sizeof z_);
    if (deflateInit(&z_, level) != Z_OK) throw std::bad_alloc();
  }
  ~DeflateStage() override { deflateEnd(&z_); }
  void Write(const std::uint8_t* data, std::size_t size) override {
    z_.next_in = const_cast<Bytef*>(data);
    z_.avail_in = static_cast<uInt>(size);
    Run(Z_NO_FLUSH);
  }
  void Finish() override {
    z_.next_in = nullptr;
    z_.avail_in = 0;
    Run(Z_FINISH);
    next_.Finish();
  }

 private:
  void Run(int flush) {
    for (;;) {
      z_.next_out = out_.data();
      z_.avail_out = static_cast<uInt>(out_.size());
      const int r = deflate(&z_, flush);
      if (r == Z_STREAM_ERROR) throw JobError(Code::Internal, "deflate failed");
      const std::size_t have = out_.size() - z_.avail_out;
      if (have > 0) next_.Write(out_.data(), have);
      if (flush == Z_FINISH ? r == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return;
      context_.Checkpoint();
    }
  }
  stream::Sink& next_;
  job::JobContext& context_;
  z_stream z_;
  std::vector<std::uint8_t> out_;
};

// ---- input ends ---------------------------------------------------------------------

class FileInput : public stream::Source {
 public:
  FileInput(const std::string& path, job::JobContext& context) : path_(path), context_(context) {
    platform::OpenRead(in_, path);
    if (!in_.is_open())
      throw JobError(Code::InputUnreadable, "cannot open " + path + ": " + SystemError());
    std::error_code ec;
    const auto size = std::filesystem::file_size(platform::ToPath(path), ec);
    if (!ec) context_.SetInputTotal(static_cast<std::int64_t>(size));
  }
  std::size_t Read(std::uint8_t* buffer, std::size_t size) override {
    in_.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(size));
    const std::size_t got = static_cast<std::size_t>(in_.gcount());
    if (in_.bad()) throw JobError(Code::InputUnreadable, "cannot read " + path_);
    return got;
  }

 private:
  std::string path_;
  job::JobContext& context_;
  std::ifstream in_;
};

}  // namespace

std::unique_ptr<stream::Sink> MakeAtomicOutput(const std::string& path, bool replace,
                                               job::JobContext& context) {
  return std::make_unique<AtomicOutput>(path, replace, context);
}

std::unique_ptr<stream::Sink> MakeCallbackOutput(QuorvexWriteFn fn, void* ctx,
                                                 job::JobContext& context) {
  return std::make_unique<CallbackOutput>(fn, ctx, context);
}

std::unique_ptr<stream::Sink> StartEncryption(stream::Sink& out, const std::string& password,
                                              int formatVersion, int rounds,
                                              job::JobContext& context) {
  const crypto::NewEncryption fresh = crypto::CreateEncryption(password, formatVersion, rounds);
  crypto::WriteEncryptionLines(out, fresh.info);
  return std::make_unique<crypto::AesEncryptSink>(out, fresh.masterKey, context);
}

std::unique_ptr<stream::Sink> MakeDeflateStage(stream::Sink& next, int level, int /*threads*/,
                                               job::JobContext& context) {
  return std::make_unique<DeflateStage>(next, level, context);
}

InputBackup::InputBackup() = default;
InputBackup::~InputBackup() = default;

void OpenInput(InputBackup& in, const char* path, QuorvexReadFn fn, void* ctx, long long size,
               job::JobContext& context) {
  if (path != nullptr) {
    in.raw = std::make_unique<FileInput>(path, context);
  } else if (fn != nullptr) {
    in.raw = std::make_unique<stream::CallbackSource>(
        [fn, ctx](void* buffer, std::size_t n) { return fn(ctx, buffer, n); });
    context.SetInputTotal(size);
  } else {
    throw JobError(Code::InvalidArgument, "no input path and no reader callback");
  }
  in.counting = std::make_unique<stream::CountingSource>(*in.raw, context);
  in.buffered = std::make_unique<stream::BufferedSource>(*in.counting);
  in.body = in.buffered.get();
}

void OpenBackup(InputBackup& in, const char* path, QuorvexReadFn fn, void* ctx, long long size,
                const std::string* password, job::JobContext& context) {
  OpenInput(in, path, fn, ctx, size, context);
  const container::StreamHeader header = container::ReadStreamHeader(*in.buffered);
  in.formatVersion = header.formatVersion;
  in.compressed = header.compressed;
  in.encrypted = header.encrypted;
  if (header.encrypted) {
    const quorvex::BackupEncryptionInfo info = crypto::ReadEncryptionLines(*in.buffered);
    if (password == nullptr)
      throw JobError(Code::NoPassword, "the backup is encrypted and no password is set");
    const quorvex::MasterKey key =
        crypto::OpenMasterKey(info, header.formatVersion, *password, &context);
    in.aes = std::make_unique<crypto::AesDecryptSource>(*in.body, key, context);
    in.body = in.aes.get();
  }
  if (header.compressed) {
    in.inflate = std::make_unique<container::InflateSource>(*in.body, context);
    in.body = in.inflate.get();
  }
}

}  // namespace quorvex::engine
