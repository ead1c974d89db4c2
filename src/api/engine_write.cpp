// The engine's writing side: package a folder, wrap a tar archive, rewrap
// and merge backups. Each operation wires its input (a folder walk, or the
// read pipeline of engine_pipeline.h) to the write pipeline in one pass:
//
//   walk -> tar writer -> deflate -> encrypt -> output (atomic file or the
//   writer callback), after the header and the encryption lines.
//
// The output file is written under a temporary name beside its path and
// renamed over it only once everything has been written; any failure or a
// cancel leaves what was at the path untouched.

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/engine.h"
#include "api/engine_options.h"
#include "api/engine_pipeline.h"
#include "container/header_lines.h"
#include "job/job_error.h"
#include "platform/walk.h"
#include "stream/stream.h"
#include "tar/entry_filter.h"
#include "tar/tar_codec.h"
#include "tar/tar_entry.h"
#include "tar/tar_stream_reader.h"
#include "tar/tar_stream_writer.h"

namespace quorvex::engine {
namespace {

using job::Code;
using job::JobError;

constexpr int kDefaultFormatVersion = 5;
// How many skipped links the message names; the counter has them all.
constexpr std::size_t kNamedLinks = 5;
constexpr std::size_t kCopyChunk = 256 * 1024;

// ---- settings --------------------------------------------------------------

// The settings a writing operation uses, held to the option table (a
// caller of the engine may fill them without the setters).
void CheckWriteSettings(const Settings& s) {
  CheckBounds(QUORVEX_OPT_FORMAT_VERSION, s.formatVersion);
  CheckBounds(QUORVEX_OPT_LEVEL, s.level);
  CheckBounds(QUORVEX_OPT_COMPRESS, s.compress);
  CheckBounds(QUORVEX_OPT_THREADS, s.threads);
  if (s.hasOutputPassword) CheckBounds(QUORVEX_OPT_ROUNDS, s.rounds);
}

// Threads that read small files ahead of the archive: none for the
// single-threaded stream, a few otherwise (the system calls they make
// scale with cores only so far).
int ReadAheadThreads(int threads) {
  constexpr int kMaxReaders = 4;
  if (threads == 1) return 1;
  const int cores = threads > 0 ? threads : static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 1, kMaxReaders);
}

int FormatVersionOr(const Settings& s, int fallback) {
  return s.formatVersion != 0 ? s.formatVersion : fallback;
}

bool CompressOr(const Settings& s, bool fallback) {
  return s.compress == -1 ? fallback : s.compress == 1;
}

// ---- archives read through the tar reader --------------------------------
//
// Wrap, rewrap with filters and merge read the archive with the streaming
// tar reader, as extract and verify do, so that every operation takes the
// same archives as valid. Rewrap and merge copy the entries they keep in
// their stored form (the reader's raw-copy mode).

// An entry the reader cannot use (its extended header is too long or
// malformed) fails, as extract and verify fail it; false then.
bool Usable(JobRun& run, const tar::TarStreamEntry& entry) {
  if (entry.failure.empty()) return true;
  run.context.EntryFailed(Code::Unsafe,
                          "cannot use an entry after " + entry.path + ": " + entry.failure);
  return false;
}

// Copies the current entry's headers, data and padding as stored.
void CopyRawEntry(tar::TarStreamReader& reader, tar::TarStreamWriter& writer,
                  std::vector<std::uint8_t>& buffer, job::JobContext& context) {
  const std::string& headers = reader.rawHeaders();
  writer.AddRaw(reinterpret_cast<const std::uint8_t*>(headers.data()), headers.size());
  if (buffer.size() < kCopyChunk) buffer.resize(kCopyChunk);
  for (std::size_t n; (n = reader.ReadRawData(buffer.data(), buffer.size())) != 0;) {
    writer.AddRaw(buffer.data(), n);
    context.Checkpoint();
  }
}

// The input of a wrap as the tar reader reads it: every byte read is also
// handed on to the backup, in the large pieces the input gives, so that the
// archive goes into the backup unchanged while the reader checks it.
class CopyingSource : public stream::Source {
 public:
  // head: the bytes already read from input, which come first.
  CopyingSource(stream::Source& input, stream::Sink& out, std::vector<std::uint8_t> head,
                job::JobContext& context)
      : input_(input), out_(out), context_(context), buffer_(std::move(head)) {
    Hand(buffer_.size());
    buffer_.resize(std::max(buffer_.size(), kCopyChunk));
  }

