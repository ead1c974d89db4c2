// The engine's reading operations. Each one wires stages:
//
//   file or reader -> counting -> buffered -> [AES-256] -> [inflate] -> tar
//
// and ends in an output tree (Extract), the entry callback (List), nothing
// (Verify) or a file or writer (Unwrap). NoPassword and BadPassword are
// told before any output is created, so that a host can ask again.
#include <algorithm>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "api/engine.h"
#include "api/engine_filter.h"
#include "container/header_lines.h"
#include "container/inflate_source.h"
#include "crypto/aes_stage.h"
#include "crypto/encryption_header.h"
#include "extract/stream_extract.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "stream/file_stream.h"
#include "stream/threaded_source.h"
#include "tar/tar_entry.h"
#include "tar/tar_stream_reader.h"

namespace quorvex::engine {
namespace {

using job::Code;
using job::JobError;

// Entry data moves through one buffer of this size.
constexpr std::size_t kCopyBuffer = 256 * 1024;

// The input and the stages over it, in the order they are built (and torn
// down in reverse).
struct Pipeline {
  // The context the stages checkpoint: the job's own, or one without
  // progress when they run on a thread of their own.
  std::unique_ptr<job::JobContext> stageContext;
  std::unique_ptr<platform::File> file;
  std::unique_ptr<stream::Source> raw;
  std::unique_ptr<stream::CountingSource> counting;
  std::unique_ptr<stream::BufferedSource> buffered;
  container::StreamHeader header;
  quorvex::BackupEncryptionInfo encryption;
  std::unique_ptr<crypto::AesDecryptSource> aes;
  std::unique_ptr<container::InflateSource> inflate;
  std::unique_ptr<stream::ThreadedSource> readAhead;
  stream::Source* body = nullptr;  // the archive's bytes
  std::uint64_t bodyOffset = 0;

  job::JobContext& stages(JobRun& run) { return stageContext ? *stageContext : run.context; }
};

void OpenInput(JobRun& run, const char* path, Pipeline& p) {
  if (path != nullptr) {
    std::error_code ec;
    p.file = platform::OpenForRead(path, ec);
    if (!p.file)
      throw JobError(Code::InputUnreadable,
                     std::string("cannot open ") + path + ": " + stream::ErrorText(ec));
    run.context.SetInputTotal(p.file->Size());
    p.raw = std::make_unique<stream::FileSource>(*p.file, path);
  } else if (run.callbacks.read != nullptr) {
    const QuorvexReadFn fn = run.callbacks.read;
    void* const ctx = run.callbacks.readCtx;
    p.raw = std::make_unique<stream::CallbackSource>(
        [fn, ctx](void* buffer, std::size_t size) { return fn(ctx, buffer, size); });
    run.context.SetInputTotal(run.callbacks.readSize);
  } else {
    throw JobError(Code::InvalidArgument, "no input: neither a path nor a reader is set");
  }
  p.counting = std::make_unique<stream::CountingSource>(*p.raw, run.context, &p.stages(run));
  p.buffered = std::make_unique<stream::BufferedSource>(*p.counting);
}

// Reads the header (and the encryption lines) without the password.
void OpenHeader(JobRun& run, const char* path, Pipeline& p) {
  OpenInput(run, path, p);
  p.header = container::ReadStreamHeader(*p.buffered);
  if (p.header.encrypted) p.encryption = crypto::ReadEncryptionLines(*p.buffered);
  p.bodyOffset = p.buffered->consumed();
}

// Builds the whole read side; raises NoPassword or BadPassword before the
// body is touched. With readAhead, decryption and inflation run on a
// thread of their own while the caller parses and writes.
void OpenBody(JobRun& run, const char* path, Pipeline& p, bool readAhead = false) {
  if (readAhead) p.stageContext = std::make_unique<job::JobContext>(run.context.cancel());
  OpenHeader(run, path, p);
  stream::Source* current = p.buffered.get();
  if (p.header.encrypted) {
    if (!run.settings.hasPassword)
      throw JobError(Code::NoPassword, "the backup is encrypted and no password is set");
    const quorvex::MasterKey key = crypto::OpenMasterKey(p.encryption, p.header.formatVersion,
                                                         run.settings.password, &run.context);
    p.aes = std::make_unique<crypto::AesDecryptSource>(*current, key, p.stages(run));
    current = p.aes.get();
  }
  if (p.header.compressed) {
    p.inflate = std::make_unique<container::InflateSource>(*current, p.stages(run));
    current = p.inflate.get();
  }
  p.body = current;
  if (readAhead) {
    p.readAhead = std::make_unique<stream::ThreadedSource>(*p.body, run.context);
    p.body = p.readAhead.get();
  }
}

// Reads the body to its end, so that the stages check what follows the
// archive (the zlib trailer, the padding of the last AES block).
void Drain(Pipeline& p) {
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kCopyBuffer]);
  while (p.body->Read(buffer.get(), kCopyBuffer) != 0) {
  }
}

