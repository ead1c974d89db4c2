// The folder walk of packaging: archive order, what is left out (links by
// default, cycles when they are followed, FIFOs), empty folders, failures
// and a cancel raised from the checkpoint.
#if defined(_WIN32)
#include <gtest/gtest.h>

// The cases build trees with symbolic links and FIFOs.
TEST(Walk, NeedsAPosixSystem) { GTEST_SKIP() << "the walk cases need symbolic links and FIFOs"; }

#else

#include "platform/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace fs = std::filesystem;
using quorvex::platform::SkipReason;
using quorvex::platform::WalkEntry;
using quorvex::platform::WalkFailure;
using quorvex::platform::WalkFolder;
using quorvex::platform::WalkOptions;
using quorvex::test::TempDir;
using quorvex::test::WriteFile;

namespace {

struct Walked {
  bool ok = false;
  std::vector<std::string> entries;  // folders end in '/'
  std::vector<std::string> skipped;  // "link:", "cycle:" or "other:" and the name
  WalkFailure failure;
};

Walked Walk(const fs::path& root, bool follow) {
  Walked w;
  WalkOptions options;
  options.followLinks = follow;
  const std::string prefix = root.string() + "/";
  options.skipped = [&](const std::string& path, SkipReason reason) {
    const char* kind = reason == SkipReason::Link    ? "link:"
                       : reason == SkipReason::Cycle ? "cycle:"
                                                     : "other:";
    w.skipped.push_back(kind + path.substr(prefix.size()));
  };
  std::vector<WalkEntry> entries;
  w.ok = WalkFolder(root.string(), options, entries, w.failure);
  for (const WalkEntry& e : entries) w.entries.push_back(e.name + (e.folder ? "/" : ""));
  return w;
}

// a.txt, a/b, a-b, A, _m, empty/, full/x, only-link/ (holding a link).
void MakeOrderTree(const fs::path& root) {
  fs::create_directories(root / "a");
  fs::create_directories(root / "empty");
  fs::create_directories(root / "full");
  fs::create_directories(root / "only-link");
  WriteFile(root / "a.txt", "1");
  WriteFile(root / "a" / "b", "2");
  WriteFile(root / "a-b", "3");
  WriteFile(root / "A", "4");
  WriteFile(root / "_m", "5");
  WriteFile(root / "full" / "x", "6");
  fs::create_symlink("../a.txt", root / "only-link" / "l");
}

}  // namespace

TEST(Walk, BytewiseOrderAndEmptyFolders) {
  TempDir dir;
  MakeOrderTree(dir.path());
  const Walked w = Walk(dir.path(), false);
  ASSERT_TRUE(w.ok) << w.failure.path;
  // '-' (0x2D) < '.' (0x2E) < '/' (0x2F); capitals < '_' < lower case. A
  // folder that holds only a skipped link is archived as an empty folder.
  const std::vector<std::string> expected = {"A",   "_m",     "a-b",    "a.txt",
                                             "a/b", "empty/", "full/x", "only-link/"};
  EXPECT_EQ(w.entries, expected);
  EXPECT_EQ(w.skipped, std::vector<std::string>{"link:only-link/l"});
}

TEST(Walk, LinksSkippedOrFollowed) {
  struct Case {
    const char* name;
    bool follow;
    std::vector<std::string> entries;
    std::vector<std::string> skipped;
  };
  const Case cases[] = {
      {"skipped by default",
       false,
       {"d/f", "real/g"},
       {"link:d/dangling", "link:d/to-real", "link:d/up"}},
      // The folder link is walked as the folder; the link to an ancestor
      // is a cycle; a dangling link cannot be followed.
      {"followed", true, {"d/f", "d/to-real/g", "real/g"}, {"cycle:d/up", "link:d/dangling"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir.path() / "d");
    fs::create_directories(dir.path() / "real");
    WriteFile(dir.path() / "d" / "f", "f");
    WriteFile(dir.path() / "real" / "g", "g");
    fs::create_directory_symlink("../real", dir.path() / "d" / "to-real");
    fs::create_directory_symlink("..", dir.path() / "d" / "up");
    fs::create_symlink("nowhere", dir.path() / "d" / "dangling");
    Walked w = Walk(dir.path(), c.follow);
    ASSERT_TRUE(w.ok);
    std::sort(w.skipped.begin(), w.skipped.end());
    EXPECT_EQ(w.entries, c.entries);
    EXPECT_EQ(w.skipped, c.skipped);
  }
}

TEST(Walk, FifoIsLeftOut) {
  TempDir dir;
  WriteFile(dir.path() / "f", "f");
  ASSERT_EQ(mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  const Walked w = Walk(dir.path(), false);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.entries, std::vector<std::string>{"f"});
  EXPECT_EQ(w.skipped, std::vector<std::string>{"other:pipe"});
}

TEST(Walk, FailuresNameThePath) {
  TempDir dir;
  WriteFile(dir.path() / "file", "x");
  EXPECT_FALSE(Walk(dir.path() / "missing", false).ok);
  const Walked notFolder = Walk(dir.path() / "file", false);
  EXPECT_FALSE(notFolder.ok);
  EXPECT_EQ(notFolder.failure.path, (dir.path() / "file").string());
  if (geteuid() != 0) {
    fs::create_directories(dir.path() / "locked");
    fs::permissions(dir.path() / "locked", fs::perms::none);
    const Walked locked = Walk(dir.path(), false);
    fs::permissions(dir.path() / "locked", fs::perms::owner_all);
    EXPECT_FALSE(locked.ok);
    EXPECT_EQ(locked.failure.path, (dir.path() / "locked").string());
  }
}

TEST(Walk, CheckpointEndsALargeWalk) {
  TempDir dir;
  for (int i = 0; i < 600; ++i) WriteFile(dir.path() / ("f" + std::to_string(i)), "");
  int calls = 0;
  WalkOptions options;
  options.checkpoint = [&calls]() {
    if (++calls == 2) throw std::runtime_error("cancelled");
  };
  std::vector<WalkEntry> entries;
  WalkFailure failure;
  EXPECT_THROW(WalkFolder(dir.path().string(), options, entries, failure), std::runtime_error);
  EXPECT_LT(entries.size(), 600u);
}

#endif
