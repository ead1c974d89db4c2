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
#include <random>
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
#include "platform/platform.h"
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

// A protected file (the output behind the writer) found inside the folder
// would take in its own growing self: refused before anything is written.
void RefuseProtectedEntries(const JobRun& run, const std::string& root,
                            const std::vector<platform::WalkEntry>& entries) {
  const std::vector<platform::FileIdentity>& ids = run.settings.protectedFiles;
  if (ids.empty()) return;
  for (const platform::WalkEntry& entry : entries) {
    if (entry.folder) continue;
    const std::string path = platform::JoinName(root, entry.name);
    platform::FileIdentity id;
    if (platform::GetFileIdentity(path, id) && std::find(ids.begin(), ids.end(), id) != ids.end())
      throw JobError(Code::InvalidArgument,
                     "the backup must not be written inside the folder being packaged: " + path +
                         " is the output");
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
  platform::WalkOptions options;
  options.followLinks = s.followLinks;
  options.checkpoint = [&run]() { run.context.Checkpoint(); };
  options.skipped = [&](const std::string& path, platform::SkipReason reason) {
    if (reason == platform::SkipReason::Other) return;
    run.context.LinkSkipped();
    if (skippedLinks.size() < kNamedLinks) skippedLinks.push_back(path);
  };
  platform::WalkFailure failure;
  if (!platform::WalkFolder(root, options, entries, failure))
    throw JobError(Code::InputUnreadable,
                   "cannot read " + failure.path + ": " + failure.ec.message());
  RefuseProtectedEntries(run, root, entries);

  WritePipeline chain(run, backupPath, FormatVersionOr(s, kDefaultFormatVersion),
                      CompressOr(s, true));
  tar::TarStreamWriter writer(chain.body(), &run.context);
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

// ---- split -------------------------------------------------------------------
//
// One pass over the input: each entry goes to the backup of its package
// (apps/<package>/...), the entries outside apps/ to one more backup. A
// backup is written under a temporary name beside its path; once its
// package's entries have ended (another package pushed it out of the few
// that stay open) it is completed and closed under a waiting name of its
// own, and only when the whole input has been read are those renamed to
// their paths. A
// failure or a cancel leaves every path as it was.

namespace {

// Outputs open at once; a device backup has each package's entries
// together, so that one is open at a time there. The others are completed
// as more packages come.
constexpr std::size_t kOpenSplitOutputs = 8;
constexpr const char* kOutsideAppsBackup = "_outside-apps.ab";

// A package name that can be a file name in the output folder (no package
// name starts with an underscore: that is the outside-apps backup's).
bool UsableBackupName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name[0] == '_' || name[0] == '.') return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || (c == ':' && !platform::kColonInNames))
      return false;
  return name.size() <= 250;
}

std::string StagingName(const std::string& path) {
  static const char kDigits[] = "0123456789abcdef";
  std::random_device random;
  std::string name = path + ".split-";
  for (int i = 0; i < 4; ++i) {
    const unsigned int bits = random();
    for (int j = 0; j < 4; ++j) name += kDigits[(bits >> (j * 4)) & 0xF];
  }
  return name;
}

struct SplitOutput {
  std::string package;  // "" for the entries outside apps/
  std::string name;     // the file name in the output folder
  std::string path;
  std::string staging;  // the name it is written under until the commit
  std::unique_ptr<WritePipeline> chain;
  std::unique_ptr<tar::TarStreamWriter> writer;
  std::uint64_t lastUse = 0;
  std::uint64_t size = 0;
};

class SplitOutputs {
 public:
  SplitOutputs(JobRun& run, std::string folder, std::vector<platform::FileIdentity> inputs,
               int formatVersion, bool compressed)
      : run_(run),
        folder_(std::move(folder)),
        inputs_(std::move(inputs)),
        formatVersion_(formatVersion),
        compressed_(compressed) {}
  SplitOutputs(const SplitOutputs&) = delete;
  SplitOutputs& operator=(const SplitOutputs&) = delete;

  // The waiting files go; the open ones remove their temporary files.
  ~SplitOutputs() {
    for (SplitOutput& out : outputs_) {
      out.writer.reset();
      out.chain.reset();
      if (!out.staging.empty()) platform::RemovePath(out.staging);
    }
  }

  tar::TarStreamWriter& For(const std::string& package) {
    const auto found = byPackage_.find(package);
    if (found != byPackage_.end()) {
      SplitOutput& out = outputs_[found->second];
      if (!out.writer)
        throw JobError(Code::Unsupported,
                       "the entries of " + Describe(package) + " are spread over the archive, " +
                           "between more than " + std::to_string(kOpenSplitOutputs) +
                           " other packages: split reads its input once and cannot gather them");
      out.lastUse = ++clock_;
      return *out.writer;
    }
    if (open_ == kOpenSplitOutputs) CompleteOldest();
    SplitOutput out;
    out.package = package;
    if (!package.empty() && !UsableBackupName(package))
      throw JobError(Code::Unsafe,
                     "refusing the package name " + package + ": it cannot be a file name");
    out.name = package.empty() ? std::string(kOutsideAppsBackup) : package + ".ab";
    out.path = platform::JoinName(folder_, out.name);
    CheckOutputPath(out.path);
    do {
      out.staging = StagingName(out.path);
    } while (platform::ExistsNoFollow(out.staging));
    out.chain =
        std::make_unique<WritePipeline>(run_, out.staging.c_str(), formatVersion_, compressed_);
    out.writer = std::make_unique<tar::TarStreamWriter>(out.chain->body(), &run_.context);
    out.lastUse = ++clock_;
    byPackage_[package] = outputs_.size();
    outputs_.push_back(std::move(out));
    ++open_;
    return *outputs_.back().writer;
  }

