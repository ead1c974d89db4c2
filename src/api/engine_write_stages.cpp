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

#include "job/job_error.h"
#include "platform/platform.h"

namespace quorvex::engine {
namespace {

using job::Code;
using job::JobError;

constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kAesBlock = 16;
constexpr std::size_t kKeyLength = 32;
constexpr std::size_t kMaxHeaderLine = 4096;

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

class EncryptStage : public stream::Sink {
 public:
  EncryptStage(stream::Sink& next, const CryptoPP::SecByteBlock& key,
               const CryptoPP::SecByteBlock& iv)
      : next_(next), cipher_(key, key.size(), iv), buffer_(kChunk) {}
  void Write(const std::uint8_t* data, std::size_t size) override {
    while (size > 0) {
      const std::size_t n = std::min(size, kChunk - used_);
      std::memcpy(buffer_.data() + used_, data, n);
      used_ += n;
      data += n;
      size -= n;
      if (used_ == kChunk) {
        cipher_.ProcessData(buffer_.data(), buffer_.data(), used_);
        next_.Write(buffer_.data(), used_);
        used_ = 0;
      }
    }
  }
  void Finish() override {
    // PKCS#7: 1 to 16 bytes of padding, each holding the count.
    const std::size_t pad = kAesBlock - used_ % kAesBlock;
    std::memset(buffer_.data() + used_, static_cast<int>(pad), pad);
    used_ += pad;
    cipher_.ProcessData(buffer_.data(), buffer_.data(), used_);
    next_.Write(buffer_.data(), used_);
    used_ = 0;
    next_.Finish();
  }

 private:
  stream::Sink& next_;
  CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher_;
  std::vector<std::uint8_t> buffer_;  // kChunk is a multiple of the block
  std::size_t used_ = 0;
};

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
    context_.AddInput(got);
    return got;
  }

 private:
  std::string path_;
  job::JobContext& context_;
  std::ifstream in_;
};

class CallbackInput : public stream::Source {
 public:
  CallbackInput(QuorvexReadFn fn, void* ctx, long long size, job::JobContext& context)
      : fn_(fn), ctx_(ctx), context_(context) {
    context_.SetInputTotal(size);
  }
  std::size_t Read(std::uint8_t* buffer, std::size_t size) override {
    if (done_) return 0;
    const long long got = fn_(ctx_, buffer, size);
    if (got < 0) throw JobError(Code::InputUnreadable, "the reader callback failed");
    if (static_cast<unsigned long long>(got) > size)
      throw JobError(Code::InputUnreadable, "the reader callback returned too many bytes");
    if (got == 0) done_ = true;
    context_.AddInput(static_cast<std::uint64_t>(got));
    return static_cast<std::size_t>(got);
  }

 private:
  QuorvexReadFn fn_;
  void* ctx_;
  job::JobContext& context_;
  bool done_ = false;
};

class DecryptSource : public stream::Source {
 public:
  DecryptSource(stream::Source& inner, const CryptoPP::SecByteBlock& key,
                const CryptoPP::SecByteBlock& iv)
      : inner_(inner), cipher_(key, key.size(), iv), in_(kChunk + kAesBlock) {}
  std::size_t Read(std::uint8_t* buffer, std::size_t size) override {
    while (outBegin_ == outEnd_) {
      if (ended_) return 0;
      Refill();
    }
    const std::size_t n = std::min(size, outEnd_ - outBegin_);
    std::memcpy(buffer, in_.data() + outBegin_, n);
    outBegin_ += n;
    return n;
  }

 private:
  // Decrypts all but the last block held: only the end of the data tells
  // which block carries the padding.
  void Refill() {
    // What is left from before (at most one block) moves to the front.
    std::memmove(in_.data(), in_.data() + outEnd_, held_);
    const std::size_t got = stream::ReadFull(inner_, in_.data() + held_, in_.size() - held_);
    const std::size_t have = held_ + got;
    outBegin_ = 0;
    if (got < in_.size() - held_) {
      ended_ = true;
      if (have == 0 || have % kAesBlock != 0)
        throw JobError(Code::Damaged, "the encrypted body is truncated");
      cipher_.ProcessData(in_.data(), in_.data(), have);
      const std::size_t pad = in_[have - 1];
      bool good = pad >= 1 && pad <= kAesBlock;
      for (std::size_t i = 0; good && i < pad; ++i) good = in_[have - 1 - i] == pad;
      if (!good) throw JobError(Code::Damaged, "the encrypted body's padding is damaged");
      outEnd_ = have - pad;
      held_ = 0;
      return;
    }
    const std::size_t process = (have - 1) / kAesBlock * kAesBlock;
    cipher_.ProcessData(in_.data(), in_.data(), process);
    outEnd_ = process;
    held_ = have - process;
  }
  stream::Source& inner_;
  CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher_;
  std::vector<std::uint8_t> in_;
  std::size_t outBegin_ = 0;
  std::size_t outEnd_ = 0;
  std::size_t held_ = 0;
  bool ended_ = false;
};

