// The tar reader and writer, against GNU tar, Python's tarfile, crafted
// archives that show one fault each, and a real device archive.
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "extract/tar_extract.h"
#include "job/job_control.h"
#include "log/log.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "tar/tar_entry.h"
#include "tar/tar_reader.h"
#include "tar/tar_writer.h"

namespace fs = std::filesystem;
using quorvex::EntryDataSize;
using quorvex::ExtractTar;
using quorvex::ExtractTarEntry;
using quorvex::PackageToTar;
using quorvex::ParseTarSize;
using quorvex::ReadTarHeaders;
using quorvex::TarEntry;
using quorvex::TarHeader;
using quorvex::test::ReadFile;
using quorvex::test::RunCommand;
using quorvex::test::SamplesDir;
using quorvex::test::Sha256Hex;
using quorvex::test::ShellQuote;
using quorvex::test::TempDir;
using quorvex::test::TreeListing;
using quorvex::test::WriteFile;

namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
const std::string kEndBlocks(1024, '\0');

// ---- Crafted archives, built field by field without the writer ----------

std::string PadToBlock(std::string data) {
  // Rounds up to whole 512-byte blocks with NULs. Data that is empty or already ends at a block
  // boundary gets nothing added: 513 bytes become 1024, 512 stay 512.
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

// Adds up the 512 bytes as unsigned values with the checksum field counted as spaces, so it has to
// run after the last change. The largest possible sum, 512 times 255, is 377000 in octal and fits
// six digits. Seven bytes are copied, the digits and a NUL, and the eighth stays a space.
void SetChecksum(std::string& header) {
  std::memset(&header[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06o", sum);
  std::memcpy(&header[148], digits, 7);
}

// A ustar header as GNU tar would write it. The name may fill all 100
// bytes; sizeField, when given, replaces the 12 bytes of the size field.
std::string Header(const std::string& name, char type, std::uint64_t size,
                   const std::string& prefix = "", const std::string& sizeField = "") {
  // The block starts as NULs, so fields filled one byte short, such as the modes and the 11 size
  // digits, are terminated without further work.
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  std::memcpy(&h[100], "0000644", 7);
  std::memcpy(&h[108], "0001750", 7);
  std::memcpy(&h[116], "0001750", 7);
  char digits[16];
  std::snprintf(digits, sizeof digits, "%011llo", static_cast<unsigned long long>(size));
  // A given sizeField is copied as it is and size is ignored. This lets a test store twelve digits
  // or a base-256 number, which the octal format here cannot produce.
  std::memcpy(&h[124], sizeField.empty() ? digits : sizeField.data(),
              sizeField.empty() ? 11 : sizeField.size());
  std::memcpy(&h[136], "14707173201", 11);
  h[156] = type;
  std::memcpy(&h[257],
              "ustar\0"
              "00",
              8);
  // The prefix field takes 155 bytes at 345; a reader joins it to the name with a slash. The
  // checksum comes last because it covers the prefix as well.
  h.replace(345, prefix.size(), prefix);
  SetChecksum(h);
  return h;
}

// One complete entry: header with the true data size, then the padded data. Tests that want a size
// that differs from the data call Header themselves.
std::string Member(const std::string& name, const std::string& data, char type = '0',
                   const std::string& prefix = "") {
  return Header(name, type, data.size(), prefix) + PadToBlock(data);
}

// "<length> key=value\n" with a length that counts itself, found by trying.
std::string Record(const std::string& key, const std::string& value) {
  // Goes up from 1 to the first length that matches the text it produces. For "path" and "q" the
  // rest takes 8 bytes, so 9 fits: "9 path=q\n".
  for (std::size_t length = 1;; ++length) {
    std::string r = std::to_string(length) + " " + key + "=" + value + "\n";
    if (r.size() == length) return r;
  }
}

// An extended header ("x", "g" or "L") holding data.
std::string Extended(char type, const std::string& name, const std::string& data,
                     const std::string& prefix = "") {
  return Header(name, type, data.size(), prefix) + PadToBlock(data);
}

// Gives the name as it is stored on disk, where a colon is replaced by kColonToken, "$&1$&" in the
// tables below. In the archive the colon stays a colon.
std::string OnDisk(std::string name) {
  quorvex::ReplaceAll(name, ":", quorvex::kColonToken);
  return name;
}

// Brings a tree that GNU tar unpacked, with real colons, to the names ExtractTar writes. It has to
// sort again because the token orders differently: "x:y" comes after "x-y", but "x$&1$&y" before
// it.
std::vector<std::pair<std::string, std::string>> MapNames(
    std::vector<std::pair<std::string, std::string>> tree) {
  for (auto& item : tree) item.first = OnDisk(item.first);
  std::sort(tree.begin(), tree.end());
  return tree;
}

// Runs tar through the shell, so callers must quote their paths. A failure is recorded with tar's
// own output, and the test carries on.
int GnuTar(const std::string& args) {
  std::string output;
  const int status = RunCommand("tar " + args + " 2>&1", &output);
  EXPECT_EQ(status, 0) << "tar " << args << "\n" << output;
  return status;
}

// Python's tarfile listing of an archive (see tests/tools/tar_list.py).
std::vector<std::string> PythonListing(const std::string& tarPath, bool hashData = true) {
  // With hashData false the tool is told to leave the data alone and prints "-" for the hash; the
  // sparse archives of many GiB depend on that. The last line of the output is the member count,
  // in the form EndLine builds.
  const std::string tool = (quorvex::test::TestsSourceDir() / "tools" / "tar_list.py").string();
  std::string output;
  const int status = RunCommand("python3 " + ShellQuote(tool) + (hashData ? " " : " --no-data ") +
                                    ShellQuote(tarPath) + " 2>&1",
                                &output);
  EXPECT_EQ(status, 0) << output;
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Modes 600 for files and 771 for folders are what the writer puts into its headers, whatever the
// source has. Lines for archives made by Header above would show 644 instead.
std::string FileLine(const std::string& name, const std::string& data) {
  return "0\t600\t" + std::to_string(data.size()) + "\t" + Sha256Hex(data) + "\t" + name;
}
std::string FolderLine(const std::string& name) { return "5\t771\t0\t-\t" + name; }
std::string EndLine(std::size_t members) { return "end " + std::to_string(members); }

// Takes what follows the last tab. The closing "end" line has no tab and drops out.
std::vector<std::string> Names(const std::vector<std::string>& listing) {
  std::vector<std::string> names;
  for (const auto& line : listing) {
    const auto tab = line.rfind('\t');
    if (tab != std::string::npos) names.push_back(line.substr(tab + 1));
  }
  return names;
}

// Drops the scan's result, so a caller has to check the entries themselves.
std::vector<TarEntry> Scan(const std::string& tarPath) {
  std::ifstream in(tarPath, std::ios::binary);
  std::vector<TarEntry> entries;
  ReadTarHeaders(in, entries);
  return entries;
}

// Runs file-system access as an unprivileged user when the tests run as
// root, so that permissions take effect.
class Unprivileged {
 public:
  // A process that is not root is left as it is and counts as ready, since permissions already
  // apply to it. As root, the group is changed before the user, because without root rights the
  // group could no longer be set. On Windows there is nothing to switch to and failed() is true.
  Unprivileged() {
#ifndef _WIN32
    if (::geteuid() != 0) return;
    switched_ = ::setegid(65534) == 0 && ::seteuid(65534) == 0;
#endif
    failed_ = !switched_;
  }
  // Goes back in the opposite order: root's user id first, which gives the right to restore the
  // group. If nothing was switched, nothing is touched.
  ~Unprivileged() {
    if (!switched_) return;
#ifndef _WIN32
    EXPECT_EQ(::seteuid(0), 0);
    EXPECT_EQ(::setegid(0), 0);
#endif
  }
  bool failed() const { return failed_; }

 private:
  bool switched_ = false;
  bool failed_ = false;
};

// ---- Shared helpers ------------------------------------------------------

TEST(TarHelpers, ReplaceAllTable) {
  // The search goes on behind the inserted text. Otherwise replacing ":" by "::" would find its
  // own result again without end. It runs from the left without overlap, so "aaa" with "aa" to "b"
  // gives "ba", and an empty pattern changes nothing.
  struct Case {
    const char* name;
    std::string text, pattern, replacement, expected;
  } cases[] = {
      {"colon_to_token", "a:b:c", ":", "$&1$&", "a$&1$&b$&1$&c"},
      {"token_to_colon", "x$&1$&y$&1$&", "$&1$&", ":", "x:y:"},
      {"adjacent", "::", ":", "$&1$&", "$&1$&$&1$&"},
      {"no_overlap", "aaa", "aa", "b", "ba"},
      {"replacement_holds_pattern", "a:b", ":", "::", "a::b"},
      {"token_parts_not_matched_again", "$&1$&1$&", "$&1$&", ":", ":1$&"},
      {"absent", "abc", ":", "$&1$&", "abc"},
      {"empty_pattern", "abc", "", "x", "abc"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    quorvex::ReplaceAll(text, c.pattern, c.replacement);
    EXPECT_EQ(text, c.expected) << c.name;
  }
}

TEST(TarHelpers, ParseTarSizeTable) {
  // Builds a base-256 size: the marker 0x80, three zero bytes, then the value in eight bytes with
  // the highest first. 5 GiB is 0x140000000, so byte 7 is 0x01, byte 8 is 0x40 and the rest are
  // zero.
  const auto be = [](std::uint64_t v) {
    std::string f(12, '\0');
    f[0] = '\x80';
    for (int i = 11; i >= 4; --i, v >>= 8) f[i] = static_cast<char>(v & 0xFF);
    return f;
  };
  // Octal reading covers eleven digits at most, skips leading blanks and stops at the first other
  // character, so "12389" gives octal 123, which is 83. The twelfth byte is ignored:
  // "000000010000" reads as 1000 octal, 512. A negative base-256 number becomes the largest value,
  // which no archive can hold.
  struct Case {
    const char* name;
    std::string field;  // the 12 bytes at offset 124
    std::uint64_t expected;
  } cases[] = {
      {"octal_512", std::string("00000001000\0", 12), 512},
      {"twelfth_digit_not_read", "000000010000", 512},
      {"leading_blanks", std::string("    1000\0\0\0\0", 12), 512},
      {"trailing_blank", std::string("1000 \0\0\0\0\0\0\0", 12), 512},
      {"empty", std::string(12, '\0'), 0},
      {"largest_octal", std::string("77777777777\0", 12), 8 * kGiB - 1},
      {"stops_at_non_octal", std::string("12389\0\0\0\0\0\0\0", 12), 0123},
      {"base256_5GiB", be(5 * kGiB), 5 * kGiB},
      {"base256_9GiB", be(9 * kGiB), 9 * kGiB},
      {"base256_negative_saturates", std::string(12, '\xFF'), UINT64_MAX},
  };
  for (const auto& c : cases) {
    // The other 500 bytes stay zero, so the result can depend on the size field alone.
    TarHeader header{};
    std::memcpy(header.data() + 124, c.field.data(), 12);
    EXPECT_EQ(ParseTarSize(header), c.expected) << c.name;
  }
}

// ---- Reader --------------------------------------------------------------

TEST(TarReader, ArchivesWithoutEntriesWriteNothing) {
  std::string badMagic = Member("a.txt", "data");
  // Changes the last letter of "ustar" and then renews the checksum, so that the magic is the one
  // reason for a refusal.
  badMagic[261] = 'X';
  SetChecksum(badMagic);
  // Here a single zero block ends the scan, and the entry behind it is ignored with success. This
  // differs from the streaming reader, which reads on after a lone zero block.
  struct Case {
    const char* name;
    std::string bytes;
    int expected;
  } cases[] = {
      {"empty_file", "", 0},
      {"two_zero_blocks", kEndBlocks, 0},
      {"zero_block_before_an_entry", std::string(512, '\0') + Member("a.txt", "data") + kEndBlocks,
       0},
      // Not an archive at all: damage, never success.
      {"text_file", "not a tar archive at all\n", -1},
      {"magic_not_ustar", badMagic + kEndBlocks, -1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "in.tar", c.bytes);
    EXPECT_EQ(ExtractTar(dir / "in.tar", dir / "out"), c.expected) << c.name;
    // The output folder is made for the first entry that needs it, so an archive without entries
    // leaves no trace, damaged or not.
    EXPECT_FALSE(fs::exists(dir / "out")) << c.name;
  }
  TempDir dir;
  EXPECT_EQ(ExtractTar(dir / "missing.tar", dir / "out"), -1);
}

TEST(TarReader, TargetsFromNameAndPrefix) {
  const std::string n100(100, 'n'), p155(155, 'p');
  // expectedPath is compared as text after the folder name as given, expectedFile is where the
  // data must be. They differ where slashes double: the prefix "top/sub" and the name "/f/x" join
  // to "top/sub//f/x", which the file system takes as "top/sub/f/x".
  struct Case {
    const char* name;
    std::string nameField, prefixField;
    std::string outputSuffix;  // added to the output folder as given
    std::string expectedPath;  // after the output folder as given
    std::string expectedFile;  // relative to the output folder, on disk
  } cases[] = {
      {"name_of_100_bytes_without_nul", n100, "", "", "/" + n100, n100},
      {"prefix_of_155_bytes", "f", p155, "", "/" + p155 + "/f", p155 + "/f"},
      {"colon_in_name", "top/sub/x:y.txt", "", "", "/top/sub/x$&1$&y.txt", "top/sub/x$&1$&y.txt"},
      {"colon_in_prefix", "f", "a:b", "", "/a$&1$&b/f", "a$&1$&b/f"},
      {"split_long_name_keeps_slash", "/f/x", "top/sub", "", "/top/sub//f/x", "top/sub/f/x"},
      {"output_folder_with_trailing_slash", "x", "", "/", "/x", "x"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(
        dir / "in.tar",
        Member(c.nameField, "data of " + std::string(c.name), '0', c.prefixField) + kEndBlocks);
    // The output folder does not exist yet: it is created with the entry.
    const std::string out = (dir / "new/out") + c.outputSuffix;
    // Scan and extraction share one open stream. The scan has moved it, so extraction has to seek
    // to the entry by itself.
    std::ifstream in(dir / "in.tar", std::ios::binary);
    std::vector<TarEntry> entries;
    ReadTarHeaders(in, entries);
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_EQ(ExtractTarEntry(in, entries[0], out), 0) << c.name;
    // The scan knows nothing of the output folder; ExtractTarEntry puts the full target into the
    // entry's path.
    EXPECT_EQ(entries[0].path, out + c.expectedPath) << c.name;
    EXPECT_EQ(ReadFile(dir / ("new/out/" + c.expectedFile)), "data of " + std::string(c.name))
        << c.name;
  }
}

TEST(TarReader, SizeFieldDecidesWhereTheNextHeaderIs) {
  TempDir dir;
  const std::string block(512, 'b');
  // Twelve digits: the twelfth is not read, so the size is 512.
  std::string twelve = Header("twelve", '0', 0, "", "000000010000") + block;
  // The sizes 0, 1, 512 and 513 take 0, 1, 1 and 2 data blocks. A wrong step over one of them
  // would lose the entries behind it. If the twelfth digit of the first size were read, 4096 bytes
  // would be skipped and the next headers with them.
  WriteFile(dir / "in.tar", twelve + Member("zero", "") + Member("one", "1") +
                                Member("block", block) + Member("block_plus", block + "+") +
                                Member("last", "end") + kEndBlocks);
  EXPECT_EQ(ExtractTar(dir / "in.tar", dir / "out"), 0);
  EXPECT_EQ(TreeListing(dir.path() / "out"),
            (std::vector<std::pair<std::string, std::string>>{{"block", block},
                                                              {"block_plus", block + "+"},
                                                              {"last", "end"},
                                                              {"one", "1"},
                                                              {"twelve", block},
                                                              {"zero", ""}}));
}

TEST(TarReader, NulTypeflagEndsTheScan) {
  // An entry with a NUL typeflag is not written, and neither is anything behind it, yet the result
  // is success.
  TempDir dir;
  WriteFile(dir / "in.tar",
            Member("a", "1") + Member("b", "2", '\0') + Member("c", "3") + kEndBlocks);
  EXPECT_EQ(ExtractTar(dir / "in.tar", dir / "out"), 0);
  EXPECT_EQ(TreeListing(dir.path() / "out"),
            (std::vector<std::pair<std::string, std::string>>{{"a", "1"}}));
}

// Where the exported jobs read an archive apart from the engine's reader,
// they keep their own behaviour (the codec's kExportedTarRules); each row
// is one such rule.
TEST(TarReader, ExportedReadingRules) {
  using Tree = std::vector<std::pair<std::string, std::string>>;
  const std::string a = Member("a", "1");
  // The archives here have no end blocks, so they also rely on an end at an entry boundary being
  // accepted. A size of "+5" is dropped and the 10 bytes of the ustar field count, where the
  // streaming reader reports damage. A type 'K' header becomes a file, and a global header may
  // come last, which an 'x' header may not.
  struct Case {
    const char* name;
    std::string bytes;
    Tree tree;
  } cases[] = {
      {"pax_size_that_does_not_read_is_left_out",
       Extended('x', "PaxHeader/p", Record("size", "+5")) + Member("p", "ustar size"),
       {{"p", "ustar size"}}},
      {"records_after_a_value_that_does_not_read_apply",
       Extended('x', "PaxHeader/q", Record("mtime", "soon") + Record("path", "q")) +
           Member("h", "x"),
       {{"q", "x"}}},
      {"long_name_replaces_a_pax_path",
       Extended('x', "PaxHeader/h", Record("path", "pax")) +
           Extended('L', "././@LongLink", std::string("gnu") + '\0') + Member("h", "x"),
       {{"gnu", "x"}}},
      {"empty_long_name_withdraws_the_name",
       Extended('L', "././@LongLink", std::string(1, '\0')) + Member("h", "x"),
       {{"h", "x"}}},
      {"long_link_is_an_entry_of_its_own",
       Member("k", "target", 'K') + Member("h", "x"),
       {{"h", "x"}, {"k", "target"}}},
      {"folder_size_counts_as_data",
       Header("d", '5', 512) + std::string(512, 'j') + Member("after", "z"),
       {{"after", "z"}, {"d", "<dir>"}}},
      {"global_header_may_end_the_archive",
       a + Extended('g', "pax_global_header", Record("comment", "last")),
       {{"a", "1"}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "in.tar", c.bytes);
    EXPECT_EQ(ExtractTar(dir / "in.tar", dir / "out"), 0) << c.name;
    EXPECT_EQ(TreeListing(dir.path() / "out"), c.tree) << c.name;
  }
}

TEST(TarReader, OtherTypeflagsBecomeRegularFiles) {
  // Sets a link target and renews the checksum. The target is then ignored: what comes out is an
  // empty regular file under the link's name.
  TempDir dir;
  std::string link = Header("link", '2', 0);
  std::memcpy(&link[157], "target", 6);
  SetChecksum(link);
  WriteFile(dir / "in.tar", link + Member("fifo", "", '6') + kEndBlocks);
  EXPECT_EQ(ExtractTar(dir / "in.tar", dir / "out"), 0);
  // symlink_status does not follow links, so a symlink written by mistake would be seen as one.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / "out/link")));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / "out/fifo")));
  EXPECT_EQ(ReadFile(dir.path() / "out/link"), "");
}

// An existing folder is what a folder entry asks for: a folder entry after
// its files, and a second run into the same folder, both succeed.
TEST(TarReader, ExistingFoldersAreSuccess) {
  TempDir dir;
  // The folder d already exists when its own entry comes, because the file in it made it. The
  // second run meets existing files as well and must replace them.
  WriteFile(dir / "in.tar",
            Member("d/f", "x") + Member("d", "", '5') + Member("e", "", '5') + kEndBlocks);
  EXPECT_EQ(ExtractTar(dir / "in.tar", dir / "out"), 0);
  EXPECT_EQ(ExtractTar(dir / "in.tar", dir / "out"), 0);
  EXPECT_EQ(TreeListing(dir.path() / "out"), (std::vector<std::pair<std::string, std::string>>{
                                                 {"d", "<dir>"}, {"d/f", "x"}, {"e", "<dir>"}}));
}

TEST(TarReader, ParentComponentsAreRefused) {
  // A path is refused if one of its components is exactly "..", wherever the name came from: name
  // field, prefix, pax record or GNU long name. Backslashes count as separators too. "a/.." as a
  // prefix is refused although the target would still lie inside, while "..a", "b.." and "..." are
  // ordinary names.
  struct Case {
    const char* name;
    std::string member;
    bool refused;
  } cases[] = {
      {"leading", Member("../evil", "x"), true},
      {"inner", Member("a/../../evil", "x"), true},
      {"backslashes", Member("a\\..\\..\\evil", "x"), true},
      {"in_prefix", Member("evil", "x", '0', "a/.."), true},
      {"folder", Member("../evil", "", '5'), true},
      {"pax_path",
       Extended('x', "PaxHeader/evil", Record("path", "ok/../../evil")) +
           Member("ok/harmless", "x"),
       true},
      {"gnu_long_name",
       Extended('L', "././@LongLink", std::string("../evil") + '\0') + Member("harmless", "x"),
       true},
      {"dots_inside_names", Member("..a/b../...", "x"), false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "in.tar", c.member + Member("good.txt", "g") + kEndBlocks);
    // The output folder lies two levels down, so that a file escaping by one level would land
    // under x and be counted below.
    const std::string out = dir / "x/y/out";
    EXPECT_EQ(ExtractTar(dir / "in.tar", out), c.refused ? -1 : 0) << c.name;
    EXPECT_EQ(ReadFile(out + "/good.txt"), "g") << c.name;
    // Refused, there are y, y/out and good.txt, 3 in all, so not even the parent folders of the
    // bad entry were made. The accepted name adds two folders and a file, which makes 6.
    EXPECT_EQ(TreeListing(dir.path() / "x").size(), c.refused ? 3u : 6u) << c.name;
  }
}

TEST(TarReader, FailedEntryMakesTheResultMinusOne) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas capture nothing. It runs on the output
    // folder before the extraction to put the obstacle in place.
    void (*prepare)(const std::string& out);
    int expected;
  } cases[] = {
      {"all_written", [](const std::string&) {}, 0},
      {"folder_in_the_way", [](const std::string& out) { fs::create_directories(out + "/f"); }, -1},
      {"write_fails",
       [](const std::string& out) {
         fs::create_directories(out);
         // Writing to /dev/full fails for lack of space although opening it works, so the error
         // appears when the data is flushed.
         fs::create_symlink("/dev/full", out + "/f");
       },
       -1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string out = dir / "out";
    c.prepare(out);
    // The failing entry comes first: a later success must not hide it. Its
    // data is small enough to stay buffered until the file is closed.
    WriteFile(dir / "in.tar", Member("f", std::string(100, 'f')) + Member("ok", "k") + kEndBlocks);
    EXPECT_EQ(ExtractTar(dir / "in.tar", out), c.expected) << c.name;
    EXPECT_EQ(ReadFile(out + "/ok"), "k") << c.name;
    fs::remove(out + "/f");  // never let clean-up follow a link to a device
  }
}

// Damage ends the scan and fails the unpacking; what came before it, and
// the bytes of an entry cut short, are kept. An archive that ends at an
// entry boundary, with or without end blocks, is whole.
TEST(TarReader, DamageIsNeverSuccess) {
  // The same layout as a large GNU size: marker, then eight bytes with the highest first. 2^40
  // puts a 1 into byte 6.
  const auto base256 = [](std::uint64_t v) {
    std::string f(12, '\0');
    f[0] = '\x80';
    for (int i = 11; i >= 4; --i, v >>= 8) f[i] = static_cast<char>(v & 0xFF);
    return f;
  };
  std::string badSum = Member("b", "2");
  // Member has already stored the sum for 'b'. The letter goes up by one and the sum does not.
  badSum[0] = 'c';  // the checksum no longer matches
  // A header with bytes of 0x80 and above (here in the owner's name),
  // summed as signed bytes by an older writer.
  std::string signedSum = Member("s", "s");
  {
    // Four of these five bytes are 0x80 or above, and each counts 256 less as a signed byte, so
    // the signed sum is 1024 below the unsigned one.
    std::memcpy(&signedSum[265], "\xC3\xA9t\xC3\xA9", 5);
    std::memset(&signedSum[148], ' ', 8);
    int sum = 0;
    // The loop stops at 512 because signedSum also holds the data block, which is not part of the
    // sum.
    for (std::size_t i = 0; i < 512; ++i) sum += static_cast<signed char>(signedSum[i]);
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06o", static_cast<unsigned>(sum));
    std::memcpy(&signedSum[148], digits, 7);
  }
  const std::string a = Member("a", "1");
  using Tree = std::vector<std::pair<std::string, std::string>>;
  // The tree shows how far the reading got. A pax record with a bad length costs its own entry,
  // and c after it is still written. With a size beyond 64 bits the next header cannot be found,
  // so the scan stops. An entry cut short keeps what is there: 9 of 5000 bytes for "cut".
  struct Case {
    const char* name;
    std::string bytes;
    int expected;
    Tree tree;
  } cases[] = {
      {"clean_end_without_end_blocks", a + Member("b", "2"), 0, {{"a", "1"}, {"b", "2"}}},
      {"zero_block_ends_before_garbage", a + kEndBlocks + std::string(512, 'g'), 0, {{"a", "1"}}},
      // Damage the scan reads on after: the entries past it are written.
      {"pax_length_past_its_data",
       a + Extended('x', "PaxHeader/p", "99 path=p\n") + Member("p", "x") + Member("c", "3") +
           kEndBlocks,
       -1,
       {{"a", "1"}, {"c", "3"}}},
      // Where the next header lies is unknown.
      {"pax_size_beyond_64_bits",
       a + Extended('x', "PaxHeader/p", Record("size", "18446744073709551616")) + Member("p", "x") +
           kEndBlocks,
       -1,
       {{"a", "1"}}},
      {"signed_checksum", a + signedSum + kEndBlocks, 0, {{"a", "1"}, {"s", "s"}}},
      {"ends_inside_a_header", a + Header("b", '0', 1).substr(0, 300), -1, {{"a", "1"}}},
      {"ends_inside_data",
       a + Header("cut", '0', 5000) + "only this",
       -1,
       {{"a", "1"}, {"cut", "only this"}}},
      {"ends_inside_padding", a + Header("p", '0', 3) + "abc", -1, {{"a", "1"}, {"p", "abc"}}},
      {"base256_size_past_the_end",
       a + Header("big", '0', 0, "", base256(1ull << 40)) + "tail",
       -1,
       {{"a", "1"}, {"big", "tail"}}},
      {"pax_size_past_the_end",
       a + Extended('x', "PaxHeader/p", Record("size", "99999")) + Header("p", '0', 0) + "tail",
       -1,
       {{"a", "1"}, {"p", "tail"}}},
      {"extended_header_without_its_entry",
       a + Extended('x', "PaxHeader/p", Record("path", "q")),
       -1,
       {{"a", "1"}}},
      {"bad_checksum", a + badSum + Member("c", "3") + kEndBlocks, -1, {{"a", "1"}}},
      {"block_of_garbage", a + std::string(512, 'g') + Member("c", "3"), -1, {{"a", "1"}}},
      {"checksum_field_empty",
       a +
           [] {
             std::string h = Member("b", "2");
             // Spaces alone are no number, so the field cannot match a sum even though the rest of
             // the header is in order.
             std::memset(&h[148], ' ', 8);
             return h;
           }(),
       -1,
       {{"a", "1"}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "in.tar", c.bytes);
    EXPECT_EQ(ExtractTar(dir / "in.tar", dir / "out"), c.expected) << c.name;
    EXPECT_EQ(TreeListing(dir.path() / "out"), c.tree) << c.name;
    std::ifstream in(dir / "in.tar", std::ios::binary);
    std::vector<TarEntry> entries;
    // The scan alone must already report the damage: it returns true exactly for the rows where
    // extraction returns 0.
    EXPECT_EQ(ReadTarHeaders(in, entries), c.expected == 0) << c.name;
  }
}

// One bad entry fails alone: it is logged at error level with its path,
// every later entry is still written, and the result is -1.
TEST(TarReader, OneBadEntryDoesNotCostTheRest) {
  // Invalid UTF-8 is logged with the byte spelled out as \xFF. When an extended name is too long
  // to be read, the log shows the short name from the entry's own header, since that is the one
  // still known.
  struct Case {
    const char* name;
    std::string bad;         // the failing entries
    std::string loggedPath;  // below the output folder, as logged
    void (*prepare)(const std::string& out);
  } cases[] = {
      {"name_not_utf8", Member("bad\xFF", "x"), "bad\\xFF", [](const std::string&) {}},
      {"folder_blocked_by_a_file", Member("d", "file") + Member("d/inner", "y"), "d/inner",
       [](const std::string&) {}},
      {"folder_entry_blocked_by_a_file", Member("e", "file") + Member("e", "", '5'), "e",
       [](const std::string&) {}},
      {"component_too_long",
       Extended('x', "PaxHeader/n", Record("path", std::string(300, 'n'))) + Member("n", "x"),
       std::string(300, 'n'), [](const std::string&) {}},
      // Extended names over 64 KiB are not read: their entry fails.
      {"pax_path_over_64KiB",
       Extended('x', "PaxHeader/long", "70012 path=" + std::string(70000, 'p') + "\n") +
           Member("long", "x"),
       "long", [](const std::string&) {}},
      {"gnu_long_name_over_64KiB",
       Extended('L', "././@LongLink", std::string(70000, 'q') + '\0') + Member("short", "x"),
       "short", [](const std::string&) {}},
      {"file_that_cannot_be_created", Member("full/f", "x"), "full/f",
       [](const std::string& out) { WriteFile(out + "/full/f/inside", "a folder in the way"); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string out = dir / "out";
    c.prepare(out);
    std::string archive = c.bad;
    // The entries behind the bad one are many and small, so a lost position in the archive would
    // show up as missing or wrong files.
    for (int i = 0; i < 50; ++i) archive += Member("after/" + std::to_string(i), "n");
    WriteFile(dir / "in.tar", archive + kEndBlocks);
    const std::string logFile = dir / "log.txt";
    ASSERT_TRUE(quorvex::logging::InitLog(dir.path().u8string().c_str(), logFile.c_str()));
    EXPECT_EQ(ExtractTar(dir / "in.tar", out), -1) << c.name;
    // The log is closed before it is read, so that its last lines are in the file.
    quorvex::logging::UninitLog();
    for (int i = 0; i < 50; ++i)
      EXPECT_EQ(ReadFile(out + "/after/" + std::to_string(i)), "n") << c.name << " " << i;
    const std::string log = ReadFile(logFile);
    std::string logged = out + "/" + c.loggedPath;
#ifdef _WIN32
    // On Windows the logged path has backslashes, so the expected text is converted to match.
    std::replace(logged.begin(), logged.end(), '/', '\\');
#endif
    EXPECT_NE(log.find("[ERROR] ExtractTar: cannot extract " + logged + ":"), std::string::npos)
        << c.name << "\n"
        << log;
  }
}

TEST(TarReader, StopIsPolledAfterEveryEntry) {
  TempDir dir;
  WriteFile(dir / "one.tar", Member("a", "1") + kEndBlocks);
  WriteFile(dir / "two.tar", Member("d", "", '5') + Member("b", "2") + kEndBlocks);
  // The request is made before the first call and is still in force for the second. Since the
  // check comes after an entry, the first one is written in both archives. The result is -4 even
  // for one.tar, where nothing was left to do.
  quorvex::RequestStop();
  EXPECT_EQ(ExtractTar(dir / "one.tar", dir / "out1"), -4);
  EXPECT_EQ(ExtractTar(dir / "two.tar", dir / "out2"), -4);
  EXPECT_EQ(ReadFile(dir / "out1/a"), "1");
  EXPECT_TRUE(fs::is_directory(dir.path() / "out2/d"));
  EXPECT_FALSE(fs::exists(dir.path() / "out2/b"));
}

// What devices write: "PaxHeader/<leaf>" headers under the package prefix
// with "size" then "path" records, and ustar names cut to 100 bytes.
TEST(TarReader, DevicePaxHeadersNameTheNextEntry) {
  TempDir dir;
  // The path is well over 100 bytes and the cut falls into the run of 'd', so the ustar name is a
  // usable but wrong path. The file can be found under its real name only through the pax record.
  const std::string prefix = "apps/com.example.app/f";
  const std::string longPath =
      prefix + "/" + std::string(120, 'd') + "/caf\xC3\xA9 \xE2\x98\x83.txt";
  const std::string sized = prefix + "/sized.bin";
  // The ustar field says 0 while the pax record says 700. Taking the 0 would make the scan read
  // 'z' data as the next header.
  const std::string bigData(700, 'z');
  const std::string archive =
      Member("apps/com.example.app/_manifest", "manifest") +
      Extended('x', "PaxHeader/caf\xC3\xA9 \xE2\x98\x83.txt",
               Record("size", "5") + Record("path", longPath), prefix) +
      Member(longPath.substr(0, 100), "hello") +
      // Only the pax size is right, as for files of 8 GiB and more.
      Extended('x', "PaxHeader/sized.bin", Record("size", "700") + Record("path", sized), prefix) +
      Header("sized.bin", '0', 0, prefix) + PadToBlock(bigData) +
      Extended('g', "pax_global_header", Record("comment", "skipped")) +
      Extended('L', "././@LongLink", "apps/" + std::string(150, 'L') + '\0') +
      Member("cut-gnu-name", "gnu") + Member("plain", "p") + kEndBlocks;
  WriteFile(dir / "in.tar", archive);
  EXPECT_EQ(ExtractTar(dir / "in.tar", dir / "ours"), 0);
  const auto ours = TreeListing(dir.path() / "ours");
  // The extended headers must be used up by the entries they describe and leave no files of their
  // own.
  for (const auto& item : ours) EXPECT_EQ(item.first.find("PaxHeader"), std::string::npos);

  fs::create_directories(dir.path() / "gnu");
  GnuTar("-xf " + ShellQuote(dir / "in.tar") + " -C " + ShellQuote(dir / "gnu"));
  // GNU tar unpacks the same archive as an independent judge. The checks below then name the files
  // whose path or size came from an extended header.
  EXPECT_EQ(ours, MapNames(TreeListing(dir.path() / "gnu")));
  EXPECT_EQ(ReadFile(dir / ("ours/" + longPath)), "hello");
  EXPECT_EQ(ReadFile(dir / ("ours/" + sized)), bigData);
  EXPECT_EQ(ReadFile(dir / ("ours/apps/" + std::string(150, 'L'))), "gnu");
  EXPECT_EQ(ReadFile(dir / "ours/plain"), "p");
}

class GnuTarWritten : public ::testing::TestWithParam<const char*> {};

// GNU tar writes the source tree in the given format. Our result is compared with what GNU tar
// unpacks and with the source itself, so a file that both tools left out would be noticed too.
TEST_P(GnuTarWritten, ExtractsTheSameTreeAsGnuTar) {
  const std::string format = GetParam();
  TempDir dir;
  const fs::path src = dir.path() / "src";
  const std::string block(512, 'b');
  // The sizes lie around the block boundary, where padding goes wrong first. In the split name, 70
  // + 1 + 70 = 141 bytes go into the prefix of up to 155 and the last 90 into the name.
  std::vector<std::pair<std::string, std::string>> files = {
      {"sizes/zero", ""},
      {"sizes/one", "1"},
      {"sizes/block", block},
      {"sizes/block_plus", block + "+"},
      {"colon:name.txt", "colon"},
      {"deep/a/b/c/file", "deep"},
      // Fits ustar only through the prefix field.
      {std::string(70, 'p') + "/" + std::string(70, 'p') + "/" + std::string(90, 'q'), "split"},
  };
  // A leading folder part of 401 bytes exceeds the 155 bytes of the prefix, so ustar cannot store
  // the long path.
  if (format != "ustar") {
    files.push_back({std::string(200, 'l') + "/" + std::string(200, 'm') + "/long", "long"});
    files.push_back({"caf\xC3\xA9/na\xC3\xAFve \xE2\x98\x83.txt", "utf8"});
  }
  for (const auto& f : files) WriteFile(src / f.first, f.second);
  // No file implies this folder, so it comes through only if folder entries are extracted.
  fs::create_directories(src / "empty");
  GnuTar("--format=" + format + " -C " + ShellQuote(src.string()) + " -cf " +
         ShellQuote(dir / "in.tar") + " .");

  EXPECT_EQ(ExtractTar(dir / "in.tar", dir / "ours"), 0);
  fs::create_directories(dir.path() / "gnu");
  GnuTar("-xf " + ShellQuote(dir / "in.tar") + " -C " + ShellQuote(dir / "gnu"));
  const auto ours = TreeListing(dir.path() / "ours");
  EXPECT_EQ(ours, MapNames(TreeListing(dir.path() / "gnu")));
  EXPECT_EQ(ours, MapNames(TreeListing(src)));
}

INSTANTIATE_TEST_SUITE_P(Formats, GnuTarWritten, ::testing::Values("ustar", "pax", "gnu"));

TEST(TarReader, RealDeviceArchiveMatchesGnuTar) {
  QUORVEX_REQUIRE_SAMPLES();
  const std::string sample = (SamplesDir() / "android16-all-domains.tar").string();
  TempDir dir;
  EXPECT_EQ(ExtractTar(sample, dir / "ours"), 0);
  fs::create_directories(dir.path() / "gnu");
  GnuTar("-xf " + ShellQuote(sample) + " -C " + ShellQuote(dir / "gnu"));
  const auto ours = TreeListing(dir.path() / "ours");
  EXPECT_EQ(ours.size(), 29u);  // 17 entries and the folders they imply
  EXPECT_EQ(ours, MapNames(TreeListing(dir.path() / "gnu")));

  // The counters keep their final state after the job. The total is the size of the archive file,
  // headers and padding included, and done must reach it exactly.
  std::int64_t done = 0, total = 0;
  EXPECT_EQ(quorvex::ProgressGet(&done, &total), quorvex::Phase::Unpacking);
  EXPECT_EQ(total, static_cast<std::int64_t>(fs::file_size(sample)));
  EXPECT_EQ(done, total);
}

// Sizes and offsets beyond 32 bits, in a sparse archive: nothing large is
// written, only sought over.
TEST(TarReader, SizesAndOffsetsBeyondFourGiB) {
  TempDir dir;
  const std::string tarPath = dir / "sparse.tar";
  // 4.5 GiB is below the octal limit of 8 GiB, 9 GiB is above it. With the base-256 size, the
  // three ways to store a size each occur once. The sizes are multiples of 512, so no padding
  // follows the holes.
  const std::uint64_t big = 4 * kGiB + kGiB / 2;  // 11 octal digits
  const std::uint64_t paxSize = 9 * kGiB;         // pax "size" only
  const std::uint64_t b256 = 8 * kGiB + 512;      // GNU base-256
  std::string b256Field(12, '\0');
  b256Field[0] = '\x80';
  // Writes the lowest byte to position 11 and moves to the front, shifting by eight more bits each
  // time.
  for (int i = 11, v = 0; i >= 4; --i, ++v)
    b256Field[i] = static_cast<char>((b256 >> (8 * v)) & 0xFF);

  // bytes is what gets written, hole is the length of the data after it that is left as a gap.
  struct Part {
    std::string bytes;
    std::uint64_t hole;
  } parts[] = {
      {Header("big", '0', big), big},
      {Member("after_big", "after 4.5 GiB"), 0},
      {Extended('x', "PaxHeader/huge",
                Record("size", std::to_string(paxSize)) + Record("path", "huge")) +
           Header("huge", '0', 0),
       paxSize},
      {Member("after_pax", "after 9 GiB"), 0},
      {Header("base256", '0', 0, "", b256Field), b256},
      {Member("last", "the end") + kEndBlocks, 0},
  };
  std::uint64_t length = 0;
  for (const auto& part : parts) {
    {
      // The first round truncates, which also creates the file; opening for reading and writing
      // without that fails if it is missing. Later rounds must not truncate, or the earlier parts
      // would be lost.
      std::fstream out(tarPath, std::ios::binary | std::ios::in | std::ios::out |
                                    (length == 0 ? std::ios::trunc : std::ios::openmode{}));
      out.seekp(static_cast<std::streamoff>(length));
      out.write(part.bytes.data(), static_cast<std::streamsize>(part.bytes.size()));
      ASSERT_TRUE(out.good());
    }
    length += part.bytes.size() + part.hole;
    // Lengthening the file makes the hole, which reads as zeros. The stream was closed at the end
    // of the inner block, so its bytes are in the file before the size changes.
    fs::resize_file(tarPath, length);
  }

  const auto entries = Scan(tarPath);
  ASSERT_EQ(entries.size(), 6u);
  // An entry is one header block plus its data, so a small one takes 1024 bytes. The pax header of
  // huge takes 512 and its records another 512. headerOffset names the ustar header behind them,
  // hence huge + 1024, and its data ends at huge + 1536 + paxSize.
  const std::uint64_t afterBig = 512 + big;
  const std::uint64_t huge = afterBig + 1024;
  const std::uint64_t afterPax = huge + 1536 + paxSize;
  const std::uint64_t base256 = afterPax + 1024;
  struct Expected {
    std::uint64_t offset, size;
  } expected[] = {{0, big},       {afterBig, 13},  {huge + 1024, paxSize},
                  {afterPax, 11}, {base256, b256}, {base256 + 512 + b256, 7}};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].headerOffset, expected[i].offset) << i;
    EXPECT_EQ(EntryDataSize(entries[i]), expected[i].size) << i;
  }
  // The small entries lie beyond 4 GiB; each is read from its own offset.
  for (std::size_t i : {1u, 3u, 5u}) {
    // The entry is copied because ExtractTarEntry changes it and the list is constant. The stream
    // is new and stands at 0, so the offset in the entry alone has to lead to the data.
    TarEntry entry = entries[i];
    std::ifstream in(tarPath, std::ios::binary);
    EXPECT_EQ(ExtractTarEntry(in, entry, dir / "out"), 0);
  }
  EXPECT_EQ(ReadFile(dir / "out/after_big"), "after 4.5 GiB");
  EXPECT_EQ(ReadFile(dir / "out/after_pax"), "after 9 GiB");
  EXPECT_EQ(ReadFile(dir / "out/last"), "the end");

  // Hashing would mean reading more than 21 GiB of zeros, so the data is left out. Seven lines are
  // six members and the count.
  const auto python = PythonListing(tarPath, false);
  ASSERT_EQ(python.size(), 7u);
  EXPECT_EQ(python[2], "0\t644\t" + std::to_string(paxSize) + "\t-\thuge");
  EXPECT_EQ(python[4], "0\t644\t" + std::to_string(b256) + "\t-\tbase256");
  EXPECT_EQ(python[6], EndLine(6));
}

// ---- Writer --------------------------------------------------------------

std::string Package(const TempDir& dir, const std::string& folder, int expected = 0) {
  // The archive is placed next to the source folder, not in it. The bytes come back whatever the
  // result was, so tests of failed or stopped runs can look at what was written.
  const std::string tarPath = dir / "out.tar";
  EXPECT_EQ(PackageToTar(folder, tarPath), expected);
  return ReadFile(tarPath);
}

TEST(TarWriter, NoEntriesGiveTenZeroBlocks) {
  TempDir dir;
  fs::create_directories(dir.path() / "empty");
  WriteFile(dir / "file", "x");
  // A missing folder and a plain file in place of a folder are treated like an empty one: success
  // and 10240 zero bytes, which is 20 blocks of 512.
  for (const char* folder : {"empty", "missing", "file"}) {
    EXPECT_EQ(Package(dir, dir / folder), std::string(10240, '\0')) << folder;
  }
}

// Owner, group and mtime stay NUL, so the same source gives the same bytes. The sums can be
// checked by hand: for the folder, 97 for the name, 335 for the mode, 528 for the size, 256 for
// the blank checksum field, 53 for the type and 655 for magic and version give 1924, octal 3604.
TEST(TarWriter, HeaderBytesOfAFolderAndAFile) {
  struct Case {
    const char* name;
    std::string data;  // a file's content
    bool isFolder;
    std::string expectedHeader;
  } cases[] = {
      {"a", "", true,
       std::string("a", 1) + std::string(99, '\0') + std::string("000771 \0", 8) +
           std::string(16, '\0') + std::string("00000000000\0", 12) + std::string(12, '\0') +
           std::string("003604\0 ", 8) + "5" + std::string(100, '\0') +
           std::string("ustar\0"
                       "00",
                       8) +
           std::string(247, '\0')},
      {"f.txt", std::string(100, 'x'), false,
       std::string("f.txt") + std::string(95, '\0') + std::string("000600 \0", 8) +
           std::string(16, '\0') + std::string("00000000144\0", 12) + std::string(12, '\0') +
           std::string("004422\0 ", 8) + "0" + std::string(100, '\0') +
           std::string("ustar\0"
                       "00",
                       8) +
           std::string(247, '\0')},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.isFolder)
      fs::create_directories(dir.path() / "src" / c.name);
    else
      WriteFile(dir.path() / "src" / c.name, c.data);
    const std::string tar = Package(dir, dir / "src");
    // Checks the table itself: a miscounted run of NULs in it would otherwise look like an error
    // of the writer.
    ASSERT_EQ(c.expectedHeader.size(), 512u);
    ASSERT_EQ(tar.size(), 10240u) << c.name;
    EXPECT_EQ(tar.substr(0, 512), c.expectedHeader) << c.name;
    EXPECT_EQ(tar.substr(512, c.data.size()), c.data) << c.name;
    // Behind the data there is nothing but zeros to the end of the archive, padding and end blocks
    // alike.
    EXPECT_EQ(tar.substr(512 + c.data.size()), std::string(10240 - 512 - c.data.size(), '\0'))
        << c.name;
    const auto python = PythonListing(dir / "out.tar");
    EXPECT_EQ(python, (std::vector<std::string>{
                          c.isFolder ? FolderLine(c.name) : FileLine(c.name, c.data), EndLine(1)}));
  }
}

// The archive is filled up to a multiple of 10240, with at least two zero blocks at the end. With
// 19 blocks used, one block would reach 10240, so another is added and the length is 10752. With
// 20 used, a full unit follows, giving 20480.
TEST(TarWriter, ArchiveLengthsAndPadding) {
  struct Case {
    const char* name;
    std::uint64_t fileSize;
    std::size_t expectedLength;
  } cases[] = {
      {"empty_file_has_no_data_block", 0, 10240},
      {"one_byte", 1, 10240},
      {"hundred_bytes", 100, 10240},
      {"one_block_no_padding", 512, 10240},
      {"block_and_a_byte", 513, 10240},
      {"nineteen_blocks_get_an_extra_block", 18 * 512, 10752},
      {"twenty_blocks_get_a_whole_unit", 19 * 512, 20480},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string data(c.fileSize, 'd');
    WriteFile(dir.path() / "src/f", data);
    const std::string tar = Package(dir, dir / "src");
    EXPECT_EQ(tar.size(), c.expectedLength) << c.name;
    // The end of the padded data, from which the closing zeros are counted: for 513 bytes this is
    // 512 + 1024 = 1536.
    const std::size_t dataEnd = 512 + (c.fileSize + 511) / 512 * 512;
    EXPECT_EQ(tar.substr(512, c.fileSize), data) << c.name;
    EXPECT_EQ(tar.find_first_not_of('\0', 512 + c.fileSize), std::string::npos) << c.name;
    EXPECT_GE(tar.size() - dataEnd, 1024u) << c.name;
    EXPECT_EQ(PythonListing(dir / "out.tar"),
              (std::vector<std::string>{FileLine("f", data), EndLine(1)}))
        << c.name;
  }
}

// Entries are ordered by their full on-disk path, bytewise: the separator
// and "$&1$&" count as on disk, not as written.
TEST(TarWriter, SortedBytewiseByOnDiskPath) {
  TempDir dir;
  const fs::path src = dir.path() / "src";
  // The bytes after the shared letter decide: '-' is 2D, '.' 2E, '/' 2F, '0' 30 and the backslash
  // 5C. A walk that sorts folder by folder would put a/b in another place. "x$&1$&y" comes before
  // "x-y" since '$' is 24, although the colon it stands for is 3A.
  for (const char* name : {"b", "a0", "x-y", "a.txt", "a-b", "_u", "A", "a/b", "x$&1$&y", "a\\c"}) {
    WriteFile(src / name, name);
  }
  Package(dir, src.string());
  std::string listing;
  // Literal quoting keeps tar from escaping the backslash in its listing.
  ASSERT_EQ(RunCommand("tar --quoting-style=literal -tf " + ShellQuote(dir / "out.tar"), &listing),
            0);
  EXPECT_EQ(listing, "A\n_u\na-b\na.txt\na/b\na0\na\\c\nb\nx:y\nx-y\n");
}

TEST(TarWriter, NameAndPrefixSplit) {
  const std::string n100(100, 'n');
  // 3 + 39 = 42 bytes, a slash at index 42, then 87 bytes, 130 in all. The slash stays at the
  // front of the name field, so a reader that adds its own gets two in a row, and the pax header
  // carries the path without that doubling.
  const std::string split130 = "aa/" + std::string(39, 'p') + "/" + std::string(87, 'q');
  const std::string prefix155 = std::string(155, 'p') + "/" + std::string(99, 'q');
  struct Case {
    const char* name;
    std::string path;
    std::string nameField;    // 100 bytes
    std::string prefixField;  // 155 bytes
    bool pax;                 // a split name also gets the real path in a pax header
  } cases[] = {
      {"name_of_100_bytes", n100, n100, std::string(155, '\0'), false},
      {"split_130_at_byte_42", split130, split130.substr(42) + std::string(12, '\0'),
       split130.substr(0, 42) + std::string(113, '\0'), true},
      {"prefix_of_155_bytes", prefix155, prefix155.substr(155), prefix155.substr(0, 155), true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir.path() / "src" / c.path, c.name);
    const std::string tar = Package(dir, dir / "src");
    std::size_t at = 0;
    if (c.pax) {
      ASSERT_EQ(tar[156], 'x') << c.name;
      // The size field of the pax header holds eleven octal digits. Rounded up to blocks it leads
      // to the ustar header, which is where the split fields are checked.
      const std::size_t records = std::stoul(tar.substr(124, 11), nullptr, 8);
      EXPECT_NE(tar.find(" path=" + c.path + "\n", 512), std::string::npos) << c.name;
      at = 512 + (records + 511) / 512 * 512;
    }
    EXPECT_EQ(tar[at + 156], '0') << c.name;
    EXPECT_EQ(tar.substr(at, 100), c.nameField) << c.name;
    EXPECT_EQ(tar.substr(at + 345, 155), c.prefixField) << c.name;
    fs::create_directories(dir.path() / "gnu");
    GnuTar("-xf " + ShellQuote(dir / "out.tar") + " -C " + ShellQuote(dir / "gnu"));
    // Both readers must arrive at the original path, whichever of the two headers they go by.
    EXPECT_EQ(ReadFile(dir.path() / "gnu" / c.path), c.name);
    EXPECT_EQ(ExtractTar(dir / "out.tar", dir / "ours"), 0);
    EXPECT_EQ(ReadFile(dir.path() / "ours" / c.path), c.name);
  }
}

// GNU tar and Python's tarfile read what the writer wrote: names (long and
// non-ASCII ones through pax), kinds, modes, sizes and contents; and the
// reader gives the source tree back.
TEST(TarWriter, GnuTarAndPythonReadTheArchive) {
  TempDir dir;
  const fs::path src = dir.path() / "src";
  const std::string e = "\xC3\xA9";  // two bytes
  // The 300 letters are cut into three components of 100. The leaf of 150 bytes does not fit the
  // name field and the folder of 156 is one too many for the prefix, so neither can be split and
  // both need the pax path.
  std::vector<std::pair<std::string, std::string>> files = {
      {"plain.txt", "plain"},
      {"x$&1$&y.txt", "colon"},
      {"sub/zero", ""},
      {"sub/block", std::string(512, 'b')},
      {"caf" + e + "/na\xC3\xAFve \xE2\x98\x83.txt", "utf8"},
      {std::string(300, 'L').insert(100, "/").insert(201, "/"), "long path"},
      {"long_leaf/" + std::string(150, 'l'), "leaf beyond the name field"},
      {std::string(156, 'p') + "/" + std::string(99, 'q'), "prefix beyond its field"},
      // Record lengths at the digit boundaries: "size=10" takes 11 bytes,
      // paths of 90/91 bytes 99/101, of 989/990 bytes 999/1001.
      {e + "ten", "0123456789"},
      {e + std::string(88, 'a'), "record of 99 bytes"},
      {e + std::string(89, 'a'), "record of 101 bytes"},
  };
  // Four folders of 200 bytes with their slashes make 804 bytes. With leaves of 185 and 186 bytes
  // the paths have 989 and 990, while the single components stay within what file systems accept.
  const std::string folders = std::string(200, 'a') + "/" + std::string(200, 'b') + "/" +
                              std::string(200, 'c') + "/" + std::string(200, 'd') + "/";
  files.push_back({folders + e + std::string(185 - 2, 'f'), "record of 999 bytes"});
  files.push_back({folders + e + std::string(186 - 2, 'f'), "record of 1001 bytes"});
  for (const auto& f : files) WriteFile(src / f.first, f.second);
  // A folder gets an entry only when it is empty, so "empty" and "sub" are absent from the
  // expected listing and two folder lines remain.
  fs::create_directories(src / "empty/nested");
  fs::create_directories(src / "sub/empty");

  Package(dir, src.string());
  std::vector<std::string> expected;
  for (const auto& f : files) {
    std::string name = f.first;
    quorvex::ReplaceAll(name, quorvex::kColonToken, ":");
    expected.push_back(FileLine(name, f.second));
  }
  expected.push_back(FolderLine("empty/nested"));
  expected.push_back(FolderLine("sub/empty"));
  // Both lists are sorted because the order is not at stake here. The count line is taken off
  // before that, or it would be sorted in among the members.
  std::sort(expected.begin(), expected.end());
  auto python = PythonListing(dir / "out.tar");
  ASSERT_FALSE(python.empty());
  EXPECT_EQ(python.back(), EndLine(files.size() + 2));
  python.pop_back();
  std::sort(python.begin(), python.end());
  EXPECT_EQ(python, expected);

  fs::create_directories(dir.path() / "gnu");
  GnuTar("-xf " + ShellQuote(dir / "out.tar") + " -C " + ShellQuote(dir / "gnu"));
  // GNU tar restores the colon, so its tree is mapped back before it can equal the source, which
  // has the token. Our own reader needs no mapping.
  EXPECT_EQ(MapNames(TreeListing(dir.path() / "gnu")), TreeListing(src));
  EXPECT_EQ(ExtractTar(dir / "out.tar", dir / "ours"), 0);
  EXPECT_EQ(TreeListing(dir.path() / "ours"), TreeListing(src));
}

TEST(TarWriter, PaxHeaderLaidOutAsDevicesDo) {
  TempDir dir;
  WriteFile(dir.path() / "src/dir/caf\xC3\xA9.txt", std::string(100, 'c'));
  const std::string tar = Package(dir, dir / "src");
  // The second record is 3 + 5 + 13 + 1 = 22 bytes, where the accented letter counts as two.
  // Together with the 12 of the first this gives 34, octal 42, which is the size field checked
  // below.
  const std::string records =
      "12 size=100\n"
      "22 path=dir/caf\xC3\xA9.txt\n";
  // The header is named after the last component alone, without "dir/". That takes 19 bytes and
  // the rest of the field is NUL.
  EXPECT_EQ(tar.substr(0, 100), "PaxHeader/caf\xC3\xA9.txt" + std::string(100 - 19, '\0'));
  EXPECT_EQ(tar[156], 'x');
  EXPECT_EQ(tar.substr(124, 12), std::string("00000000042\0", 12));
  EXPECT_EQ(tar.substr(257, 8), std::string("ustar\0"
                                            "00",
                                            8));
  EXPECT_EQ(tar.substr(512, records.size()), records);
  EXPECT_EQ(tar.substr(512 + records.size(), 512 - records.size()),
            std::string(512 - records.size(), '\0'));
  // The ustar header follows, with the name as it is.
  EXPECT_EQ(tar.substr(1024, 14), std::string("dir/caf\xC3\xA9.txt\0", 14));
  EXPECT_EQ(tar[1024 + 156], '0');
  EXPECT_EQ(tar.size(), 10240u);
}

// A file of 8 GiB or more: the pax record carries the size, the ustar field
// stays within its 12 bytes. Only headers are built, from a sparse file.
TEST(TarWriter, SizeBeyondElevenOctalDigitsGoesToPax) {
  TempDir dir;
  const std::string huge = dir / "src/huge";
  WriteFile(huge, "");
  // The file grows to 8 GiB as a hole, so it has a size but takes next to no space.
  fs::resize_file(huge, 8 * kGiB);
  TarEntry entry;
  quorvex::MakeTarHeader(dir / "src", huge, entry);
  ASSERT_TRUE(entry.extendedSize.has_value());
  EXPECT_EQ(*entry.extendedSize, 8 * kGiB);
  // 8 GiB is 2^33, a one and eleven zeros in octal, twelve digits. The field takes the first
  // eleven and a NUL, so it is no usable size and a reader has to go by the pax record.
  EXPECT_EQ(std::string(entry.header.data() + 124, 12), std::string("10000000000\0", 12));
  const std::string pax = quorvex::MakePaxHeader(entry);
  EXPECT_EQ(pax.substr(512, 35), std::string("19 size=8589934592\n"
                                             "13 path=huge\n"
                                             "\0\0\0",
                                             35));

  // Python reads the sizes from the headers of a sparse archive.
  const std::string tarPath = dir / "huge.tar";
  WriteFile(tarPath, pax + std::string(entry.header.data(), 512));
  // Room for the data and two end blocks is added as zeros, so Python finds a complete archive.
  fs::resize_file(tarPath, pax.size() + 512 + 8 * kGiB + 1024);
  EXPECT_EQ(PythonListing(tarPath, false),
            (std::vector<std::string>{"0\t600\t8589934592\t-\thuge", EndLine(1)}));
}

// Lost data never hides: an unreadable file and an unlistable folder still
// get their entries, but the result is -1 and the paths are logged.
TEST(TarWriter, UnreadableSourcesAreReported) {
  TempDir dir;
  const fs::path src = dir.path() / "src";
  // The names fix the order, with readable files before and after the two locked sources, so that
  // going on after a failure is tested as well.
  WriteFile(src / "a_ok.txt", "a");
  WriteFile(src / "b_locked.txt", std::string(700, 'b'));
  WriteFile(src / "c_unlisted/x", "x");
  WriteFile(src / "d_ok.txt", "d");
  fs::permissions(src / "b_locked.txt", fs::perms::none);
  fs::permissions(src / "c_unlisted", fs::perms::none);
  fs::create_directories(dir.path() / "w");
  // The archive is created under the changed user id, which needs a folder that user may write to.
  // The log is opened before the switch.
  fs::permissions(dir.path() / "w", fs::perms::all);
  const std::string logFile = dir / "w/log.txt";
  ASSERT_TRUE(quorvex::logging::InitLog(dir.path().u8string().c_str(), logFile.c_str()));
  {
    // The rights come back at the end of this block, so the reading of the log and the clean-up
    // run as before.
    Unprivileged as;
    if (as.failed()) GTEST_SKIP() << "cannot run as uid 65534 (seteuid failed, or Windows)";
    EXPECT_EQ(PackageToTar(src.string(), dir / "w/out.tar"), -1);
  }
  quorvex::logging::UninitLog();
  const std::string log = ReadFile(logFile);
  EXPECT_NE(log.find("[ERROR] PackageToTar: cannot open " + (src / "b_locked.txt").string()),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[ERROR] PackageToTar: cannot list " + (src / "c_unlisted").string()),
            std::string::npos)
      << log;
  // The locked file keeps its recorded size of 700, filled with zeros, so that the entries behind
  // it stay in place. The folder that cannot be listed is stored as an empty one.
  EXPECT_EQ(PythonListing(dir / "w/out.tar"),
            (std::vector<std::string>{
                FileLine("a_ok.txt", "a"), FileLine("b_locked.txt", std::string(700, '\0')),
                FolderLine("c_unlisted"), FileLine("d_ok.txt", "d"), EndLine(4)}));
}

// Sources that change between the walk and the copy keep the recorded size:
// a shrunk or removed one is completed with zeros and reported, a grown one
// is cut.
TEST(TarWriter, SourcesChangedAfterTheWalk) {
  struct Case {
    const char* name;
    void (*change)(const std::string& path);
    std::string expectedData;
    int expected;
  } cases[] = {
      {"unchanged", [](const std::string&) {}, std::string(100, 's'), 0},
      {"grown", [](const std::string& p) { WriteFile(p, std::string(150, 'g')); },
       std::string(100, 'g'), 0},
      {"shrunk", [](const std::string& p) { WriteFile(p, "0123456789"); },
       "0123456789" + std::string(90, '\0'), -1},
      {"removed", [](const std::string& p) { fs::remove(p); }, std::string(100, '\0'), -1},
      {"became_a_folder",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_directories(p + "/inner");
       },
       std::string(100, '\0'), -1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "src/f", std::string(100, 's'));
    std::vector<TarEntry> entries;
    // Collecting records the size of 100 bytes. The change comes between this and WriteTarEntry,
    // which opens the source again.
    EXPECT_TRUE(quorvex::CollectFolderEntries(dir / "src", entries));
    ASSERT_EQ(entries.size(), 1u);
    c.change(dir / "src/f");
    std::stringstream tar;
    EXPECT_EQ(quorvex::WriteTarEntry(entries[0], tar), c.expected) << c.name;
    const std::string bytes = tar.str();
    // One header and one data block in each case. The length must follow the recorded size and not
    // the source, or the next header would be out of place.
    ASSERT_EQ(bytes.size(), 1024u) << c.name;
    EXPECT_EQ(bytes.substr(512, 100), c.expectedData) << c.name;
  }
}

TEST(TarWriter, FailedWriteToTheTarFile) {
  TempDir dir;
  WriteFile(dir / "src/f", std::string(100000, 'f'));
  // The archive can be opened through this link but takes no data. The second call fails earlier,
  // as the folder for the archive does not exist.
  fs::create_symlink("/dev/full", dir.path() / "full.tar");
  EXPECT_EQ(PackageToTar(dir / "src", dir / "full.tar"), -1);
  EXPECT_EQ(PackageToTar(dir / "src", dir / "missing/x.tar"), -1);
  fs::remove(dir.path() / "full.tar");  // never let clean-up follow a link to a device
}

TEST(TarWriter, LinksBackIntoTheTreeAreNotWalkedAgain) {
  TempDir dir;
  const fs::path src = dir.path() / "src";
  WriteFile(src / "a/file", "f");
  // Relative targets start at the folder that holds the link, so both "a/up" and "self" lead to
  // src.
  fs::create_directory_symlink("..", src / "a/up");
  fs::create_directory_symlink(".", src / "self");
  fs::create_directory_symlink(dir.path(), src / "a/outside");  // holds src itself
  WriteFile(dir / "other.txt", "o");
  Package(dir, src.string());
  // "outside" is followed, which finds other.txt, but src is not entered a second time through it.
  // The skipped links leave no folder entries, and out.tar, which lies in the same folder, is not
  // listed either.
  EXPECT_EQ(Names(PythonListing(dir / "out.tar")),
            (std::vector<std::string>{"a/file", "a/outside/other.txt"}));
}

TEST(TarWriter, StopLeavesTheFirstEntryWithoutEndPadding) {
  TempDir dir;
  WriteFile(dir / "src/a", std::string(100, 'a'));
  WriteFile(dir / "src/b", "b");
  quorvex::RequestStop();
  const std::string tar = Package(dir, dir / "src", -4);
  // The entry under way is finished, one header and one data block. Neither b nor the closing
  // zeros follow, so the length tells a stopped archive from a finished one.
  ASSERT_EQ(tar.size(), 1024u);
  EXPECT_EQ(tar.substr(0, 2), std::string("a\0", 2));
}

TEST(TarWriter, ProgressEndsAtTheArchiveSize) {
  TempDir dir;
  WriteFile(dir / "src/a", std::string(70000, 'a'));
  // 120 bytes without a slash need a pax header, so the total has to count extended headers as
  // well as entries and closing zeros.
  WriteFile(dir / ("src/" + std::string(120, 'l')), "pax");
  fs::create_directories(dir.path() / "src/e");
  const std::string tar = Package(dir, dir / "src");
  std::int64_t done = 0, total = 0;
  EXPECT_EQ(quorvex::ProgressGet(&done, &total), quorvex::Phase::Archiving);
  EXPECT_EQ(total, static_cast<std::int64_t>(tar.size()));
  EXPECT_EQ(done, total);
}

// A round trip through a sparse file of 4.5 GiB: sizes and header offsets
// beyond 32 bits. Large on disk, so only when asked for.
TEST(TarLarge, RoundTripOfFourAndAHalfGiB) {
  const char* setting = std::getenv("QUORVEX_LARGE_TESTS");
  if (setting == nullptr || std::string(setting) != "1")
    GTEST_SKIP() << "4.5 GiB on disk: runs only with QUORVEX_LARGE_TESTS=1";
  TempDir dir;
  const std::uint64_t size = 4 * kGiB + kGiB / 2;
  // Real bytes at the start and a hole behind them: comparing the head at the end shows that the
  // data was copied, not just a file of the right size made.
  WriteFile(dir / "src/a_big", "head");
  fs::resize_file(dir.path() / "src/a_big", size);
  // The name sorts after a_big, which puts its header beyond 4 GiB in the archive.
  WriteFile(dir / "src/b_after", "after the big one");
  ASSERT_EQ(PackageToTar(dir / "src", dir / "out.tar"), 0);
  EXPECT_EQ(PythonListing(dir / "out.tar", false),
            (std::vector<std::string>{"0\t600\t" + std::to_string(size) + "\t-\ta_big",
                                      "0\t600\t17\t-\tb_after", EndLine(2)}));
  ASSERT_EQ(ExtractTar(dir / "out.tar", dir / "out"), 0);
  // The archive is no longer needed, and deleting it gives back its 4.5 GiB early.
  fs::remove(dir / "out.tar");
  EXPECT_EQ(fs::file_size(dir.path() / "out/a_big"), size);
  EXPECT_EQ(ReadFile(dir / "out/b_after"), "after the big one");
  std::ifstream big(dir / "out/a_big", std::ios::binary);
  char head[4];
  big.read(head, 4);
  EXPECT_EQ(std::string(head, 4), "head");
}

}  // namespace
