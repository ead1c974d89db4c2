// The two jobs end to end, through the exported functions, against backups
// and archives made by independent tools (Python's zlib and tarfile, openssl,
// GNU tar) and the real device samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "api/quorvex.h"
#include "job/job_control.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using quorvex::test::ReadFile;
using quorvex::test::RunCommand;
using quorvex::test::SamplesDir;
using quorvex::test::ShellQuote;
using quorvex::test::StdoutCapture;
using quorvex::test::TempDir;
using quorvex::test::TreeListing;
using quorvex::test::WriteFile;

namespace {

// The space in the password is deliberate: on the script's command line it has to stand inside
// quotes, while the library gets it as a plain C string.
const std::string kPassword = "s3cret pass";

// Runs the oracle script; fails the test when it does.
void Tool(const std::string& args, std::string* output = nullptr) {
  // The arguments are pasted into a shell command as they stand, so callers quote each path with
  // ShellQuote and each option value themselves.
  const std::string command =
      "python3 " + ShellQuote((quorvex::test::TestsSourceDir() / "tools/jobs_backup.py").string()) +
      " " + args;
  // A failed ASSERT returns from this helper, not from the test that called it. The failure is
  // recorded, but the caller's next lines still run, here and in Shell.
  ASSERT_EQ(RunCommand(command, output), 0) << command;
}

// Takes a complete command line, so quoting is again up to the caller.
void Shell(const std::string& command) { ASSERT_EQ(RunCommand(command), 0) << command; }

// A small Android-style tree, archived by GNU tar.
void MakeTree(const fs::path& root) {
  // Callers append to this tree or compare against it by exact name and size: "manifest\n" is the
  // 9 bytes that one test expects, and f/notes.txt makes up most of the tar.
  WriteFile(root / "apps/com.example.notes/_manifest", "manifest\n");
  // 70000 bytes are 136 full tar blocks of 512 plus 368 bytes, so the last block also needs 144
  // bytes of padding, which must not end up in the extracted file.
  WriteFile(root / "apps/com.example.notes/f/notes.txt", std::string(70000, 'n'));
  WriteFile(root / "apps/com.example.notes/db/notes.db", std::string(3000, '\x01'));
  WriteFile(root / "apps/com.example.notes/sp/prefs.xml", "<map/>\n");
  // An empty folder has no file whose path would create it, so it comes back only through an entry
  // of its own. It lies below apps/<package>/<domain>, where packaging still writes folder
  // entries.
  fs::create_directories(root / "apps/com.example.notes/a/empty");
}

// Leaves both the folder "tree" and the tar file in dir, which is why "tree" and "tree.tar" appear
// in so many expected name lists below.
std::string MakeTar(const TempDir& dir, const std::string& name = "tree.tar") {
  MakeTree(dir.path() / "tree");
  const std::string tar = dir / name;
  // The -C option makes the entry names start at "apps" instead of carrying the path of the
  // temporary folder.
  Shell("tar --format=ustar -cf " + ShellQuote(tar) + " -C " + ShellQuote(dir / "tree") + " apps");
  return tar;
}

// Builds the tree and its tar first, then lets the script wrap the tar as a backup. The options
// are raw shell text, so a password with a space must already be quoted. The tar stays available
// as the reference that GnuTarTree unpacks.
std::string MakeBackup(const TempDir& dir, const std::string& name, const std::string& options) {
  const std::string tar = MakeTar(dir);
  const std::string backup = dir / name;
  Tool("make " + ShellQuote(tar) + " " + ShellQuote(backup) + " " + options);
  return backup;
}

// The names in a folder, for checking that no temporary file stayed.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  // Looks at direct children and does not descend, so files inside an output folder do not show up
  // in the lists the tests compare.
  for (const auto& e : fs::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, and the expected lists are literals in byte order.
  // For example "x-1.tar" comes before "x.ab" because '-' sorts before '.', and "x.ab_decrypted"
  // comes after "x.ab".
  std::sort(names.begin(), names.end());
  return names;
}

// Gives the reference listing for an extraction. It creates the folder out, so a test that lists
// the parent folder must either do so before this call or allow for the extra name.
std::vector<std::pair<std::string, std::string>> GnuTarTree(const std::string& tar,
                                                            const fs::path& out) {
  fs::create_directories(out);
  // Without --no-same-owner, tar run as root would try to give the files the owner recorded in the
  // archive.
  Shell("tar -xf " + ShellQuote(tar) + " -C " + ShellQuote(out.string()) + " --no-same-owner");
  return TreeListing(out);
}

// Log lines (messages only) written with debug enabled.
class DebugLog {
 public:
  // Leaves job.log and log_config.ini in the test's folder, so a name check made while this is in
  // use has to expect both.
  explicit DebugLog(const TempDir& dir) : file_(dir / "job.log") {
    // The settings have to be in the folder before InitLog is given that folder. The tests of
    // default logging call InitLog without this file and expect fewer lines.
    WriteFile(dir / "log_config.ini", "log4cpp.rootCategory=DEBUG\n");
    EXPECT_TRUE(InitLog(dir.path().u8string().c_str(), file_.c_str()));
  }
  // Returns the message part of each complete log line in file order, so a test can compare the
  // whole sequence and notice a missing, extra or misplaced step.
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    // The layout ends each line with a space after the message. The greedy group runs up to the
    // last space, so "[INFO] PackageToTar: begin " yields "PackageToTar: begin" with its inner
    // space kept and the final one dropped.
    const std::regex line(R"(\[[A-Z]+\] (.*) )");
    const std::string text = ReadFile(file_);
    std::size_t start = 0;
    // Walks the text from newline to newline. A last piece without a newline is not examined, and
    // start moves one past each newline found.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      std::smatch m;
      const std::string one = text.substr(start, end - start);
      // A line without a bracketed upper-case level followed by a message is skipped rather than
      // reported.
      if (std::regex_search(one, m, line)) messages.push_back(m[1]);
    }
    return messages;
  }

 private:
  std::string file_;
};

// ---- Real device backups ---------------------------------------------------

struct Sample {
  // Name inside the samples folder, also used for the copy and as the label in failure messages.
  const char* file;
  // Null for a backup that is not encrypted. The test then leaves the --password option out of the
  // script's command as well.
  const char* password;
  unsigned flags;
  // Digest of the tar that the script must decode from the sample. It pins the reference itself,
  // so a script that decodes wrongly is caught before its output is compared with the library's.
  const char* tarSha256;
};

