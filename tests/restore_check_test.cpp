// QuorvexJobVerify with QUORVEX_OPT_RESTORE_CHECK against the independent
// checker of tests/tools (restore_rules.py): on every broken archive of
// restore_fixtures.py, each in a backup made by Python (jobs_backup.py),
// on damaged copies of them, and on every real sample, both give the same verdict, package, domain,
// path and reason for each entry, and stop at the same one.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "api/quorvex.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using quorvex::test::ExternalRun;
using quorvex::test::RunPythonTool;
using quorvex::test::SamplesDir;
using quorvex::test::ShellQuote;
using quorvex::test::TempDir;

const char* const kWords[] = {"restored", "dropped", "corrupted", "fatal"};

struct Collected {
  std::string lines;
  int calls = 0;
};

int QUORVEX_CALL Collect(void* ctx, const QuorvexEntry* e) {
  Collected& c = *static_cast<Collected*>(ctx);
  ++c.calls;
  const int v = e->restore >= 0 && e->restore <= 3 ? e->restore : 3;
  // The checker's form: for a fatal entry, the name in place of the path
  // (how far the device parsed it depends on where it stopped).
  c.lines += std::string(kWords[v]) + "\t" + (v == 3 ? "" : e->package) + "\t" +
             (v == 3 ? "" : e->domain) + "\t" + (v == 3 ? e->path : e->restorePath) + "\t" +
             e->restoreReason + "\n";
  return 0;
}

// The restore fields of the last entry a listing reported.
struct Seen {
  int restore = -1;
  std::string path = "unset", reason = "unset";
};

int QUORVEX_CALL Note(void* ctx, const QuorvexEntry* e) {
  Seen& s = *static_cast<Seen*>(ctx);
  s.restore = e->restore;
  s.path = e->restorePath;
  s.reason = e->restoreReason;
  return 0;
}

// What the library says, or "" with *code set when the job fails.
std::string LibraryVerdicts(const std::string& backup, const std::string& password, int* code,
                            std::string* message = nullptr) {
  QuorvexJob* job = QuorvexJobCreate();
  EXPECT_NE(job, nullptr);
  EXPECT_EQ(QuorvexJobSetInt(job, QUORVEX_OPT_RESTORE_CHECK, 1), QUORVEX_JOB_OK);
  if (!password.empty())
    QuorvexJobSetBytes(job, QUORVEX_OPT_PASSWORD, password.data(), password.size());
  Collected c;
  QuorvexJobSetEntryCallback(job, &Collect, &c);
  *code = QuorvexJobVerify(job, backup.c_str());
  if (message != nullptr) *message = QuorvexJobMessage(job);
  QuorvexJobDestroy(job);
  return c.lines;
}

TEST(RestoreCheck, AgreesWithTheCheckerOnEveryBrokenArchive) {
  const ExternalRun list = RunPythonTool("restore_fixtures.py", "--list");
  QUORVEX_REQUIRE_SUCCESS(list);
  std::istringstream names(list.output);
  std::string name, version;
  TempDir dir;
  int rows = 0;
  while (names >> name >> version) {
    SCOPED_TRACE(name);
    const std::string tar = dir / (name + ".tar");
    const std::string backup = dir / (name + ".ab");
    QUORVEX_REQUIRE_SUCCESS(
        RunPythonTool("restore_fixtures.py", name + " " + ShellQuote(tar), {"tar"}));
    QUORVEX_REQUIRE_SUCCESS(RunPythonTool(
        "jobs_backup.py",
        "make " + ShellQuote(tar) + " " + ShellQuote(backup) + " --version " + version));
    const ExternalRun checker = RunPythonTool("restore_rules.py", ShellQuote(backup) + " --tsv");
    QUORVEX_REQUIRE_SUCCESS(checker);
    int code = -100;
    const std::string ours = LibraryVerdicts(backup, "", &code);
    EXPECT_EQ(code, QUORVEX_JOB_OK);
    EXPECT_EQ(ours, checker.output);
    ++rows;
  }
  EXPECT_GE(rows, 25);
}

