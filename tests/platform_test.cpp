#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/test_support.h"

namespace platform = quorvex::platform;
using quorvex::test::TempDir;

namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
};

TEST(Utf8, ValidationTable) {
  const Utf8Case cases[] = {
      {"empty", "", true},
      {"ascii", "apps/com.example/f/a.txt", true},
      {"two_byte", "\xC3\xA5" "bc", true},
      {"three_byte", "\xE2\x82\xAC", true},
      {"four_byte", "\xF0\x9F\x98\x80", true},
      {"max_code_point", "\xF4\x8F\xBF\xBF", true},
      {"overlong_slash", "\xC0\xAF", false},
      {"overlong_two_byte_C1", "\xC1\xBF", false},
      {"overlong_three_byte", "\xE0\x80\xAF", false},
      {"overlong_four_byte", "\xF0\x80\x80\xAF", false},
      {"surrogate_low_end", "\xED\xA0\x80", false},
      {"surrogate_high_end", "\xED\xBF\xBF", false},
      {"above_max", "\xF4\x90\x80\x80", false},
      {"five_byte_lead", "\xF8\x88\x80\x80\x80", false},
      {"lone_continuation", "\x80", false},
      {"truncated_two", "a\xC3", false},
      {"truncated_three", "\xE2\x82", false},
      {"truncated_four", "\xF0\x9F\x98", false},
      {"bad_continuation", "\xC3\x28", false},
      {"latin1_byte", "caf\xE9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::IsValidUtf8(c.bytes), c.valid) << c.name;
    if (c.valid) {
      EXPECT_EQ(platform::Utf16ToUtf8(platform::Utf8ToUtf16(c.bytes)), c.bytes) << c.name;
      EXPECT_NO_THROW(platform::ToPath(c.bytes)) << c.name;
    } else {
      EXPECT_THROW(platform::Utf8ToUtf16(c.bytes), platform::Utf8Error) << c.name;
      EXPECT_THROW(platform::ToPath(c.bytes), platform::Utf8Error) << c.name;
    }
  }
}

TEST(Utf8, SurrogatePairsAndUnpairedUtf16) {
  EXPECT_EQ(platform::Utf8ToUtf16("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
  EXPECT_THROW(platform::Utf16ToUtf8(std::u16string{0xD83D}), platform::Utf8Error);
  EXPECT_THROW(platform::Utf16ToUtf8(std::u16string{0xDE00, u'a'}), platform::Utf8Error);
}

TEST(Platform, JoinNameTable) {
  struct Case {
    const char* folder;
    const char* expected;
  } cases[] = {
      {"", "QuorvexPackage.log"},
      {"logs", "logs/QuorvexPackage.log"},
      {"logs/", "logs/QuorvexPackage.log"},
      {"/var/log", "/var/log/QuorvexPackage.log"},
      // A colon is no separator here, unlike on Windows.
      {"d:", "d:/QuorvexPackage.log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::JoinName(c.folder, "QuorvexPackage.log"), c.expected) << c.folder;
  }
  EXPECT_EQ(platform::kSeparator, '/');
  EXPECT_TRUE(platform::IsSeparator('/'));
  EXPECT_FALSE(platform::IsSeparator('\\'));
}

TEST(Platform, ReplaceExtensionTable) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/b/x.ab", "/b/x.tar"},
      {"/b/x.y.ab", "/b/x.y.tar"},
      {"/b/x", "/b/x.tar"},
      {"x.ab", "x.tar"},
      {"/b.d/x", "/b.d/x.tar"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::ReplaceExtension(c.path, ".tar"), c.expected) << c.path;
}

TEST(Platform, FileSystemOperations) {
  TempDir dir;
  const std::string folder = dir / "a/b/c";
  EXPECT_TRUE(platform::CreateDirectories(folder));
  EXPECT_FALSE(platform::CreateDirectories(folder));
  EXPECT_TRUE(platform::IsDirectory(folder));
  quorvex::test::WriteFile(folder + "/f.txt", "hello");
  EXPECT_TRUE(platform::IsRegularFile(folder + "/f.txt"));
  EXPECT_EQ(platform::FileSize(folder + "/f.txt"), 5u);
  EXPECT_THROW(platform::FileSize(folder + "/none"), std::filesystem::filesystem_error);
  EXPECT_THROW(platform::CreateDirectories(folder + "/f.txt/sub"), std::filesystem::filesystem_error);

  std::error_code ec;
  auto entries = platform::ListDirectory(dir / "a/b", ec);
  EXPECT_FALSE(ec);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], dir / "a/b/c");
  platform::ListDirectory(dir / "missing", ec);
  EXPECT_TRUE(ec);

  EXPECT_FALSE(platform::RemovePath(folder + "/f.txt"));
  EXPECT_FALSE(platform::Exists(folder + "/f.txt"));
  // Removing what is not there is no error; a folder with content is.
  EXPECT_FALSE(platform::RemovePath(folder + "/f.txt"));
  EXPECT_TRUE(platform::RemovePath(dir / "a"));
  EXPECT_FALSE(platform::ErrorMessage(std::error_code()).empty());
  EXPECT_EQ(platform::ParentPath(dir / "a/b"), dir / "a");
}

TEST(Platform, NonUtf8PathsAreRefusedBeforeAnySystemCall) {
  EXPECT_THROW(platform::FileSize("bad\xFF"), platform::Utf8Error);
  EXPECT_THROW(platform::CreateDirectories("bad\xFF"), platform::Utf8Error);
  std::ifstream in;
  EXPECT_THROW(platform::OpenRead(in, "bad\xFF"), platform::Utf8Error);
  EXPECT_TRUE(platform::RemovePath("bad\xFF"));
  EXPECT_EQ(platform::CreateExclusiveFile("bad\xFF"), std::errc::invalid_argument);
}

TEST(Platform, ExclusiveFileIsNewAndPrivate) {
  TempDir dir;
  const std::string path = dir / "x.tar";
  ASSERT_FALSE(platform::CreateExclusiveFile(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  // Taken names are refused and left alone: a file, a folder, a dangling link.
  quorvex::test::WriteFile(dir / "user.tar", "user data");
  std::filesystem::create_directory(dir / "folder.tar");
  std::filesystem::create_symlink(dir / "nowhere", dir / "link.tar");
  for (const char* name : {"x.tar", "user.tar", "folder.tar", "link.tar"}) {
    EXPECT_EQ(platform::CreateExclusiveFile(dir / name), std::errc::file_exists) << name;
  }
  EXPECT_EQ(quorvex::test::ReadFile(dir / "user.tar"), "user data");
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  EXPECT_TRUE(platform::ExistsNoFollow(dir / "link.tar"));
  EXPECT_FALSE(platform::Exists(dir / "link.tar"));
}

TEST(Platform, FileIdentityTellsFoldersApart) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directory_symlink(dir / "a", dir / "link");
  platform::FileIdentity a, link, root;
  ASSERT_TRUE(platform::GetFileIdentity(dir / "a", a));
  ASSERT_TRUE(platform::GetFileIdentity(dir / "link", link));
  ASSERT_TRUE(platform::GetFileIdentity(dir.path().string(), root));
  EXPECT_EQ(a, link);
  EXPECT_FALSE(a == root);
  EXPECT_FALSE(platform::GetFileIdentity(dir / "missing", a));
}

}  // namespace
