// The engine's reading operations through the job API, against GNU tar,
// Python's zlib and tarfile, openssl and the real device samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/engine.h"
#include "api/engine_options.h"
#include "api/quorvex.h"
#include "platform/platform.h"
#include "support/test_support.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

using quorvex::test::ExternalRun;
using quorvex::test::ReadFile;
using quorvex::test::RunCommand;
using quorvex::test::RunExternal;
using quorvex::test::RunPythonTool;
using quorvex::test::SamplesDir;
using quorvex::test::ShellQuote;
using quorvex::test::TempDir;
using quorvex::test::TreeListing;
using quorvex::test::WriteFile;

// A job handle that goes away with the test.
struct Job {
  Job() : job(QuorvexJobCreate()) {}
  ~Job() { QuorvexJobDestroy(job); }
  QuorvexJob* job;
  // The length goes with the pointer, so a password may hold a zero byte. ASSERT_EQ needs a void
  // function, and when it fails it leaves this method alone; the calling test runs on.
  void Password(const std::string& p) {
    ASSERT_EQ(QuorvexJobSetBytes(job, QUORVEX_OPT_PASSWORD, p.data(), p.size()), QUORVEX_JOB_OK);
  }
};

// The archive inside a backup, decoded by Python's zlib and openssl. The
// runs of the outside tools are for QUORVEX_REQUIRE_SUCCESS.
ExternalRun DecodeIndependently(const std::string& backup, const std::string& tar,
                                const std::string& password) {
  // An empty password leaves the option out of the command. Only with a password is openssl named
  // as a further tool the run depends on.
  std::string args = "decode " + ShellQuote(backup) + " " + ShellQuote(tar);
  if (password.empty()) return RunPythonTool("jobs_backup.py", args);
  return RunPythonTool("jobs_backup.py", args + " --password " + ShellQuote(password), {"openssl"});
}

// A backup made by Python's zlib from a tar file (compressed unless told).
ExternalRun MakeBackup(const std::string& tar, const std::string& backup, bool compressed = true) {
  return RunPythonTool("jobs_backup.py", "make " + ShellQuote(tar) + " " + ShellQuote(backup) +
                                             (compressed ? "" : " --uncompressed"));
}

// A tar written by Python's tarfile (see tools/tar_fixture.py).
ExternalRun MakeTar(const std::string& format, const std::string& tar) {
  return RunPythonTool("tar_fixture.py", format + " " + ShellQuote(tar));
}

// The ustar fixture of tools/tar_fixture.py as dir/base.tar, in dir/x.ab.
ExternalRun MakeBaseBackup(const TempDir& dir) {
  // Hands back the first run that failed, so QUORVEX_REQUIRE_SUCCESS in the test reports the step
  // that went wrong and MakeBackup is not started on a tar that was not written.
  const ExternalRun tar = MakeTar("ustar", dir / "base.tar");
  return tar.Succeeded() ? MakeBackup(dir / "base.tar", dir / "x.ab") : tar;
}

// One device backup and the hash of the archive inside it. An empty password means that the test
// sets none at all.
struct Sample {
  const char* file;
  const char* password;
  const char* tarSha256;  // from the samples' README
};

const Sample kSamples[] = {
    {"android10-sms.ab", "", "33e73df2ede9798dcb3a85c06200ee41c8f52dd2f2e50ffafcceb0407bc13e3a"},
    {"android10-encrypted-uncompressed.ab", "123456",
     "f365ace1effbc4902c6aeba241ca61544f8a96ad456c1861808ea87b7dd03896"},
    {"android16-all-domains.ab", "",
     "da741da1b09df3e5b4b2da069c6cd3c609c74ae6a73fac8b43f7e4d6d675357d"},
    {"android-key-value.ab", "",
     "8a1eb559760d590d13487bdfc7e2301f21216a89a27d3f45ff20c63649560247"},
};

// Checks each sample three ways with one job handle, which is used again from one operation to the
// next. Unwrap must give the recorded hash, Extract must give the tree GNU tar makes, and Verify
// must accept the backup.
TEST(Engine, SamplesExtractAsGnuTarAndUnwrapToTheirArchive) {
  QUORVEX_REQUIRE_SAMPLES();
  for (const Sample& sample : kSamples) {
    SCOPED_TRACE(sample.file);
    TempDir dir;
    const std::string backup = (SamplesDir() / sample.file).string();
    Job job;
    // Setting an empty password is not the same as setting none:
    // PasswordProblemsComeBeforeAnyOutput expects a different code for each. So the option is left
    // alone for samples without a password.
    if (*sample.password) job.Password(sample.password);

    ASSERT_EQ(QuorvexJobUnwrap(job.job, backup.c_str(), (dir / "engine.tar").c_str()),
              QUORVEX_JOB_OK)
        << QuorvexJobMessage(job.job);
    EXPECT_EQ(quorvex::test::Sha256Hex(ReadFile(dir / "engine.tar")), sample.tarSha256);

    ASSERT_EQ(QuorvexJobExtract(job.job, backup.c_str(), (dir / "engine").c_str()), QUORVEX_JOB_OK)
        << QuorvexJobMessage(job.job);
    // GNU tar gets an archive decoded outside the engine and not engine.tar. An error shared by
    // Unwrap and Extract can then not cancel itself out in the comparison.
    QUORVEX_REQUIRE_SUCCESS(DecodeIndependently(backup, dir / "decoded.tar", sample.password));
    // tar -C changes into the folder before it unpacks and does not create it.
    fs::create_directories(dir / "gnu");
    ASSERT_EQ(
        RunCommand("tar -xf " + ShellQuote(dir / "decoded.tar") + " -C " + ShellQuote(dir / "gnu")),
        0);
    EXPECT_EQ(TreeListing(dir.path() / "engine"), TreeListing(dir.path() / "gnu"));
    EXPECT_EQ(QuorvexJobVerify(job.job, backup.c_str()), QUORVEX_JOB_OK)
        << QuorvexJobMessage(job.job);
  }
}

// The lines CollectEntry builds, in the order the callback received the entries.
struct Listed {
  std::vector<std::string> lines;
};

// Turns an entry into one line of six fields with tabs between them: type, octal mode, size, path,
// package, domain. ListAgreesWithTarfile and FiltersSelectEntries take the line apart by position,
// so a change of the order has to be made there too.
int QUORVEX_CALL CollectEntry(void* ctx, const QuorvexEntry* e) {
  // Indexed by e->type, so the order must follow the numbering of the entry types, and a type
  // above 3 would read past the array. The characters are tar's own type flags: '0' a file, '5' a
  // folder, '2' a symbolic link.
  static const char kTypes[] = {'0', '5', '2', '?'};
  char mode[16];
  std::snprintf(mode, sizeof(mode), "%o", e->mode);
  static_cast<Listed*>(ctx)->lines.push_back(std::string(1, kTypes[e->type]) + "\t" + mode + "\t" +
                                             std::to_string(e->size) + "\t" + e->path + "\t" +
                                             e->package + "\t" + e->domain);
  return 0;
}

