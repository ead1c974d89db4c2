// Extraction of hostile and awkward archives (tools/hostile_tar.py writes
// them byte by byte), and callers that misuse the job API: nothing lands
// outside the output folder, the archive's order is kept with writer
// threads in play, folders get their metadata last, and every failure has
// its code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "api/quorvex.h"
#include "support/test_support.h"
#include "tar/entry_filter.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

using quorvex::test::ReadFile;
using quorvex::test::ShellQuote;
using quorvex::test::TempDir;
using quorvex::test::TreeListing;
using quorvex::test::WriteFile;
using Listing = std::vector<std::pair<std::string, std::string>>;

struct Job {
  Job() : job(QuorvexJobCreate()) {}
  ~Job() { QuorvexJobDestroy(job); }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  QuorvexJob* job;
};

// Writes the backup of one case of tools/hostile_tar.py (for
// QUORVEX_REQUIRE_SUCCESS).
quorvex::test::ExternalRun MakeCase(const std::string& name, const std::string& backup) {
  return quorvex::test::RunPythonTool("hostile_tar.py", name + " " + ShellQuote(backup));
}

// One job setting of the threads: the job's own thread, and writer threads.
const int kThreads[] = {1, 4};

// Names that would land outside or elsewhere; the same name used twice.
// Every row runs with and without writer threads and must give the same.
TEST(EngineHostile, NamesLandInsideAndInArchiveOrder) {
  const std::pair<std::string, std::string> good{"good/after", "after\n"};
  const std::pair<std::string, std::string> goodDir{"good", "<dir>"};
  struct Row {
    const char* name;
    int code;
    Listing tree;  // the whole output folder
  };
  const std::vector<Row> rows = {
      {"absolute", QUORVEX_JOB_OK, {goodDir, good, {"tmp", "<dir>"}, {"tmp/quorvex-abs", "abs\n"}}},
      {"dotdot-name", QUORVEX_JOB_UNSAFE, {goodDir, good}},
      {"dotdot-prefix", QUORVEX_JOB_UNSAFE, {goodDir, good}},
      {"dotdot-pax", QUORVEX_JOB_UNSAFE, {goodDir, good}},
      {"dotdot-gnu", QUORVEX_JOB_UNSAFE, {goodDir, good}},
      // Refused on every system, as the archive may be extracted on any.
      {"backslash", QUORVEX_JOB_UNSAFE, {goodDir, good}},
      {"nul-in-pax", QUORVEX_JOB_UNSAFE, {goodDir, good}},
      {"empty-name", QUORVEX_JOB_UNSAFE, {goodDir, good}},
      {"link-then-through", QUORVEX_JOB_OK, {goodDir, good, {"l", "<dir>"}, {"l/x", "x\n"}}},
      {"file-then-folder", QUORVEX_JOB_OUTPUT_UNWRITABLE, {{"a", "file\n"}, goodDir, good}},
      {"folder-then-file",
       QUORVEX_JOB_OUTPUT_UNWRITABLE,
       {{"b", "<dir>"}, {"b/x", "x\n"}, goodDir, good}},
      {"duplicates",
       QUORVEX_JOB_OK,
       {{"dup", "<dir>"},
        {"dup/dotted", "second"},
        {"dup/grow", std::string(100000, 'L')},
        {"dup/shrink", "s"},
        {"dup/small", "two"}}},
  };
  for (const Row& row : rows) {
    for (const int threads : kThreads) {
      SCOPED_TRACE(std::string(row.name) + ", threads " + std::to_string(threads));
      TempDir dir;
      const std::string backup = dir / "x.ab";
      QUORVEX_REQUIRE_SUCCESS(MakeCase(row.name, backup));
      Job job;
      ASSERT_EQ(QuorvexJobSetInt(job.job, QUORVEX_OPT_THREADS, threads), QUORVEX_JOB_OK);
      EXPECT_EQ(QuorvexJobExtract(job.job, backup.c_str(), (dir / "out").c_str()), row.code)
          << QuorvexJobMessage(job.job);
      EXPECT_EQ(TreeListing(dir.path() / "out"), row.tree);
      EXPECT_FALSE(fs::is_symlink(dir.path() / "out/l"));
      // Nothing beside the output folder, nor at the absolute name.
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"out", "x.ab"}));
      // Verify fails the names extraction refuses as extraction does.
      EXPECT_EQ(QuorvexJobVerify(job.job, backup.c_str()),
                row.code == QUORVEX_JOB_UNSAFE ? QUORVEX_JOB_UNSAFE : QUORVEX_JOB_OK)
          << QuorvexJobMessage(job.job);
    }
  }
}

