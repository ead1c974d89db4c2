#include "crypto/encryption_header.h"

#include <cryptopp/aes.h>
#include <cryptopp/cryptlib.h>
#include <cryptopp/misc.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pwdbased.h>
#include <cryptopp/sha.h>

#include <cstring>

namespace quorvex::crypto {

namespace {

using CryptoPP::SecByteBlock;
using job::Code;
using job::JobError;

constexpr std::size_t kBlock = 16;
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kChecksumSize = 32;
constexpr std::size_t kRecordSize = 1 + kIvSize + 1 + kKeySize + 1 + kChecksumSize;  // 83
constexpr std::size_t kSaltSize = 64;

[[noreturn]] void Damaged(const std::string& what) {
  throw JobError(Code::Damaged, "damaged encryption header: " + what);
}

// One line without its line feed (and without one carriage return before
// it). Byte by byte, so nothing after the line feed is consumed.
std::string ReadLine(stream::Source& source, const char* name) {
  std::string line;
  for (;;) {
    std::uint8_t c = 0;
    if (source.Read(&c, 1) == 0) Damaged(std::string("the data ends in the ") + name + " line");
    if (c == '\n') break;
    // One more than the bound leaves room for a carriage return.
    if (line.size() > kMaxLineLength) Damaged(std::string("the ") + name + " line is too long");
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxLineLength) Damaged(std::string("the ") + name + " line is too long");
  return line;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::vector<std::uint8_t> ParseHex(const std::string& text, const char* name) {
  if (text.size() % 2 != 0) Damaged(std::string("the ") + name + " line has an odd length");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) Damaged(std::string("the ") + name + " line is not hex");
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

// An optional sign and at least one digit, nothing else. A value outside
// 0..kMaxRounds is refused as unsupported (its derivation would not end in
// reasonable time, or it makes no sense).
std::int32_t ParseRounds(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) Damaged("the rounds line is not a number");
  std::int64_t value = 0;
  bool tooLarge = false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') Damaged("the rounds line is not a number");
    if (!tooLarge) {
      value = value * 10 + (text[i] - '0');
      tooLarge = value > kMaxRounds;
    }
  }
  if (tooLarge || (negative && value != 0)) {
    const std::string shown = text.size() > 24 ? text.substr(0, 24) + "..." : text;
    throw JobError(Code::Unsupported, "unsupported encryption header: rounds " + shown +
                                          " outside 0.." + std::to_string(kMaxRounds));
  }
  return static_cast<std::int32_t>(value);
}

void CheckRounds(std::int32_t rounds, std::int32_t lowest, Code code) {
  if (rounds < lowest || rounds > kMaxRounds) {
    throw JobError(code, "rounds " + std::to_string(rounds) + " outside " + std::to_string(lowest) +
                             ".." + std::to_string(kMaxRounds));
  }
}

// Strict UTF-8 to code points; false when text is not valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
bool DecodeUtf8(const std::string& text, CryptoPP::SecBlock<std::uint32_t>& out,
                std::size_t& count) {
  out.New(text.size());
  count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    std::uint32_t lowest = 0;
    if (b0 < 0x80) {
      cp = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      extra = 1, cp = b0 & 0x1Fu, lowest = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      extra = 2, cp = b0 & 0x0Fu, lowest = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      extra = 3, cp = b0 & 0x07u, lowest = 0x10000;
    } else {
      return false;
    }
    if (extra > text.size() - i - 1) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0u) != 0x80u) return false;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    if (cp < lowest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out[count++] = cp;
    i += extra + 1;
  }
  return true;
}

const CryptoPP::byte kNothing = 0;
const CryptoPP::byte* DataOrDummy(const CryptoPP::byte* p) { return p ? p : &kNothing; }

// PKCS#7 padding of the last block: its length (1..16) or 0 when it is bad.
std::size_t PaddingLength(const CryptoPP::byte* data, std::size_t size) {
  if (size == 0 || size % kBlock != 0) return 0;
  const std::size_t p = data[size - 1];
  if (p == 0 || p > kBlock) return 0;
  for (std::size_t i = size - p; i < size; ++i) {
    if (data[i] != p) return 0;
  }
  return p;
}

// The record in the blob, or an empty block when the padding or the layout
// is wrong.
SecByteBlock DecryptRecord(const SecByteBlock& userKey, const BackupEncryptionInfo& info) {
  CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher;
  cipher.SetKeyWithIV(userKey, userKey.size(), info.userIv.data(), kIvSize);
  SecByteBlock plain(info.masterKeyBlob.size());
  cipher.ProcessData(plain, info.masterKeyBlob.data(), info.masterKeyBlob.size());
  const std::size_t pad = PaddingLength(plain, plain.size());
  if (pad == 0 || plain.size() - pad != kRecordSize) return SecByteBlock();
  if (plain[0] != kIvSize || plain[17] != kKeySize || plain[50] != kChecksumSize) {
    return SecByteBlock();
  }
  return SecByteBlock(plain.data(), kRecordSize);
}

}  // namespace

KeyForm WriteForm(int formatVersion) {
  return formatVersion >= 2 ? KeyForm::Utf8 : KeyForm::EightBit;
}

