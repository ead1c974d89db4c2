#include "stream/threaded_source.h"

#include <algorithm>
#include <cstring>

namespace quorvex::stream {

ThreadedSource::ThreadedSource(Source& inner, job::JobContext& consumer, std::size_t bufferSize,
                               std::size_t bufferCount)
    : inner_(inner), consumer_(consumer), bufferSize_(bufferSize), slots_(bufferCount) {
  for (Slot& slot : slots_) slot.data.reset(new std::uint8_t[bufferSize_]);
  thread_ = std::thread([this] { Produce(); });
}

ThreadedSource::~ThreadedSource() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ThreadedSource::Produce() noexcept {
  std::size_t tail = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stop_ || filled_ < slots_.size(); });
      if (stop_) return;
    }
    // The slot at tail is the producer's alone until it is counted.
    Slot& slot = slots_[tail];
    slot.size = 0;
    std::exception_ptr error;
    try {
      while (slot.size < bufferSize_) {
        const std::size_t n = inner_.Read(slot.data.get() + slot.size, bufferSize_ - slot.size);
        if (n == 0) break;
        slot.size += n;
      }
    } catch (...) {
      error = std::current_exception();
    }
    const bool last = error || slot.size < bufferSize_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // What was read before an error is handed on first.
      if (slot.size > 0) ++filled_;
      if (last) {
        ended_ = true;
        error_ = error;
      }
    }
    changed_.notify_all();
    if (last) return;
    tail = (tail + 1) % slots_.size();
  }
}

std::size_t ThreadedSource::Read(std::uint8_t* buffer, std::size_t size) {
  consumer_.Checkpoint();
  if (size == 0) return 0;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return filled_ > 0 || ended_; });
  if (filled_ == 0) {
    if (error_) std::rethrow_exception(error_);
    return 0;
  }
  Slot& slot = slots_[head_];
  lock.unlock();
  const std::size_t n = std::min(size, slot.size - offset_);
  std::memcpy(buffer, slot.data.get() + offset_, n);
  offset_ += n;
  if (offset_ == slot.size) {
    offset_ = 0;
    lock.lock();
    head_ = (head_ + 1) % slots_.size();
    --filled_;
    lock.unlock();
    changed_.notify_all();
  }
  return n;
}

}  // namespace quorvex::stream