TEST(Engine, ListAgreesWithTarfile) {
  QUORVEX_REQUIRE_SAMPLES();
  TempDir dir;
  const std::string backup = (SamplesDir() / "android16-all-domains.ab").string();
  // The expected list comes from the archive as decoded by the Python tool, so neither the
  // decoding nor the listing it is compared with depends on the engine.
  QUORVEX_REQUIRE_SUCCESS(DecodeIndependently(backup, dir / "decoded.tar", ""));
  const ExternalRun listing =
      RunPythonTool("tar_list.py", "--no-data " + ShellQuote(dir / "decoded.tar"));
  QUORVEX_REQUIRE_SUCCESS(listing);
  const std::string& expected = listing.output;
  Job job;
  Listed listed;
  ASSERT_EQ(QuorvexJobSetEntryCallback(job.job, CollectEntry, &listed), QUORVEX_JOB_OK);
  ASSERT_EQ(QuorvexJobList(job.job, backup.c_str()), QUORVEX_JOB_OK) << QuorvexJobMessage(job.job);
  // tar_list.py: type, mode, size, "-", name; then "end <count>".
  std::string ours;
  for (const std::string& line : listed.lines) {
    std::vector<std::string> f;
    std::size_t start = 0;
    // Cuts the line at each tab. Two tabs in a row give an empty field, so f[4] and f[5] are there
    // even for an entry with no package or domain. The last field has no tab after it and is added
    // below the loop.
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      f.push_back(line.substr(start, tab - start));
    f.push_back(line.substr(start));
    // Rebuilds the line in the form tar_list.py prints, which has no package or domain; those two
    // are checked by themselves below.
    ours += f[0] + "\t" + f[1] + "\t" + f[2] + "\t-\t" + f[3] + "\n";
    // The package and domain come from the path.
    if (f[3].rfind("apps/", 0) == 0) {
      EXPECT_FALSE(f[4].empty()) << line;
      // "apps/" is five characters long, so the package must stand in the path from index 5 on.
      // For apps/com.example.app/_manifest that is "com.example.app".
      EXPECT_EQ(f[3].compare(5, f[4].size(), f[4]), 0) << line;
    }
  }
  ours += "end " + std::to_string(listed.lines.size()) + "\n";
  // One comparison of the whole text covers the order of the entries as well as their fields, and
  // the "end" line covers their number.
  EXPECT_EQ(ours, expected);
}

// Both operations must find the password problem before they create anything: Extract not even its
// output folder, Unwrap neither the tar nor a temporary file. The message must not be empty
// either.
TEST(Engine, PasswordProblemsComeBeforeAnyOutput) {
  QUORVEX_REQUIRE_SAMPLES();
  const std::string backup = (SamplesDir() / "android10-encrypted-uncompressed.ab").string();
  struct Row {
    const char* name;
    const char* password;  // null: none set
    int code;
  };
  const Row rows[] = {
      {"no password", nullptr, QUORVEX_JOB_NO_PASSWORD},
      {"wrong password", "654321", QUORVEX_JOB_BAD_PASSWORD},
      {"empty password", "", QUORVEX_JOB_BAD_PASSWORD},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    Job job;
    // Tests the pointer and not the text, so the row with "" really sets an empty password, which
    // counts as a wrong one and not as a missing one.
    if (row.password) job.Password(row.password);
    EXPECT_EQ(QuorvexJobExtract(job.job, backup.c_str(), (dir / "out").c_str()), row.code);
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
    EXPECT_EQ(QuorvexJobUnwrap(job.job, backup.c_str(), (dir / "x.tar").c_str()), row.code);
    // Checking the whole folder, and not just x.tar, would also show a temporary file left under
    // another name.
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_NE(std::string(QuorvexJobMessage(job.job)), "");
  }
}

// --- Damaged input ----------------------------------------------------------

TEST(Engine, DamagedInputKeepsWhatCouldBeRead) {
  // The damage is done to the tar before it is packed, so in most rows the backup around it is
  // well formed and the fault lies in the archive alone. The last two rows change the finished
  // backup instead.
  TempDir dir;
  QUORVEX_REQUIRE_SUCCESS(MakeTar("ustar", dir / "base.tar"));
  const std::string tar = ReadFile(dir / "base.tar");
  const std::string manifest = "apps/com.example.app/_manifest";
  const std::string db = "apps/com.example.app/db/a.db";
  // Offsets in tarfile's layout: manifest header 0, data 512; folder 1024;
  // a.db header 1536, data 2048..5120.
  std::string garbage = tar;
  // Overwrites the folder's header, one 512-byte block, with text of the same length, so the later
  // offsets stay valid. The manifest before it must still come out.
  garbage.replace(1024, 512, std::string(512, 'g'));

  // One damaged backup, the code expected from both Extract and Verify, and the files that must
  // exist afterwards. A file in `present` may be incomplete; its content is compared only in the
  // rows that end with OK.
  struct Row {
    const char* name;
    std::string body;  // the tar, possibly damaged
    bool compressed;
    int flip;  // flip the backup's byte at this offset from the end (0: none)
    int code;
    std::vector<std::string> present;
  };
  // The cuts follow the offsets above. 5120 is the end of a.db's data, a clean entry boundary, so
  // a missing end mark is no damage. 1536 + 200 leaves 200 bytes of a.db's header, so a.db is not
  // created. 2048 + 1000 leaves 1000 of its 3072 bytes, so a.db exists but is short.
  const std::vector<Row> rows = {
      {"whole", tar, true, 0, QUORVEX_JOB_OK, {manifest, db}},
      {"ends cleanly without end blocks",
       tar.substr(0, 5120),
       true,
       0,
       QUORVEX_JOB_OK,
       {manifest, db}},
      {"ends inside a header", tar.substr(0, 1536 + 200), true, 0, QUORVEX_JOB_DAMAGED, {manifest}},
      {"ends inside the data",
       tar.substr(0, 2048 + 1000),
       true,
       0,
       QUORVEX_JOB_DAMAGED,
       {manifest, db}},
      {"not a header", garbage, true, 0, QUORVEX_JOB_DAMAGED, {manifest}},
      {"uncompressed, ends inside the data",
       tar.substr(0, 2048 + 1000),
       false,
       0,
       QUORVEX_JOB_DAMAGED,
       {manifest, db}},
      {"trailer flipped", tar, true, 1, QUORVEX_JOB_DAMAGED, {manifest, db}},
      {"body missing", "", true, 0, QUORVEX_JOB_DAMAGED, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir case_dir;
    WriteFile(case_dir / "body.tar", row.body);
    const std::string backup = case_dir / "x.ab";
    QUORVEX_REQUIRE_SUCCESS(MakeBackup(case_dir / "body.tar", backup, row.compressed));
    std::string bytes = ReadFile(backup);
    // The header is "ANDROID BACKUP", the version, the compression flag and "none", each with a
    // line feed: 15 + 2 + 2 + 5 = 24 bytes. The cut is needed because even an empty tar compresses
    // to a few bytes of zlib stream.
    if (row.body.empty()) bytes = bytes.substr(0, 24);  // the header alone
    // XOR with a value other than zero is sure to change the byte. With flip 1 that is the last
    // byte of the backup, in the checksum that ends a zlib stream, so the data decompresses in
    // full and the damage shows only at the end.
    if (row.flip) bytes[bytes.size() - static_cast<std::size_t>(row.flip)] ^= 0x55;
    WriteFile(backup, bytes);

    Job job;
    const std::string out = case_dir / "out";
    EXPECT_EQ(QuorvexJobExtract(job.job, backup.c_str(), out.c_str()), row.code)
        << QuorvexJobMessage(job.job);
    for (const std::string& path : row.present)
      EXPECT_TRUE(fs::exists(fs::path(out) / path)) << path;
    if (row.code == QUORVEX_JOB_OK) {
      // a.db's data is the 3072 bytes from offset 2048. EXPECT_TRUE with == keeps a failure from
      // printing both contents.
      EXPECT_TRUE(ReadFile(fs::path(out) / db) == tar.substr(2048, 3072));
    }
    // Verify has no output folder, yet it must come to the same verdict as Extract on the same
    // bytes.
    EXPECT_EQ(QuorvexJobVerify(job.job, backup.c_str()), row.code);
  }
}

TEST(Engine, EncryptedBackupCutShortKeepsWhatDecrypted) {
  QUORVEX_REQUIRE_SAMPLES();
  TempDir dir;
  const std::string whole = ReadFile(SamplesDir() / "android10-encrypted-uncompressed.ab");
  struct Row {
    const char* name;
    std::size_t cut;  // bytes taken off the end
  };
  // AES works on blocks of 16 bytes. Taking off 5 leaves the last block incomplete; taking off
  // 2048, which is 128 whole blocks, breaks no block, so the loss has to be noticed in another
  // way.
  const Row rows[] = {{"last block short", 5}, {"half the body gone", 2048}};
  Job reference;
  reference.Password("123456");
  ASSERT_EQ(
      QuorvexJobExtract(reference.job,
                        (SamplesDir() / "android10-encrypted-uncompressed.ab").string().c_str(),
                        (dir / "whole").c_str()),
      QUORVEX_JOB_OK);
  // The listing of the undamaged extraction is what the items of each cut extraction are looked up
  // in.
  const auto full = TreeListing(dir.path() / "whole");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one folder, so the cut goes into the names: cut5.ab is extracted to out5, and
    // cut2048.ab to out2048.
    const std::string backup = dir / (std::string("cut") + std::to_string(row.cut) + ".ab");
    WriteFile(backup, whole.substr(0, whole.size() - row.cut));
    const std::string out = dir / (std::string("out") + std::to_string(row.cut));
    Job job;
    job.Password("123456");
    EXPECT_EQ(QuorvexJobExtract(job.job, backup.c_str(), out.c_str()), QUORVEX_JOB_DAMAGED)
        << QuorvexJobMessage(job.job);
    // Every file that came out whole is the one of the whole backup.
    const auto got = TreeListing(out);
    EXPECT_FALSE(got.empty());
    std::size_t same = 0;
    for (const auto& item : got)
      same += std::find(full.begin(), full.end(), item) != full.end() ? 1 : 0;
    // At most one listed item may differ from the whole extraction. With 10 items, 9 equal ones
    // pass and 8 fail.
    EXPECT_GE(same + 1, got.size());  // all but the one cut short
  }
}

