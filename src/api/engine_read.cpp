// The engine's reading operations. Each one wires the read pipeline
// (engine_pipeline.h) to a tar reader:
//
//   file or reader -> counting -> buffered -> [AES-256] -> [inflate] -> tar
//
// and ends in an output tree (Extract), the entry callback (List), nothing
// (Verify) or a file or writer (Unwrap). NoPassword and BadPassword are
// told before any output is created, so that a host can ask again.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "api/engine.h"
#include "api/engine_pipeline.h"
#include "api/engine_writers.h"
#include "platform/file.h"
#include "platform/output_tree.h"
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

// ---- Extract ---------------------------------------------------------------

bool UseColonToken(int setting) {
#if defined(_WIN32)
  return setting != 0;
#else
  return setting == 1;
#endif
}

// Errors that no other entry would escape: the job ends with them.
bool EndsTheJob(const std::error_code& ec) {
  if (ec == std::errc::no_space_on_device || ec == std::errc::read_only_file_system ||
      ec == std::errc::file_too_large)
    return true;
#if defined(EDQUOT)
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return ec.value() == EDQUOT;
#endif
  return false;
}

// Writer threads for small files: none with one thread, otherwise the
// setting (0: a few, as the machine has cores).
std::size_t WriterThreads(int setting) {
  if (setting == 1) return 0;
  if (setting > 1) return static_cast<std::size_t>(std::min(setting, 16));
  const unsigned cores = std::thread::hardware_concurrency();
  return cores >= 8 ? 4 : cores >= 4 ? 2 : 1;
}

class Extractor {
 public:
  Extractor(JobRun& run, platform::OutputTree& tree, std::string folder)
      : run_(run),
        tree_(tree),
        folder_(std::move(folder)),
        umask_(platform::ProcessUmask()),
        colon_(UseColonToken(run.settings.colonToken)),
        buffer_(new std::uint8_t[kCopyBuffer]) {}

  void Entry(tar::TarStreamReader& reader, const tar::TarStreamEntry& entry) {
    switch (entry.type) {
      case tar::EntryType::Symlink:
      case tar::EntryType::HardLink:
        run_.context.LinkSkipped();  // never created: a link could lead outside
        return;
      case tar::EntryType::Other:
        run_.context.EntrySkipped();
        return;
      default:
        break;
    }
    std::string relative = entry.path;
    if (colon_) ReplaceAll(relative, ":", kColonToken);
    std::size_t depth = 0;
    const platform::TreeStatus named = Normalise(relative, depth);
    if (!named) return Failed(relative, named);
    PopFoldersNotAbove(relative);
    run_.context.CountEntry();
    if (entry.type == tar::EntryType::Folder)
      MakeFolder(relative, entry);
    else if (writers_ && entry.size <= kSmallFile && depth <= kHandOnDepth)
      HandOn(reader, std::move(relative), entry);
    else
      WriteFile(reader, relative, entry);
  }

  // The target of a backup read from a file: an entry never replaces it.
  void ProtectInput(const std::string& backupPath, const platform::FileIdentity& identity) {
    input_ = identity;
    protectInput_ = true;
    inputNames_.push_back(FoldedName(platform::FromPath(platform::ToPath(backupPath).filename())));
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(platform::ToPath(backupPath), ec);
    if (!ec) inputNames_.push_back(FoldedName(platform::FromPath(real.filename())));
  }

  // The end of a whole archive: waits for the writers and sets the
  // metadata of the folders still waiting for it. Raises the writers' error.
  void Finish() {
    while (!folders_.empty()) PopFolder();
    FlushFolders();
  }

  // The end of a job that failed: what was handed on is still written (it
  // was read before the failure), then the folders get their metadata.
  void Abandon() noexcept {
    try {
      while (!folders_.empty()) PopFolder();
      FlushFolders();
    } catch (...) {
      // The job already ends with an error of its own.
    }
    writers_.reset();
  }

  // An output tree keeps state of its own (the folders it holds open):
  // each writer thread gets one over the same root.
  void UseWriters(std::size_t threads) {
    if (threads == 0) return;
    for (std::size_t i = 0; i < threads; ++i) {
      std::error_code ec;
      std::unique_ptr<platform::OutputTree> tree = platform::OutputTree::Open(folder_, false, ec);
      if (!tree) {
        writerTrees_.clear();
        return;  // the job's thread writes every file then
      }
      writerTrees_.push_back(std::move(tree));
    }
    writers_ =
        std::make_unique<FileWriters>(threads, [this](const FileTask& task, std::size_t worker) {
          WriteWhole(*writerTrees_[worker], task);
        });
  }