int EntryTypeCode(tar::EntryType type) {
  switch (type) {
    case tar::EntryType::File:
      return QUORVEX_ENTRY_FILE;
    case tar::EntryType::Folder:
      return QUORVEX_ENTRY_FOLDER;
    case tar::EntryType::Symlink:
      return QUORVEX_ENTRY_SYMLINK;
    default:
      return QUORVEX_ENTRY_OTHER;
  }
}

// The entries of the archive a job takes: the ones the filters select and
// that can be used; the others are counted here and skipped.
template <typename Visit>
void WalkEntries(JobRun& run, Pipeline& p, Visit&& visit) {
  const EntryFilter filter(run.settings.includes, run.settings.apps, run.settings.excludes);
  tar::TarStreamReader reader(*p.body);
  tar::TarStreamEntry entry;
  while (reader.Next(entry)) {
    run.context.SetCurrentPath(entry.path);
    run.context.Checkpoint();
    if (!entry.failure.empty()) {
      run.context.EntryFailed(Code::Unsafe,
                              "cannot use an entry after " + entry.path + ": " + entry.failure);
      continue;
    }
    if (!filter.Selects(entry.path)) {
      run.context.EntrySkipped();
      continue;
    }
    visit(reader, entry);
  }
  run.context.SetCurrentPath("");
  Drain(p);
}

}  // namespace

job::Code Extract(JobRun& run, const char* backupPath, const char* outputFolder) {
  if (outputFolder == nullptr || *outputFolder == '\0')
    throw JobError(Code::InvalidArgument, "no output folder");
  Pipeline p;
  OpenBody(run, backupPath, p, run.settings.threads != 1);
  extract::JobExtractOptions options;
  options.restoreModes = run.settings.restoreModes;
  options.restoreTimes = run.settings.restoreTimes;
  options.keepOldFiles = run.settings.keepOldFiles;
  options.colonToken = run.settings.colonToken;
  options.threads = run.settings.threads;
  extract::StreamExtractor extractor(run.context, outputFolder, options);
  platform::FileIdentity input;
  if (p.file && p.file->Identity(input)) extractor.ProtectInput(backupPath, input);
  extractor.Open();
  try {
    WalkEntries(run, p, [&](tar::TarStreamReader& reader, const tar::TarStreamEntry& entry) {
      extractor.Entry(reader, entry);
    });
    extractor.Finish();
  } catch (...) {
    extractor.Abandon();
    throw;
  }
  return run.context.firstEntryCode();
}

job::Code List(JobRun& run, const char* backupPath) {
  Pipeline p;
  OpenBody(run, backupPath, p);
  std::string package;
  std::string domain;
  WalkEntries(run, p, [&](tar::TarStreamReader&, const tar::TarStreamEntry& entry) {
    if (run.callbacks.entry != nullptr) {
      AppOfPath(entry.path, package, domain);
      QuorvexEntry e{};
      e.path = entry.path.c_str();
      e.type = EntryTypeCode(entry.type);
      e.size = static_cast<long long>(entry.size);
      e.mode = entry.mode;
      e.mtime = entry.mtime;
      e.package = package.c_str();
      e.domain = domain.c_str();
      e.linkTarget = entry.type == tar::EntryType::Symlink || entry.type == tar::EntryType::HardLink
                         ? entry.linkTarget.c_str()
                         : "";
      if (run.callbacks.entry(run.callbacks.entryCtx, &e) != 0)
        throw JobError(Code::Cancelled, "cancelled by the entry callback");
    }
    run.context.EntryWritten();
  });
  return run.context.firstEntryCode();
}

