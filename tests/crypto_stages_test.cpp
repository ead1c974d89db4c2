// The engine's crypto stages: the five encryption lines as the engine reads
// them (cut by container's header reader, parsed by crypto), the master key
// opened with its checksum in both forms, fresh key material,
// and the AES-256-CBC source and sink. Fixtures come from
// tests/tools/crypto_stages.py (hashlib's PBKDF2 and the openssl command
// line), from the header-only key vectors and from a real device backup;
// what our writer makes is read back by that tool's own decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api/engine_pipeline.h"
#include "container/header_lines.h"
#include "crypto/aes_range.h"
#include "crypto/aes_stage.h"
#include "crypto/encryption_header.h"
#include "crypto/key_derivation.h"
#include "job/cancel.h"
#include "job/job_context.h"
#include "job/job_error.h"
#include "stream/file_stream.h"
#include "stream/stream.h"
#include "support/test_support.h"

namespace quorvex {
namespace {

using crypto::AesDecryptSource;
using crypto::AesEncryptSink;
using crypto::KeyForm;
using job::Code;
using job::JobError;
using test::ReadFile;
using test::RunCommand;
using test::SamplesDir;
using test::Sha256Hex;
using test::ShellQuote;
using test::TempDir;
using test::TestsSourceDir;
using test::WriteFile;

// A source over a string that hands out at most step bytes per read.
class StringSource : public stream::Source {
 public:
  // The default step is the largest size_t, so it never wins the minimum in Read and a read is
  // then limited only by the buffer and the data left.
  explicit StringSource(std::string data, std::size_t step = ~std::size_t{0})
      : data_(std::move(data)), step_(step) {}
  std::size_t Read(std::uint8_t* buffer, std::size_t size) override {
    // pos_ never passes data_.size(), so the subtraction cannot wrap. Once everything is handed
    // out the minimum is 0, and that 0 is the end-of-data signal Drain stops at. With 10 bytes,
    // step 4 and a large buffer the reads give 4, 4, 2, then 0.
    const std::size_t n = std::min({size, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

// Gathers what is written so that a test can compare it as one string. It also records Finish, so
// a test can tell whether a stage above passed the end of the stream on.
class StringSink : public stream::Sink {
 public:
  void Write(const std::uint8_t* data, std::size_t size) override {
    text.append(reinterpret_cast<const char*>(data), size);
  }
  void Finish() override { finished = true; }
  std::string text;
  bool finished = false;
};

// The order of the members matters: context is built from cancel, and members are initialised in
// the order they are declared. The cancel tests call Request after the Job exists, so they rely on
// context seeing this same token later on.
struct Job {
  job::CancelToken cancel;
  job::JobContext context{cancel};
};

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    // The cast comes before the shift because char may be signed: 0xE5 would be negative there and
    // give a negative index. As unsigned it is 229, which gives 14 and 5, so "e5".
    text += kDigits[static_cast<unsigned char>(c) >> 4];
    text += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return text;
}
// Lets keys and IVs be compared as text, so a failed expectation prints readable hex, and lets
// them go on openssl's command line.
std::string ToHex(const CryptoPP::SecByteBlock& bytes) {
  return ToHex(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Letters only: a last block of them never passes as padding.
std::string Plaintext(std::size_t size) {
  // Letters are 97 or more, while a PKCS#7 last byte is 1 to 16; that is why a body cut on a block
  // boundary has to be refused in the tests below.
  std::string text(size, 'a');
  // The i / 13 term shifts the pattern by one letter every 13 bytes, so the text repeats only
  // after 169 bytes rather than 26. As 169 is not a multiple of 16, neighbouring cipher blocks
  // hold different text, and a block lost, repeated or swapped shows up in a comparison. Index 0
  // gives 'a', 1 gives 'h', and 13 gives (91 + 1) % 26 = 14, so 'o'.
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return text;
}

// Only the script's path is quoted here. The arguments go into the shell command as they are, so
// callers quote their own paths and pass passwords as hex.
std::string Tool(const std::string& arguments) {
  return "python3 " + ShellQuote((TestsSourceDir() / "tools" / "crypto_stages.py").string()) + " " +
         arguments;
}

// openssl's AES-256-CBC with PKCS#7 of plaintext.
std::string OpensslEncrypt(const TempDir& dir, const std::string& plaintext, const MasterKey& key) {
  // The two file names are fixed, so each call overwrites the files of the call before in the same
  // dir. The result is returned as a string, so earlier results stay valid.
  WriteFile(dir / "openssl.in", plaintext);
  const std::string command = "openssl enc -aes-256-cbc -K " + ToHex(key.key) + " -iv " +
                              ToHex(key.iv) + " -in " + ShellQuote(dir / "openssl.in") + " -out " +
                              ShellQuote(dir / "openssl.out");
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns a string. After a failure the code goes on to read the output
  // file.
  EXPECT_EQ(RunCommand(command), 0) << command;
  return ReadFile(dir / "openssl.out");
}

// A key that is the same in each run, with bytes that all differ so that a shifted or reversed
// copy cannot pass for it. The key falls by 7 from 0xF0 to 0x17. The IV starts at 0x03 and its
// last byte, 0x11 * 15 + 3 = 258, is cut to 0x02 by the cast.
MasterKey FixedKey() {
  MasterKey key;
  // Both blocks must be given their size before the loops write into them by index: 32 bytes for
  // an AES-256 key and 16 for the IV.
  key.key.New(32);
  key.iv.New(16);
  for (std::size_t i = 0; i < 32; ++i) key.key[i] = static_cast<CryptoPP::byte>(0xF0 - 7 * i);
  for (std::size_t i = 0; i < 16; ++i) key.iv[i] = static_cast<CryptoPP::byte>(0x11 * i + 3);
  return key;
}

// What a source handed on together with how it ended. Both are kept because a damaged body hands
// on some plaintext before it raises its error.
struct Drained {
  std::string data;
  Code code = Code::Ok;  // Ok when the source ended without an error
};

// Reads until a read returns 0 or a JobError is raised. readSize must be above zero, since a read
// of nothing would look like the end.
Drained Drain(stream::Source& source, std::size_t readSize) {
  Drained out;
  std::vector<std::uint8_t> buffer(readSize);
  try {
    for (;;) {
      const std::size_t n = source.Read(buffer.data(), buffer.size());
      if (n == 0) break;
      out.data.append(reinterpret_cast<const char*>(buffer.data()), n);
    }
  } catch (const JobError& e) {
    // out is declared outside the try block, so the bytes gathered before the error are still
    // returned with the code. Exceptions of other types pass through and fail the test.
    out.code = e.code();
  }
  return out;
}

// The four lines of an encrypted header, which the five follow.
const std::string kEncryptedHeader = "ANDROID BACKUP\n5\n0\nAES-256\n";

// The five lines after kEncryptedHeader at the start of source, as the
// engine reads them: container's header reader cuts them and the api hands
// them to crypto's strict parser. source then stands at the body.
BackupEncryptionInfo ReadLinesAsTheEngine(stream::BufferedSource& source) {
  return engine::ParseCutEncryptionLines(container::ReadStreamHeader(source, true).encryptionLines);
}

// The lines and body of text: five lines read, master key opened, body
// decrypted. code is the first error raised.
Drained OpenAndDecrypt(const std::string& text, int version, const std::string& password,
                       crypto::KeyForm* checksumForm = nullptr) {
  Job job;
  // The four fixed header lines are put in front because the header reader expects a whole header,
  // while callers pass text that starts at the user salt.
  StringSource source(kEncryptedHeader + text, 4096);
  stream::BufferedSource buffered(source);
  try {
    const BackupEncryptionInfo info = ReadLinesAsTheEngine(buffered);
    const MasterKey key =
        crypto::OpenMasterKey(info, version, password, &job.context, checksumForm);
    // The decryptor reads from buffered, not from source: the buffer may already have taken in
    // body bytes along with the header, and those would be lost if reading went on from source.
    AesDecryptSource plain(buffered, key, job.context);
    return Drain(plain, 65536);
  } catch (const JobError& e) {
    // Reached when the header or the key is refused, so data stays empty. Errors of the body do
    // not come here, because Drain catches them itself and keeps what was decrypted up to then.
    Drained out;
    out.code = e.code();
    return out;
  }
}

// ---- The five lines ---------------------------------------------------------

std::string Lines(const std::string& userSalt, const std::string& checksumSalt,
                  const std::string& rounds, const std::string& userIv, const std::string& blob) {
  // Nothing is checked or changed here, so a case can pass broken values. A field that ends in
  // "\r" gives a CRLF line, because the line feed is added after it.
  return userSalt + "\n" + checksumSalt + "\n" + rounds + "\n" + userIv + "\n" + blob + "\n";
}

// Accepted cases check the parsed values and where the source stands afterwards; refused ones
// check the code and the exact message, which names the line at fault.
TEST(EncryptionLines, ReadsWhatDevicesWriteAndRefusesGarbage) {
  const std::string salt(128, 'A');
  const std::string iv = "00112233445566778899AABBCCDDEEFF";
  const std::string blob(192, 'F');
  struct Case {
    const char* name;
    std::string text;
    Code code;
    std::int32_t rounds;
    const char* message;  // for a refusal: what the error says
  };
  // A line may have 1024 characters plus one carriage return, so 1025 passes with the return and
  // is refused without it. The 400-byte cut falls in the blob: the first four lines take 129 + 129
  // + 6 + 33 = 297 bytes, which leaves 103 of its 192 digits. Ten bytes of the "XY" case hold that
  // whole line and a cut second one, and the earlier fault is the one reported. Rounds that are a
  // number out of range are Unsupported, even beyond 64 bits; text that is no number is Damaged.
  const Case cases[] = {
      {"device lines", Lines(salt, salt, "10000", iv, blob), Code::Ok, 10000, ""},
      {"lower case and CRLF",
       Lines("ab\r", "\r", "10000\r", "00112233445566778899aabbccddeeff\r", blob + "\r"), Code::Ok,
       10000, ""},
      {"empty salts, rounds 0", Lines("", "", "0", iv, blob), Code::Ok, 0, ""},
      {"rounds at the bound", Lines(salt, salt, "1000000", iv, blob), Code::Ok, 1000000, ""},
      {"longest line, and its carriage return",
       Lines(std::string(1024, 'A'), std::string(1024, 'b') + "\r", "10000", iv, blob), Code::Ok,
       10000, ""},
      {"ends before the fifth line feed", Lines(salt, salt, "10000", iv, blob).substr(0, 400),
       Code::Damaged, 0, "damaged encryption header: the data ends in the master-key blob line"},
      {"nothing at all", "", Code::Damaged, 0,
       "damaged encryption header: the data ends in the user salt line"},
      {"line too long", Lines(std::string(1026, 'A'), salt, "10000", iv, blob), Code::Damaged, 0,
       "damaged encryption header: the user salt line is too long"},
      {"one byte too long, without a carriage return",
       Lines(salt, std::string(1025, 'A'), "10000", iv, blob), Code::Damaged, 0,
       "damaged encryption header: the checksum salt line is too long"},
      {"a damaged line comes before a cut one", Lines("XY", salt, "10000", iv, blob).substr(0, 10),
       Code::Damaged, 0, "damaged encryption header: the user salt line is not hex"},
      {"odd hex", Lines("ABC", salt, "10000", iv, blob), Code::Damaged, 0,
       "damaged encryption header: the user salt line has an odd length"},
      {"not hex", Lines(salt, "0g", "10000", iv, blob), Code::Damaged, 0,
       "damaged encryption header: the checksum salt line is not hex"},
      {"rounds with a tail", Lines(salt, salt, "10000x", iv, blob), Code::Damaged, 0,
       "damaged encryption header: the rounds line is not a number"},
      {"rounds empty", Lines(salt, salt, "", iv, blob), Code::Damaged, 0,
       "damaged encryption header: the rounds line is not a number"},
      {"rounds a sign only", Lines(salt, salt, "-", iv, blob), Code::Damaged, 0,
       "damaged encryption header: the rounds line is not a number"},
      {"rounds negative", Lines(salt, salt, "-1", iv, blob), Code::Unsupported, 0,
       "unsupported encryption header: rounds -1 outside 0..1000000"},
      {"rounds above the bound", Lines(salt, salt, "1000001", iv, blob), Code::Unsupported, 0,
       "unsupported encryption header: rounds 1000001 outside 0..1000000"},
      {"rounds beyond 64 bits", Lines(salt, salt, "99999999999999999999999", iv, blob),
       Code::Unsupported, 0,
       "unsupported encryption header: rounds 99999999999999999999999 outside 0..1000000"},
      {"user IV of 15 bytes", Lines(salt, salt, "10000", iv.substr(2), blob), Code::Damaged, 0,
       "damaged encryption header: the user IV is not 16 bytes"},
      {"blob not whole blocks", Lines(salt, salt, "10000", iv, blob.substr(2)), Code::Damaged, 0,
       "damaged encryption header: the master-key blob is not a whole number of blocks"},
      {"blob empty", Lines(salt, salt, "10000", iv, ""), Code::Damaged, 0,
       "damaged encryption header: the master-key blob is not a whole number of blocks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a step of 1 the source gives one byte per read, so each line reaches the reader in
    // pieces. "BODY" has no line feed, so in the cut cases it merely lengthens the unfinished line
    // and the data still ends inside it.
    StringSource source(kEncryptedHeader + c.text + "BODY", 1);
    stream::BufferedSource buffered(source);
    try {
      const BackupEncryptionInfo info = ReadLinesAsTheEngine(buffered);
      // Getting here means nothing was raised, so this line fails for a case that should have been
      // refused.
      EXPECT_EQ(c.code, Code::Ok);
      EXPECT_EQ(info.iterations, c.rounds);
      EXPECT_EQ(info.userIv.size(), 16u);
      // The accepted cases all use the same 192 hex digits, which make 96 bytes.
      EXPECT_EQ(info.masterKeyBlob.size(), 96u);
      // Nothing after the fifth line feed was read.
      EXPECT_EQ(buffered.consumed(), kEncryptedHeader.size() + c.text.size());
      // Eight bytes are asked for but only four are left, so ReadFull returns 4 and the string is
      // exactly "BODY". One byte too many taken by the header reader would show here as "ODY".
      std::uint8_t rest[8] = {};
      EXPECT_EQ(std::string(reinterpret_cast<char*>(rest), stream::ReadFull(buffered, rest, 8)),
                "BODY");
    } catch (const JobError& e) {
      // A case that should have been accepted also ends up here when it is refused; its expected
      // code is Ok, so the comparison fails and prints the error text.
      EXPECT_EQ(e.code(), c.code) << e.what();
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Each of the five lines, cut short by the end of the data or longer than
// the bound, is damage named after the line.
TEST(EncryptionLines, EachLineCutShortIsNamedDamage) {
  // The values are valid, and short where the parser allows it, so that the cut or overlong line
  // is the only fault in each text.
  const std::string five =
      "AB12\ncd34\n10000\n" + std::string(32, 'F') + "\n" + std::string(192, 'e') + "\n";
  const char* const names[] = {"user salt", "checksum salt", "rounds", "user IV",
                               "master-key blob"};
  std::size_t lineStart = 0;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::size_t lineEnd = five.find('\n', lineStart);
    // Three faults for the line between lineStart and lineEnd: it is missing, it is complete but
    // lacks its line feed, or it is replaced by 5000 letters. For the rounds line, with lineStart
    // 10 and lineEnd 15, the texts end in "cd34\n", end in "10000", or hold the long line there.
    // The second shows that a line counts only once its line feed is seen, and the third that
    // length is judged before content.
    const struct {
      std::string text;
      std::string message;
    } cuts[] = {
        {five.substr(0, lineStart), std::string("the data ends in the ") + name + " line"},
        {five.substr(0, lineEnd), std::string("the data ends in the ") + name + " line"},
        {five.substr(0, lineStart) + std::string(5000, 'A') + "\n" + five.substr(lineEnd + 1),
         std::string("the ") + name + " line is too long"},
    };
    for (const auto& cut : cuts) {
      StringSource source(kEncryptedHeader + cut.text);
      stream::BufferedSource buffered(source);
      try {
        ReadLinesAsTheEngine(buffered);
        ADD_FAILURE() << "read";
      } catch (const JobError& e) {
        EXPECT_EQ(e.code(), Code::Damaged);
        EXPECT_EQ(e.what(), "damaged encryption header: " + cut.message);
      }
    }
    // Steps over the line feed to the first byte of the next line. This keeps lineStart in step
    // with names, which must therefore be in the order of the header.
    lineStart = lineEnd + 1;
  }
}

// The rounds line judged on its own (what the header query shows) is what
// the parser takes from it among the five lines.
TEST(EncryptionLines, RoundsJudgedOnTheirOwnAsAmongTheFive) {
  const std::string salt(128, 'A');
  // 32 hex digits are 16 bytes: the right size for the user IV and also one whole block, which is
  // enough for the parser to take it as a blob. The blob is not opened in this test.
  const std::string block(32, '0');
  // The list carries no expected values, because the check is that both ways of judging a line
  // agree. The long entries sit on the length bound: 1023 zeros and a 7 make 1024 characters, the
  // same with a carriage return 1025, and 1024 zeros and a 7 make 1025 without one.
  const std::string lines[] = {"10000",
                               "10000\r",
                               "10000\r\r",
                               "+5",
                               "-0",
                               "0",
                               "-1",
                               "1000000",
                               "1000001",
                               "",
                               "x",
                               " 5",
                               std::string(1023, '0') + "7",
                               std::string(1023, '0') + "7\r",
                               std::string(1024, '0') + "7"};
  for (const std::string& line : lines) {
    // A long line is shown by its last three characters, such as "007", to keep the trace
    // readable.
    SCOPED_TRACE(line.size() > 30 ? line.substr(line.size() - 3) : line);
    // -1 marks a refusal. It cannot be confused with an accepted value, because accepted rounds
    // are 0 to 1000000. If reading raises an error, whatever its code, the assignment below does
    // not happen and -1 remains.
    std::int32_t parsed = -1;
    StringSource source(kEncryptedHeader + Lines(salt, salt, line, block, block));
    stream::BufferedSource buffered(source);
    try {
      parsed = ReadLinesAsTheEngine(buffered).iterations;
    } catch (const JobError&) {
    }
    EXPECT_EQ(crypto::ParseRounds(line).value_or(-1), parsed);
  }
  // The loop would also pass if both sides refused everything, so these two lines pin one accepted
  // and one refused value.
  EXPECT_EQ(crypto::ParseRounds("10000\r"), 10000);
  EXPECT_EQ(crypto::ParseRounds(std::string(1024, '0') + "7"), std::nullopt);
}

TEST(EncryptionLines, FormatIsUpperCaseHexAndReadsBack) {
  // 1234 is an unusual round count, so finding it between two line feeds below shows that the
  // value passed in has its own line.
  const crypto::NewEncryption made = crypto::CreateEncryption("pw", 5, 1234);
  const std::string text = crypto::FormatEncryptionLines(made.info);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  // One search covers all the hex lines, as the rounds line holds digits only.
  EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos);
  EXPECT_NE(text.find("\n1234\n"), std::string::npos);
  StringSource source(kEncryptedHeader + text);
  stream::BufferedSource buffered(source);
  const BackupEncryptionInfo back = ReadLinesAsTheEngine(buffered);
  EXPECT_EQ(back.userSalt, made.info.userSalt);
  EXPECT_EQ(back.checksumSalt, made.info.checksumSalt);
  EXPECT_EQ(back.userIv, made.info.userIv);
  EXPECT_EQ(back.masterKeyBlob, made.info.masterKeyBlob);
  EXPECT_EQ(back.iterations, 1234);
}

// ---- Forms ---------------------------------------------------------------------

TEST(KeyForms, PasswordAndKeyBytes) {
  // For each input, the exact bytes that go into key derivation. The two flavours of input are
  // converted by different functions, and key selects which one.
  struct Case {
    const char* name;
    std::string input;
    KeyForm form;
    bool key;  // master-key bytes rather than a password
    std::string hex;
  };
  // The 8-bit form keeps the low byte of each UTF-16 unit: U+20AC gives ac, and U+1F511 is the
  // pair D83D DD11, which gives 3d 11. Key bytes in the UTF-8 form are first widened with their
  // sign, so 0x80 becomes U+FF80 and then ef be 80, and 0xFF becomes U+FFFF and then ef bf bf.
  // Bytes below 0x80 are the same in both forms. Key inputs are given with a length because their
  // first byte is zero.
  const Case cases[] = {
      {"ASCII password, 8-bit", "abc", KeyForm::EightBit, false, "616263"},
      {"a-ring, 8-bit", "\xC3\xA5", KeyForm::EightBit, false, "e5"},
      {"euro sign, 8-bit", "\xE2\x82\xAC", KeyForm::EightBit, false, "ac"},
      {"beyond U+FFFF, 8-bit: two surrogates", "\xF0\x9F\x94\x91", KeyForm::EightBit, false,
       "3d11"},
      {"not UTF-8, 8-bit: bytes kept", "\xFF\xC3", KeyForm::EightBit, false, "ffc3"},
      {"a-ring, UTF-8", "\xC3\xA5", KeyForm::Utf8, false, "c3a5"},
      {"key bytes, 8-bit", std::string("\x00\x7F\x80\xFF", 4), KeyForm::EightBit, true, "007f80ff"},
      {"key bytes, UTF-8", std::string("\x00\x7F\x80\xFF", 4), KeyForm::Utf8, true,
       "007fefbe80efbfbf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CryptoPP::SecByteBlock in(reinterpret_cast<const CryptoPP::byte*>(c.input.data()),
                                    c.input.size());
    EXPECT_EQ(
        ToHex(c.key ? crypto::MasterKeyBytes(in, c.form) : crypto::PasswordBytes(c.input, c.form)),
        c.hex);
  }
}

// ---- Opening the master key ---------------------------------------------------

TEST(OpenMasterKey, KeyVectors) {
  QUORVEX_REQUIRE_SAMPLES();
  std::istringstream lines(ReadFile(SamplesDir() / "key-vectors.txt"));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    SCOPED_TRACE(line);
    // $ab$VERSION*0*ROUNDS*USERSALT*CHECKSUMSALT*USERIV*BLOB PASSWORD
    const std::size_t space = line.find(' ');
    // The password is everything after the first space, so it may contain spaces itself.
    const std::string password = line.substr(space + 1);
    std::vector<std::string> fields;
    // Skips the four characters "$ab$" and stops before the space, which leaves the fields
    // separated by '*'.
    std::stringstream header(line.substr(4, space - 4));
    for (std::string field; std::getline(header, field, '*');) fields.push_back(field);
    ASSERT_EQ(fields.size(), 7u);
    // The vector line puts the rounds before the salts, while the header has them third, so the
    // fields are reordered: 3, 4, 2, 5, 6. Field 0 is the version and is used below; field 1 is
    // not used.
    StringSource source(kEncryptedHeader +
                        Lines(fields[3], fields[4], fields[2], fields[5], fields[6]));
    stream::BufferedSource buffered(source);
    const BackupEncryptionInfo info = ReadLinesAsTheEngine(buffered);
    const int version = std::stoi(fields[0]);

    const MasterKey key = crypto::OpenMasterKey(info, version, password);
    EXPECT_EQ(key.key.size(), 32u);
    EXPECT_EQ(key.iv.size(), 16u);
    try {
      // The same header with one more letter in the password, so the password alone can be the
      // cause of the refusal.
      crypto::OpenMasterKey(info, version, password + "x");
      ADD_FAILURE() << "a wrong password opened the master key";
    } catch (const JobError& e) {
      EXPECT_EQ(e.code(), Code::BadPassword);
    }
    ++count;
  }
  // An empty vector file would run the loop without a single check; this makes that a failure.
  EXPECT_GT(count, 0);
}

// One opening of the blob; the checksum compared or not, by rule. The
// records are encrypted by openssl under the user key.
TEST(OpenMasterKeyBlob, OneOpeningTwoChecksumRules) {
  using crypto::BlobStatus;
  using crypto::ChecksumRule;
  TempDir dir;
  const MasterKey master = FixedKey();
  const std::vector<std::uint8_t> userSalt(8, 1);
  const std::vector<std::uint8_t> checksumSalt(8, 2);
  const std::vector<std::uint8_t> userIv(16, 3);
  // A real wrapped key made from fixed salts and IV with one round. The cases start from it and
  // replace only the checksum salt and the blob.
  const BackupEncryptionInfo wrapped =
      crypto::WrapMasterKey("pw", 5, 1, userSalt, checksumSalt, userIv, master).info;
  MasterKey user;
  // Derived from the same password, salt, rounds and form as wrapped. A record encrypted by
  // openssl under this key and IV therefore opens just like the blob in wrapped, which lets the
  // cases build records the writer would not make.
  user.key = crypto::DeriveUserKey("pw", userSalt, 1, KeyForm::Utf8);
  user.iv.Assign(userIv.data(), userIv.size());
  const auto blobOf = [&](const std::string& record) {
    const std::string blob = OpensslEncrypt(dir, record, user);
    return std::vector<std::uint8_t>(blob.begin(), blob.end());
  };
  const auto bytes = [](const CryptoPP::SecByteBlock& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  };
  // The record is a length byte and the 16-byte IV, a length byte and the 32-byte key, a length
  // byte and the 32-byte checksum: 17 + 33 + 33 = 83 bytes, padded to 96. The checksum is just the
  // letter c, so the record opens only where the checksum is not compared.
  const std::string record =
      "\x10" + bytes(master.iv) + "\x20" + bytes(master.key) + "\x20" + std::string(32, 'c');
  struct Case {
    const char* name;
    std::vector<std::uint8_t> checksumSalt;
    std::vector<std::uint8_t> blob;
    BlobStatus compared;
    BlobStatus notCompared;
  };
  // Leaves 95 bytes, which is no whole number of 16-byte blocks, so the blob is refused under both
  // rules.
  std::vector<std::uint8_t> cut = wrapped.masterKeyBlob;
  cut.pop_back();
  std::string badLayout = record;
  // Index 17 follows the IV's length byte and its 16 bytes, so it is the key's length byte; 0x20
  // becomes 0x1F. The record keeps its 83 bytes, so the length check passes and the layout check
  // has to find this. The record of 84 bytes is the reverse: it also pads to 96, and its length
  // shows only after decryption.
  badLayout[17] = 0x1F;
  const Case cases[] = {
      {"as written", checksumSalt, wrapped.masterKeyBlob, BlobStatus::Opened, BlobStatus::Opened},
      {"other checksum salt", std::vector<std::uint8_t>(8, 9), wrapped.masterKeyBlob,
       BlobStatus::WrongChecksum, BlobStatus::Opened},
      {"arbitrary checksum", checksumSalt, blobOf(record), BlobStatus::WrongChecksum,
       BlobStatus::Opened},
      {"blob not whole blocks", checksumSalt, cut, BlobStatus::BadCiphertext,
       BlobStatus::BadCiphertext},
      {"record of 84 bytes", checksumSalt, blobOf(record + "x"), BlobStatus::WrongLength,
       BlobStatus::WrongLength},
      {"key length byte", checksumSalt, blobOf(badLayout), BlobStatus::BadLayout,
       BlobStatus::BadLayout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackupEncryptionInfo info = wrapped;
    info.checksumSalt = c.checksumSalt;
    info.masterKeyBlob = c.blob;
    const crypto::OpenedBlob compared =
        crypto::OpenMasterKeyBlob(user.key, info, ChecksumRule::Compared, KeyForm::Utf8);
    const crypto::OpenedBlob notCompared =
        crypto::OpenMasterKeyBlob(user.key, info, ChecksumRule::NotCompared, KeyForm::Utf8);
    EXPECT_EQ(compared.status, c.compared);
    EXPECT_EQ(notCompared.status, c.notCompared);
    // In this table, whatever opens with the checksum compared also opens without it, so this
    // branch covers every blob that yields a key, including those with a wrong checksum.
    if (notCompared.status == BlobStatus::Opened) {
      EXPECT_EQ(ToHex(notCompared.masterKey.key), ToHex(master.key));
      EXPECT_EQ(ToHex(notCompared.masterKey.iv), ToHex(master.iv));
    }
  }
}

// Encrypted lines and body made by the independent encoder.
std::string EncodeFixture(const TempDir& dir, const std::string& password, const char* form,
                          const char* checksumForm, const std::string& plaintext,
                          int rounds = 10000) {
  // The password goes to the tool as hex, so quotes and non-ASCII bytes pass through the shell
  // unchanged. The name "fixture" is relied on outside this function: the padding test hands that
  // file to the tool again.
  WriteFile(dir / "plain", plaintext);
  const std::string out = dir / "fixture";
  const std::string command =
      Tool("encode --out " + ShellQuote(out) + " --password-hex " + ToHex(password) + " --form " +
           form + " --checksum-form " + checksumForm + " --rounds " + std::to_string(rounds) +
           " --plaintext " + ShellQuote(dir / "plain"));
  EXPECT_EQ(RunCommand(command), 0) << command;
  return ReadFile(out);
}

TEST(OpenMasterKey, FormsAsEachVersionWritesThem) {
  const std::string ascii = "hunter2";
  // Holds a single-character a-umlaut, an o followed by a separate combining mark, and the euro
  // sign. Any Unicode normalising on the way would change the bytes and derive another key.
  const std::string accents = "p\xC3\xA4sswo\xCC\x88rd\xE2\x82\xAC";  // with U+20AC
  const std::string emoji = "\xF0\x9F\x94\x91key";
  struct Case {
    const char* name;
    int version;
    std::string password;
    const char* form;
    const char* checksumForm;
    Code code;
  };
  // From version 2 on the checksum may also be in the 8-bit form, as other
  // writers store it: read, and told (Android refuses it).
  const Case cases[] = {
      {"v1, 8-bit, ASCII", 1, ascii, "8bit", "8bit", Code::Ok},
      {"v1, 8-bit, non-ASCII", 1, accents, "8bit", "8bit", Code::Ok},
      {"v1, UTF-8 as 4.4.0 wrote, ASCII", 1, ascii, "utf8", "utf8", Code::Ok},
      {"v1, UTF-8 as 4.4.0 wrote, non-ASCII", 1, accents, "utf8", "utf8", Code::Ok},
      {"v2, non-ASCII", 2, accents, "utf8", "utf8", Code::Ok},
      {"v5, ASCII", 5, ascii, "utf8", "utf8", Code::Ok},
      {"v5, beyond U+FFFF", 5, emoji, "utf8", "utf8", Code::Ok},
      {"v2 with an 8-bit user key", 2, accents, "8bit", "8bit", Code::BadPassword},
      {"v5, key unwraps, 8-bit checksum", 5, ascii, "utf8", "8bit", Code::Ok},
      {"v2, non-ASCII, 8-bit checksum", 2, accents, "utf8", "8bit", Code::Ok},
      {"v1, forms mixed", 1, accents, "8bit", "utf8", Code::BadPassword},
  };
  const std::string plaintext = Plaintext(3000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string fixture = EncodeFixture(dir, c.password, c.form, c.checksumForm, plaintext);
    crypto::KeyForm checksumForm = crypto::KeyForm::Utf8;
    const Drained opened = OpenAndDecrypt(fixture, c.version, c.password, &checksumForm);
    EXPECT_EQ(opened.code, c.code);
    if (c.code == Code::Ok) {
      EXPECT_EQ(opened.data, plaintext);
      EXPECT_EQ(checksumForm, std::string(c.checksumForm) == "8bit" ? crypto::KeyForm::EightBit
                                                                    : crypto::KeyForm::Utf8);
      // The same fixture must refuse a changed password, which shows that accepting several forms
      // does not let a wrong password in.
      EXPECT_EQ(OpenAndDecrypt(fixture, c.version, c.password + "!").code, Code::BadPassword);
    }
  }
}

TEST(OpenMasterKey, WrongPasswordWhosePaddingPasses) {
  struct Case {
    const char* name;
    int version;
    const char* form;
  };
  const Case cases[] = {{"v1", 1, "8bit"}, {"v5", 5, "utf8"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string password = "right";
    // One round keeps the search quick; the blob is as devices write it.
    const std::string fixture = EncodeFixture(dir, password, c.form, c.form, Plaintext(100), 1);
    // Most wrong passwords already fail at the padding of the blob, but roughly one in 256
    // decrypts to a last block that looks padded. The tool searches for such a password, so that
    // the refusal has to come from the checks after the padding.
    std::string wrongHex;
    const std::string command = Tool("padsearch --input " + ShellQuote(dir / "fixture") +
                                     " --password-hex " + ToHex(password) + " --form " + c.form);
    ASSERT_EQ(RunCommand(command, &wrongHex), 0) << command;
    std::string wrong;
    // Turns pairs of hex digits back into bytes. The condition i + 1 < size leaves out a lone last
    // character such as a line feed: "6162\n" has 5 characters, is read at 0 and 2, and gives
    // "ab".
    for (std::size_t i = 0; i + 1 < wrongHex.size(); i += 2) {
      wrong += static_cast<char>(std::stoi(wrongHex.substr(i, 2), nullptr, 16));
    }
    // Without this, an empty search result would be tried as an empty password and could pass
    // without testing the padding case.
    ASSERT_FALSE(wrong.empty());
    EXPECT_EQ(OpenAndDecrypt(fixture, c.version, wrong).code, Code::BadPassword) << wrong;
    // The right password still opens the fixture, so the refusal above is not caused by a broken
    // fixture.
    EXPECT_EQ(OpenAndDecrypt(fixture, c.version, password).code, Code::Ok);
  }
}

TEST(OpenMasterKey, CancelBeforeDerivation) {
  const crypto::NewEncryption made = crypto::CreateEncryption("pw", 5, 10);
  Job job;
  // The password given below is the right one, so the cancel request is the only reason for
  // OpenMasterKey to fail.
  job.cancel.Request();
  try {
    crypto::OpenMasterKey(made.info, 5, "pw", &job.context);
    ADD_FAILURE() << "no cancel";
  } catch (const JobError& e) {
    EXPECT_EQ(e.code(), Code::Cancelled);
  }
}

// ---- The body ------------------------------------------------------------------

TEST(AesDecryptSource, DamagedBodiesHandOnWhatDecryptsThenRaise) {
  const MasterKey key = FixedKey();
  TempDir dir;
  struct Case {
    const char* name;
    std::size_t plainSize;
    // Makes the damaged body from openssl's.
    std::string (*damage)(std::string body);
    std::size_t handedOn;  // bytes handed on before the error (or in all)
    std::size_t matching;  // how many of them equal the plaintext
    Code code;
  };
  // 1000 bytes get 8 bytes of padding and make a body of 1008; 1024 bytes get a full block and
  // make 1040. A cut at 500 leaves 31 whole blocks, so 496 bytes. Without its last 5 bytes the
  // body has 62 whole blocks, 992 bytes, and 11 left over. In the bad padding case index 1008 - 17
  // = 991 is the last byte of the block at 976: that block becomes noise and the final one is
  // handed on with its padding, so 1008 bytes come out and the first 976 match.
  const Case cases[] = {
      {"intact", 1000, [](std::string b) { return b; }, 1000, 1000, Code::Ok},
      {"intact, full padding block", 1024, [](std::string b) { return b; }, 1024, 1024, Code::Ok},
      {"intact, empty plaintext", 0, [](std::string b) { return b; }, 0, 0, Code::Ok},
      {"empty body", 1000, [](std::string) { return std::string(); }, 0, 0, Code::Damaged},
      {"short last block", 1000, [](std::string b) { return b.substr(0, b.size() - 5); }, 992, 992,
       Code::Damaged},
      {"cut mid-body", 1000, [](std::string b) { return b.substr(0, 500); }, 496, 496,
       Code::Damaged},
      {"cut on a block boundary", 1000, [](std::string b) { return b.substr(0, 512); }, 512, 512,
       Code::Damaged},
      {"bad padding", 1000,
       [](std::string b) {
         // CBC: this turns the last plaintext byte from 8 into 0, and the
         // block before it into noise.
         b[b.size() - 17] = static_cast<char>(b[b.size() - 17] ^ 8);
         return b;
       },
       1008, 976, Code::Damaged},
  };
  // One block, three blocks and the engine's own size. The amount handed on before an error must
  // not depend on the chunk or on the read size.
  const std::size_t chunks[] = {16, 48, crypto::kAesChunk};
  // One byte at a time, a size that is no multiple of the block, and one larger than any body
  // here, so that leftovers between reads are exercised.
  const std::size_t readSizes[] = {1, 100, 1 << 20};
  for (const Case& c : cases) {
    const std::string plaintext = Plaintext(c.plainSize);
    const std::string body = c.damage(OpensslEncrypt(dir, plaintext, key));
    for (const std::size_t chunk : chunks) {
      for (const std::size_t readSize : readSizes) {
        SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk) + ", reads of " +
                     std::to_string(readSize));
        Job job;
        // 37 is not a multiple of 16, so the ciphertext arrives with blocks split between reads
        // and the decryptor has to join them.
        StringSource source(body, 37);
        AesDecryptSource plain(source, key, job.context, chunk);
        const Drained out = Drain(plain, readSize);
        EXPECT_EQ(out.code, c.code);
        EXPECT_EQ(out.data.size(), c.handedOn);
        EXPECT_EQ(out.data.substr(0, c.matching), plaintext.substr(0, c.matching));
      }
    }
  }
}

TEST(AesEncryptSink, EqualsOpensslAndReadsBack) {
  const MasterKey key = FixedKey();
  TempDir dir;
  // The sizes lie around the block and chunk edges. 0 gives one block of padding alone, 16 gives
  // two blocks because whole blocks are padded too, and 3 * 64 + 5 fills the 64-byte chunk three
  // times with 5 bytes over.
  const std::size_t sizes[] = {0, 1, 15, 16, 17, 1000, 3 * 64 + 5};
  const std::size_t chunks[] = {16, 64, crypto::kAesChunk};
  const std::size_t pieces[] = {1, 7, 1 << 20};
  for (const std::size_t size : sizes) {
    const std::string plaintext = Plaintext(size);
    const std::string expected = OpensslEncrypt(dir, plaintext, key);
    for (const std::size_t chunk : chunks) {
      for (const std::size_t piece : pieces) {
        SCOPED_TRACE("size " + std::to_string(size) + ", chunk " + std::to_string(chunk) +
                     ", writes of " + std::to_string(piece));
        Job job;
        StringSink out;
        AesEncryptSink sink(out, key, job.context, chunk);
        const auto* data = reinterpret_cast<const std::uint8_t*>(plaintext.data());
        // Splits the plaintext into writes of piece bytes, with a shorter last one: 17 bytes in
        // pieces of 7 are written as 7, 7 and 3. Size 0 makes no write at all, so Finish alone
        // must produce the output.
        for (std::size_t done = 0; done < size; done += piece) {
          sink.Write(data + done, std::min(piece, size - done));
        }
        // The padded last block can be made only once the end is known, so the output is complete
        // after Finish and not before.
        sink.Finish();
        EXPECT_TRUE(out.finished);
        EXPECT_EQ(out.text, expected);
        StringSource source(out.text);
        AesDecryptSource back(source, key, job.context, chunk);
        const Drained read = Drain(back, 4096);
        EXPECT_EQ(read.code, Code::Ok);
        EXPECT_EQ(read.data, plaintext);
      }
    }
  }
}

// Reads at an offset of ciphertext held in memory.
crypto::AesRangeDecryptor::CipherAt ReadsFrom(const std::string& cipher) {
  // The lambda keeps a reference to cipher, not a copy, so the string must outlive the decryptor
  // that uses it. A temporary passed here would be gone before the first read.
  return [&cipher](std::uint64_t offset, std::uint8_t* buffer, std::size_t n) -> std::size_t {
    // Besides marking the end of the data, this keeps the subtraction on the next line from
    // wrapping around.
    if (offset >= cipher.size()) return 0;
    n = std::min<std::size_t>(n, cipher.size() - offset);
    std::memcpy(buffer, cipher.data() + offset, n);
    return n;
  };
}

// Any stretch of the plaintext, read at any offset (inside a block, across
// blocks, into the padded last one), is what openssl encrypted; a body
// whose padding does not hold is not intact.
TEST(AesRangeDecryptor, ReadsAnyStretchAsOpensslEncryptedIt) {
  const MasterKey key = FixedKey();
  TempDir dir;
  // One block that holds data and padding, a data block followed by a block of padding only, and a
  // body of several megabytes for long reads that start far in.
  for (const std::size_t size : {std::size_t{1}, std::size_t{16}, std::size_t{5 << 20} + 7}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string plaintext = Plaintext(size);
    const std::string cipher = OpensslEncrypt(dir, plaintext, key);
    crypto::AesRangeDecryptor range(ReadsFrom(cipher), cipher.size(), key);
    ASSERT_TRUE(range.intact());
    EXPECT_EQ(range.plainSize(), size);
    // {5, 11} ends exactly at the first block's edge, {15, 2} crosses it and {16, 16} is one whole
    // block. The later ones run past the end and must come back shorter: {size - 1, 10} gives one
    // byte and {size, 5} gives none. For the large size, size / 2 + 3 is 2621446, which leaves
    // 2621441 bytes of the 4 MiB asked for.
    const std::pair<std::uint64_t, std::size_t> reads[] = {
        {0, size},      {0, 1},       {5, 11},       {15, 2},
        {16, 16},       {17, 100000}, {size - 1, 1}, {size / 2 + 3, 4 << 20},
        {size - 1, 10}, {size, 5}};
    for (const auto& [offset, length] : reads) {
      // The smaller sizes cannot serve all the offsets, and substr below throws for an offset
      // beyond the text. An offset equal to size is kept: both sides then give an empty string.
      if (offset > size) continue;
      SCOPED_TRACE("at " + std::to_string(offset) + ", " + std::to_string(length));
      std::string got(length, '\0');
      const std::size_t n = range.ReadAt(offset, reinterpret_cast<std::uint8_t*>(&got[0]), length);
      got.resize(n);
      EXPECT_EQ(got, plaintext.substr(static_cast<std::size_t>(offset), length));
    }
  }
  // A body cut by a block has padding that does not hold.
  const std::string plaintext = Plaintext(1000);
  const std::string cipher = OpensslEncrypt(dir, plaintext, key).substr(0, 992);
  crypto::AesRangeDecryptor cut(ReadsFrom(cipher), cipher.size(), key);
  EXPECT_FALSE(cut.intact());
}

TEST(AesStages, CancelAtTheNextChunk) {
  const MasterKey key = FixedKey();
  Job job;
  job.cancel.Request();
  // This is no real ciphertext. The expected code is Cancelled and not Damaged, so the cancel must
  // be noticed before the padding is judged.
  StringSource source(std::string(64, 'x'));
  AesDecryptSource plain(source, key, job.context);
  EXPECT_EQ(Drain(plain, 64).code, Code::Cancelled);
  StringSink out;
  // With a chunk of 16 the single 16-byte write below fills a whole chunk, so the cancel has to be
  // raised from Write, without waiting for Finish.
  AesEncryptSink sink(out, key, job.context, 16);
  const std::uint8_t data[16] = {};
  try {
    sink.Write(data, sizeof data);
    ADD_FAILURE() << "no cancel";
  } catch (const JobError& e) {
    EXPECT_EQ(e.code(), Code::Cancelled);
  }
}

// ---- What the writer makes -------------------------------------------------------

TEST(CreateEncryption, IndependentDecoderAndOurReaderAgree) {
  struct Case {
    const char* name;
    int version;
    std::string password;
  };
  // Two of the literals are split because a hex escape takes in all the hex digits that follow it:
  // joined, "\x9F" and "e" would be read as one escape, and so would "\xA5" and "bc".
  const Case cases[] = {
      {"v1, ASCII", 1, "hunter2"},
      {"v1, non-ASCII", 1,
       "gr\xC3\xBC\xC3\x9F"
       "e"},
      {"v2, non-ASCII", 2,
       "\xC3\xA5"
       "bc\xE2\x82\xAC"},
      {"v5, ASCII", 5, "hello"},
      {"v5, non-ASCII", 5, "\xF0\x9F\x94\x91\xC3\xA5"},
  };
  const std::string plaintext = Plaintext(5000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const crypto::NewEncryption made = crypto::CreateEncryption(c.password, c.version);
    EXPECT_EQ(made.info.iterations, crypto::kDefaultRounds);
    Job job;
    StringSink file;
    // The lines must be written before the body, since both go to the same sink and the body has
    // to follow the fifth line feed directly.
    crypto::WriteEncryptionLines(file, made.info);
    AesEncryptSink body(file, made.masterKey, job.context);
    body.Write(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size());
    body.Finish();
    WriteFile(dir / "made", file.text);

    const std::string command =
        Tool("decode --input " + ShellQuote(dir / "made") + " --out " + ShellQuote(dir / "plain") +
             " --password-hex " + ToHex(c.password) + " --version " + std::to_string(c.version));
    EXPECT_EQ(RunCommand(command), 0) << command;
    EXPECT_EQ(ReadFile(dir / "plain"), plaintext);

    // Run on the same bytes the tool decoded. A fault shared by our writer and reader would pass
    // this check alone, and the tool's decoding above would show it.
    const Drained ours = OpenAndDecrypt(file.text, c.version, c.password);
    EXPECT_EQ(ours.code, Code::Ok);
    EXPECT_EQ(ours.data, plaintext);
  }
}

TEST(CreateEncryption, FreshMaterialAndRoundsChecked) {
  const crypto::NewEncryption a = crypto::CreateEncryption("pw", 5, 1);
  const crypto::NewEncryption b = crypto::CreateEncryption("pw", 5, 1);
  // 64 random bytes make the 128 hex digits of a salt line, and the 96 bytes of the blob are the
  // 83-byte record after padding.
  EXPECT_EQ(a.info.userSalt.size(), 64u);
  EXPECT_EQ(a.info.checksumSalt.size(), 64u);
  EXPECT_EQ(a.info.masterKeyBlob.size(), 96u);
  EXPECT_NE(a.info.userSalt, b.info.userSalt);
  EXPECT_NE(ToHex(a.masterKey.key), ToHex(b.masterKey.key));

  // A new password and version over the same master key.
  const crypto::NewEncryption c = crypto::RewrapMasterKey(a.masterKey, "new", 1, 7);
  EXPECT_NE(c.info.userSalt, a.info.userSalt);
  // Opening with the new password and version gives back the first key and IV, so a body encrypted
  // before the change can still be decrypted.
  const MasterKey opened = crypto::OpenMasterKey(c.info, 1, "new");
  EXPECT_EQ(ToHex(opened.key), ToHex(a.masterKey.key));
  EXPECT_EQ(ToHex(opened.iv), ToHex(a.masterKey.iv));
  // Writing is stricter than reading: the header parser takes 0 rounds, but creating with 0 is
  // refused. The code is InvalidArgument because the value comes from the caller and not from a
  // backup.
  for (const std::int32_t rounds : {0, -1, crypto::kMaxRounds + 1}) {
    SCOPED_TRACE(rounds);
    try {
      crypto::CreateEncryption("pw", 5, rounds);
      ADD_FAILURE() << "rounds accepted";
    } catch (const JobError& e) {
      EXPECT_EQ(e.code(), Code::InvalidArgument);
    }
  }
}

// ---- The real device backup ------------------------------------------------------

TEST(CryptoStages, RealEncryptedBackup) {
  QUORVEX_REQUIRE_SAMPLES();
  std::string backup = ReadFile(SamplesDir() / "android10-encrypted-uncompressed.ab");
  std::size_t pos = 0;
  // Each pass moves pos just behind the next line feed, so after four passes it stands at the user
  // salt. OpenAndDecrypt puts its own four lines in front again.
  for (int line = 0; line < 4; ++line) pos = backup.find('\n', pos) + 1;
  const std::string rest = backup.substr(pos);

  // The version is passed by hand because the line that states it was cut off with the header.
  const Drained plain = OpenAndDecrypt(rest, 5, "123456");
  EXPECT_EQ(plain.code, Code::Ok);
  EXPECT_EQ(plain.data.size(), 5120u);
  EXPECT_EQ(Sha256Hex(plain.data),
            "f365ace1effbc4902c6aeba241ca61544f8a96ad456c1861808ea87b7dd03896");
  EXPECT_EQ(OpenAndDecrypt(rest, 5, "654321").code, Code::BadPassword);
}

}  // namespace
}  // namespace quorvex
