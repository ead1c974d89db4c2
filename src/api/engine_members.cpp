// Reading members in-process (QuorvexJobRead): the read pipeline and entry
// walk that List takes, with each selected entry's data handed to the data
// callback in chunks of one bounded buffer, so that a host reads a few
// members of a backup without writing a tree and in memory that does not
// grow with them.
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
#include "tar/tar_stream_reader.h"

namespace quorvex::engine {
namespace {

using job::Code;
using job::JobError;

// The largest chunk the data callback is given.
constexpr std::size_t kChunk = 256 * 1024;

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
  std::string package;
  std::string domain;
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kChunk]);
  const Callbacks& cb = run.callbacks;
  WalkSelectedEntries(run, p, [&](tar::TarStreamReader& reader, const tar::TarStreamEntry& entry) {
    QuorvexEntry e{};
    DescribeEntry(entry, package, domain, e);
    run.context.EntryWritten();
    if (cb.entry != nullptr && Judge(cb.entry(cb.entryCtx, &e), "entry") == Answer::Skip) return;
    if (cb.data == nullptr) return;
    for (;;) {
      const std::size_t n = reader.ReadData(buffer.get(), kChunk);
      if (n == 0) break;
      run.context.AddBytesWritten(n);
      if (Judge(cb.data(cb.dataCtx, &e, buffer.get(), n), "data") == Answer::Skip) return;
      run.context.Checkpoint();
    }
    Judge(cb.data(cb.dataCtx, &e, buffer.get(), 0), "data");
  });
  return run.context.firstEntryCode();
}

}  // namespace quorvex::engine