job::Code Verify(JobRun& run, const char* backupPath) {
  Pipeline p;
  OpenBody(run, backupPath, p);
  WalkEntries(run, p, [&](tar::TarStreamReader& reader, const tar::TarStreamEntry&) {
    reader.SkipData();
    run.context.EntryWritten();
  });
  return run.context.firstEntryCode();
}

job::Code Unwrap(JobRun& run, const char* backupPath, const char* tarPath) {
  if (tarPath == nullptr && run.callbacks.write == nullptr)
    throw JobError(Code::InvalidArgument, "no output: neither a path nor a writer is set");
  Pipeline p;
  OpenBody(run, backupPath, p);
  std::unique_ptr<stream::Sink> sink;
  if (tarPath != nullptr) {
    auto file = std::make_unique<stream::AtomicFileSink>(tarPath, run.settings.replace);
    file->Open();
    sink = std::move(file);
  } else {
    const QuorvexWriteFn fn = run.callbacks.write;
    void* const ctx = run.callbacks.writeCtx;
    sink = std::make_unique<stream::CallbackSink>(
        [fn, ctx](const void* data, std::size_t size) { return fn(ctx, data, size); });
  }
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kCopyBuffer]);
  try {
    for (;;) {
      const std::size_t n = p.body->Read(buffer.get(), kCopyBuffer);
      if (n == 0) break;
      sink->Write(buffer.get(), n);
      run.context.AddBytesWritten(n);
    }
  } catch (const JobError& e) {
    // A damaged body keeps what came out of it before the damage.
    if (e.code() == Code::Damaged) sink->Finish();
    throw;
  }
  sink->Finish();
  return Code::Ok;
}

job::Code Info(JobRun& run, const char* backupPath, QuorvexBackupInfo* info) {
  Pipeline p;
  OpenHeader(run, backupPath, p);
  info->formatVersion = p.header.formatVersion;
  info->compressed = p.header.compressed ? 1 : 0;
  const std::string& name = p.header.encryption;
  const std::size_t n = std::min(name.size(), sizeof(info->encryption) - 1);
  name.copy(info->encryption, n);
  info->encryption[n] = '\0';
  info->rounds = p.header.encrypted ? p.encryption.iterations : 0;
  info->bodyOffset = static_cast<long long>(p.bodyOffset);
  return Code::Ok;
}

// ---- InfoEx ----------------------------------------------------------------
//
// The header's lines are read as they are written, and every verdict on them
// comes from the readers every operation uses (container's header lines,
// crypto's encryption lines), run again over the bytes read: the result is
// the one QuorvexJobInfo and every other operation give, and each number is
// judged on its own by the same reader, the other lines set to values it
// accepts.

namespace {

// Longer than any line the readers accept, so that they meet, over the bytes
// read here, the same bytes they would have met in the input.
constexpr std::size_t kLineAsWritten = 4096;
constexpr std::size_t kHeaderLines = 4;
constexpr std::size_t kEncryptedHeaderLines = kHeaderLines + 5;

// Bytes already read, for the readers to judge.
class ReadAgainSource : public stream::Source {
 public:
  explicit ReadAgainSource(const std::string& bytes) : bytes_(bytes) {}
  std::size_t Read(std::uint8_t* buffer, std::size_t size) override {
    const std::size_t n = std::min(size, bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, n, buffer);
    at_ += n;
    return n;
  }

