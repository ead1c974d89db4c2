// Faults and load: a disk that fills up during either job, a soak of a few
// hundred jobs in one process, and two jobs at once on two threads.
//
// Backups are made here without the library (GNU tar, zlib, Crypto++'s
// encryption side), and packaged backups are read back with GNU tar and
// zlib-flate. Every test first checks that the jobs work at all, so that
// a broken job fails there, on a one-file folder, before its faults.
#if defined(_WIN32)
#include <gtest/gtest.h>

// The faults are injected with fork, a file-size limit and a mount
// namespace, which this system does not have.
TEST(Faults, NeedAPosixSystem) {
  GTEST_SKIP() << "Windows has no fork, setrlimit or mount namespace to inject faults with";
}

#else

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/pwdbased.h>
#include <cryptopp/sha.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/quorvex.h"
#include "support/test_support.h"

namespace quorvex::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "soak-password";

// Deterministic bytes: words from a short list when compressible (deflate
// shrinks them several times), otherwise a pseudo-random stream that it
// cannot shrink.
std::string Bytes(std::size_t n, unsigned seed, bool compressible) {
  static const char* const kWords[] = {"backup ", "android ", "package ", "files\n",
                                       "shared ", "data ",    "restore ", "device "};
  std::string out;
  out.reserve(n + 16);
  std::uint32_t x = seed * 2654435761u + 1;
  while (out.size() < n) {
    x = x * 1664525u + 1013904223u;
    if (compressible) {
      out += kWords[(x >> 24) % 8];
    } else {
      out += static_cast<char>(x >> 24);
    }
  }
  out.resize(n);
  return out;
}

// A small Android-style tree; scale multiplies the file sizes.
void MakeTree(const fs::path& root, unsigned seed, std::size_t scale, bool compressible = true) {
  const std::string pkg = "apps/com.example.p" + std::to_string(seed);
  fs::create_directories(root / pkg / "ef");
  WriteFile(root / pkg / "_manifest", "1\ncom.example\n1\n30\n\n0\n");
  fs::create_directories(root / pkg / "a");
  WriteFile(root / pkg / "a" / "base.apk", Bytes(8 * 1024 * scale, seed, false));
  fs::create_directories(root / pkg / "f" / "logs");
  for (unsigned i = 0; i < 6; ++i) {
    WriteFile(root / pkg / "f" / "logs" / ("l" + std::to_string(i) + ".log"),
              Bytes(3000 * scale + i, seed + i, compressible));
  }
  fs::create_directories(root / "shared" / "0" / "Download");
  WriteFile(root / "shared" / "0" / "Download" / "notes.txt",
            Bytes(5000 * scale, seed + 99, compressible));
}

std::string Compress(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                9) != Z_OK) {
    return {};
  }
  out.resize(size);
  return out;
}

// The tree as a ustar archive, by GNU tar.
std::string TarOf(const fs::path& tree, const fs::path& scratch) {
  const fs::path tar = scratch / "oracle.tar";
  EXPECT_EQ(0, RunCommand("tar -c --format=ustar --sort=name -f " + ShellQuote(tar.string()) +
                          " -C " + ShellQuote(tree.string()) + " ."));
  std::string bytes = ReadFile(tar);
  fs::remove(tar);
  return bytes;
}

std::string PlainBackup(const std::string& tar) {
  return "ANDROID BACKUP\n5\n1\nnone\n" + Compress(tar);
}