TEST(Samples, ExtractLikeGnuTarAndPackageAgain) {
  QUORVEX_REQUIRE_SAMPLES();
  const Sample samples[] = {
      {"android10-sms.ab", nullptr, 0,
       "33e73df2ede9798dcb3a85c06200ee41c8f52dd2f2e50ffafcceb0407bc13e3a"},
      {"android10-encrypted-uncompressed.ab", "123456", QUORVEX_EXTRACT_UNCOMPRESSED,
       "f365ace1effbc4902c6aeba241ca61544f8a96ad456c1861808ea87b7dd03896"},
      {"android16-all-domains.ab", nullptr, 0,
       "da741da1b09df3e5b4b2da069c6cd3c609c74ae6a73fac8b43f7e4d6d675357d"},
      {"android-key-value.ab", nullptr, 0,
       "8a1eb559760d590d13487bdfc7e2301f21216a89a27d3f45ff20c63649560247"},
  };
  for (const auto& s : samples) {
    SCOPED_TRACE(s.file);
    TempDir dir;
    // The library writes its temporary files beside the backup.
    const std::string backup = dir / s.file;
    // Working on a copy keeps the job's temporary files out of the samples folder and lets the
    // name check start from a known state.
    fs::copy_file(SamplesDir() / s.file, backup);
    const std::string out = dir / "out";
    ASSERT_EQ(ExtractBackupFilesEx(backup.c_str(), out.c_str(), s.password, s.flags), 0);
    std::vector<std::string> expectedNames{"out", s.file};
    // Sample names can sort on either side of "out", so the expected list is put in the same order
    // that Names returns.
    std::sort(expectedNames.begin(), expectedNames.end());
    // Has to come before the reference tar and the "gnu" folder are made, because those land in
    // the same folder.
    EXPECT_EQ(Names(dir.path()), expectedNames);

    const std::string tar = dir / "oracle.tar";
    Tool("decode " + ShellQuote(backup) + " " + ShellQuote(tar) +
         (s.password ? std::string(" --password ") + s.password : std::string()));
    // An ASSERT, since comparing trees means nothing once the reference tar is known to be wrong.
    ASSERT_EQ(quorvex::test::Sha256Hex(ReadFile(tar)), s.tarSha256);
    const auto expected = GnuTarTree(tar, dir.path() / "gnu");
    EXPECT_EQ(TreeListing(out), expected);

    // Packaging the tree again gives a backup that Python reads back to the
    // same files.
    const std::string again = dir / "again.ab";
    ASSERT_EQ(PackageBackupFolder(out.c_str(), again.c_str(), nullptr), 0);
    std::string listing;
    Tool("list " + ShellQuote(again), &listing);
    for (const auto& [name, content] : expected) {
      // A folder has no content to hash, and packaging writes no entry for an empty folder at the
      // package or domain depth, so the comparison covers files.
      if (content == "<dir>") continue;
      // The tabs and the newline tie the match to whole fields: the digest must stand right before
      // the full name, so a longer path that merely ends in the same name does not count.
      EXPECT_NE(listing.find("\t" + quorvex::test::Sha256Hex(content) + "\t" + name + "\n"),
                std::string::npos)
          << name;
    }
  }
}

TEST(Samples, UncompressedSampleWithoutTheFlagExtractsNothing) {
  QUORVEX_REQUIRE_SAMPLES();
  TempDir dir;
  const std::string backup = dir / "enc.ab";
  fs::copy_file(SamplesDir() / "android10-encrypted-uncompressed.ab", backup);
  const std::string out = dir / "out";
  StdoutCapture capture;
  // The sample is encrypted, yet a null password still gives 0 here and not QUORVEX_NO_PASSWORD:
  // the header's compression flag decides the outcome before a password is asked for.
  EXPECT_EQ(ExtractBackupFiles(backup.c_str(), out.c_str(), nullptr), 0);
  EXPECT_EQ(capture.End(), "Not compressed file.\n");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"enc.ab"});
}

// ---- Extraction -------------------------------------------------------------

TEST(Extract, PlainAndEncryptedBackupsGiveGnuTarsTree) {
  // The password is written twice in each encrypted case: inside shell quotes for the script that
  // makes the backup, and bare for the library. An uncompressed case likewise needs both the
  // script's option and the extraction flag, since without the flag the job reports the file and
  // extracts nothing.
  struct Case {
    const char* name;
    const char* options;
    const char* password;
    unsigned flags;
  } cases[] = {
      {"plain", "--level 9", nullptr, 0},
      {"plain_level1", "--level 1", nullptr, 0},
      {"encrypted", "--password 's3cret pass'", "s3cret pass", 0},
      {"uncompressed", "--uncompressed", nullptr, QUORVEX_EXTRACT_UNCOMPRESSED},
      {"encrypted_uncompressed", "--uncompressed --password 's3cret pass'", "s3cret pass",
       QUORVEX_EXTRACT_UNCOMPRESSED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string backup = MakeBackup(dir, "x.ab", c.options);
    const std::string out = dir / "out";
    ASSERT_EQ(ExtractBackupFilesEx(backup.c_str(), out.c_str(), c.password, c.flags), 0);
    // Creates the "gnu" folder as a side effect, which is why the name list that follows includes
    // it.
    EXPECT_EQ(TreeListing(out), GnuTarTree(dir / "tree.tar", dir.path() / "gnu"));
    EXPECT_EQ(Names(dir.path()),
              (std::vector<std::string>{"gnu", "out", "tree", "tree.tar", "x.ab"}));
  }
}

TEST(Extract, LogLinesInOrderWithDebugEnabled) {
  // The lines show how the steps nest. For an encrypted backup GZipDecompress begins and ends
  // between the begin and end of BackupDecrypt, and remove_all runs once there and once after
  // ExtractTar, because two temporary files have to go. A plain backup has one remove_all at the
  // end.
  struct Case {
    const char* name;
    const char* options;
    std::vector<std::string> lines;
  } cases[] = {
      {"plain",
       "",
       {"Log sdk version: 1.0.1", "GetAndroidBackupFileInfo: begin",
        "GetAndroidBackupFileInfo: end", "GZipDecompress: begin", "GZipDecompress: end(0)",
        "ExtractTar: begin", "ExtractTar: end(0)", "remove_all: begin",
        "remove_all: end(Success)"}},
      {"encrypted",
       "--password 's3cret pass'",
       {"Log sdk version: 1.0.1", "GetAndroidBackupFileInfo: begin",
        "GetAndroidBackupFileInfo: end", "BackupDecrypt: begin", "GZipDecompress: begin",
        "GZipDecompress: end", "remove_all: begin", "remove_all: end(Success)",
        "BackupDecrypt: end", "ExtractTar: begin", "ExtractTar: end(0)", "remove_all: begin",
        "remove_all: end(Success)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string backup = MakeBackup(dir, "x.ab", c.options);
    // Made after the backup and before the job, so that logging is set up by the time the first
    // expected line, the version, is written.
    DebugLog log(dir);
    const std::string out = dir / "out";
    // The password goes to the plain case too, whose expected lines contain no BackupDecrypt step.
    ASSERT_EQ(ExtractBackupFiles(backup.c_str(), out.c_str(), kPassword.c_str()), 0);
    EXPECT_EQ(log.Messages(), c.lines);
    // Ends this case's logging, so that the next case starts its own log in its own folder.
    UninitLog();
  }
}

TEST(Extract, DefaultLoggingWritesOnlyTheMissingPasswordLine) {
  TempDir dir;
  const std::string backup = MakeBackup(dir, "x.ab", "--password pw");
  const std::string logFile = dir / "job.log";
  // No log_config.ini is written here, so this checks the level used when the folder holds no
  // settings.
  ASSERT_TRUE(InitLog(dir.path().u8string().c_str(), logFile.c_str()));
  const std::string out = dir / "out";
  StdoutCapture capture;
  EXPECT_EQ(ExtractBackupFiles(backup.c_str(), out.c_str(), nullptr), QUORVEX_NO_PASSWORD);
  EXPECT_EQ(capture.End(), "No password provided.\n");
  const std::string text = ReadFile(logFile);
  // The space before the newline comes from the log layout. The same message on standard output,
  // checked above, has none.
  EXPECT_NE(text.find("[ERROR] No password provided. \n"), std::string::npos);
  // The step lines contain "begin", so its absence shows that extraction's steps are not logged at
  // the default level, while the error is.
  EXPECT_EQ(text.find("begin"), std::string::npos);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"job.log", "tree", "tree.tar", "x.ab"}));
}

