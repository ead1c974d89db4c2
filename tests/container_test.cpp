// The backup container: header lines, version selection and the zlib body.
//
// Python's zlib (tests/tools/container_zlib.py), zlib-flate and the real
// device samples are the oracles for the streams. The sanitizer build's leak
// checker is what shows that every way out of the streams ends zlib's state.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "container/header_lines.h"
#include "container/version.h"
#include "container/zlib_stream.h"
#include "job/job_control.h"
#include "job/job_error.h"
#include "log/log.h"
#include "platform/platform.h"
#include "stream/file_stream.h"
#include "stream/stream.h"
#include "support/test_support.h"

namespace quorvex {
namespace {

using test::ReadFile;
using test::RunCommand;
using test::SamplesDir;
using test::ShellQuote;
using test::StdoutCapture;
using test::TempDir;
using test::WriteFile;

// The read size the stream tests are built around. The stop test expects exactly the output of the
// first kChunk body bytes, and the truncation cases cut at 2 * kChunk, so this has to match the
// amount the compression code reads at a time.
constexpr std::size_t kChunk = 32768;
// 24 bytes: 15 for the magic line, 2 for the version, 2 for the compression flag and 5 for the
// encryption name, each with its line feed. Tests that append a body expect it to start at offset
// 24.
const std::string kHeader5 = "ANDROID BACKUP\n5\n1\nnone\n";

// Zero times gives an empty string, which is how a case without warnings expects nothing on
// standard output.
std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Bytes that compress only partly, so bodies span several chunks.
std::string TestData(std::size_t size, std::uint32_t seed = 7) {
  // The standard fixes the sequence of std::mt19937 for a given seed, so equal size and seed give
  // the same bytes on any platform. Tests can therefore build the data again instead of keeping
  // it.
  std::mt19937 rng(seed);
  static const char kAlphabet[] = "apps/com.example.app/f/data ";
  std::string data(size, '\0');
  for (char& c : data) {
    const std::uint32_t r = rng();
    // The low two bits decide the kind of byte: three draws in four pick one of the 28 alphabet
    // characters, the fourth gives a raw byte. The index comes from bit 8 upwards, so it does not
    // depend on the bits already used, and the - 1 leaves out the literal's terminating zero.
    c = (r & 3) != 0 ? kAlphabet[(r >> 8) % (sizeof kAlphabet - 1)] : static_cast<char>(r >> 16);
  }
  return data;
}

// ---------------------------------------------------------------------------
// Version selection

class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Default set-up: warnings are written and echoed on standard output.
    StdoutCapture quiet;
    // A fatal failure here keeps the test body from running, so no case is judged against a log
    // that was not opened.
    ASSERT_TRUE(logging::InitLog(dir_.path().u8string().c_str(), logFile_.c_str()));
  }
  // Runs before the fixture's members are destroyed, so logging ends while dir_ still exists.
  void TearDown() override { logging::UninitLog(); }

  TempDir dir_;
  // Built from dir_, so it has to stay declared after it: members are initialised in declaration
  // order.
  std::string logFile_ = dir_ / "q.log";
};

TEST_F(VersionTest, FormatVersionAndWarnings) {
  const char* kInvalid = "invalid stoi argument";
  const char* kRange = "stoi argument out of range";
  struct Case {
    const char* name;
    std::string version;
    const char* format;
    const char* warning;  // text of each warning line, when any
    int warnings;
  } cases[] = {
      {"below_first_threshold", "4.4.3", "1", nullptr, 0},
      {"two_components", "4.4", "1", nullptr, 0},
      {"first_threshold", "4.4.4", "2", nullptr, 0},
      {"first_threshold_four_entries", "4.4.4.0", "2", nullptr, 0},
      {"between_thresholds", "5.0", "2", nullptr, 0},
      {"second_threshold", "5.0.1", "3", nullptr, 0},
      {"above_second_threshold", "5.1", "3", nullptr, 0},
      {"six", "6.0", "3", nullptr, 0},
      {"ten", "10", "3", nullptr, 0},
      {"single_four", "4", "1", nullptr, 0},
      {"single_five_is_5_0_0_0", "5", "2", nullptr, 0},
      {"single_six", "6", "3", nullptr, 0},
      {"fourth_entry_after_equal_three", "5.0.0.9", "2", nullptr, 0},
      {"fifth_entry_ignored", "5.0.1.0.7", "3", nullptr, 0},
      {"suffix_after_digits", "4.4.4-r1", "2", nullptr, 0},
      {"blank_and_plus_sign", " +5.0.1", "3", nullptr, 0},
      {"trailing_full_stop", "5.", "2", nullptr, 0},
      {"trailing_full_stop_after_three", "5.0.1.", "3", nullptr, 0},
      {"negative_first", "-1.0", "1", nullptr, 0},
      {"int32_max", "2147483647", "3", nullptr, 0},
      {"int32_min", "-2147483648", "1", nullptr, 0},
      {"empty_logged_once", "", "1", kInvalid, 1},
      {"leading_full_stop_logged_once", ".5", "1", kInvalid, 1},
      {"letters_only", "abc", "1", kInvalid, 1},
      {"letter_component_logged_twice", "5.0.x", "2", kInvalid, 2},
      {"double_full_stop_logged_twice", "5..1", "2", kInvalid, 2},
      {"eleven_nines", "99999999999", "1", kRange, 1},
      {"just_above_int32_max", "2147483648", "1", kRange, 1},
      {"just_below_int32_min", "-2147483649", "1", kRange, 1},
      {"out_of_range_keeps_earlier_entries", "5.0.99999999999", "2", kRange, 2},
  };
  // Sums the expected warnings over the table, 7 for invalid text and 5 for range errors, to
  // compare with the log file, which gathers the lines of all cases.
  int total = 0;
  for (const Case& c : cases) {
    // A new capture for each case, so the text compared below belongs to one call alone.
    StdoutCapture capture;
    const std::string format = GetBackupFormatVersion(c.version);
    const std::string echoed = capture.End();
    EXPECT_EQ(format, c.format) << c.name;
    // Without a warning this is an empty string, and Repeat then yields an empty string whatever
    // the count.
    const std::string line = c.warning ? std::string("GetVersionNumber: ") + c.warning + "\n" : "";
    EXPECT_EQ(echoed, Repeat(line, c.warnings)) << c.name;
    total += c.warnings;
  }
  // The log file holds the same lines, at warning level.
  const std::string log = ReadFile(logFile_);
  int logged = 0;
  // Searching on from pos + 1 steps past the match just counted; searching from pos again would
  // find the same one for ever.
  for (auto pos = log.find("[WARN] GetVersionNumber: "); pos != std::string::npos;
       pos = log.find("[WARN] GetVersionNumber: ", pos + 1)) {
    ++logged;
  }
  EXPECT_EQ(logged, total);
  // In the file a blank stands between the message and the line feed, while the echoed line
  // compared above has none. The two outputs therefore need separate expectations.
  EXPECT_NE(log.find("[WARN] GetVersionNumber: invalid stoi argument \n"), std::string::npos);
  EXPECT_NE(log.find("[WARN] GetVersionNumber: stoi argument out of range \n"), std::string::npos);
}

