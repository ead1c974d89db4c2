// Key derivation, master-key unwrapping and body decryption. Encrypted
// backups come from tests/tools/crypto_make_backup.py (hashlib's PBKDF2 and
// the openssl command line), from the header-only key vectors and from a
// real device backup; none of them is made by our own code.
#include <cryptopp/cryptlib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "crypto/backup_decrypt.h"
#include "crypto/encryption_header.h"
#include "crypto/key_derivation.h"
#include "job/job_control.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace quorvex {
namespace {

using test::ReadFile;
using test::RunCommand;
using test::SamplesDir;
using test::Sha256Hex;
using test::ShellQuote;
using test::TempDir;
using test::TestsSourceDir;
using test::WriteFile;

std::string Hex(const std::uint8_t* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 15];
  }
  return text;
}
std::string Hex(const std::vector<std::uint8_t>& bytes) { return Hex(bytes.data(), bytes.size()); }
std::string Hex(const CryptoPP::SecByteBlock& bytes) { return Hex(bytes.data(), bytes.size()); }

// Deterministic bytes that begin with first and end in a zero byte, so that
// left unpadded they never end in valid padding.
std::string Plaintext(std::size_t size, char first = 'x') {
  std::string text(size, '\0');
  std::uint32_t state = 12345;
  for (auto& c : text) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  if (size > 0) text.back() = '\0';
  if (size > 0) text.front() = first;
  return text;
}

// The offset after the fourth line: what the header reader would return.
std::int64_t HeaderEnd(const std::string& backup) {
  std::size_t pos = 0;
  for (int line = 0; line < 4; ++line) pos = backup.find('\n', pos) + 1;
  return static_cast<std::int64_t>(pos);
}

// Writes plaintext and an encrypted backup of it made by the independent
// tool; returns the backup's path.
std::string MakeBackup(const TempDir& dir, const std::string& plaintext,
                       const std::string& password, const std::string& options = "") {
  WriteFile(dir / "plain", plaintext);
  const std::string backup = dir / "backup.ab";
  const std::string command =
      "python3 " + ShellQuote((TestsSourceDir() / "tools" / "crypto_make_backup.py").string()) +
      " --out " + ShellQuote(backup) + " --password " + ShellQuote(password) + " --plaintext " +
      ShellQuote(dir / "plain") + " " + options;
  EXPECT_EQ(RunCommand(command), 0) << command;
  return backup;
}

// What a call ended with: its result, or the kind of error that left it, as
// the extraction job tells them apart.
struct Outcome {
  std::string result;  // "0", "-3", "-4", "InvalidCiphertext" or "other error"
  std::string file;    // the temporary file afterwards
};

template <typename Call>
std::string ResultOf(Call call) {
  try {
    return std::to_string(call());
  } catch (const std::exception& e) {
    return typeid(e) == typeid(CryptoPP::InvalidCiphertext) ? "InvalidCiphertext" : "other error";
  }
}

// The two checks of the first plaintext the extraction job makes, written
// here from the formats themselves: a compressed body starts with zlib's
// 0x78, an uncompressed one with a tar header ("ustar" at offset 257).
bool ZlibStart(const std::uint8_t* data, std::size_t size) { return size > 0 && data[0] == 0x78; }
bool TarStart(const std::uint8_t* data, std::size_t size) {
  return size >= 262 && std::memcmp(data + 257, "ustar", 5) == 0;
}

Outcome Decrypt(std::istream& backup, std::int64_t headerEnd, const std::string& password,
                const PlaintextCheck& check = ZlibStart) {
  TempDir dir;
  const std::string path = dir / "decrypted";
  std::fstream decrypted;
  platform::OpenReadWrite(decrypted, path);
  Outcome outcome;
  outcome.result =
      ResultOf([&] { return BackupDecrypt(backup, decrypted, headerEnd, password, check); });
  // What the file holds when the call returns, before the stream's own
  // buffer is written out by closing it.
  outcome.file = ReadFile(path);
  decrypted.close();
  return outcome;
}

