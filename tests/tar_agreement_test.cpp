// Every operation that reads a tar archive takes the same archives as valid:
// verify, list and extract of a backup that holds it, wrap of the archive
// itself, rewrap with a filter and merge of the backup. Each row is a small
// archive with one doubtful feature, built byte by byte here, and all six
// must give the row's answer; what the writing ones write lists as the
// input does.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "api/quorvex.h"
#include "support/test_support.h"

namespace {

using quorvex::test::TempDir;
using quorvex::test::WriteFile;

// ---- Archives built field by field -----------------------------------------

void PutOctal(std::string& block, std::size_t offset, std::size_t digits, unsigned long long v) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(digits), v);
  block.replace(offset, digits, text, digits);
}

// The checksum as the unsigned sum (what writers store today) or the signed
// one (what older writers stored).
void Seal(std::string& block, bool signedSum = false) {
  block.replace(148, 8, 8, ' ');
  long sum = 0;
  for (char c : block)
    sum +=
        signedSum ? static_cast<signed char>(c) : static_cast<long>(static_cast<unsigned char>(c));
  PutOctal(block, 148, 6, static_cast<unsigned long long>(sum));
  block[154] = '\0';
}

std::string Header(const std::string& name, char type, std::uint64_t size) {
  std::string block(512, '\0');
  block.replace(0, name.size(), name);
  PutOctal(block, 100, 7, 0644);
  PutOctal(block, 124, 11, size);
  PutOctal(block, 136, 11, 1600000000);
  block[156] = type;
  block.replace(257, 8,
                std::string("ustar\0"
                            "00",
                            8));
  Seal(block);
  return block;
}

