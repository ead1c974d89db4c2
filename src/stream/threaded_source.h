// A source read ahead on a thread of its own: a producer thread fills a
// bounded set of buffers from the inner source (decryption and inflation,
// for instance) while the caller's thread consumes them (parsing and
// writing). Memory is bufferCount * bufferSize whatever the input.
//
// An error the inner source raises reaches the consumer after every byte
// read before it, as if the inner source were read directly. Destroying
// the source stops the producer and waits for it; the inner source must
// then not block for ever (a reader callback returns, a file read ends).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "job/job_context.h"
#include "stream/bounded_queue.h"
#include "stream/stream.h"
#include "stream/worker_threads.h"

namespace quorvex::stream {

class ThreadedSource : public Source {
 public:
  // consumer: checkpointed on every Read (on the caller's thread).
  ThreadedSource(Source& inner, job::JobContext& consumer, std::size_t bufferSize = 512 * 1024,
                 std::size_t bufferCount = 4);
  ~ThreadedSource() override;
  ThreadedSource(const ThreadedSource&) = delete;
  ThreadedSource& operator=(const ThreadedSource&) = delete;

  std::size_t Read(std::uint8_t* buffer, std::size_t size) override;

 private:
  struct Chunk {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
  };
  void Produce() noexcept;

  Source& inner_;
  job::JobContext& consumer_;
  std::size_t bufferSize_;
  BoundedQueue<Chunk> free_;  // buffers for the producer to fill
  BoundedQueue<Chunk> full_;  // filled ones, in order; closed at the end or an error
  Chunk current_;             // the consumer's, while holding_
  bool holding_ = false;
  std::size_t offset_ = 0;  // consumed bytes of current_
  WorkerThreads thread_;    // last: it uses the members above
};

}  // namespace quorvex::stream