  std::size_t Read(std::uint8_t* buffer, std::size_t size) override {
    if (at_ == filled_ && !Fill()) return 0;
    const std::size_t n = std::min(size, filled_ - at_);
    std::memcpy(buffer, buffer_.data() + at_, n);
    at_ += n;
    return n;
  }

  // Hands on what follows the archive's end, as it is.
  void CopyRest() {
    at_ = filled_;
    while (Fill()) at_ = filled_;
  }

 private:
  bool Fill() {
    at_ = 0;
    filled_ = 0;
    const std::size_t n = input_.Read(buffer_.data(), buffer_.size());
    Hand(n);
    return n != 0;
  }
  void Hand(std::size_t n) {
    filled_ = n;
    if (n == 0) return;
    out_.Write(buffer_.data(), n);
    context_.Checkpoint();
  }

  stream::Source& input_;
  stream::Sink& out_;
  job::JobContext& context_;
  std::vector<std::uint8_t> buffer_;
  std::size_t at_ = 0;
  std::size_t filled_ = 0;
};

// "apps/<package>/..." gives the package; "" for anything else.
std::string PackageOf(const std::string& path) {
  if (path.compare(0, 5, "apps/") != 0) return {};
  const std::size_t end = path.find('/', 5);
  return path.substr(5, end == std::string::npos ? std::string::npos : end - 5);
}

bool HasFilters(const Settings& s) {
  return !s.includes.empty() || !s.apps.empty() || !s.excludes.empty();
}

bool Selected(const Settings& s, const std::string& path) {
  return tar::EntryFilter(s.includes, s.apps, s.excludes).Selects(path);
}

// Copies the entries of source that the filters select into writer.
void CopySelected(JobRun& run, stream::Source& source, tar::TarStreamWriter& writer) {
  tar::TarStreamReader reader(source, tar::TarStreamReader::Mode::RawCopy);
  tar::TarStreamEntry entry;
  std::vector<std::uint8_t> buffer;
  while (reader.Next(entry)) {
    run.context.SetCurrentPath(entry.path);
    if (!Usable(run, entry)) continue;
    if (Selected(run.settings, entry.path)) {
      CopyRawEntry(reader, writer, buffer, run.context);
      run.context.EntryWritten();
    } else {
      run.context.EntrySkipped();
    }
  }
}

}  // namespace

