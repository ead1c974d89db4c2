/*
 * A fixed set of buffers circulates between two queues: the producer takes one from free_, fills
 * it from the inner source and pushes it to full_, and Read copies out of it and gives it back. No
 * buffer is added later, so the producer waits when the consumer falls behind. The end of the
 * input and a failure both travel as the closing of full_.
 */
#include "stream/threaded_source.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

namespace quorvex::stream {

ThreadedSource::ThreadedSource(Source& inner, job::JobContext& consumer, std::size_t bufferSize,
                               std::size_t bufferCount)
    : inner_(inner),
      consumer_(consumer),
      bufferSize_(std::max<std::size_t>(bufferSize, 1)),
      free_(std::max<std::size_t>(bufferCount, 1)),
      full_(std::max<std::size_t>(bufferCount, 1)) {
  for (std::size_t i = 0; i < std::max<std::size_t>(bufferCount, 1); ++i) {
    Chunk chunk;
    chunk.data.reset(new std::uint8_t[bufferSize_]);
    free_.Push(std::move(chunk));
  }
  thread_.Start(
      1, [this](std::size_t) { Produce(); },
      [this] {
        free_.Cancel();
        full_.Cancel();
      });
}

ThreadedSource::~ThreadedSource() {
  free_.Cancel();
  full_.Cancel();
  thread_.Join();
}

void ThreadedSource::Produce() noexcept {
  try {
    for (;;) {
      Chunk chunk;
      if (!free_.Pop(chunk)) return;  // the consumer is gone
      chunk.size = 0;
      std::exception_ptr error;
      try {
        // Short reads are joined until the buffer is full, so a partly filled one marks the end:
        // with buffers of 4 bytes, an input of 6 gives chunks of 4 and 2.
        while (chunk.size < bufferSize_) {
          const std::size_t n =
              inner_.Read(chunk.data.get() + chunk.size, bufferSize_ - chunk.size);
          if (n == 0) break;
          chunk.size += n;
        }
      } catch (...) {
        error = std::current_exception();
      }
      const bool last = error || chunk.size < bufferSize_;
      // What was read before an error is handed on first.
      if (chunk.size > 0 && !full_.Push(std::move(chunk))) return;
      if (last) {
        full_.Close(error);
        return;
      }
    }
  } catch (...) {
    full_.Close(std::current_exception());
  }
}

std::size_t ThreadedSource::Read(std::uint8_t* buffer, std::size_t size) {
  consumer_.Checkpoint();
  if (size == 0) return 0;
  if (!holding_) {
    if (!full_.Pop(current_)) return 0;
    holding_ = true;
    offset_ = 0;
  }
  // A call stops at the end of its chunk and may return less than size.
  const std::size_t n = std::min(size, current_.size - offset_);
  std::memcpy(buffer, current_.data.get() + offset_, n);
  offset_ += n;
  if (offset_ == current_.size) {
    holding_ = false;
    free_.Push(std::move(current_));
  }
  return n;
}

}  // namespace quorvex::stream