BackupEncryptionInfo ReadEncryptionLines(stream::Source& source) {
  BackupEncryptionInfo info;
  info.userSalt = ParseHex(ReadLine(source, "user salt"), "user salt");
  info.checksumSalt = ParseHex(ReadLine(source, "checksum salt"), "checksum salt");
  // The rounds are checked after every line was read, so a damaged later
  // line is reported as damage.
  const std::string rounds = ReadLine(source, "rounds");
  info.userIv = ParseHex(ReadLine(source, "user IV"), "user IV");
  info.masterKeyBlob = ParseHex(ReadLine(source, "master-key blob"), "master-key blob");
  if (info.userIv.size() != kIvSize) Damaged("the user IV is not 16 bytes");
  if (info.masterKeyBlob.empty() || info.masterKeyBlob.size() % kBlock != 0) {
    Damaged("the master-key blob is not a whole number of blocks");
  }
  info.iterations = ParseRounds(rounds);
  return info;
}

SecByteBlock PasswordBytes(const std::string& password, KeyForm form) {
  const auto* raw = reinterpret_cast<const CryptoPP::byte*>(password.data());
  CryptoPP::SecBlock<std::uint32_t> points;
  std::size_t count = 0;
  if (form == KeyForm::Utf8 || !DecodeUtf8(password, points, count)) {
    return SecByteBlock(raw, password.size());
  }
  // A character is a UTF-16 code unit: a code point above U+FFFF counts as
  // its two surrogates.
  SecByteBlock bytes(count * 2);
  std::size_t n = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t cp = points[i];
    if (cp > 0xFFFF) {
      const std::uint32_t v = cp - 0x10000;
      bytes[n++] = static_cast<CryptoPP::byte>((0xD800 + (v >> 10)) & 0xFF);
      bytes[n++] = static_cast<CryptoPP::byte>((0xDC00 + (v & 0x3FF)) & 0xFF);
    } else {
      bytes[n++] = static_cast<CryptoPP::byte>(cp & 0xFF);
    }
  }
  bytes.resize(n);
  return bytes;
}

SecByteBlock MasterKeyBytes(const SecByteBlock& key, KeyForm form) {
  if (form == KeyForm::EightBit) return key;
  SecByteBlock bytes(key.size() * 3);
  std::size_t n = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const CryptoPP::byte b = key[i];
    if (b < 0x80) {
      bytes[n++] = b;
    } else {
      // (char) of the signed byte: 0xFF00 | b, three bytes in UTF-8.
      const std::uint32_t c = 0xFF00u | b;
      bytes[n++] = static_cast<CryptoPP::byte>(0xE0u | (c >> 12));
      bytes[n++] = static_cast<CryptoPP::byte>(0x80u | ((c >> 6) & 0x3Fu));
      bytes[n++] = static_cast<CryptoPP::byte>(0x80u | (c & 0x3Fu));
    }
  }
  bytes.resize(n);
  return bytes;
}

SecByteBlock Pbkdf2Sha1(const SecByteBlock& secret, const std::vector<std::uint8_t>& salt,
                        std::int32_t rounds) {
  SecByteBlock out(kKeySize);
  const unsigned count = rounds <= 0 ? 1u : static_cast<unsigned>(rounds);
  CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA1> pbkdf2;
  pbkdf2.DeriveKey(out, out.size(), 0, DataOrDummy(secret.data()), secret.size(),
                   DataOrDummy(salt.data()), salt.size(), count, 0.0);
  return out;
}

SecByteBlock DeriveUserKey(const std::string& password, const std::vector<std::uint8_t>& userSalt,
                           std::int32_t rounds, KeyForm form) {
  return Pbkdf2Sha1(PasswordBytes(password, form), userSalt, rounds);
}

SecByteBlock MasterKeyChecksum(const SecByteBlock& key,
                               const std::vector<std::uint8_t>& checksumSalt, std::int32_t rounds,
                               KeyForm form) {
  return Pbkdf2Sha1(MasterKeyBytes(key, form), checksumSalt, rounds);
}

MasterKey OpenMasterKey(const BackupEncryptionInfo& info, int formatVersion,
                        const std::string& password, job::JobContext* context) {
  CheckRounds(info.iterations, 0, Code::Unsupported);
  if (info.userIv.size() != kIvSize || info.masterKeyBlob.empty() ||
      info.masterKeyBlob.size() % kBlock != 0) {
    Damaged("the user IV or the master-key blob has a wrong length");
  }
  const KeyForm utf8Only[] = {KeyForm::Utf8};
  const KeyForm both[] = {KeyForm::EightBit, KeyForm::Utf8};
  const bool tryBoth = formatVersion < 2;
  const KeyForm* forms = tryBoth ? both : utf8Only;
  const std::size_t formCount = tryBoth ? 2 : 1;

  SecByteBlock lastSecret;
  SecByteBlock record;
  for (std::size_t f = 0; f < formCount; ++f) {
    const KeyForm form = forms[f];
    const SecByteBlock secret = PasswordBytes(password, form);
    // The same password bytes open the same record: derive only once.
    if (f == 0 || secret != lastSecret) {
      if (context) context->Checkpoint();
      record = DecryptRecord(Pbkdf2Sha1(secret, info.userSalt, info.iterations), info);
      lastSecret = secret;
    }
    if (record.empty()) continue;
    SecByteBlock key(record.data() + 18, kKeySize);
    if (context) context->Checkpoint();
    const SecByteBlock checksum = MasterKeyChecksum(key, info.checksumSalt, info.iterations, form);
    if (CryptoPP::VerifyBufsEqual(checksum, record.data() + 51, kChecksumSize)) {
      MasterKey master;
      master.key = key;
      master.iv.Assign(record.data() + 1, kIvSize);
      return master;
    }
  }
  throw JobError(Code::BadPassword, "wrong password: the master key does not open");
}