// Modes and times of folders are set after everything inside them was
// written, also when the archive comes back into a folder it had left and
// when writer threads still hold its files; the output folder keeps its
// own; no setuid, setgid or sticky bit is restored.
TEST(EngineHostile, FolderMetadataComesLast) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no POSIX permission bits";
#else
  struct Check {
    const char* path;  // "" for the output folder itself
    unsigned mode;     // under umask 022
    long long mtime;   // -1: not checked
  };
  struct Row {
    const char* name;
    std::vector<Check> checks;
  };
  const std::vector<Row> rows = {
      {"closed-folder",
       {{"r", 0500, 1111}, {"r/y", 0644, 1600000000}, {"z", 0755, 2222}, {"n", 0, 3333}}},
      {"folder-times", {{"m", 0755, 1234567}, {"m/sub", 0755, 7654321}}},
      {"dot-folder", {{"", 0750, -1}}},
      {"setuid", {{"suid", 0755, -1}, {"sgid", 0755, -1}, {"sticky", 0755, -1}}},
  };
  const mode_t old = ::umask(022);
  for (const Row& row : rows) {
    for (const int threads : kThreads) {
      SCOPED_TRACE(std::string(row.name) + ", threads " + std::to_string(threads));
      TempDir dir;
      const std::string backup = dir / "x.ab";
      const quorvex::test::ExternalRun made = MakeCase(row.name, backup);
      if (!made.Succeeded()) ::umask(old);
      QUORVEX_REQUIRE_SUCCESS(made);
      fs::create_directories(dir.path() / "out");
      ASSERT_EQ(::chmod((dir / "out").c_str(), 0750), 0);
      Job job;
      ASSERT_EQ(QuorvexJobSetInt(job.job, QUORVEX_OPT_THREADS, threads), QUORVEX_JOB_OK);
      EXPECT_EQ(QuorvexJobExtract(job.job, backup.c_str(), (dir / "out").c_str()), QUORVEX_JOB_OK)
          << QuorvexJobMessage(job.job);
      for (const Check& check : row.checks) {
        SCOPED_TRACE(check.path);
        struct stat st {};
        ASSERT_EQ(::lstat((dir.path() / "out" / check.path).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, check.mode);
        if (check.mtime >= 0) {
          EXPECT_EQ(st.st_mtime, check.mtime);
        }
      }
    }
  }
  ::umask(old);
#endif
}