// Checks the parsed numbers themselves. The result is padded with zeros to at least four entries
// but not cut to four, so "1.2.3.4.5" keeps five. An error ends the parse: in "1.99999999999.3"
// the 3 is not read, and the result is 1, 0, 0, 0 with one warning.
TEST_F(VersionTest, VersionNumbers) {
  struct Case {
    const char* name;
    std::string version;
    std::vector<std::int32_t> numbers;
    int warnings;
  } cases[] = {
      {"padded_to_four", "5", {5, 0, 0, 0}, 0},
      {"more_than_four_kept", "1.2.3.4.5", {1, 2, 3, 4, 5}, 0},
      {"trailing_full_stop_adds_nothing", "1.2.3.4.5.6.", {1, 2, 3, 4, 5, 6}, 0},
      {"blanks_and_sign", " 7 . -3", {7, -3, 0, 0}, 0},
      {"stops_at_non_digit", "4.4.4-r1", {4, 4, 4, 0}, 0},
      {"error_keeps_earlier_entries", "1.99999999999.3", {1, 0, 0, 0}, 1},
      {"error_ends_the_parse", "2.x.3", {2, 0, 0, 0}, 1},
      {"sign_without_digits", "-", {0, 0, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    StdoutCapture capture;
    const std::vector<std::int32_t> numbers = GetVersionNumber(c.version);
    const std::string echoed = capture.End();
    EXPECT_EQ(numbers, c.numbers) << c.name;
    // A warning is echoed as one line, so counting line feeds counts warnings without tying this
    // test to their wording.
    EXPECT_EQ(std::count(echoed.begin(), echoed.end(), '\n'), c.warnings) << c.name;
  }
}

TEST_F(VersionTest, CompareVersionSigns) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"5.0.0.9", "5.0.1", -1},
      {"5.0.1.0.7", "5.0.1", 0},
      {"4.4.4", "4.4.4.0", 0},
      {"-1.0", "0", -1},
      {"10", "9", 1},
      {"1.10", "1.9", 1},
      {"2147483647", "-2147483648", 1},
      {"-2147483648", "2147483647", -1},
  };
  for (const Case& c : cases) {
    const int result = CompareVersion(c.a, c.b);
    // Reduces the result to -1, 0 or 1, so that callers may rely on the sign but this test does
    // not fix the magnitude.
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
  }
}

// ---------------------------------------------------------------------------
// Backup header

enum class Raises { kNothing, kInvalidArgument, kOutOfRange };

// One header and what reading it has to leave behind. The optional fields separate a value that
// was read from one that was not touched, which matters because a reading that stops early still
// keeps the lines before the stop.
struct HeaderCase {
  const char* name;
  std::string bytes;
  std::int64_t headerEnd;
  // nullopt: the field is not read and keeps the value it had.
  std::optional<std::string> magic;
  std::optional<std::int32_t> formatVersion;
  std::optional<bool> compressed;
  std::optional<std::string> encryption;
  bool message = false;
  Raises raises = Raises::kNothing;
};

// The lengths 15 and 16 are the edge of the line buffer. A line of 15 characters with its line
// feed is read whole; one of 16 overflows, loses its last stored character and ends the reading.
// That is why "AES-256-and-more" is expected as "AES-256-and-mo".
std::vector<HeaderCase> HeaderCases() {
  const std::string magic = "ANDROID BACKUP";
  // A line's text is its getline count less one. With a line feed this drops just the line feed,
  // but at the end of the file it drops a real character: "53" is read as version 5 and "none" as
  // "non". The expectations below fix that behaviour, so they change if the length calculation
  // does.
  std::vector<HeaderCase> cases = {
      {"standard_with_body", kHeader5 + "x\xda body", 24, magic, 5, true, "none"},
      {"encrypted", magic + "\n5\n0\nAES-256\n1\n", 27, magic, 5, false, "AES-256"},
      {"crlf_line_ends", "ANDROID BACKUP\r\n5\r\n1\r\nnone\r\n", 28, magic + "\r", 5, true,
       "none\r", true},
      {"lower_case_magic", "android backup\n5\n1\nnone\n", 24, "android backup", 5, true, "none",
       true},
      {"magic_of_15_characters", "ANDROID BACKUPX\n5\n1\nnone\n", 25, "ANDROID BACKUPX", 5, true,
       "none", true},
      {"magic_of_16_characters", "ANDROID BACKUPXY\n5\n1\nnone\n", 0, magic, {}, {}, {}},
      {"empty_file", "", 0, {}, {}, {}, {}},
      {"only_the_magic_line", magic + "\n", 0, magic, {}, {}, {}},
      {"line_2_ends_at_end_of_file", magic + "\n53", 0, magic, 5, {}, {}},
      {"ends_before_line_4", magic + "\n5\n1\n", 0, magic, 5, true, {}},
      {"line_2_of_16_characters",
       magic + "\n3" + std::string(15, ' ') + "\n1\nnone\n",
       0,
       magic,
       3,
       {},
       {}},
      {"line_4_ends_at_end_of_file", magic + "\n5\n1\nnone", -1, magic, 5, true, "non"},
      {"line_4_of_15_characters", magic + "\n5\n1\nAES-256-and-mor\nx", 35, magic, 5, true,
       "AES-256-and-mor"},
      {"line_4_of_16_characters", magic + "\n5\n1\nAES-256-and-more\n", -1, magic, 5, true,
       "AES-256-and-mo"},
      {"bad_magic_and_line_4_at_end_of_file", "ANDROID BACKUX\n5\n1\nnone", -1, "ANDROID BACKUX", 5,
       true, "non", true},
      {"empty_line_4", magic + "\n5\n1\n\n", 20, magic, 5, true, ""},
      {"version_blank_digits_letters", magic + "\n 12abc\n1\nnone\n", 29, magic, 12, true, "none"},
      {"version_negative", magic + "\n-3\n1\nnone\n", 25, magic, -3, true, "none"},
      {"version_letters",
       magic + "\nabc\n1\nnone\n",
       0,
       magic,
       {},
       {},
       {},
       false,
       Raises::kInvalidArgument},
      {"version_empty",
       magic + "\n\n1\nnone\n",
       0,
       magic,
       {},
       {},
       {},
       false,
       Raises::kInvalidArgument},
      {"version_out_of_range",
       magic + "\n99999999999\n1\nnone\n",
       0,
       magic,
       {},
       {},
       {},
       false,
       Raises::kOutOfRange},
      {"flag_letters",
       magic + "\n5\nyes\nnone\n",
       0,
       magic,
       5,
       {},
       {},
       false,
       Raises::kInvalidArgument},
      {"flag_out_of_range",
       magic + "\n5\n-99999999999\nnone\n",
       0,
       magic,
       5,
       {},
       {},
       false,
       Raises::kOutOfRange},
  };
  // The flag is parsed as an integer and compared with 1. "01", "+1", " 1" and "1\r" therefore all
  // mean compressed, while 2 and -1 do not, though they are not zero either.
  const struct {
    const char* name;
    const char* text;
    bool compressed;
  } flags[] = {{"flag_0", "0", false},       {"flag_1", "1", true},
               {"flag_01", "01", true},      {"flag_plus_1", "+1", true},
               {"flag_2", "2", false},       {"flag_minus_1", "-1", false},
               {"flag_blank_1", " 1", true}, {"flag_1_cr", "1\r", true}};
  for (const auto& f : flags) {
    const std::string bytes = magic + "\n5\n" + f.text + "\nnone\n";
    // These headers have no body, so the expected end is the full length of the bytes: 24 for "1"
    // and 25 for "01".
    cases.push_back(
        {f.name, bytes, static_cast<std::int64_t>(bytes.size()), magic, 5, f.compressed, "none"});
  }
  return cases;
}