TEST(Extract, FailureTable) {
  // The contents follow the header's line order: magic, version, compression flag, encryption.
  // Compression is judged before the password, so a flag of 0 gives QUORVEX_OK even for AES-256
  // without a password, and so does a header that ends after the magic line. 99999999999 is a
  // number but exceeds a 32-bit int, whose maximum is 2147483647, so it fails just like "five".
  // Text with the wrong magic prints its message twice, first without a newline.
  struct Case {
    const char* name;
    std::string content;  // the backup file's bytes; "" with missing = true for none
    // Needed because empty content is a case of its own: a file of zero bytes, which prints a
    // message, where a file that does not exist prints nothing.
    bool missing;
    const char* password;
    int result;
    const char* stdoutText;
  } cases[] = {
      {"missing_file", "", true, nullptr, QUORVEX_ERROR, ""},
      {"empty_file", "", false, nullptr, QUORVEX_ERROR, "It is not a android backup file.\n"},
      {"other_text", "NOT A BACKUP\n5\n1\nnone\n", false, nullptr, QUORVEX_ERROR,
       "It is not a android backup file"
       "It is not a android backup file.\n"},
      {"not_compressed", "ANDROID BACKUP\n5\n0\nnone\nbody", false, nullptr, QUORVEX_OK,
       "Not compressed file.\n"},
      {"not_compressed_encrypted_no_password", "ANDROID BACKUP\n5\n0\nAES-256\n", false, nullptr,
       QUORVEX_OK, "Not compressed file.\n"},
      {"magic_line_only", "ANDROID BACKUP\n", false, nullptr, QUORVEX_OK, "Not compressed file.\n"},
      {"version_not_a_number", "ANDROID BACKUP\nfive\n1\nnone\n", false, nullptr, QUORVEX_ERROR,
       ""},
      {"flag_out_of_range", "ANDROID BACKUP\n5\n99999999999\nnone\n", false, nullptr, QUORVEX_ERROR,
       ""},
      {"encrypted_no_password", "ANDROID BACKUP\n5\n1\nAES-256\n", false, nullptr,
       QUORVEX_NO_PASSWORD, ""},
      {"encrypted_lines_missing", "ANDROID BACKUP\n5\n1\nAES-256\n", false, "pw", QUORVEX_ERROR,
       ""},
      {"body_not_zlib", "ANDROID BACKUP\n5\n1\nnone\nthis is no zlib stream", false, nullptr,
       QUORVEX_ERROR, ""},
      // A compressed body that is missing is damage, not an empty archive.
      {"header_without_body", "ANDROID BACKUP\n5\n1\nnone\n", false, nullptr, QUORVEX_ERROR, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string backup = dir / "x.ab";
    if (!c.missing) WriteFile(backup, c.content);
    const std::string out = dir / "out";
    StdoutCapture capture;
    EXPECT_EQ(ExtractBackupFiles(backup.c_str(), out.c_str(), c.password), c.result);
    EXPECT_EQ(capture.End(), c.stdoutText);
    // No temporary file stays, whatever the exit.
    std::vector<std::string> left = Names(dir.path());
    // Depending on how far a case gets, the output folder may or may not exist. It is dropped from
    // the list so that one expectation fits every row.
    left.erase(std::remove(left.begin(), left.end(), "out"), left.end());
    EXPECT_EQ(left, c.missing ? std::vector<std::string>{} : std::vector<std::string>{"x.ab"});
  }
}

TEST(Extract, WrongPasswordLeavesNothingBeside) {
  TempDir dir;
  const std::string backup = MakeBackup(dir, "x.ab", "--password right");
  const std::string out = dir / "out";
  // An empty string counts as a password that was given and is wrong, so it yields
  // QUORVEX_BAD_PASSWORD. Only a null pointer leads to QUORVEX_NO_PASSWORD.
  for (const char* password : {"wrong", ""}) {
    EXPECT_EQ(ExtractBackupFiles(backup.c_str(), out.c_str(), password), QUORVEX_BAD_PASSWORD);
    // "out" is not in the list: a password that does not fit is noticed before the output folder
    // is created.
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"tree", "tree.tar", "x.ab"}));
  }
}

TEST(Extract, UnknownFlagsAndInvalidPathsGiveMinusOne) {
  TempDir dir;
  const std::string backup = MakeBackup(dir, "x.ab", "");
  const std::string out = dir / "out";
  // The value 2 is outside the flags the call accepts, so it is refused even though the backup
  // itself is good.
  EXPECT_EQ(ExtractBackupFilesEx(backup.c_str(), out.c_str(), nullptr, 2), QUORVEX_ERROR);
  // The byte 0xFF cannot occur in UTF-8, so the path is rejected as text. The next line does the
  // same for the output folder. The hex escape ends at the dot because a dot is not a hex digit.
  EXPECT_EQ(ExtractBackupFiles((dir / "bad\xFF.ab").c_str(), out.c_str(), nullptr), QUORVEX_ERROR);
  EXPECT_EQ(ExtractBackupFiles(backup.c_str(), (dir / "bad\xFF").c_str(), nullptr), QUORVEX_ERROR);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"tree", "tree.tar", "x.ab"}));
}