// --- Cancel, progress, threads ----------------------------------------------

// A reader over a string that, on its `pauseAt`-th call, waits until the
// test lets it go on (after cancelling the job from another thread).
struct GatedReader {
  // The calls run on the thread that reads for the job, while the test waits on another. `paused`
  // tells the test that the reader has stopped, and `released` tells the reader to go on; the
  // mutex guards both, and one condition variable serves both directions.
  std::string data;
  std::size_t pos = 0;
  // Caps what one call returns, which ties the number of calls to the position in the input: after
  // 10 calls at most 10,240 bytes have been handed out.
  std::size_t piece = 1024;
  // Counted up without the lock. The tests read it only while the reader is paused, with the mutex
  // held, or after the worker has been joined.
  int calls = 0;
  // Calls are counted from 1, so -1 is never reached and the reader does not pause.
  int pauseAt = -1;
  std::mutex mutex;
  std::condition_variable cv;
  bool paused = false;
  bool released = false;
};

long long QUORVEX_CALL GatedRead(void* ctx, void* buffer, size_t size) {
  auto* r = static_cast<GatedReader*>(ctx);
  // The count goes up before the comparison, so pauseAt 3 stops the third call, after two pieces
  // have been delivered.
  if (++r->calls == r->pauseAt) {
    std::unique_lock<std::mutex> lock(r->mutex);
    r->paused = true;
    r->cv.notify_all();
    // The wait gives up the mutex, which lets the test take it and see `paused`. The predicate
    // also covers a spurious wake-up.
    r->cv.wait(lock, [r] { return r->released; });
  }
  // The smallest of the buffer, the piece and the rest of the data. With 300 bytes left and a
  // piece of 1024 the call gives 300, and the next one gives 0, which marks the end of the input.
  const std::size_t n = std::min({size, r->piece, r->data.size() - r->pos});
  std::memcpy(buffer, r->data.data() + r->pos, n);
  r->pos += n;
  return static_cast<long long>(n);
}

// The starting values are ones a report would not leave: a total of -1 means an unknown size, so
// -2 still tells that no report has come.
struct ProgressLog {
  long long lastDone = -1;
  long long total = -2;
  int reports = 0;
};

// Keeps only the latest values and counts the reports. The fields have no lock, so the tests read
// them after joining the job's thread.
int QUORVEX_CALL LogProgress(void* ctx, const QuorvexProgress* p) {
  auto* log = static_cast<ProgressLog*>(ctx);
  log->lastDone = p->inputDone;
  log->total = p->inputTotal;
  ++log->reports;
  return 0;
}

// dir/big.ab, a backup of one large file of zeros (a few KiB compressed).
ExternalRun BigEntryBackup(const TempDir& dir, std::size_t size) {
  // Python writes the tar from a script passed with -c, so the path and the size arrive as
  // sys.argv[1] and sys.argv[2]. As in MakeBaseBackup, the run that failed is the one returned.
  const std::string tar = dir / "big.tar";
  const std::string command =
      "python3 -c " +
      ShellQuote(
          "import io,sys,tarfile\n"
          "t=tarfile.open(sys.argv[1],'w',format=tarfile.USTAR_FORMAT)\n"
          "i=tarfile.TarInfo('apps/big/f/zeros.bin');i.size=int(sys.argv[2])\n"
          "t.addfile(i,io.BytesIO(bytes(i.size)));t.close()\n") +
      " " + ShellQuote(tar) + " " + std::to_string(size);
  const ExternalRun made = RunExternal(command, {"python3"});
  return made.Succeeded() ? MakeBackup(tar, dir / "big.ab") : made;
}

TEST(Engine, CancelInsideOneLargeEntryFromAnotherThread) {
  TempDir dir;
  // 64 MiB of zeros. Deflate shrinks zeros by about a thousand to one, so the input is still long
  // enough for many 1024-byte pieces, and half of it stands for roughly half of the file.
  const std::size_t kSize = 64u << 20;
  QUORVEX_REQUIRE_SUCCESS(BigEntryBackup(dir, kSize));
  const std::string backup = ReadFile(dir / "big.ab");
  GatedReader reader;
  reader.data = backup;
  // The number of the call halfway through the input. A backup of 65,536 bytes would give 65536 /
  // 1024 / 2 = 32, so the reader stops on call 32 with the entry's data partly delivered.
  reader.pauseAt = static_cast<int>(backup.size() / reader.piece / 2);  // inside the entry
  Job job;
  ProgressLog log;
  // The -1 is the size of the input, given as unknown; the progress reports must pass it on as
  // their total, which is checked at the end.
  ASSERT_EQ(QuorvexJobSetReader(job.job, GatedRead, &reader, -1), QUORVEX_JOB_OK);
  ASSERT_EQ(QuorvexJobSetProgress(job.job, LogProgress, &log), QUORVEX_JOB_OK);
  int code = 0;
  // The null path makes the job take its input from the reader. The lambda holds references to
  // locals, and `code` may be read only after the join.
  std::thread worker([&] { code = QuorvexJobExtract(job.job, nullptr, (dir / "out").c_str()); });
  {
    // The cancel is given while the reader is held and before `released` is set. The read can
    // therefore not return to the job before the cancel is in force, and the result does not
    // depend on the timing of the threads.
    std::unique_lock<std::mutex> lock(reader.mutex);
    reader.cv.wait(lock, [&] { return reader.paused; });
    QuorvexJobCancel(job.job);
    reader.released = true;
    reader.cv.notify_all();
  }
  worker.join();
  EXPECT_EQ(code, QUORVEX_JOB_CANCELLED) << QuorvexJobMessage(job.job);
  const fs::path file = dir.path() / "out" / "apps/big/f/zeros.bin";
  ASSERT_TRUE(fs::exists(file));
  // The file is new, so the part written before the cancel stays, and it must be shorter than the
  // entry.
  EXPECT_LT(fs::file_size(file), kSize);
  EXPECT_EQ(log.total, -1);   // a reader of unknown size
  EXPECT_GE(log.reports, 1);  // the final report
}