 private:
  const std::string& bytes_;
  std::size_t at_ = 0;
};

struct HeaderVerdict {
  Code code = Code::Ok;
  std::string message;
  container::StreamHeader header;
  quorvex::BackupEncryptionInfo encryption;
};

HeaderVerdict JudgeHeader(const std::string& bytes) {
  ReadAgainSource source(bytes);
  stream::BufferedSource buffered(source, kLineAsWritten);
  HeaderVerdict verdict;
  try {
    verdict.header = container::ReadStreamHeader(buffered);
    if (verdict.header.encrypted) verdict.encryption = crypto::ReadEncryptionLines(buffered);
  } catch (const JobError& e) {
    verdict.code = e.code();
    verdict.message = e.what();
  }
  return verdict;
}

int FormatVersionOf(const std::string& line) {
  const HeaderVerdict v = JudgeHeader(std::string(container::kBackupMagic) + "\n" + line + "\n0\n" +
                                      container::kEncryptionNone + "\n");
  return v.code == Code::Ok ? v.header.formatVersion : -1;
}

int CompressedOf(const std::string& line) {
  const HeaderVerdict v = JudgeHeader(std::string(container::kBackupMagic) + "\n1\n" + line + "\n" +
                                      container::kEncryptionNone + "\n");
  return v.code == Code::Ok ? (v.header.compressed ? 1 : 0) : -1;
}

int RoundsOf(const std::string& line) {
  const std::string salt(128, '0');  // 64 bytes, as devices write
  const std::string block(32, '0');  // 16 bytes: the user IV, a one-block blob
  const HeaderVerdict v =
      JudgeHeader(std::string(container::kBackupMagic) + "\n1\n0\n" + container::kEncryptionAes256 +
                  "\n" + salt + "\n" + salt + "\n" + line + "\n" + block + "\n" + block + "\n");
  return v.code == Code::Ok ? v.encryption.iterations : -1;
}

}  // namespace

job::Code InfoEx(JobRun& run, const char* backupPath, QuorvexBackupInfoEx* info,
                 std::vector<std::string>& lines) {
  lines.clear();
  info->encryption = info->userSalt = info->checksumSalt = info->roundsLine = info->userIv =
      info->masterKeyBlob = "";
  Pipeline p;
  OpenInput(run, backupPath, p);

  // The first line, then as many as the fourth says the header holds.
  std::string bytes;
  std::uint64_t length = 0;
  std::size_t wanted = kHeaderLines;
  container::SourceHeaderInput input(*p.buffered);
  while (lines.size() < wanted) {
    const container::HeaderLine cut = container::ReadHeaderLine(input, kLineAsWritten, length);
    const std::string& line = cut.text;
    const bool whole = cut.end == container::LineEnd::LineFeed;
    bytes += line;
    if (!whole || (lines.empty() && line != container::kBackupMagic)) break;
    bytes += '\n';
    lines.push_back(line);
    if (lines.size() == kHeaderLines && line == container::kEncryptionAes256)
      wanted = kEncryptedHeaderLines;
  }
  const HeaderVerdict verdict = JudgeHeader(bytes);

  const std::size_t n = lines.size();
  info->lines = static_cast<int>(n);
  info->formatVersion = n > 1 ? FormatVersionOf(lines[1]) : -1;
  info->compressed = n > 2 ? CompressedOf(lines[2]) : -1;
  info->encrypted = wanted == kEncryptedHeaderLines ? 1 : 0;
  info->rounds = info->encrypted == 0 ? 0 : n > 6 ? RoundsOf(lines[6]) : -1;
  long long headerSize = 0;
  for (const std::string& l : lines) headerSize += static_cast<long long>(l.size()) + 1;
  info->headerSize = headerSize;
  const long long inputSize =
      p.file ? static_cast<long long>(p.file->Size()) : run.callbacks.readSize;
  info->bodySize = inputSize < 0 ? -1 : std::max(0LL, inputSize - headerSize);
  const char** const text[] = {&info->encryption, &info->userSalt, &info->checksumSalt,
                               &info->roundsLine, &info->userIv,   &info->masterKeyBlob};
  for (std::size_t i = kHeaderLines - 1; i < n; ++i)
    *text[i - (kHeaderLines - 1)] = lines[i].c_str();

  run.message = verdict.message;
  return verdict.code;
}

}  // namespace quorvex::engine