NewEncryption WrapMasterKey(const std::string& password, int formatVersion, std::int32_t rounds,
                            const std::vector<std::uint8_t>& userSalt,
                            const std::vector<std::uint8_t>& checksumSalt,
                            const std::vector<std::uint8_t>& userIv, const MasterKey& masterKey) {
  CheckRounds(rounds, 1, Code::InvalidArgument);
  if (userIv.size() != kIvSize || masterKey.key.size() != kKeySize ||
      masterKey.iv.size() != kIvSize) {
    throw JobError(Code::InvalidArgument, "key material of the wrong size");
  }
  const KeyForm form = WriteForm(formatVersion);
  NewEncryption out;
  out.info.userSalt = userSalt;
  out.info.checksumSalt = checksumSalt;
  out.info.iterations = rounds;
  out.info.userIv = userIv;
  out.masterKey.key = masterKey.key;
  out.masterKey.iv = masterKey.iv;

  const SecByteBlock checksum = MasterKeyChecksum(masterKey.key, checksumSalt, rounds, form);
  // The record and its padding to 96 bytes.
  SecByteBlock record((kRecordSize / kBlock + 1) * kBlock);
  std::size_t n = 0;
  record[n++] = kIvSize;
  std::memcpy(record + n, masterKey.iv, kIvSize);
  n += kIvSize;
  record[n++] = kKeySize;
  std::memcpy(record + n, masterKey.key, kKeySize);
  n += kKeySize;
  record[n++] = kChecksumSize;
  std::memcpy(record + n, checksum, kChecksumSize);
  n += kChecksumSize;
  const auto pad = static_cast<CryptoPP::byte>(record.size() - n);
  std::memset(record + n, pad, record.size() - n);

  const SecByteBlock userKey = DeriveUserKey(password, userSalt, rounds, form);
  CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher;
  cipher.SetKeyWithIV(userKey, userKey.size(), userIv.data(), kIvSize);
  out.info.masterKeyBlob.resize(record.size());
  cipher.ProcessData(out.info.masterKeyBlob.data(), record, record.size());
  return out;
}

namespace {

void Random(CryptoPP::byte* out, std::size_t size) {
  try {
    CryptoPP::OS_GenerateRandomBlock(false, out, size);
  } catch (const CryptoPP::Exception& e) {
    throw JobError(Code::Internal, std::string("the system's random source failed: ") + e.what());
  }
}

}  // namespace

NewEncryption RewrapMasterKey(const MasterKey& masterKey, const std::string& password,
                              int formatVersion, std::int32_t rounds) {
  CheckRounds(rounds, 1, Code::InvalidArgument);
  std::vector<std::uint8_t> userSalt(kSaltSize);
  std::vector<std::uint8_t> checksumSalt(kSaltSize);
  std::vector<std::uint8_t> userIv(kIvSize);
  Random(userSalt.data(), userSalt.size());
  Random(checksumSalt.data(), checksumSalt.size());
  Random(userIv.data(), userIv.size());
  return WrapMasterKey(password, formatVersion, rounds, userSalt, checksumSalt, userIv, masterKey);
}

NewEncryption CreateEncryption(const std::string& password, int formatVersion,
                               std::int32_t rounds) {
  CheckRounds(rounds, 1, Code::InvalidArgument);
  MasterKey master;
  master.key.New(kKeySize);
  master.iv.New(kIvSize);
  Random(master.key, master.key.size());
  Random(master.iv, master.iv.size());
  return RewrapMasterKey(master, password, formatVersion, rounds);
}

std::string FormatEncryptionLines(const BackupEncryptionInfo& info) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  const auto hexLine = [&](const std::vector<std::uint8_t>& bytes) {
    for (const std::uint8_t b : bytes) {
      text.push_back(kDigits[b >> 4]);
      text.push_back(kDigits[b & 0x0F]);
    }
    text.push_back('\n');
  };
  hexLine(info.userSalt);
  hexLine(info.checksumSalt);
  text += std::to_string(info.iterations);
  text.push_back('\n');
  hexLine(info.userIv);
  hexLine(info.masterKeyBlob);
  return text;
}

void WriteEncryptionLines(stream::Sink& sink, const BackupEncryptionInfo& info) {
  const std::string text = FormatEncryptionLines(info);
  sink.Write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace quorvex::crypto