TEST(BackupHeader, ReadsTheFourLines) {
  // Each case runs against a new record and against one whose fields hold
  // other values, which must survive wherever a line is not read.
  const AndroidBackupFileInfo kFresh;
  // Differs from the values the cases read, in the text fields and the version, so a field that
  // was cleared instead of left alone shows up as a mismatch.
  const AndroidBackupFileInfo kPrefilled{"previous", 77, true, "previous"};
  for (const HeaderCase& c : HeaderCases()) {
    for (const AndroidBackupFileInfo& before : {kFresh, kPrefilled}) {
      std::istringstream in(c.bytes, std::ios::in | std::ios::binary);
      AndroidBackupFileInfo info = before;
      std::int64_t headerEnd = 12345;
      Raises raised = Raises::kNothing;
      StdoutCapture capture;
      // The exception is turned into a value so that the checks on the fields run after a throw as
      // well. With the flag "yes", for example, the version 5 from the line before has to be in
      // the record already.
      try {
        headerEnd = GetAndroidBackupFileInfo(in, info);
      } catch (const std::invalid_argument&) {
        raised = Raises::kInvalidArgument;
      } catch (const std::out_of_range&) {
        raised = Raises::kOutOfRange;
      }
      const std::string message = capture.End();
      const std::string row = std::string(c.name) + (&before == &kFresh ? " (new)" : " (filled)");

      EXPECT_EQ(raised, c.raises) << row;
      if (c.raises == Raises::kNothing) {
        EXPECT_EQ(headerEnd, c.headerEnd) << row;
      }
      // Where the case names no value, the field has to equal what it held before the call.
      EXPECT_EQ(info.magic, c.magic.value_or(before.magic)) << row;
      EXPECT_EQ(info.formatVersion, c.formatVersion.value_or(before.formatVersion)) << row;
      EXPECT_EQ(info.compressed, c.compressed.value_or(before.compressed)) << row;
      EXPECT_EQ(info.encryption, c.encryption.value_or(before.encryption)) << row;
      EXPECT_EQ(message, c.message ? "It is not a android backup file" : "") << row;
      // After a full header the read position has to be at the first body byte. In the other cases
      // the stream may have its fail state set, and tellg would then give -1, so the position is
      // not compared.
      if (c.headerEnd > 0) {
        EXPECT_EQ(static_cast<std::int64_t>(in.tellg()), c.headerEnd) << row;
      }
    }
  }
}

TEST(BackupHeader, StartsAtOffsetZeroWhateverTheReadPosition) {
  std::istringstream in(kHeader5 + "body", std::ios::in | std::ios::binary);
  AndroidBackupFileInfo info;
  in.seekg(9);
  EXPECT_EQ(GetAndroidBackupFileInfo(in, info), 24);
  EXPECT_EQ(info.magic, "ANDROID BACKUP");

  // At the end of the stream (end-of-file state set).
  std::string rest;
  in >> rest;
  // Confirms the state the second half needs. Reading the last word sets the end-of-file state
  // alone, which a seek clears; the fail state would make the seek do nothing, as the next test
  // shows.
  ASSERT_TRUE(in.eof() && !in.fail());
  // Reset, so that the values checked next can come from the second call alone.
  info = AndroidBackupFileInfo{};
  EXPECT_EQ(GetAndroidBackupFileInfo(in, info), 24);
  EXPECT_EQ(info.encryption, "none");
}

// A fail state set by the caller is not cleared. The call returns 0, leaves the record as it was
// and prints nothing, even though "previous" in the magic field is not the magic.
TEST(BackupHeader, FailedStreamReadsNothing) {
  std::istringstream in(kHeader5, std::ios::in | std::ios::binary);
  in.setstate(std::ios::failbit);
  AndroidBackupFileInfo info{"previous", 77, true, "previous"};
  StdoutCapture capture;
  EXPECT_EQ(GetAndroidBackupFileInfo(in, info), 0);
  EXPECT_EQ(capture.End(), "");
  EXPECT_EQ(info.magic, "previous");
  EXPECT_EQ(info.formatVersion, 77);
}

TEST(BackupHeader, RealSampleHeaders) {
  QUORVEX_REQUIRE_SAMPLES();
  struct Case {
    const char* file;
    bool compressed;
    const char* encryption;
    std::int64_t headerEnd;
  } cases[] = {{"android10-sms.ab", true, "none", 24},
               {"android10-encrypted-uncompressed.ab", false, "AES-256", 27},
               {"android16-all-domains.ab", true, "none", 24},
               {"android-key-value.ab", true, "none", 24}};
  for (const Case& c : cases) {
    std::ifstream in;
    platform::OpenRead(in, platform::FromPath(SamplesDir() / c.file));
    ASSERT_TRUE(in.is_open()) << c.file;
    AndroidBackupFileInfo info;
    EXPECT_EQ(GetAndroidBackupFileInfo(in, info), c.headerEnd) << c.file;
    EXPECT_TRUE(IsAndroidBackupMagic(info.magic)) << c.file;
    EXPECT_EQ(info.formatVersion, 5) << c.file;
    EXPECT_EQ(info.compressed, c.compressed) << c.file;
    EXPECT_EQ(info.encryption, c.encryption) << c.file;
  }
}

// The comparison is exact: no trimming of blanks or carriage returns, no folding of case and no
// match on a prefix.
TEST(BackupHeader, MagicTest) {
  EXPECT_TRUE(IsAndroidBackupMagic("ANDROID BACKUP"));
  for (const char* other : {"", "ANDROID BACKUP ", "ANDROID BACKUP\r", "Android Backup",
                            "ANDROID BACKU", "ANDROID BACKUPX"}) {
    EXPECT_FALSE(IsAndroidBackupMagic(other)) << other;
  }
}

// The length is 24 for each of these versions because the format is a single digit. The header
// always announces a compressed, unencrypted body, so what follows it has to be a zlib stream.
TEST(BackupHeader, WrittenHeaderIs24BytesAndReadsBack) {
  struct Case {
    const char* version;
    const char* format;
  } cases[] = {{"5.0.1", "3"}, {"4.4.4", "2"}, {"4.4.2", "1"}, {"10", "3"}};
  for (const Case& c : cases) {
    std::stringstream stream(std::ios::in | std::ios::out | std::ios::binary);
    WriteAndroidBackupHeader(stream, c.version);
    const std::string expected = std::string("ANDROID BACKUP\n") + c.format + "\n1\nnone\n";
    EXPECT_EQ(stream.str(), expected) << c.version;
    // The write position is left right after the header, so a body written next lands at offset
    // 24.
    EXPECT_EQ(static_cast<std::int64_t>(stream.tellp()), 24) << c.version;

    AndroidBackupFileInfo info;
    EXPECT_EQ(GetAndroidBackupFileInfo(stream, info), 24) << c.version;
    EXPECT_TRUE(IsAndroidBackupMagic(info.magic));
    EXPECT_EQ(info.formatVersion, std::stoi(c.format));
    EXPECT_TRUE(info.compressed);
    EXPECT_EQ(info.encryption, "none");
  }
}

// ---------------------------------------------------------------------------
// One header reader, two sets of rules

