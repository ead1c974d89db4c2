/*
 * Turns the encryption lines into fields and a password into the master key, and does the reverse
 * for writing. On reading, ParseEncryptionLines fills a BackupEncryptionInfo, and OpenMasterKey
 * derives a user key from the password and hands it to OpenMasterKeyBlob, which decrypts and tests
 * the record. On writing, CreateEncryption draws a master key, RewrapMasterKey adds salts and a
 * user IV, WrapMasterKey builds and encrypts the record, and FormatEncryptionLines prints the
 * fields in the order the parser takes them. No state is kept between calls.
 */
#include "crypto/encryption_header.h"

#include <cryptopp/aes.h>
#include <cryptopp/cryptlib.h>
#include <cryptopp/misc.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>

#include <cstring>

#include "crypto/aes_cbc.h"

namespace quorvex::crypto {

namespace {

using CryptoPP::SecByteBlock;
using job::Code;
using job::JobError;

constexpr std::size_t kIvSize = 16;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kChecksumSize = 32;
// Each field follows one length byte: 1 + 16 + 1 + 32 + 1 + 32.
constexpr std::size_t kRecordSize = 1 + kIvSize + 1 + kKeySize + 1 + kChecksumSize;  // 83
constexpr std::size_t kSaltSize = 64;
// Where the record's fields stand.
constexpr std::size_t kIvAt = 1;
// The extra 1 skips the key's own length byte, which therefore stands at kKeyAt - 1 = 17; the
// checksum's stands at 50 in the same way.
constexpr std::size_t kKeyAt = kIvAt + kIvSize + 1;         // 18
constexpr std::size_t kChecksumAt = kKeyAt + kKeySize + 1;  // 51

// Must stay noreturn: the switches in StrictLineText and StrictRounds have no break after calling
// it.
[[noreturn]] void Damaged(const std::string& what) {
  throw JobError(Code::Damaged, "damaged encryption header: " + what);
}

enum class LineProblem { None, Ended, TooLong };

// A line under the strict rules: whole, one carriage return at its end
// dropped, and then at most kMaxLineLength long.
LineProblem StrictLine(CutLine& line) {
  if (line.cut == LineCut::Ended) return LineProblem::Ended;
  if (line.cut == LineCut::TooLong) return LineProblem::TooLong;
  // Dropped before the length test, so 1024 characters and a carriage return still pass. A second
  // carriage return stays in the text and is then refused as a bad digit.
  if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
  return line.text.size() > kMaxLineLength ? LineProblem::TooLong : LineProblem::None;
}

std::string StrictLineText(CutLine line, const char* name) {
  switch (StrictLine(line)) {
    case LineProblem::None:
      break;
    case LineProblem::Ended:
      Damaged(std::string("the data ends in the ") + name + " line");
    case LineProblem::TooLong:
      Damaged(std::string("the ") + name + " line is too long");
  }
  return std::move(line.text);
}

// The digit's value, 0 to 15, or -1 for any other character; the caller must test for the negative
// value before combining two digits.
int StrictHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

unsigned LenientHexDigit(char c) {
  // Without the cast, a byte above 0x7F could be negative where char is signed.
  const auto u = static_cast<unsigned char>(c);
  if (u >= 'A' && u <= 'F') return (u - 'A' + 10u) & 0xFFu;
  if (u >= 'a' && u <= 'f') return (u - 'a' + 10u) & 0xFFu;
  // Unsigned wraparound and the mask keep the result within 0..255: 'G' gives 71 - 48 = 23, and a
  // space gives 32 - 48 = -16, which becomes 240.
  return (u - static_cast<unsigned>('0')) & 0xFFu;
}

enum class RoundsProblem { None, NotNumber, OutOfRange };

// An optional sign and at least one digit, nothing else. A value outside
// 0..kMaxRounds is refused as unsupported (its derivation would not end in
// reasonable time, or it makes no sense).
RoundsProblem ParseRoundsText(const std::string& text, std::int32_t& rounds) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return RoundsProblem::NotNumber;
  std::int64_t value = 0;
  bool tooLarge = false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return RoundsProblem::NotNumber;
    // Once the value is too large it no longer grows, so a long run of digits cannot overflow it.
    // The scan still goes on to the end, so a stray letter after a huge number is reported as
    // NotNumber, not OutOfRange.
    if (!tooLarge) {
      value = value * 10 + (text[i] - '0');
      tooLarge = value > kMaxRounds;
    }
  }
  // "-0" passes as 0; any other negative number is out of range. rounds is written only on
  // success.
  if (tooLarge || (negative && value != 0)) return RoundsProblem::OutOfRange;
  rounds = static_cast<std::int32_t>(value);
  return RoundsProblem::None;
}