// A cancel while the reader callback blocks: the job cannot return while the
// host's callback still runs, so it ends as soon as the callback returns,
// asking for nothing more. The exported jobs' process-wide stop cancels a
// running engine job the same way.
TEST(Engine, ACancelDuringABlockedReadEndsTheJobWhenTheReadReturns) {
  TempDir dir;
  QUORVEX_REQUIRE_SUCCESS(BigEntryBackup(dir, 8u << 20));
  const std::string backup = ReadFile(dir / "big.ab");
  // Two ways to cancel, each with two settings of QUORVEX_OPT_THREADS: 1, and 0, which the case
  // names call read ahead.
  struct Case {
    const char* name;
    bool processWide;
    long long threads;
  };
  const Case cases[] = {
      {"QuorvexJobCancel, one thread", false, 1},
      {"QuorvexJobCancel, read ahead", false, 0},
      {"StopExtractAndPackage, one thread", true, 1},
      {"StopExtractAndPackage, read ahead", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatedReader reader;
    reader.data = backup;
    reader.pauseAt = 3;
    Job job;
    ASSERT_EQ(QuorvexJobSetReader(job.job, GatedRead, &reader, -1), QUORVEX_JOB_OK);
    ASSERT_EQ(QuorvexJobSetInt(job.job, QUORVEX_OPT_THREADS, c.threads), QUORVEX_JOB_OK);
    // Gives each case a folder of its own, from out-j1 to out-p0, so that no case meets the files
    // of another.
    const fs::path out = dir.path() / (std::string("out-") + (c.processWide ? "p" : "j") +
                                       std::to_string(c.threads));
    int code = 0;
    std::thread worker([&] { code = QuorvexJobExtract(job.job, nullptr, out.string().c_str()); });
    int callsAtRelease = 0;
    {
      std::unique_lock<std::mutex> lock(reader.mutex);
      reader.cv.wait(lock, [&] { return reader.paused; });
      if (c.processWide) {
        StopExtractAndPackage();
      } else {
        QuorvexJobCancel(job.job);
      }
      // The reader is still waiting, so the count stands still. It is copied before the release,
      // because afterwards a further call could raise it unnoticed.
      callsAtRelease = reader.calls;
      reader.released = true;
      reader.cv.notify_all();
    }
    worker.join();
    EXPECT_EQ(code, QUORVEX_JOB_CANCELLED) << QuorvexJobMessage(job.job);
    // The paused call itself is in both numbers. Equal counts show that the job asked for no input
    // after the blocked call returned.
    EXPECT_EQ(reader.calls, callsAtRelease) << "the reader was called after the cancel";
  }
  // A stop before a job starts has no effect on it, as for the exported jobs.
  Job later;
  // No job is running at this point. The stop must not be remembered, so the Verify that follows
  // runs to its end.
  StopExtractAndPackage();
  EXPECT_EQ(QuorvexJobVerify(later.job, (dir / "big.ab").c_str()), QUORVEX_JOB_OK)
      << QuorvexJobMessage(later.job);
}

// dir/small.ab, a backup of one 60,000-byte file of bytes that deflate
// cannot shrink: a cut halfway through the body falls inside its data.
ExternalRun SmallEntryBackup(const TempDir& dir) {
  // The generator has a fixed seed, so each run makes the same bytes. The entry carries the same
  // name as in BigEntryBackup, which lets one test use either backup with a single path.
  const std::string tar = dir / "small.tar";
  const std::string command =
      "python3 -c " +
      ShellQuote(
          "import io,random,sys,tarfile\n"
          "t=tarfile.open(sys.argv[1],'w',format=tarfile.USTAR_FORMAT)\n"
          "i=tarfile.TarInfo('apps/big/f/zeros.bin');i.size=60000\n"
          "t.addfile(i,io.BytesIO(random.Random(1).randbytes(i.size)));t.close()\n") +
      " " + ShellQuote(tar);
  const ExternalRun made = RunExternal(command, {"python3"});
  return made.Succeeded() ? MakeBackup(tar, dir / "small.ab") : made;
}

// An extraction that ends inside a file (a cancel, a damaged body) never
// leaves an old file of that name half replaced: it stays as it was, and no
// temporary file is left beside it. A file that was not there before keeps
// what was written, and the job's message names it.
TEST(Engine, AnInterruptedEntryLeavesTheOldFileOrNamesTheNewOne) {
  TempDir dir;
  QUORVEX_REQUIRE_SUCCESS(BigEntryBackup(dir, 8u << 20));
  QUORVEX_REQUIRE_SUCCESS(SmallEntryBackup(dir));
  const std::string big = ReadFile(dir / "big.ab");
  const std::string small = ReadFile(dir / "small.ab");
  // `backup` is a reference, so the strings it is bound to must live as long as the table. Only
  // damage is tried with the small entry; the large one is tried with both a cancel and damage.
  struct Case {
    const char* name;
    const std::string& backup;
    bool cancel;  // otherwise the backup is cut halfway
    bool old;     // a file is there before
    int code;
  };
  const Case cases[] = {
      {"cancel, large file replaced", big, true, true, QUORVEX_JOB_CANCELLED},
      {"cancel, large file new", big, true, false, QUORVEX_JOB_CANCELLED},
      {"damage, large file replaced", big, false, true, QUORVEX_JOB_DAMAGED},
      {"damage, small file replaced", small, false, true, QUORVEX_JOB_DAMAGED},
      {"damage, small file new", small, false, false, QUORVEX_JOB_DAMAGED},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir.path() / ("out" + std::to_string(++number));
    const fs::path file = out / "apps/big/f/zeros.bin";
    if (c.old) WriteFile(file, "the old content");
    GatedReader reader;
    // The damaged cases feed the first half of the backup, and the reader then reports the end of
    // the input. With pauseAt at -1 it never waits, so the test can skip the handshake below and
    // go straight to the join.
    reader.data = c.cancel ? c.backup : c.backup.substr(0, c.backup.size() / 2);
    // Halfway through the input, as in CancelInsideOneLargeEntryFromAnotherThread, so the cancel
    // falls inside the file's data.
    reader.pauseAt = c.cancel ? static_cast<int>(c.backup.size() / reader.piece / 2) : -1;
    Job job;
    ASSERT_EQ(QuorvexJobSetReader(job.job, GatedRead, &reader, -1), QUORVEX_JOB_OK);
    int code = 0;
    std::thread worker([&] { code = QuorvexJobExtract(job.job, nullptr, out.string().c_str()); });
    if (c.cancel) {
      std::unique_lock<std::mutex> lock(reader.mutex);
      reader.cv.wait(lock, [&] { return reader.paused; });
      QuorvexJobCancel(job.job);
      reader.released = true;
      reader.cv.notify_all();
    }
    worker.join();
    EXPECT_EQ(code, c.code) << QuorvexJobMessage(job.job);
    const std::string message = QuorvexJobMessage(job.job);
    std::vector<std::string> left;
    // A temporary file left beside the target would appear as a second name. The list must hold
    // zeros.bin alone, whether that is the old file or the unfinished new one.
    for (const auto& e : fs::directory_iterator(file.parent_path()))
      left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"zeros.bin"});
    // The two outcomes exclude each other: the old content is untouched and nothing is called
    // incomplete, or the new file is left short and the message gives its full path.
    if (c.old) {
      EXPECT_EQ(ReadFile(file), "the old content");
      EXPECT_EQ(message.find("left incomplete"), std::string::npos) << message;
    } else {
      EXPECT_NE(message.find(file.string() + " is left incomplete"), std::string::npos) << message;
    }
  }
}

TEST(Engine, TwoJobsOnTwoThreadsHaveTheirOwnCancelAndProgress) {
  TempDir dir;
  QUORVEX_REQUIRE_SUCCESS(BigEntryBackup(dir, 8u << 20));
  const std::string backup = ReadFile(dir / "big.ab");
  GatedReader cancelled;
  cancelled.data = backup;
  // Two pieces are delivered and the third call waits, which keeps job a in the middle of its
  // extraction for as long as job b runs.
  cancelled.pauseAt = 3;
  Job a;
  Job b;
  ProgressLog logA;
  ProgressLog logB;
  ASSERT_EQ(QuorvexJobSetReader(a.job, GatedRead, &cancelled, -1), QUORVEX_JOB_OK);
  ASSERT_EQ(QuorvexJobSetProgress(a.job, LogProgress, &logA), QUORVEX_JOB_OK);
  ASSERT_EQ(QuorvexJobSetProgress(b.job, LogProgress, &logB), QUORVEX_JOB_OK);
  int codeA = 0;
  int codeB = 0;
  std::thread threadA([&] { codeA = QuorvexJobExtract(a.job, nullptr, (dir / "a").c_str()); });
  {
    std::unique_lock<std::mutex> lock(cancelled.mutex);
    cancelled.cv.wait(lock, [&] { return cancelled.paused; });
  }
  // Job b runs whole while job a waits, cancelled, inside its reader.
  QuorvexJobCancel(a.job);
  // Job b reads the same backup by its path, without the gated reader, so nothing in the test
  // holds it back. Joining it before job a is released proves that it does not depend on job a.
  std::thread threadB(
      [&] { codeB = QuorvexJobExtract(b.job, (dir / "big.ab").c_str(), (dir / "b").c_str()); });
  threadB.join();
  {
    std::lock_guard<std::mutex> lock(cancelled.mutex);
    cancelled.released = true;
    cancelled.cv.notify_all();
  }
  threadA.join();
  EXPECT_EQ(codeA, QUORVEX_JOB_CANCELLED);
  EXPECT_EQ(codeB, QUORVEX_JOB_OK) << QuorvexJobMessage(b.job);
  EXPECT_EQ(fs::file_size(dir.path() / "b" / "apps/big/f/zeros.bin"), 8u << 20);
  // With a path the size of the input is known, and the last report must have reached it. Job a
  // reads through a callback of unknown size, so its total stays -1, and its progress must end
  // short of the whole.
  EXPECT_EQ(logB.total, static_cast<long long>(backup.size()));
  EXPECT_EQ(logB.lastDone, static_cast<long long>(backup.size()));
  EXPECT_EQ(logA.total, -1);
  EXPECT_LT(logA.lastDone, static_cast<long long>(backup.size()));
  EXPECT_EQ(QuorvexJobCounter(b.job, QUORVEX_COUNTER_ENTRIES_WRITTEN), 1);
}

