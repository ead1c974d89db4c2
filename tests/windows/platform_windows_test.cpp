// The Windows branch of the platform layer: the native separator, the strict
// UTF-8 <-> UTF-16 conversion at the system call, and file names that reach
// the disk as the UTF-16 the caller meant, checked with the wide Win32 calls.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/output_tree.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
namespace platform = quorvex::platform;
using quorvex::test::ReadFile;
using quorvex::test::TempDir;
using quorvex::test::WriteFile;

namespace {

// A folder and a file name that need two-byte, three-byte and four-byte
// UTF-8 (the last a UTF-16 surrogate pair), in both spellings.
const std::string kFolderUtf8 = u8"\u00dcn\u00efc\u00f8d\u00e9 \u65e5\u672c \U0001F600";
const std::wstring kFolderWide = L"\u00dcn\u00efc\u00f8d\u00e9 \u65e5\u672c \xD83D\xDE00";
const std::string kFileUtf8 = u8"na\u00efve \u0395\u03bb.ab";
// The two spellings of each name must be changed together: the tests create through the UTF-8 one
// and look on the disk for the wide one.
const std::wstring kFileWide = L"na\u00efve \u0395\u03bb.ab";

std::string Utf8(const fs::path& path) { return path.u8string(); }

// The names in a folder, as the system lists them.
std::vector<std::wstring> WideNames(const std::wstring& folder) {
  // The names come in whatever order the system gives, so callers compare at most one name or sort
  // first. An empty result stands both for an empty folder and for one that cannot be listed.
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = data.cFileName;
    // The system lists the folder itself and its parent as entries too; without this an empty
    // folder would never compare as empty.
    if (name != L"." && name != L"..") names.push_back(name);
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return names;
}

TEST(PlatformWindows, Separators) {
  EXPECT_EQ(platform::kSeparator, '\\');
  EXPECT_TRUE(platform::IsSeparator('\\'));
  EXPECT_TRUE(platform::IsSeparator('/'));
  EXPECT_FALSE(platform::IsSeparator(':'));
}

// A backslash is added only when the folder is not empty, does not end in a separator of either
// kind and is not a bare drive. Adding one to "D:" would turn the drive's current folder into its
// root. Separators already there keep their spelling.
TEST(PlatformWindows, JoinNameTable) {
  struct Case {
    const char* folder;
    const char* expected;
  } cases[] = {
      {"", "QuorvexPackage.log"},
      {"logs", "logs\\QuorvexPackage.log"},
      {"D:\\logs", "D:\\logs\\QuorvexPackage.log"},
      {"D:\\logs\\", "D:\\logs\\QuorvexPackage.log"},
      {"D:/logs/", "D:/logs/QuorvexPackage.log"},
      // A drive alone is the drive's current folder: no separator.
      {"D:", "D:QuorvexPackage.log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::JoinName(c.folder, "QuorvexPackage.log"), c.expected) << c.folder;
  }
}

TEST(PlatformWindows, PathsAreBuiltFromUtf16) {
  const fs::path path = platform::ToPath("C:\\" + kFolderUtf8 + "\\" + kFileUtf8);
  EXPECT_EQ(path.native(), L"C:\\" + kFolderWide + L"\\" + kFileWide);
  EXPECT_EQ(platform::FromPath(fs::path(L"C:\\" + kFolderWide)), "C:\\" + kFolderUtf8);
  // Windows allows an unpaired surrogate in a name; it has no UTF-8 form.
  EXPECT_THROW(platform::FromPath(fs::path(std::wstring(L"a\xD800z"))), platform::Utf8Error);
  // The byte E9 opens a three-byte sequence in UTF-8 and nothing follows it, so this Latin-1
  // spelling is refused instead of being read in some code page.
  EXPECT_THROW(platform::ToPath("caf\xE9"), platform::Utf8Error);
}

TEST(PlatformWindows, NonAsciiNamesReachTheDiskAsUtf16) {
  TempDir dir;
  const std::string folder = Utf8(dir.path()) + "\\" + kFolderUtf8;
  // Neither level exists yet, so one call has to make both the folder and its subfolder.
  ASSERT_TRUE(platform::CreateDirectories(folder + "\\sub"));
  EXPECT_TRUE(platform::IsDirectory(folder));
  // Built from the wide spelling alone, so the checks below do not depend on the conversion they
  // are testing.
  const std::wstring wideFolder = dir.path().native() + L"\\" + kFolderWide;
  EXPECT_EQ(WideNames(dir.path().native()), std::vector<std::wstring>{kFolderWide});

  const std::string file = folder + "\\" + kFileUtf8;
  {
    // The inner scope closes the stream, which flushes the text before the size is read and the
    // file is opened again.
    std::ofstream out;
    platform::OpenWrite(out, file);
    ASSERT_TRUE(out.is_open());
    out << "hello";
  }
  EXPECT_NE(::GetFileAttributesW((wideFolder + L"\\" + kFileWide).c_str()),
            INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(platform::IsRegularFile(file));
  EXPECT_EQ(platform::FileSize(file), 5u);
  {
    std::ifstream in;
    platform::OpenRead(in, file);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "hello");
  }

  std::error_code ec;
  auto entries = platform::ListDirectory(folder, ec);
  EXPECT_FALSE(ec);
  // Listing order is not guaranteed. Sorted by bytes, the file comes before the subfolder, and
  // each entry is expected with the folder's path in front, not as a bare name.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{folder + "\\" + kFileUtf8, folder + "\\sub"}));

  // Only the text of the path changes here; the file on disk keeps its name, so the next call can
  // create the new name beside it.
  const std::string tar = platform::ReplaceExtension(file, ".tar");
  EXPECT_EQ(tar, folder + u8"\\na\u00efve \u0395\u03bb.tar");
  EXPECT_EQ(platform::ParentPath(file), folder);
  // The result is an error code, so false means the file was created.
  EXPECT_FALSE(platform::CreateExclusiveFile(tar));
  EXPECT_NE(::GetFileAttributesW((wideFolder + L"\\na\u00efve \u0395\u03bb.tar").c_str()),
            INVALID_FILE_ATTRIBUTES);

  EXPECT_FALSE(platform::RemovePath(file));
  EXPECT_FALSE(platform::Exists(file));
  // The subfolder and the .tar file are still inside. RemovePath must report that as an error and
  // not delete the contents.
  const std::error_code notEmpty = platform::RemovePath(folder);
  EXPECT_TRUE(notEmpty);
  EXPECT_FALSE(platform::ErrorMessage(notEmpty).empty());
}

TEST(PlatformWindows, ExclusiveFileRefusesTakenNames) {
  TempDir dir;
  const std::string base = Utf8(dir.path()) + "\\";
  ASSERT_FALSE(platform::CreateExclusiveFile(base + "x.tar"));
  EXPECT_EQ(fs::file_size(dir.path() / "x.tar"), 0u);
  WriteFile(dir.path() / "user.tar", "user data");
  fs::create_directory(dir.path() / "folder.tar");
  // A name counts as taken whether it belongs to an empty file, a file with data or a folder, and
  // the same error is given for all three.
  for (const char* name : {"x.tar", "user.tar", "folder.tar"}) {
    EXPECT_EQ(platform::CreateExclusiveFile(base + name), std::errc::file_exists) << name;
  }
  EXPECT_EQ(ReadFile(dir.path() / "user.tar"), "user data");
  // Malformed UTF-8 comes back as an error code here, whereas ToPath throws Utf8Error for it.
  EXPECT_EQ(platform::CreateExclusiveFile(base + "bad\xFF"), std::errc::invalid_argument);
}

TEST(PlatformWindows, FileIdentityIgnoresSpelling) {
  TempDir dir;
  const std::string base = Utf8(dir.path()) + "\\";
  fs::create_directories(dir.path() / "a" / "b");
  platform::FileIdentity a, sameA, b;
  // Identities are compared in place of path texts because one folder can be spelled in many ways,
  // and comparing texts would take them for different folders.
  ASSERT_TRUE(platform::GetFileIdentity(base + "a", a));
  // Another spelling of the same folder: other case, forward slashes, "..".
  ASSERT_TRUE(platform::GetFileIdentity(base + "A/b/..", sameA));
  ASSERT_TRUE(platform::GetFileIdentity(base + "a\\b", b));
  EXPECT_EQ(a, sameA);
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(platform::GetFileIdentity(base + "missing", b));
  EXPECT_FALSE(platform::GetFileIdentity("bad\xFF", b));
}

// ---- The output tree and files by handle --------------------------------------

bool WriteThrough(platform::File& file, const std::string& bytes) {
  // Closing counts as part of the write, since an error can show up only then. When Write fails,
  // Close is not called here.
  std::error_code ec;
  return file.Write(bytes.data(), bytes.size(), ec) && file.Close(ec);
}

TEST(PlatformWindows, OutputTreeRefusesNamesTheSystemWouldRewrite) {
  TempDir dir;
  std::error_code ec;
  // The folder "out" does not exist yet, so true is passed to have it made; the other tests pass
  // false for a folder that is already there.
  auto tree = platform::OutputTree::Open(Utf8(dir.path() / "out"), true, ec);
  ASSERT_TRUE(tree) << ec.message();
  // Win32 treats device names as devices in any case and with any extension, strips dots and
  // blanks at the end of a name, and reads a colon as the start of a stream name. The list also
  // has ".." as a middle part and a wildcard character.
  for (const char* path : {"CON", "d\\nul.txt", "Aux.tar.gz", "com1", "LPT9.x", "a.", "b ", "...",
                           ".. \\x", "a\\..\\b", "s:stream", "q?"}) {
    platform::TreeStatus status;
    EXPECT_FALSE(tree->CreateFile(path, platform::ExistingFile::Replace, status)) << path;
    EXPECT_EQ(status.error, platform::TreeError::Refused) << path;
    EXPECT_EQ(tree->MakeFolder(path).error, platform::TreeError::Refused) << path;
  }
  // Paths such as "d\nul.txt" have a good first part, so this also shows that the whole path is
  // judged before a folder is made: no "d" may be left behind.
  EXPECT_TRUE(WideNames((dir.path() / "out").native()).empty());

  // Backslashes separate, and names reach the disk as the UTF-16 meant.
  platform::TreeStatus status;
  // The path mixes both separators, and its two parent folders do not exist yet, so CreateFile has
  // to make them.
  auto file =
      tree->CreateFile(kFolderUtf8 + "\\sub/" + kFileUtf8, platform::ExistingFile::Keep, status);
  ASSERT_TRUE(file) << status.ec.message();
  EXPECT_TRUE(WriteThrough(*file, "hello"));
  const std::wstring folder = (dir.path() / "out").native() + L"\\" + kFolderWide;
  EXPECT_EQ(WideNames(folder), std::vector<std::wstring>{L"sub"});
  EXPECT_EQ(WideNames(folder + L"\\sub"), std::vector<std::wstring>{kFileWide});
  EXPECT_EQ(ReadFile(fs::path(folder + L"\\sub\\" + kFileWide)), "hello");
}

TEST(PlatformWindows, OutputTreeSetsTheReadOnlyBitAndTheTime) {
  TempDir dir;
  std::error_code ec;
  auto tree = platform::OutputTree::Open(Utf8(dir.path()), false, ec);
  ASSERT_TRUE(tree) << ec.message();
  platform::TreeStatus status;
  auto file = tree->CreateFile("d/f", platform::ExistingFile::Keep, status);
  ASSERT_TRUE(file);
  EXPECT_TRUE(WriteThrough(*file, "x"));
  const std::wstring path = dir.path().native() + L"\\d\\f";
  // Windows has no permission bits of this kind. A mode without write permission, 0444, sets the
  // read-only attribute, and 0644 further down clears it again.
  EXPECT_TRUE(tree->SetMetadata("d/f", 0444, true, 1000000000, true));
  EXPECT_NE(::GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
      data.ftLastWriteTime.dwLowDateTime;
  // File times count units of 100 nanoseconds from 1601. Dividing by 10000000 gives seconds, and
  // 11644473600 is the number of seconds from 1601 to 1970, so what is left is the Unix time that
  // was set. The two halves are joined in 64 bits because the count does not fit in 32.
  EXPECT_EQ(ticks / 10000000u - 11644473600u, 1000000000u);
  EXPECT_TRUE(tree->SetMetadata("d/f", 0644, true, 0, false));
  EXPECT_EQ(::GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  // Folders take a mode and a time through the same call, but a path that does not exist is
  // reported as a system error, not as a refused name.
  EXPECT_TRUE(tree->SetMetadata("d", 0755, true, 1000000000, true));
  EXPECT_EQ(tree->SetMetadata("d/missing", 0644, true, 0, false).error,
            platform::TreeError::System);
}

// A junction or symbolic link in the output folder, where this system lets
// the test make one.
TEST(PlatformWindows, OutputTreeRefusesLinks) {
  TempDir dir;
  fs::create_directories(dir.path() / "out");
  fs::create_directories(dir.path() / "elsewhere");
  WriteFile(dir.path() / "elsewhere" / "victim", "original");
  const std::wstring out = dir.path().native() + L"\\out";
  const std::wstring elsewhere = dir.path().native() + L"\\elsewhere";
  const DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  // Wine reports success and makes nothing.
  if (!::CreateSymbolicLinkW((out + L"\\linkdir").c_str(), elsewhere.c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY | unprivileged) ||
      ::GetFileAttributesW((out + L"\\linkdir").c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "symbolic links cannot be created here";
  std::error_code ec;
  auto tree = platform::OutputTree::Open(Utf8(dir.path() / "out"), false, ec);
  ASSERT_TRUE(tree) << ec.message();
  platform::TreeStatus status;
  // Replace is used on purpose: with Keep, the existing victim alone could stop the call, and the
  // test would not show that the link did.
  EXPECT_FALSE(tree->CreateFile("linkdir/victim", platform::ExistingFile::Replace, status));
  EXPECT_EQ(status.error, platform::TreeError::LinkOnPath);
  EXPECT_EQ(tree->MakeFolder("linkdir/sub").error, platform::TreeError::LinkOnPath);
  EXPECT_EQ(ReadFile(dir.path() / "elsewhere" / "victim"), "original");
  // The file's contents alone would not reveal a folder made through the link, so the target is
  // listed too and must not contain "sub".
  EXPECT_EQ(WideNames(elsewhere), std::vector<std::wstring>{L"victim"});
}

TEST(PlatformWindows, FilesByHandle) {
  TempDir dir;
  const std::string path = Utf8(dir.path()) + "\\" + kFileUtf8;
  std::error_code ec;
  auto file = platform::CreateExclusive(path, ec);
  ASSERT_TRUE(file) << ec.message();
  // The first handle is still open here, and the name must be refused all the same.
  EXPECT_FALSE(platform::CreateExclusive(path, ec));
  EXPECT_EQ(ec, std::errc::file_exists);
  EXPECT_TRUE(file->Write("abc", 3, ec));
  EXPECT_EQ(file->Size(), 3);
  EXPECT_TRUE(file->IsRegular());
  platform::FileIdentity a, b;
  // The identity taken from the open handle must equal the one found by path, so a caller can tell
  // whether a path still leads to the file it holds.
  EXPECT_TRUE(file->Identity(a));
  ASSERT_TRUE(platform::GetFileIdentity(path, b));
  EXPECT_EQ(a, b);
  EXPECT_TRUE(file->Sync(ec));
  EXPECT_TRUE(file->SetModificationTime(86400, ec));
  EXPECT_TRUE(file->Close(ec));
  auto in = platform::OpenForRead(path, ec);
  ASSERT_TRUE(in) << ec.message();
  // Zeroed so that the three bytes read are followed by a terminator when the buffer is turned
  // into a string.
  char buffer[8] = {};
  EXPECT_EQ(in->Read(buffer, sizeof buffer, ec), 3u);
  EXPECT_EQ(std::string(buffer), "abc");
  // A read of 0 bytes with no error set is how the end of the file is told from a failure.
  EXPECT_EQ(in->Read(buffer, sizeof buffer, ec), 0u);
  EXPECT_FALSE(ec);
  // Closed before the renames below, because Windows can refuse to replace a file that is still
  // open.
  EXPECT_TRUE(in->Close(ec));

  // Moving without replacing refuses a taken name and leaves both files.
  WriteFile(dir.path() / "other", "other");
  EXPECT_EQ(platform::RenameFile(Utf8(dir.path() / "other"), path, false), std::errc::file_exists);
  EXPECT_EQ(ReadFile(dir.path() / "other"), "other");
  EXPECT_FALSE(platform::RenameFile(Utf8(dir.path() / "other"), path, true));
  // After the replacing move only the target name is left, so "other" was moved and not copied.
  EXPECT_EQ(WideNames(dir.path().native()), std::vector<std::wstring>{kFileWide});
}

}  // namespace
