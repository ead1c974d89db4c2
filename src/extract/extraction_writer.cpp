#include "extract/extraction_writer.h"

#include <algorithm>
#include <utility>

#include "job/job_error.h"

namespace quorvex::extract {
namespace {

// Entry data moves through one buffer of this size.
constexpr std::size_t kCopyBuffer = 256 * 1024;
// Files up to this size are written by the writer threads.
constexpr std::uint64_t kSmallFile = 1024 * 1024;
// What the writer threads may hold at once (queued, running, and memory
// kept for the next tasks), in tasks and in bytes of file data.
constexpr std::size_t kWriterTasks = 1024;
constexpr std::size_t kWriterBytes = 8 * 1024 * 1024;
// Deeper files are written by the caller's thread (a task keeps a key per
// folder above its file).
constexpr std::size_t kHandOnDepth = 64;
// Folders whose metadata waits for the end of the archive, at most (in
// number and in bytes of their paths); beyond that the oldest get theirs.
constexpr std::size_t kPendingFolders = 16384;
constexpr std::size_t kPendingBytes = 2 * 1024 * 1024;
// The permission bits restored: no set-user-ID, set-group-ID or sticky bit.
constexpr std::uint32_t kPermissionBits = 0777;

std::string FoldedName(std::string name) {
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

Failure FailureOf(const platform::TreeStatus& status) {
  switch (status.error) {
    case platform::TreeError::Refused:
      return Failure::Refused;
    case platform::TreeError::LinkOnPath:
      return Failure::LinkOnPath;
    case platform::TreeError::NotFolder:
      return Failure::NotFolder;
    default:
      return Failure::System;
  }
}

bool IsAbove(const std::string& folder, std::size_t length, const std::string& path) {
  if (length == 0) return false;
  if (path.size() <= length || path.compare(0, length, folder, 0, length) != 0) return false;
  return path[length] == '/' || folder[length - 1] == '/';
}

}  // namespace

ExtractionWriter::ExtractionWriter(std::string root, const ExtractSettings& settings,
                                   ExtractReport& report)
    : root_(std::move(root)),
      settings_(settings),
      rules_{settings.colonToken, settings.maxDepth},
      report_(report),
      umask_(settings.restoreModes ? platform::ProcessUmask() : 0) {}

ExtractionWriter::~ExtractionWriter() = default;

bool ExtractionWriter::Open(std::error_code& ec) {
  if (opened_) {
    ec = openError_;
    return tree_ != nullptr;
  }
  opened_ = true;
  tree_ = platform::OutputTree::Open(root_, true, ec);
  if (!tree_) {
    openError_ = ec;
    return false;
  }
  UseWriters(settings_.writerThreads);
  return true;
}

platform::OutputTree* ExtractionWriter::Tree() {
  std::error_code ec;
  if (!opened_) Open(ec);
  return tree_.get();
}

// An output tree keeps state of its own (the folders it holds open): each
// writer thread gets one over the same root.
void ExtractionWriter::UseWriters(std::size_t threads) {
  if (threads == 0) return;
  for (std::size_t i = 0; i < threads; ++i) {
    std::error_code ec;
    std::unique_ptr<platform::OutputTree> tree = platform::OutputTree::Open(root_, false, ec);
    if (!tree) {
      writerTrees_.clear();
      return;  // the caller's thread writes every file then
    }
    writerTrees_.push_back(std::move(tree));
  }
  writers_ =
      std::make_unique<FileWriters>(
          threads,
          [this](const FileTask& task, std::size_t worker) {
            WriteWhole(*writerTrees_[worker], task);
          },
          kWriterTasks, kWriterBytes);
}

void ExtractionWriter::Protect(const platform::FileIdentity& id, std::vector<std::string> names) {
  for (std::string& name : names) name = FoldedName(std::move(name));
  protected_.push_back(ProtectedFile{id, std::move(names)});
}

bool ExtractionWriter::IsProtected(platform::OutputTree& tree, const std::string& relative) {
  if (protected_.empty()) return false;
  const std::size_t slash = relative.rfind('/');
  const std::string name =
      FoldedName(slash == std::string::npos ? relative : relative.substr(slash + 1));
  bool known = false;
  platform::FileIdentity id;
  for (const ProtectedFile& file : protected_) {
    if (!file.names.empty() &&
        std::find(file.names.begin(), file.names.end(), name) == file.names.end())
      continue;
    if (!known) {
      if (!tree.Identity(relative, id)) return false;
      known = true;
    }
    if (id == file.id) return true;
  }
  return false;
}

void ExtractionWriter::Failed(const std::string& relative, const platform::TreeStatus& status) {
  report_.Failed(FailureOf(status), relative, status.ec);
}

ExtractionWriter::Outcome ExtractionWriter::Reject(const EntryName& name) {
  report_.Failed(name.parentComponent ? Failure::ParentName : FailureOf(name.status), name.relative,
                 name.status.ec);
  return Outcome::Failed;
}

void ExtractionWriter::PopFoldersNotAbove(const std::string& relative) {
  while (!folders_.empty() && !IsAbove(path_, folders_.back().length, relative)) PopFolder();
}

void ExtractionWriter::SetFolderMetadata(std::string_view path, std::uint32_t mode,
                                         std::int64_t mtime) noexcept {
  const bool setMode = settings_.restoreModes;
  const bool setTime = settings_.restoreTimes;
  // A folder whose metadata cannot be set keeps what it has.
  if ((setMode || setTime) && tree_)
    (void)tree_->SetMetadata(path, mode & kPermissionBits & ~umask_, setMode, mtime, setTime);
}

// A folder the archive has left. Its metadata waits for the end: its files
// may still be with the writers, and a later entry may come back into it (a
// folder without write permission would refuse it, and its time would
// move).
void ExtractionWriter::PopFolder() {
  const OpenFolder top = folders_.back();
  folders_.pop_back();
  if (!settings_.restoreModes && !settings_.restoreTimes) return;
  closed_.push_back(ClosedFolder{path_.substr(0, top.length), top.mode, top.mtime});
  closedBytes_ += top.length;
  if (closed_.size() >= kPendingFolders || closedBytes_ >= kPendingBytes) FlushFolders();
}

// Sets the metadata of the folders left so far: the deepest first, so that
// a folder is still open to its owner while its subfolders get theirs; the
// archive's order between equals (the last entry wins).
void ExtractionWriter::FlushFolders() {
  if (writers_) writers_->Wait();
  const auto depth = [](const std::string& path) {
    return std::count(path.begin(), path.end(), '/');
  };
  std::stable_sort(
      closed_.begin(), closed_.end(),
      [&](const ClosedFolder& a, const ClosedFolder& b) { return depth(a.path) > depth(b.path); });
  for (const ClosedFolder& folder : closed_)
    SetFolderMetadata(folder.path, folder.mode, folder.mtime);
  closed_.clear();
  closedBytes_ = 0;
}

void ExtractionWriter::Finish() {
  while (!folders_.empty()) PopFolder();
  FlushFolders();
}

void ExtractionWriter::Abandon() noexcept {
  try {
    while (!folders_.empty()) PopFolder();
    FlushFolders();
  } catch (...) {
    // The extraction already ends with an error of its own.
  }
  writers_.reset();
}

// The tree for an entry (opened at the first one), once its name is known
// to be usable and the folders the archive has left are closed; null when
// the entry failed (reported).
platform::OutputTree* ExtractionWriter::Enter(const EntryName& name) {
  platform::OutputTree* tree = Tree();
  if (!tree) {
    report_.Failed(Failure::NoRoot, name.relative, openError_);
    return nullptr;
  }
  if (!name.usable()) {
    Reject(name);
    return nullptr;
  }
  PopFoldersNotAbove(name.relative);
  return tree;
}

ExtractionWriter::Outcome ExtractionWriter::MakeFolder(const EntryName& name, std::uint32_t mode,
                                                       std::int64_t mtime) {
  platform::OutputTree* tree = Enter(name);
  if (!tree) return Outcome::Failed;
  const std::string& relative = name.relative;
  if (writers_) writers_->WaitFor(relative);
  const platform::TreeStatus status = tree->MakeFolder(relative);
  if (!status) {
    Failed(relative, status);
    return Outcome::Failed;
  }
  report_.Written();
  // The output folder itself ("./") is the caller's: its metadata stays.
  if (relative.empty()) return Outcome::Written;
  path_ = relative;
  folders_.push_back(OpenFolder{relative.size(), mode, mtime});
  return Outcome::Written;
}

// Creates the file (beside an existing one, with replaceBeside: temporary
// is then its name); null when it failed (reported) or is kept. modeSet
// tells that the file already has the permission bits it is to get.
std::unique_ptr<platform::File> ExtractionWriter::Create(platform::OutputTree& tree,
                                                         const std::string& relative,
                                                         std::uint32_t mode, Outcome& outcome,
                                                         std::string& temporary, bool& modeSet) {
  outcome = Outcome::Failed;
  temporary.clear();
  modeSet = false;
  platform::TreeStatus status;
  // A name that nothing holds yet is neither an old file nor a protected
  // one: most entries need no look at what is there.
  bool exact = false;
  std::unique_ptr<platform::File> file = tree.CreateNew(
      relative, settings_.restoreModes ? mode & kPermissionBits & ~umask_ : 0666, exact, status);
  if (file) {
    modeSet = settings_.restoreModes && exact;
    return file;
  }
  // A link at the target is an old file like any.
  const bool exists =
      status.ec == std::errc::file_exists && (status.error == platform::TreeError::System ||
                                              status.error == platform::TreeError::LinkOnPath);
  if (!exists) {
    Failed(relative, status);
    return nullptr;
  }
  if (settings_.keepOldFiles) {
    report_.Kept();
    outcome = Outcome::Kept;
    return nullptr;
  }
  if (IsProtected(tree, relative)) {
    report_.Failed(Failure::IsProtected, relative, {});
    return nullptr;
  }
  file = settings_.replaceBeside
             ? tree.CreateBeside(relative, temporary, status)
             : tree.CreateFile(relative, platform::ExistingFile::Replace, status);
  if (!file) Failed(relative, status);
  return file;
}

// Sets the metadata, closes, and puts a file written beside the old one in
// its place. A failure leaves the old file (and no temporary one).
ExtractionWriter::Outcome ExtractionWriter::Complete(
    platform::OutputTree& tree, platform::File& file, const std::string& relative,
    const std::string& temporary, std::uint32_t mode, bool modeSet, std::int64_t mtime, bool ok,
    std::error_code ec) {
  if (ok && settings_.restoreModes && !modeSet)
    ok = file.SetMode(mode & kPermissionBits & ~umask_, ec);
  if (ok && settings_.restoreTimes) ok = file.SetModificationTime(mtime, ec);
  if (ok) {
    ok = file.Close(ec);
  } else {
    std::error_code ignored;
    file.Close(ignored);
  }
  if (ok && !temporary.empty()) {
    const platform::TreeStatus status = tree.CommitBeside(relative, temporary);
    ok = static_cast<bool>(status);
    if (!ok) ec = status.ec;
  } else if (!ok) {
    tree.DiscardBeside(relative, temporary);
  }
  if (!ok) {
    report_.Failed(Failure::WriteFailed, relative, ec);
    return Outcome::Failed;
  }
  report_.Written();
  return Outcome::Written;
}

// A file whose data ended with the extraction's error: the old one stays
// when it was written beside one; a new one keeps what came, and is told.
void ExtractionWriter::Unfinished(platform::OutputTree& tree, platform::File& file,
                                  const std::string& relative,
                                  const std::string& temporary) noexcept {
  std::error_code ignored;
  file.Close(ignored);
  if (!temporary.empty()) {
    tree.DiscardBeside(relative, temporary);
    return;
  }
  try {
    leftIncomplete_ = relative;
    report_.Failed(Failure::Incomplete, relative, {});
  } catch (...) {
    // The extraction ends with its own error.
  }
}

// A writer thread's work: one whole small file.
void ExtractionWriter::WriteWhole(platform::OutputTree& tree, const FileTask& task) {
  Outcome outcome;
  std::string temporary;
  bool modeSet = false;
  std::unique_ptr<platform::File> file =
      Create(tree, task.relative, task.mode, outcome, temporary, modeSet);
  if (!file) return;
  std::error_code ec;
  const bool ok = task.data.empty() || file->Write(task.data.data(), task.data.size(), ec);
  if (ok) report_.BytesWritten(task.data.size());
  Complete(tree, *file, task.relative, temporary, task.mode, modeSet, task.mtime, ok, ec);
}

ExtractionWriter::Outcome ExtractionWriter::HandOn(platform::OutputTree& tree,
                                                   const EntryName& name, std::uint32_t mode,
                                                   std::int64_t mtime, std::uint64_t size,
                                                   stream::Source& data) {
  FileTask task = writers_->Recycled();
  task.relative = name.relative;
  task.mode = mode;
  task.mtime = mtime;
  task.data.resize(static_cast<std::size_t>(size));
  std::size_t done = 0;
  try {
    while (done < task.data.size()) {
      const std::size_t n = data.Read(task.data.data() + done, task.data.size() - done);
      if (n == 0) break;
      done += n;
    }
  } catch (const job::JobError&) {
    // What came before the damage is still written, here, after what the
    // writers hold for the same name.
    try {
      writers_->WaitFor(task.relative);
      Outcome outcome;
      std::string temporary;
      bool modeSet = false;
      std::unique_ptr<platform::File> file =
          Create(tree, task.relative, task.mode, outcome, temporary, modeSet);
      if (file) {
        std::error_code ec;
        if (done > 0 && temporary.empty() && file->Write(task.data.data(), done, ec))
          report_.BytesWritten(done);
        Unfinished(tree, *file, task.relative, temporary);
      }
    } catch (...) {
      // The writers' own error is not the extraction's.
    }
    throw;
  }
  writers_->Submit(std::move(task));
  return Outcome::HandedOn;
}

ExtractionWriter::Outcome ExtractionWriter::WriteFile(const EntryName& name, std::uint32_t mode,
                                                      std::int64_t mtime, std::uint64_t size,
                                                      stream::Source& data) {
  platform::OutputTree* tree = Enter(name);
  if (!tree) return Outcome::Failed;
  const std::string& relative = name.relative;
  if (writers_ && size <= kSmallFile && name.depth <= kHandOnDepth)
    return HandOn(*tree, name, mode, mtime, size, data);
  if (writers_) writers_->WaitFor(relative);
  Outcome outcome;
  std::string temporary;
  bool modeSet = false;
  std::unique_ptr<platform::File> file = Create(*tree, relative, mode, outcome, temporary, modeSet);
  if (!file) return outcome;
  if (!buffer_) buffer_.reset(new std::uint8_t[kCopyBuffer]);
  std::error_code ec;
  bool ok = true;
  try {
    for (;;) {
      const std::size_t n = data.Read(buffer_.get(), kCopyBuffer);
      if (n == 0) break;
      if (ok && !file->Write(buffer_.get(), n, ec)) {
        ok = false;
        if (!settings_.readPastFailedWrite || platform::IsLastingWriteError(ec)) break;
      }
      if (ok) report_.BytesWritten(n);
    }
  } catch (const job::JobError&) {
    // Damage, a limit or a cancel inside the data: the extraction ends with
    // that error; an old file stays, a new one keeps what was written.
    Unfinished(*tree, *file, relative, temporary);
    throw;
  }
  return Complete(*tree, *file, relative, temporary, mode, modeSet, mtime, ok, ec);
}

}  // namespace quorvex::extract