// Bytes handed out from memory, a few at a time.
class StringSource : public stream::Source {
 public:
  explicit StringSource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::size_t Read(std::uint8_t* buffer, std::size_t size) override {
    // At most 7 bytes a call, so the 15-byte magic line takes three reads and a reader cannot
    // count on getting a line, or the size it asked for, at once. Once the bytes are used up the
    // result is 0, which means end of data.
    const std::size_t n = std::min({size, std::size_t{7}, bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  // Does not exceed bytes_.size(), since Read adds no more than what is left. The subtraction in
  // Read therefore cannot wrap.
  std::size_t pos_ = 0;
};

// Both answer functions use this wording, so agreement between the two readers can be tested by
// comparing strings.
std::string Described(int version, bool compressed, const std::string& encryption) {
  return "version " + std::to_string(version) + (compressed ? ", compressed, " : ", stored, ") +
         encryption;
}

// What the engine's reader makes of a header; the header query and the
// tool's info read through the same one.
std::string StrictAnswer(const std::string& bytes) {
  StringSource source(bytes);
  stream::BufferedSource buffered(source);
  // Just JobError becomes an answer. Another exception type leaves this function and fails the
  // test, so the strict reader cannot let a parsing exception through unnoticed.
  try {
    const container::StreamHeader h = container::ReadStreamHeader(buffered);
    return Described(h.formatVersion, h.compressed, h.encryption);
  } catch (const job::JobError& e) {
    return job::CodeName(e.code());
  }
}

// What the exported extraction job makes of it, in the same words: a
// header without its end is damaged input there too.
std::string ExportedAnswer(const std::string& bytes) {
  std::istringstream in(bytes, std::ios::in | std::ios::binary);
  AndroidBackupFileInfo info;
  std::int64_t end = 0;
  // Swallows the "not a backup" text that the call prints for a wrong magic; the answer is given
  // by the return value here.
  StdoutCapture quiet;
  try {
    end = GetAndroidBackupFileInfo(in, info);
  } catch (const std::invalid_argument&) {
    return "invalid_argument";
  } catch (const std::out_of_range&) {
    return "out_of_range";
  }
  // The magic is judged before the end. An empty file has neither, and has to come out as
  // NotBackup; with the order reversed it would be Damaged. A 16-character magic passes this
  // check, because its cut form equals the magic, and becomes Damaged below.
  if (!IsAndroidBackupMagic(info.magic)) return job::CodeName(job::Code::NotBackup);
  if (end <= 0) return job::CodeName(job::Code::Damaged);
  return Described(info.formatVersion, info.compressed, info.encryption);
}

TEST(HeaderRules, BothReadersAgreeOutsideTheExportedPolicies) {
  // The table below is written for exactly these rule sets. If one of them changes, the build
  // stops here instead of the cases failing one by one.
  static_assert(container::kExportedHeaderRules.values == container::ValueRule::Lenient);
  static_assert(container::kExportedHeaderRules.lines == container::LineRule::FixedBuffer);
  static_assert(container::kStrictHeaderRules.values == container::ValueRule::Strict);
  static_assert(container::kStrictHeaderRules.lines == container::LineRule::Whole);
  const char* const kLenient = "ValueRule::Lenient";
  const char* const kFixedBuffer = "LineRule::FixedBuffer";
  const std::string unsupported = job::CodeName(job::Code::Unsupported);
  const std::string damaged = job::CodeName(job::Code::Damaged);
  const std::string notBackup = job::CodeName(job::Code::NotBackup);
  const std::string m = "ANDROID BACKUP\n";
  // Wraps a version line in an otherwise valid header, so any difference in the answers comes from
  // that line.
  const auto version = [&m](const std::string& line) { return m + line + "\n1\nnone\n"; };
  const std::string v5 = Described(5, true, "none");
  // The strict column accepts versions of plain digits from 1 to 5, leading zeros included, a flag
  // of exactly "0" or "1", and the encryption names "none" and "AES-256". The exported column
  // follows integer parsing, so "5abc" still reads as 5 and version 6 passes.
  struct Case {
    const char* name;
    std::string bytes;
    std::string strict;
    std::string exported;
    const char* policy;  // the documented exported rule that makes them differ
  } cases[] = {
      {"version 5", version("5"), v5, v5, nullptr},
      {"version 1", version("1"), Described(1, true, "none"), Described(1, true, "none"), nullptr},
      {"leading zero", version("05"), v5, v5, nullptr},
      {"letters after the digits", version("5abc"), unsupported, v5, kLenient},
      {"empty version", version(""), unsupported, "invalid_argument", kLenient},
      {"leading blank", version(" 5"), unsupported, v5, kLenient},
      {"trailing blank", version("5 "), unsupported, v5, kLenient},
      {"plus sign", version("+5"), unsupported, v5, kLenient},
      {"carriage return", version("5\r"), unsupported, v5, kLenient},
      {"above the newest", version("6"), unsupported, Described(6, true, "none"), kLenient},
      {"zero", version("0"), unsupported, Described(0, true, "none"), kLenient},
      {"negative", version("-1"), unsupported, Described(-1, true, "none"), kLenient},
      {"letters", version("abc"), unsupported, "invalid_argument", kLenient},
      {"beyond int", version("99999999999"), unsupported, "out_of_range", kLenient},
      {"flag 0", m + "5\n0\nnone\n", Described(5, false, "none"), Described(5, false, "none"),
       nullptr},
      {"flag 01", m + "5\n01\nnone\n", unsupported, v5, kLenient},
      {"flag 2", m + "5\n2\nnone\n", unsupported, Described(5, false, "none"), kLenient},
      {"encrypted", m + "5\n0\nAES-256\n", Described(5, false, "AES-256"),
       Described(5, false, "AES-256"), nullptr},
      {"unknown encryption", m + "5\n1\nAES-128\n", unsupported, Described(5, true, "AES-128"),
       kLenient},
      {"empty file", "", notBackup, notBackup, nullptr},
      {"other magic", "ANDROID BACKUX\n5\n1\nnone\n", notBackup, notBackup, nullptr},
      {"CRLF line ends", "ANDROID BACKUP\r\n5\r\n1\r\nnone\r\n", notBackup, notBackup, nullptr},
      {"ends after the version line", m + "5\n", damaged, damaged, nullptr},
      {"last line without its line feed", m + "5\n1\nnone", damaged, damaged, nullptr},
      // The count getline gives includes the missing line feed: "5" reads
      // as "".
      {"version line without its line feed", m + "5", damaged, "invalid_argument", kFixedBuffer},
      // 15 characters fill the buffer: the line reads as its first 14, the
      // magic, and nothing is read after it.
      {"magic of 16 characters", "ANDROID BACKUPXY\n5\n1\nnone\n", notBackup, damaged,
       kFixedBuffer},
  };
  for (const Case& c : cases) {
    const std::string strict = StrictAnswer(c.bytes);
    const std::string exported = ExportedAnswer(c.bytes);
    EXPECT_EQ(strict, c.strict) << c.name;
    EXPECT_EQ(exported, c.exported) << c.name;
    // Checks the table rather than the readers: a case has to name a policy exactly when its two
    // expected answers differ. A new difference thus cannot be added without giving the rule
    // behind it.
    EXPECT_EQ(c.policy == nullptr, c.strict == c.exported) << c.name << ": the policy column";
  }
}

TEST(HeaderRules, EncryptionLinesForTheHeaderQuery) {
  // 27 bytes for the four common lines. The five encryption lines add 5, 5, 6, 33 and 194, the
  // last with its carriage return, so the full header is 270 bytes.
  const std::string four = "ANDROID BACKUP\n5\n0\nAES-256\n";
  const std::string five =
      "AB12\ncd34\n10000\n" + std::string(32, 'F') + "\n" + std::string(192, 'e') + "\r\n";
  {
    StringSource source(four + five + "body");
    stream::BufferedSource buffered(source);
    const container::StreamHeader h = container::ReadStreamHeader(buffered, true);
    ASSERT_TRUE(h.hasEncryptionLines);
    EXPECT_EQ(h.encryptionLines.userSalt, "AB12");
    EXPECT_EQ(h.encryptionLines.checksumSalt, "cd34");
    EXPECT_EQ(h.encryptionLines.rounds, "10000");
    EXPECT_EQ(h.encryptionLines.userIv, std::string(32, 'F'));
    EXPECT_EQ(h.encryptionLines.masterKeyBlob, std::string(192, 'e') + "\r") << "kept as stored";
    EXPECT_EQ(h.headerLength, four.size() + five.size());
    std::uint8_t next[4] = {};
    // The body has to come next from the buffered source, whatever amount it took from the
    // underlying source in advance. This is what lets a caller hand the same object on to the body
    // reader.
    ASSERT_EQ(stream::ReadFull(buffered, next, 4), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(next), 4), "body");
  }
  {
    // Not asked for, or not encrypted: the reader stops after line 4.
    StringSource source(four + five);
    stream::BufferedSource buffered(source);
    const container::StreamHeader h = container::ReadStreamHeader(buffered);
    EXPECT_FALSE(h.hasEncryptionLines);
    EXPECT_EQ(h.headerLength, four.size());
    StringSource plain("ANDROID BACKUP\n5\n1\nnone\nAB12\n");
    stream::BufferedSource plainBuffered(plain);
    EXPECT_FALSE(container::ReadStreamHeader(plainBuffered, true).hasEncryptionLines);
    // The flag was passed here but the encryption is "none", so "AB12" is body data and has to
    // stay unread: 24 bytes consumed, not 29.
    EXPECT_EQ(plainBuffered.consumed(), 24u);
  }
  // A line cut short ends the cutting there, and is kept as cut, with how
  // it ended: whether it holds is the crypto subsystem's to say.
  std::vector<std::string> texts;
  // Splits the five lines and drops their line feeds. The last line ends in a line feed too, so
  // the position lands on five.size() and ends the loop; without that line feed, find would return
  // npos and the search would start over at 0.
  for (std::size_t at = 0; at < five.size(); at = five.find('\n', at) + 1)
    texts.push_back(five.substr(at, five.find('\n', at) - at));
  ASSERT_EQ(texts.size(), container::kEncryptionLineCount);
  // Each encryption line is spoiled in turn while those before it stay whole. lineStart is the
  // offset of the current line within the five, so it also counts the encryption bytes read before
  // it.
  for (std::size_t index = 0, lineStart = 0; index < container::kEncryptionLineCount; ++index) {
    SCOPED_TRACE(index);
    const std::string before = five.substr(0, lineStart);
    // Three ways for a line to fail: it is absent, it lacks its line feed, or it is one character
    // over the bound. The text "more" after the long line is there to show that reading does not
    // skip ahead to the next line.
    const struct {
      std::string bytes;
      container::LineEnd end;
      std::string text;  // what was cut of the line
    } cuts[] = {
        {before, container::LineEnd::EndOfData, ""},
        {before + texts[index], container::LineEnd::EndOfData, texts[index]},
        {before + std::string(container::kMaxEncryptionLine + 1, 'A') + "\nmore\n",
         container::LineEnd::TooLong, std::string(container::kMaxEncryptionLine, 'A')},
    };
    for (const auto& cut : cuts) {
      StringSource source(four + cut.bytes);
      stream::BufferedSource buffered(source);
      const container::StreamHeader h = container::ReadStreamHeader(buffered, true);
      ASSERT_TRUE(h.hasEncryptionLines);
      // The count of whole lines is also the index of the one that failed, so Text(whole) gives
      // what was cut of it.
      EXPECT_EQ(h.encryptionLines.whole, index);
      EXPECT_EQ(h.encryptionLines.end, cut.end);
      for (std::size_t i = 0; i < index; ++i) EXPECT_EQ(h.encryptionLines.Text(i), texts[i]);
      EXPECT_EQ(h.encryptionLines.Text(index), cut.text);
      // Nothing after the line that did not hold was read.
      const std::size_t taken = cut.text.size() + (cut.end == container::LineEnd::TooLong ? 1 : 0);
      EXPECT_EQ(h.headerLength, four.size() + lineStart + taken);
      EXPECT_EQ(buffered.consumed(), h.headerLength);
    }
    // The extra 1 is the line feed, which the entries of texts do not include.
    lineStart += texts[index].size() + 1;
  }
}

// What the strict reading makes of a header, encryption lines cut, in one
// line: the error's code and message, or every field.
std::string StrictReading(const std::function<container::StreamHeader()>& read) {
  try {
    const container::StreamHeader h = read();
    // A separator between the fields keeps neighbouring values from running together, so two
    // different headers do not give the same string by joining their fields.
    std::string out = h.magic + "|" + std::to_string(h.formatVersion) + "|" +
                      (h.compressed ? "1" : "0") + "|" + h.encryption + "|" +
                      std::to_string(h.headerLength);
    if (h.hasEncryptionLines) {
      out += "|" + std::to_string(h.encryptionLines.whole) + "|" +
             std::to_string(static_cast<int>(h.encryptionLines.end));
      for (std::size_t i = 0; i < container::kEncryptionLineCount; ++i)
        out += "|" + h.encryptionLines.Text(i);
    }
    return out;
  } catch (const job::JobError& e) {
    // The message is part of the result, so the two ways of reading have to fail with the same
    // words and not just the same code.
    return std::string(job::CodeName(e.code())) + ": " + e.what();
  }
}

// The header query judges lines it cut as written, at a bound longer than
// any the rules use: that judgement is the strict reading of the input.
TEST(HeaderRules, JudgingCutLinesIsReadingTheInput) {
  const std::string m = "ANDROID BACKUP\n";
  const std::string aes = m + "5\n1\nAES-256\n";
  const std::string keys =
      "AB\ncd\n10000\n" + std::string(32, 'F') + "\n" + std::string(32, 'e') + "\n";
  // The 5000-character lines are longer than the 4096 used for cutting below, so they reach the
  // judging function already shortened and marked as too long. The 4097 characters without a line
  // feed go one past that bound. The result must still equal that of a direct read.
  const std::string cases[] = {
      "",
      "ANDROID BACKUP",
      std::string(5000, 'A') + "\n",
      "ANDROID BACKUP!\n5\n1\nnone\n",
      m,
      m + "5\n1\nnone\nbody",
      m + "5abc\n1\nnone\n",
      m + std::string(65, '5') + "\n1\nnone\n",
      m + "5\n2\nnone\n",
      m + "5\n1\n" + std::string(64, 'n') + "\n",
      m + "5\n1\n" + std::string(65, 'n') + "\n",
      m + "5\n1\n" + std::string(5000, 'n') + "\n",
      m + "5\n1\nnone",
      aes + keys + "body",
      aes + "AB\ncd",
      aes + std::string(1025, 'A') + "\n" + keys,
      aes + std::string(1025, 'A'),
      aes + std::string(1026, 'A') + "\n" + keys,
      aes + std::string(5000, 'A') + "\n" + keys,
      aes + "AB\n" + std::string(4097, 'A'),
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.substr(0, 40));
    // Reading uses up a source, so this direct reading has its own, and the cutting below starts
    // again from the first byte of the input.
    const std::string read = StrictReading([&] {
      StringSource source(bytes);
      stream::BufferedSource buffered(source);
      return container::ReadStreamHeader(buffered, true);
    });
    // Lines as the header query cuts them: nine at most, up to the first
    // that is not whole.
    StringSource source(bytes);
    stream::BufferedSource buffered(source);
    container::SourceHeaderInput input(buffered);
    std::vector<container::HeaderLine> lines;
    std::uint64_t consumed = 0;
    while (lines.size() < 9 && (lines.empty() || lines.back().end == container::LineEnd::LineFeed))
      lines.push_back(container::ReadHeaderLine(input, 4096, consumed));
    EXPECT_EQ(StrictReading([&] { return container::JudgeStreamHeader(lines, true); }), read);
  }
}

TEST(HeaderRules, EncryptionLinesOfTheRealSample) {
  QUORVEX_REQUIRE_SAMPLES();
  const std::string file = ReadFile(SamplesDir() / "android10-encrypted-uncompressed.ab");
  StringSource source(file);
  stream::BufferedSource buffered(source);
  const container::StreamHeader h = container::ReadStreamHeader(buffered, true);
  EXPECT_EQ(h.formatVersion, 5);
  EXPECT_FALSE(h.compressed);
  ASSERT_TRUE(h.hasEncryptionLines);
  // The samples' README: 64-byte salts, 10000 rounds, a 96-byte blob, in
  // upper-case hex; the IV is one AES block.
  EXPECT_EQ(h.encryptionLines.userSalt.size(), 128u);
  EXPECT_EQ(h.encryptionLines.checksumSalt.size(), 128u);
  EXPECT_EQ(h.encryptionLines.rounds, "10000");
  EXPECT_EQ(h.encryptionLines.userIv.size(), 32u);
  EXPECT_EQ(h.encryptionLines.masterKeyBlob.size(), 192u);
  // The body after it is whole AES blocks.
  ASSERT_LT(h.headerLength, file.size());
  // The check above rules out an empty body, for which 0 % 16 would pass without showing anything,
  // and keeps the unsigned subtraction from wrapping.
  EXPECT_EQ((file.size() - h.headerLength) % 16, 0u);
}

// ---------------------------------------------------------------------------
// Compression streams

// Python's zlib, run on files: returns the tool's exit status.
int PythonZlib(const std::string& args) {
  // args goes into the shell command as it is, so callers have to quote the paths they put in it.
  const std::string tool = (test::TestsSourceDir() / "tools" / "container_zlib.py").string();
  return RunCommand("python3 " + ShellQuote(tool) + " " + args);
}

class StreamTest : public ::testing::Test {
 protected:
  // A stop request outlives the call it ends. Left set, it would make the streams of a later test
  // in the same process return -4.
  void TearDown() override { ClearStop(); }

