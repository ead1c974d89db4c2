// A source read ahead on a thread of its own: a producer thread fills a
// bounded ring of buffers from the inner source (decryption and inflation,
// for instance) while the caller's thread consumes them (parsing and
// writing). Memory is bufferCount * bufferSize whatever the input.
//
// An error the inner source raises reaches the consumer after every byte
// read before it, as if the inner source were read directly. Destroying
// the source stops the producer and waits for it; the inner source must
// then not block for ever (a reader callback returns, a file read ends).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "job/job_context.h"
#include "stream/stream.h"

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
  struct Slot {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
  };
  void Produce() noexcept;

  Source& inner_;
  job::JobContext& consumer_;
  std::size_t bufferSize_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t head_ = 0;    // next slot the consumer reads
  std::size_t filled_ = 0;  // slots ready for the consumer
  std::size_t offset_ = 0;  // consumed bytes of the head slot
  bool ended_ = false;      // the producer is done (end or error)
  bool stop_ = false;       // the consumer is gone
  std::exception_ptr error_;
  std::thread thread_;
};

}  // namespace quorvex::stream