// --- Inputs and outputs -----------------------------------------------------

[[maybe_unused]] long long QUORVEX_CALL ReadFromFile(void* ctx, void* buffer, size_t size) {
  // fread returns a short count both at the end and on an error, and ferror tells them apart: an
  // error becomes -1, while the end of the file gives 0.
  std::FILE* f = static_cast<std::FILE*>(ctx);
  const std::size_t n = std::fread(buffer, 1, size, f);
  return std::ferror(f) ? -1 : static_cast<long long>(n);
}

TEST(Engine, StandardInputThroughAReader) {
  QUORVEX_REQUIRE_SAMPLES();
#if defined(_WIN32)
  GTEST_SKIP() << "no POSIX shell on Windows to popen";
#else
  TempDir dir;
  const std::string backup = (SamplesDir() / "android16-all-domains.ab").string();
  // A pipe can be read only forwards and has no size to ask for, so this extraction has to work in
  // a single pass over the input.
  std::FILE* pipe = ::popen(("cat " + ShellQuote(backup)).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  Job job;
  ASSERT_EQ(QuorvexJobSetReader(job.job, ReadFromFile, pipe, -1), QUORVEX_JOB_OK);
  EXPECT_EQ(QuorvexJobExtract(job.job, nullptr, (dir / "piped").c_str()), QUORVEX_JOB_OK)
      << QuorvexJobMessage(job.job);
  ::pclose(pipe);
  Job byPath;
  ASSERT_EQ(QuorvexJobExtract(byPath.job, backup.c_str(), (dir / "path").c_str()), QUORVEX_JOB_OK);
  EXPECT_EQ(TreeListing(dir.path() / "piped"), TreeListing(dir.path() / "path"));
  // The counter must equal the size of the backup: the job read the stream through to its last
  // byte.
  EXPECT_EQ(QuorvexJobCounter(job.job, QUORVEX_COUNTER_INPUT_BYTES),
            static_cast<long long>(fs::file_size(backup)));
#endif
}

TEST(Engine, BackupInAReadOnlyFolder) {
  QUORVEX_REQUIRE_SAMPLES();
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no POSIX permission bits";
#else
  TempDir dir;
  fs::create_directories(dir.path() / "ro");
  const std::string backup = dir / "ro/x.ab";
  fs::copy_file(SamplesDir() / "android10-sms.ab", backup);
  // Without write permission on the folder no file can be created beside the backup. The
  // permission is given back at the end of the test, because otherwise the entry in the folder
  // could not be deleted.
  ASSERT_EQ(::chmod((dir / "ro").c_str(), 0555), 0);
  Job job;
  EXPECT_EQ(QuorvexJobExtract(job.job, backup.c_str(), (dir / "out").c_str()), QUORVEX_JOB_OK)
      << QuorvexJobMessage(job.job);
  EXPECT_GT(QuorvexJobCounter(job.job, QUORVEX_COUNTER_ENTRIES_WRITTEN), 0);
  // Root is not held back by the folder's mode, so the listing checks for extra files separately.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path() / "ro"))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"x.ab"});
  ::chmod((dir / "ro").c_str(), 0755);
#endif
}

TEST(Engine, LinksInTheOutputFolderAreNotFollowed) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs symbolic links, which Wine cannot create";
#else
  TempDir dir;
  QUORVEX_REQUIRE_SUCCESS(MakeBaseBackup(dir));
  // The link stands either for a folder on the way to the entries or for the file an entry would
  // be written to. In both cases the extraction must refuse it and not write through it.
  struct Row {
    const char* name;
    const char* link;  // in the output folder, pointing into "outside"
  };
  const Row rows[] = {
      {"folder link on the way", "apps"},
      {"file link at the target", "apps/com.example.app/_manifest"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir case_dir;
    const fs::path out = case_dir.path() / "out";
    const fs::path outside = case_dir.path() / "outside";
    fs::create_directories(outside);
    WriteFile(outside / "victim", "keep");
    const fs::path link = out / row.link;
    // For the link "apps" the parent is the output folder itself. For the manifest it creates
    // apps/com.example.app as real folders, so that the last name alone is a link.
    fs::create_directories(link.parent_path());
    // A link must lead to something of the kind it stands for: the folder link to "outside", the
    // file link to the victim in it.
    fs::create_symlink(std::string(row.link) == "apps" ? outside : outside / "victim", link);
    Job job;
    EXPECT_EQ(QuorvexJobExtract(job.job, (dir / "x.ab").c_str(), out.string().c_str()),
              QUORVEX_JOB_UNSAFE);
    EXPECT_GT(QuorvexJobCounter(job.job, QUORVEX_COUNTER_ENTRIES_FAILED), 0);
    EXPECT_EQ(ReadFile(outside / "victim"), "keep");
    std::vector<std::string> names;
    // An entry written through the folder link would show up here as a further name, even if the
    // victim kept its content.
    for (const auto& e : fs::recursive_directory_iterator(outside))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"victim"});
  }
#endif
}

TEST(Engine, ModesAndTimesRestored) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no POSIX permission bits";
#else
  TempDir dir;
  QUORVEX_REQUIRE_SUCCESS(MakeBaseBackup(dir));
  // The umask belongs to the whole process. It is fixed at 022 so that the expected modes do not
  // depend on the environment, and it is put back before the first check, so a failing one cannot
  // leave it changed.
  const mode_t old = ::umask(022);
  Job job;
  const int code = QuorvexJobExtract(job.job, (dir / "x.ab").c_str(), (dir / "out").c_str());
  ::umask(old);
  EXPECT_EQ(code, QUORVEX_JOB_OK) << QuorvexJobMessage(job.job);
  // The mask takes the write bits from group and others: an archive mode of 0771, for example,
  // gives 0771 & ~022 = 0751.
  struct Row {
    const char* path;
    unsigned mode;  // the archive's, masked by 022
    long long mtime;
  };
  // The time of the folder db must hold although a.db is created inside it, which changes a
  // folder's time; so it has to be set after the contents. The last row needs a time of 0 restored
  // as a real time, on a file its owner may not write.
  const Row rows[] = {
      {"apps/com.example.app/_manifest", 0600, 1700000000},
      {"apps/com.example.app/db", 0751, 1600000000},
      {"apps/com.example.app/db/a.db", 0640, 1650000000},
      {"apps/com.example.app/f/empty", 0400, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "out" / row.path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, row.mode);
    EXPECT_EQ(st.st_mtime, row.mtime);
  }
  // The link entry is skipped, never created.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "out/apps/com.example.app/f/link")));
  // The check before this one uses symlink_status, which looks at the link itself; fs::exists on
  // the path would follow it and miss a link whose target is absent. Skipping the link is counted,
  // and the job still ends with OK.
  EXPECT_EQ(QuorvexJobCounter(job.job, QUORVEX_COUNTER_LINKS_SKIPPED), 1);
#endif
}

// --- The handle -------------------------------------------------------------