  std::string Path(const std::string& name) const { return dir_ / name; }

  // Deflates data with Python's zlib.
  std::string PythonDeflate(const std::string& data, int level, int syncEvery) {
    // The helpers use fixed file names, so a second call overwrites the files of the first. The
    // results are returned as strings for that reason, and a caller that wants a file itself has
    // to use it before the next call.
    WriteFile(Path("py.in"), data);
    EXPECT_EQ(PythonZlib("deflate " + std::to_string(level) + " " + std::to_string(syncEvery) +
                         " " + ShellQuote(Path("py.in")) + " " + ShellQuote(Path("py.out"))),
              0);
    return ReadFile(Path("py.out"));
  }
  // What Python's zlib can inflate from the start of body, complete or not.
  std::string PythonPartial(const std::string& body) {
    // Gives the expected output for bodies that were cut short, where the strict helper below has
    // no answer.
    WriteFile(Path("partial.in"), body);
    EXPECT_EQ(PythonZlib("partial " + ShellQuote(Path("partial.in")) + " " +
                         ShellQuote(Path("partial.out"))),
              0);
    return ReadFile(Path("partial.out"));
  }
  // Strict inflation by Python's zlib: nullopt unless body is exactly one
  // complete zlib stream.
  std::optional<std::string> PythonInflate(const std::string& body) {
    // This file is left in place after the call, and the round-trip test feeds it to zlib-flate.
    WriteFile(Path("strict.in"), body);
    // A failing exit status is an ordinary answer here, not a test failure: the stop test uses it
    // to show that a stream has no proper end.
    if (PythonZlib("inflate " + ShellQuote(Path("strict.in")) + " " +
                   ShellQuote(Path("strict.out")) + " >/dev/null") != 0) {
      return std::nullopt;
    }
    return ReadFile(Path("strict.out"));
  }