  // Completes every backup, then renames each to its path, in the order
  // their packages came, telling the entry callback of each.
  void Commit() {
    for (SplitOutput& out : outputs_)
      if (out.writer) Complete(out);
    for (SplitOutput& out : outputs_) {
      if (const std::error_code ec =
              platform::RenameFile(out.staging, out.path, run_.settings.replace)) {
        throw JobError(Code::OutputUnwritable,
                       "cannot write " + out.path + ": " +
                           (ec == std::errc::file_exists ? std::string("the file exists")
                                                         : stream::ErrorText(ec)));
      }
      out.staging.clear();
      if (run_.callbacks.entry != nullptr) {
        QuorvexEntry e{};
        e.path = out.name.c_str();
        e.type = QUORVEX_ENTRY_FILE;
        e.size = static_cast<long long>(out.size);
        e.package = out.package.c_str();
        e.domain = "";
        e.linkTarget = "";
        if (run_.callbacks.entry(run_.callbacks.entryCtx, &e) != 0)
          throw JobError(Code::Cancelled, "cancelled by the entry callback");
      }
    }
  }

 private:
  static std::string Describe(const std::string& package) {
    return package.empty() ? std::string("the entries outside apps/") : "apps/" + package;
  }

  // An output may not be the input, nor (without replace) any file at all.
  void CheckOutputPath(const std::string& path) const {
    if (!platform::ExistsNoFollow(path)) return;
    platform::FileIdentity id;
    if (platform::GetFileIdentity(path, id) &&
        std::find(inputs_.begin(), inputs_.end(), id) != inputs_.end())
      throw JobError(Code::InvalidArgument,
                     "cannot write " + path + ": it is the backup being split");
    if (!run_.settings.replace)
      throw JobError(Code::OutputUnwritable, "cannot write " + path + ": the file exists");
  }

  void CompleteOldest() {
    SplitOutput* oldest = nullptr;
    for (SplitOutput& out : outputs_)
      if (out.writer && (oldest == nullptr || out.lastUse < oldest->lastUse)) oldest = &out;
    if (oldest != nullptr) Complete(*oldest);
  }

  // Ends the archive and the backup, which is then closed under its
  // waiting name until the commit.
  void Complete(SplitOutput& out) {
    out.writer->Finish();
    out.chain->Finish();
    out.writer.reset();
    out.chain.reset();
    out.size = platform::FileSize(out.staging);
    --open_;
  }

  JobRun& run_;
  std::string folder_;
  std::vector<platform::FileIdentity> inputs_;
  int formatVersion_;
  bool compressed_;
  std::vector<SplitOutput> outputs_;
  std::map<std::string, std::size_t> byPackage_;
  std::size_t open_ = 0;
  std::uint64_t clock_ = 0;
};

}  // namespace

job::Code Split(JobRun& run, const char* inPath, const char* outFolder) {
  const Settings& s = run.settings;
  CheckWriteSettings(s);
  if (outFolder == nullptr || *outFolder == '\0')
    throw JobError(Code::InvalidArgument, "no output folder");
  const std::string folder(outFolder);
  if (!platform::IsDirectory(folder))
    throw JobError(Code::OutputUnwritable,
                   "cannot write into " + folder + ": it is not a folder that exists");
  ReadPipeline in;
  OpenReadPipeline(run, inPath, ReadDepth::Archive, in);
  std::vector<platform::FileIdentity> inputs = s.protectedFiles;
  platform::FileIdentity id;
  if (in.file && in.file->Identity(id)) inputs.push_back(id);

  SplitOutputs outputs(run, folder, std::move(inputs), FormatVersionOr(s, in.header.formatVersion),
                       CompressOr(s, in.header.compressed));
  tar::TarStreamReader reader(*in.body, tar::TarStreamReader::Mode::RawCopy);
  tar::TarStreamEntry entry;
  std::vector<std::uint8_t> buffer;
  while (reader.Next(entry)) {
    run.context.SetCurrentPath(entry.path);
    if (!Usable(run, entry)) continue;
    if (!Selected(s, entry.path)) {
      run.context.EntrySkipped();
      continue;
    }
    CopyRawEntry(reader, outputs.For(PackageOf(entry.path)), buffer, run.context);
    run.context.EntryWritten();
  }
  run.context.SetCurrentPath("");
  outputs.Commit();
  return Code::Ok;
}

}  // namespace quorvex::engine