// Archives with a few bytes changed, cut out or put in: where the device's
// reader takes them apart (numbers, typeflags, pax records, manifests,
// padding), both read them alike.
TEST(RestoreCheck, AgreesWithTheCheckerOnDamagedArchives) {
  TempDir dir;
  constexpr int kCount = 400;
  QUORVEX_REQUIRE_SUCCESS(
      RunPythonTool("restore_mutations.py",
                    ShellQuote(dir.path().string()) + " " + std::to_string(kCount) + " 7"));
  int fatal = 0, corrupted = 0;
  for (int i = 0; i < kCount; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%04d", i);
    SCOPED_TRACE(name);
    int code = -100;
    const std::string ours = LibraryVerdicts(dir / (std::string(name) + ".ab"), "", &code);
    EXPECT_EQ(code, QUORVEX_JOB_OK);
    const std::string expected = quorvex::test::ReadFile(dir / (std::string(name) + ".tsv"));
    EXPECT_EQ(ours, expected);
    if (ours.find("fatal\t") != std::string::npos) ++fatal;
    if (ours.find("corrupted\t") != std::string::npos) ++corrupted;
  }
  // The damage reaches the rules, not only the first header.
  EXPECT_GT(fatal, kCount / 10);
  EXPECT_GT(corrupted, kCount / 10);
}

TEST(RestoreCheck, AgreesWithTheCheckerOnEverySample) {
  QUORVEX_REQUIRE_SAMPLES();
  for (const auto& item : fs::directory_iterator(SamplesDir())) {
    if (item.path().extension() != ".ab") continue;
    SCOPED_TRACE(item.path().filename().string());
    const bool encrypted = item.path().filename().string().find("encrypted") != std::string::npos;
    const std::string password = encrypted ? "123456" : "";
    const ExternalRun checker = RunPythonTool(
        "restore_rules.py",
        ShellQuote(item.path().string()) + " --tsv" + (encrypted ? " --password 123456" : ""),
        encrypted ? std::vector<std::string>{"openssl"} : std::vector<std::string>{});
    QUORVEX_REQUIRE_SUCCESS(checker);
    int code = -100;
    std::string message;
    const std::string ours = LibraryVerdicts(item.path().string(), password, &code, &message);
    EXPECT_EQ(code, QUORVEX_JOB_OK);
    EXPECT_EQ(ours, checker.output);
    EXPECT_EQ(message, "");  // everything restores
    EXPECT_EQ(ours.find("dropped"), std::string::npos);
  }
}

// The job's own outcome: OK with a message that sums up, the run ending at
// the fatal entry, damage below the archive still told, and the restore
// fields of a listing left empty.
TEST(RestoreCheck, ResultMessageAndOtherOperations) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"unknown_domain", "Android's restore would drop 1 entry"},
      {"pax_without_size", "Android's restore would restore 1 entry corrupted"},
      {"top_level_file",
       "Android's restore would stop at readme.txt: entry outside apps/ and shared/ (no "
       "package): readme.txt"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.first);
    const std::string tar = dir / (row.first + ".tar");
    const std::string backup = dir / (row.first + ".ab");
    QUORVEX_REQUIRE_SUCCESS(
        RunPythonTool("restore_fixtures.py", row.first + " " + ShellQuote(tar)));
    QUORVEX_REQUIRE_SUCCESS(RunPythonTool(
        "jobs_backup.py", "make " + ShellQuote(tar) + " " + ShellQuote(backup) + " --version 5"));
    int code = -100;
    std::string message;
    const std::string lines = LibraryVerdicts(backup, "", &code, &message);
    EXPECT_EQ(code, QUORVEX_JOB_OK);
    EXPECT_EQ(message, row.second);
    if (row.first == "top_level_file") {
      // The manifest after the fatal entry is never reached.
      EXPECT_EQ(lines.find("_manifest"), std::string::npos) << lines;
    }
    // A truncated body is damage, whatever the restore would do.
    const std::string bytes = quorvex::test::ReadFile(backup);
    const std::string cut = dir / (row.first + "-cut.ab");
    quorvex::test::WriteFile(cut, bytes.substr(0, bytes.size() - 8));
    LibraryVerdicts(cut, "", &code);
    EXPECT_EQ(code, QUORVEX_JOB_DAMAGED);
    // A listing sets the restore fields to nothing.
    QuorvexJob* job = QuorvexJobCreate();
    ASSERT_NE(job, nullptr);
    Seen seen;
    QuorvexJobSetEntryCallback(job, &Note, &seen);
    EXPECT_EQ(QuorvexJobList(job, backup.c_str()), QUORVEX_JOB_OK);
    QuorvexJobDestroy(job);
    EXPECT_EQ(seen.restore, 0);
    EXPECT_EQ(seen.path, "");
    EXPECT_EQ(seen.reason, "");
  }
  // Out of bounds.
  QuorvexJob* job = QuorvexJobCreate();
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(QuorvexJobSetInt(job, QUORVEX_OPT_RESTORE_CHECK, 2), QUORVEX_JOB_INVALID_ARGUMENT);
  QuorvexJobDestroy(job);
}

}  // namespace