job::Code Package(JobRun& run, const char* folder, const char* backupPath) {
  const Settings& s = run.settings;
  CheckWriteSettings(s);
  if (folder == nullptr) throw JobError(Code::InvalidArgument, "no folder to package");
  const std::string root(folder);

  std::vector<platform::WalkEntry> entries;
  std::vector<std::string> skippedLinks;
  // What cannot be stored at all: skipped and named, or, strict, the end.
  std::vector<std::string> unstorable;
  std::size_t unstorableCount = 0;
  platform::WalkOptions options;
  options.followLinks = s.followLinks;
  options.skipBadNames = true;
  options.checkpoint = [&run]() { run.context.Checkpoint(); };
  options.skipped = [&](const std::string& path, platform::SkipReason reason) {
    const bool storable =
        reason == platform::SkipReason::Link || reason == platform::SkipReason::Cycle;
    if (!storable && s.strict)
      throw JobError(Code::InputUnreadable,
                     "cannot archive " + path + ": " + platform::SkipReasonText(reason));
    if (reason == platform::SkipReason::Other || reason == platform::SkipReason::BadName) {
      if (unstorable.size() < kNamedLinks)
        unstorable.push_back(path + " (" + platform::SkipReasonText(reason) + ")");
      ++unstorableCount;
      return;
    }
    run.context.LinkSkipped();
    if (skippedLinks.size() < kNamedLinks) skippedLinks.push_back(path);
  };
  platform::WalkFailure failure;
  if (!platform::WalkFolder(root, options, entries, failure))
    throw JobError(Code::InputUnreadable,
                   "cannot read " + failure.path + ": " + failure.ec.message());

  WritePipeline chain(run, backupPath, FormatVersionOr(s, kDefaultFormatVersion),
                      CompressOr(s, true));
  tar::TarStreamWriter writer(chain.body(), &run.context);
  // "$&1$&" stands for a colon only where extraction writes one so (the
  // colon-token setting): elsewhere a name is stored as it is.
  writer.SetColonToken(s.colonToken == 1 || (s.colonToken != 0 && !platform::kColonInNames));
  writer.AddTree(root, entries, s.followLinks, ReadAheadThreads(s.threads));
  writer.Finish();
  chain.Finish();

  if (!skippedLinks.empty()) {
    std::string names;
    for (const std::string& p : skippedLinks) names += (names.empty() ? "" : ", ") + p;
    const auto count = run.context.linksSkipped();
    run.note = "skipped " + std::to_string(count) + " symbolic link" + (count == 1 ? "" : "s") +
               ": " + names +
               (static_cast<std::size_t>(count) > skippedLinks.size() ? ", ..." : "");
  }
  if (!unstorable.empty()) {
    std::string names;
    for (const std::string& p : unstorable) names += (names.empty() ? "" : ", ") + p;
    run.note += std::string(run.note.empty() ? "" : "; ") + "skipped " +
                std::to_string(unstorableCount) +
                (unstorableCount == 1 ? " entry that cannot be stored: "
                                      : " entries that cannot be stored: ") +
                names + (unstorableCount > unstorable.size() ? ", ..." : "");
  }
  return Code::Ok;
}

job::Code Wrap(JobRun& run, const char* tarPath, const char* backupPath) {
  const Settings& s = run.settings;
  CheckWriteSettings(s);
  ReadPipeline in;
  OpenReadPipeline(run, tarPath, ReadDepth::Bytes, in);
  stream::Source& input = *in.body;
  std::vector<std::uint8_t> head(kCopyChunk);
  head.resize(stream::ReadFull(input, head.data(), head.size()));
  TarHeader first{};
  if (head.size() >= first.size()) std::memcpy(first.data(), head.data(), first.size());
  if (head.size() < first.size() || ClassifyTarBlock(first) != TarBlockKind::Header)
    throw JobError(Code::NotBackup, (tarPath != nullptr ? std::string(tarPath) : "the input") +
                                        " is not a tar archive");
  WritePipeline chain(run, backupPath, FormatVersionOr(s, kDefaultFormatVersion),
                      CompressOr(s, true));
  CopyingSource copying(input, chain.body(), std::move(head), run.context);
  tar::TarStreamReader reader(copying);
  tar::TarStreamEntry entry;
  while (reader.Next(entry)) {
    if (Usable(run, entry)) reader.SkipData();
  }
  copying.CopyRest();
  chain.Finish();
  return Code::Ok;
}

job::Code Rewrap(JobRun& run, const char* inPath, const char* outPath) {
  const Settings& s = run.settings;
  CheckWriteSettings(s);
  ReadPipeline in;
  OpenReadPipeline(run, inPath, ReadDepth::Archive, in);
  WritePipeline chain(run, outPath, FormatVersionOr(s, in.header.formatVersion),
                      CompressOr(s, in.header.compressed));
  if (HasFilters(s)) {
    tar::TarStreamWriter writer(chain.body(), &run.context);
    CopySelected(run, *in.body, writer);
    writer.Finish();
  } else {
    std::vector<std::uint8_t> buffer(kCopyChunk);
    for (;;) {
      const std::size_t n = in.body->Read(buffer.data(), buffer.size());
      if (n == 0) break;
      chain.body().Write(buffer.data(), n);
      run.context.Checkpoint();
    }
  }
  chain.Finish();
  return Code::Ok;
}