TEST(Engine, SettersCheckTheirArguments) {
  Job job;
  struct Row {
    const char* name;
    int option;
    long long value;
    int code;
  };
  // Pairs values inside an option's range with values just outside, such as 1 and 2 for restoring
  // modes. The password row shows that an option must be set with the setter of its own type,
  // whatever the value.
  const Row ints[] = {
      {"restore modes 1", QUORVEX_OPT_RESTORE_MODES, 1, QUORVEX_JOB_OK},
      {"restore modes 2", QUORVEX_OPT_RESTORE_MODES, 2, QUORVEX_JOB_INVALID_ARGUMENT},
      {"colon token -1", QUORVEX_OPT_COLON_TOKEN, -1, QUORVEX_JOB_OK},
      {"colon token 2", QUORVEX_OPT_COLON_TOKEN, 2, QUORVEX_JOB_INVALID_ARGUMENT},
      {"max bytes negative", QUORVEX_OPT_MAX_BYTES, -1, QUORVEX_JOB_INVALID_ARGUMENT},
      {"threads 4", QUORVEX_OPT_THREADS, 4, QUORVEX_JOB_OK},
      {"level 10", QUORVEX_OPT_LEVEL, 10, QUORVEX_JOB_INVALID_ARGUMENT},
      {"rounds 0", QUORVEX_OPT_ROUNDS, 0, QUORVEX_JOB_INVALID_ARGUMENT},
      {"format version 6", QUORVEX_OPT_FORMAT_VERSION, 6, QUORVEX_JOB_INVALID_ARGUMENT},
      {"password is bytes", QUORVEX_OPT_PASSWORD, 1, QUORVEX_JOB_INVALID_ARGUMENT},
      {"unknown option", 999, 0, QUORVEX_JOB_INVALID_ARGUMENT},
  };
  for (const Row& row : ints) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(QuorvexJobSetInt(job.job, row.option, row.value), row.code);
  }
  // The app is a package name, which forms one part of a path, so a slash in it is refused.
  EXPECT_EQ(QuorvexJobSetString(job.job, QUORVEX_OPT_APP, "com.x"), QUORVEX_JOB_OK);
  EXPECT_EQ(QuorvexJobSetString(job.job, QUORVEX_OPT_APP, "a/b"), QUORVEX_JOB_INVALID_ARGUMENT);
  EXPECT_EQ(QuorvexJobSetString(job.job, QUORVEX_OPT_INCLUDE, nullptr),
            QUORVEX_JOB_INVALID_ARGUMENT);
  EXPECT_EQ(QuorvexJobSetBytes(job.job, QUORVEX_OPT_PASSWORD, nullptr, 3),
            QUORVEX_JOB_INVALID_ARGUMENT);
  // The literal is a zero byte followed by "x", two bytes in all. It must be accepted, because the
  // length comes from the argument and not from a terminator.
  EXPECT_EQ(QuorvexJobSetBytes(job.job, QUORVEX_OPT_PASSWORD, "\0x", 2), QUORVEX_JOB_OK);
  // Null handles and arguments.
  EXPECT_EQ(QuorvexJobSetInt(nullptr, QUORVEX_OPT_THREADS, 1), QUORVEX_JOB_INVALID_ARGUMENT);
  EXPECT_EQ(QuorvexJobExtract(nullptr, "x", "y"), QUORVEX_JOB_INVALID_ARGUMENT);
  // This job has no reader set, so a null input path leaves it without any input. With a reader,
  // as in the cancel tests, the same null is accepted.
  EXPECT_EQ(QuorvexJobExtract(job.job, nullptr, "y"), QUORVEX_JOB_INVALID_ARGUMENT);
  EXPECT_EQ(QuorvexJobInfo(job.job, "x", nullptr), QUORVEX_JOB_INVALID_ARGUMENT);
  // These two calls return nothing to compare; coming back from them is the check.
  QuorvexJobCancel(nullptr);
  QuorvexJobDestroy(nullptr);
  // A null handle gives an empty string and not a null pointer, so a caller can print the result
  // without testing it.
  EXPECT_STREQ(QuorvexJobMessage(nullptr), "");
  EXPECT_STREQ(QuorvexResultName(QUORVEX_JOB_DAMAGED), "damaged input");
  EXPECT_STRNE(QuorvexVersion(), "");
}

// Every operation runs behind one boundary: what it raises becomes a code
// and a message, whichever operation it is.
TEST(Engine, TheBoundaryMapsWhatAnOperationRaises) {
  // Each row raises one kind of exception inside Guard and names the code and the exact message
  // that must come out. The int in the last row has no text, so its message is the bare "internal
  // error".
  struct Row {
    const char* name;
    std::function<void()> raise;
    quorvex::job::Code code;
    const char* message;
  };
  using quorvex::job::Code;
  const Row rows[] = {
      {"a stage's error",
       [] { throw quorvex::job::JobError(Code::Damaged, "the archive is truncated"); },
       Code::Damaged, "the archive is truncated"},
      {"text that is not UTF-8", [] { throw quorvex::platform::Utf8Error("invalid UTF-8"); },
       Code::InvalidArgument, "invalid UTF-8"},
      {"out of memory", [] { throw std::bad_alloc(); }, Code::Internal, "out of memory"},
      {"a standard exception", [] { throw std::logic_error("x"); }, Code::Internal,
       "internal error: x"},
      {"anything else", [] { throw 5; }, Code::Internal, "internal error"},
  };
  quorvex::engine::Settings settings;
  quorvex::engine::Callbacks callbacks;
  quorvex::job::CancelToken cancel;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new context and a new run for each row, so that a message left by one row cannot satisfy
    // the next.
    quorvex::job::JobContext context(cancel);
    quorvex::engine::JobRun run{settings, callbacks, context, {}, {}};
    // The return is there to give the lambda its result type. If it were reached, the row would
    // fail, since each row expects another code than Ok.
    const Code code = quorvex::engine::Guard(run, [&](quorvex::engine::JobRun&) -> Code {
      row.raise();
      return Code::Ok;
    });
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(run.message, row.message);
  }
}

