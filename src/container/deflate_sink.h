// The deflate stages of the engine's write side: Sinks that take the
// archive's bytes and write one standard zlib stream (RFC 1950: header
// 78 xx, raw deflate, Adler-32 trailer) into the next Sink.
//
// Levels 0-9 keep zlib's meaning (0 = stored blocks, 6 = default, 9 =
// smallest). Where the build has ISA-L (deflate_isal.cpp), levels 1-3 use
// its deflate, mapped level 1 -> ISA-L 1, 2 -> ISA-L 2, 3 -> ISA-L 3
// (ISA-L's level 0 is not used); every other level, and every level in a
// build without ISA-L, uses zlib (deflate_zlib.cpp).
//
// Threads: 1 writes the stream on the calling thread (DeflateSink). More
// than 1 cuts the input into blocks and compresses them on worker threads
// (ParallelDeflateSink): each block is raw deflate with the 32 KiB before it
// as preset dictionary, ended on a byte boundary by a sync flush (the last
// one by the end of the stream); the blocks are written in order after one
// zlib header, and the trailer is the Adler-32 of the whole input combined
// from the blocks' checksums. The result is one ordinary zlib stream that
// any inflater reads. At most 4 x threads blocks are in flight, each with
// its input, its dictionary and its output: about 1.2 MiB a thread with the
// default 128 KiB blocks.
//
// Both stages call job.Checkpoint() once per buffer they take (on the
// caller's thread; workers only poll the cancel flag), raise job::JobError
// with the code of the failure (Cancelled, Internal for a compressor
// failure, or whatever the next Sink raises), and on Finish write the rest
// of the stream and call next.Finish(). Destroyed without Finish (after an
// error), a stage stops and joins its workers and does not finish the next
// Sink, which is then taken to have failed.
//
// Ownership: a stage borrows the next Sink and the job context; both must
// outlive it. Declare them before the stage, so that the stage goes first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "container/inflate_source.h"  // Codec
#include "job/job_context.h"
#include "stream/stream.h"

namespace quorvex::container {

struct DeflateSettings {
  int level = 6;              // 0-9
  int threads = 1;            // 0 = every core (hardware_concurrency), 1 = single thread
  std::size_t blockSize = 0;  // parallel block size; 0 = the default (128 KiB), at least 32 KiB
  Codec codec = Codec::Best;
};

// Raises JobError(InvalidArgument) for a level outside 0-9, negative
// threads, or a block size below 32 KiB other than 0.
std::unique_ptr<stream::Sink> MakeDeflateSink(stream::Sink& next, const DeflateSettings& settings,
                                              job::JobContext& job);
inline std::unique_ptr<stream::Sink> MakeDeflateSink(stream::Sink& next, int level, int threads,
                                                     job::JobContext& job) {
  DeflateSettings settings;
  settings.level = level;
  settings.threads = threads;
  return MakeDeflateSink(next, settings, job);
}

// The single-thread stage.
class DeflateSink : public stream::Sink {
 public:
  DeflateSink(stream::Sink& next, int level, job::JobContext& job, Codec codec = Codec::Best);
  ~DeflateSink() override;
  DeflateSink(const DeflateSink&) = delete;
  DeflateSink& operator=(const DeflateSink&) = delete;

  void Write(const std::uint8_t* data, std::size_t size) override;
  void Finish() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The multi-thread stage (threads >= 1 workers; 0 = every core).
class ParallelDeflateSink : public stream::Sink {
 public:
  ParallelDeflateSink(stream::Sink& next, const DeflateSettings& settings, job::JobContext& job);
  ~ParallelDeflateSink() override;
  ParallelDeflateSink(const ParallelDeflateSink&) = delete;
  ParallelDeflateSink& operator=(const ParallelDeflateSink&) = delete;

  void Write(const std::uint8_t* data, std::size_t size) override;
  void Finish() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvex::container