std::int32_t StrictRounds(const std::string& text) {
  std::int32_t rounds = 0;
  switch (ParseRoundsText(text, rounds)) {
    case RoundsProblem::None:
      return rounds;
    case RoundsProblem::NotNumber:
      Damaged("the rounds line is not a number");
    case RoundsProblem::OutOfRange:
      break;
  }
  // The line may hold up to kMaxLineLength characters, so the message quotes just the first 24.
  const std::string shown = text.size() > 24 ? text.substr(0, 24) + "..." : text;
  throw JobError(Code::Unsupported, "unsupported encryption header: rounds " + shown +
                                        " outside 0.." + std::to_string(kMaxRounds));
}

// Readers pass 0 as lowest and writers 1, each with its own error code, so a stored 0 can be read
// but is not written.
void CheckRounds(std::int32_t rounds, std::int32_t lowest, Code code) {
  if (rounds < lowest || !IterationsAllowed(rounds)) {
    throw JobError(code, "rounds " + std::to_string(rounds) + " outside " + std::to_string(lowest) +
                             ".." + std::to_string(kMaxRounds));
  }
}

// The emptiness test is needed because a size of 0 is also a multiple of the block size.
bool StrictLengths(const BackupEncryptionInfo& info) {
  return info.userIv.size() == kIvSize && !info.masterKeyBlob.empty() &&
         info.masterKeyBlob.size() % kAesBlock == 0;
}

}  // namespace

// ---- The five lines -------------------------------------------------------

