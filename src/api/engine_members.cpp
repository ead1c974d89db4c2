// Reading members in-process (QuorvexJobRead): the read pipeline that List
// takes, with each selected entry's data handed to the data callback in
// chunks of one bounded buffer, so that a host reads a few members of a
// backup without writing a tree and in memory that does not grow with them.
//
//   file or reader -> counting -> buffered -> [AES-256] -> [inflate] -> tar
//     -> entry callback -> data callback (chunks, then an end call)
//
// Every callback runs on the caller's thread: the pipeline is built
// without read-ahead.
#include <cstdint>
#include <memory>
#include <string>

#include "api/engine.h"
#include "api/engine_pipeline.h"
#include "tar/entry_filter.h"
#include "tar/tar_entry.h"
#include "tar/tar_stream_reader.h"

namespace quorvex::engine {
namespace {

using job::Code;
using job::JobError;

// The largest chunk the data callback is given.
constexpr std::size_t kChunk = 256 * 1024;

int TypeCode(tar::EntryType type) {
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

// What a callback's return asks for.
enum class Answer { More, Skip };

Answer Judge(int value, const char* who) {
  if (value == 0) return Answer::More;
  if (value == QUORVEX_READ_SKIP) return Answer::Skip;
  throw JobError(Code::Cancelled, std::string("stopped by the ") + who + " callback");
}

}  // namespace

job::Code ReadMembers(JobRun& run, const char* backupPath) {
  ReadPipeline p;
  OpenReadPipeline(run, backupPath, ReadDepth::Archive, p);
  const tar::EntryFilter filter(run.settings.includes, run.settings.apps, run.settings.excludes);
  tar::TarStreamReader reader(*p.body);
  tar::TarStreamEntry entry;
  std::string package;
  std::string domain;
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kChunk]);
  const Callbacks& cb = run.callbacks;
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
    tar::AppOfPath(entry.path, package, domain);
    QuorvexEntry e{};
    e.path = entry.path.c_str();
    e.type = TypeCode(entry.type);
    e.size = static_cast<long long>(entry.size);
    e.mode = entry.mode;
    e.mtime = entry.mtime;
    e.package = package.c_str();
    e.domain = domain.c_str();
    e.linkTarget = entry.type == tar::EntryType::Symlink || entry.type == tar::EntryType::HardLink
                       ? entry.linkTarget.c_str()
                       : "";
    run.context.EntryWritten();
    if (cb.entry != nullptr && Judge(cb.entry(cb.entryCtx, &e), "entry") == Answer::Skip) continue;
    if (cb.data == nullptr) continue;
    bool skipped = false;
    for (;;) {
      const std::size_t n = reader.ReadData(buffer.get(), kChunk);
      if (n == 0) break;
      run.context.AddBytesWritten(n);
      if (Judge(cb.data(cb.dataCtx, &e, buffer.get(), n), "data") == Answer::Skip) {
        skipped = true;
        break;
      }
      run.context.Checkpoint();
    }
    if (!skipped) Judge(cb.data(cb.dataCtx, &e, buffer.get(), 0), "data");
  }
  run.context.SetCurrentPath("");
  // To the end of the body, so that the stages check what follows the
  // archive (the zlib trailer, the padding of the last AES block).
  while (p.body->Read(buffer.get(), kChunk) != 0) {
  }
  return run.context.firstEntryCode();
}

}  // namespace quorvex::engine
