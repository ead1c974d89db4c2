// Inflating one zlib stream (RFC 1950) on several threads, from an input
// that can be read at any offset (a file).
//
// A device writes its backup as one deflate stream, which a single decoder
// takes one block after the other. Here the compressed bytes are cut into
// stretches of chunkSize. Scanner threads take the stretches as they come
// free (a bounded number ahead of the reading): each finds the first place
// in its stretch where a block may start (a stored block by its LEN/NLEN
// pair; a dynamic one by its first bits, the ranges of its counts and a
// complete code-length code, then tables that zlib would accept) and
// decodes from there to the first block boundary past its stretch with a
// decoder of our own, which keeps a back-reference into the unknown 32 KiB
// before it as a marker, not a byte; a place whose blocks do not decode
// that far gives way to the next. A planner thread joins the stretches in
// order: where one ended, the next must start (otherwise the planner
// decodes from that point itself); the window there follows from the
// markers and the window before. Each chunk so found is inflated again
// from its bit offset with its window as dictionary, on its own thread, by
// ISA-L (Codec::Best, where the build has it) or zlib, and the reading
// thread hands the chunks on in order.
//
// With ISA-L a scan stops decoding markers at the first block boundary
// where its last 32 KiB hold none (in most data within a few blocks): what
// follows no longer depends on the window before the chunk, so the scanner
// inflates it there and then with ISA-L, the 32 KiB as dictionary, to the
// end of its stretch and on to the first place past it where a stored or
// dynamic block may start (the next stretch's scan tells the one it is
// trying) and ISA-L stands at the start of a block. The chunk's thread
// then inflates only the bytes before that point with the window, and
// hands on the rest as the scanner inflated it. Where ISA-L finds damage,
// the final block or no such place, the scan goes on with markers.
//
// Every byte handed on comes from that inflater, not from our decoder, and
// each chunk's start and window are checked against where and with what
// the chunk before it really ended before its bytes are handed on. zlib
// also stops a chunk only at the bit where the next one starts; ISA-L
// stops on the count of bytes our decoder found (the start and window
// checks, and the Adler-32 over every byte at the end, stand behind it).
// When a guess does not hold, the stream goes on from the last point that
// held, on one decoder, without error; so the bytes are the inflater's in
// every case, salvage included: on damage every byte before it (as the
// one-stream InflateSource with the same codec hands on) is handed on,
// then the Read after raises Damaged.
//
// Memory: per scan in flight (threads + 1) its compressed bytes (chunkSize
// and 1 MiB) and a marker decoder (about 400 KiB); per chunk handed on (up
// to threads / 2) a queue of inflated pieces of up to 3 x chunkSize and the
// inflater's input (256 KiB); and the bytes the scans inflated on ISA-L
// until their chunk is read (a stretch's worth each, for up to 1.5 x
// threads + 2 scans and chunks): about 4 x chunkSize x threads plus what
// that many stretches inflate to (1 MiB chunks, the 512 MiB benchmark
// body, which inflates 1.8 times: a peak of about 100 MiB at 15 threads,
// 155 MiB when the body is encrypted, measured).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "container/inflate_source.h"
#include "job/job_context.h"
#include "stream/stream.h"

namespace quorvex::container {

// Reads up to size bytes at offset into buffer; fewer only at the end of
// the input. Called from several threads at once. Raises job::JobError.
using ReadAt =
    std::function<std::size_t(std::uint64_t offset, std::uint8_t* buffer, std::size_t size)>;

struct ParallelInflateOptions {
  int threads = 4;                   // 2 or more; each inflates one chunk at a time
  std::size_t chunkSize = 1u << 20;  // compressed bytes per chunk
  // The inflater of the chunks: Best is ISA-L where the build has it (as
  // InflateSource's), whose bytes before damage are ISA-L's; Zlib zlib's.
  Codec codec = Codec::Best;
  // Called on the reading thread with the offset of the input that the
  // bytes handed on so far have come from (at chunk ends, and the stream's
  // end), for progress.
  std::function<void(std::uint64_t offset)> progress;
};

// What a run came to, for the tests and the benchmark.
struct ParallelInflateStats {
  std::uint64_t chunks = 0;     // chunks inflated from a start found on a thread
  std::uint64_t fallbacks = 0;  // times the stream went on on one decoder
  std::uint64_t tails = 0;      // chunks inflated on from where their decoder came clean
};

class ParallelInflateSource : public stream::Source {
 public:
  // The zlib stream starts at offset 0 of the input, which is size bytes
  // long (what follows the stream's trailer is not read as part of it).
  ParallelInflateSource(ReadAt readAt, std::uint64_t size, job::JobContext& job,
                        ParallelInflateOptions options = {});
  ~ParallelInflateSource() override;
  ParallelInflateSource(const ParallelInflateSource&) = delete;
  ParallelInflateSource& operator=(const ParallelInflateSource&) = delete;

  std::size_t Read(std::uint8_t* buffer, std::size_t size) override;

  // As InflateSource's.
  bool complete() const;
  InflateFault fault() const;
  // The offset just after the trailer, once complete.
  std::uint64_t streamEnd() const;
  ParallelInflateStats stats() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvex::container