  // GZipDecompress from file to file.
  int DecompressFile(const std::string& input, std::int64_t start, std::string* output) {
    WriteFile(Path("d.in"), input);
    std::ifstream in;
    std::ofstream out;
    platform::OpenRead(in, Path("d.in"));
    platform::OpenWrite(out, Path("d.out"));
    const int rc = GZipDecompress(in, out, start);
    // Closing writes out what the file stream still buffers. Without it the file read next could
    // lack the end of the output.
    out.close();
    *output = ReadFile(Path("d.out"));
    return rc;
  }

  TempDir dir_;
};

// The first byte of a backup's zlib stream is what zlib writes with its
// default 32 KiB window at every level; a smaller window, or a byte that
// begins no zlib stream, is not it.
TEST(ZlibStreamStart, AsZlibWritesIt) {
  const std::string data(1000, 'q');
  // zlib puts the window size in the high half of the first byte and the method, 8, in the low
  // half. A window of 15 bits gives (15 - 8) * 16 + 8 = 0x78, and one of 9 bits gives 0x18. The
  // level affects the second byte, so it must not change the answer.
  for (int windowBits = 9; windowBits <= 15; ++windowBits) {
    for (int level = 0; level <= 9; ++level) {
      z_stream z{};
      ASSERT_EQ(deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
      // Large enough for the 1000 bytes even when level 0 stores them, so one call with Z_FINISH
      // reaches the end of the stream.
      std::uint8_t out[2048];
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      z.avail_in = static_cast<uInt>(data.size());
      z.next_out = out;
      z.avail_out = sizeof out;
      ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
      deflateEnd(&z);
      EXPECT_EQ(StartsAsZlibStream(out, sizeof out - z.avail_out), windowBits == 15)
          << windowBits << " " << level;
    }
  }
  const std::uint8_t bytes[] = {0x78, 0x79, 0x1f};
  EXPECT_TRUE(StartsAsZlibStream(bytes, 1));
  // The byte in memory is the right one but the length is 0, so the length has to be checked
  // before the byte is looked at.
  EXPECT_FALSE(StartsAsZlibStream(bytes, 0));
  EXPECT_FALSE(StartsAsZlibStream(bytes + 1, 1));
  EXPECT_FALSE(StartsAsZlibStream(bytes + 2, 1)) << "gzip's first byte";
}

TEST_F(StreamTest, RoundTripAndIndependentInflation) {
  const bool haveZlibFlate = test::HaveProgram("zlib-flate");
  // Empty input, a single byte, one below, at and above the chunk size, an exact multiple, and a
  // large size that is not a multiple. The exact multiples matter because the last full chunk is
  // then followed by a read that finds nothing.
  const std::size_t sizes[] = {0,          1,          kChunk - 1,         kChunk,
                               kChunk + 1, 2 * kChunk, 3 * 1024 * 1024 + 5};
  for (std::size_t size : sizes) {
    const std::string data = TestData(size);
    WriteFile(Path("plain"), data);
    std::string file;
    {
      std::ifstream in;
      std::ofstream out;
      platform::OpenRead(in, Path("plain"));
      platform::OpenWrite(out, Path("packed"));
      // The whole input is compressed whatever its read position, and the
      // body goes after what the output already holds.
      in.seekg(static_cast<std::streamoff>(size / 2));
      WriteAndroidBackupHeader(out, "5.0.1");
      EXPECT_EQ(GZipCompress(in, out), 0) << size;
      // Flushes the file stream, so that the file read back holds the whole body.
      out.close();
      file = ReadFile(Path("packed"));
    }
    ASSERT_GE(file.size(), 24u) << size;
    const std::string body = file.substr(24);
    if (size == 0) {
      EXPECT_EQ(body, "") << "an empty input writes no zlib stream";
    } else {
      ASSERT_GE(body.size(), 2u) << size;
      // 0x78 0x9c is the start zlib writes for a 32 KiB window at its default level, so this also
      // notices a change of level.
      EXPECT_EQ(body.substr(0, 2), "\x78\x9c") << size;
      const std::optional<std::string> python = PythonInflate(body);
      ASSERT_TRUE(python.has_value()) << size << ": not one complete zlib stream";
      // The strings are compared outside the macro, so a mismatch reports the size and does not
      // print megabytes of data.
      EXPECT_TRUE(*python == data) << size;
      if (haveZlibFlate) {
        std::string flated;
        // Reads the file that PythonInflate wrote just above, so the two tools check the same
        // bytes; this has to stay after that call.
        EXPECT_EQ(RunCommand("zlib-flate -uncompress < " + ShellQuote(Path("strict.in")), &flated),
                  0);
        EXPECT_TRUE(flated == data) << size;
      }
    }

    std::string inflated;
    EXPECT_EQ(DecompressFile(file, 24, &inflated), 0) << size;
    EXPECT_TRUE(inflated == data) << size;
  }
  // Placed after the loop so that the other checks have run by then; a failure among them still
  // counts although the test is reported as skipped.
  if (!haveZlibFlate)
    GTEST_SKIP() << "zlib-flate is not installed (not found on PATH): its inflation went unchecked";
}

TEST_F(StreamTest, InflatesWhatDevicesWrite) {
  const std::string data = TestData(300000, 11);
  struct Case {
    const char* name;
    int level;
    int syncEvery;
  } cases[] = {{"level_9_sync_per_tar_block", 9, 512},
               {"level_9_sync_unaligned", 9, 10007},
               {"level_1_sync", 1, 65536},
               {"level_9_one_block", 9, 0},
               {"level_0_stored", 0, 40000}};
  for (const Case& c : cases) {
    const std::string body = PythonDeflate(data, c.level, c.syncEvery);
    std::string inflated;
    // The text in front is exactly 20 characters, matching the start offset. Inflation has to
    // begin there and ignore what comes before.
    EXPECT_EQ(DecompressFile("junk before the body" + body, 20, &inflated), 0) << c.name;
    EXPECT_TRUE(inflated == data) << c.name;
  }
}

TEST_F(StreamTest, DecompressResults) {
  const std::string data = TestData(150000, 3);
  const std::string body = PythonDeflate(data, 9, 4096);
  // Makes sure that the cuts at 2 * kChunk and 2 * kChunk + 5000 fall inside the stream. With a
  // shorter body, substr would return it whole and those cases would not be truncated.
  ASSERT_GT(body.size(), 3 * kChunk);
  std::string badCheck = body;
  // The last byte belongs to the stream's Adler-32 trailer. XOR with a nonzero value always
  // changes it, so the check fails while the compressed data stays intact.
  badCheck.back() = static_cast<char>(badCheck.back() ^ 0x55);
  WriteFile(Path("dict.in"), data.substr(0, 1000));
  ASSERT_EQ(PythonZlib("dict " + ShellQuote(Path("dict.in")) + " " + ShellQuote(Path("dict.out"))),
            0);
  const std::string needsDict = ReadFile(Path("dict.out"));

  // kPythonPartial stands for output whose length depends on how far the cut data can be decoded,
  // so it is worked out per case instead of being written in the table.
  enum class Output { kNothing, kAll, kPythonPartial };
  // The first two bytes of a zlib stream, read as one number, have to be a multiple of 31: 0x789c
  // is 31 * 996, so 0x789d fails. The other bad header is built with an explicit length because it
  // contains a zero byte, at which a plain literal would end.
  struct Case {
    const char* name;
    std::string input;
    std::int64_t start;
    int rc;
    Output output;
  } cases[] = {
      {"complete", body, 0, 0, Output::kAll},
      {"trailing_garbage_ignored", body + std::string(70000, 'g'), 0, 0, Output::kAll},
      {"start_at_length", body, static_cast<std::int64_t>(body.size()), 0, Output::kNothing},
      {"start_beyond_length", body, static_cast<std::int64_t>(body.size()) + 5, 0,
       Output::kNothing},
      {"not_a_zlib_header", std::string("\x8f\x1e\x00\x7f", 4) + "something encrypted" + body, 0,
       Z_DATA_ERROR, Output::kNothing},
      {"header_check_fails", "\x78\x9d" + body.substr(2), 0, Z_DATA_ERROR, Output::kNothing},
      {"needs_preset_dictionary", needsDict, 0, Z_NEED_DICT, Output::kNothing},
      // Only the trailer is wrong: every byte inflated, those of the
      // failing call included, is kept.
      {"bad_adler32", badCheck, 0, Z_DATA_ERROR, Output::kAll},
      // A stream that stops before its end fails, also where the last
      // inflate call consumed input without output and said Z_OK.
      {"truncated_to_one_byte", body.substr(0, 1), 0, Z_BUF_ERROR, Output::kNothing},
      {"truncated_to_zlib_header", body.substr(0, 2), 0, Z_BUF_ERROR, Output::kNothing},
      {"truncated_in_first_chunk", body.substr(0, 1000), 0, Z_BUF_ERROR, Output::kPythonPartial},
      {"truncated_at_chunk_multiple", body.substr(0, 2 * kChunk), 0, Z_BUF_ERROR,
       Output::kPythonPartial},
      {"truncated_in_third_chunk", body.substr(0, 2 * kChunk + 5000), 0, Z_BUF_ERROR,
       Output::kPythonPartial},
      {"truncated_in_adler32", body.substr(0, body.size() - 1), 0, Z_BUF_ERROR, Output::kAll},
      {"truncated_after_offset", "xyz" + body.substr(0, 3000), 3, Z_BUF_ERROR,
       Output::kPythonPartial},
  };
  for (const Case& c : cases) {
    std::string inflated;
    EXPECT_EQ(DecompressFile(c.input, c.start, &inflated), c.rc) << c.name;
    switch (c.output) {
      case Output::kNothing:
        EXPECT_EQ(inflated.size(), 0u) << c.name;
        break;
      case Output::kAll:
        EXPECT_TRUE(inflated == data) << c.name << ": " << inflated.size() << " bytes";
        break;
      case Output::kPythonPartial: {
        // Python gets the input from the start offset on, the same bytes the tested call sees. For
        // the case with "xyz" in front, that leaves out three bytes.
        const std::string expected = PythonPartial(c.input.substr(c.start));
        // Guards the comparison after it: if both results were empty they would be equal and the
        // case would show nothing.
        EXPECT_GT(expected.size(), 0u) << c.name;
        EXPECT_TRUE(inflated == expected)
            << c.name << ": " << inflated.size() << " bytes, not " << expected.size();
        break;
      }
    }
  }
}

// An empty input, a stream already in its fail state and a start at the end of the data all return
// 0 and write nothing. This differs from a body that is cut short after at least one byte, which
// gives Z_BUF_ERROR.
TEST_F(StreamTest, NothingToDoCallsNoZlib) {
  const std::string body = PythonDeflate("abc", 6, 0);
  std::stringstream out(std::ios::in | std::ios::out | std::ios::binary);

  std::istringstream empty("", std::ios::in | std::ios::binary);
  EXPECT_EQ(GZipCompress(empty, out), 0);
  std::istringstream failed(body, std::ios::in | std::ios::binary);
  failed.setstate(std::ios::failbit);
  EXPECT_EQ(GZipDecompress(failed, out, 0), 0);
  EXPECT_EQ(GZipCompress(failed, out), 0);
  std::istringstream whole(body, std::ios::in | std::ios::binary);
  EXPECT_EQ(GZipDecompress(whole, out, static_cast<std::int64_t>(body.size())), 0);

  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(ProgressGet(nullptr, nullptr), Phase::Idle) << "zlib work was begun";
}

TEST_F(StreamTest, ReportsProgressPerChunk) {
  const std::string data = TestData(100000);
  std::istringstream plain(data, std::ios::in | std::ios::binary);
  std::stringstream packed(std::ios::in | std::ios::out | std::ios::binary);
  // Six bytes already in the output. Compression has to append after them, and the inflation below
  // starts at offset 6.
  packed << "prefix";
  ASSERT_EQ(GZipCompress(plain, packed), 0);
  // Values that no real progress report has, so the checks below cannot pass unless both were set.
  std::int64_t done = -1, total = -1;
  EXPECT_EQ(ProgressGet(&done, &total), Phase::Compressing);
  EXPECT_EQ(total, 100000);
  EXPECT_EQ(done, 100000);

  std::stringstream out(std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_EQ(GZipDecompress(packed, out, 6), 0);
  EXPECT_EQ(ProgressGet(&done, &total), Phase::Inflating);
  // For inflation the total counts from the start offset, so the six bytes in front are left out.
  // Using the full size would keep a finished job below 100 percent.
  const std::int64_t bodySize = static_cast<std::int64_t>(packed.str().size()) - 6;
  EXPECT_EQ(total, bodySize);
  EXPECT_EQ(done, bodySize);
  EXPECT_TRUE(out.str() == data);
}

// A string source whose n-th read first lets another thread request a stop,
// so that the stop lands between two reads without relying on timing.
class StopOnReadBuf : public std::stringbuf {
 public:
  StopOnReadBuf(const std::string& bytes, int stopAtRead)
      : std::stringbuf(bytes, std::ios::in | std::ios::binary), stopAtRead_(stopAtRead) {}

 protected:
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    // Joining the thread before reading on guarantees that the request is in place when the read
    // returns. The read still delivers its bytes, so the code under test holds a full chunk when
    // it next looks for a stop. This counts on one xsgetn call for each chunk.
    if (++reads_ == stopAtRead_) std::thread([] { RequestStop(); }).join();
    return std::stringbuf::xsgetn(s, n);
  }

 private:
  int stopAtRead_;
  int reads_ = 0;
};

TEST_F(StreamTest, StopFromAnotherThread) {
  const std::string data = TestData(400000, 5);
  const std::string body = PythonDeflate(data, 9, 0);
  // With more than two chunks of body, the second read is not the last one, so the stop arrives
  // while there is still work to do.
  ASSERT_GT(body.size(), 2 * kChunk);
  {
    StopOnReadBuf source(body, 2);
    std::istream in(&source);
    std::stringstream out(std::ios::in | std::ios::out | std::ios::binary);
    // -4 is the result for a stopped job, apart from the zlib codes the other tests expect.
    EXPECT_EQ(GZipDecompress(in, out, 0), -4);
    // The stop is seen before any inflate call on the second chunk.
    EXPECT_TRUE(out.str() == PythonPartial(body.substr(0, kChunk))) << out.str().size();
  }
  // The request is still set after the first half and would end the compression below before its
  // second read.
  ClearStop();
  {
    StopOnReadBuf source(data, 2);
    std::istream in(&source);
    std::stringstream out(std::ios::in | std::ios::out | std::ios::binary);
    EXPECT_EQ(GZipCompress(in, out), -4);
    const std::string written = out.str();
    EXPECT_FALSE(PythonInflate(written).has_value()) << "a stopped stream is not complete";
    const std::string inflated = PythonPartial(written);
    // Deflate holds input back in its own buffers, so how much was written by the time of the stop
    // is not fixed. What can be inflated has to be a prefix of the data.
    EXPECT_EQ(data.compare(0, inflated.size(), inflated), 0);
  }
}

TEST_F(StreamTest, StopRequestedBeforeTheCall) {
  const std::string data = TestData(100000);
  const std::string body = PythonDeflate(data, 9, 0);
  // Set once for both calls: a call that returns -4 does not use the request up, so the
  // compression below has to stop as well.
  RequestStop();
  std::istringstream packed(body, std::ios::in | std::ios::binary);
  std::stringstream out(std::ios::in | std::ios::out | std::ios::binary);
  EXPECT_EQ(GZipDecompress(packed, out, 0), -4);
  EXPECT_EQ(out.str(), "") << "no inflate call before the stop is seen";

  std::istringstream plain(data, std::ios::in | std::ios::binary);
  std::stringstream packedOut(std::ios::in | std::ios::out | std::ios::binary);
  EXPECT_EQ(GZipCompress(plain, packedOut), -4);
  // Compression may do its first chunk before it sees the stop, unlike inflation above, so the
  // test bounds the output instead of expecting none.
  EXPECT_LE(packedOut.str().size(), kChunk) << "one deflate call at most";
}

// An output that takes `limit` bytes and refuses the rest.
class LimitedSink : public std::streambuf {
 public:
  explicit LimitedSink(std::size_t limit) : limit_(limit) {}
  const std::string& taken() const { return taken_; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // taken_ does not grow past limit_, since both ways of writing check for it, so this
    // subtraction cannot wrap.
    const std::size_t room = limit_ - taken_.size();
    const std::size_t take = std::min(room, static_cast<std::size_t>(n));
    taken_.append(s, take);
    // A count smaller than n is how a stream buffer reports a partial write; std::ostream::write
    // then sets the bad state, which the code under test has to notice.
    return static_cast<std::streamsize>(take);
  }
  // Single characters arrive here, because this buffer sets up no put area. The limit therefore
  // has to hold here too. A call with end-of-file carries no character and has to report success.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (taken_.size() >= limit_) return traits_type::eof();
    taken_.push_back(traits_type::to_char_type(c));
    return c;
  }

 private:
  std::size_t limit_;
  std::string taken_;
};

TEST_F(StreamTest, OutputThatCannotBeWritten) {
  const std::string data = TestData(300000);
  std::string body;
  {
    std::istringstream in(data, std::ios::in | std::ios::binary);
    std::stringstream out(std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_EQ(GZipCompress(in, out), 0);
    body = out.str();
  }
  // The largest limit has to lie inside the compressed body as well as the data. Otherwise the
  // output would fit and no write would fail.
  ASSERT_GT(body.size(), 40000u);
  // The limits refuse the first byte, cut inside the first write, and let more than one kChunk
  // through before failing.
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{40000}}) {
    {
      LimitedSink sink(limit);
      std::ostream out(&sink);
      std::istringstream in(body, std::ios::in | std::ios::binary);
      EXPECT_EQ(GZipDecompress(in, out, 0), Z_ERRNO) << "inflate, limit " << limit;
      // Bytes accepted before the failure stay in the sink and have to be the exact start of the
      // right output: nothing lost, repeated or out of order.
      EXPECT_TRUE(sink.taken() == data.substr(0, limit)) << limit;
    }
    {
      LimitedSink sink(limit);
      std::ostream out(&sink);
      std::istringstream in(data, std::ios::in | std::ios::binary);
      EXPECT_EQ(GZipCompress(in, out), Z_ERRNO) << "deflate, limit " << limit;
      // The same input at the same settings deflates to the same bytes, so the body made above can
      // serve as the expected start.
      EXPECT_TRUE(sink.taken() == body.substr(0, limit)) << limit;
    }
  }
}