TEST(Extract, TruncatedBodyExtractsItsPrefixAndFails) {
  TempDir dir;
  // Level 0 stores the tar without shrinking it, so a position in the backup corresponds closely
  // to a position in the tar.
  const std::string backup = MakeBackup(dir, "x.ab", "--level 0");
  std::string bytes = ReadFile(backup);
  // The tar is 81920 bytes, so about 61440 of them remain. The entry of f/notes.txt takes 70656
  // bytes and all the others together 9216, so the cut falls inside notes.txt in whatever order
  // tar stored the entries.
  bytes.resize(bytes.size() * 3 / 4);
  WriteFile(backup, bytes);
  const std::string out = dir / "out";
  // The failure to inflate is still the job's result, although the part of the tar that was
  // recovered is unpacked.
  EXPECT_EQ(ExtractBackupFiles(backup.c_str(), out.c_str(), nullptr), QUORVEX_ERROR);
  // The entries before the cut are there in full.
  EXPECT_EQ(ReadFile(fs::path(out) / "apps/com.example.notes/_manifest"), "manifest\n");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"out", "tree", "tree.tar", "x.ab"}));
}

// A damaged body gives -1, never 0, and everything before the damage is
// unpacked: the files of a stream whose trailer alone is wrong, and an
// encrypted body cut short or with bad padding once its key has unwrapped
// (CBC decrypts every whole block on its own). The tar's end blocks are the
// last bytes of the body, stored (level 0), so all files come out whole.
TEST(Extract, DamagedBodiesAreSalvagedAndFail) {
  // An encrypted body is a multiple of 16 bytes long. Taking 5 away leaves a last block of 11
  // bytes, which cannot be decrypted.
  const auto cut = [](std::string& b) { b.resize(b.size() - 5); };
  // Byte size - 17 is the last byte of the block before the final one. In CBC, changing it flips
  // the same bits in the last byte of the final plaintext block, the padding length. A length of 1
  // to 16 XORed with 0x5A lands between 0x4A and 0x5B, for example 5 becomes 95, so the padding is
  // invalid whatever it was. The block that holds the changed byte decrypts to garbage as well.
  const auto badPadding = [](std::string& b) { b[b.size() - 17] ^= 0x5A; };
  // A zlib stream ends with a four-byte Adler-32 of its data, so this spoils the checksum and
  // leaves the compressed data itself intact.
  const auto badTrailer = [](std::string& b) { b.back() ^= 0x55; };
  // Takes 11240 bytes off a raw tar of 81920 and leaves 70680. The entries run to 79872, so the
  // cut goes past the zero blocks at the end and into the entries themselves.
  const auto inData = [](std::string& b) { b.resize(b.size() - 10240 - 1000); };
  struct Case {
    const char* name;
    const char* options;
    const char* password;
    unsigned flags;
    // A plain function pointer is enough because none of the lambdas above captures anything. Each
    // changes the bytes in place.
    void (*damage)(std::string&);
    // True when the damage lies behind the last file's data, so that the full tree must come out;
    // false when files are lost and the manifest alone is checked, by its length of 9.
    bool wholeTree;
  } cases[] = {
      {"plain_bad_trailer", "--level 9", nullptr, 0, badTrailer, true},
      {"encrypted_cut_short", "--level 0 --password pw", "pw", 0, cut, true},
      {"encrypted_bad_padding", "--level 0 --password pw", "pw", 0, badPadding, true},
      {"encrypted_uncompressed_cut_short", "--uncompressed --password pw", "pw",
       QUORVEX_EXTRACT_UNCOMPRESSED, cut, true},
      {"uncompressed_cut_in_data", "--uncompressed", nullptr, QUORVEX_EXTRACT_UNCOMPRESSED, inData,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string backup = MakeBackup(dir, "x.ab", c.options);
    std::string bytes = ReadFile(backup);
    c.damage(bytes);
    WriteFile(backup, bytes);
    const std::string out = dir / "out";
    EXPECT_EQ(ExtractBackupFilesEx(backup.c_str(), out.c_str(), c.password, c.flags),
              QUORVEX_ERROR);
    if (c.wholeTree)
      EXPECT_EQ(TreeListing(out), GnuTarTree(dir / "tree.tar", dir.path() / "gnu"));
    else
      EXPECT_EQ(ReadFile(fs::path(out) / "apps/com.example.notes/_manifest").size(), 9u);
    std::vector<std::string> left = Names(dir.path());
    // The reference folder exists only in the cases that compare the whole tree.
    left.erase(std::remove(left.begin(), left.end(), "gnu"), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"out", "tree", "tree.tar", "x.ab"}));
  }
}

// A device backup whose Adler-32 trailer alone is wrong still gives every
// file.
TEST(Samples, WrongTrailerKeepsEveryFile) {
  QUORVEX_REQUIRE_SAMPLES();
  TempDir dir;
  const std::string backup = dir / "x.ab";
  // The change is made in memory and written to a new file, so the sample stays as it is.
  std::string bytes = ReadFile(SamplesDir() / "android16-all-domains.ab");
  bytes.back() ^= 0x55;
  WriteFile(backup, bytes);
  const std::string out = dir / "out";
  EXPECT_EQ(ExtractBackupFiles(backup.c_str(), out.c_str(), nullptr), QUORVEX_ERROR);
  EXPECT_EQ(TreeListing(out),
            GnuTarTree((SamplesDir() / "android16-all-domains.tar").string(), dir.path() / "gnu"));
}

// An entry that names the job's own tar file fails; the tar file stays
// intact, so the entries after it come out whole.
TEST(Extract, EntryNamedLikeTheTemporaryTarFails) {
  // The backup is d/x.ab and the output folder is d too, so the archive's entry x.tar and the
  // job's temporary tar want the same path. Naming the three entries on tar's command line fixes
  // their order, with one before the clash and one after it.
  TempDir dir;
  WriteFile(dir / "src/a.txt", "first");
  WriteFile(dir / "src/x.tar", std::string(5000, 't'));
  WriteFile(dir / "src/z.txt", std::string(20000, 'z'));
  const std::string tar = dir / "in.tar";
  Shell("tar --format=ustar -cf " + ShellQuote(tar) + " -C " + ShellQuote(dir / "src") +
        " a.txt x.tar z.txt");
  fs::create_directories(dir / "d");
  const std::string backup = dir / "d/x.ab";
  Tool("make " + ShellQuote(tar) + " " + ShellQuote(backup) + " --level 0");
  const std::string out = dir / "d";
  EXPECT_EQ(ExtractBackupFiles(backup.c_str(), out.c_str(), nullptr), QUORVEX_ERROR);
  EXPECT_EQ(ReadFile(dir / "d/a.txt"), "first");
  // This entry follows the clashing one. It can be whole only if the tar was still readable after
  // x.tar had been refused.
  EXPECT_EQ(ReadFile(dir / "d/z.txt"), std::string(20000, 'z'));
  // x.tar is missing for two reasons: the entry was not written, and the job removed its own file
  // of that name.
  EXPECT_EQ(Names(dir / "d"), (std::vector<std::string>{"a.txt", "x.ab", "z.txt"}));
}