Outcome DecryptFile(const std::string& path, const std::string& password,
                    const PlaintextCheck& check = ZlibStart) {
  std::ifstream backup;
  platform::OpenRead(backup, path);
  return Decrypt(backup, HeaderEnd(ReadFile(path)), password, check);
}

// The hex of a line as the exported extraction reads it.
std::vector<std::uint8_t> LenientHex(const std::string& text) {
  return crypto::DecodeHexLine(text, crypto::LineRules::Lenient, "test");
}

// ---- Lenient hex and the encryption lines ----------------------------------

TEST(LenientHex, EveryCharacterHasAValue) {
  const struct {
    const char* name;
    std::string text;
    std::string hex;
  } kCases[] = {
      {"empty", "", ""},
      {"odd length gives nothing", "ABC", ""},
      {"carriage return left at a line end", "AB\r", ""},
      {"upper and lower case", "4a4A", "4a4a"},
      {"all digits", "0123456789ABCDEFabcdef", "0123456789abcdefabcdef"},
      {"letter after a digit", "0g", "37"},
      {"letter before a digit", "g0", "70"},
      {"below '0' wraps", "0 ", "f0"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Hex(LenientHex(c.text)), c.hex) << c.name;
}

const std::string kHeader = "ANDROID BACKUP\n5\n1\nAES-256\n";

TEST(GetBackupEncryptionInfo, ReadsTheFiveLinesAndReturnsTheBodyOffset) {
  const std::string lines =
      "00ff\nAbCd\n10000\r\n" + std::string(32, '1') + "\n" + std::string(192, 'e') + "\n";
  std::istringstream in(kHeader + lines + "body");
  in.seekg(3);  // the position on entry does not matter
  BackupEncryptionInfo info;
  EXPECT_EQ(GetBackupEncryptionInfo(in, HeaderEnd(kHeader), info),
            static_cast<std::int64_t>(kHeader.size() + lines.size()));
  EXPECT_EQ(Hex(info.userSalt), "00ff");
  EXPECT_EQ(Hex(info.checksumSalt), "abcd");
  EXPECT_EQ(info.iterations, 10000);  // the carriage return is ignored
  EXPECT_EQ(Hex(info.userIv), std::string(32, '1'));
  EXPECT_EQ(info.masterKeyBlob, std::vector<std::uint8_t>(96, 0xEE));
}

TEST(GetBackupEncryptionInfo, IterationLineIsReadAsALeadingNumber) {
  const struct {
    const char* name;
    std::string line;
    std::string result;  // the count, or the kind of error raised
  } kCases[] = {
      {"trailing letters", "10000abc", "10000"},
      {"blank and sign", " +42", "42"},
      {"negative", "-7", "-7"},
      {"largest", "2147483647", "2147483647"},
      {"no digits", "abc", "invalid_argument"},
      {"empty", "", "invalid_argument"},
      {"beyond 32 bits", "2147483648", "out_of_range"},
  };
  for (const auto& c : kCases) {
    std::istringstream in(kHeader + "00\n00\n" + c.line + "\n00\n00\n");
    BackupEncryptionInfo info;
    std::string result;
    try {
      GetBackupEncryptionInfo(in, HeaderEnd(kHeader), info);
      result = std::to_string(info.iterations);
    } catch (const std::invalid_argument&) {
      result = "invalid_argument";
    } catch (const std::out_of_range&) {
      result = "out_of_range";
    }
    EXPECT_EQ(result, c.result) << c.name;
  }
}

TEST(GetBackupEncryptionInfo, LinesCutByTheEndOfFileOrTheBuffer) {
  {  // the fifth line ends at the end of the file: its last character is lost
    std::istringstream in(kHeader + "00\n00\n1\n00\nABCDE");
    BackupEncryptionInfo info;
    GetBackupEncryptionInfo(in, HeaderEnd(kHeader), info);
    EXPECT_EQ(Hex(info.masterKeyBlob), "abcd");
  }
  {  // the file ends before the fifth line
    std::istringstream in(kHeader + "00\n00\n1\n00\n");
    BackupEncryptionInfo info;
    EXPECT_THROW(GetBackupEncryptionInfo(in, HeaderEnd(kHeader), info), std::length_error);
  }
  {  // a line of more than 1023 characters fails the stream for the next one
    std::istringstream in(kHeader + std::string(1030, 'A') + "\n00\n1\n00\n00\n");
    BackupEncryptionInfo info;
    EXPECT_THROW(GetBackupEncryptionInfo(in, HeaderEnd(kHeader), info), std::length_error);
    EXPECT_EQ(info.userSalt.size(), 0u);  // nothing is filled before all five are read
  }
}

// ---- The user key as the exported extraction derives it -------------------

// The password's bytes as they are, whatever the version.
CryptoPP::SecByteBlock ExportedUserKey(const std::string& password,
                                       const BackupEncryptionInfo& info) {
  return crypto::DeriveUserKey(password, info.userSalt, info.iterations, crypto::KeyForm::Utf8);
}

TEST(DeriveUserKey, MatchesPbkdf2HmacSha1) {
  // Expected values from Python's hashlib.pbkdf2_hmac; the first 20 and 25
  // bytes of the first three are the RFC 6070 vectors.
  const struct {
    const char* name;
    std::string password;
    std::string salt;
    std::int32_t iterations;
    std::string key;
  } kCases[] = {
      {"one round", "password", "salt", 1,
       "0c60c80f961f0e71f3a9b524af6012062fe037a6e0f0eb94fe8fc46bdc637164"},
      {"no rounds count as one", "password", "salt", 0,
       "0c60c80f961f0e71f3a9b524af6012062fe037a6e0f0eb94fe8fc46bdc637164"},
      {"4096 rounds", "password", "salt", 4096,
       "4b007901b765489abead49d926f721d065a429c12e463f6c4cd79401085b03db"},
      {"long password and salt", "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt",
       4096, "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038b6b89a48612c5a"},
      {"empty password and salt", "", "", 1,
       "1e437a1c79d75be61e91141dae20affc4892cc99abcc3fe753887bccc8920176"},
      {"password bytes unconverted",
       "\xc3\xa5"
       "bc",
       std::string("\x00\x01\xff", 3), 10000,
       "53ba2f7991ac13ff4f5d88ecc3728fb7782b7241ff2a35bb541b05d0291cdfd9"},
  };
  for (const auto& c : kCases) {
    BackupEncryptionInfo info;
    info.userSalt.assign(c.salt.begin(), c.salt.end());
    info.iterations = c.iterations;
    EXPECT_EQ(Hex(ExportedUserKey(c.password, info)), c.key) << c.name;
  }
}

// ---- UnwrapMasterKey on the key vectors ------------------------------------

struct KeyVector {
  BackupEncryptionInfo info;
  std::string password;
};

std::vector<KeyVector> ReadKeyVectors() {
  std::vector<KeyVector> vectors;
  std::istringstream lines(ReadFile(SamplesDir() / "key-vectors.txt"));
  for (std::string line; std::getline(lines, line);) {
    // $ab$VERSION*0*ROUNDS*USERSALT*CHECKSUMSALT*USERIV*MASTERKEYBLOB PASSWORD
    const std::size_t space = line.find(' ');
    std::vector<std::string> fields;
    std::istringstream hash(line.substr(0, space));
    for (std::string field; std::getline(hash, field, '*');) fields.push_back(field);
    if (fields.size() != 7) continue;
    KeyVector v;
    v.info.iterations = std::stoi(fields[2]);
    v.info.userSalt = LenientHex(fields[3]);
    v.info.checksumSalt = LenientHex(fields[4]);
    v.info.userIv = LenientHex(fields[5]);
    v.info.masterKeyBlob = LenientHex(fields[6]);
    v.password = line.substr(space + 1);
    vectors.push_back(v);
  }
  return vectors;
}

TEST(UnwrapMasterKey, KeyVectorsOpenWithTheirPasswordOnly) {
  QUORVEX_REQUIRE_SAMPLES();
  const std::vector<KeyVector> vectors = ReadKeyVectors();
  ASSERT_EQ(vectors.size(), 6u);
  for (const auto& v : vectors) {
    MasterKey right;
    EXPECT_EQ(UnwrapMasterKey(ExportedUserKey(v.password, v.info), v.info, right), 0) << v.password;
    EXPECT_EQ(right.key.size(), 32u);
    EXPECT_EQ(right.iv.size(), 16u);

    const std::string wrong = ResultOf([&] {
      MasterKey key;
      return UnwrapMasterKey(ExportedUserKey(v.password + "x", v.info), v.info, key);
    });
    EXPECT_TRUE(wrong == "-3" || wrong == "InvalidCiphertext") << v.password << ": " << wrong;
  }
}

// ---- BackupDecrypt: key material and the mends ---------------------------------

// How much of plaintext the file holds: its size when it is a prefix of
// plaintext, -1 when it holds anything else.
long PrefixOf(const std::string& file, const std::string& plaintext) {
  return plaintext.compare(0, file.size(), file) == 0 ? static_cast<long>(file.size()) : -1;
}

TEST(BackupDecrypt, KeyMaterialIsCheckedBeforeTheBody) {
  const std::string kMaxLine = std::to_string(kMaxIterations);
  const struct {
    const char* name;
    std::string options;
    bool stop;  // requested before the call
    std::string result;
  } kCases[] = {
      {"device layout", "", false, "0"},
      {"lower-case hex", "--lower", false, "0"},
      {"arbitrary checksum", "--record-patch 51=" + std::string(64, 'C'), false, "0"},
      {"record of 84 bytes", "--record-size 84", false, "-3"},
      {"record of 82 bytes", "--record-size 82", false, "-3"},
      {"IV length byte", "--record-patch 0=0F", false, "-3"},
      {"key length byte", "--record-patch 17=1F", false, "-3"},
      {"checksum length byte", "--record-patch 50=00", false, "-3"},
      {"stop with a good record", "", true, "-4"},
      {"stop with bad length bytes",
       "--record-patch 0=00 --record-patch 17=00 --record-patch 50=00", true, "-4"},
      {"stop with a record of 84 bytes", "--record-size 84", true, "-3"},
      {"blob line of odd length", "--blob-line ABC", false, "InvalidCiphertext"},
      {"blob not whole blocks", "--blob-line " + std::string(80, 'A'), false, "InvalidCiphertext"},
      {"rounds line 0 derives one round", "--iterations 1 --iterations-line 0", false, "0"},
      {"rounds at the bound", "--iterations " + kMaxLine, false, "0"},
      {"rounds above the bound", "--iterations-line " + std::to_string(kMaxIterations + 1), false,
       "-3"},
      {"negative rounds", "--iterations-line -1", false, "-3"},
      {"largest rounds", "--iterations-line 2147483647", false, "-3"},
      {"rounds line without digits", "--iterations-line x", false, "other error"},
      {"user IV of 1 byte", "--user-iv-line 00", false, "-3"},
      {"user IV of 15 bytes", "--user-iv-line " + std::string(30, '0'), false, "-3"},
      {"empty user IV", "--user-iv-line ''", false, "other error"},
      {"user IV of odd length", "--user-iv-line ABC", false, "other error"},
  };
  const std::string plaintext = Plaintext(700);
  for (const auto& c : kCases) {
    TempDir dir;
    const std::string backup = MakeBackup(dir, plaintext, "secret", c.options);
    if (c.stop) RequestStop();
    const Outcome outcome = DecryptFile(backup, "secret");
    ClearStop();
    EXPECT_EQ(outcome.result, c.result) << c.name;
    EXPECT_EQ(PrefixOf(outcome.file, plaintext), c.result == "0" ? 700 : 0) << c.name;
  }
}

TEST(BackupDecrypt, LongerUserIvUsesItsFirst16Bytes) {
  // The tool's IV for its default seed, followed by more bytes.
  TempDir dir;
  const std::string plaintext = Plaintext(100);
  std::istringstream lines(ReadFile(MakeBackup(dir, plaintext, "pw")));
  std::string line;
  for (int i = 0; i < 8; ++i) std::getline(lines, line);
  ASSERT_EQ(line.size(), 32u);
  const Outcome outcome =
      DecryptFile(MakeBackup(dir, plaintext, "pw", "--user-iv-line " + line + "00112233"), "pw");
  EXPECT_EQ(outcome.result, "0");
  EXPECT_EQ(PrefixOf(outcome.file, plaintext), 100);
}

TEST(BackupDecrypt, WrongPasswordGivesMinus3OrInvalidCiphertext) {
  TempDir dir;
  const Outcome outcome = DecryptFile(MakeBackup(dir, Plaintext(600), "right"), "wrong");
  EXPECT_TRUE(outcome.result == "-3" || outcome.result == "InvalidCiphertext") << outcome.result;
  EXPECT_EQ(outcome.file, "");
}

// ---- BackupDecrypt: the body ---------------------------------------------------

TEST(BackupDecrypt, BodiesOfEveryShape) {
  const struct {
    const char* name;
    std::size_t plaintextSize;
    char first;
    std::string options;
    bool (*check)(const std::uint8_t*, std::size_t);
    std::string result;
    std::size_t fileSize;  // the file holds this much of the plaintext afterwards
  } kCases[] = {
      {"empty body", 0, 'x', "--body-nopad", ZlibStart, "InvalidCiphertext", 0},
      {"one block holds nothing back", 15, 'x', "", ZlibStart, "-3", 0},
      {"31 bytes hold one block back", 16, 'x', "--body-length 31", ZlibStart, "-3", 0},
      {"32 bytes", 20, 'x', "", ZlibStart, "0", 20},
      {"512 bytes in one chunk", 500, 'x', "", ZlibStart, "0", 500},
      {"528 bytes in two chunks", 512, 'x', "", ZlibStart, "0", 512},
      {"many chunks", 100000, 'x', "", ZlibStart, "0", 100000},
      {"length not whole blocks", 1000, 'x', "--body-length 1013", ZlibStart, "InvalidCiphertext",
       992},
      {"40 bytes, not whole blocks", 20, 'x', "--body-length 40", ZlibStart, "InvalidCiphertext",
       16},
      {"bad padding", 64, 'x', "--body-nopad", ZlibStart, "InvalidCiphertext", 48},
      {"wrong first byte", 2000, 'y', "", ZlibStart, "-3", 496},
      {"zlib body is not a tar", 2000, 'x', "", TarStart, "-3", 496},
  };
  for (const auto& c : kCases) {
    TempDir dir;
    const std::string plaintext = Plaintext(c.plaintextSize, c.first);
    const Outcome outcome = DecryptFile(MakeBackup(dir, plaintext, "pw", c.options), "pw", c.check);
    EXPECT_EQ(outcome.result, c.result) << c.name;
    EXPECT_EQ(PrefixOf(outcome.file, plaintext), static_cast<long>(c.fileSize)) << c.name;
  }
}

// Asked to salvage, a body that fails at its end after the key material
// unwrapped leaves every whole block decrypted in the file (padding not
// removed), and the caller learns that the key was good.
TEST(BackupDecrypt, SalvageKeepsEveryWholeBlock) {
  const struct {
    const char* name;
    std::size_t plaintextSize;
    std::string options;
    std::string password;
    bool keyUnwrapped;
    std::size_t fileSize;  // of the plaintext with its padding
  } kCases[] = {
      {"cut inside the last block", 1000, "--body-length 1000", "pw", true, 992},
      {"cut at a block boundary", 1000, "--body-length 992", "pw", true, 992},
      {"extended past whole blocks", 1000, "--body-length 1013", "pw", true, 1008},
      {"bad padding", 64, "--body-nopad", "pw", true, 64},
      {"empty body", 0, "--body-nopad", "pw", true, 0},
      {"wrong password", 1000, "--body-length 1000", "other", false, 0},
  };
  for (const auto& c : kCases) {
    TempDir dir;
    const std::string plaintext = Plaintext(c.plaintextSize, 'x');
    std::string padded = plaintext;
    if (c.options != "--body-nopad")
      padded.append(16 - plaintext.size() % 16, static_cast<char>(16 - plaintext.size() % 16));
    const std::string path = MakeBackup(dir, plaintext, "pw", c.options);
    std::ifstream backup;
    platform::OpenRead(backup, path);
    std::fstream decrypted;
    platform::OpenReadWrite(decrypted, dir / "decrypted");
    quorvex::DecryptSalvage salvage;
    const std::string result = ResultOf([&] {
      return BackupDecrypt(backup, decrypted, HeaderEnd(ReadFile(path)), c.password, ZlibStart,
                           &salvage);
    });
    EXPECT_TRUE(result == "InvalidCiphertext" || (!c.keyUnwrapped && result == "-3"))
        << c.name << ": " << result;
    EXPECT_EQ(salvage.keyUnwrapped, c.keyUnwrapped) << c.name;
    EXPECT_TRUE(ReadFile(dir / "decrypted") == padded.substr(0, c.fileSize)) << c.name;
  }
}

// The extraction job's step: every way out of BackupDecrypt is a code.
TEST(RunBackupDecrypt, EveryWayOutIsACode) {
  const struct {
    const char* name;
    char first;
    std::string options;
    std::string password;
    int result;
    std::size_t fileSize;  // how much of the plaintext the file holds afterwards
  } kCases[] = {
      {"whole body", 'x', "", "pw", 0, 1008},
      {"wrong password", 'x', "", "other", -3, 0},
      {"wrong first byte", 'y', "", "pw", -3, 496},
      {"blob not whole blocks", 'x', "--blob-line " + std::string(80, 'A'), "pw", -3, 0},
      {"body cut inside its padding block", 'x', "--body-length 1020", "pw", kDecryptedBodyDamaged,
       1008},
      {"bad padding", 'x', "--body-nopad", "pw", kDecryptedBodyDamaged, 1008},
      {"rounds line without digits", 'x', "--iterations-line x", "pw", -1, 0},
      {"empty user IV", 'x', "--user-iv-line ''", "pw", -1, 0},
  };
  for (const auto& c : kCases) {
    TempDir dir;
    // Whole blocks, so that the body can go without padding.
    const std::string plaintext = Plaintext(1008, c.first);
    const std::string path = MakeBackup(dir, plaintext, "pw", c.options);
    std::ifstream backup;
    platform::OpenRead(backup, path);
    std::fstream decrypted;
    platform::OpenReadWrite(decrypted, dir / "decrypted");
    EXPECT_EQ(RunBackupDecrypt(backup, decrypted, HeaderEnd(ReadFile(path)), c.password, ZlibStart),
              c.result)
        << c.name;
    EXPECT_TRUE(ReadFile(dir / "decrypted") == plaintext.substr(0, c.fileSize)) << c.name;
  }
}

TEST(BackupDecrypt, ReportsProgressOverTheBody) {
  TempDir dir;
  const std::string backup = MakeBackup(dir, Plaintext(5000), "pw");
  const Outcome outcome = DecryptFile(backup, "pw");
  ASSERT_EQ(outcome.result, "0");
  std::int64_t done = -1;
  std::int64_t total = -1;
  EXPECT_EQ(ProgressGet(&done, &total), Phase::Decrypting);
  EXPECT_EQ(total, 5008);
  EXPECT_EQ(done, total);
}

// Serves a string in small pieces, the way a file is read, and requests a
// stop once a piece at or after stopAt is read.
class StoppingBuffer : public std::streambuf {
 public:
  StoppingBuffer(std::string data, std::int64_t stopAt) : data_(std::move(data)), stopAt_(stopAt) {
    Show(0);
  }

 protected:
  int_type underflow() override {
    const std::size_t pos = static_cast<std::size_t>(gptr() - data_.data());
    if (pos >= data_.size()) return traits_type::eof();
    if (static_cast<std::int64_t>(pos) >= stopAt_) RequestStop();
    setg(data_.data(), data_.data() + pos, data_.data() + std::min(pos + 64, data_.size()));
    return traits_type::to_int_type(*gptr());
  }
  pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode) override {
    const off_type base = dir == std::ios::beg   ? 0
                          : dir == std::ios::cur ? gptr() - data_.data()
                                                 : static_cast<off_type>(data_.size());
    return Show(base + off);
  }
  pos_type seekpos(pos_type pos, std::ios::openmode mode) override {
    return seekoff(off_type(pos), std::ios::beg, mode);
  }

 private:
  pos_type Show(off_type pos) {
    if (pos < 0 || pos > static_cast<off_type>(data_.size())) return pos_type(off_type(-1));
    char* p = data_.data() + pos;
    setg(data_.data(), p, p);
    return pos_type(pos);
  }
  std::string data_;
  std::int64_t stopAt_;
};

