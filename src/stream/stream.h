// The byte-stream interfaces that every stage of the engine speaks.
//
// A stage wraps a Source (it reads from the stage before it) or a Sink (it
// writes into the stage after it) and knows nothing of the others, the way
// Go's tar.NewReader(zlib.NewReader(r)) composes. Failures that end the job
// are raised as job::JobError with the code and a one-line message; a stage
// that meets damaged input first hands on every byte it could still
// produce, and raises on the next call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorvex::stream {

class Source {
 public:
  virtual ~Source() = default;
  // Fills up to size bytes of buffer; returns how many (fewer is fine). 0
  // means the end of the data, and only then. Raises job::JobError.
  virtual std::size_t Read(std::uint8_t* buffer, std::size_t size) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Takes all of data or raises job::JobError.
  virtual void Write(const std::uint8_t* data, std::size_t size) = 0;
  // Ends the data: flushes what the stage holds and finishes the stage after
  // it. Raises job::JobError. A sink that is destroyed without Finish has
  // failed (an atomic file is then removed, not committed).
  virtual void Finish() = 0;
};

// Reads until size bytes are in buffer or the source ends; returns how many.
std::size_t ReadFull(Source& source, std::uint8_t* buffer, std::size_t size);

}  // namespace quorvex::stream