std::string Hex(const CryptoPP::byte* p, std::size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string CbcEncrypt(const CryptoPP::byte* key, const CryptoPP::byte* iv, const std::string& in) {
  CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption enc(key, 32, iv);
  std::string out;
  CryptoPP::StringSource(
      in, true, new CryptoPP::StreamTransformationFilter(enc, new CryptoPP::StringSink(out)));
  return out;
}

// An "AES-256" backup laid out as devices write it, with fixed salts and keys.
std::string EncryptedBackup(const std::string& tar, const std::string& password) {
  const int rounds = 1000;
  CryptoPP::byte userSalt[64], checksumSalt[64], userIv[16], masterIv[16], masterKey[32];
  for (int i = 0; i < 64; ++i) userSalt[i] = static_cast<CryptoPP::byte>(i * 7 + 1);
  for (int i = 0; i < 64; ++i) checksumSalt[i] = static_cast<CryptoPP::byte>(i * 3 + 5);
  for (int i = 0; i < 16; ++i) userIv[i] = static_cast<CryptoPP::byte>(0xA0 + i);
  for (int i = 0; i < 16; ++i) masterIv[i] = static_cast<CryptoPP::byte>(0x10 + i);
  for (int i = 0; i < 32; ++i) masterKey[i] = static_cast<CryptoPP::byte>(0x40 + i * 5);
  CryptoPP::byte userKey[32];
  CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA1>().DeriveKey(
      userKey, sizeof userKey, 0, reinterpret_cast<const CryptoPP::byte*>(password.data()),
      password.size(), userSalt, sizeof userSalt, rounds);
  std::string record;
  record += '\x10';
  record.append(reinterpret_cast<const char*>(masterIv), 16);
  record += '\x20';
  record.append(reinterpret_cast<const char*>(masterKey), 32);
  record += '\x20';
  record.append(32, '\x5a');  // the checksum, which readers do not compare
  const std::string blob = CbcEncrypt(userKey, userIv, record);
  return "ANDROID BACKUP\n5\n1\nAES-256\n" + Hex(userSalt, 64) + "\n" + Hex(checksumSalt, 64) +
         "\n" + std::to_string(rounds) + "\n" + Hex(userIv, 16) + "\n" +
         Hex(reinterpret_cast<const CryptoPP::byte*>(blob.data()), blob.size()) + "\n" +
         CbcEncrypt(masterKey, masterIv, Compress(tar));
}

// Names directly inside folder, sorted, space-separated.
std::string Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

// Whether the jobs work at all: a one-file folder packaged and extracted.
bool JobsWork() {
  TempDir dir;
  fs::create_directories(dir.path() / "in" / "apps" / "p");
  WriteFile(dir.path() / "in" / "apps" / "p" / "_manifest", "x");
  const std::string backup = dir / "probe.ab";
  return PackageBackupFolder((dir / "in").c_str(), backup.c_str(), nullptr) == 0 &&
         ExtractBackupFiles(backup.c_str(), (dir / "out").c_str(), nullptr) == 0 &&
         fs::is_regular_file(dir.path() / "out" / "apps" / "p" / "_manifest");
}

#define REQUIRE_JOBS() \
  ASSERT_TRUE(JobsWork()) << "the jobs fail on a one-file folder, before any fault"

// What a packaged backup holds, read with zlib-flate and GNU tar.
std::vector<std::pair<std::string, std::string> > ReadBackBackup(const std::string& backup,
                                                                 const fs::path& scratch) {
  const fs::path out = scratch / "readback";
  fs::create_directories(out);
  EXPECT_EQ(0, RunCommand("tail -c +25 " + ShellQuote(backup) +
                          " | zlib-flate -uncompress | tar -x -C " + ShellQuote(out.string())));
  auto listing = TreeListing(out);
  fs::remove_all(out);
  return listing;
}

// Runs body in a child process and returns what it wrote to its report
// file ("" when it wrote nothing), so that limits and mounts set up there
// never reach the test process.
std::string InChild(const fs::path& report, const std::function<std::string()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string text = body();
    std::ofstream(report) << text;
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return fs::exists(report) ? ReadFile(report) : std::string("no report");
}

// ---- a disk that fills up --------------------------------------------------

// The file-size limit stands for a full disk: writes past it fail with
// EFBIG (SIGXFSZ is ignored) in the child only.
void LimitFileSize(rlim_t bytes) {
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{bytes, bytes};
  setrlimit(RLIMIT_FSIZE, &limit);
}

TEST(DiskFull, ExtractionFailsAndLeavesNoTemporaryFile) {
  REQUIRE_JOBS();
  TempDir dir;
  MakeTree(dir.path() / "tree", 1, 40);  // a tar of about 1.4 MiB
  const std::string tar = TarOf(dir.path() / "tree", dir.path());
  ASSERT_GT(tar.size(), 1u << 20);
  fs::create_directories(dir.path() / "work");
  const fs::path backup = dir.path() / "work" / "x.ab";
  const std::string bytes = PlainBackup(tar);
  WriteFile(backup, bytes);

  const std::string report = InChild(dir.path() / "report", [&] {
    LimitFileSize(256 * 1024);
    const int r =
        ExtractBackupFiles(backup.c_str(), (dir.path() / "work" / "out").c_str(), nullptr);
    return std::to_string(r);
  });
  EXPECT_EQ("-1", report);
  EXPECT_EQ("out x.ab", Names(dir.path() / "work")) << "a temporary file remains";
  EXPECT_EQ(bytes, ReadFile(backup));
}

TEST(DiskFull, PackagingFailsAndLeavesNoTemporaryFile) {
  REQUIRE_JOBS();
  TempDir dir;
  MakeTree(dir.path() / "tree", 2, 40, /*compressible=*/false);
  const auto before = TreeListing(dir.path() / "tree");
  const fs::path backup = dir.path() / "x.ab";
  WriteFile(backup, "the previous backup");

  const std::string report = InChild(dir.path() / "report", [&] {
    LimitFileSize(256 * 1024);
    const int r = PackageBackupFolder((dir.path() / "tree").c_str(), backup.c_str(), nullptr);
    return std::to_string(r);
  });
  EXPECT_NE("0", report);
  EXPECT_EQ('-', report[0]) << report;
  fs::remove(dir.path() / "report");
  EXPECT_EQ(Names(dir.path()), "tree x.ab");
  EXPECT_EQ(ReadFile(backup), "the previous backup");
  EXPECT_EQ(before, TreeListing(dir.path() / "tree"));
}

// A real full file system: a small tmpfs, mounted in a mount namespace of
// the child's own, so that it disappears with the child. Needs root (or the
// right to make namespaces); skipped otherwise.
TEST(DiskFull, SmallFileSystemForBothJobs) {
  REQUIRE_JOBS();
  TempDir dir;
  MakeTree(dir.path() / "tree", 3, 40);
  const std::string tar = TarOf(dir.path() / "tree", dir.path());
  const std::string plain = PlainBackup(tar);
  ASSERT_LT(plain.size(), 600u * 1024);
  const fs::path mnt = dir.path() / "mnt";
  fs::create_directories(mnt);
  // For packaging, a tree whose tar file fits but leaves no room for the
  // backup: the failure comes while compressing.
  MakeTree(dir.path() / "tree2", 4, 20, /*compressible=*/false);

  const std::string report = InChild(dir.path() / "report", [&]() -> std::string {
    const auto skip = [](const char* step) {
      return std::string("skip: ") + step + ": " + std::strerror(errno);
    };
    if (unshare(CLONE_NEWNS) != 0) return skip("unshare(CLONE_NEWNS)");
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return skip("making the mounts private");
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) return skip("mounting a tmpfs");
    std::string out;
    {
      WriteFile(mnt / "x.ab", plain);
      const int r = ExtractBackupFiles((mnt / "x.ab").c_str(), (mnt / "out").c_str(), nullptr);
      out += "extract " + std::to_string(r) + " [" + Names(mnt) + "]";
      fs::remove_all(mnt / "out");
      if (ReadFile(mnt / "x.ab") != plain) out += " backup changed";
      fs::remove(mnt / "x.ab");
    }
    {
      // An existing backup survives byte for byte.
      WriteFile(mnt / "y.ab", "the previous backup");
      const int r =
          PackageBackupFolder((dir.path() / "tree2").c_str(), (mnt / "y.ab").c_str(), nullptr);
      out += "; package " + std::to_string(r) + " [" + Names(mnt) + "]";
      if (ReadFile(mnt / "y.ab") != "the previous backup") out += " backup changed";
    }
    umount(mnt.c_str());
    return out;
  });
  if (report.rfind("skip: ", 0) == 0)
    GTEST_SKIP() << "no small file system of its own (needs root or a user namespace): "
                 << report.substr(6);
  // Extraction: the tar file does not fit beside the backup.
  EXPECT_EQ("extract -1 [out x.ab]; ", report.substr(0, report.find("package")));
  // Packaging: the new backup does not fit beside the tar file; the
  // previous backup stays as it was and nothing else is left.
  const std::string package = report.substr(report.find("package"));
  EXPECT_EQ(package, "package -1 [y.ab]");
}

