/*
 * Bytes from the caller are gathered into buffers and passed through a bounded queue to one
 * thread, which writes them to the next sink in the same order. Write fills and hands on, while
 * Finish sends a piece marked last and then waits. The worker's failure comes back through the
 * cancelled queue or through error_, which is read only after the join.
 */
#include "stream/threaded_sink.h"

#include <algorithm>
#include <utility>

#include "job/job_error.h"

namespace quorvex::stream {

ThreadedSink::ThreadedSink(Sink& next, std::size_t bufferSize, std::size_t queued)
    : next_(next), bufferSize_(std::max<std::size_t>(bufferSize, 1)), queue_(queued) {
  thread_.Start(
      1, [this](std::size_t) { Work(); }, [this] { queue_.Cancel(); });
}

ThreadedSink::~ThreadedSink() {
  // A thread waiting in Pop has to be made to return before Join can.
  queue_.Cancel();
  thread_.Join();
}

void ThreadedSink::Hand(bool last) {
  Piece piece{std::move(current_), last};
  // A moved-from vector has no promised content, so an empty one takes its place.
  current_ = std::vector<std::uint8_t>();
  // Raises the failure of next once the thread has met one.
  if (!queue_.Push(std::move(piece)))
    throw job::JobError(job::Code::Internal, "data after the end of a threaded stage");
}

void ThreadedSink::Write(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    if (current_.capacity() < bufferSize_) current_.reserve(bufferSize_);
    const std::size_t n = std::min(size, bufferSize_ - current_.size());
    current_.insert(current_.end(), data, data + n);
    data += n;
    size -= n;
    if (current_.size() == bufferSize_) Hand(false);
  }
}

void ThreadedSink::Finish() {
  // The last piece tells the thread to finish next; it need not carry data.
  Hand(true);
  queue_.Close();
  thread_.Join();
  if (error_) std::rethrow_exception(error_);
}

void ThreadedSink::Work() noexcept {
  try {
    Piece piece;
    while (queue_.Pop(piece)) {
      if (!piece.bytes.empty()) next_.Write(piece.bytes.data(), piece.bytes.size());
      if (piece.last) {
        next_.Finish();
        return;
      }
      piece.bytes = std::vector<std::uint8_t>();  // freed once written
    }
  } catch (...) {
    error_ = std::current_exception();
    queue_.Cancel(error_);
  }
}

}  // namespace quorvex::stream
