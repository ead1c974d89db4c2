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
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/engine.h"
#include "api/engine_options.h"
#include "api/engine_pipeline.h"
#include "job/job_error.h"
#include "platform/walk.h"
#include "stream/stream.h"
#include "tar/entry_filter.h"
#include "tar/tar_entry.h"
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

// ---- tar checks ---------------------------------------------------------------

// Whether block is a ustar or GNU tar header with a good checksum.
bool IsTarHeader(const std::uint8_t* block) {
  TarHeader header;
  std::memcpy(header.data(), block, header.size());
  const bool ustar = std::memcmp(block + kTarMagicOffset, "ustar", 5) == 0 &&
                     (block[kTarMagicOffset + 5] == 0 || block[kTarMagicOffset + 5] == ' ');
  if (!ustar) return false;
  // The checksum field: octal digits, ended by a NUL or a space.
  std::uint32_t stored = 0;
  std::size_t i = kTarChecksumOffset;
  while (i < kTarChecksumOffset + kTarChecksumLength && block[i] == ' ') ++i;
  std::size_t digits = 0;
  for (; i < kTarChecksumOffset + kTarChecksumLength && block[i] >= '0' && block[i] <= '7'; ++i) {
    stored = stored * 8 + static_cast<std::uint32_t>(block[i] - '0');
    ++digits;
  }
  return digits > 0 && stored == TarChecksum(header);
}

// ---- entry selection (rewrap with filters, merge) --------------------------

// One entry of an archive read as raw blocks: its extension headers and
// header, the name they give, and its data size.
struct RawEntry {
  std::vector<std::uint8_t> headers;  // whole blocks
  std::string name;
  std::uint64_t size = 0;
  char typeflag = 0;
};

// Reads entries one after another from a plain tar stream.
class RawEntryReader {
 public:
  explicit RawEntryReader(stream::Source& source) : source_(source) {}

  // The next entry's headers; false at the end blocks (or the end of the
  // data). Raises Damaged for a header with a bad checksum or a stream that
  // ends inside an entry.
  bool Next(RawEntry& entry) {
    entry = RawEntry{};
    std::optional<std::string> longName;
    std::optional<std::uint64_t> paxSize;
    for (;;) {
      std::uint8_t block[kTarBlockSize];
      const std::size_t got = stream::ReadFull(source_, block, sizeof block);
      if (got == 0 && entry.headers.empty()) return false;
      if (got != sizeof block) throw JobError(Code::Damaged, "the archive is truncated");
      if (std::all_of(block, block + sizeof block, [](std::uint8_t b) { return b == 0; })) {
        if (!entry.headers.empty()) throw JobError(Code::Damaged, "the archive is damaged");
        return false;
      }
      if (!IsTarHeader(block) && !IsOldTarHeader(block))
        throw JobError(Code::Damaged, "the archive has a damaged header");
      TarHeader header;
      std::memcpy(header.data(), block, header.size());
      entry.headers.insert(entry.headers.end(), block, block + sizeof block);
      const char type = header[kTarTypeflagOffset];
      const std::uint64_t size = ParseTarSize(header);
      if (type == kTarTypePax || type == kTarTypePaxGlobal || type == kTarTypeLongName) {
        const std::string data = ReadExtension(size, entry.headers);
        if (type == kTarTypeLongName) {
          longName = data.substr(0, data.find('\0'));
        } else if (type == kTarTypePax) {
          ParsePax(data, longName, paxSize);
        }
        continue;
      }
      entry.typeflag = type;
      entry.size = paxSize ? *paxSize : size;
      if (longName) {
        entry.name = *longName;
      } else {
        const std::string prefix = HeaderField(header, kTarPrefixOffset, kTarPrefixLength);
        const std::string name = HeaderField(header, kTarNameOffset, kTarNameLength);
        entry.name = prefix.empty() ? name : prefix + "/" + name;
      }
      return true;
    }
  }