// ---- load ------------------------------------------------------------------

int OpenDescriptors() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

TEST(Soak, HundredsOfJobsKeepDescriptorsAndMemoryFlat) {
  REQUIRE_JOBS();
  TempDir dir;
  MakeTree(dir.path() / "tree", 4, 2);
  const auto expected = TreeListing(dir.path() / "tree");
  const std::string tar = TarOf(dir.path() / "tree", dir.path());
  fs::create_directories(dir.path() / "work");
  const fs::path plain = dir.path() / "work" / "plain.ab";
  const fs::path encrypted = dir.path() / "work" / "enc.ab";
  WriteFile(plain, PlainBackup(tar));
  WriteFile(encrypted, EncryptedBackup(tar, kPassword));
  const std::string work = Names(dir.path() / "work");
  const fs::path out = dir.path() / "out";
  const fs::path packaged = dir.path() / "work" / "new.ab";

  // A stop from another thread once the job is under way; whether it lands
  // before the job ends is timing, so both outcomes are accepted.
  auto stopped = [&](const std::function<int()>& job) {
    std::atomic<bool> done{false};
    std::thread stopper([&] {
      while (!done.load() && GetExtractAndPackageProgress(nullptr, nullptr) == QUORVEX_PHASE_IDLE) {
        std::this_thread::yield();
      }
      StopExtractAndPackage();
    });
    const int r = job();
    done = true;
    stopper.join();
    return r;
  };

  const int jobs = 320;
  const int warmUp = 32;
  int fds = 0;
  std::size_t heap = 0;
  long rss = 0;
  int stops = 0;
  for (int i = 0; i < jobs; ++i) {
    if (i == warmUp) {
      fds = OpenDescriptors();
      heap = mallinfo2().uordblks;
      rss = ResidentKiB();
    }
    fs::remove_all(out);
    fs::remove(packaged);
    int r = 0;
    switch (i % 5) {
      case 0:
        r = ExtractBackupFiles(plain.c_str(), out.c_str(), nullptr);
        ASSERT_EQ(0, r) << "job " << i;
        ASSERT_EQ(expected, TreeListing(out)) << "job " << i;
        break;
      case 1:
        r = PackageBackupFolder((dir.path() / "tree").c_str(), packaged.c_str(), nullptr);
        ASSERT_EQ(0, r) << "job " << i;
        break;
      case 2:
        r = ExtractBackupFiles(encrypted.c_str(), out.c_str(), "wrong password");
        ASSERT_EQ(-3, r) << "job " << i;
        break;
      case 3:
        r = ExtractBackupFiles(encrypted.c_str(), out.c_str(), kPassword);
        ASSERT_EQ(0, r) << "job " << i;
        break;
      default:
        r = i % 2 ? stopped([&] { return ExtractBackupFiles(plain.c_str(), out.c_str(), nullptr); })
                  : stopped([&] {
                      return PackageBackupFolder((dir.path() / "tree").c_str(), packaged.c_str(),
                                                 nullptr);
                    });
        ASSERT_TRUE(r == 0 || r == -4) << "job " << i << ": " << r;
        stops += r == -4;
        break;
    }
    fs::remove(packaged);
    ASSERT_EQ(work, Names(dir.path() / "work")) << "temporary files left after job " << i;
  }
  EXPECT_EQ(fds, OpenDescriptors()) << "open file descriptors grew";
  if (!kAddressSanitizer) {
    // LeakSanitizer checks the sanitizer build; here the heap in use and the
    // resident size must stay where the warm-up left them.
    EXPECT_LE(mallinfo2().uordblks, heap + 256 * 1024) << "heap in use grew";
    EXPECT_LE(ResidentKiB(), rss + 4 * 1024) << "resident memory grew";
  }
  RecordProperty("stopped_jobs", stops);
}

