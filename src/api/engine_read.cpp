// The engine's reading operations. Each one wires the read pipeline
// (engine_pipeline.h) to a tar reader:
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
#include "api/engine_pipeline.h"
#include "container/header_lines.h"
#include "crypto/encryption_header.h"
#include "extract/stream_extract.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "stream/file_stream.h"
#include "tar/entry_filter.h"
#include "tar/tar_entry.h"
#include "tar/tar_stream_reader.h"

namespace quorvex::engine {
namespace {

using job::Code;
using job::JobError;

// Entry data moves through one buffer of this size.
constexpr std::size_t kCopyBuffer = 256 * 1024;

// Reads the body to its end, so that the stages check what follows the
// archive (the zlib trailer, the padding of the last AES block).
void Drain(ReadPipeline& p) {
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
void WalkEntries(JobRun& run, ReadPipeline& p, Visit&& visit) {
  const tar::EntryFilter filter(run.settings.includes, run.settings.apps, run.settings.excludes);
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
  ReadPipeline p;
  OpenReadPipeline(run, backupPath, ReadDepth::Archive, p, run.settings.threads != 1);
  extract::JobExtractOptions options;
  options.restoreModes = run.settings.restoreModes;
  options.restoreTimes = run.settings.restoreTimes;
  options.keepOldFiles = run.settings.keepOldFiles;
  options.colonToken = run.settings.colonToken;
  options.threads = run.settings.threads;
  extract::StreamExtractor extractor(run.context, outputFolder, options);
  // The backup being read, and the files behind the callbacks, are looked
  // for under every entry's name: another name in the output folder may be
  // a link to one.
  platform::FileIdentity input;
  if (p.file && p.file->Identity(input)) extractor.ProtectFile(input);
  for (const platform::FileIdentity& id : run.settings.protectedFiles) extractor.ProtectFile(id);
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
  ReadPipeline p;
  OpenReadPipeline(run, backupPath, ReadDepth::Archive, p);
  std::string package;
  std::string domain;
  WalkEntries(run, p, [&](tar::TarStreamReader&, const tar::TarStreamEntry& entry) {
    if (run.callbacks.entry != nullptr) {
      tar::AppOfPath(entry.path, package, domain);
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
  ReadPipeline p;
  OpenReadPipeline(run, backupPath, ReadDepth::Archive, p);
  WalkEntries(run, p, [&](tar::TarStreamReader& reader, const tar::TarStreamEntry&) {
    reader.SkipData();
    run.context.EntryWritten();
  });
  return run.context.firstEntryCode();
}

job::Code Unwrap(JobRun& run, const char* backupPath, const char* tarPath) {
  RequireOutput(run, tarPath);
  ReadPipeline p;
  OpenReadPipeline(run, backupPath, ReadDepth::Archive, p);
  // A failed run leaves an existing file as it was, unless salvage asks for
  // what could be read.
  const bool keepPartial =
      run.settings.salvage || tarPath == nullptr || !platform::ExistsNoFollow(tarPath);
  const std::unique_ptr<stream::Sink> sink = OpenOutput(run, tarPath);
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kCopyBuffer]);
  try {
    for (;;) {
      const std::size_t n = p.body->Read(buffer.get(), kCopyBuffer);
      if (n == 0) break;
      sink->Write(buffer.get(), n);
    }
  } catch (const JobError& e) {
    // A damaged body keeps what came out of it before the damage.
    if (e.code() == Code::Damaged && keepPartial) sink->Finish();
    throw;
  }
  sink->Finish();
  return Code::Ok;
}

job::Code Info(JobRun& run, const char* backupPath, QuorvexBackupInfo* info) {
  ReadPipeline p;
  OpenReadPipeline(run, backupPath, ReadDepth::Header, p);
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
// The header's lines are cut as they are written, by container's line
// cutter, and judged by the readers every operation uses: the verdict is
// container's strict reading of those lines (JudgeStreamHeader, the same
// sequence of fields ReadStreamHeader runs over the input) and crypto's
// parser on the five encryption lines, so the result is the one
// QuorvexJobInfo and every other operation give; each number is judged on
// its own by its field's judge.

namespace {

// Longer than any line the readers accept, so that the verdict over the
// lines cut here is the one over the input.
constexpr std::size_t kLineAsWritten = 4096;
constexpr std::size_t kHeaderLines = 4;
constexpr std::size_t kEncryptedHeaderLines = kHeaderLines + 5;
static_assert(kLineAsWritten > container::kMaxEncryptionLine, "JudgeStreamHeader's bound");

}  // namespace

job::Code InfoEx(JobRun& run, const char* backupPath, QuorvexBackupInfoEx* info,
                 std::vector<std::string>& lines) {
  lines.clear();
  info->encryption = info->userSalt = info->checksumSalt = info->roundsLine = info->userIv =
      info->masterKeyBlob = "";
  ReadPipeline p;
  OpenReadPipeline(run, backupPath, ReadDepth::Bytes, p);

  // The first line, then as many as the fourth says the header holds; the
  // last one cut may be one that is not whole.
  std::vector<container::HeaderLine> cut;
  std::uint64_t length = 0;
  std::size_t wanted = kHeaderLines;
  container::SourceHeaderInput input(*p.buffered);
  while (lines.size() < wanted) {
    cut.push_back(container::ReadHeaderLine(input, kLineAsWritten, length));
    const container::HeaderLine& line = cut.back();
    if (line.end != container::LineEnd::LineFeed ||
        (lines.empty() && line.text != container::kBackupMagic))
      break;
    lines.push_back(line.text);
    if (lines.size() == kHeaderLines && line.text == container::kEncryptionAes256)
      wanted = kEncryptedHeaderLines;
  }
  Code code = Code::Ok;
  try {
    const container::StreamHeader header = container::JudgeStreamHeader(cut, true);
    if (header.encrypted) ParseCutEncryptionLines(header.encryptionLines);
  } catch (const JobError& e) {
    code = e.code();
    run.message = e.what();
  }

  const std::size_t n = lines.size();
  int version = 0;
  bool compressed = false;
  info->lines = static_cast<int>(n);
  info->formatVersion =
      n > 1 && container::ParseFormatVersion(lines[1], version) == container::HeaderProblem::None
          ? version
          : -1;
  info->compressed = n > 2 && container::ParseCompressedFlag(lines[2], compressed) ==
                                  container::HeaderProblem::None
                         ? (compressed ? 1 : 0)
                         : -1;
  info->encrypted = wanted == kEncryptedHeaderLines ? 1 : 0;
  info->rounds = info->encrypted == 0 ? 0 : n > 6 ? crypto::ParseRounds(lines[6]).value_or(-1) : -1;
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
  return code;
}

}  // namespace quorvex::engine
