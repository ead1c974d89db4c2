// The extraction writer: the one rule for entry names, and the two ways of
// extracting (the exported unpacking and the engine's streamed one) giving
// the same answer for the same archive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "extract/entry_name.h"
#include "extract/stream_extract.h"
#include "extract/tar_extract.h"
#include "job/cancel.h"
#include "job/job_context.h"
#include "job/job_error.h"
#include "platform/platform.h"
#include "stream/stream.h"
#include "support/test_support.h"
#include "tar/tar_stream_reader.h"

namespace {

namespace extract = quorvex::extract;
namespace platform = quorvex::platform;
using quorvex::test::TempDir;
using quorvex::test::TreeListing;
using quorvex::test::WriteFile;
using Listing = std::vector<std::pair<std::string, std::string>>;

// Names that differ between the systems' own rules: '\\' separates on
// Windows, which also refuses "..." (it would be "."). nullptr: refused.
struct NameCase {
  const char* label;
  // A std::string rather than a char pointer, so that a name can hold a zero byte: the nul_byte
  // row passes its length, 3, by hand.
  std::string name;
  const char* posix;    // the path beneath the output folder, or nullptr
  const char* windows;  // the same on Windows
  // Checked apart from the refusal itself: bad UTF-8, a zero byte, or "..." on Windows are refused
  // too, yet leave this false.
  bool parent;          // refused for a ".." component
};

const std::vector<NameCase>& NameCases() {
  static const std::vector<NameCase> cases = {
      {"dotdot", "..", nullptr, nullptr, true},
      {"dotdot_first", "../x", nullptr, nullptr, true},
      {"dotdot_inside", "a/../b", nullptr, nullptr, true},
      {"dotdot_last", "a/..", nullptr, nullptr, true},
      // A backslash climbs on every system: the archive may go to either.
      {"backslash_dotdot", "a\\..\\b", nullptr, nullptr, true},
      {"backslash_dotdot_first", "..\\x", nullptr, nullptr, true},
      {"absolute_lands_beneath", "/abs", "abs", "abs", false},
      {"absolute_doubled", "//abs//x/", "abs/x", "abs/x", false},
      {"dot_components", "./a/./b", "a/b", "a/b", false},
      {"drive_is_a_colon", "C:x", "C$&1$&x", "C$&1$&x", false},
      {"backslash_is_a_name_here", "a\\b", "a\\b", "a/b", false},
      {"dots_inside_names", "..a/b../...", "..a/b../...", nullptr, false},
      {"not_utf8", "a/\xFF", nullptr, nullptr, false},
      {"nul_byte", std::string("a\0b", 3), nullptr, nullptr, false},
  };
  return cases;
}

// Whether the system allows a colon in names stands for the whole choice of column, so each row is
// held to the rule of the system the test runs on.
const char* Expected(const NameCase& c) { return platform::kColonInNames ? c.posix : c.windows; }

TEST(EntryName, OneRuleTable) {
  for (const NameCase& c : NameCases()) {
    // The settings are colon mapping on and a depth limit of 0, which sets no limit: rows such as
    // "./a/./b" still pass with two components.
    const extract::EntryName name = extract::ResolveEntryName(c.name, {true, 0});
    const char* expected = Expected(c);
    EXPECT_EQ(name.usable(), expected != nullptr) << c.label;
    EXPECT_EQ(name.parentComponent, c.parent) << c.label;
    if (expected != nullptr) {
      EXPECT_EQ(name.relative, expected) << c.label;
    } else {
      EXPECT_EQ(name.status.error, platform::TreeError::Refused) << c.label;
      // A refused name still carries its mapped text in relative, so only usable() tells whether
      // the path may be used.
      EXPECT_EQ(name.relative, name.mapped) << c.label;
    }
  }
}

TEST(EntryName, ColonTokenAndDepthAreSettings) {
  const extract::EntryName kept = extract::ResolveEntryName("d/a:b", {false, 0});
  EXPECT_EQ(kept.mapped, "d/a:b");
  // With mapping off the colon stays in the name, so the same entry is usable on one system and
  // refused on another.
  EXPECT_EQ(kept.usable(), platform::kColonInNames);
  const extract::EntryName mapped = extract::ResolveEntryName("d/a:b", {true, 0});
  EXPECT_EQ(mapped.relative, "d/a$&1$&b");
  EXPECT_EQ(mapped.depth, 2u);

  // The limit is inclusive and counts components, not slashes: "/a/b/c/" is three deep despite its
  // leading and trailing slash, while "a/b/c/d" is four and fails.
  EXPECT_TRUE(extract::ResolveEntryName("/a/b/c/", {false, 3}).usable());
  const extract::EntryName deep = extract::ResolveEntryName("a/b/c/d", {false, 3});
  // Too deep a name is reported as a system error with filename_too_long, not as Refused, so
  // callers can tell it from an unsafe name.
  EXPECT_EQ(deep.status.error, platform::TreeError::System);
  EXPECT_EQ(deep.status.ec, std::errc::filename_too_long);
  EXPECT_EQ(deep.relative, "a/b/c/d");
}

TEST(ExtractionWriter, LastingWriteErrorsTable) {
  struct Case {
    const char* label;
    std::error_code ec;
    bool lasting;
  } cases[] = {
    {"no_space", std::make_error_code(std::errc::no_space_on_device), true},
    {"read_only", std::make_error_code(std::errc::read_only_file_system), true},
    {"too_large", std::make_error_code(std::errc::file_too_large), true},
#if !defined(_WIN32)
    {"quota", std::error_code(EDQUOT, std::generic_category()), true},
    {"quota_system", std::error_code(EDQUOT, std::system_category()), true},
#endif
    {"denied", std::make_error_code(std::errc::permission_denied), false},
    {"name_too_long", std::make_error_code(std::errc::filename_too_long), false},
    {"none", std::error_code(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::IsLastingWriteError(c.ec), c.lasting) << c.label;
}

// ---- Both ways, the same archive ------------------------------------------

std::string PadToBlock(std::string data) {
  // Rounds up to whole 512-byte blocks: 1 byte becomes 512, 512 stays 512, and empty data stays
  // empty and adds no block.
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

std::string Header(const std::string& name, char type, std::size_t size) {
  std::string h(512, '\0');
  // Replaces as many bytes as it inserts, so the block stays 512 long and the fixed offsets below
  // hold. The name has to fit the 100 bytes before the mode field.
  h.replace(0, name.size(), name);
  std::memcpy(&h[100], "0000644", 7);
  std::memcpy(&h[108], "0001750", 7);
  std::memcpy(&h[116], "0001750", 7);
  std::snprintf(&h[124], 12, "%011llo", static_cast<unsigned long long>(size));
  std::memcpy(&h[136], "14707173201", 11);
  h[156] = type;
  // The literal is split because "\000" would be read as a single octal escape; the 8 bytes are
  // the magic with its zero, then the version.
  std::memcpy(&h[257],
              "ustar\0"
              "00",
              8);
  // The checksum is taken with its own field filled with spaces, so this must come after every
  // other field is set and before the sum.
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Writes six octal digits and a zero, leaving the last of the eight spaces in place.
  std::snprintf(&h[148], 8, "%06o", sum);
  return h;
}

// A file entry named by a pax record, so that any bytes can be its name.
std::string NamedMember(const std::string& name, const std::string& data) {
  // "<length> path=<name>\n", the length counting itself.
  std::string record;
  // Tries lengths upwards until one equals the size of the record it produces. For "good" the text
  // without digits is 11 bytes, so 12 fails and 13 fits: two digits plus 11.
  for (std::size_t length = 1; record.empty(); ++length) {
    const std::string r = std::to_string(length) + " path=" + name + "\n";
    if (r.size() == length) record = r;
  }
  // The pax record comes first because it applies to the next header, whose own name, "entry", it
  // overrides.
  return Header("PaxHeader/entry", 'x', record.size()) + PadToBlock(record) +
         Header("entry", '0', data.size()) + PadToBlock(data);
}

class StringSource : public quorvex::stream::Source {
 public:
  explicit StringSource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::size_t Read(std::uint8_t* buffer, std::size_t size) override {
    // Never hands out more than is left, so the offset cannot pass the end and further reads
    // return 0, the end of the stream.
    const std::size_t n = std::min(size, bytes_.size() - offset_);
    std::memcpy(buffer, bytes_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
};

struct EngineResult {
  std::int64_t failed = 0;
  quorvex::job::Code first = quorvex::job::Code::Ok;
};

// The engine's way, without the job API around it: colons mapped as the
// exported way maps them.
EngineResult ExtractStreamed(const std::string& archive, const std::string& out, int threads) {
  quorvex::job::CancelToken cancel;
  quorvex::job::JobContext context(cancel);
  extract::JobExtractOptions options;
  options.colonToken = 1;
  options.threads = threads;
  extract::StreamExtractor extractor(context, out, options);
  // Open comes before the first Entry and Finish after the last; if anything throws in between,
  // Abandon takes the place of Finish and the exception goes on to the test.
  extractor.Open();
  StringSource source(archive);
  quorvex::tar::TarStreamReader reader(source);
  quorvex::tar::TarStreamEntry entry;
  try {
    while (reader.Next(entry)) extractor.Entry(reader, entry);
    extractor.Finish();
  } catch (...) {
    extractor.Abandon();
    throw;
  }
  return {context.entriesFailed(), context.firstEntryCode()};
}

TEST(ExtractionWriter, BothWaysRefuseAndPlaceNamesAlike) {
  const std::string end(1024, '\0');
  for (const NameCase& c : NameCases()) {
    // The same outcome is expected with one thread and with several, each run in a fresh folder so
    // that no earlier output can hide a difference.
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(std::string(c.label) + ", threads " + std::to_string(threads));
      TempDir dir;
      const std::string archive = NamedMember(c.name, "x") + NamedMember("good", "g") + end;
      WriteFile(dir / "in.tar", archive);
      const bool refused = Expected(c) == nullptr;

      // One refused name makes the whole call return -1, yet "good", which follows it, must still
      // be extracted, as the listing below checks.
      EXPECT_EQ(quorvex::ExtractTar(dir / "in.tar", dir / "exported"), refused ? -1 : 0);
      const EngineResult engine = ExtractStreamed(archive, dir / "engine", threads);
      // The engine does not throw for a refused entry: it counts it, keeps its code and goes on to
      // the next.
      EXPECT_EQ(engine.failed, refused ? 1 : 0);
      EXPECT_EQ(engine.first, refused ? quorvex::job::Code::Unsafe : quorvex::job::Code::Ok);

      const Listing exported = TreeListing(dir.path() / "exported");
      EXPECT_EQ(exported, TreeListing(dir.path() / "engine"));
      // "good" is expected in every case, which proves that a refused entry neither stops the run
      // nor leaves anything behind.
      Listing expected{{"good", "g"}};
      if (!refused) {
        // The folders on the way, then the file.
        const std::string path = Expected(c);
        // Each slash ends one parent folder: "abs/x" adds "abs" as a folder, then the file itself.
        for (std::size_t slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1))
          expected.emplace_back(path.substr(0, slash), "<dir>");
        expected.emplace_back(path, "x");
        // The listings are compared in order, and "good" was put in first: for "a/b" the sorted
        // result is "a", "a/b", "good".
        std::sort(expected.begin(), expected.end());
      }
      EXPECT_EQ(exported, expected);
    }
  }
}

}  // namespace
