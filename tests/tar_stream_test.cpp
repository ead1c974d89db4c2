// The streaming tar parser against Python's tarfile, its damage rules and
// its raw-copy mode, and the codec's fields, checksums and pax records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "job/job_error.h"
#include "stream/stream.h"
#include "support/test_support.h"
#include "tar/tar_codec.h"
#include "tar/tar_stream_reader.h"

namespace {

using quorvex::job::Code;
using quorvex::job::JobError;
using quorvex::tar::EntryType;
using quorvex::tar::TarStreamEntry;
using quorvex::tar::TarStreamReader;
using quorvex::test::ShellQuote;
using quorvex::test::TempDir;

// A string read back in pieces of at most `piece` bytes, so that the
// parser meets short reads.
class StringSource : public quorvex::stream::Source {
 public:
  StringSource(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
  // A call gives the smallest of the caller's size, piece_ and what is left. Once the string is
  // used up that is 0, which is how the parser learns that the input has ended, so a piece_ of 0
  // would look like an empty archive.
  std::size_t Read(std::uint8_t* buffer, std::size_t size) override {
    const std::size_t n = std::min({size, piece_, data_.size() - pos_});
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// Turns an entry's kind back into the digit tar stores for it, for the first column of a listing.
// Kinds outside the four named here show their raw typeflag.
char TypeChar(const TarStreamEntry& e) {
  switch (e.type) {
    case EntryType::Folder:
      return '5';
    case EntryType::Symlink:
      return '2';
    case EntryType::HardLink:
      return '1';
    case EntryType::File:
      return '0';
    default:
      return e.typeflag;
  }
}

// What one pass over an archive gave, kept even if an exception ended it. handedOn can be one more
// than lines.size(): an entry is counted when its header arrives but gets its line after its data
// was read. An archive cut inside the data of its first entry gives handedOn 1 and no lines.
struct Walk {
  std::vector<std::string> lines;  // as tests/tools/tar_fixture.py prints them
  std::size_t handedOn = 0;        // entries whose header came out
  Code code = Code::Ok;
  std::string message;
};

std::string Octal(unsigned v) {
  // An unsigned of 32 bits needs at most 11 octal digits and the NUL, so 16 bytes hold it.
  char text[16];
  std::snprintf(text, sizeof(text), "%o", v);
  return text;
}

// Reads an archive to its end or to the first JobError and returns what it had by then. No damage
// handler is set here, so a finding comes out as an exception, whose code and text go into the
// Walk.
Walk WalkArchive(const std::string& archive, std::size_t piece = 1 << 20) {
  Walk walk;
  StringSource source(archive, piece);
  TarStreamReader reader(source);
  TarStreamEntry entry;
  try {
    while (reader.Next(entry)) {
      // Counted before the data is read, so that an entry whose data turns out to be cut short
      // still counts as handed on.
      ++walk.handedOn;
      std::string data;
      // 700 is no multiple of the 512-byte block, so reads stop in the middle of blocks and the
      // last one has to stop at the entry's size, before its padding.
      std::uint8_t buffer[700];
      for (std::size_t n; (n = reader.ReadData(buffer, sizeof(buffer))) != 0;)
        data.append(reinterpret_cast<const char*>(buffer), n);
      std::string name = entry.path;
      // tarfile lists folders without the slash that ends their stored name, so it is taken off
      // here. One character is kept, so that "/" does not become empty.
      if (entry.type == EntryType::Folder)
        while (name.size() > 1 && name.back() == '/') name.pop_back();
      const bool file = entry.type == EntryType::File;
      // The columns are kind, octal mode, size, mtime, hash of the data, link target and name,
      // then "failed" for an entry with a failure. A target is shown for symlinks alone, so that
      // of a hard link is not compared.
      walk.lines.push_back(std::string(1, TypeChar(entry)) + "\t" + Octal(entry.mode) + "\t" +
                           std::to_string(entry.size) + "\t" + std::to_string(entry.mtime) + "\t" +
                           (file ? quorvex::test::Sha256Hex(data) : "-") + "\t" +
                           (entry.type == EntryType::Symlink ? entry.linkTarget : "") + "\t" +
                           name + (entry.failure.empty() ? "" : "\tfailed"));
    }
  } catch (const JobError& e) {
    walk.code = e.code();
    walk.message = e.what();
  }
  return walk;
}

// Splits at newlines. A newline at the very end adds no empty line, but an empty line inside is
// kept: "a\n\n" gives "a" and "". Text without a final newline still gives its last line, as
// substr stops at the end of the string.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Writes an archive with Python's tarfile and returns it with tarfile's
// own listing of it (the run of the tool, for QUORVEX_REQUIRE_SUCCESS).
quorvex::test::ExternalRun MakeFixture(const std::string& format, const TempDir& dir,
                                       std::string& archive, std::vector<std::string>& listing) {
  const std::string path = dir / (format + ".tar");
  quorvex::test::ExternalRun run =
      quorvex::test::RunPythonTool("tar_fixture.py", format + " " + ShellQuote(path));
  // After a failed run archive and listing keep their old values. The run is returned so that the
  // caller's macro can judge it before they are used.
  if (!run.Succeeded()) return run;
  archive = quorvex::test::ReadFile(path);
  listing = Lines(run.output);
  return run;
}

TEST(TarStream, ReadsWhatTarfileWrote) {
  for (const char* format : {"ustar", "gnu", "pax"}) {
    SCOPED_TRACE(format);
    TempDir dir;
    std::string archive;
    std::vector<std::string> expected;
    QUORVEX_REQUIRE_SUCCESS(MakeFixture(format, dir, archive, expected));
    // 7 does not divide 512 (73 pieces leave one byte over), so headers arrive in fragments that
    // start at shifting places. Both ways of reading must give the same listing.
    for (std::size_t piece : {std::size_t{1} << 20, std::size_t{7}}) {
      const Walk walk = WalkArchive(archive, piece);
      EXPECT_EQ(walk.code, Code::Ok) << walk.message;
      EXPECT_EQ(walk.lines, expected);
    }
  }
}

// --- Hand-made headers ------------------------------------------------------

void PutOctal(std::string& block, std::size_t offset, std::size_t length, std::uint64_t value) {
  // Fills length - 1 bytes with octal digits, the lowest digit last and zeros in front, then a
  // NUL: the value 0644 in a field of 8 becomes "0000644" and a NUL. Higher digits that do not fit
  // are dropped.
  std::string digits(length - 1, '0');
  for (std::size_t i = length - 1; i-- > 0; value >>= 3)
    digits[i] = static_cast<char>('0' + (value & 7));
  block.replace(offset, length - 1, digits);
  block[offset + length - 1] = '\0';
}

// The checksum GNU tar writes (unsigned), or the signed sum old tars wrote.
void Seal(std::string& block, bool signedSum = false) {
  // The sum is taken with the checksum field itself read as eight spaces, so these must be in
  // place before the loop. Call Seal after the last change to a header, since a later one makes
  // the stored sum wrong.
  block.replace(148, 8, "        ");
  long sum = 0;
  for (char c : block)
    sum += signedSum ? static_cast<signed char>(c) : static_cast<unsigned char>(c);
  // A length of 7 gives six digits at 148 to 153 and a NUL at 154; the space at 155 completes the
  // field.
  PutOctal(block, 148, 7, static_cast<std::uint64_t>(sum));
  block[155] = ' ';
}

// Builds one sealed ustar block with an empty prefix. The name has to fit the 100 bytes of its
// field, because a longer one would run into the mode field behind it. Tests that alter a field
// afterwards seal the block again, unless a wrong sum is what they want.
std::string Header(const std::string& name, char type, std::uint64_t size) {
  std::string block(512, '\0');
  block.replace(0, name.size(), name);
  PutOctal(block, 100, 8, 0644);
  PutOctal(block, 108, 8, 0);
  PutOctal(block, 116, 8, 0);
  PutOctal(block, 124, 12, size);
  PutOctal(block, 136, 12, 1600000000);
  block[156] = type;
  // The literal is split because "\000" would be read as a single octal escape. The length of 8 is
  // given since the text holds a NUL.
  block.replace(257, 8,
                std::string("ustar\0"
                            "00",
                            8));
  Seal(block);
  return block;
}

std::string Data(std::size_t size, char fill = 'd') {
  // Rounds up to whole blocks of 512 with NUL padding: 10 bytes become 512, 600 become 1024 and 0
  // stay 0, so an empty entry has no data block.
  std::string data(size, fill);
  data.resize((size + 511) / 512 * 512, '\0');
  return data;
}

// The offsets in the tests below add up from these sizes: Entry("a", 600) takes 1536 bytes,
// Entry("b", 10) takes 1024 and Entry("c", 0) is its header alone, 512.
std::string Entry(const std::string& name, std::size_t size) {
  return Header(name, '0', size) + Data(size);
}

// Two zero blocks, the regular end of an archive. The first 512 bytes serve as a lone zero block.
const std::string kZeros(1024, '\0');

// "<length> key=value\n" with a length that counts itself.
std::string Record(const std::string& key, const std::string& value) {
  // The length includes its own digits, so it is found by trying. For "size" and "+5" the rest
  // takes 9 bytes: 10 would need 11 bytes in total and is passed over, while 11 fits and gives "11
  // size=+5\n".
  for (std::size_t length = 1;; ++length) {
    std::string r = std::to_string(length) + " " + key + "=" + value + "\n";
    if (r.size() == length) return r;
  }
}

TEST(TarStream, DamageTable) {
  const std::string a = Entry("a", 600);
  const std::string b = Entry("b", 10);
  std::string badChecksum = Header("b", '0', 10);
  badChecksum[0] = 'c';  // the stored sum no longer matches
  std::string hugeSize = Header("b", '0', 0);
  // Base-256 size of 2^40 bytes: far past the archive.
  hugeSize.replace(124, 12, std::string("\x80\0\0\0\0\0\0\x01\0\0\0\0", 12));
  // Sealed again, so that the size is the one thing out of order and the header itself is
  // accepted.
  Seal(hugeSize);
  // Each byte of 0xE9 counts 233 unsigned but -23 signed, so the two sums differ by 512 and the
  // header passes only if the signed one is tried as well.
  std::string signedSum = Header("b\xe9\xe9", '0', 10);
  Seal(signedSum, true);
  // The record is well formed, 12 bytes long, and overrides the size of the entry after it: 999
  // bytes are announced where one data block follows.
  const std::string paxRecord = "12 size=999\n";
  const std::string pax = Header("PaxHeader/b", 'x', paxRecord.size()) + paxRecord +
                          std::string(512 - paxRecord.size(), '\0');
  // Gives a pax header whose one record sets the size to the given text, padded to a block. The
  // entry it applies to has to be appended after it.
  const auto paxSize = [](const std::string& value) {
    const std::string record = Record("size", value);
    return Header("PaxHeader/b", 'x', record.size()) + record +
           std::string(Data(record.size()).size() - record.size(), '\0');
  };

  struct Row {
    const char* name;
    std::string archive;
    std::size_t entries;  // handed on before the end or the damage
    Code code;
  };
  // An entry whose header can be read is handed on even if its size reaches past the end; the
  // damage then shows while its data is read, which is why such rows expect 2. Where the size
  // itself cannot be read, the count stays at 1. Thus 2^64 - 1 gives 2 and 2^64 gives 1.
  const std::vector<Row> rows = {
      {"whole with end blocks", a + b + kZeros, 2, Code::Ok},
      {"ends cleanly without end blocks", a + b, 2, Code::Ok},
      {"single zero block ends it", a + kZeros.substr(0, 512), 1, Code::Ok},
      {"empty archive", "", 0, Code::Ok},
      {"ends inside a header", a + b.substr(0, 300), 1, Code::Damaged},
      {"ends inside the data", a.substr(0, 512 + 100), 1, Code::Damaged},
      {"ends inside the padding", a.substr(0, 512 + 700), 1, Code::Damaged},
      {"garbage block", a + std::string(512, 'g') + b, 1, Code::Damaged},
      {"wrong checksum", a + badChecksum + Data(10), 1, Code::Damaged},
      {"no ustar magic", a + Header("b", '0', 10).replace(257, 5, "xxxxx") + Data(10), 1,
       Code::Damaged},
      {"base-256 size past the end", a + hugeSize + Data(10), 2, Code::Damaged},
      {"pax size past the end", a + pax + Entry("b", 10), 2, Code::Damaged},
      {"signed checksum accepted", a + signedSum + Data(10) + kZeros, 2, Code::Ok},
      {"ends after an extended header", a + Header("././@LongLink", 'L', 2) + Data(2), 1,
       Code::Damaged},
      // Where the next header lies is unknown: damage, not an entry refused.
      {"pax size with a plus sign", a + paxSize("+5") + Entry("b", 5), 1, Code::Damaged},
      {"pax size of minus one", a + paxSize("-1") + Entry("b", 5), 1, Code::Damaged},
      {"pax size beyond 64 bits", a + paxSize("18446744073709551616") + Entry("b", 5), 1,
       Code::Damaged},
      {"pax size of 64 bits read", a + paxSize("18446744073709551615") + Entry("b", 5), 2,
       Code::Damaged},
      {"empty pax size withdraws it", a + paxSize("") + Entry("b", 10) + kZeros, 2, Code::Ok},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Walk walk = WalkArchive(row.archive);
    EXPECT_EQ(walk.code, row.code) << walk.message;
    // The count is checked together with the code, as damage must not cost the entries in front of
    // it.
    EXPECT_EQ(walk.handedOn, row.entries);
  }
}

// A zero block is the end only when a second follows (or the input ends):
// the entries after a lone one are read on, and what follows the end is
// padding when it is zeros and damage otherwise. Each finding is reported
// once everything readable was handed on.
TEST(TarStream, WhatFollowsAZeroBlock) {
  // The offsets in the findings follow from the sizes: a ends at 1536, a with two zero blocks at
  // 2560, and a, one zero block and b at 3072.
  const std::string a = Entry("a", 600);
  const std::string b = Entry("b", 10);
  const std::string c = Entry("c", 0);
  const std::string zero(512, '\0');
  // 1234 is no multiple of 512, so the garbage also ends inside a block, and the finding has to
  // give its exact length. It begins with the first line of an Android backup rather than with a
  // tar header.
  std::string garbage(1234, 'g');
  garbage.replace(0, 15, "ANDROID BACKUP\n");
  struct Row {
    const char* name;
    std::string archive;
    std::vector<std::string> paths;  // handed on
    std::vector<std::string> said;   // the findings, in order
  };
  const std::vector<Row> rows = {
      {"zeros after the end are padding", a + kZeros + std::string(10240, '\0'), {"a"}, {}},
      {"a zero block at the input's end", a + b + zero, {"a", "b"}, {}},
      {"a short zero tail after the end", a + kZeros + std::string(100, '\0'), {"a"}, {}},
      {"a zeroed header",
       a + zero + b + c + kZeros,
       {"a", "b", "c"},
       {"a zero block where a header belongs (archive offset 1536)"}},
      {"two zeroed headers",
       a + zero + b + zero + c + kZeros,
       {"a", "b", "c"},
       {"a zero block where a header belongs (archive offset 1536)",
        "a zero block where a header belongs (archive offset 3072)"}},
      {"entries after the end",
       a + kZeros + b + c + kZeros,
       {"a"},
       {"2 entries after the end of the archive (archive offset 2560)"}},
      {"bytes after the end",
       a + kZeros + garbage,
       {"a"},
       {"1,234 bytes after the end of the archive (archive offset 2560)"}},
      {"an entry, then bytes after the end",
       a + kZeros + b + garbage,
       {"a"},
       {"1 entry after the end of the archive (archive offset 2560)",
        "1,234 bytes after the end of the archive (archive offset 3584)"}},
      {"bytes after a zero block",
       a + zero + garbage,
       {"a"},
       {"1,234 bytes after the end of the archive (archive offset 2048)"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (std::size_t piece : {std::size_t{1} << 20, std::size_t{7}}) {
      StringSource source(row.archive, piece);
      TarStreamReader reader(source);
      std::vector<std::string> said;
      // With a handler set, findings are collected and Next goes on to the end and returns false;
      // nothing is thrown.
      reader.SetDamageHandler([&](const std::string& m) { said.push_back(m); });
      std::vector<std::string> paths;
      TarStreamEntry entry;
      while (reader.Next(entry)) paths.push_back(entry.path);
      EXPECT_EQ(paths, row.paths);
      std::vector<std::string> want;
      // The table leaves out the prefix that the findings share.
      for (const std::string& s : row.said) want.push_back("damaged archive: " + s);
      EXPECT_EQ(said, want);
      // The reader must have consumed what lies behind the end blocks too, down to the last byte.
      EXPECT_EQ(reader.offset(), row.archive.size());
      // Without a handler the first finding is raised at the end.
      const Walk walk = WalkArchive(row.archive, piece);
      EXPECT_EQ(walk.handedOn, row.paths.size());
      // The same archive without a handler: the entries still come out first, then the first
      // finding is the exception's text.
      EXPECT_EQ(walk.code, want.empty() ? Code::Ok : Code::Damaged);
      EXPECT_EQ(walk.message, want.empty() ? "" : want.front());
    }
  }
}

// A malformed pax record fails the entry it belongs to as damage, and the
// entries after it are read on.
TEST(TarStream, MalformedPaxRecordIsDamageOfItsEntry) {
  // The record is 16 bytes long but claims 99, so its path is not usable and the entry keeps the
  // name from its own header.
  const std::string bad = "99 path=carrier\n";  // its length runs past the data
  const std::string archive = Entry("first", 3) + Header("PaxHeader/carrier", 'x', bad.size()) +
                              Data(0) + bad + std::string(512 - bad.size(), '\0') +
                              Entry("carrier", 4) + Entry("after", 5) + kZeros;
  StringSource source(archive, 1 << 20);
  TarStreamReader reader(source);
  TarStreamEntry entry;
  // Next must return normally for the bad entry: the trouble is in its failure text, with
  // failureDamaged telling damage from a refusal. An exception would end this test.
  std::vector<std::string> seen;
  while (reader.Next(entry))
    seen.push_back(entry.path + (entry.failure.empty()  ? ""
                                 : entry.failureDamaged ? " damaged"
                                                        : " refused"));
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "carrier damaged", "after"}));
}

TEST(TarStream, ExtendedNamesOver64KiBFailTheirEntryOnly) {
  for (char type : {'L', 'x'}) {
    SCOPED_TRACE(type);
    // One byte more than the limit, so that the long name of type 'L' is just too large to be
    // read.
    const std::size_t size = quorvex::kTarMaxExtendedSize + 1;
    std::string record;
    if (type == 'x') {
      // "<len> path=<name>\n" with the length counting itself.
      const std::string body = " path=" + std::string(size, 'p') + "\n";
      record = std::to_string(body.size() + 6) + body;
    } else {
      record = std::string(size, 'p');
    }
    const std::string archive =
        Header("long", type, record.size()) +
        Data(0).append(record).append(Data(record.size()).size() - record.size(), '\0') +
        Entry("victim", 5) + Entry("next", 3) + kZeros;
    const Walk walk = WalkArchive(archive);
    // The archive as a whole counts as undamaged: the oversized header is skipped by its size, the
    // entry after it carries the failure and the next one is unaffected.
    EXPECT_EQ(walk.code, Code::Ok) << walk.message;
    ASSERT_EQ(walk.lines.size(), 2u);
    EXPECT_NE(walk.lines[0].find("\tfailed"), std::string::npos);
    EXPECT_NE(walk.lines[1].find("\tnext"), std::string::npos);
    EXPECT_EQ(walk.lines[1].find("\tfailed"), std::string::npos);
  }
}

TEST(TarStream, NumberFields) {
  struct Row {
    const char* name;
    std::string field;
    bool ok;
    std::int64_t value;
  };
  // Fields are built with an explicit length of 12 because they contain NULs. Octal digits may
  // fill the whole field without a terminator: twelve sevens give 2^36 - 1. In base-256 a first
  // byte of 0xFF marks a negative number, and values that do not fit the signed 64-bit result are
  // refused.
  const std::vector<Row> rows = {
      {"octal with NUL", std::string("00000001750\0", 12), true, 01750},
      {"octal with blanks", std::string("  1750 \0\0\0\0\0", 12), true, 01750},
      {"empty", std::string(12, '\0'), true, 0},
      {"base-256 positive", std::string("\x80\0\0\0\0\0\0\0\0\0\x01\x02", 12), true, 0x102},
      {"base-256 minus one", std::string(12, '\xff'), true, -1},
      {"junk after digits", std::string("0017x0\0\0\0\0\0\0", 12), false, 0},
      {"octal beyond 64 bits", std::string("777777777777", 12) + "", true, 0777777777777},
      {"base-256 largest", std::string("\x80\0\0\0\x7f\xff\xff\xff\xff\xff\xff\xff", 12), true,
       INT64_MAX},
      {"base-256 beyond 63 bits", std::string("\x80\0\0\0\x80\0\0\0\0\0\0\0", 12), false, 0},
      {"base-256 minus 2^64", std::string("\xff\xff\xff\xff\0\0\0\0\0\0\0\0", 12), false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::int64_t value = 0;
    const bool ok = quorvex::ParseTarSignedNumber(row.field.data(), row.field.size(), value);
    EXPECT_EQ(ok, row.ok);
    // On a refusal the value is left unchecked; the return value is what counts.
    if (ok) {
      EXPECT_EQ(value, row.value);
    }
  }
}

// The header checksum: either sum, the field's digits after optional
// spaces and then NUL bytes or spaces to its end.
TEST(TarCodec, ChecksumForms) {
  const std::string plain = Header("plain", '0', 0);
  std::string high = Header("caf\xc3\xa9", '0', 0);
  Seal(high, true);
  // Replaces the 8 bytes of the checksum field in a copy and does not seal it. The sum treats that
  // field as spaces, so the stored text changes while the expected sum stays the same.
  const auto withField = [](std::string block, const std::string& field) {
    return block.replace(148, 8, field);
  };
  // The six octal digits Seal wrote, for rows that keep the right number and vary what surrounds
  // it.
  const auto digits = [&](const std::string& block) { return block.substr(148, 6); };
  struct Row {
    const char* name;
    std::string block;
    bool matches;
  };
  // In the row with leading spaces the first two digits give way to blanks. This keeps the value
  // because the sum of this header is below 4096 and so has zeros there.
  const std::vector<Row> rows = {
      {"unsigned sum", plain, true},
      {"signed sum", high, true},
      {"signed sum taken as unsigned fails",
       [&] {
         std::string b = high;
         // Stores the unsigned sum, which is 512 above the signed one for this name with its two
         // high bytes. Raising the first letter then moves both sums by one, and neither meets the
         // stored value.
         Seal(b);
         b[0] = 'd';  // 'c' + 1 with the sum of 'c': no longer either
         return b;
       }(),
       false},
      {"leading spaces", withField(plain, "  " + digits(plain).substr(2) + std::string("\0 ", 2)),
       true},
      {"digits then spaces", withField(plain, digits(plain) + "  "), true},
      {"no digits", withField(plain, "        "), false},
      {"junk after the terminator", withField(plain, digits(plain) + std::string("\0x", 2)), false},
      {"leading tab", withField(plain, "\t" + digits(plain).substr(1) + std::string("\0 ", 2)),
       false},
      {"base-256 marker", withField(plain, std::string("\x80\0\0\0\0\0\0\0", 8)), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    quorvex::TarHeader header;
    std::memcpy(header.data(), row.block.data(), header.size());
    EXPECT_EQ(quorvex::TarChecksumMatches(header), row.matches);
  }
}

TEST(TarCodec, PaxDecimalsAndRecords) {
  struct Number {
    const char* text;
    bool ok;
    std::uint64_t value;
  };
  // The whole text has to be decimal digits, at least one of them, with a value up to 2^64 - 1.
  // Signs, blanks and other bases are refused.
  const std::vector<Number> numbers = {
      {"5", true, 5},
      {"0", true, 0},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"+5", false, 0},
      {"-1", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"", false, 0},
      {"0x10", false, 0},
  };
  for (const Number& n : numbers) {
    SCOPED_TRACE(n.text);
    // 7 is a marker: a refused text must leave the output as it was.
    std::uint64_t value = 7;
    EXPECT_EQ(quorvex::ParsePaxDecimal(n.text, value), n.ok);
    EXPECT_EQ(value, n.ok ? n.value : 7u);
  }

  // Records up to the first that does not frame.
  struct Records {
    const char* name;
    std::string data;
    std::vector<std::string> read;  // "key=value"
    bool malformed;
  };
  // The length alone frames a record, so a value may hold newlines, and the key ends at the first
  // equals sign. "5 path=abc" is cut after "5 pat", where no newline stands; "11 path=ab" is one
  // byte short of its length; "9 pathab" frames correctly but has no equals sign.
  const std::vector<Records> tables = {
      {"two records", Record("path", "a/b") + Record("size", "12"), {"path=a/b", "size=12"}, false},
      {"empty value", Record("path", ""), {"path="}, false},
      {"value with = and newline", Record("k", "x=\ny"), {"k=x=\ny"}, false},
      {"length too long", Record("path", "a") + "99 size=1\n", {"path=a"}, true},
      {"length too short", "5 path=abc\n", {}, true},
      {"length with a sign", "+11 path=a\n", {}, true},
      {"no newline at the end", std::string("11 path=ab"), {}, true},
      {"no equals sign", "9 pathab\n", {}, true},
  };
  for (const Records& t : tables) {
    SCOPED_TRACE(t.name);
    quorvex::PaxRecordReader reader(t.data);
    std::vector<std::string> read;
    std::string_view key;
    std::string_view value;
    while (reader.Next(key, value)) read.push_back(std::string(key) + "=" + std::string(value));
    EXPECT_EQ(read, t.read);
    // Next returns false both at a proper end and at a bad record; malformed() tells the two
    // apart. Records read before the bad one stay valid.
    EXPECT_EQ(reader.malformed(), t.malformed);
  }
  // The writer's records, across the lengths where the digits grow.
  for (std::size_t n = 0; n < 1000; ++n)
    ASSERT_EQ(quorvex::MakePaxRecord("path", std::string(n, 'p')),
              Record("path", std::string(n, 'p')));
}

// Raw-copy mode hands on every byte of each entry as stored: its extended
// headers, its header, its data and its padding (whatever its bytes), so
// that the entries put back together are the archive up to its end blocks.
TEST(TarStream, RawCopyGivesTheStoredBytes) {
  std::string padded = Entry("pad", 3);
  padded[512 + 3] = 'x';  // padding that is not zero
  // The path is 152 bytes long and the mtime has a fraction, so the entry's real name exists in
  // the extended header alone.
  const std::string pax = Record("path", "p/" + std::string(150, 'q')) + Record("mtime", "12.5");
  // The symlink has two extended headers in front, 'L' for its name and 'K' for its target. The
  // filler data makes that name "ddddd", which replaces "ln" in the expected paths.
  const std::string archive = Entry("a", 600) + padded + Header("PaxHeader/x", 'x', pax.size()) +
                              pax + std::string(Data(pax.size()).size() - pax.size(), '\0') +
                              Entry("cut", 2) + Header("././@LongLink", 'L', 5) + Data(5) +
                              Header("././@LongLink", 'K', 7) + Data(7) + Header("ln", '2', 0) +
                              Header("folder/", '5', 0) + Entry("last", 1024);
  for (std::size_t piece : {std::size_t{1} << 20, std::size_t{7}}) {
    SCOPED_TRACE(piece);
    StringSource source(archive + kZeros, piece);
    TarStreamReader reader(source, TarStreamReader::Mode::RawCopy);
    TarStreamEntry entry;
    std::string copied;
    std::vector<std::string> paths;
    while (reader.Next(entry)) {
      // Here headerOffset points at the first extended header of an entry, not at its own header,
      // so it equals the bytes copied so far.
      EXPECT_EQ(entry.headerOffset, copied.size());
      EXPECT_TRUE(entry.failure.empty()) << entry.failure;
      paths.push_back(entry.path);
      // The headers have to be taken before the data to keep the stored order. ReadRawData then
      // gives data and padding together, unlike ReadData, which stops at the size.
      copied += reader.rawHeaders();
      std::uint8_t buffer[300];
      for (std::size_t n; (n = reader.ReadRawData(buffer, sizeof buffer)) != 0;)
        copied.append(reinterpret_cast<const char*>(buffer), n);
    }
    // Compared as a plain truth value, so a mismatch does not print kilobytes of binary data. The
    // end blocks were in the source but belong to no entry, so they are absent from the copy.
    EXPECT_TRUE(copied == archive);
    EXPECT_EQ(paths, (std::vector<std::string>{"a", "pad", "p/" + std::string(150, 'q'), "ddddd",
                                               "folder/", "last"}));
  }
}

}  // namespace
