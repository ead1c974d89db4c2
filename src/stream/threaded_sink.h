// A sink written on a thread of its own: what the caller writes is handed
// to next, in buffers of bufferSize bytes through a queue of up to queued
// of them, by a thread that this sink starts, so that the stages after it
// (encryption, the output file) run beside the ones before it. Memory is
// at most (queued + 2) * bufferSize whatever the data: the queue, the
// buffer being filled and the one being written, each allocated when it is
// needed and freed once written.
//
// A failure of next is raised by a later Write (one that hands a buffer
// on) or by Finish. Finish hands on what is buffered, finishes next on
// that thread and waits for it. Destroyed without Finish, the sink drops
// what is queued and stops the thread, and next is not finished. The
// stages after it must not call the job's Checkpoint (give them a context
// of their own): it runs on the job's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "stream/bounded_queue.h"
#include "stream/stream.h"
#include "stream/worker_threads.h"

namespace quorvex::stream {

class ThreadedSink : public Sink {
 public:
  // The default: 4 MiB waiting. When every core compresses, the thread
  // here (which encrypts serially) loses its core for whole scheduler
  // slices; a short queue then stops the writer that hands out the
  // compression blocks, and the workers run dry. This much rides out such
  // a pause.
  static constexpr std::size_t kDefaultBufferSize = 256 * 1024;
  static constexpr std::size_t kDefaultQueued = 16;

  explicit ThreadedSink(Sink& next, std::size_t bufferSize = kDefaultBufferSize,
                        std::size_t queued = kDefaultQueued);
  ~ThreadedSink() override;
  ThreadedSink(const ThreadedSink&) = delete;
  ThreadedSink& operator=(const ThreadedSink&) = delete;

  void Write(const std::uint8_t* data, std::size_t size) override;
  void Finish() override;

 private:
  struct Piece {
    std::vector<std::uint8_t> bytes;
    bool last = false;
  };
  void Hand(bool last);
  void Work() noexcept;

  Sink& next_;
  std::size_t bufferSize_;
  BoundedQueue<Piece> queue_;          // to be written, in order
  std::vector<std::uint8_t> current_;  // being filled
  std::exception_ptr error_;           // next's failure; read after Join
  WorkerThreads thread_;               // last: it uses the members above
};

}  // namespace quorvex::stream
