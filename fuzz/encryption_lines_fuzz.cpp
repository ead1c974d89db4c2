// The streaming engine's encryption lines: reading them from a source as the
// engine does (cut by container's header reader after the four lines, parsed
// by crypto) and opening the master key they carry.
//
// Input: a mode byte, a format version byte, a password length byte, the
// password, then the rest.
// - Even mode: the rest, after the four lines of an encrypted header, is
//   read as the five lines from a memory source that hands them on in short
//   reads; the master key is then opened with the password when the rounds
//   are low enough to keep the run quick.
// - Odd mode: the rest is key material (salts, IVs, key); it is wrapped
//   under the password, written as lines, read back and opened, which must
//   give the same key, while a longer password must not open it.
#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "api/engine_pipeline.h"
#include "container/header_lines.h"
#include "crypto/encryption_header.h"
#include "fuzz_support.h"
#include "job/job_error.h"
#include "stream/file_stream.h"

namespace {

namespace crypto = quorvex::crypto;
using quorvex::fuzz::Fail;
using quorvex::job::Code;
using quorvex::job::JobError;

// Opening costs time linear in the rounds; inputs that ask for more are
// only read.
constexpr std::int32_t kMaxOpenRounds = 100;

struct Input {
  std::uint8_t mode = 0;
  int version = 0;
  std::string password;
  const std::uint8_t* rest = nullptr;
  std::size_t restSize = 0;
};

bool Split(const std::uint8_t* data, std::size_t size, Input& in) {
  if (size < 3) return false;
  in.mode = data[0];
  in.version = data[1];
  const std::size_t length = std::min<std::size_t>(data[2], size - 3);
  in.password.assign(reinterpret_cast<const char*>(data) + 3, length);
  in.rest = data + 3 + length;
  in.restSize = size - 3 - length;
  return true;
}

// The four lines the five follow.
const std::string kEncryptedHeader = "ANDROID BACKUP\n5\n0\nAES-256\n";

// The five lines after kEncryptedHeader in bytes, read as the engine reads
// them through a source that hands them on in the given lengths; consumed:
// the bytes of the five lines taken.
quorvex::BackupEncryptionInfo ReadAsTheEngine(const std::string& bytes,
                                              std::vector<std::uint8_t> pattern,
                                              std::size_t& consumed) {
  const std::string input = kEncryptedHeader + bytes;
  quorvex::fuzz::MemorySource source(reinterpret_cast<const std::uint8_t*>(input.data()),
                                     input.size(), std::move(pattern));
  quorvex::stream::BufferedSource buffered(source);
  const auto taken = [&] {
    return static_cast<std::size_t>(buffered.consumed()) - kEncryptedHeader.size();
  };
  try {
    const quorvex::BackupEncryptionInfo info = quorvex::engine::ParseCutEncryptionLines(
        quorvex::container::ReadStreamHeader(buffered, true).encryptionLines);
    consumed = taken();
    return info;
  } catch (...) {
    consumed = taken();
    throw;
  }
}

// The read lengths the source hands on, from the mode's upper bits.
std::vector<std::uint8_t> Pattern(std::uint8_t mode) {
  switch ((mode >> 1) % 4) {
    case 0:
      return {};
    case 1:
      return {1};
    case 2:
      return {3, 0, 17, 1};
    default:
      return {64, 7};
  }
}

bool SameInfo(const quorvex::BackupEncryptionInfo& a, const quorvex::BackupEncryptionInfo& b) {
  return a.userSalt == b.userSalt && a.checksumSalt == b.checksumSalt &&
         a.iterations == b.iterations && a.userIv == b.userIv && a.masterKeyBlob == b.masterKeyBlob;
}

bool SameBytes(const CryptoPP::SecByteBlock& a, const CryptoPP::SecByteBlock& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Opens info with password; false for a wrong password. Any other outcome
// fails the run.
bool Open(const quorvex::BackupEncryptionInfo& info, int version, const std::string& password,
          quorvex::MasterKey& key) {
  try {
    key = crypto::OpenMasterKey(info, version, password);
  } catch (const JobError& e) {
    if (e.code() != Code::BadPassword) Fail(std::string("opening raised: ") + e.what());
    return false;
  }
  if (key.key.size() != 32 || key.iv.size() != 16) Fail("opened a key of the wrong size");
  return true;
}

void ReadLines(const Input& in) {
  // Where the fifth line feed stands, counted here.
  std::size_t fifthEnd = std::string::npos;
  for (std::size_t i = 0, feeds = 0; i < in.restSize; ++i) {
    if (in.rest[i] == '\n' && ++feeds == 5) {
      fifthEnd = i + 1;
      break;
    }
  }
  const std::string rest(reinterpret_cast<const char*>(in.rest), in.restSize);
  quorvex::BackupEncryptionInfo info;
  std::size_t consumed = 0;
  try {
    info = ReadAsTheEngine(rest, Pattern(in.mode), consumed);
  } catch (const JobError& e) {
    if (e.code() != Code::Damaged && e.code() != Code::Unsupported) {
      Fail(std::string("reading raised: ") + e.what());
    }
    if (fifthEnd != std::string::npos && consumed > fifthEnd) {
      Fail("read past the fifth line feed before failing");
    }
    return;
  }
  if (consumed != fifthEnd) Fail("the source does not stand after the fifth line feed");
  if (info.userIv.size() != 16) Fail("user IV of the wrong length accepted");
  if (info.masterKeyBlob.empty() || info.masterKeyBlob.size() % 16 != 0) {
    Fail("master-key blob of the wrong length accepted");
  }
  if (info.iterations < 0 || info.iterations > crypto::kMaxRounds) Fail("rounds out of range");

  // The lines as written read back to the same fields.
  const std::string written = crypto::FormatEncryptionLines(info);
  std::size_t writtenConsumed = 0;
  if (!SameInfo(ReadAsTheEngine(written, {}, writtenConsumed), info) ||
      writtenConsumed != written.size()) {
    Fail("written lines read back differently");
  }

  if (info.iterations <= kMaxOpenRounds) {
    quorvex::MasterKey key;
    Open(info, in.version, in.password, key);
  }
}

void RoundTrip(const Input& in) {
  // Material: salt lengths, then the bytes the salts, user IV, key and IV
  // are cut from (repeated when short).
  if (in.restSize < 2) return;
  const std::size_t userSaltSize = in.rest[0] % 80;
  const std::size_t checksumSaltSize = in.rest[1] % 80;
  std::vector<std::uint8_t> pool(in.rest + 2, in.rest + in.restSize);
  if (pool.empty()) pool.push_back(0);
  std::size_t at = 0;
  auto take = [&](std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::uint8_t& b : out) b = pool[at++ % pool.size()];
    return out;
  };
  const int version = 1 + in.version % 5;
  const std::int32_t rounds = 1 + (in.mode >> 1) % 3;
  const std::vector<std::uint8_t> userSalt = take(userSaltSize);
  const std::vector<std::uint8_t> checksumSalt = take(checksumSaltSize);
  const std::vector<std::uint8_t> userIv = take(16);
  quorvex::MasterKey master;
  const std::vector<std::uint8_t> key = take(32);
  const std::vector<std::uint8_t> iv = take(16);
  master.key.Assign(key.data(), key.size());
  master.iv.Assign(iv.data(), iv.size());

  const crypto::NewEncryption made =
      crypto::WrapMasterKey(in.password, version, rounds, userSalt, checksumSalt, userIv, master);
  const std::string lines = crypto::FormatEncryptionLines(made.info);
  std::size_t consumed = 0;
  const quorvex::BackupEncryptionInfo info = ReadAsTheEngine(lines, Pattern(in.mode), consumed);
  if (!SameInfo(info, made.info)) Fail("wrapped lines read back differently");

  quorvex::MasterKey opened;
  if (!Open(info, version, in.password, opened)) Fail("the right password does not open the key");
  if (!SameBytes(opened.key, master.key) || !SameBytes(opened.iv, master.iv)) {
    Fail("the opened key differs from the wrapped one");
  }
  // One more character gives other password bytes in every form, even
  // after HMAC's zero padding of short keys.
  quorvex::MasterKey wrong;
  if (Open(info, version, in.password + "\x01", wrong)) Fail("a wrong password opens the key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in;
  if (!Split(data, size, in)) return 0;
  try {
    if (in.mode % 2 == 0) {
      ReadLines(in);
    } else {
      RoundTrip(in);
    }
  } catch (const std::exception& e) {
    // Reading raises only where the run expects it; anything else here is
    // a fault.
    Fail(std::string("unexpected exception: ") + e.what());
  }
  return 0;
}
