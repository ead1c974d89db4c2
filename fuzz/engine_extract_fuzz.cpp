// The engine's reading jobs on arbitrary bytes as a backup, read through the
// reader callback: List, Verify, Extract (on some inputs twice into the
// same folder), Info and, without encryption, Unwrap into a writer
// callback, all on one handle, with limits on what an extraction writes.
//
// The input is the backup itself (so that backups serve as seeds as they
// are), or a body that the target encrypts (see kWrapMark); its size picks the settings: the read
// lengths the callback hands on, one thread or more, whether the input's size is told, the limits,
// whether modes and times are restored, and the second extraction.
//
// Checks: every result is one of the documented codes and never Internal,
// with a one-line message exactly when it is not a success; List and
// Verify agree (Verify may also fail a name as unsafe); Extract and Info agree with them on
// everything told before the body; the output folder is made inside a fresh parent that holds
// nothing else afterwards, holds only files and folders (no link is ever
// created), no more file bytes than the limit and no more files than file
// entries; the temporary folder stays empty; the unwrapped body is the
// input's own bytes, or what zlib inflates them to.
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

#include "crypto/encryption_header.h"
#include "fuzz_support.h"
#include "quorvex.h"

namespace {

namespace fs = std::filesystem;
using quorvex::fuzz::Fail;

// Key derivation costs time linear in the rounds line (the seventh line of
// an encrypted backup); inputs that ask for more than devices write are
// skipped rather than reported as timeouts.
constexpr long kMaxRounds = 10000;

bool TooManyRounds(const std::string& bytes) {
  std::size_t pos = 0;
  for (int line = 0; line < 6; ++line) {
    pos = bytes.find('\n', pos);
    if (pos == std::string::npos) return false;
    ++pos;
  }
  const std::string rounds = bytes.substr(pos, 16);
  return std::strtol(rounds.c_str(), nullptr, 10) > kMaxRounds;
}

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
  std::size_t cap;  // 0: as much as asked
};

long long QUORVEX_CALL Read(void* ctx, void* buffer, size_t size) {
  Reader& r = *static_cast<Reader*>(ctx);
  std::size_t n = std::min(size, r.size - r.pos);
  if (r.cap != 0) n = std::min(n, r.cap);
  if (n != 0) std::memcpy(buffer, r.data + r.pos, n);
  r.pos += n;
  return static_cast<long long>(n);
}

// What Unwrap writes, kept up to kMaxKept bytes (counted beyond).
constexpr std::size_t kMaxKept = 1 << 20;
struct Writer {
  std::string kept;
  std::uint64_t total = 0;
};

int QUORVEX_CALL Write(void* ctx, const void* data, size_t size) {
  Writer& w = *static_cast<Writer*>(ctx);
  if (data == nullptr && size != 0) Fail("the writer was given null data");
  const std::size_t room = kMaxKept - std::min(kMaxKept, w.kept.size());
  w.kept.append(static_cast<const char*>(data), std::min(room, size));
  w.total += size;
  return 0;
}