namespace {

struct InputHeader {
  int formatVersion = 0;
  bool compressed = false;
};

// One pass over one input of a merge, calling visit for every usable entry
// with the reader positioned before its data (visit copies it or leaves it
// to be skipped). Entries that cannot be used fail when report is set
// (the first pass, which reads every input once), and are left out.
void ForEachEntry(JobRun& run, const std::string& path,
                  const std::function<void(tar::TarStreamEntry&, tar::TarStreamReader&)>& visit,
                  bool report, InputHeader* header = nullptr) {
  ReadPipeline in;
  OpenReadPipeline(run, path.c_str(), ReadDepth::Archive, in);
  tar::TarStreamReader reader(*in.body, tar::TarStreamReader::Mode::RawCopy);
  tar::TarStreamEntry entry;
  while (reader.Next(entry)) {
    run.context.SetCurrentPath(entry.path);
    if (!entry.failure.empty()) {
      if (report) Usable(run, entry);
      continue;
    }
    visit(entry, reader);
  }
  if (header != nullptr) {
    header->formatVersion = in.header.formatVersion;
    header->compressed = in.header.compressed;
  }
}

bool IsManifest(const std::string& name, const std::string& package) {
  return name == "apps/" + package + "/_manifest";
}

}  // namespace

job::Code Merge(JobRun& run, const std::vector<std::string>& inPaths, const char* outPath) {
  const Settings& s = run.settings;
  CheckWriteSettings(s);
  if (inPaths.empty()) throw JobError(Code::InvalidArgument, "no backups to merge");

  // First pass: where each package lies. A package that lies in one
  // input, in one run of entries that its _manifest opens, is copied in
  // the main pass; any other is gathered from every input by passes of
  // its own where it first appears.
  std::map<std::string, int> inputsHolding;
  std::set<std::string> gathered;
  InputHeader first;
  for (std::size_t i = 0; i < inPaths.size(); ++i) {
    std::set<std::string> seen;
    std::string current;
    ForEachEntry(
        run, inPaths[i],
        [&](tar::TarStreamEntry& entry, tar::TarStreamReader&) {
          const std::string package = PackageOf(entry.path);
          if (package != current && !package.empty()) {
            if (seen.count(package) != 0 || !IsManifest(entry.path, package))
              gathered.insert(package);
            if (seen.insert(package).second) ++inputsHolding[package];
          }
          current = package;
        },
        true, i == 0 ? &first : nullptr);
  }
  for (const auto& [package, count] : inputsHolding) {
    if (count > 1) gathered.insert(package);
  }

  WritePipeline chain(run, outPath, FormatVersionOr(s, first.formatVersion),
                      CompressOr(s, first.compressed));
  tar::TarStreamWriter writer(chain.body(), &run.context);
  std::vector<std::uint8_t> buffer;
  // An entry left out is skipped by the reader's next step.
  const auto copy = [&](tar::TarStreamEntry& entry, tar::TarStreamReader& reader, bool keep) {
    if (!keep || !Selected(s, entry.path)) return;
    CopyRawEntry(reader, writer, buffer, run.context);
    run.context.EntryWritten();
  };
  std::set<std::string> emitted;
  const auto gather = [&](const std::string& package) {
    bool manifest = false;
    for (const std::string& path : inPaths) {
      ForEachEntry(
          run, path,
          [&](tar::TarStreamEntry& entry, tar::TarStreamReader& reader) {
            const bool take = !manifest && IsManifest(entry.path, package);
            manifest = manifest || take;
            copy(entry, reader, take);
          },
          false);
    }
    for (const std::string& path : inPaths) {
      ForEachEntry(
          run, path,
          [&](tar::TarStreamEntry& entry, tar::TarStreamReader& reader) {
            copy(entry, reader,
                 PackageOf(entry.path) == package && !IsManifest(entry.path, package));
          },
          false);
    }
  };
  for (const std::string& path : inPaths) {
    ForEachEntry(
        run, path,
        [&](tar::TarStreamEntry& entry, tar::TarStreamReader& reader) {
          const std::string package = PackageOf(entry.path);
          if (gathered.count(package) == 0) {
            copy(entry, reader, true);
            return;
          }
          // The gathering passes open inputs of their own; this pass goes on
          // past the package's entries afterwards.
          if (emitted.insert(package).second) gather(package);
        },
        false);
  }
  writer.Finish();
  chain.Finish();
  return Code::Ok;
}

}  // namespace quorvex::engine