// A folder of mode 0500 or 0000 whose files come later in the archive,
// after other folders: they are still written, then the folder gets its
// mode. The job runs in a child process, as an unprivileged user when the
// tests run as root (who is never refused).
TEST(EngineHostile, FoldersWithoutWritePermissionStillTakeTheirFiles) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no POSIX permission bits";
#else
  for (const int threads : kThreads) {
    SCOPED_TRACE(threads);
    TempDir dir;
    const std::string backup = dir / "x.ab";
    QUORVEX_REQUIRE_SUCCESS(MakeCase("closed-folder", backup));
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(backup.c_str(), 0644), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
      QuorvexJob* job = QuorvexJobCreate();
      QuorvexJobSetInt(job, QUORVEX_OPT_THREADS, threads);
      ::_exit(QuorvexJobExtract(job, backup.c_str(), (dir / "out").c_str()) == QUORVEX_JOB_OK ? 0
                                                                                              : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
      GTEST_SKIP()
          << "running as root and cannot switch to user and group 65534 (setuid and setgid failed)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "out/r").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0500u);
    ASSERT_EQ(::stat((dir / "out/n").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0u);
    ASSERT_EQ(::chmod((dir / "out/n").c_str(), 0700), 0);  // to read it back
    EXPECT_EQ(ReadFile(dir.path() / "out/r/y"), "y");
    EXPECT_EQ(ReadFile(dir.path() / "out/n/x"), "x");
  }
#endif
}

// Size fields that lie: the damage is told, what came before is kept; a
// pax size wins over the header's.
TEST(EngineHostile, SizesThatLie) {
  struct Row {
    const char* name;
    int code;
    Listing tree;
  };
  const Listing good = {{"good", "<dir>"}, {"good/after", "after\n"}};
  const std::vector<Row> rows = {
      {"huge-size", QUORVEX_JOB_DAMAGED, good},  // 2^63: does not read
      {"huge-size-max",
       QUORVEX_JOB_DAMAGED,
       {{"good", "<dir>"}, {"good/after", "after\n"}, {"huge", std::string(100, 'x')}}},
      {"pax-size",
       QUORVEX_JOB_OK,
       {{"good", "<dir>"}, {"good/after", "after\n"}, {"short", "12345"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string backup = dir / "x.ab";
    QUORVEX_REQUIRE_SUCCESS(MakeCase(row.name, backup));
    Job job;
    EXPECT_EQ(QuorvexJobExtract(job.job, backup.c_str(), (dir / "out").c_str()), row.code)
        << QuorvexJobMessage(job.job);
    EXPECT_EQ(TreeListing(dir.path() / "out"), row.tree);
    EXPECT_EQ(QuorvexJobVerify(job.job, backup.c_str()), row.code);
  }
}

// Damage the reading goes on after: every job reads everything it can,
// extract writes it, and each job says what it found; unwrap copies the
// body whole and reports the same.
TEST(EngineHostile, DamageTheReadingGoesOnAfter) {
  struct Row {
    const char* name;
    std::string appended;  // after the backup's bytes
    int code;
    Listing tree;
    const char* message;
  };
  const Listing good = {{"good", "<dir>"}, {"good/after", "after\n"}};
  const Listing z = {{"z", "<dir>"}, {"z/one", "1\n"}, {"z/three", "3\n"}, {"z/two", "2\n"}};
  std::string garbage(1234, 'g');
  const std::vector<Row> rows = {
      {"zeroed-header", "", QUORVEX_JOB_DAMAGED, z,
       "damaged archive: a zero block where a header belongs (archive offset 1024)"},
      {"past-the-end",
       "",
       QUORVEX_JOB_DAMAGED,
       {{"z", "<dir>"}, {"z/one", "1\n"}},
       "damaged archive: 2 entries after the end of the archive (archive offset 2048)"},
      {"padded-end", "", QUORVEX_JOB_OK, good, ""},
      {"padded-end", garbage, QUORVEX_JOB_DAMAGED, good,
       "damaged backup: 1,234 bytes after the end of the backup"},
      {"padded-end", "concatenated", QUORVEX_JOB_DAMAGED, good, ""},
      {"malformed-pax",
       "",
       QUORVEX_JOB_DAMAGED,
       {{"first", "1"}, good[0], good[1]},
       "damaged archive: carrier: malformed pax record (archive offset 1024)"},
  };
  for (const Row& row : rows) {
    for (const int threads : kThreads) {
      SCOPED_TRACE(std::string(row.name) + " + " + std::to_string(row.appended.size()) +
                   " bytes, threads " + std::to_string(threads));
      TempDir dir;
      const std::string backup = dir / "x.ab";
      QUORVEX_REQUIRE_SUCCESS(MakeCase(row.name, backup));
      const std::string whole = ReadFile(backup);
      WriteFile(backup, whole + (row.appended == "concatenated" ? whole : row.appended));
      Job job;
      ASSERT_EQ(QuorvexJobSetInt(job.job, QUORVEX_OPT_THREADS, threads), QUORVEX_JOB_OK);
      EXPECT_EQ(QuorvexJobExtract(job.job, backup.c_str(), (dir / "out").c_str()), row.code);
      const std::string message = QuorvexJobMessage(job.job);
      if (*row.message != '\0') {
        EXPECT_EQ(message, row.message);
      }
      EXPECT_EQ(TreeListing(dir.path() / "out"), row.tree);
      EXPECT_EQ(QuorvexJobVerify(job.job, backup.c_str()), row.code);
      EXPECT_EQ(QuorvexJobMessage(job.job), message);
      EXPECT_EQ(QuorvexJobList(job.job, backup.c_str()), row.code);
      EXPECT_EQ(QuorvexJobMessage(job.job), message);
      // The body is copied whole, damage or not.
      ASSERT_EQ(QuorvexJobSetInt(job.job, QUORVEX_OPT_REPLACE, 1), QUORVEX_JOB_OK);
      EXPECT_EQ(QuorvexJobUnwrap(job.job, backup.c_str(), (dir / "x.tar").c_str()), row.code);
      EXPECT_EQ(QuorvexJobMessage(job.job), message);
      quorvex::test::ExternalRun bare = quorvex::test::RunPythonTool(
          "hostile_tar.py", std::string("--tar ") + row.name + " " + ShellQuote(dir / "bare.tar"));
      QUORVEX_REQUIRE_SUCCESS(bare);
      EXPECT_TRUE(ReadFile(dir.path() / "x.tar") == ReadFile(dir.path() / "bare.tar"));
    }
  }
}

// 5000 nested folders: deeper than an entry may go, the entry fails at
// once (no folder of it is made) and the entries after it come out.
TEST(EngineHostile, DeepTree) {
  TempDir dir;
  const std::string backup = dir / "x.ab";
  QUORVEX_REQUIRE_SUCCESS(MakeCase("deep", backup));
  Job job;
  EXPECT_EQ(QuorvexJobExtract(job.job, backup.c_str(), (dir / "out").c_str()),
            QUORVEX_JOB_OUTPUT_UNWRITABLE)
      << QuorvexJobMessage(job.job);
  EXPECT_EQ(QuorvexJobCounter(job.job, QUORVEX_COUNTER_ENTRIES_FAILED), 2);
  EXPECT_EQ(TreeListing(dir.path() / "out"),
            (Listing{{"good", "<dir>"}, {"good/after", "after\n"}}));
}

// The backup being read lies in the output folder, and an entry has its
// name: the entry is refused and the backup stays whole, also when it was
// named through a link; keep-old-files keeps it as any old file.
TEST(EngineHostile, TheBackupBeingReadIsNeverReplaced) {
  struct Row {
    const char* name;
    bool throughLink;
    int keepOldFiles;
    int code;
  };
  const Row rows[] = {{"by its name", false, 0, QUORVEX_JOB_UNSAFE},
                      {"through a link", true, 0, QUORVEX_JOB_UNSAFE},
                      {"kept as an old file", false, 1, QUORVEX_JOB_OK}};
  for (const Row& row : rows) {
    for (const int threads : kThreads) {
      SCOPED_TRACE(std::string(row.name) + ", threads " + std::to_string(threads));
      TempDir dir;
      const std::string backup = dir / "x.ab";
      QUORVEX_REQUIRE_SUCCESS(MakeCase("self-named", backup));
      const std::string bytes = ReadFile(backup);
      std::string input = backup;
      if (row.throughLink) {
#if defined(_WIN32)
        continue;
#else
        fs::create_directories(dir.path() / "elsewhere");
        input = dir / "elsewhere/link.ab";
        fs::create_symlink(backup, input);
#endif
      }
      Job job;
      ASSERT_EQ(QuorvexJobSetInt(job.job, QUORVEX_OPT_THREADS, threads), QUORVEX_JOB_OK);
      ASSERT_EQ(QuorvexJobSetInt(job.job, QUORVEX_OPT_KEEP_OLD_FILES, row.keepOldFiles),
                QUORVEX_JOB_OK);
      EXPECT_EQ(QuorvexJobExtract(job.job, input.c_str(), dir.path().string().c_str()), row.code)
          << QuorvexJobMessage(job.job);
      EXPECT_TRUE(ReadFile(backup) == bytes);
      EXPECT_EQ(ReadFile(dir.path() / "good/after"), "after\n");
      EXPECT_EQ(fs::file_size(dir.path() / "big"), 300000u);
    }
  }
}

// keep-old-files treats a link at an entry's target as an old file: left
// alone, the job succeeds; without it the entry is refused. The link's
// target is never written either way.
TEST(EngineHostile, KeepOldFilesAndALinkAtTheTarget) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs symbolic links, which Wine cannot create";
#else
  struct Row {
    int keep;
    int code;
  };
  const Row rows[] = {{1, QUORVEX_JOB_OK}, {0, QUORVEX_JOB_UNSAFE}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.keep);
    TempDir dir;
    const std::string backup = dir / "x.ab";
    QUORVEX_REQUIRE_SUCCESS(MakeCase("absolute", backup));
    WriteFile(dir.path() / "victim", "keep");
    fs::create_directories(dir.path() / "out/good");
    fs::create_symlink(dir.path() / "victim", dir.path() / "out/good/after");
    Job job;
    ASSERT_EQ(QuorvexJobSetInt(job.job, QUORVEX_OPT_KEEP_OLD_FILES, row.keep), QUORVEX_JOB_OK);
    EXPECT_EQ(QuorvexJobExtract(job.job, backup.c_str(), (dir / "out").c_str()), row.code)
        << QuorvexJobMessage(job.job);
    EXPECT_EQ(ReadFile(dir.path() / "victim"), "keep");
    EXPECT_TRUE(fs::is_symlink(dir.path() / "out/good/after"));
    EXPECT_EQ(ReadFile(dir.path() / "out/tmp/quorvex-abs"), "abs\n");
  }
#endif
}

// --- Filters ---------------------------------------------------------------

// A match costs the pattern's length times the path's: a path of 16,000
// folders (an archive's pax path) against many stars is matched at once,
// where trying every split took hours. Patterns follow GNU tar's wildcards
// ('*', '?' and sets match '/' too), checked against tar itself below.
TEST(EngineHostile, GlobsOnLongPaths) {
  struct Row {
    const char* pattern;
    std::string path;
    bool glob;      // the whole path
    bool selects;   // as an include: the path or a leading folder
    bool excludes;  // as an exclude: also from after any '/'
  };
  std::string deep;
  for (int i = 0; i < 16000; ++i) deep += "a/";
  const std::vector<Row> rows = {
      {"*.db", "x/a.db", true, true, true},
      {"a.db", "x/a.db", false, false, true},
      {"a?c", "a/c", true, true, true},
      {"[ab]/c", "b/c", true, true, true},
      {"[!ab]*", "b/c", false, false, true},
      {"[[:digit:]]x", "7x", true, true, true},
      {"\\*", "*", true, true, true},
      {"\\*", "a", false, false, false},
      {"[z", "[z", true, true, true},
      {"apps/x", "apps/x/f/a", false, true, true},
      {"apps/x", "apps/xy/f", false, false, false},
      {"./apps/", "apps/p", false, true, true},
      {"*/*/*/*.db", deep + "x.db", true, true, true},
      {"*/*/*/b/*", deep + "x.db", false, false, false},
      {"*a*a*c", deep + "x.db", false, false, false},
  };
  const std::vector<std::string> none;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.pattern) + " on " + row.path.substr(0, 40));
    EXPECT_EQ(quorvex::tar::GlobMatch(row.pattern, row.path), row.glob);
    const std::vector<std::string> patterns{row.pattern};
    EXPECT_EQ(quorvex::tar::EntryFilter(patterns, none, none).Selects(row.path), row.selects);
    EXPECT_EQ(!quorvex::tar::EntryFilter(none, none, patterns).Selects(row.path), row.excludes);
  }
}

