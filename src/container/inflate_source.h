// The inflate stage of the engine's read side: a Source of the bytes that a
// zlib-format stream (RFC 1950) read from another Source inflates to.
//
// ISA-L's igzip does the work where the build has it (x86-64 and aarch64
// with libisal; inflate_isal.cpp), zlib elsewhere (inflate_zlib.cpp); both
// check the same things: the two-byte header (method 8, window at most
// 32 KiB, FCHECK, no preset dictionary) and the Adler-32 trailer. Bytes
// after the trailer are not inflated: the Read that finds the stream ended
// (the first that returns 0) reads the input to its end and counts them
// (trailingBytes), so that a caller can tell a concatenated or extended
// body; what the input raises on the way (a cipher's padding that does not
// hold) is raised by that Read.
//
// Damaged input: every byte inflated before the damage is handed on first;
// the Read after that raises job::JobError(Code::Damaged, ...). Input that
// ends before the stream does raises Damaged with a message saying
// "truncated". zlib hands on every byte the input allows. ISA-L's decoder
// holds back the last literal or two of a stream cut short, and now and
// then meets a damaged byte a few output bytes later than zlib does (the
// bytes before the damage are the same). The decoder is given more input
// only once it has handed on all it could make of what it has, so an input
// that raises (a read error, a cancel) finds everything before it inflated
// and handed on. Read calls job.Checkpoint() on every call, so the read
// after a cancel raises it.
//
// A stored (uncompressed) body needs no stage: read the body's Source
// itself.
//
// Ownership: the stage borrows its input and the job context; both must
// outlive it. It reads its input in large buffers (256 KiB).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "job/job_context.h"
#include "stream/stream.h"

namespace quorvex::container {

// Which inflate/deflate implementation a stage uses. Best is ISA-L where
// the build has it (for deflate: at levels 1-3 only) and zlib otherwise;
// Zlib forces zlib (the benchmark compares the two).
enum class Codec { Best, Zlib };

// Whether this build has ISA-L.
bool HaveIsal();

// What ended a stream that did not end well.
enum class InflateFault {
  None,
  Damaged,          // a header, data or trailer that does not hold
  NeedsDictionary,  // the header asks for a preset dictionary
  Truncated,        // the input ends before the stream does
};

class InflateSource : public stream::Source {
 public:
  InflateSource(stream::Source& input, job::JobContext& job, Codec codec = Codec::Best);
  ~InflateSource() override;
  InflateSource(const InflateSource&) = delete;
  InflateSource& operator=(const InflateSource&) = delete;

  std::size_t Read(std::uint8_t* buffer, std::size_t size) override;

  // Whether the whole stream, trailer included, was read and checked.
  bool complete() const;
  // The fault met so far, None when there is none. It is set as soon as
  // the stage meets it: also while the Read that met it still hands on the
  // bytes before it (the next Read raises it).
  InflateFault fault() const;
  // Bytes of input after the stream's end, once a Read has returned 0 at
  // the end of a whole stream (0 before).
  std::uint64_t trailingBytes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvex::container