TEST(Concurrency, TwoJobsOnTwoThreadsAreBothCorrect) {
  REQUIRE_JOBS();
  TempDir dir;
  MakeTree(dir.path() / "a", 5, 30);
  MakeTree(dir.path() / "b", 6, 30);
  const auto treeA = TreeListing(dir.path() / "a");
  // The exported packaging writes no entry for an empty apps/<package> or
  // apps/<package>/<domain> (Android's restore stops at one): those folders
  // do not come back.
  auto treeB = TreeListing(dir.path() / "b");
  const auto emptyReserved = [&treeB](const std::pair<std::string, std::string>& e) {
    const std::string& name = e.first;
    if (e.second != "<dir>" || name.rfind("apps/", 0) != 0 ||
        std::count(name.begin(), name.end(), '/') > 2)
      return false;
    for (const auto& other : treeB) {
      if (other.first.rfind(name + "/", 0) == 0) return false;
    }
    return true;
  };
  treeB.erase(std::remove_if(treeB.begin(), treeB.end(), emptyReserved), treeB.end());
  const fs::path backupA = dir.path() / "a.ab";
  WriteFile(backupA, EncryptedBackup(TarOf(dir.path() / "a", dir.path()), kPassword));
  const fs::path backupB = dir.path() / "b.ab";

  for (int round = 0; round < 3; ++round) {
    fs::remove_all(dir.path() / "outA");
    fs::remove(backupB);
    std::atomic<int> ready{0};
    auto together = [&] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
    };
    int resultA = 1;
    int resultB = 1;
    std::thread a([&] {
      together();
      resultA = ExtractBackupFiles(backupA.c_str(), (dir.path() / "outA").c_str(), kPassword);
    });
    std::thread b([&] {
      together();
      resultB = PackageBackupFolder((dir.path() / "b").c_str(), backupB.c_str(), nullptr);
    });
    a.join();
    b.join();
    ASSERT_EQ(0, resultA) << "round " << round;
    ASSERT_EQ(0, resultB) << "round " << round;
    EXPECT_EQ(treeA, TreeListing(dir.path() / "outA")) << "round " << round;
    EXPECT_EQ(treeB, ReadBackBackup(backupB.string(), dir.path())) << "round " << round;
    EXPECT_EQ("a a.ab b b.ab outA", Names(dir.path())) << "round " << round;
  }
}