// Every include and exclude selects what GNU tar selects for the same
// pattern (`tar -t --wildcards PATTERN`, `tar -t --exclude=PATTERN`) from
// an archive that tar wrote, and an include that matches nothing is named
// by the filter as tar names a member not found. (A backslash quotes the
// next character as in fnmatch; tar's own command line would first turn
// "\?" into a control character, so the table quotes '?' as "[?]".)
TEST(EngineHostile, GlobsSelectWhatGnuTarSelects) {
  // (Names with '*' and '?', which only POSIX systems take.)
  if (!quorvex::test::HaveProgram("tar")) GTEST_SKIP() << "GNU tar is not installed";
  TempDir dir;
  const std::vector<std::string> files = {
      "apps/com.android.providers.telephony/d_f/000000_sms_backup",
      "apps/com.android.providers.telephony/_manifest",
      "apps/com.a/_manifest",
      "apps/com.a/f/y.db",
      "apps/com.a/f/sub/x.db",
      "apps/com.a/db/x.db-journal",
      "apps/com.ab/sp/prefs.xml",
      "apps/com.b/f/[odd] name?.txt",
      "apps/com.b/f/x*y",
      "shared/0/DCIM/IMG_0001.jpg",
      "shared/0/x.db",
  };
  for (const std::string& f : files) WriteFile(dir.path() / "t" / f, "x");
  const std::string tarPath = (dir.path() / "a.tar").string();
  QUORVEX_REQUIRE_SUCCESS(quorvex::test::RunExternal("tar -cf " + ShellQuote(tarPath) + " -C " +
                                                         ShellQuote((dir.path() / "t").string()) +
                                                         " apps shared",
                                                     {"tar"}));
  const auto members = [&](const std::string& args) {
    const auto run = quorvex::test::RunExternal(
        "tar -tf " + ShellQuote(tarPath) + " " + args + " 2>/dev/null; true", {"tar"});
    std::vector<std::string> lines;
    std::string line;
    for (char c : run.output) {
      if (c != '\n') {
        line += c;
        continue;
      }
      lines.push_back(line);
      line.clear();
    }
    return lines;
  };
  const std::vector<std::string> all = members("");
  ASSERT_EQ(all.size(), files.size() + 14);  // the files and their folders
  const std::vector<std::string> none;
  const char* patterns[] = {
      "*_sms_backup",  "apps/com.android.[p]*", "*.db",   "f",         "apps/com.a",   "com.a",
      "*/f",           "apps/com.a/f/*",        "[!a]*",  "[^s]*/0",   "apps/com.?",   "x.db",
      "*.db*",         "apps/*/_manifest",      "shared", "*[[]odd]*", "*name[?].txt", "*x\\*y",
      "apps/com.a[b]", "[[:upper:]]*",          "*/sp/*",
  };
  for (const char* pattern : patterns) {
    SCOPED_TRACE(pattern);
    const std::vector<std::string> one{pattern};
    const quorvex::tar::EntryFilter include(one, none, none);
    const quorvex::tar::EntryFilter exclude(none, none, one);
    std::vector<std::string> included;
    std::vector<std::string> kept;
    for (const std::string& m : all) {
      if (include.Selects(m)) included.push_back(m);
      if (exclude.Selects(m)) kept.push_back(m);
    }
    EXPECT_EQ(included, members("--wildcards " + ShellQuote(pattern)));
    EXPECT_EQ(kept, members("--exclude=" + ShellQuote(pattern)));
    EXPECT_EQ(include.Unmatched().empty(), !included.empty());
  }
}