// An empty output folder is no folder: nothing lands at the root of the
// file system.
TEST(Extract, EmptyOutputFolderGivesMinusOne) {
  TempDir dir;
  const std::string backup = MakeBackup(dir, "x.ab", "");
  EXPECT_EQ(ExtractBackupFiles(backup.c_str(), "", nullptr), QUORVEX_ERROR);
  // Entry names joined to an empty folder name would give paths starting at "/", so this is where
  // the first file would have appeared.
  EXPECT_FALSE(fs::exists("/apps/com.example.notes/_manifest"));
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"tree", "tree.tar", "x.ab"}));
}

TEST(Extract, UserFilesAtTheTemporaryNamesSurvive) {
  TempDir dir;
  const std::string backup = MakeBackup(dir, "x.ab", "--password pw");
  // The names the job would use for its temporary files are taken in different ways: two ordinary
  // files, a folder and a link. Each must make the job move on to another name instead of writing
  // to it or removing it.
  WriteFile(dir / "x.tar", "the user's own tar");
  WriteFile(dir / "x.ab_decrypted", "the user's own file");
  fs::create_directory(dir / "x-1.tar");
  // The link's target does not exist. Creating a file through the link would therefore bring
  // "elsewhere" into being, which is checked after the job.
  fs::create_symlink(dir / "elsewhere", dir / "x-2.tar");
  const std::string out = dir / "out";
  ASSERT_EQ(ExtractBackupFiles(backup.c_str(), out.c_str(), "pw"), 0);
  EXPECT_EQ(ReadFile(dir / "x.tar"), "the user's own tar");
  EXPECT_EQ(ReadFile(dir / "x.ab_decrypted"), "the user's own file");
  EXPECT_TRUE(fs::is_directory(dir / "x-1.tar"));
  EXPECT_TRUE(fs::is_symlink(dir / "x-2.tar"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  // The full list shows both that the user's items are still there and that the temporary files,
  // under whatever names they were given, are gone.
  EXPECT_EQ(Names(dir.path()),
            (std::vector<std::string>{"out", "tree", "tree.tar", "x-1.tar", "x-2.tar", "x.ab",
                                      "x.ab_decrypted", "x.tar"}));
  EXPECT_EQ(TreeListing(out), GnuTarTree(dir / "tree.tar", dir.path() / "gnu"));
}

TEST(Extract, BackupNamedLikeItsTarFile) {
  TempDir dir;
  // Replacing the extension of x.tar with .tar gives the backup's own name, so a temporary file
  // made there would overwrite the input.
  const std::string backup = MakeBackup(dir, "x.tar", "");
  const std::string before = ReadFile(backup);
  const std::string out = dir / "out";
  ASSERT_EQ(ExtractBackupFiles(backup.c_str(), out.c_str(), nullptr), 0);
  EXPECT_EQ(ReadFile(backup), before);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"out", "tree", "tree.tar", "x.tar"}));
}

TEST(Extract, PasswordIsNotReadForAPlainBackup) {
  TempDir dir;
  const std::string backup = MakeBackup(dir, "x.ab", "");
  const std::string out = dir / "out";
  // Address 1 is not readable memory, so touching the password would crash the test. A result of 0
  // shows that the pointer was not followed.
  EXPECT_EQ(ExtractBackupFiles(backup.c_str(), out.c_str(), reinterpret_cast<const char*>(0x1)), 0);
}

// ---- Packaging ---------------------------------------------------------------

TEST(Package, BackupReadsBackWithPythonZlibAndTarfile) {
  TempDir dir;
  MakeTree(dir.path() / "src");
  // In file names "$&1$&" stands for a colon: the archive must hold "meeting:10.txt", and
  // extraction turns the colon back into the token, so the two trees compare equal.
  WriteFile(dir / "src/apps/com.example.notes/f/meeting$&1$&10.txt", "colon");
  const std::string backup = dir / "new.ab";
  ASSERT_EQ(PackageBackupFolderEx((dir / "src").c_str(), backup.c_str(), "4.4.4", nullptr), 0);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"new.ab", "src"}));
  std::string listing;
  Tool("list " + ShellQuote(backup), &listing);
  // The listing shows the header with its newlines written as backslash and n, hence the doubled
  // backslashes. Passing "4.4.4" gives backup version 2, while a null version gives 3, as the log
  // test below checks.
  EXPECT_NE(listing.find("header \"ANDROID BACKUP\\n2\\n1\\nnone\\n\"\n"), std::string::npos)
      << listing;
  for (const char* name :
       {"apps/com.example.notes/_manifest", "apps/com.example.notes/f/notes.txt",
        "apps/com.example.notes/f/meeting:10.txt", "apps/com.example.notes/a/empty"}) {
    EXPECT_NE(listing.find(std::string("\t") + name + "\n"), std::string::npos) << name;
  }
  // And back through the library, colon token included.
  const std::string out = dir / "out";
  ASSERT_EQ(ExtractBackupFiles(backup.c_str(), out.c_str(), nullptr), 0);
  EXPECT_EQ(TreeListing(out), TreeListing(dir / "src"));
}

