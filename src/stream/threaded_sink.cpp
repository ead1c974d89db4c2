#include "stream/threaded_sink.h"

#include <algorithm>
#include <utility>

#include "job/job_error.h"

namespace quorvex::stream {

ThreadedSink::ThreadedSink(Sink& next, std::size_t bufferSize, std::size_t bufferCount)
    : next_(next),
      bufferSize_(std::max<std::size_t>(bufferSize, 1)),
      free_(std::max<std::size_t>(bufferCount, 2)),
      full_(std::max<std::size_t>(bufferCount, 2)) {
  // The buffers get their memory when first filled.
  for (std::size_t i = 0; i < std::max<std::size_t>(bufferCount, 2); ++i)
    free_.Push(std::vector<std::uint8_t>());
  thread_.Start(
      1, [this](std::size_t) { Work(); },
      [this] {
        free_.Cancel();
        full_.Cancel();
      });
}

ThreadedSink::~ThreadedSink() {
  full_.Cancel();
  free_.Cancel();
  thread_.Join();
}

void ThreadedSink::Take() {
  if (!free_.Pop(current_))
    throw job::JobError(job::Code::Internal, "data after the end of a threaded stage");
  holding_ = true;
  current_.clear();
  current_.reserve(bufferSize_);
}

void ThreadedSink::Hand(bool last) {
  Piece piece{std::move(current_), last};
  holding_ = false;
  if (!full_.Push(std::move(piece)))
    throw job::JobError(job::Code::Internal, "data after the end of a threaded stage");
}

void ThreadedSink::Write(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    if (!holding_) Take();
    const std::size_t n = std::min(size, bufferSize_ - current_.size());
    current_.insert(current_.end(), data, data + n);
    data += n;
    size -= n;
    if (current_.size() == bufferSize_) Hand(false);
  }
}

void ThreadedSink::Finish() {
  if (!holding_) {
    // The last piece need not carry data: it only tells the thread to end.
    current_ = std::vector<std::uint8_t>();
  }
  Hand(true);
  full_.Close();
  thread_.Join();
  if (error_) std::rethrow_exception(error_);
}

void ThreadedSink::Work() noexcept {
  try {
    Piece piece;
    while (full_.Pop(piece)) {
      if (!piece.bytes.empty()) next_.Write(piece.bytes.data(), piece.bytes.size());
      if (piece.last) {
        next_.Finish();
        return;
      }
      free_.Push(std::move(piece.bytes));
    }
  } catch (...) {
    error_ = std::current_exception();
    free_.Cancel(error_);
    full_.Cancel(error_);
  }
}

}  // namespace quorvex::stream