TEST(BackupDecrypt, StopDuringTheLoopEndsAfterTheChunkInProgress) {
  TempDir dir;
  const std::string plaintext = Plaintext(4000);
  const std::string backup = ReadFile(MakeBackup(dir, plaintext, "pw"));
  const std::int64_t bodyStart = static_cast<std::int64_t>(backup.size()) - 4000 - 16;
  // The stop arrives while the third chunk is read.
  StoppingBuffer buffer(backup, bodyStart + 2 * 512 + 100);
  std::istream in(&buffer);
  const Outcome outcome = Decrypt(in, HeaderEnd(backup), "pw");
  ClearStop();
  EXPECT_EQ(outcome.result, "-4");
  // Three chunks less the block held back for its padding.
  EXPECT_EQ(PrefixOf(outcome.file, plaintext), 3 * 512 - 16);
}

// ---- The real device backup ----------------------------------------------------

TEST(BackupDecrypt, RealUncompressedBackupNeedsTheTarCheck) {
  QUORVEX_REQUIRE_SAMPLES();
  const std::string path = (SamplesDir() / "android10-encrypted-uncompressed.ab").string();

  const Outcome zlib = DecryptFile(path, "123456");
  EXPECT_EQ(zlib.result, "-3");
  EXPECT_EQ(zlib.file.size(), 496u);

  const Outcome tar = DecryptFile(path, "123456", TarStart);
  EXPECT_EQ(tar.result, "0");
  EXPECT_EQ(tar.file.size(), 5120u);
  EXPECT_EQ(Sha256Hex(tar.file),
            "f365ace1effbc4902c6aeba241ca61544f8a96ad456c1861808ea87b7dd03896");

  const Outcome wrong = DecryptFile(path, "654321", TarStart);
  EXPECT_TRUE(wrong.result == "-3" || wrong.result == "InvalidCiphertext") << wrong.result;
  EXPECT_EQ(wrong.file, "");
}

}  // namespace
}  // namespace quorvex