std::vector<std::uint8_t> DecodeHexLine(const std::string& text, LineRules rules,
                                        const char* name) {
  std::vector<std::uint8_t> bytes;
  // Ruling out odd lengths first keeps text[i + 1] in the loop below within the text.
  if (text.size() % 2 != 0) {
    if (rules == LineRules::Lenient) return bytes;
    Damaged(std::string("the ") + name + " line has an odd length");
  }
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    if (rules == LineRules::Lenient) {
      // The sum can exceed a byte and is cut to its low 8 bits: "G0" gives 23 * 16 + 0 = 368,
      // stored as 112.
      bytes.push_back(
          static_cast<std::uint8_t>(LenientHexDigit(text[i]) * 16u + LenientHexDigit(text[i + 1])));
      continue;
    }
    const int high = StrictHexDigit(text[i]);
    const int low = StrictHexDigit(text[i + 1]);
    if (high < 0 || low < 0) Damaged(std::string("the ") + name + " line is not hex");
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

BackupEncryptionInfo ParseEncryptionLines(const LineSource& next, LineRules rules) {
  const auto line = [&](const char* name) {
    CutLine cut = next(name);
    return rules == LineRules::Lenient ? std::move(cut.text) : StrictLineText(std::move(cut), name);
  };
  const auto hexLine = [&](const char* name) { return DecodeHexLine(line(name), rules, name); };
  BackupEncryptionInfo info;
  info.userSalt = hexLine("user salt");
  info.checksumSalt = hexLine("checksum salt");
  // Kept as text until the remaining lines are taken, so under either set of rules a failure in a
  // later line is raised before one about the number.
  const std::string rounds = line("rounds");
  info.userIv = hexLine("user IV");
  info.masterKeyBlob = hexLine("master-key blob");
  if (rules == LineRules::Lenient) {
    info.iterations = std::stoi(rounds);
    return info;
  }
  // Tested apart from StrictLengths, which covers the IV too, so that a failure of the next test
  // can only be the blob's.
  if (info.userIv.size() != kIvSize) Damaged("the user IV is not 16 bytes");
  if (!StrictLengths(info)) Damaged("the master-key blob is not a whole number of blocks");
  info.iterations = StrictRounds(rounds);
  return info;
}

std::optional<std::int32_t> ParseRounds(const std::string& line) {
  // The caller has already cut the line, so it is marked Whole; the carriage return and length
  // rules still apply, and "-0\r" gives 0.
  CutLine cut{line, LineCut::Whole};
  std::int32_t rounds = 0;
  if (StrictLine(cut) != LineProblem::None ||
      ParseRoundsText(cut.text, rounds) != RoundsProblem::None)
    return std::nullopt;
  return rounds;
}

// ---- The master key -------------------------------------------------------

OpenedBlob OpenMasterKeyBlob(const SecByteBlock& userKey, const BackupEncryptionInfo& info,
                             ChecksumRule rule, KeyForm checksumForm, job::JobContext* context) {
  // CbcDecryptor gets a bare pointer to the IV with no length, so the size has to be settled here.
  if (info.userIv.size() < kIvSize) {
    throw JobError(Code::Internal, "master-key blob opened with a user IV shorter than 16 bytes");
  }
  // The status starts as BadCiphertext, which is what the first early return reports. masterKey is
  // filled only at the end, so it stays empty under every status but Opened.
  OpenedBlob opened;
  const std::vector<std::uint8_t>& blob = info.masterKeyBlob;
  SecByteBlock plain(blob.size() + kAesBlock);
  CbcDecryptor cbc(userKey.data(), userKey.size(), info.userIv.data());
  const std::size_t ready = cbc.Update(blob.data(), blob.size(), plain.data());
  const CbcDecryptor::End end = cbc.Finish(plain.data() + ready);
  if (!end.intact) return opened;
  // A 96-byte blob with 13 bytes of padding leaves the expected 83. This test comes before the
  // length bytes are looked at, since a shorter plaintext would not reach offset 50.
  if (ready + end.size != kRecordSize) {
    opened.status = BlobStatus::WrongLength;
    return opened;
  }
  if (plain[0] != kIvSize || plain[kKeyAt - 1] != kKeySize ||
      plain[kChecksumAt - 1] != kChecksumSize) {
    opened.status = BlobStatus::BadLayout;
    return opened;
  }
  SecByteBlock key(plain.data() + kKeyAt, kKeySize);
  if (rule == ChecksumRule::Compared) {
    // The checksum is a derivation of its own, run with info.iterations, so a cancel is honoured
    // before that cost is paid.
    if (context) context->Checkpoint();
    const SecByteBlock checksum =
        MasterKeyChecksum(key, info.checksumSalt, info.iterations, checksumForm);
    // VerifyBufsEqual takes the same time wherever the first difference lies, unlike memcmp.
    if (!CryptoPP::VerifyBufsEqual(checksum, plain.data() + kChecksumAt, kChecksumSize)) {
      opened.status = BlobStatus::WrongChecksum;
      return opened;
    }
  }
  opened.status = BlobStatus::Opened;
  opened.masterKey.key = key;
  opened.masterKey.iv.Assign(plain.data() + kIvAt, kIvSize);
  return opened;
}

MasterKey OpenMasterKey(const BackupEncryptionInfo& info, int formatVersion,
                        const std::string& password, job::JobContext* context,
                        KeyForm* checksumForm) {
  // Both checks run before any derivation, and are made here because info may have been parsed
  // under the lenient rules or built by hand.
  CheckRounds(info.iterations, 0, Code::Unsupported);
  if (!StrictLengths(info)) Damaged("the user IV or the master-key blob has a wrong length");
  const KeyForm utf8Only[] = {KeyForm::Utf8};
  const KeyForm both[] = {KeyForm::EightBit, KeyForm::Utf8};
  const bool tryBoth = formatVersion < 2;
  const KeyForm* forms = tryBoth ? both : utf8Only;
  const std::size_t formCount = tryBoth ? 2 : 1;

  // Both outlive one pass of the loop. lastSecret starts empty, so the f == 0 test below matters:
  // an empty password's bytes would otherwise equal it and the user key would never be derived.
  SecByteBlock lastSecret;
  SecByteBlock userKey;
  for (std::size_t f = 0; f < formCount; ++f) {
    const KeyForm form = forms[f];
    const SecByteBlock secret = PasswordBytes(password, form);
    // The same password bytes give the same user key: derive only once.
    if (f == 0 || secret != lastSecret) {
      if (context) context->Checkpoint();
      userKey = Pbkdf2Sha1(secret, info.userSalt, info.iterations);
      lastSecret = secret;
    }
    // Opened again even when the user key is reused, because the checksum is compared in this
    // pass's form.
    OpenedBlob opened = OpenMasterKeyBlob(userKey, info, ChecksumRule::Compared, form, context);
    // The padding and the record's layout came out right, so the user key
    // is the right one: a checksum of the key bytes as they are is the
    // 8-bit form's, written where the version asks for the UTF-8 one.
    KeyForm opener = form;
    // Reuses the user key, so the retry costs one more checksum derivation and no new user key.
    // With both forms allowed, the loop moves on to the next form instead.
    if (opened.status == BlobStatus::WrongChecksum && !tryBoth) {
      opener = KeyForm::EightBit;
      opened = OpenMasterKeyBlob(userKey, info, ChecksumRule::Compared, opener, context);
    }
    if (opened.status == BlobStatus::Opened) {
      if (checksumForm != nullptr) *checksumForm = opener;
      return std::move(opened.masterKey);
    }
  }
  throw JobError(Code::BadPassword, "wrong password: the master key does not open");
}

// ---- Writing --------------------------------------------------------------

NewEncryption WrapMasterKey(const std::string& password, int formatVersion, std::int32_t rounds,
                            const std::vector<std::uint8_t>& userSalt,
                            const std::vector<std::uint8_t>& checksumSalt,
                            const std::vector<std::uint8_t>& userIv, const MasterKey& masterKey) {
  // The checks come before any derivation, and the size checks also guard the fixed-size copies
  // into the record below.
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
  SecByteBlock record(kRecordSize + kAesBlock);
  // n is the offset of the next free byte; the order of the writes must match the offsets
  // OpenMasterKeyBlob reads from.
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
  // Adds 13 bytes, each of value 13, taking n from 83 to 96. ProcessData below does not pad by
  // itself and needs whole blocks.
  n = AppendPkcs7Padding(record, n);

  const SecByteBlock userKey = DeriveUserKey(password, userSalt, rounds, form);
  CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher;
  cipher.SetKeyWithIV(userKey, userKey.size(), userIv.data(), kIvSize);
  out.info.masterKeyBlob.resize(n);
  cipher.ProcessData(out.info.masterKeyBlob.data(), record, n);
  return out;
}

namespace {

// Fills out from the operating system's non-blocking source (the false argument) and turns
// Crypto++'s exception into a JobError, so callers meet one error type.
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
  // Refuses bad rounds before any random bytes are drawn; WrapMasterKey checks them again, along
  // with the sizes of masterKey.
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
  // The blocks must have their size before Random, which fills exactly the size it is given.
  master.key.New(kKeySize);
  master.iv.New(kIvSize);
  Random(master.key, master.key.size());
  Random(master.iv, master.iv.size());
  return RewrapMasterKey(master, password, formatVersion, rounds);
}

std::string FormatEncryptionLines(const BackupEncryptionInfo& info) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // High digit first, and two digits for every byte, so 10 becomes "0A". An empty field gives a
  // bare line feed, which the strict rules read back as an empty salt.
  const auto hexLine = [&](const std::vector<std::uint8_t>& bytes) {
    for (const std::uint8_t b : bytes) {
      text.push_back(kDigits[b >> 4]);
      text.push_back(kDigits[b & 0x0F]);
    }
    text.push_back('\n');
  };
  // This order is the one ParseEncryptionLines takes the lines in. With 64-byte salts, 10000
  // rounds and a 96-byte blob the text is 129 + 129 + 6 + 33 + 193 = 490 bytes.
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