// --- Callers that misbehave -----------------------------------------------

struct Reader {
  std::string data;
  std::size_t pos = 0;
  long long (*answer)(Reader&, void*, size_t) = nullptr;
};

long long QUORVEX_CALL Read(void* ctx, void* buffer, size_t size) {
  auto* r = static_cast<Reader*>(ctx);
  return r->answer(*r, buffer, size);
}

long long Honest(Reader& r, void* buffer, size_t size) {
  const std::size_t n = std::min(size, r.data.size() - r.pos);
  std::memcpy(buffer, r.data.data() + r.pos, n);
  r.pos += n;
  return static_cast<long long>(n);
}
long long Failing(Reader&, void*, size_t) { return -1; }
long long VeryNegative(Reader&, void*, size_t) { return -(1LL << 62); }
// Claims one byte more than it was asked for (and wrote).
long long Boasting(Reader& r, void* buffer, size_t size) {
  Honest(r, buffer, size);
  return static_cast<long long>(size) + 1;
}

int QUORVEX_CALL CancelAtOnce(void*, const QuorvexProgress*) { return 1; }
int QUORVEX_CALL RefuseEntry(void*, const QuorvexEntry*) { return 1; }

TEST(EngineHostile, CallbacksThatMisbehave) {
  TempDir dir;
  const std::string backup = dir / "x.ab";
  QUORVEX_REQUIRE_SUCCESS(MakeCase("duplicates", backup));
  struct Row {
    const char* name;
    long long (*reader)(Reader&, void*, size_t);  // null: none set
    bool path;                                    // the path is given too
    bool cancelInProgress;
    int code;
  };
  const Row rows[] = {
      {"reader fails", Failing, false, false, QUORVEX_JOB_INPUT_UNREADABLE},
      {"reader returns a huge negative", VeryNegative, false, false, QUORVEX_JOB_INPUT_UNREADABLE},
      {"reader claims more than asked", Boasting, false, false, QUORVEX_JOB_INPUT_UNREADABLE},
      {"a path wins over the reader", Failing, true, false, QUORVEX_JOB_OK},
      {"progress cancels at its first call", nullptr, true, true, QUORVEX_JOB_CANCELLED},
      {"progress cancels, reader", Honest, false, true, QUORVEX_JOB_CANCELLED},
  };
  for (const Row& row : rows) {
    for (const int threads : kThreads) {
      SCOPED_TRACE(std::string(row.name) + ", threads " + std::to_string(threads));
      Reader reader;
      reader.data = ReadFile(backup);
      reader.answer = row.reader;
      Job job;
      ASSERT_EQ(QuorvexJobSetInt(job.job, QUORVEX_OPT_THREADS, threads), QUORVEX_JOB_OK);
      if (row.reader) {
        ASSERT_EQ(QuorvexJobSetReader(job.job, Read, &reader, -1), QUORVEX_JOB_OK);
      }
      if (row.cancelInProgress) {
        ASSERT_EQ(QuorvexJobSetProgress(job.job, CancelAtOnce, nullptr), QUORVEX_JOB_OK);
      }
      const char* path = row.path ? backup.c_str() : nullptr;
      const std::string out = dir / ("out-" + std::to_string(threads));
      EXPECT_EQ(QuorvexJobExtract(job.job, path, out.c_str()), row.code)
          << QuorvexJobMessage(job.job);
      EXPECT_EQ(std::string(QuorvexJobMessage(job.job)).empty(), row.code == QUORVEX_JOB_OK);
      reader.pos = 0;
      EXPECT_EQ(QuorvexJobVerify(job.job, path), row.code);
    }
  }
  // The entry callback of a listing cancels it.
  Job job;
  ASSERT_EQ(QuorvexJobSetEntryCallback(job.job, RefuseEntry, nullptr), QUORVEX_JOB_OK);
  EXPECT_EQ(QuorvexJobList(job.job, backup.c_str()), QUORVEX_JOB_CANCELLED);
}

