#include "extract/stream_extract.h"

#include <algorithm>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "job/job_error.h"
#include "stream/file_stream.h"
#include "stream/stream.h"

namespace quorvex::extract {
namespace {

using job::Code;
using job::JobError;

// The job's thread writes deeper entries one component at a time: each
// costs its depth in system calls, so deeper ones fail.
constexpr std::size_t kMaxDepth = 1024;

bool UseColonToken(int setting) {
  return setting == 1 || (setting != 0 && !platform::kColonInNames);
}

// Writer threads for small files: none with one thread, otherwise the
// setting (0: a few, as the machine has cores).
std::size_t WriterThreads(int setting) {
  if (setting == 1) return 0;
  if (setting > 1) return static_cast<std::size_t>(std::min(setting, 16));
  const unsigned cores = std::thread::hardware_concurrency();
  return cores >= 8 ? 4 : cores >= 4 ? 2 : 1;
}

ExtractSettings SettingsOf(const JobExtractOptions& options) {
  ExtractSettings settings;
  settings.colonToken = UseColonToken(options.colonToken);
  settings.restoreModes = options.restoreModes;
  settings.restoreTimes = options.restoreTimes;
  settings.keepOldFiles = options.keepOldFiles;
  // An interrupted extraction leaves each old file whole.
  settings.replaceBeside = true;
  settings.maxDepth = kMaxDepth;
  // The rest of the data is read on, so that it counts against the limits.
  settings.readPastFailedWrite = true;
  settings.writerThreads = WriterThreads(options.threads);
  return settings;
}

// The current entry's data; every byte read is counted against the job's
// limits before it is written.
class EntryData : public stream::Source {
 public:
  EntryData(tar::TarStreamReader& reader, job::JobContext& context)
      : reader_(reader), context_(context) {}
  std::size_t Read(std::uint8_t* buffer, std::size_t size) override {
    const std::size_t n = reader_.ReadData(buffer, size);
    if (n != 0) context_.CountBytes(n);
    return n;
  }

 private:
  tar::TarStreamReader& reader_;
  job::JobContext& context_;
};

}  // namespace

void StreamExtractor::JobReport::Failed(Failure failure, const std::string& relative,
                                        const std::error_code& ec) {
  const std::string path = platform::JoinName(folder_, relative);
  switch (failure) {
    case Failure::ParentName:
    case Failure::Refused:
      context_.EntryFailed(Code::Unsafe, "refused unsafe name " + path);
      return;
    case Failure::LinkOnPath:
      context_.EntryFailed(Code::Unsafe, "refused " + path + ": a link stands on its way");
      return;
    case Failure::NotFolder:
      context_.EntryFailed(Code::OutputUnwritable,
                           "cannot write " + path + ": a file stands where a folder must be");
      return;
    case Failure::IsProtected:
      context_.EntryFailed(Code::Unsafe, "refused " + path + ": it is the backup being read");
      return;
    case Failure::Incomplete:
      context_.EntryFailed(Code::Damaged, "incomplete " + path);
      return;
    case Failure::System:
    case Failure::NoRoot:
    case Failure::WriteFailed:
      break;
  }
  const std::string message = "cannot write " + path + ": " + stream::ErrorText(ec);
  // No other entry would escape it: the job ends with it.
  if (platform::IsLastingWriteError(ec)) throw JobError(Code::OutputUnwritable, message);
  context_.EntryFailed(Code::OutputUnwritable, message);
}

StreamExtractor::StreamExtractor(job::JobContext& context, std::string outputFolder,
                                 const JobExtractOptions& options)
    : context_(context),
      folder_(std::move(outputFolder)),
      report_(context, folder_),
      writer_(folder_, SettingsOf(options), report_) {}

void StreamExtractor::ProtectInput(const std::string& backupPath,
                                   const platform::FileIdentity& identity) {
  std::vector<std::string> names;
  names.push_back(platform::FromPath(platform::ToPath(backupPath).filename()));
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(platform::ToPath(backupPath), ec);
  if (!ec) names.push_back(platform::FromPath(real.filename()));
  writer_.Protect(identity, std::move(names));
}

void StreamExtractor::Open() {
  std::error_code ec;
  if (!writer_.Open(ec))
    throw JobError(Code::OutputUnwritable,
                   "cannot create " + folder_ + ": " + stream::ErrorText(ec));
}

void StreamExtractor::Entry(tar::TarStreamReader& reader, const tar::TarStreamEntry& entry) {
  switch (entry.type) {
    case tar::EntryType::Symlink:
      context_.LinkSkipped();  // never created: a link could lead outside
      return;
    case tar::EntryType::HardLink:
      context_.HardLinkSkipped();
      return;
    case tar::EntryType::Fifo:
      context_.FifoSkipped();
      return;
    case tar::EntryType::CharDevice:
    case tar::EntryType::BlockDevice:
      context_.DeviceSkipped();
      return;
    case tar::EntryType::Other:
      context_.EntrySkipped();
      return;
    default:
      break;
  }
  const EntryName name = writer_.Resolve(entry.path);
  if (!name.usable()) {
    writer_.Reject(name);
    return;
  }
  context_.CountEntry();
  if (entry.type == tar::EntryType::Folder) {
    writer_.MakeFolder(name, entry.mode, entry.mtime);
    return;
  }
  EntryData data(reader, context_);
  try {
    writer_.WriteFile(name, entry.mode, entry.mtime, entry.size, data);
  } catch (const JobError& e) {
    // The error that ends the job names the file it left incomplete.
    const std::string left = writer_.TakeLeftIncomplete();
    if (left.empty()) throw;
    throw JobError(e.code(), std::string(e.what()) + "; " + platform::JoinName(folder_, left) +
                                 " is left incomplete");
  }
}

}  // namespace quorvex::extract