// The bounds of the int options: the public header's comments and the
// manual page state them, the engine's option table holds them, and the
// setter takes a value at each bound and refuses one past it.
TEST(Engine, OptionBoundsAreTheDocumentedOnesAndTheSettersHoldThem) {
  // The header and the manual are read as text. The patterns below depend on how their comments
  // are laid out, so a change of wording there can make this test fail.
  const fs::path root = quorvex::test::TestsSourceDir().parent_path();
  const std::string header = ReadFile(root / "src" / "api" / "quorvex.h");
  const std::string manual = ReadFile(root / "doc" / "libquorvex.3.scd");
  ASSERT_FALSE(header.empty());
  ASSERT_FALSE(manual.empty());

  // "QUORVEX_OPT_LEVEL = 25, /* int 0-9, ..." and "/* int 0/1/-1, ...".
  std::map<std::string, int> options;
  std::map<int, std::pair<long long, long long>> documented;
  // Takes the options of the header with their numbers, of whatever type, so that each can be
  // looked up in the option table further down.
  const std::regex entry(R"(QUORVEX_OPT_(\w+) = (\d+))");
  for (std::sregex_iterator it(header.begin(), header.end(), entry), end; it != end; ++it)
    options[(*it)[1]] = std::stoi((*it)[2]);
  const std::regex intRange(R"(QUORVEX_OPT_\w+ = (\d+),?\s*/\*\s*int (-?\d+(?:[-/]-?\d+)+))");
  for (std::sregex_iterator it(header.begin(), header.end(), intRange), end; it != end; ++it) {
    const int option = std::stoi((*it)[1]);
    const std::string values = (*it)[2];
    std::vector<long long> numbers;
    // The dash means two things. In a list such as "0/1/-1" it is a sign, and the numbers are 0, 1
    // and -1, which gives the bounds -1 and 1. In a range such as "0-9" it separates, so only a
    // number at the start may have a sign; otherwise the 9 would be read as -9.
    const std::regex number(values.find('/') != std::string::npos ? R"(-?\d+)" : R"(^-?\d+|\d+$)");
    for (std::sregex_iterator n(values.begin(), values.end(), number), none; n != none; ++n)
      numbers.push_back(std::stoll(n->str()));
    documented[option] = {*std::min_element(numbers.begin(), numbers.end()),
                          *std::max_element(numbers.begin(), numbers.end())};
  }
  // If the header's layout no longer fitted the pattern, the loops below would have little or
  // nothing to check and would pass. The minimum turns that into a failure.
  ASSERT_GE(documented.size(), 9u) << "the header's int ranges were not found";
  // "*QUORVEX_OPT_LEVEL* (0-9, default 6)".
  const std::regex range(R"(\*QUORVEX_OPT_(\w+)\* \((-?\d+)-(\d+))");
  int inManual = 0;
  for (std::sregex_iterator it(manual.begin(), manual.end(), range), end; it != end; ++it) {
    SCOPED_TRACE("manual: " + it->str());
    // Checked before the lookup, because operator[] on a map would add a missing name with option
    // number 0.
    ASSERT_EQ(options.count((*it)[1]), 1u);
    const int option = options[(*it)[1]];
    const auto bounds = std::make_pair(std::stoll((*it)[2]), std::stoll((*it)[3]));
    // Where the header and the manual both give a range, they must agree. A range that only the
    // manual gives is added, and is then compared with the table like the others.
    if (documented.count(option) != 0) {
      EXPECT_EQ(documented[option], bounds);
    }
    documented[option] = bounds;
    ++inManual;
  }
  EXPECT_GE(inManual, 2) << "the manual's ranges were not found";

  for (const auto& [option, bounds] : documented) {
    SCOPED_TRACE("option " + std::to_string(option));
    const quorvex::engine::OptionInfo* found = quorvex::engine::FindOption(option);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->type, quorvex::engine::OptionType::Int);
    EXPECT_EQ(found->lowest, bounds.first);
    EXPECT_EQ(found->highest, bounds.second);
  }
  for (const auto& [name, option] : options) {
    const quorvex::engine::OptionInfo* found = quorvex::engine::FindOption(option);
    ASSERT_NE(found, nullptr) << name << " is not in the option table";
    // String and byte options need only be in the table; they have no numeric bounds to try.
    if (found->type != quorvex::engine::OptionType::Int) continue;
    SCOPED_TRACE(name);
    Job job;
    EXPECT_EQ(QuorvexJobSetInt(job.job, option, found->lowest), QUORVEX_JOB_OK);
    EXPECT_EQ(QuorvexJobSetInt(job.job, option, found->highest), QUORVEX_JOB_OK);
    // One below LLONG_MIN would overflow a signed number, and no value beyond that bound exists to
    // be refused. The same holds for LLONG_MAX below.
    if (found->lowest != LLONG_MIN) {
      EXPECT_EQ(QuorvexJobSetInt(job.job, option, found->lowest - 1), QUORVEX_JOB_INVALID_ARGUMENT);
    }
    if (found->highest != LLONG_MAX) {
      EXPECT_EQ(QuorvexJobSetInt(job.job, option, found->highest + 1),
                QUORVEX_JOB_INVALID_ARGUMENT);
    }
  }
}