  // Hands the entry's data and padding to sink (null: skipped).
  void Data(const RawEntry& entry, tar::TarStreamWriter* sink, job::JobContext& context) {
    std::uint64_t left = HasData(entry) ? PaddedToBlock(entry.size) : 0;
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyChunk));
      if (buffer_.size() < want) buffer_.resize(kCopyChunk);
      const std::size_t got = stream::ReadFull(source_, buffer_.data(), want);
      if (got != want) throw JobError(Code::Damaged, "the archive is truncated");
      if (sink != nullptr) sink->AddRaw(buffer_.data(), got);
      left -= got;
      context.Checkpoint();
    }
  }

 private:
  static bool HasData(const RawEntry& entry) {
    // Links and folders carry no data whatever their size field says.
    return entry.typeflag != kTarTypeFolder && entry.typeflag != '1' && entry.typeflag != '2';
  }
  // v7-style headers (no magic) with a good checksum, as old writers make.
  static bool IsOldTarHeader(const std::uint8_t* block) {
    TarHeader header;
    std::memcpy(header.data(), block, header.size());
    const std::string field = HeaderField(header, kTarChecksumOffset, kTarChecksumLength);
    std::uint32_t stored = 0;
    bool digits = false;
    for (char c : field) {
      if (c >= '0' && c <= '7') {
        stored = stored * 8 + static_cast<std::uint32_t>(c - '0');
        digits = true;
      } else if (c != ' ') {
        break;
      }
    }
    return digits && stored == TarChecksum(header);
  }
  std::string ReadExtension(std::uint64_t size, std::vector<std::uint8_t>& headers) {
    constexpr std::uint64_t kMaxExtension = 1 << 20;
    if (size > kMaxExtension) throw JobError(Code::Damaged, "the archive has an oversized header");
    const std::size_t padded = static_cast<std::size_t>(PaddedToBlock(size));
    const std::size_t at = headers.size();
    headers.resize(at + padded);
    if (stream::ReadFull(source_, headers.data() + at, padded) != padded)
      throw JobError(Code::Damaged, "the archive is truncated");
    return std::string(reinterpret_cast<const char*>(headers.data() + at),
                       static_cast<std::size_t>(size));
  }
  static void ParsePax(const std::string& data, std::optional<std::string>& path,
                       std::optional<std::uint64_t>& size) {
    std::size_t at = 0;
    while (at < data.size()) {
      const std::size_t space = data.find(' ', at);
      if (space == std::string::npos) break;
      std::size_t length = 0;
      for (std::size_t i = at; i < space; ++i) {
        if (data[i] < '0' || data[i] > '9') return;
        length = length * 10 + static_cast<std::size_t>(data[i] - '0');
      }
      if (length == 0 || at + length > data.size()) return;
      const std::string record = data.substr(space + 1, at + length - space - 2);
      const std::size_t equals = record.find('=');
      if (equals != std::string::npos) {
        const std::string key = record.substr(0, equals);
        const std::string value = record.substr(equals + 1);
        if (key == "path") path = value;
        if (key == "size") {
          try {
            size = std::stoull(value);
          } catch (const std::exception&) {
            throw JobError(Code::Damaged, "the archive has a damaged pax size");
          }
        }
      }
      at += length;
    }
  }

  stream::Source& source_;
  std::vector<std::uint8_t> buffer_;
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
  RawEntryReader reader(source);
  RawEntry entry;
  while (reader.Next(entry)) {
    run.context.SetCurrentPath(entry.name);
    const bool keep = Selected(run.settings, entry.name);
    if (keep) {
      writer.AddRaw(entry.headers.data(), entry.headers.size());
      run.context.EntryWritten();
    } else {
      run.context.EntrySkipped();
    }
    reader.Data(entry, keep ? &writer : nullptr, run.context);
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
  std::vector<std::uint8_t> buffer(kCopyChunk);
  const std::size_t first = stream::ReadFull(input, buffer.data(), buffer.size());
  if (first < kTarBlockSize || !IsTarHeader(buffer.data()))
    throw JobError(Code::NotBackup, (tarPath != nullptr ? std::string(tarPath) : "the input") +
                                        " is not a tar archive");
  WritePipeline chain(run, backupPath, FormatVersionOr(s, kDefaultFormatVersion),
                      CompressOr(s, true));
  std::size_t n = first;
  while (n > 0) {
    chain.body().Write(buffer.data(), n);
    run.context.Checkpoint();
    n = input.Read(buffer.data(), buffer.size());
  }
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

// One pass over one input of a merge, calling visit for every entry with
// the reader positioned before its data (visit hands it on or skips it).
void ForEachEntry(JobRun& run, const std::string& path,
                  const std::function<void(RawEntry&, RawEntryReader&)>& visit,
                  InputHeader* header = nullptr) {
  ReadPipeline in;
  OpenReadPipeline(run, path.c_str(), ReadDepth::Archive, in);
  RawEntryReader reader(*in.body);
  RawEntry entry;
  while (reader.Next(entry)) {
    run.context.SetCurrentPath(entry.name);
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
        [&](RawEntry& entry, RawEntryReader& reader) {
          const std::string package = PackageOf(entry.name);
          if (package != current && !package.empty()) {
            if (seen.count(package) != 0 || !IsManifest(entry.name, package))
              gathered.insert(package);
            if (seen.insert(package).second) ++inputsHolding[package];
          }
          current = package;
          reader.Data(entry, nullptr, run.context);
        },
        i == 0 ? &first : nullptr);
  }
  for (const auto& [package, count] : inputsHolding) {
    if (count > 1) gathered.insert(package);
  }

  WritePipeline chain(run, outPath, FormatVersionOr(s, first.formatVersion),
                      CompressOr(s, first.compressed));
  tar::TarStreamWriter writer(chain.body(), &run.context);
  const auto copy = [&](RawEntry& entry, RawEntryReader& reader, bool keep) {
    keep = keep && Selected(s, entry.name);
    if (keep) {
      writer.AddRaw(entry.headers.data(), entry.headers.size());
      run.context.EntryWritten();
    }
    reader.Data(entry, keep ? &writer : nullptr, run.context);
  };
  std::set<std::string> emitted;
  const auto gather = [&](const std::string& package) {
    bool manifest = false;
    for (const std::string& path : inPaths) {
      ForEachEntry(run, path, [&](RawEntry& entry, RawEntryReader& reader) {
        const bool take = !manifest && IsManifest(entry.name, package);
        manifest = manifest || take;
        copy(entry, reader, take);
      });
    }
    for (const std::string& path : inPaths) {
      ForEachEntry(run, path, [&](RawEntry& entry, RawEntryReader& reader) {
        copy(entry, reader, PackageOf(entry.name) == package && !IsManifest(entry.name, package));
      });
    }
  };
  for (const std::string& path : inPaths) {
    ForEachEntry(run, path, [&](RawEntry& entry, RawEntryReader& reader) {
      const std::string package = PackageOf(entry.name);
      if (gathered.count(package) == 0) {
        copy(entry, reader, true);
        return;
      }
      // The gathering passes open inputs of their own; this pass goes on
      // past the package's entries afterwards.
      if (emitted.insert(package).second) gather(package);
      reader.Data(entry, nullptr, run.context);
    });
  }
  writer.Finish();
  chain.Finish();
  return Code::Ok;
}

}  // namespace quorvex::engine