class InflateSource : public stream::Source {
 public:
  explicit InflateSource(std::unique_ptr<stream::Source> inner)
      : inner_(std::move(inner)), in_(kChunk) {
    std::memset(&z_, 0, sizeof z_);
    if (inflateInit(&z_) != Z_OK) throw std::bad_alloc();
  }
  ~InflateSource() override { inflateEnd(&z_); }
  std::size_t Read(std::uint8_t* buffer, std::size_t size) override {
    if (ended_ || size == 0) return 0;
    z_.next_out = buffer;
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    while (z_.avail_out == static_cast<uInt>(std::min<std::size_t>(size, 1u << 30))) {
      if (z_.avail_in == 0) {
        const std::size_t got = inner_->Read(in_.data(), in_.size());
        if (got == 0) throw JobError(Code::Damaged, "the compressed body is truncated");
        z_.next_in = in_.data();
        z_.avail_in = static_cast<uInt>(got);
      }
      const int r = inflate(&z_, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (r != Z_OK && r != Z_BUF_ERROR)
        throw JobError(Code::Damaged, "the compressed body is damaged");
    }
    return static_cast<std::size_t>(z_.next_out - buffer);
  }

 private:
  std::unique_ptr<stream::Source> inner_;
  std::vector<std::uint8_t> in_;
  z_stream z_;
  bool ended_ = false;
};

// Owns the stages below the one it hands out.
class OwningSource : public stream::Source {
 public:
  OwningSource(std::unique_ptr<stream::Source> base, std::unique_ptr<stream::Source> top)
      : base_(std::move(base)), top_(std::move(top)) {}
  std::size_t Read(std::uint8_t* buffer, std::size_t size) override {
    return top_->Read(buffer, size);
  }

 private:
  std::unique_ptr<stream::Source> base_;
  std::unique_ptr<stream::Source> top_;
};

// ---- key material -------------------------------------------------------------

std::vector<std::uint8_t> FromHex(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  if (text.size() % 2 != 0) return bytes;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return {};
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return bytes;
}

CryptoPP::SecByteBlock Derive(const std::string& secret, const std::vector<std::uint8_t>& salt,
                              unsigned rounds) {
  CryptoPP::SecByteBlock out(kKeyLength);
  CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA1> kdf;
  kdf.DeriveKey(out, out.size(), 0, reinterpret_cast<const CryptoPP::byte*>(secret.data()),
                secret.size(), salt.data(), salt.size(), rounds);
  return out;
}

}  // namespace

