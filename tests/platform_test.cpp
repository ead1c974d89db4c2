/*
 * Pins down the platform layer by running it on real files and comparing what comes back. Text and
 * path helpers are driven from tables, then files are created, listed and removed by name, and
 * finally the same ground is covered through open descriptors, a stream buffer over them, and
 * atomic replacement. Tests that create files do so in a TempDir of their own, so their order does
 * not matter for names; the umask, which two tests set, is shared by the whole process. The calls
 * report failure in different ways (an exception, a returned error, an error_code argument), and
 * the tests fix which one each call uses.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include "platform/file_posix.h"
#endif
#include "platform/file.h"
#include "platform/output_tree.h"

#include "support/test_support.h"

namespace platform = quorvex::platform;
using quorvex::test::TempDir;

namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
};

// Each row goes through the validator, the UTF-16 conversion and ToPath, so the three cannot come
// to disagree on what valid means.
TEST(Utf8, ValidationTable) {
  // The refused rows sit just past a limit. C0 AF and E0 80 AF would both decode to 2F, a slash
  // spelled too long, which could slip by a search for separators. ED A0 80 and ED BF BF would be
  // D800 and DFFF, the ends of the surrogate range. F4 90 80 80 would be 110000, one above the
  // highest code point. In two_byte the literal is split because a hex escape takes in every hex
  // digit after it, so "bc" would become part of A5.
  const Utf8Case cases[] = {
      {"empty", "", true},
      {"ascii", "apps/com.example/f/a.txt", true},
      {"two_byte",
       "\xC3\xA5"
       "bc",
       true},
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
      // Going to UTF-16 and back must give the same bytes, which also catches a conversion that
      // accepts the text but changes it.
      EXPECT_EQ(platform::Utf16ToUtf8(platform::Utf8ToUtf16(c.bytes)), c.bytes) << c.name;
      EXPECT_NO_THROW(platform::ToPath(c.bytes)) << c.name;
    } else {
      EXPECT_THROW(platform::Utf8ToUtf16(c.bytes), platform::Utf8Error) << c.name;
      EXPECT_THROW(platform::ToPath(c.bytes), platform::Utf8Error) << c.name;
    }
  }
}

TEST(Utf8, SurrogatePairsAndUnpairedUtf16) {
  // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, are added to D800 and its lower ten,
  // 0x200, to DC00.
  EXPECT_EQ(platform::Utf8ToUtf16("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
  // A high surrogate at the end of the text has no partner; in the next line a low surrogate comes
  // with no high one before it.
  EXPECT_THROW(platform::Utf16ToUtf8(std::u16string{0xD83D}), platform::Utf8Error);
  EXPECT_THROW(platform::Utf16ToUtf8(std::u16string{0xDE00, u'a'}), platform::Utf8Error);
}

// A separator is put in only when the folder is not empty and does not end in one already: ""
// gives the bare name, which stays relative, and "logs/" gets no second slash.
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

// Only the last extension of the last component is replaced, so x.y.ab keeps its .y. A path
// without one gets it appended, and the dot in /b.d/x belongs to the folder and does not count.
TEST(Platform, ReplaceExtensionTable) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/b/x.ab", "/b/x.tar"}, {"/b/x.y.ab", "/b/x.y.tar"}, {"/b/x", "/b/x.tar"},
      {"x.ab", "x.tar"},       {"/b.d/x", "/b.d/x.tar"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::ReplaceExtension(c.path, ".tar"), c.expected) << c.path;
}

TEST(Platform, FileSystemOperations) {
  TempDir dir;
  const std::string folder = dir / "a/b/c";
  EXPECT_TRUE(platform::CreateDirectories(folder));
  // The result says whether something was created; a folder that is there already gives false and
  // does not throw.
  EXPECT_FALSE(platform::CreateDirectories(folder));
  EXPECT_TRUE(platform::IsDirectory(folder));
  quorvex::test::WriteFile(folder + "/f.txt", "hello");
  EXPECT_TRUE(platform::IsRegularFile(folder + "/f.txt"));
  EXPECT_EQ(platform::FileSize(folder + "/f.txt"), 5u);
  EXPECT_THROW(platform::FileSize(folder + "/none"), std::filesystem::filesystem_error);
  // A regular file stands where a folder is needed, which is an error and not the "already there"
  // case above.
  EXPECT_THROW(platform::CreateDirectories(folder + "/f.txt/sub"),
               std::filesystem::filesystem_error);

  std::error_code ec;
  auto entries = platform::ListDirectory(dir / "a/b", ec);
  EXPECT_FALSE(ec);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], dir / "a/b/c");
  // This overload reports through ec instead of throwing, and the same ec held success a moment
  // ago, so the call has to set it.
  platform::ListDirectory(dir / "missing", ec);
  EXPECT_TRUE(ec);

  // RemovePath returns something that is true on failure, so EXPECT_FALSE stands for success here.
  EXPECT_FALSE(platform::RemovePath(folder + "/f.txt"));
  EXPECT_FALSE(platform::Exists(folder + "/f.txt"));
  // Removing what is not there is no error; a folder with content is.
  EXPECT_FALSE(platform::RemovePath(folder + "/f.txt"));
  // The file is gone, but a still holds b/c, and removal does not descend into folders.
  EXPECT_TRUE(platform::RemovePath(dir / "a"));
  EXPECT_FALSE(platform::ErrorMessage(std::error_code()).empty());
  EXPECT_EQ(platform::ParentPath(dir / "a/b"), dir / "a");
}

// FF occurs nowhere in UTF-8. Calls that throw for bad input do so here as well, while RemovePath
// and CreateExclusiveFile hand the refusal back as their result.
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
  // The mask drops the file type bits that st_mode also carries. Only the owner may read or write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  // Taken names are refused and left alone: a file, a folder, a dangling link.
  quorvex::test::WriteFile(dir / "user.tar", "user data");
  std::filesystem::create_directory(dir / "folder.tar");
  // An open that followed this link would create its missing target, so the check below that
  // nowhere does not exist shows that the link was not followed.
  std::filesystem::create_symlink(dir / "nowhere", dir / "link.tar");
  for (const char* name : {"x.tar", "user.tar", "folder.tar", "link.tar"}) {
    EXPECT_EQ(platform::CreateExclusiveFile(dir / name), std::errc::file_exists) << name;
  }
  EXPECT_EQ(quorvex::test::ReadFile(dir / "user.tar"), "user data");
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  // The link itself is there but its target is not: ExistsNoFollow looks at the link, Exists at
  // what it leads to.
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
  // Identity is taken after following links, so two different paths to one folder compare equal.
  EXPECT_EQ(a, link);
  EXPECT_FALSE(a == root);
  EXPECT_FALSE(platform::GetFileIdentity(dir / "missing", a));
}

// ---- Files through their descriptor -----------------------------------------

std::string ReadAll(platform::File& file) {
  // Reading starts at the current position, so callers seek to 0 first when they want the whole
  // file. A read of 0 bytes ends the loop, and ec then tells the end of the file from a failure.
  std::error_code ec;
  std::string bytes;
  // Seven bytes are fewer than the contents read here, so the loop has to put several reads
  // together.
  char buffer[7];
  while (const std::size_t n = file.Read(buffer, sizeof buffer, ec)) bytes.append(buffer, n);
  EXPECT_FALSE(ec) << ec.message();
  return bytes;
}

TEST(PlatformFile, ExclusiveCreateRefusesTakenNames) {
  TempDir dir;
  std::error_code ec;
  auto file = platform::CreateExclusive(dir / "x.tar", ec);
  ASSERT_TRUE(file) << ec.message();
  EXPECT_TRUE(file->IsRegular());
  EXPECT_EQ(file->Size(), 0);
  quorvex::test::WriteFile(dir / "user.tar", "user data");
  std::filesystem::create_directory(dir / "folder.tar");
  for (const char* name : {"x.tar", "user.tar", "folder.tar"}) {
    // On failure the result is empty and ec says why; ec is checked after each name because every
    // call reports into the same variable.
    EXPECT_FALSE(platform::CreateExclusive(dir / name, ec)) << name;
    EXPECT_EQ(ec, std::errc::file_exists) << name;
  }
  EXPECT_EQ(quorvex::test::ReadFile(dir / "user.tar"), "user data");
  // Unlike FileSize or OpenRead, a name that is not UTF-8 comes back as an error code here, not as
  // an exception.
  EXPECT_FALSE(platform::CreateExclusive("bad\xFF", ec));
  EXPECT_EQ(ec, std::errc::invalid_argument);
  EXPECT_FALSE(platform::OpenForRead(dir / "missing", ec));
  EXPECT_TRUE(ec);
}

TEST(PlatformFile, StreamBufferRoundTrip) {
  // Buffers smaller and larger than what goes through them.
  for (const std::size_t bufferSize : {std::size_t{1}, std::size_t{5}, std::size_t{64 * 1024}}) {
    TempDir dir;
    std::error_code ec;
    auto file = platform::CreateExclusive(dir / "f", ec);
    ASSERT_TRUE(file) << ec.message();
    {
      platform::FileStreamBuf buf(*file, bufferSize);
      std::iostream stream(&buf);
      stream << "hello world";
      // The position counts bytes still waiting in the buffer: with 64 KiB nothing need have
      // reached the file yet.
      EXPECT_EQ(stream.tellp(), std::streampos(11)) << bufferSize;
      // Writing 15 bytes from offset 6 replaces "world" and runs on past the old end, to 6 + 15 =
      // 21.
      stream.seekp(6);
      stream.write("WORLD, and more", 15);
      EXPECT_EQ(stream.tellp(), std::streampos(21)) << bufferSize;
      // The bytes read next may still be unwritten, so turning from writing to reading must not
      // lose or miss them.
      stream.seekg(0);
      std::string first(5, '\0');
      stream.read(&first[0], 5);
      EXPECT_EQ(first, "hello") << bufferSize;
      EXPECT_EQ(stream.tellg(), std::streampos(5)) << bufferSize;
      // A write after a read goes where the read stopped.
      stream.seekp(stream.tellg());
      // This replaces the space at offset 5, so the length stays 21 in the check that follows.
      stream.put('!');
      stream.seekg(0, std::ios::end);
      EXPECT_EQ(stream.tellg(), std::streampos(21)) << bufferSize;
      // From 21 back 4 is 17, where "more" begins; the read then runs to the end.
      stream.seekg(-4, std::ios::cur);
      std::string last((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
      EXPECT_EQ(last, "more") << bufferSize;
      stream.clear();
      EXPECT_TRUE(stream.flush()) << bufferSize;
      EXPECT_FALSE(buf.error()) << bufferSize;
    }
    // Read by name while the descriptor is still open: the flush has already brought the bytes
    // into the file.
    EXPECT_EQ(quorvex::test::ReadFile(dir / "f"), "hello!WORLD, and more") << bufferSize;
    // The file is used directly only after the buffer over it is gone, and it is rewound because
    // the buffer left its position elsewhere.
    ASSERT_TRUE(file->Seek(0, ec));
    EXPECT_EQ(ReadAll(*file), "hello!WORLD, and more") << bufferSize;
  }
}

#ifndef _WIN32
// POSIX descriptors, permission bits and symbolic links (which Wine cannot
// create); the Windows counterparts are in windows/platform_windows_test.cpp.
// The name a temporary file was created under can be taken over by a link
// while the job works; what the job writes still goes to its own file.
TEST(PlatformFile, WritesGoThroughTheDescriptorNotTheName) {
  TempDir dir;
  quorvex::test::WriteFile(dir / "victim", "original");
  std::error_code ec;
  auto file = platform::CreateExclusive(dir / "x.tar", ec);
  ASSERT_TRUE(file) << ec.message();
  std::filesystem::create_symlink(dir / "victim", dir / "link");
  // The rename puts the link in place of the new file's name. That file now has no name, but it
  // lives on as long as its descriptor is open, so its contents can only be checked through file.
  std::filesystem::rename(dir / "link", dir / "x.tar");
  {
    platform::FileStreamBuf buf(*file);
    std::ostream stream(&buf);
    stream << "secret plaintext";
    EXPECT_TRUE(stream.flush());
  }
  EXPECT_EQ(quorvex::test::ReadFile(dir / "victim"), "original");
  ASSERT_TRUE(file->Seek(0, ec));
  EXPECT_EQ(ReadAll(*file), "secret plaintext");
}

TEST(PlatformFile, ExclusiveFileIsPrivate) {
  TempDir dir;
  std::error_code ec;
  auto file = platform::CreateExclusive(dir / "x", ec);
  ASSERT_TRUE(file);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_FALSE(platform::CreateExclusive(dir / "dangling", ec));
  EXPECT_EQ(ec, std::errc::file_exists);
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

TEST(PlatformFile, AtomicFileGetsTheModeOfANewFile) {
  // The three masks must give 0644, 0640 and 0600 in turn, as 0666 & ~027 is 0640. The umask
  // belongs to the process and outlasts this test, so a test whose result depends on it sets its
  // own.
  for (const unsigned mask : {022u, 027u, 077u}) {
    ::umask(mask);
    TempDir dir;
    platform::AtomicFile atomic;
    std::error_code ec;
    ASSERT_TRUE(atomic.Open(dir / "x.ab", ec));
    struct stat st {};
    // Before the commit the file is open to its owner alone, whatever the mask; the wider mode
    // comes only with the final name.
    ASSERT_EQ(::stat(atomic.temporaryPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "while written";
    ASSERT_TRUE(atomic.Commit(true, ec)) << ec.message();
    ASSERT_EQ(::stat((dir / "x.ab").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask) << mask;
  }
}

// Its writes are handed to the device every few MiB as they come (on
// Linux); the bytes, a rewrite after a seek included, are what was written.
TEST(PlatformFile, AtomicFileWrittenBackAsItGoesKeepsItsBytes) {
  TempDir dir;
  platform::AtomicFile atomic;
  std::error_code ec;
  ASSERT_TRUE(atomic.Open(dir / "x.ab", ec));
  // The odd 123 bytes make the last write a short one, not a full piece.
  std::vector<char> want(21 * 1024 * 1024 + 123);
  // k * 7 alone repeats every 256 bytes, which would make all 4096-byte pages alike; adding k /
  // 4096 makes neighbouring pages differ, so bytes shifted by a page are noticed.
  for (std::size_t k = 0; k < want.size(); ++k) want[k] = static_cast<char>(k * 7 + k / 4096);
  const std::size_t piece = 1 << 20;
  for (std::size_t at = 0; at < want.size(); at += piece)
    ASSERT_TRUE(atomic.file()->Write(want.data() + at, std::min(piece, want.size() - at), ec));
  // The rewrite covers 9,000,000 up to 12,145,728, starting and ending inside pieces that were
  // written before.
  for (std::size_t k = 9000000; k < 9000000 + 3 * piece; ++k) want[k] = 'x';
  ASSERT_TRUE(atomic.file()->Seek(9000000, ec));
  ASSERT_TRUE(atomic.file()->Write(want.data() + 9000000, 3 * piece, ec));
  // The position now stands at 12,145,728, well before the end; the commit must still keep
  // everything behind it.
  ASSERT_TRUE(atomic.Commit(true, ec)) << ec.message();
  std::ifstream in(dir / "x.ab", std::ios::binary);
  const std::vector<char> got((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
  EXPECT_TRUE(got == want);
}

TEST(PlatformFile, AtomicFileReplacingKeepsTheModeOfTheFileItReplaces) {
  ::umask(022);
  // With umask 022 a new file would get 0644, so 0600 and 0640 can only come from the file being
  // replaced.
  for (const unsigned mode : {0600u, 0640u, 0644u}) {
    TempDir dir;
    const std::string path = dir / "x.tar";
    quorvex::test::WriteFile(path, "old");
    // Set explicitly, since the mode WriteFile leaves depends on the umask.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    platform::AtomicFile atomic;
    std::error_code ec;
    ASSERT_TRUE(atomic.Open(path, ec));
    ASSERT_TRUE(atomic.file()->Write("new", 3, ec));
    ASSERT_TRUE(atomic.Commit(true, ec)) << ec.message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
    EXPECT_EQ(quorvex::test::ReadFile(path), "new");
  }
}

TEST(PlatformFile, WriteFailureIsReportedBySync) {
  // This device can be opened for writing, but each write to it fails as if the disk were full.
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  auto file = platform::FileFromDescriptor(fd, true);
  ASSERT_TRUE(file);
  // With room for 16 bytes, the 5 of "short" cause no write, so the failure can first show when
  // the buffer is synced.
  platform::FileStreamBuf buf(*file, 16);
  std::ostream stream(&buf);
  stream << "short";
  EXPECT_TRUE(stream.good());  // still in the buffer
  EXPECT_EQ(buf.pubsync(), -1);
  EXPECT_EQ(buf.error(), std::errc::no_space_on_device);
  EXPECT_FALSE(stream.flush());
  // Writes that fill the buffer fail at once.
  std::ostream again(&buf);
  again << std::string(64, 'x');
  EXPECT_FALSE(again.good());
}

TEST(PlatformFile, StandardStreamsAreNotClosed) {
  for (auto make : {&platform::StandardInput, &platform::StandardOutput}) {
    auto file = make();
    ASSERT_TRUE(file);
    std::error_code ec;
    EXPECT_TRUE(file->Close(ec));
    file.reset();
  }
  // F_GETFD fails on a closed descriptor, so this shows that neither Close nor the destructor
  // closed it. Were 0 or 1 closed, the next file opened would take that number and receive what is
  // meant for the standard stream.
  EXPECT_NE(::fcntl(STDIN_FILENO, F_GETFD), -1);
  EXPECT_NE(::fcntl(STDOUT_FILENO, F_GETFD), -1);
}
#endif

// ---- Atomic replacement -------------------------------------------------------

TEST(PlatformFile, AtomicFileTable) {
  struct Case {
    const char* name;
    bool existing;  // a file at the path before
    bool commit;
    bool replace;
    bool committed;
    const char* after;  // the path's contents afterwards, nullptr: no file
  } cases[] = {
      {"replaces_existing", true, true, true, true, "new backup"},
      {"creates_new", false, true, true, true, "new backup"},
      {"creates_new_without_replacing", false, true, false, true, "new backup"},
      {"keeps_existing_when_not_replacing", true, true, false, false, "old backup\x01\x02"},
      {"keeps_existing_without_commit", true, false, true, false, "old backup\x01\x02"},
      {"leaves_nothing_without_commit", false, false, true, false, nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "x.ab";
    if (c.existing) quorvex::test::WriteFile(path, "old backup\x01\x02");
    {
      // The inner scope ends the AtomicFile before the folder is listed, as its destructor is the
      // last chance to remove the temporary file.
      platform::AtomicFile atomic;
      std::error_code ec;
      ASSERT_TRUE(atomic.Open(path, ec)) << c.name << ": " << ec.message();
      EXPECT_NE(atomic.temporaryPath(), path) << c.name;
      // The temporary file has to be in the same folder, because a rename is atomic only within
      // one file system.
      EXPECT_EQ(platform::ParentPath(atomic.temporaryPath()), platform::ParentPath(path)) << c.name;
      ASSERT_TRUE(atomic.file()->Write("new backup", 10, ec)) << c.name;
      if (c.existing) {
        // Until the commit a reader of the path sees the old contents whole, even though the new
        // ones are already written.
        EXPECT_EQ(quorvex::test::ReadFile(path), "old backup\x01\x02") << c.name;
      }
      if (c.commit) {
        EXPECT_EQ(atomic.Commit(c.replace, ec), c.committed) << c.name;
        if (!c.committed) {
          EXPECT_EQ(ec, std::errc::file_exists) << c.name;
        }
      }
    }
    // Only the path is left in the folder: no temporary file on any way out.
    std::error_code ec;
    const auto entries = platform::ListDirectory(dir.path().string(), ec);
    if (c.after) {
      // Comparing the whole listing, not just looking for the path, is what would reveal a
      // leftover under another name.
      EXPECT_EQ(entries, std::vector<std::string>{path}) << c.name;
      EXPECT_EQ(quorvex::test::ReadFile(path), c.after) << c.name;
    } else {
      EXPECT_TRUE(entries.empty()) << c.name;
    }
  }
}

// The contents "A" move from a to c and then over b. The first rename is refused and must leave
// both files untouched, or the later steps would have nothing to move.
TEST(PlatformFile, RenameWithoutReplacingLeavesBothFiles) {
  TempDir dir;
  quorvex::test::WriteFile(dir / "a", "A");
  quorvex::test::WriteFile(dir / "b", "B");
  EXPECT_EQ(platform::RenameFile(dir / "a", dir / "b", false), std::errc::file_exists);
  EXPECT_EQ(quorvex::test::ReadFile(dir / "a"), "A");
  EXPECT_EQ(quorvex::test::ReadFile(dir / "b"), "B");
  EXPECT_FALSE(platform::RenameFile(dir / "a", dir / "c", false));
  EXPECT_EQ(quorvex::test::ReadFile(dir / "c"), "A");
  EXPECT_FALSE(platform::RenameFile(dir / "c", dir / "b", true));
  EXPECT_EQ(quorvex::test::ReadFile(dir / "b"), "A");
  EXPECT_FALSE(platform::Exists(dir / "c"));
}

}  // namespace