 private:
  // Files up to this size are written by the writer threads.
  static constexpr std::uint64_t kSmallFile = 64 * 1024;
  // Deeper files are written by the job's thread (a task keeps a key per
  // folder above its file).
  static constexpr std::size_t kHandOnDepth = 64;
  // Deeper entries fail: the tree reaches each folder one component at a
  // time, so that every entry costs its depth in system calls.
  static constexpr std::size_t kMaxDepth = 1024;
  // Folders whose metadata waits for the end of the archive, at most (in
  // number and in bytes of their paths); beyond that the oldest get theirs.
  static constexpr std::size_t kPendingFolders = 16384;
  static constexpr std::size_t kPendingBytes = 2 * 1024 * 1024;

  struct OpenFolder {
    std::size_t length;  // of its path, a prefix of path_
    std::uint32_t mode;
    std::int64_t mtime;
  };
  struct ClosedFolder {
    std::string path;
    std::uint32_t mode;
    std::int64_t mtime;
  };

  // The entry's path as the tree resolves it: components joined by '/',
  // without empty and "." ones; depth is their number (kMaxDepth at most). A ".." component is
  // refused with '\\' taken as a separator too, on every system, as the
  // archive may be extracted on either.
  static platform::TreeStatus Normalise(std::string& relative, std::size_t& depth) {
    platform::TreeStatus status;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= relative.size(); ++i) {
      if (i == relative.size() || relative[i] == '/' || relative[i] == '\\') {
        if (i - start == 2 && relative[start] == '.' && relative[start + 1] == '.') {
          status.error = platform::TreeError::Refused;
          status.ec = std::make_error_code(std::errc::invalid_argument);
          return status;
        }
        start = i + 1;
      }
    }
    std::vector<std::string> parts;
    status = platform::OutputTree::Components(relative, parts);
    if (!status) return status;
    std::string joined;
    for (const std::string& part : parts) {
      if (!joined.empty()) joined += '/';
      joined += part;
    }
    if (parts.size() > kMaxDepth) {
      status.error = platform::TreeError::System;
      status.ec = std::make_error_code(std::errc::filename_too_long);
      return status;
    }
    relative = std::move(joined);
    depth = parts.size();
    return status;
  }

  static std::string FoldedName(std::string name) {
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
  }

  // Whether relative (normalised) is the backup being read.
  bool IsInput(platform::OutputTree& tree, const std::string& relative) {
    if (!protectInput_) return false;
    const std::size_t slash = relative.rfind('/');
    const std::string name =
        FoldedName(slash == std::string::npos ? relative : relative.substr(slash + 1));
    if (std::find(inputNames_.begin(), inputNames_.end(), name) == inputNames_.end()) return false;
    platform::FileIdentity id;
    return tree.Identity(relative, id) && id == input_;
  }

  std::string Shown(const std::string& relative) const {
    return platform::JoinName(folder_, relative);
  }

  // Turns a tree failure into the entry's failure, or the job's end.
  void Failed(const std::string& relative, const platform::TreeStatus& status) {
    const std::string path = Shown(relative);
    switch (status.error) {
      case platform::TreeError::Refused:
        run_.context.EntryFailed(Code::Unsafe, "refused unsafe name " + path);
        return;
      case platform::TreeError::LinkOnPath:
        run_.context.EntryFailed(Code::Unsafe, "refused " + path + ": a link stands on its way");
        return;
      case platform::TreeError::NotFolder:
        run_.context.EntryFailed(Code::OutputUnwritable,
                                 "cannot write " + path + ": a file stands where a folder must be");
        return;
      default: {
        const std::string message = "cannot write " + path + ": " + stream::ErrorText(status.ec);
        if (EndsTheJob(status.ec)) throw JobError(Code::OutputUnwritable, message);
        run_.context.EntryFailed(Code::OutputUnwritable, message);
        return;
      }
    }
  }

  void FailedSystem(const std::string& relative, const std::error_code& ec) {
    platform::TreeStatus failure;
    failure.error = platform::TreeError::System;
    failure.ec = ec;
    Failed(relative, failure);
  }

  static bool IsAbove(const std::string& folder, std::size_t length, const std::string& path) {
    if (length == 0) return false;
    if (path.size() <= length || path.compare(0, length, folder, 0, length) != 0) return false;
    return path[length] == '/' || folder[length - 1] == '/';
  }

  void PopFoldersNotAbove(const std::string& relative) {
    while (!folders_.empty() && !IsAbove(path_, folders_.back().length, relative)) PopFolder();
  }

  void SetFolderMetadata(std::string_view path, std::uint32_t mode, std::int64_t mtime) noexcept {
    const bool setMode = run_.settings.restoreModes;
    const bool setTime = run_.settings.restoreTimes;
    // A folder whose metadata cannot be set keeps what it has.
    if (setMode || setTime)
      (void)tree_.SetMetadata(path, mode & 0777 & ~umask_, setMode, mtime, setTime);
  }

  // A folder the archive has left. Its metadata waits for the end: its
  // files may still be with the writers, and a later entry may come back
  // into it (a folder without write permission would refuse it, and its
  // time would move).
  void PopFolder() {
    const OpenFolder top = folders_.back();
    folders_.pop_back();
    if (!run_.settings.restoreModes && !run_.settings.restoreTimes) return;
    closed_.push_back(ClosedFolder{path_.substr(0, top.length), top.mode, top.mtime});
    closedBytes_ += top.length;
    if (closed_.size() >= kPendingFolders || closedBytes_ >= kPendingBytes) FlushFolders();
  }

  // Sets the metadata of the folders left so far: the deepest first, so
  // that a folder is still open to its owner while its subfolders get
  // theirs; the archive's order between equals (the last entry wins).
  void FlushFolders() {
    if (writers_) writers_->Wait();
    const auto depth = [](const std::string& path) {
      return std::count(path.begin(), path.end(), '/');
    };
    std::stable_sort(closed_.begin(), closed_.end(),
                     [&](const ClosedFolder& a, const ClosedFolder& b) {
                       return depth(a.path) > depth(b.path);
                     });
    for (const ClosedFolder& folder : closed_)
      SetFolderMetadata(folder.path, folder.mode, folder.mtime);
    closed_.clear();
    closedBytes_ = 0;
  }

  void MakeFolder(const std::string& relative, const tar::TarStreamEntry& entry) {
    if (writers_) writers_->WaitFor(relative);
    const platform::TreeStatus status = tree_.MakeFolder(relative);
    if (!status) return Failed(relative, status);
    run_.context.EntryWritten();
    // The output folder itself ("./") is the caller's: its metadata stays.
    if (relative.empty()) return;
    path_ = relative;
    folders_.push_back(OpenFolder{relative.size(), entry.mode, entry.mtime});
  }

  // Creates the file; null when it failed (counted) or is kept.
  std::unique_ptr<platform::File> Create(platform::OutputTree& tree, const std::string& relative) {
    platform::TreeStatus status;
    const platform::ExistingFile existing =
        run_.settings.keepOldFiles ? platform::ExistingFile::Keep : platform::ExistingFile::Replace;
    // (An old file is kept with keep-old-files anyway.)
    if (!run_.settings.keepOldFiles && IsInput(tree, relative)) {
      run_.context.EntryFailed(Code::Unsafe,
                               "refused " + Shown(relative) + ": it is the backup being read");
      return nullptr;
    }
    std::unique_ptr<platform::File> file = tree.CreateFile(relative, existing, status);
    if (!file) {
      // With keep-old-files, a link at the target is an old file like any.
      if (run_.settings.keepOldFiles && status.ec == std::errc::file_exists &&
          (status.error == platform::TreeError::System ||
           status.error == platform::TreeError::LinkOnPath)) {
        run_.context.EntrySkipped();
        return nullptr;
      }
      Failed(relative, status);
    }
    return file;
  }

  // Sets the metadata and closes; counts the entry.
  void Complete(platform::File& file, const std::string& relative, std::uint32_t mode,
                std::int64_t mtime, bool ok, std::error_code ec) {
    if (ok && run_.settings.restoreModes) ok = file.SetMode(mode & 0777 & ~umask_, ec);
    if (ok && run_.settings.restoreTimes) ok = file.SetModificationTime(mtime, ec);
    if (ok) {
      ok = file.Close(ec);
    } else {
      std::error_code ignored;
      file.Close(ignored);
    }
    if (!ok) return FailedSystem(relative, ec);
    run_.context.EntryWritten();
  }

  // A writer thread's work: one whole small file.
  void WriteWhole(platform::OutputTree& tree, const FileTask& task) {
    std::unique_ptr<platform::File> file = Create(tree, task.relative);
    if (!file) return;
    std::error_code ec;
    const bool ok = task.data.empty() || file->Write(task.data.data(), task.data.size(), ec);
    if (ok) run_.context.AddBytesWritten(task.data.size());
    if (task.incomplete) {
      std::error_code ignored;
      file->Close(ignored);
      return;
    }
    Complete(*file, task.relative, task.mode, task.mtime, ok, ec);
  }

  void HandOn(tar::TarStreamReader& reader, std::string relative,
              const tar::TarStreamEntry& entry) {
    FileTask task;
    task.relative = std::move(relative);
    task.mode = entry.mode;
    task.mtime = entry.mtime;
    task.data.resize(static_cast<std::size_t>(entry.size));
    std::size_t done = 0;
    try {
      while (done < task.data.size()) {
        const std::size_t n = reader.ReadData(task.data.data() + done, task.data.size() - done);
        if (n == 0) break;
        run_.context.CountBytes(n);
        done += n;
      }
    } catch (const JobError&) {
      // What came before the damage is still written.
      task.data.resize(done);
      task.incomplete = true;
      run_.context.EntryFailed(Code::Damaged, "incomplete " + Shown(task.relative));
      try {
        writers_->Submit(std::move(task));
      } catch (...) {
        // The writers' own error is not the job's.
      }
      throw;
    }
    writers_->Submit(std::move(task));
  }

  void WriteFile(tar::TarStreamReader& reader, const std::string& relative,
                 const tar::TarStreamEntry& entry) {
    if (writers_) writers_->WaitFor(relative);
    std::unique_ptr<platform::File> file = Create(tree_, relative);
    if (!file) return;
    std::error_code ec;
    bool ok = true;
    try {
      for (;;) {
        const std::size_t n = reader.ReadData(buffer_.get(), kCopyBuffer);
        if (n == 0) break;
        run_.context.CountBytes(n);
        if (ok && !file->Write(buffer_.get(), n, ec)) {
          ok = false;
          if (EndsTheJob(ec)) break;
        }
        if (ok) run_.context.AddBytesWritten(n);
      }
    } catch (const JobError&) {
      // Damage, a limit or a cancel inside the data: what was written
      // stays, and the job ends with that error.
      std::error_code ignored;
      file->Close(ignored);
      run_.context.EntryFailed(Code::Damaged, "incomplete " + Shown(relative));
      throw;
    }
    Complete(*file, relative, entry.mode, entry.mtime, ok, ec);
  }

  JobRun& run_;
  platform::OutputTree& tree_;
  std::string folder_;
  std::uint32_t umask_;
  bool colon_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  // The folders along the current path whose metadata waits for their
  // contents: a chain, each a prefix of the next, so one path and their
  // lengths hold them.
  std::string path_;
  std::vector<OpenFolder> folders_;
  std::vector<ClosedFolder> closed_;
  std::size_t closedBytes_ = 0;
  bool protectInput_ = false;
  platform::FileIdentity input_;
  std::vector<std::string> inputNames_;  // the backup's file names, folded
  std::vector<std::unique_ptr<platform::OutputTree>> writerTrees_;
  std::unique_ptr<FileWriters> writers_;  // last: its threads call into the members above
};

}  // namespace

job::Code Extract(JobRun& run, const char* backupPath, const char* outputFolder) {
  if (outputFolder == nullptr || *outputFolder == '\0')
    throw JobError(Code::InvalidArgument, "no output folder");
  ReadPipeline p;
  OpenReadPipeline(run, backupPath, ReadDepth::Archive, p, run.settings.threads != 1);
  std::error_code ec;
  std::unique_ptr<platform::OutputTree> tree = platform::OutputTree::Open(outputFolder, true, ec);
  if (!tree)
    throw JobError(Code::OutputUnwritable,
                   std::string("cannot create ") + outputFolder + ": " + stream::ErrorText(ec));
  Extractor extractor(run, *tree, outputFolder);
  platform::FileIdentity input;
  if (p.file && p.file->Identity(input)) extractor.ProtectInput(backupPath, input);
  extractor.UseWriters(WriterThreads(run.settings.threads));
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
    if (e.code() == Code::Damaged) sink->Finish();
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

}  // namespace quorvex::engine