TEST(Engine, InputCodesAndMessages) {
  TempDir dir;
  // The first file has no backup header at all. The other two have its four lines, each with a
  // single bad field and no body after it, so the refusal must come from the header.
  WriteFile(dir / "text.ab", "hello\nworld\n");
  WriteFile(dir / "v9.ab", "ANDROID BACKUP\n9\n1\nnone\n");
  WriteFile(dir / "rot13.ab", "ANDROID BACKUP\n5\n1\nROT13\n");
  struct Row {
    const char* name;
    std::string path;
    int code;
    const char* inMessage;
  };
  const Row rows[] = {
      {"missing file", dir / "missing.ab", QUORVEX_JOB_INPUT_UNREADABLE, "missing.ab"},
      {"not a backup", dir / "text.ab", QUORVEX_JOB_NOT_BACKUP, "not an Android backup"},
      {"format version 9", dir / "v9.ab", QUORVEX_JOB_UNSUPPORTED, "version"},
      {"unknown encryption", dir / "rot13.ab", QUORVEX_JOB_UNSUPPORTED, "ROT13"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Job job;
    EXPECT_EQ(QuorvexJobVerify(job.job, row.path.c_str()), row.code);
    EXPECT_NE(std::string(QuorvexJobMessage(job.job)).find(row.inMessage), std::string::npos)
        << QuorvexJobMessage(job.job);
    QuorvexBackupInfo info;
    // Info must give the same code as Verify for each of these files.
    EXPECT_EQ(QuorvexJobInfo(job.job, row.path.c_str(), &info), row.code);
  }
}

TEST(Engine, InfoReadsTheHeaderWithoutThePassword) {
  QUORVEX_REQUIRE_SAMPLES();
  Job job;
  QuorvexBackupInfo info;
  const std::string backup = (SamplesDir() / "android10-encrypted-uncompressed.ab").string();
  ASSERT_EQ(QuorvexJobInfo(job.job, backup.c_str(), &info), QUORVEX_JOB_OK);
  EXPECT_EQ(info.formatVersion, 5);
  EXPECT_EQ(info.compressed, 0);
  EXPECT_STREQ(info.encryption, "AES-256");
  EXPECT_EQ(info.rounds, 10000);
  // The body starts after the ninth line feed.
  const std::string bytes = ReadFile(backup);
  std::size_t offset = 0;
  // Each search starts just behind the previous line feed, so after nine rounds the offset is the
  // first byte after the ninth. An unencrypted header ends after its fourth; the further lines
  // hold what the encryption needs.
  for (int i = 0; i < 9; ++i) offset = bytes.find('\n', offset) + 1;
  EXPECT_EQ(info.bodyOffset, static_cast<long long>(offset));
}

TEST(Engine, FiltersSelectEntries) {
  TempDir dir;
  QUORVEX_REQUIRE_SUCCESS(MakeBaseBackup(dir));
  // `settings` is applied in order as pairs of option and string. `listed` is the exact list of
  // paths in archive order, with a slash at the end of a folder's path.
  struct Row {
    const char* name;
    std::vector<std::pair<int, std::string>> settings;
    std::vector<std::string> listed;
    int code = QUORVEX_JOB_OK;
  };
  const std::string p = "apps/com.example.app/";
  const std::vector<Row> rows = {
      {"include a folder", {{QUORVEX_OPT_INCLUDE, p + "db"}}, {p + "db/", p + "db/a.db"}},
      {"include a glob", {{QUORVEX_OPT_INCLUDE, "**/*.db"}}, {p + "db/a.db"}},
      {"a star", {{QUORVEX_OPT_INCLUDE, "apps/*/_manifest"}}, {p + "_manifest"}},
      {"a star across folders", {{QUORVEX_OPT_INCLUDE, "*.db"}}, {p + "db/a.db"}},
      {"app and exclude",
       {{QUORVEX_OPT_APP, "com.example.app"}, {QUORVEX_OPT_EXCLUDE, p + "f"}},
       {p + "_manifest", p + "db/", p + "db/a.db"}},
      {"another app", {{QUORVEX_OPT_APP, "com.other"}}, {}, QUORVEX_JOB_NOT_FOUND},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Job job;
    for (const auto& s : row.settings)
      ASSERT_EQ(QuorvexJobSetString(job.job, s.first, s.second.c_str()), QUORVEX_JOB_OK);
    Listed listed;
    QuorvexJobSetEntryCallback(job.job, CollectEntry, &listed);
    ASSERT_EQ(QuorvexJobList(job.job, (dir / "x.ab").c_str()), row.code);
    if (row.code == QUORVEX_JOB_NOT_FOUND) {
      EXPECT_STREQ(QuorvexJobMessage(job.job), "not found in backup: com.other");
    }
    std::vector<std::string> paths;
    for (const std::string& line : listed.lines) {
      std::size_t start = 0;
      // Skips type, mode and size, the first three fields of a CollectEntry line; the path is the
      // text up to the next tab.
      for (int i = 0; i < 3; ++i) start = line.find('\t', start) + 1;
      paths.push_back(line.substr(start, line.find('\t', start) - start));
    }
    EXPECT_EQ(paths, row.listed);
  }
}

// Gathers what a job writes. With `fail` set the callback refuses the first piece, as a
// destination that cannot take any data would.
struct Collected {
  std::string bytes;
  bool fail = false;
};

int QUORVEX_CALL CollectBytes(void* ctx, const void* data, size_t size) {
  auto* c = static_cast<Collected*>(ctx);
  // A result other than 0 tells the job that the data was not taken; Unwrap must then end with
  // QUORVEX_JOB_OUTPUT_UNWRITABLE.
  if (c->fail) return 1;
  c->bytes.append(static_cast<const char*>(data), size);
  return 0;
}

TEST(Engine, UnwrapToAWriterAndReplaceRules) {
  TempDir dir;
  QUORVEX_REQUIRE_SUCCESS(MakeBaseBackup(dir));
  const std::string tar = ReadFile(dir / "base.tar");
  Job job;
  Collected collected;
  ASSERT_EQ(QuorvexJobSetWriter(job.job, CollectBytes, &collected), QUORVEX_JOB_OK);
  // With a null output path the archive goes to the writer set above.
  EXPECT_EQ(QuorvexJobUnwrap(job.job, (dir / "x.ab").c_str(), nullptr), QUORVEX_JOB_OK);
  EXPECT_TRUE(collected.bytes == tar);
  EXPECT_EQ(QuorvexJobCounter(job.job, QUORVEX_COUNTER_BYTES_WRITTEN),
            static_cast<long long>(tar.size()));

  Collected failing;
  failing.fail = true;
  // Setting a writer again replaces the earlier one, so the same job now writes to the failing
  // destination.
  QuorvexJobSetWriter(job.job, CollectBytes, &failing);
  EXPECT_EQ(QuorvexJobUnwrap(job.job, (dir / "x.ab").c_str(), nullptr),
            QUORVEX_JOB_OUTPUT_UNWRITABLE);

  WriteFile(dir / "old.tar", "old");
  // With replacing switched off an existing target ends the job as unwritable, and its content
  // must stay. The writer is still set, but the output path given to Unwrap takes precedence over
  // it.
  ASSERT_EQ(QuorvexJobSetInt(job.job, QUORVEX_OPT_REPLACE, 0), QUORVEX_JOB_OK);
  EXPECT_EQ(QuorvexJobUnwrap(job.job, (dir / "x.ab").c_str(), (dir / "old.tar").c_str()),
            QUORVEX_JOB_OUTPUT_UNWRITABLE);
  EXPECT_TRUE(ReadFile(dir / "old.tar") == "old");
  ASSERT_EQ(QuorvexJobSetInt(job.job, QUORVEX_OPT_REPLACE, 1), QUORVEX_JOB_OK);
  EXPECT_EQ(QuorvexJobUnwrap(job.job, (dir / "x.ab").c_str(), (dir / "old.tar").c_str()),
            QUORVEX_JOB_OK);
  EXPECT_TRUE(ReadFile(dir / "old.tar") == tar);
  // Nothing but the backup, its tar and the output is left.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  // A directory iterator gives the names in no fixed order. Comparing the whole list also catches
  // a temporary file left by the failed runs.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"base.tar", "old.tar", "x.ab"}));
}

TEST(Engine, LimitsAndOldFiles) {
  TempDir dir;
  QUORVEX_REQUIRE_SUCCESS(MakeBaseBackup(dir));
  struct Row {
    const char* name;
    int option;
    long long value;
    int code;
    long long written;
  };
  // The archive: _manifest (9 bytes), db/, db/a.db (3072), a deep file (513),
  // an empty file and a link.
  const Row rows[] = {
      {"two entries", QUORVEX_OPT_MAX_ENTRIES, 2, QUORVEX_JOB_LIMIT, 2},
      {"enough entries", QUORVEX_OPT_MAX_ENTRIES, 5, QUORVEX_JOB_OK, 5},
      {"bytes run out in a.db", QUORVEX_OPT_MAX_BYTES, 1000, QUORVEX_JOB_LIMIT, 2},
      {"enough bytes", QUORVEX_OPT_MAX_BYTES, 9 + 3072 + 513, QUORVEX_JOB_OK, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir out;
    Job job;
    ASSERT_EQ(QuorvexJobSetInt(job.job, row.option, row.value), QUORVEX_JOB_OK);
    EXPECT_EQ(QuorvexJobExtract(job.job, (dir / "x.ab").c_str(), out.path().string().c_str()),
              row.code)
        << QuorvexJobMessage(job.job);
    EXPECT_EQ(QuorvexJobCounter(job.job, QUORVEX_COUNTER_ENTRIES_WRITTEN), row.written);
  }

  TempDir out;
  const fs::path manifest = out.path() / "apps/com.example.app/_manifest";
  fs::create_directories(manifest.parent_path());
  WriteFile(manifest, "mine");
  Job keep;
  ASSERT_EQ(QuorvexJobSetInt(keep.job, QUORVEX_OPT_KEEP_OLD_FILES, 1), QUORVEX_JOB_OK);
  EXPECT_EQ(QuorvexJobExtract(keep.job, (dir / "x.ab").c_str(), out.path().string().c_str()),
            QUORVEX_JOB_OK);
  EXPECT_EQ(ReadFile(manifest), "mine");
  Job replace;
  EXPECT_EQ(QuorvexJobExtract(replace.job, (dir / "x.ab").c_str(), out.path().string().c_str()),
            QUORVEX_JOB_OK);
  EXPECT_EQ(ReadFile(manifest), "manifest\n");
}

TEST(Engine, ColonTokenSetting) {
  TempDir dir;
  const std::string make = "python3 -c " +
                           ShellQuote(
                               "import io,sys,tarfile\n"
                               "t=tarfile.open(sys.argv[1],'w',format=tarfile.USTAR_FORMAT)\n"
                               "i=tarfile.TarInfo('apps/p/f/a:b');i.size=1\n"
                               "t.addfile(i,io.BytesIO(b'x'));t.close()\n") +
                           " " + ShellQuote(dir / "colon.tar");
  QUORVEX_REQUIRE_SUCCESS(RunExternal(make, {"python3"}));
  QUORVEX_REQUIRE_SUCCESS(MakeBackup(dir / "colon.tar", dir / "x.ab"));
  struct Row {
    long long setting;
    const char* expected;
  };
#if defined(_WIN32)
  const char* byDefault = "apps/p/f/a$&1$&b";
#else
  const char* byDefault = "apps/p/f/a:b";
#endif
  const Row rows[] = {{-1, byDefault}, {1, "apps/p/f/a$&1$&b"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setting);
    TempDir out;
    Job job;
    ASSERT_EQ(QuorvexJobSetInt(job.job, QUORVEX_OPT_COLON_TOKEN, row.setting), QUORVEX_JOB_OK);
    EXPECT_EQ(QuorvexJobExtract(job.job, (dir / "x.ab").c_str(), out.path().string().c_str()),
              QUORVEX_JOB_OK);
    EXPECT_EQ(ReadFile(out.path() / row.expected), "x");
  }
}

TEST(Engine, AFullDiskEndsTheJob) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no fork or setrlimit";
#else
  TempDir dir;
  QUORVEX_REQUIRE_SUCCESS(BigEntryBackup(dir, 4u << 20));
  // A file-size limit makes writes fail with EFBIG, as a full disk fails
  // them with ENOSPC; the job ends there with the path in its message.
  const std::string messageFile = dir / "message";
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = 1u << 20;
    setrlimit(RLIMIT_FSIZE, &limit);
    QuorvexJob* job = QuorvexJobCreate();
    const int code = QuorvexJobExtract(job, (dir / "big.ab").c_str(), (dir / "out").c_str());
    std::FILE* f = std::fopen(messageFile.c_str(), "w");
    if (f) {
      std::fputs(QuorvexJobMessage(job), f);
      std::fclose(f);
    }
    _exit(code == QUORVEX_JOB_OUTPUT_UNWRITABLE ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string message = ReadFile(messageFile);
  EXPECT_NE(message.find("cannot write "), std::string::npos) << message;
  EXPECT_NE(message.find("apps/big/f/zeros.bin: "), std::string::npos) << message;
#endif
}

}  // namespace
