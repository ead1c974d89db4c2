// The helpers through which the tests run outside programs: a generator
// or an oracle that fails makes its case fail, with its exit status and
// standard error, and only a missing program (or a missing shell) skips a
// case, naming what is missing.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using quorvex::test::ExternalRun;
using quorvex::test::RunExternal;
using quorvex::test::RunPythonTool;
using quorvex::test::ShellQuote;
using quorvex::test::TempDir;
using quorvex::test::WriteFile;

// What QUORVEX_REQUIRE_SUCCESS records for a run: the results it reports
// (none for a success), intercepted so that this case itself goes on.
struct Recorded {
  bool endedTheCase = true;  // false: the statement after the check ran
  std::vector<testing::TestPartResult> results;
};

void Require(const ExternalRun& run, bool* after) {
  QUORVEX_REQUIRE_SUCCESS(run);
  *after = true;
}

Recorded RecordRequire(const ExternalRun& run) {
  Recorded recorded;
  testing::TestPartResultArray results;
  {
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    bool after = false;
    Require(run, &after);
    recorded.endedTheCase = !after;
  }
  for (int i = 0; i < results.size(); ++i) recorded.results.push_back(results.GetTestPartResult(i));
  return recorded;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

#if defined(_WIN32)

// Windows has no POSIX shell for the tests' commands: every one of them is
// a skip that says so, never a pass and never a failure.
TEST(ExternalRuns, WithoutAPosixShellEveryCommandIsASkipThatSaysSo) {
  const ExternalRun run = RunExternal("exit 3", {"sh"});
  EXPECT_FALSE(run.Ran());
  const Recorded recorded = RecordRequire(run);
  EXPECT_TRUE(recorded.endedTheCase);
  ASSERT_EQ(recorded.results.size(), 1u);
  EXPECT_TRUE(recorded.results[0].skipped());
  EXPECT_TRUE(Contains(recorded.results[0].message(), "no POSIX shell on Windows"))
      << recorded.results[0].message();
}

#else

TEST(ExternalRuns, OnlyAMissingProgramSkipsAndAFailureFailsWithItsStatus) {
  struct Row {
    const char* name;
    std::string command;
    std::vector<std::string> programs;
    enum { Passes, Skips, Fails } outcome;
    std::vector<std::string> said;  // parts of the reported message
  };
  const std::vector<Row> rows = {
      {"success", "echo made", {"sh"}, Row::Passes, {}},
      {"exit status 3",
       "echo partial; echo 'cannot write the fixture' >&2; exit 3",
       {"sh"},
       Row::Fails,
       {"exited with status 3", "cannot write the fixture"}},
      {"nothing on standard error",
       "exit 1",
       {},
       Row::Fails,
       {"status 1", "standard error was empty"}},
      {"ended by a signal", "kill -9 $$", {}, Row::Fails, {"ended by signal 9"}},
      // A program that is not checked for fails as any command does.
      {"unchecked program absent",
       "quorvex-no-such-program",
       {},
       Row::Fails,
       {"status 127", "quorvex-no-such-program"}},
      {"checked program absent",
       "quorvex-no-such-program",
       {"sh", "quorvex-no-such-program"},
       Row::Skips,
       {"quorvex-no-such-program is not installed (not found on PATH)"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ExternalRun run = RunExternal(row.command, row.programs);
    const Recorded recorded = RecordRequire(run);
    if (row.outcome == Row::Passes) {
      EXPECT_TRUE(run.Succeeded());
      EXPECT_EQ(run.output, "made\n");
      EXPECT_FALSE(recorded.endedTheCase);
      EXPECT_TRUE(recorded.results.empty());
      continue;
    }
    EXPECT_TRUE(recorded.endedTheCase);
    ASSERT_EQ(recorded.results.size(), 1u);
    const testing::TestPartResult& result = recorded.results[0];
    if (row.outcome == Row::Skips) {
      EXPECT_TRUE(result.skipped());
      EXPECT_FALSE(run.Ran());
    } else {
      EXPECT_TRUE(result.fatally_failed());
      EXPECT_TRUE(run.Ran());
    }
    for (const std::string& part : row.said)
      EXPECT_TRUE(Contains(result.message(), part)) << result.message();
  }
}

// The generators are Python scripts: one that exits 3 fails the case that
// needs it (it is not taken for a missing python3), and so does one of
// tests/tools given a case it does not know.
TEST(ExternalRuns, AFailingPythonGeneratorFailsTheCase) {
  TempDir dir;
  WriteFile(dir / "broken.py",
            "import sys\nsys.stderr.write('the fixture cannot be made\\n')\nsys.exit(3)\n");
  const ExternalRun broken = RunPythonTool(dir / "broken.py", ShellQuote(dir / "out"));
  if (!broken.Ran()) GTEST_SKIP() << broken.Describe();
  EXPECT_EQ(broken.status, 3);
  EXPECT_EQ(broken.error, "the fixture cannot be made\n");
  Recorded recorded = RecordRequire(broken);
  ASSERT_EQ(recorded.results.size(), 1u);
  EXPECT_TRUE(recorded.results[0].fatally_failed());
  EXPECT_TRUE(Contains(recorded.results[0].message(), "exited with status 3"));
  EXPECT_TRUE(Contains(recorded.results[0].message(), "the fixture cannot be made"));

  const ExternalRun unknown =
      RunPythonTool("hostile_tar.py", "no-such-case " + ShellQuote(dir / "x.ab"));
  EXPECT_TRUE(unknown.Ran());
  EXPECT_NE(unknown.status, 0);
  EXPECT_TRUE(Contains(unknown.error, "no-such-case")) << unknown.error;
  recorded = RecordRequire(unknown);
  ASSERT_EQ(recorded.results.size(), 1u);
  EXPECT_TRUE(recorded.results[0].fatally_failed());
}

// A script that needs another program is a skip naming that program when
// it is absent, before the script runs.
TEST(ExternalRuns, AScriptsOwnProgramsAreCheckedFirst) {
  TempDir dir;
  const ExternalRun run = RunPythonTool(dir / "never-run.py", "", {"quorvex-no-such-program"});
  EXPECT_FALSE(run.Ran());
  EXPECT_EQ(run.Describe(), quorvex::test::HaveProgram("python3")
                                ? "quorvex-no-such-program is not installed (not found on PATH)"
                                : "python3 is not installed (not found on PATH)");
}

#endif

}  // namespace