// An empty package folder and an empty domain folder get no entry: Android's
// restore stops at apps/<package> and apps/<package>/<domain> ("Illegal
// semantic path"). A deeper empty folder keeps its entry.
TEST(Package, NoFolderEntryAtThePackageAndDomainDepths) {
  TempDir dir;
  MakeTree(dir.path() / "src");
  // "c" is an empty folder at the domain depth and com.example.empty one at the package depth.
  // Neither may appear in the listing, while a/empty, one level deeper, must.
  fs::create_directories(dir / "src/apps/com.example.notes/c");
  fs::create_directories(dir / "src/apps/com.example.empty");
  const std::string backup = dir / "new.ab";
  ASSERT_EQ(PackageBackupFolder((dir / "src").c_str(), backup.c_str(), nullptr), 0);
  std::string listing;
  Tool("list " + ShellQuote(backup), &listing);
  EXPECT_EQ(listing.find("\tapps/com.example.notes/c\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("\tapps/com.example.empty\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("\tapps/com.example.notes/a/empty\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("\tapps/com.example.notes/f/notes.txt\n"), std::string::npos) << listing;
  // Only the folder at the package depth is empty.
  fs::remove_all(dir / "src/apps");
  fs::create_directories(dir / "src/apps");
  ASSERT_EQ(PackageBackupFolder((dir / "src").c_str(), backup.c_str(), nullptr), 0);
  Tool("list " + ShellQuote(backup), &listing);
  // The listing starts each archive member with "entry" and a tab, so not finding it means that
  // the archive holds no members.
  EXPECT_EQ(listing.find("entry\t"), std::string::npos) << listing;
}

// The job's own tar file is never archived, also when the backup is written
// inside the folder being packaged.
TEST(Package, BackupInsideTheSourceLeavesOutTheTarFile) {
  TempDir dir;
  MakeTree(dir.path() / "src");
  const std::string backup = dir / "src/x.ab";
  ASSERT_EQ(PackageBackupFolder((dir / "src").c_str(), backup.c_str(), nullptr), 0);
  std::string listing;
  Tool("list " + ShellQuote(backup), &listing);
  // The temporary tar sits beside the backup and so inside the folder being walked. Archiving it
  // would put a file into itself while it is still growing.
  EXPECT_EQ(listing.find("x.tar"), std::string::npos) << listing;
  EXPECT_NE(listing.find("\tapps/com.example.notes/_manifest\n"), std::string::npos) << listing;
  EXPECT_EQ(Names(dir / "src"), (std::vector<std::string>{"apps", "x.ab"}));
}

#ifndef _WIN32
// A backup path that leads to the file the tar would be (here a link to
// it; Wine cannot make one) is found by identity: the tar file goes elsewhere and the backup is
// complete.
TEST(Package, BackupPathLeadingToTheTarNameGetsAWholeBackup) {
  TempDir dir;
  MakeTree(dir.path() / "src");
  // b.ab points to b.tar, which is also the first choice for the temporary file. Comparing the two
  // names as text would not reveal that they lead to the same place.
  fs::create_symlink(dir / "b.tar", dir / "b.ab");
  const std::string backup = dir / "b.ab";
  ASSERT_EQ(PackageBackupFolder((dir / "src").c_str(), backup.c_str(), nullptr), 0);
  std::string listing;
  Tool("list " + ShellQuote(backup), &listing);
  EXPECT_NE(listing.find("\tapps/com.example.notes/f/notes.txt\n"), std::string::npos) << listing;
  // The tar that had to move to a numbered name must be gone when the job ends.
  for (const auto& name : Names(dir.path())) EXPECT_EQ(name.find("-1"), std::string::npos) << name;
}

#endif

TEST(Package, LogLinesInOrderWithDebugEnabled) {
  TempDir dir;
  MakeTree(dir.path() / "src");
  DebugLog log(dir);
  const std::string backup = dir / "new.ab";
  ASSERT_EQ(PackageBackupFolder((dir / "src").c_str(), backup.c_str(), nullptr), 0);
  // The order is part of the check: the tar is complete before the header is written, compression
  // follows the header, and the tar is removed last.
  EXPECT_EQ(
      log.Messages(),
      (std::vector<std::string>{
          "Log sdk version: 1.0.1", "PackageToTar: begin", "PackageToTar: end",
          "WriteAndroidBackupHeader: begin", "WriteAndroidBackupHeader: end", "GZipCompress: begin",
          "GZipCompress: end", "remove_all: begin", "remove_all: end(Success)"}));
  // The header is 24 bytes long: 15 for the magic line, 2 for the version, 2 for the compression
  // flag and 5 for "none" with its newline.
  EXPECT_EQ(ReadFile(backup).substr(0, 24), "ANDROID BACKUP\n3\n1\nnone\n");
}

TEST(Package, EmptyOrMissingSourceGivesAnEmptyArchive) {
  // A source folder that does not exist is treated like an empty one and does not fail the job.
  for (const bool missing : {false, true}) {
    TempDir dir;
    if (!missing) fs::create_directory(dir / "src");
    const std::string backup = dir / "new.ab";
    ASSERT_EQ(PackageBackupFolder((dir / "src").c_str(), backup.c_str(), nullptr), 0);
    std::string listing;
    Tool("list " + ShellQuote(backup), &listing);
    // 10240 bytes is one tar record of 20 blocks of 512, the smallest archive at the usual
    // blocking, here without a member.
    EXPECT_NE(listing.find("tar_bytes 10240\n"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("entry\t"), std::string::npos) << listing;
  }
}

TEST(Package, BackupInMissingFolderFailsAndCreatesNothing) {
  TempDir dir;
  MakeTree(dir.path() / "src");
  const std::string backup = dir / "missing/new.ab";
  EXPECT_EQ(PackageBackupFolder((dir / "src").c_str(), backup.c_str(), nullptr), QUORVEX_ERROR);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(Package, BackupPathThatCannotBeCreatedFailsAndRemovesTheTarFile) {
  TempDir dir;
  MakeTree(dir.path() / "src");
  // A folder occupies the backup's path, so no file can be put there. The job must still clear
  // away its tar.
  fs::create_directory(dir / "taken.ab");
  EXPECT_EQ(PackageBackupFolder((dir / "src").c_str(), (dir / "taken.ab").c_str(), nullptr),
            QUORVEX_ERROR);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"src", "taken.ab"}));
}

#ifndef _WIN32
// What a backup cannot hold (the exported walk follows links) still fails
// the job, but its log line names the entry and why.
TEST(Package, UnstorableEntryFailsWithItsPathAndReasonLogged) {
  struct Case {
    const char* name;
    std::string entry;
    // How the log spells the name: a byte that is not valid UTF-8 appears as the four characters
    // \xFF, so the log stays readable text.
    std::string shown;
    const char* reason;
  };
  const Case cases[] = {
      {"FIFO", "pipe", "pipe", "a FIFO, a socket or a device, not a regular file or a folder"},
      {"dangling link", "gone", "gone", "a symbolic link that leads nowhere"},
      {"name not UTF-8", "bad\xFF.txt", "bad\\xFF.txt", "its name is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MakeTree(dir.path() / "src");
    const fs::path entry = dir.path() / "src/apps/com.example.notes/f" / c.entry;
    // The entry's name selects how it is made. The third case is an ordinary file whose name alone
    // is the obstacle.
    if (c.entry == "pipe") {
      ASSERT_EQ(mkfifo(entry.c_str(), 0600), 0);
    } else if (c.entry == "gone") {
      fs::create_symlink("nowhere", entry);
    } else {
      WriteFile(entry, "bytes");
    }
    DebugLog log(dir);
    const std::string backup = dir / "new.ab";
    EXPECT_EQ(PackageBackupFolder((dir / "src").c_str(), backup.c_str(), nullptr), QUORVEX_ERROR);
    // The expected text is the beginning of the message: the step, the full path of the entry and
    // the reason. It is matched as a prefix, so further text may follow.
    const std::string line = "PackageToTar: cannot archive " + (dir / "src") +
                             "/apps/com.example.notes/f/" + c.shown + ": " + c.reason;
    const std::vector<std::string> messages = log.Messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
      return m.find(line) == 0;
    })) << ::testing::PrintToString(messages);
    // The first two names belong to DebugLog. Neither a tar file nor an unfinished new.ab may
    // stay.
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"job.log", "log_config.ini", "src"}));
  }
}
#endif