// zlib's inflate of a whole body, up to kMaxKept bytes; ended: the stream
// ended, its trailer checked.
std::string Inflate(const std::uint8_t* data, std::size_t size, bool& ended) {
  std::string out(kMaxKept, '\0');
  z_stream z{};
  if (inflateInit(&z) != Z_OK) Fail("zlib cannot start");
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  ended = inflate(&z, Z_NO_FLUSH) == Z_STREAM_END && z.avail_out != 0;
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

bool Prefix(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  return a.compare(0, n, b, 0, n) == 0;
}

// An input that starts with kWrapMark is a body, not a backup: the target
// encrypts it under a fixed master key and puts an "AES-256" header with
// the password "fuzz" and one round before it, so that mutations reach the
// decryption and what follows it (a mutated ciphertext decrypts to noise).
// The byte after the mark: bit 0, the compressed flag; bit 1, no padding
// added (the body is cut to whole blocks, and its last bytes are the
// padding as it stands).
constexpr std::uint8_t kWrapMark = 0xAE;

struct Wrapped {
  bool used = false;
  bool padAdded = false;
  std::string plain;  // the body before encryption (and before any padding added)
  std::string backup;
};

Wrapped Wrap(const std::uint8_t* data, std::size_t size) {
  Wrapped w;
  if (size < 2 || data[0] != kWrapMark) return w;
  w.used = true;
  const std::uint8_t mode = data[1];
  w.plain.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
  const bool pad = (mode & 2) == 0;
  w.padAdded = pad;
  if (!pad) w.plain.resize(w.plain.size() / 16 * 16);

  static const quorvex::MasterKey master = [] {
    quorvex::MasterKey m;
    m.key.Assign(reinterpret_cast<const CryptoPP::byte*>("0123456789abcdef0123456789ABCDEF"), 32);
    m.iv.Assign(reinterpret_cast<const CryptoPP::byte*>("fedcba9876543210"), 16);
    return m;
  }();
  static const std::string lines = [] {
    const std::vector<std::uint8_t> salt(64, 0x5a), checksumSalt(64, 0xa5), userIv(16, 0x3c);
    return quorvex::crypto::FormatEncryptionLines(
        quorvex::crypto::WrapMasterKey("fuzz", 5, 1, salt, checksumSalt, userIv, master).info);
  }();
  CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption aes(master.key, master.key.size(),
                                                    master.iv.data());
  std::string cipher;
  CryptoPP::StringSource(w.plain, true,
                         new CryptoPP::StreamTransformationFilter(
                             aes, new CryptoPP::StringSink(cipher),
                             pad ? CryptoPP::StreamTransformationFilter::PKCS_PADDING
                                 : CryptoPP::StreamTransformationFilter::NO_PADDING));
  w.backup =
      std::string("ANDROID BACKUP\n5\n") + (mode & 1 ? "1" : "0") + "\nAES-256\n" + lines + cipher;
  return w;
}

// The body a wrapped input decrypts to: the plain text less valid PKCS#7
// padding; valid: whether the padding was valid.
std::string Unpadded(const std::string& plain, bool& valid) {
  valid = false;
  if (plain.empty()) return plain;
  const unsigned char last = static_cast<unsigned char>(plain.back());
  if (last == 0 || last > 16 || last > plain.size()) return plain;
  for (std::size_t i = plain.size() - last; i < plain.size(); ++i) {
    if (static_cast<unsigned char>(plain[i]) != last) return plain;
  }
  valid = true;
  return plain.substr(0, plain.size() - last);
}

int QUORVEX_CALL OnEntry(void* ctx, const QuorvexEntry* e) {
  if (e == nullptr || e->path == nullptr || e->package == nullptr || e->domain == nullptr ||
      e->linkTarget == nullptr) {
    Fail("an entry with a null field");
  }
  if (e->type < QUORVEX_ENTRY_FILE || e->type > QUORVEX_ENTRY_OTHER)
    Fail("entry type out of range");
  if (e->size < 0) Fail("negative entry size");
  if (e->type == QUORVEX_ENTRY_FILE) ++*static_cast<std::size_t*>(ctx);
  return 0;
}

int QUORVEX_CALL OnProgress(void*, const QuorvexProgress* p) {
  if (p == nullptr || p->currentPath == nullptr) Fail("progress with a null field");
  if (p->inputDone < 0 || p->entriesDone < 0 || p->bytesWritten < 0) Fail("negative progress");
  return 0;
}

void CheckCode(int code, const char* op) {
  if (code > QUORVEX_JOB_OK || code < QUORVEX_JOB_INVALID_ARGUMENT) {
    Fail(std::string(op) + " gave the undocumented code " + std::to_string(code));
  }
  // Nothing cancels and the reader never fails; Internal is a fault.
  if (code == QUORVEX_JOB_INTERNAL || code == QUORVEX_JOB_CANCELLED ||
      code == QUORVEX_JOB_INPUT_UNREADABLE || code == QUORVEX_JOB_INVALID_ARGUMENT) {
    Fail(std::string(op) + " gave " + QuorvexResultName(code));
  }
}

// Codes told from the header and the encryption lines, before the body.
bool ToldBeforeBody(int code) {
  return code == QUORVEX_JOB_NO_PASSWORD || code == QUORVEX_JOB_BAD_PASSWORD ||
         code == QUORVEX_JOB_NOT_BACKUP || code == QUORVEX_JOB_UNSUPPORTED;
}

const fs::path& TempDir() {
  static const fs::path dir = quorvex::fuzz::ScratchDir() / "tmp";
  return dir;
}

class Job {
 public:
  Job() : job_(QuorvexJobCreate()) {
    if (job_ == nullptr) Fail("QuorvexJobCreate gave null");
  }
  ~Job() { QuorvexJobDestroy(job_); }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  QuorvexJob* get() const { return job_; }
  void Set(int option, long long value) {
    if (QuorvexJobSetInt(job_, option, value) != QUORVEX_JOB_OK) Fail("a setting refused");
  }
  void Password(const std::string& password) {
    if (QuorvexJobSetBytes(job_, QUORVEX_OPT_PASSWORD, password.data(), password.size()) !=
        QUORVEX_JOB_OK) {
      Fail("the password refused");
    }
  }
  long long Counter(int which) const { return QuorvexJobCounter(job_, which); }
  void CheckMessage(int code, const char* op) const {
    const char* message = QuorvexJobMessage(job_);
    if (message == nullptr) Fail(std::string(op) + ": null message");
    if (code == QUORVEX_JOB_OK && *message != '\0') Fail(std::string(op) + ": message on success");
    if (code != QUORVEX_JOB_OK && *message == '\0')
      Fail(std::string(op) + ": failed without words");
  }

 private:
  QuorvexJob* job_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool setUp = [] {
    quorvex::fuzz::SilenceStdout();
    // Anything the library would put in the temporary folder shows up here.
    setenv("TMPDIR", TempDir().c_str(), 1);
    return true;
  }();
  (void)setUp;
  const Wrapped wrapped = Wrap(data, size);
  if (wrapped.used) {
    data = reinterpret_cast<const std::uint8_t*>(wrapped.backup.data());
    size = wrapped.backup.size();
  } else if (TooManyRounds(std::string(reinterpret_cast<const char*>(data), size))) {
    return 0;
  }

  const fs::path& root = quorvex::fuzz::ScratchDir();
  quorvex::fuzz::ClearFolder(root);
  const fs::path parent = root / "parent";
  const fs::path out = parent / "out";
  fs::create_directories(parent);
  fs::create_directories(TempDir());

  static const std::size_t kCaps[] = {0, 4093, 511, 0};
  const std::size_t pick = size % 16;
  const long long maxBytes = pick % 2 ? 64 * 1024 : 1024 * 1024;
  const long long maxEntries = pick % 2 ? 16 : 256;
  Reader reader{data, size, 0, kCaps[pick % 4]};

  Job job;
  job.Set(QUORVEX_OPT_THREADS, pick / 4 % 2 ? 1 : 2);
  job.Set(QUORVEX_OPT_MAX_BYTES, maxBytes);
  job.Set(QUORVEX_OPT_MAX_ENTRIES, maxEntries);
  job.Set(QUORVEX_OPT_RESTORE_MODES, pick / 8 % 2);
  job.Set(QUORVEX_OPT_RESTORE_TIMES, pick / 8 % 2);
  // The password of the committed seeds; when it fails, that of the
  // encrypted sample, so that both reach the body.
  job.Password("fuzz");
  std::size_t fileEntries = 0;  // as List reports them
  const long long told = pick / 2 % 2 ? static_cast<long long>(size) : -1;
  if (QuorvexJobSetReader(job.get(), Read, &reader, told) != QUORVEX_JOB_OK ||
      QuorvexJobSetEntryCallback(job.get(), OnEntry, &fileEntries) != QUORVEX_JOB_OK ||
      QuorvexJobSetProgress(job.get(), OnProgress, nullptr) != QUORVEX_JOB_OK) {
    Fail("a callback refused");
  }

  int listed = QuorvexJobList(job.get(), nullptr);
  if (listed == QUORVEX_JOB_BAD_PASSWORD) {
    job.Password("123456");
    reader.pos = 0;
    fileEntries = 0;
    listed = QuorvexJobList(job.get(), nullptr);
  }
  CheckCode(listed, "List");
  job.CheckMessage(listed, "List");
  const long long listedEntries = job.Counter(QUORVEX_COUNTER_ENTRIES_WRITTEN);

  reader.pos = 0;
  const int verified = QuorvexJobVerify(job.get(), nullptr);
  CheckCode(verified, "Verify");
  job.CheckMessage(verified, "Verify");
  // Verify also fails as unsafe the names extraction refuses, when nothing
  // else failed.
  if (verified != listed && !(listed == QUORVEX_JOB_OK && verified == QUORVEX_JOB_UNSAFE)) {
    Fail(std::string("List gave ") + QuorvexResultName(listed) + ", Verify " +
         QuorvexResultName(verified));
  }
  // List counts an entry before its data is skipped, Verify after: they
  // agree on whole archives.
  if (verified == QUORVEX_JOB_OK && job.Counter(QUORVEX_COUNTER_ENTRIES_WRITTEN) != listedEntries) {
    Fail("List and Verify count other entries");
  }

  // Extraction, and on some inputs a second one into the same folder over
  // the files of the first (replaced, or kept as they are).
  const int runs = size / 16 % 2 ? 2 : 1;
  const bool keepOld = size / 32 % 2 != 0;
  for (int run = 0; run < runs; ++run) {
    if (run == 1) job.Set(QUORVEX_OPT_KEEP_OLD_FILES, keepOld);
    reader.pos = 0;
    const int extracted = QuorvexJobExtract(job.get(), nullptr, out.string().c_str());
    CheckCode(extracted, "Extract");
    job.CheckMessage(extracted, "Extract");
    if (ToldBeforeBody(listed) != ToldBeforeBody(extracted) ||
        (ToldBeforeBody(listed) && listed != extracted)) {
      Fail(std::string("List gave ") + QuorvexResultName(listed) + ", Extract " +
           QuorvexResultName(extracted));
    }
    if (listed == QUORVEX_JOB_DAMAGED && extracted != QUORVEX_JOB_DAMAGED &&
        extracted != QUORVEX_JOB_LIMIT) {
      Fail(std::string("damaged input, yet Extract gave ") + QuorvexResultName(extracted));
    }
    if (listed != QUORVEX_JOB_DAMAGED && extracted == QUORVEX_JOB_DAMAGED) {
      Fail(std::string("List gave ") + QuorvexResultName(listed) + ", Extract damaged");
    }
    if (job.Counter(QUORVEX_COUNTER_BYTES_WRITTEN) > maxBytes ||
        job.Counter(QUORVEX_COUNTER_ENTRIES_WRITTEN) > maxEntries) {
      Fail("counters past the limits");
    }

    // What is on disk.
    const std::string beside = quorvex::fuzz::ListNames(parent);
    if (beside != "" && beside != "out") Fail("written beside the output folder: " + beside);
    if (ToldBeforeBody(extracted) && beside == "out") Fail("output created before the password");
    const std::string temporary = quorvex::fuzz::ListNames(TempDir());
    if (!temporary.empty()) Fail("left in the temporary folder: " + temporary);
    if (beside == "out") {
      const quorvex::fuzz::TreeCensus census = quorvex::fuzz::Census(out);
      if (census.others != 0) Fail("not a file or folder: " + census.firstOther);
      // Each run writes up to the limits; files kept from the first run
      // are not written again, so the second may add as much again.
      const std::uint64_t runsOnDisk = run == 1 && keepOld ? 2 : 1;
      if (census.fileBytes > runsOnDisk * static_cast<std::uint64_t>(maxBytes)) {
        Fail("file bytes past the limit");
      }
      if (census.files > runsOnDisk * static_cast<std::uint64_t>(maxEntries)) {
        Fail("files past the limit");
      }
      // Every file comes from a file entry (which List reports up to the
      // damage, if any, where Extract stops too).
      if (census.files > fileEntries) Fail("more files than file entries");
    }
  }

  // The header alone, and for a backup without encryption the unwrapped
  // body: the bytes after the header as they are, or what zlib inflates
  // them to (ISA-L may stop at another point of damaged data).
  QuorvexBackupInfo info{};
  reader.pos = 0;
  const int header = QuorvexJobInfo(job.get(), nullptr, &info);
  CheckCode(header, "Info");
  job.CheckMessage(header, "Info");
  if (header != QUORVEX_JOB_OK) {
    if (header != listed) Fail("Info and List disagree on the header");
  } else {
    if (std::memchr(info.encryption, '\0', sizeof info.encryption) == nullptr) {
      Fail("encryption name not terminated");
    }
    if (info.bodyOffset < 0 || info.bodyOffset > static_cast<long long>(size)) {
      Fail("body offset outside the input");
    }
    // The body as it is before inflation: the bytes after the header, or
    // for a wrapped input what they decrypt to (less the padding, or up to
    // the padding that does not check).
    const bool plain = std::strcmp(info.encryption, "none") == 0;
    if (plain || wrapped.used) {
      bool padded = true;
      const std::string body =
          plain              ? std::string(reinterpret_cast<const char*>(data) + info.bodyOffset,
                                           size - static_cast<std::size_t>(info.bodyOffset))
          : wrapped.padAdded ? wrapped.plain
                             : Unpadded(wrapped.plain, padded);
      Writer writer;
      if (QuorvexJobSetWriter(job.get(), Write, &writer) != QUORVEX_JOB_OK) Fail("writer refused");
      reader.pos = 0;
      const int unwrapped = QuorvexJobUnwrap(job.get(), nullptr, nullptr);
      CheckCode(unwrapped, "Unwrap");
      job.CheckMessage(unwrapped, "Unwrap");
      bool ended = true;
      const std::string want =
          info.compressed
              ? Inflate(reinterpret_cast<const std::uint8_t*>(body.data()), body.size(), ended)
              : body.substr(0, kMaxKept);
      if (!Prefix(want, writer.kept)) Fail("unwrapped bytes differ from the body's");
      // A compressed body is read up to the end of its zlib stream, so bad
      // padding after it may go unseen.
      const bool damaged = info.compressed ? !ended : !padded;
      // A whole body is copied whole; damage in the archive inside it
      // fails the run as it fails List.
      const int wholeCode = listed == QUORVEX_JOB_DAMAGED ? QUORVEX_JOB_DAMAGED : QUORVEX_JOB_OK;
      if (padded && ended && want.size() < kMaxKept &&
          (unwrapped != wholeCode || writer.total != want.size())) {
        Fail(std::string("a whole body unwrapped as ") + QuorvexResultName(unwrapped));
      }
      if (damaged && unwrapped != QUORVEX_JOB_DAMAGED && writer.total < kMaxKept) {
        Fail(std::string("a damaged body unwrapped as ") + QuorvexResultName(unwrapped));
      }
    }
  }
  quorvex::fuzz::ClearFolder(root);
  return 0;
}