// Null handles, paths and buffers, and values out of range: every export
// answers with a code, never a crash.
TEST(EngineHostile, ArgumentsOutOfRange) {
  Job job;
  struct Row {
    const char* name;
    int code;
    int expected;
  };
  QuorvexBackupInfo info;
  const Row rows[] = {
      {"list, null handle", QuorvexJobList(nullptr, "x"), QUORVEX_JOB_INVALID_ARGUMENT},
      {"verify, no input", QuorvexJobVerify(job.job, nullptr), QUORVEX_JOB_INVALID_ARGUMENT},
      {"list, no input", QuorvexJobList(job.job, nullptr), QUORVEX_JOB_INVALID_ARGUMENT},
      {"unwrap, no output", QuorvexJobUnwrap(job.job, "x", nullptr), QUORVEX_JOB_INVALID_ARGUMENT},
      {"extract, no folder", QuorvexJobExtract(job.job, "x", nullptr),
       QUORVEX_JOB_INVALID_ARGUMENT},
      {"extract, empty folder", QuorvexJobExtract(job.job, "x", ""), QUORVEX_JOB_INVALID_ARGUMENT},
      {"info, null handle", QuorvexJobInfo(nullptr, "x", &info), QUORVEX_JOB_INVALID_ARGUMENT},
      {"reader size -2", QuorvexJobSetReader(job.job, Read, nullptr, -2),
       QUORVEX_JOB_INVALID_ARGUMENT},
      {"threads -1", QuorvexJobSetInt(job.job, QUORVEX_OPT_THREADS, -1),
       QUORVEX_JOB_INVALID_ARGUMENT},
      {"threads huge", QuorvexJobSetInt(job.job, QUORVEX_OPT_THREADS, 1LL << 40),
       QUORVEX_JOB_INVALID_ARGUMENT},
      {"max entries negative", QuorvexJobSetInt(job.job, QUORVEX_OPT_MAX_ENTRIES, -5),
       QUORVEX_JOB_INVALID_ARGUMENT},
      {"keep old files 2", QuorvexJobSetInt(job.job, QUORVEX_OPT_KEEP_OLD_FILES, 2),
       QUORVEX_JOB_INVALID_ARGUMENT},
      {"string option as int", QuorvexJobSetInt(job.job, QUORVEX_OPT_INCLUDE, 1),
       QUORVEX_JOB_INVALID_ARGUMENT},
      {"int option as string", QuorvexJobSetString(job.job, QUORVEX_OPT_THREADS, "1"),
       QUORVEX_JOB_INVALID_ARGUMENT},
      {"empty include", QuorvexJobSetString(job.job, QUORVEX_OPT_INCLUDE, ""),
       QUORVEX_JOB_INVALID_ARGUMENT},
      {"app \"..\"", QuorvexJobSetString(job.job, QUORVEX_OPT_APP, ".."),
       QUORVEX_JOB_INVALID_ARGUMENT},
      {"setter, null handle", QuorvexJobSetProgress(nullptr, CancelAtOnce, nullptr),
       QUORVEX_JOB_INVALID_ARGUMENT},
      {"merge, negative count", QuorvexJobMerge(job.job, nullptr, -1, "x"),
       QUORVEX_JOB_INVALID_ARGUMENT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.code, row.expected);
  }
  EXPECT_EQ(QuorvexJobCounter(nullptr, QUORVEX_COUNTER_ENTRIES_WRITTEN), 0);
  EXPECT_EQ(QuorvexJobCounter(job.job, -1), 0);
  EXPECT_EQ(QuorvexJobCounter(job.job, 1000), 0);
  EXPECT_STREQ(QuorvexResultName(12345), "unknown");
  EXPECT_STREQ(QuorvexResultName(-12345), "unknown");
}

}  // namespace
