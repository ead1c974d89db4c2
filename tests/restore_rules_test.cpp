// The restore-rules checker of tests/tools (restore_rules.py), written from
// Android's restore code and independent of ours: every real device backup
// passes it, and it reads a table of broken archives the way the device
// does. Other tests run what our writers produce through it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using quorvex::test::ExternalRun;
using quorvex::test::RunPythonTool;
using quorvex::test::SamplesDir;
using quorvex::test::ShellQuote;
using quorvex::test::TempDir;

// The checker's last line: {"result": ..., ...}.
std::string LastLine(const std::string& output) {
  // Trailing newlines go first: in "a\nb\n" the search from the end would meet the last newline
  // and give an empty string, while the trimmed "a\nb" gives "b". A single line comes back whole.
  std::string text = output;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto at = text.rfind('\n');
  return at == std::string::npos ? text : text.substr(at + 1);
}

// Asks for a whole restore at two levels: the summary on the checker's last line and the verdicts
// of the single entries above it.
TEST(RestoreRules, EveryRealSampleRestoresWhole) {
  QUORVEX_REQUIRE_SAMPLES();
  int seen = 0;
  for (const auto& item : fs::directory_iterator(SamplesDir())) {
    if (item.path().extension() != ".ab") continue;
    SCOPED_TRACE(item.path().filename().string());
    std::string args = ShellQuote(item.path().string());
    std::vector<std::string> needs;
    // The file name alone tells an encrypted sample; only then does the run get a password and
    // name openssl as a need.
    if (item.path().filename().string().find("encrypted") != std::string::npos) {
      args += " --password 123456";
      needs.push_back("openssl");
    }
    const ExternalRun run = RunPythonTool("restore_rules.py", args, needs);
    QUORVEX_REQUIRE_SUCCESS(run);
    EXPECT_NE(LastLine(run.output).find("\"result\": \"restores\""), std::string::npos)
        << run.output;
    // Searched in the whole output, not in the last line, so one dropped or corrupted entry fails
    // the test wherever it stands.
    EXPECT_EQ(run.output.find("\"verdict\": \"dropped\""), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("\"verdict\": \"corrupted\""), std::string::npos) << run.output;
    ++seen;
  }
  // Without this count, a folder with no .ab file would pass with nothing checked.
  EXPECT_GE(seen, 4);
  // The tar of the all-domains sample, given as an archive with its version,
  // and with the app missing: the apk comes first, so it installs.
  const ExternalRun tar =
      RunPythonTool("restore_rules.py",
                    "--tar " + ShellQuote((SamplesDir() / "android16-all-domains.tar").string()) +
                        " --format-version 5 --not-installed");
  QUORVEX_REQUIRE_SUCCESS(tar);
  EXPECT_NE(LastLine(tar.output).find("\"result\": \"restores\""), std::string::npos) << tar.output;
  EXPECT_NE(tar.output.find("\"apk_first\": true"), std::string::npos) << tar.output;
}

struct Row {
  const char* fixture;  // a case of restore_fixtures.py
  const char* result;   // restores, drops or stops
  const char* reason;   // part of the first verdict that is not "restored"
};

// For each row the fixture tool writes the tar, its list gives the format version, and the checker
// reads the bare tar with that version. The version can decide the verdict: meta_at_2 drops for
// want of format 3, while meta_at_3 restores.
TEST(RestoreRules, BrokenArchivesAreReadAsTheDeviceReadsThem) {
  const std::vector<Row> rows = {
      {"device_like", "restores", ""},
      {"long_name_pax_path_and_size", "drops", "pax header without a size record"},
      {"gnu_long_name", "stops", "unknown entity type L"},
      {"pax_without_size", "drops", "the size is the pax header's own length, 157, not 70"},
      {"dot_prefix", "stops", "no package"},
      {"apps_folder_entry", "stops", "illegal semantic path"},
      {"package_folder_entry", "stops", "illegal semantic path in non-manifest"},
      {"domain_folder_entry", "drops", "domain's own folder"},
      {"symlink", "stops", "unknown entity type 2"},
      {"hard_link", "stops", "unknown entity type 1"},
      {"unknown_domain", "drops", "unknown domain zz"},
      {"file_under_package", "stops", "non-manifest readme.txt"},
      {"top_level_file", "stops", "no package"},
      {"no_manifest", "drops", "before the package's _manifest"},
      {"data_before_manifest", "drops", "before the package's _manifest"},
      {"non_ascii_name", "drops", "read as US-ASCII"},
      {"base256_size", "stops", "invalid number in header"},
      {"meta_at_2", "drops", "need format 3"},
      {"meta_at_3", "restores", ""},
      {"d_domain_at_3", "drops", "need format 4"},
      {"k_at_4", "drops", "need format 5"},
      {"shared_entries", "drops", "shared storage"},
      {"cache_dropped", "drops", "cache domain"},
      {"no_backup_dropped", "drops", "r/no_backup/"},
      {"dot_dot_path", "drops", "isCanonicalFilePath"},
      {"global_pax_header", "stops", "unknown entity type g"},
      {"gnu_tar_apps", "stops", "illegal semantic path"},
      {"gnu_tar_dot", "stops", "no package"},
  };
  const ExternalRun list = RunPythonTool("restore_fixtures.py", "--list");
  QUORVEX_REQUIRE_SUCCESS(list);
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fixture);
    const std::string tar = dir / (std::string(row.fixture) + ".tar");
    const ExternalRun made = RunPythonTool(
        "restore_fixtures.py", std::string(row.fixture) + " " + ShellQuote(tar), {"tar"});
    QUORVEX_REQUIRE_SUCCESS(made);
    // The newline before and the space after make the name match the whole first word of a line.
    // The list gets a newline in front as well, or its first line could not match.
    const std::string key = std::string("\n") + row.fixture + " ";
    const auto at = ("\n" + list.output).find(key);
    // Has to stop the test: npos plus the key's length would wrap to a small offset and read the
    // version from another place.
    ASSERT_NE(at, std::string::npos);
    // For a line "symlink 5" the key is 9 characters long and the next one is "5". One character
    // is read, so the version has to be a single digit.
    const std::string version = ("\n" + list.output).substr(at + key.size(), 1);
    const ExternalRun run = RunPythonTool(
        "restore_rules.py", "--tar " + ShellQuote(tar) + " --format-version " + version);
    QUORVEX_REQUIRE_SUCCESS(run);
    EXPECT_NE(LastLine(run.output).find(std::string("\"result\": \"") + row.result + "\""),
              std::string::npos)
        << run.output;
    // Rows that restore have no reason to look for.
    if (*row.reason) {
      EXPECT_NE(run.output.find(row.reason), std::string::npos) << run.output;
    }
  }
}

}  // namespace