std::string Padded(std::string data) {
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

std::string Member(const std::string& name, const std::string& data) {
  return Header(name, '0', data.size()) + Padded(data);
}

// "<length> key=value\n" with a length that counts itself.
std::string Record(const std::string& key, const std::string& value) {
  for (std::size_t length = 1;; ++length) {
    std::string r = std::to_string(length) + " " + key + "=" + value + "\n";
    if (r.size() == length) return r;
  }
}

std::string Extended(char type, const std::string& data) {
  return Header(type == 'x' ? "PaxHeader/x" : "././@LongLink", type, data.size()) + Padded(data);
}

const std::string kEnd(1024, '\0');

// ---- The operations ----------------------------------------------------------

struct Job {
  Job() : job(QuorvexJobCreate()) {}
  ~Job() { QuorvexJobDestroy(job); }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  QuorvexJob* job;
};

int QUORVEX_CALL CollectPath(void* ctx, const QuorvexEntry* e) {
  static_cast<std::vector<std::string>*>(ctx)->push_back(std::string(e->path) + " " +
                                                         std::to_string(e->size));
  return 0;
}

// The entries a backup lists (path and size), whatever the code.
std::vector<std::string> Listed(const std::string& backup) {
  Job job;
  std::vector<std::string> paths;
  QuorvexJobSetEntryCallback(job.job, CollectPath, &paths);
  QuorvexJobList(job.job, backup.c_str());
  return paths;
}

struct Operation {
  const char* name;
  // Runs on the archive (tar) and the backup holding it; out: what it
  // writes, or "" when it writes no backup.
  std::function<int(QuorvexJob*, const std::string& tar, const std::string& backup,
                    const std::string& out)>
      run;
  bool writesBackup;
};

const std::vector<Operation>& Operations() {
  static const std::vector<Operation> operations = {
      {"verify",
       [](QuorvexJob* j, const std::string&, const std::string& b, const std::string&) {
         return QuorvexJobVerify(j, b.c_str());
       },
       false},
      {"list",
       [](QuorvexJob* j, const std::string&, const std::string& b, const std::string&) {
         return QuorvexJobList(j, b.c_str());
       },
       false},
      {"extract",
       [](QuorvexJob* j, const std::string&, const std::string& b, const std::string& o) {
         return QuorvexJobExtract(j, b.c_str(), o.c_str());
       },
       false},
      {"wrap",
       [](QuorvexJob* j, const std::string& t, const std::string&, const std::string& o) {
         return QuorvexJobWrap(j, t.c_str(), o.c_str());
       },
       true},
      {"rewrap with a filter",
       [](QuorvexJob* j, const std::string&, const std::string& b, const std::string& o) {
         // An exclude that leaves every entry in: the entries are read one
         // by one, not copied as one body.
         QuorvexJobSetString(j, QUORVEX_OPT_EXCLUDE, "no/such/entry");
         return QuorvexJobRewrap(j, b.c_str(), o.c_str());
       },
       true},
      {"merge",
       [](QuorvexJob* j, const std::string&, const std::string& b, const std::string& o) {
         const char* const in[] = {b.c_str()};
         return QuorvexJobMerge(j, in, 1, o.c_str());
       },
       true},
  };
  return operations;
}

TEST(TarAgreement, EveryOperationGivesTheSameAnswer) {
  const std::string a = Member("apps/com.a/_manifest", "manifest");
  const std::string b = Member("apps/com.a/f/b.txt", "bee");

  // Bytes of 0x80 and above in the header make the two sums differ.
  // First, so that wrap's look at the first header meets it.
  std::string signedHeader = Header("shared/0/caf\xC3\xA9.txt", '0', 4);
  Seal(signedHeader, true);
  const std::string signedSum = signedHeader + Padded("cafe");

  std::string noMagic = Header("apps/com.a/f/v7.txt", '0', 2);
  noMagic.replace(257, 8, 8, '\0');  // a v7 header: no magic, the checksum is good
  Seal(noMagic);

  std::string sizeJunk = Header("apps/com.a/f/junk.txt", '0', 3);
  sizeJunk[134] = 'x';  // "0000000000x": the size field does not read
  Seal(sizeJunk);

  std::string checksumJunk = b.substr(0, 512);
  checksumJunk[155] = 'x';  // after the digits and their NUL

  const std::string longName = "apps/com.a/f/" + std::string(150, 'n');

  struct Row {
    const char* name;
    std::string tar;
    int code;  // every operation's answer
  };
  const std::vector<Row> rows = {
      {"whole archive", a + b + kEnd, QUORVEX_JOB_OK},
      {"signed checksum", signedSum + a + kEnd, QUORVEX_JOB_OK},
      {"GNU long name", a + Extended('L', longName + '\0') + Member("cut", "long") + kEnd,
       QUORVEX_JOB_OK},
      {"pax path and size",
       a + Extended('x', Record("size", "3") + Record("path", longName)) + Header("cut", '0', 999) +
           Padded("pax") + kEnd,
       QUORVEX_JOB_OK},
      {"no ustar magic", a + noMagic + Padded("v7") + b + kEnd, QUORVEX_JOB_DAMAGED},
      {"pax size with a plus sign",
       a + Extended('x', Record("size", "+5")) + Member("apps/com.a/f/p", "plus!") + kEnd,
       QUORVEX_JOB_DAMAGED},
      {"pax size of minus one",
       a + Extended('x', Record("size", "-1")) + Member("apps/com.a/f/m", "m") + kEnd,
       QUORVEX_JOB_DAMAGED},
      {"pax size beyond 64 bits",
       a + Extended('x', Record("size", "18446744073709551616")) + Member("apps/com.a/f/o", "o") +
           kEnd,
       QUORVEX_JOB_DAMAGED},
      {"size field with junk", a + sizeJunk + Padded("abc") + kEnd, QUORVEX_JOB_DAMAGED},
      {"checksum field with junk", a + checksumJunk + Padded("bee") + kEnd, QUORVEX_JOB_DAMAGED},
      {"extended header without its entry", a + Extended('x', Record("path", "q")) + kEnd,
       QUORVEX_JOB_DAMAGED},
      {"ends inside an entry's data", a + Header("apps/com.a/f/cut", '0', 5000) + "only this",
       QUORVEX_JOB_DAMAGED},
      // The entry is refused; the others are kept.
      {"extended header over 64 KiB",
       a + Extended('x', Record("path", std::string(70000, 'p'))) + Member("long", "x") + b + kEnd,
       QUORVEX_JOB_UNSAFE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string tar = dir / "in.tar";
    const std::string backup = dir / "in.ab";
    WriteFile(tar, row.tar);
    WriteFile(backup, "ANDROID BACKUP\n5\n0\nnone\n" + row.tar);
    const std::vector<std::string> entries = Listed(backup);
    for (const Operation& op : Operations()) {
      SCOPED_TRACE(op.name);
      Job job;
      const std::string out = dir / (std::string(op.name) + ".out");
      EXPECT_EQ(op.run(job.job, tar, backup, out), row.code) << QuorvexJobMessage(job.job);
      if (!op.writesBackup) continue;
      if (row.code == QUORVEX_JOB_DAMAGED) {
        EXPECT_FALSE(std::filesystem::exists(out));
      } else {
        EXPECT_EQ(Listed(out), entries);
      }
    }
  }
}

}  // namespace