TEST(Package, DefaultLoggingWritesTheTarStepLines) {
  TempDir dir;
  MakeTree(dir.path() / "src");
  const std::string logFile = dir / "job.log";
  ASSERT_TRUE(InitLog(dir.path().u8string().c_str(), logFile.c_str()));
  StdoutCapture capture;
  ASSERT_EQ(PackageBackupFolder((dir / "src").c_str(), (dir / "new.ab").c_str(), nullptr), 0);
  // At the default level these two lines also go to standard output, unlike extraction's step
  // lines.
  EXPECT_EQ(capture.End(), "PackageToTar: begin\nPackageToTar: end\n");
  const std::string text = ReadFile(logFile);
  EXPECT_NE(text.find("[INFO] PackageToTar: begin \n"), std::string::npos);
  // The tar step is logged at the default level and the compression step is not, so the two use
  // different levels.
  EXPECT_EQ(text.find("GZipCompress"), std::string::npos);
}

TEST(Package, ExistingBackupIsOverwrittenAndUserTarSurvives) {
  TempDir dir;
  MakeTree(dir.path() / "src");
  WriteFile(dir / "new.ab", "old backup");
  WriteFile(dir / "new.tar", "the user's tar");
  const std::string backup = dir / "new.ab";
  ASSERT_EQ(PackageBackupFolder((dir / "src").c_str(), backup.c_str(), nullptr), 0);
  EXPECT_EQ(ReadFile(dir / "new.tar"), "the user's tar");
  // The first 15 bytes are the magic line, enough to show that "old backup" has been replaced.
  EXPECT_EQ(ReadFile(backup).substr(0, 15), "ANDROID BACKUP\n");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"new.ab", "new.tar", "src"}));

  // A backup named like its own tar file is written, not clobbered by it.
  const std::string tarNamed = dir / "other.tar";
  ASSERT_EQ(PackageBackupFolder((dir / "src").c_str(), tarNamed.c_str(), nullptr), 0);
  std::string listing;
  Tool("list " + ShellQuote(tarNamed), &listing);
  EXPECT_NE(listing.find("_manifest"), std::string::npos);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"new.ab", "new.tar", "other.tar", "src"}));
}

// ---- Links, renamed temporary files, replaced backups ---------------------

#ifndef _WIN32
// No link inside the output folder is followed, on the way or at the
// target: those entries fail, what the links point to is untouched, and
// the other entries are written.
TEST(Extract, LinksInTheOutputFolderAreNotFollowed) {
  TempDir dir;
  WriteFile(dir / "src/linkdir/x", "through the folder link");
  WriteFile(dir / "src/linkfile", "through the file link");
  WriteFile(dir / "src/plain", "plain");
  const std::string tar = dir / "in.tar";
  // Each entry is named on the command line, so "plain" comes last, after the two that must fail,
  // and linkdir has no folder entry of its own.
  Shell("tar --format=ustar -cf " + ShellQuote(tar) + " -C " + ShellQuote(dir / "src") +
        " linkdir/x linkfile plain");
  const std::string backup = dir / "x.ab";
  Tool("make " + ShellQuote(tar) + " " + ShellQuote(backup));
  WriteFile(dir / "elsewhere/victim", "victim");
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  // The links are in place before the job starts. One stands where a folder on the way to an entry
  // is needed, the other at an entry's own path.
  fs::create_directory_symlink(dir.path() / "elsewhere", out / "linkdir");
  fs::create_symlink(dir.path() / "elsewhere/victim", out / "linkfile");
  EXPECT_EQ(ExtractBackupFiles(backup.c_str(), out.c_str(), nullptr), QUORVEX_ERROR);
  // Being last in the archive, this file also shows that the job goes on after entries that fail.
  EXPECT_EQ(ReadFile(out / "plain"), "plain");
  // Comparing the whole folder catches both kinds of harm: a new file x written through linkdir
  // and a changed victim.
  EXPECT_EQ(TreeListing(dir.path() / "elsewhere"),
            (std::vector<std::pair<std::string, std::string>>{{"victim", "victim"}}));
  EXPECT_TRUE(fs::is_symlink(out / "linkdir"));
  EXPECT_TRUE(fs::is_symlink(out / "linkfile"));

  // The output folder itself may be a link: the caller named it.
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "named");
  // The folder behind the link starts empty and holds no links of its own, so the same backup now
  // extracts without an error.
  EXPECT_EQ(ExtractBackupFiles(backup.c_str(), (dir / "named").c_str(), nullptr), 0);
  EXPECT_EQ(ReadFile(dir.path() / "real/linkdir/x"), "through the folder link");
}

// A link renamed over a temporary file while the job runs receives nothing
// and gives nothing: the job uses the file it created.
std::string g_swapName;
quorvex::Phase g_swapAt = quorvex::Phase::Idle;
// Runs inside the job as the chosen phase begins. An empty name means there is nothing to do, so
// each setting of g_swapName causes one swap.
void SwapWhenPhaseBegins(quorvex::Phase phase) {
  if (phase != g_swapAt || g_swapName.empty()) return;
  // A link cannot be created over an existing name, but a rename replaces what is there. So the
  // link is made beside the temporary file and then moved onto its name.
  const std::string link = g_swapName + ".link";
  fs::create_symlink(fs::path(g_swapName).parent_path() / "victim", link);
  fs::rename(link, g_swapName);
  // Clearing the name disarms the observer and also tells the test that the swap took place.
  g_swapName.clear();
}