std::string Utf8Form(const std::uint8_t* key, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t b = key[i];
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      const unsigned c = 0xFF00u | b;
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string EightBitForm(const std::string& password) {
  if (!platform::IsValidUtf8(password)) return password;
  std::string out;
  for (char16_t u : platform::Utf8ToUtf16(password)) out += static_cast<char>(u & 0xFF);
  return out;
}

std::unique_ptr<stream::Sink> MakeAtomicOutput(const std::string& path, bool replace,
                                               job::JobContext& context) {
  return std::make_unique<AtomicOutput>(path, replace, context);
}

std::unique_ptr<stream::Sink> MakeCallbackOutput(QuorvexWriteFn fn, void* ctx,
                                                 job::JobContext& context) {
  return std::make_unique<CallbackOutput>(fn, ctx, context);
}

std::unique_ptr<stream::Sink> MakeEncryptStage(stream::Sink& next,
                                               const CryptoPP::SecByteBlock& key,
                                               const CryptoPP::SecByteBlock& iv) {
  return std::make_unique<EncryptStage>(next, key, iv);
}

std::unique_ptr<stream::Sink> MakeDeflateStage(stream::Sink& next, int level, int /*threads*/,
                                               job::JobContext& context) {
  return std::make_unique<DeflateStage>(next, level, context);
}

LineSource::LineSource(std::unique_ptr<stream::Source> inner)
    : inner_(std::move(inner)), buffer_(new std::uint8_t[kChunk]) {}

bool LineSource::Fill() {
  begin_ = 0;
  end_ = inner_->Read(buffer_.get(), kChunk);
  return end_ > 0;
}

std::size_t LineSource::Read(std::uint8_t* buffer, std::size_t size) {
  if (begin_ == end_) {
    // Large reads go straight through.
    if (size >= kChunk) return inner_->Read(buffer, size);
    if (!Fill()) return 0;
  }
  const std::size_t n = std::min(size, end_ - begin_);
  std::memcpy(buffer, buffer_.get() + begin_, n);
  begin_ += n;
  return n;
}

bool LineSource::ReadLine(std::string& line, std::size_t maxLength) {
  line.clear();
  bool any = false;
  for (;;) {
    if (begin_ == end_ && !Fill()) return any;
    any = true;
    const std::uint8_t c = buffer_[begin_++];
    if (c == '\n') return true;
    if (line.size() == maxLength) return false;
    line += static_cast<char>(c);
  }
}

std::unique_ptr<LineSource> OpenInput(const char* path, QuorvexReadFn fn, void* ctx, long long size,
                                      job::JobContext& context) {
  if (path != nullptr)
    return std::make_unique<LineSource>(std::make_unique<FileInput>(path, context));
  if (fn == nullptr) throw JobError(Code::InvalidArgument, "no input path and no reader callback");
  return std::make_unique<LineSource>(std::make_unique<CallbackInput>(fn, ctx, size, context));
}

InputBackup OpenBackup(std::unique_ptr<LineSource> input, const std::string* password,
                       job::JobContext& context) {
  (void)context;
  std::string magic, version, compressed, encryption;
  if (!input->ReadLine(magic, kMaxHeaderLine) || magic != "ANDROID BACKUP")
    throw JobError(Code::NotBackup, "not an Android backup");
  if (!input->ReadLine(version, kMaxHeaderLine) || !input->ReadLine(compressed, kMaxHeaderLine) ||
      !input->ReadLine(encryption, kMaxHeaderLine))
    throw JobError(Code::Damaged, "the backup's header is truncated");
  InputBackup backup;
  if (version.size() != 1 || version[0] < '1' || version[0] > '5')
    throw JobError(Code::Unsupported, "format version " + version + " is not supported");
  backup.formatVersion = version[0] - '0';
  if (compressed != "0" && compressed != "1")
    throw JobError(Code::Damaged, "the backup's compressed flag is damaged");
  backup.compressed = compressed == "1";
  if (encryption != "none" && encryption != "AES-256")
    throw JobError(Code::Unsupported, "encryption " + encryption + " is not supported");
  backup.encrypted = encryption == "AES-256";

  std::unique_ptr<stream::Source> body;
  if (backup.encrypted) {
    if (password == nullptr)
      throw JobError(Code::NoPassword, "the backup is encrypted and no password was given");
    std::string lines[5];
    for (std::string& line : lines) {
      if (!input->ReadLine(line, kMaxHeaderLine))
        throw JobError(Code::Damaged, "the backup's encryption lines are truncated");
    }
    const std::vector<std::uint8_t> userSalt = FromHex(lines[0]);
    const std::vector<std::uint8_t> checksumSalt = FromHex(lines[1]);
    const std::vector<std::uint8_t> userIv = FromHex(lines[3]);
    const std::vector<std::uint8_t> blob = FromHex(lines[4]);
    long rounds = 0;
    try {
      rounds = std::stol(lines[2]);
    } catch (const std::exception&) {
      rounds = -1;
    }
    if (rounds < 1 || rounds > 1000000 || userIv.size() != kAesBlock || blob.empty() ||
        blob.size() % kAesBlock != 0)
      throw JobError(Code::Damaged, "the backup's encryption lines are damaged");
    // Version 1 files come in either form; later ones in the UTF-8 form.
    std::vector<bool> forms = {true};
    if (backup.formatVersion == 1) forms = {false, true};
    CryptoPP::SecByteBlock key, iv;
    bool opened = false;
    for (bool utf8 : forms) {
      const CryptoPP::SecByteBlock userKey = Derive(utf8 ? *password : EightBitForm(*password),
                                                    userSalt, static_cast<unsigned>(rounds));
      std::vector<std::uint8_t> plain(blob.size());
      CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption unwrap(userKey, userKey.size(), userIv.data());
      unwrap.ProcessData(plain.data(), blob.data(), blob.size());
      const std::size_t pad = plain.back();
      if (pad < 1 || pad > kAesBlock || pad > plain.size()) continue;
      plain.resize(plain.size() - pad);
      if (plain.size() < 3 + kAesBlock + 2 * kKeyLength || plain[0] != kAesBlock ||
          plain[1 + kAesBlock] != kKeyLength || plain[2 + kAesBlock + kKeyLength] != kKeyLength)
        continue;
      const std::uint8_t* masterIv = plain.data() + 1;
      const std::uint8_t* masterKey = plain.data() + 2 + kAesBlock;
      const std::uint8_t* checksum = plain.data() + 3 + kAesBlock + kKeyLength;
      const std::string form =
          utf8 ? Utf8Form(masterKey, kKeyLength)
               : std::string(reinterpret_cast<const char*>(masterKey), kKeyLength);
      const CryptoPP::SecByteBlock expected =
          Derive(form, checksumSalt, static_cast<unsigned>(rounds));
      if (std::memcmp(expected.data(), checksum, kKeyLength) != 0) continue;
      key.Assign(masterKey, kKeyLength);
      iv.Assign(masterIv, kAesBlock);
      opened = true;
      break;
    }
    if (!opened) throw JobError(Code::BadPassword, "the password does not open the backup");
    auto decrypt = std::make_unique<DecryptSource>(*input, key, iv);
    body = std::make_unique<OwningSource>(std::move(input), std::move(decrypt));
  } else {
    body = std::move(input);
  }
  if (backup.compressed) body = std::make_unique<InflateSource>(std::move(body));
  backup.body = std::move(body);
  return backup;
}

}  // namespace quorvex::engine