// A stop from another thread while four extractions run: each ends with its
// archive whole (0) or stopped (-4), never -1. The stop the inflate step
// sees is the job's result even when another job's start has cleared the
// process-wide flag by the time the step returns.
TEST(Concurrency, AStopAmongFourExtractionsIsNeverDamage) {
  REQUIRE_JOBS();
  TempDir dir;
  MakeTree(dir.path() / "tree", 7, 40);
  const auto expected = TreeListing(dir.path() / "tree");
  const std::string tar = TarOf(dir.path() / "tree", dir.path());
  const fs::path plain = dir.path() / "plain.ab";
  const fs::path encrypted = dir.path() / "encrypted.ab";
  WriteFile(plain, PlainBackup(tar));
  WriteFile(encrypted, EncryptedBackup(tar, kPassword));

  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::atomic<int> running{kThreads};
  std::vector<std::vector<int> > results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const bool secret = (t + round) % 2 == 1;
        const fs::path out = dir.path() / ("out" + std::to_string(t) + "-" + std::to_string(round));
        const int r = ExtractBackupFiles((secret ? encrypted : plain).c_str(), out.c_str(),
                                         secret ? kPassword : nullptr);
        results[t].push_back(r);
        if (r == 0 && TreeListing(out) != expected) results[t].back() = 1;
        fs::remove_all(out);
      }
      --running;
    });
  }
  int stops = 0;
  while (running.load() > 0) {
    StopExtractAndPackage();
    ++stops;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  for (std::thread& thread : threads) thread.join();
  int stopped = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (std::size_t i = 0; i < results[t].size(); ++i) {
      EXPECT_TRUE(results[t][i] == 0 || results[t][i] == -4)
          << "thread " << t << ", round " << i << ": " << results[t][i];
      stopped += results[t][i] == -4;
    }
  }
  RecordProperty("stopped_jobs", stopped);
  // The backups stay, and every temporary file beside them is gone.
  EXPECT_EQ("encrypted.ab plain.ab tree", Names(dir.path()));
}

}  // namespace
}  // namespace quorvex::test

#endif  // !_WIN32