TEST_F(StreamTest, FullDevice) {
  if (!platform::Exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // Small outputs stay in the file stream's buffer until the end; large ones
  // fail at the first chunk.
  for (std::size_t size : {std::size_t{1}, std::size_t{300000}}) {
    const std::string data = TestData(size);
    std::string body;
    {
      std::istringstream in(data, std::ios::in | std::ios::binary);
      std::ofstream full;
      platform::OpenWrite(full, "/dev/full");
      ASSERT_TRUE(full.is_open());
      // For the one-byte input the compressed bytes still fit in the file stream's buffer, so the
      // error shows up only if the call flushes before it returns. Without that it would report
      // success for data that was not stored.
      EXPECT_EQ(GZipCompress(in, full), Z_ERRNO) << size;
    }
    {
      std::istringstream in(data, std::ios::in | std::ios::binary);
      // The body is built again in memory, since the attempt above leaves nothing that could be
      // read back.
      std::stringstream out(std::ios::in | std::ios::out | std::ios::binary);
      ASSERT_EQ(GZipCompress(in, out), 0);
      body = out.str();
    }
    std::istringstream in(body, std::ios::in | std::ios::binary);
    std::ofstream full;
    platform::OpenWrite(full, "/dev/full");
    EXPECT_EQ(GZipDecompress(in, full, 0), Z_ERRNO) << size;
  }
}

TEST_F(StreamTest, RealSampleBodies) {
  QUORVEX_REQUIRE_SAMPLES();
  struct Case {
    const char* file;
    std::int64_t start;
    int rc;
    const char* sha256;  // of the output; nullptr: nothing written
  } cases[] = {
      {"android10-sms.ab", 24, 0,
       "33e73df2ede9798dcb3a85c06200ee41c8f52dd2f2e50ffafcceb0407bc13e3a"},
      {"android16-all-domains.ab", 24, 0,
       "da741da1b09df3e5b4b2da069c6cd3c609c74ae6a73fac8b43f7e4d6d675357d"},
      {"android-key-value.ab", 24, 0,
       "8a1eb559760d590d13487bdfc7e2301f21216a89a27d3f45ff20c63649560247"},
      // An encrypted backup read as plain is no zlib stream.
      {"android10-encrypted-uncompressed.ab", 27, Z_DATA_ERROR, nullptr},
  };
  for (const Case& c : cases) {
    std::ifstream in;
    std::ofstream out;
    platform::OpenRead(in, platform::FromPath(SamplesDir() / c.file));
    platform::OpenWrite(out, Path("sample.tar"));
    EXPECT_EQ(GZipDecompress(in, out, c.start), c.rc) << c.file;
    // Writes out the buffered end of the output before the file is read back for its digest.
    out.close();
    const std::string tar = ReadFile(Path("sample.tar"));
    if (c.sha256 == nullptr) {
      EXPECT_EQ(tar.size(), 0u) << c.file;
    } else {
      EXPECT_EQ(test::Sha256Hex(tar), c.sha256) << c.file;
    }
  }
}

}  // namespace
}  // namespace quorvex