TEST(TemporaryFiles, ALinkRenamedOverThemIsNeverUsed) {
  TempDir dir;
  MakeTree(dir.path() / "tree");
  const std::string backup = MakeBackup(dir, "x.ab", "");
  // The victim is itself an archive, so that reading it would be seen.
  Shell("tar --format=ustar -cf " + ShellQuote(dir / "victim") + " -C " + ShellQuote(dir / "tree") +
        " apps/com.example.notes/_manifest");
  const std::string victim = ReadFile(dir / "victim");
  // The observer is shared by the whole process, so it is taken out again at the end of the test.
  // The phase and the name are set before each job, since the observer reads both.
  quorvex::SetPhaseObserver(SwapWhenPhaseBegins);

  g_swapAt = quorvex::Phase::Inflating;
  g_swapName = dir / "x.tar";
  const std::string out = dir / "out";
  EXPECT_EQ(ExtractBackupFiles(backup.c_str(), out.c_str(), nullptr), 0);
  EXPECT_TRUE(g_swapName.empty()) << "the link was not put in place";
  // Had the job reopened the tar by name, it would have unpacked the victim, which holds the
  // manifest alone, and this comparison would fail.
  EXPECT_EQ(TreeListing(out), GnuTarTree(dir / "tree.tar", dir.path() / "gnu"));
  EXPECT_EQ(ReadFile(dir / "victim"), victim);
  // Removes the link if it is still there. fs::remove does not follow links, so the victim stays.
  fs::remove(dir / "x.tar");

  g_swapAt = quorvex::Phase::Archiving;
  g_swapName = dir / "new.tar";
  const std::string again = dir / "new.ab";
  EXPECT_EQ(PackageBackupFolder((dir / "tree").c_str(), again.c_str(), nullptr), 0);
  EXPECT_TRUE(g_swapName.empty()) << "the link was not put in place";
  EXPECT_EQ(ReadFile(dir / "victim"), victim);
  std::string listing;
  Tool("list " + ShellQuote(again), &listing);
  // notes.txt is not in the victim archive, so finding it shows that the new backup was compressed
  // from the job's own tar.
  EXPECT_NE(listing.find("\tapps/com.example.notes/f/notes.txt\n"), std::string::npos) << listing;
  quorvex::SetPhaseObserver(nullptr);
}

// Two packagings to one path each leave a complete backup: the last rename
// wins, and the file is one of the two whole. It gets the permissions of an
// ordinary new file.
TEST(Package, TwoPackagingsToOnePathLeaveAWholeBackup) {
  TempDir dir;
  // The two sizes differ so that the listing reveals whose backup won.
  WriteFile(dir / "a/apps/p/_manifest", std::string(300000, 'a'));
  WriteFile(dir / "b/apps/p/_manifest", std::string(200000, 'b'));
  const std::string backup = dir / "one.ab";
  // -9 is not among the results the jobs return, so a slot that was not filled cannot pass for an
  // outcome.
  int results[2] = {-9, -9};
  std::thread first(
      [&] { results[0] = PackageBackupFolder((dir / "a").c_str(), backup.c_str(), nullptr); });
  std::thread second(
      [&] { results[1] = PackageBackupFolder((dir / "b").c_str(), backup.c_str(), nullptr); });
  first.join();
  second.join();
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  std::string listing;
  Tool("list " + ShellQuote(backup), &listing);
  const bool isA = listing.find("\t300000\t") != std::string::npos;
  const bool isB = listing.find("\t200000\t") != std::string::npos;
  // Exactly one of the sizes may be present. Both or neither would mean a mixed or broken backup.
  EXPECT_TRUE(isA != isB) << listing;
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"a", "b", "one.ab"}));
  // The mask can only be read by setting it, so it is set to 0 and put back at once. Both threads
  // have ended by then and cannot create files under the wrong mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a mask of 022 the expected mode is 0644. A temporary file made with private permissions
  // and then renamed would keep those and fail here.
  EXPECT_EQ(fs::status(backup).permissions() & fs::perms::all,
            static_cast<fs::perms>(0666 & ~mask));
}
#endif

// ---- Stops at every phase ------------------------------------------------------

quorvex::Phase g_stopAt = quorvex::Phase::Idle;
// The stop is requested from within the job at the start of a phase, so each case hits its phase
// exactly and does not depend on timing.
void StopWhenPhaseBegins(quorvex::Phase phase) {
  if (phase == g_stopAt) StopExtractAndPackage();
}

TEST(Stop, AtEachPhaseReturnsMinusFourAndLeavesNoTemporaryFile) {
  struct Case {
    const char* name;
    quorvex::Phase phase;
    // Chooses the job. The options matter for extraction alone, where they decide whether the
    // backup is encrypted and so whether there is a decrypting phase.
    bool extract;
    const char* options;
  } cases[] = {
      {"decrypting", quorvex::Phase::Decrypting, true, "--password pw"},
      {"inflating_encrypted", quorvex::Phase::Inflating, true, "--password pw"},
      {"inflating", quorvex::Phase::Inflating, true, ""},
      {"unpacking", quorvex::Phase::Unpacking, true, ""},
      {"walking", quorvex::Phase::Walking, false, ""},
      {"archiving", quorvex::Phase::Archiving, false, ""},
      {"compressing", quorvex::Phase::Compressing, false, ""},
  };
  quorvex::SetPhaseObserver(StopWhenPhaseBegins);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_stopAt = c.phase;
    TempDir dir;
    if (c.extract) {
      const std::string backup = MakeBackup(dir, "x.ab", c.options);
      const std::string out = dir / "out";
      EXPECT_EQ(ExtractBackupFiles(backup.c_str(), out.c_str(), "pw"), QUORVEX_STOPPED);
      std::vector<std::string> left = Names(dir.path());
      // A stop while unpacking may come after the output folder was made, an earlier one before,
      // so the folder is left out of the comparison.
      left.erase(std::remove(left.begin(), left.end(), "out"), left.end());
      EXPECT_EQ(left, (std::vector<std::string>{"tree", "tree.tar", "x.ab"}));
    } else {
      MakeTree(dir.path() / "src");
      // An existing backup survives a stop in any phase byte for byte, and
      // neither the tar file nor a partial backup stays.
      const std::string backup = dir / "new.ab";
      // Gives the stopped job something to lose: writing straight to the backup's path would
      // already have destroyed this text.
      WriteFile(backup, "the previous backup");
      EXPECT_EQ(PackageBackupFolder((dir / "src").c_str(), backup.c_str(), nullptr),
                QUORVEX_STOPPED);
      EXPECT_EQ(ReadFile(backup), "the previous backup");
      EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"new.ab", "src"}));
    }
    long long done = -1;
    // A stopped job must also reset the reported phase, or a caller polling for progress would
    // think it was still running.
    EXPECT_EQ(GetExtractAndPackageProgress(&done, nullptr), QUORVEX_PHASE_IDLE);
  }
  // Without this, later tests in the same process would still be stopped at the last phase set.
  quorvex::SetPhaseObserver(nullptr);
}

TEST(Stop, RequestBeforeAJobHasNoEffect) {
  TempDir dir;
  const std::string backup = MakeBackup(dir, "x.ab", "");
  // No job is running, so the request must not carry over to the one that starts next. The same is
  // tried again before packaging.
  StopExtractAndPackage();
  EXPECT_EQ(ExtractBackupFiles(backup.c_str(), (dir / "out").c_str(), nullptr), 0);
  StopExtractAndPackage();
  EXPECT_EQ(PackageBackupFolder((dir / "out").c_str(), (dir / "y.ab").c_str(), nullptr), 0);
}

}  // namespace
