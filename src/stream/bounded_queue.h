// A bounded queue between threads, with the two ways a pipeline of threads
// ends:
//
// - the producer closes it: the consumer takes what is queued, then meets
//   the end (Pop returns false) or the producer's error (Pop raises it), as
//   if it read the producer's stage directly;
// - either side cancels it: what is queued is dropped and both sides stop
//   at once: Push and Pop return false, or raise the error the cancel gave
//   (a consumer that failed hands its error back to the producer this way).
//
// The queue holds at most capacity items and, when maxCost is not 0, items
// whose costs add up to at most maxCost (an empty queue takes any item, so
// that one larger than maxCost still goes through). Its storage is taken
// once, at construction: Push and Pop allocate nothing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvex::stream {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity, std::size_t maxCost = 0)
      : items_(capacity > 0 ? capacity : 1), costs_(items_.size()), maxCost_(maxCost) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room, then queues item (moved from only when queued). false
  // when the queue is closed or cancelled; raises the error of a cancel.
  bool Push(T&& item, std::size_t cost = 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] { return state_ != State::Open || HasRoomLocked(cost); });
    if (state_ == State::Cancelled && error_) std::rethrow_exception(error_);
    if (state_ != State::Open) return false;
    const std::size_t tail = (head_ + count_) % items_.size();
    items_[tail] = std::move(item);
    costs_[tail] = cost;
    ++count_;
    cost_ += cost;
    lock.unlock();
    ready_.notify_one();
    return true;
  }

  // Waits for an item and moves it into item. false at the end of a queue
  // closed without an error, or of one cancelled without an error; raises
  // the error of a close once the queue is drained, or of a cancel at once.
  bool Pop(T& item) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return state_ != State::Open || count_ > 0; });
    if (state_ == State::Cancelled || count_ == 0) {
      if (error_) std::rethrow_exception(error_);
      return false;
    }
    item = std::move(items_[head_]);
    cost_ -= costs_[head_];
    head_ = (head_ + 1) % items_.size();
    --count_;
    lock.unlock();
    // Every producer looks again: with costs, the one that fits now may
    // not be the first to wait.
    room_.notify_all();
    return true;
  }

  // The producer is done; error (when not null) reaches the consumer after
  // every item queued before it. Once the queue is closed or cancelled,
  // this does nothing.
  void Close(std::exception_ptr error = nullptr) noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (state_ != State::Open) return;
      state_ = State::Closed;
      error_ = std::move(error);
    }
    ready_.notify_all();
    room_.notify_all();
  }

  // Stops both sides and drops what is queued. The first error given to a
  // close or a cancel is the one raised.
  void Cancel(std::exception_ptr error = nullptr) noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (state_ == State::Cancelled) return;
      state_ = State::Cancelled;
      if (!error_) error_ = std::move(error);
      for (; count_ > 0; --count_, head_ = (head_ + 1) % items_.size()) items_[head_] = T();
      cost_ = 0;
    }
    ready_.notify_all();
    room_.notify_all();
  }

 private:
  enum class State { Open, Closed, Cancelled };

  bool HasRoomLocked(std::size_t cost) const {
    if (count_ == items_.size()) return false;
    return maxCost_ == 0 || count_ == 0 || cost_ + cost <= maxCost_;
  }

  std::mutex mutex_;
  std::condition_variable ready_;  // an item, or the end
  std::condition_variable room_;   // room, or the end
  std::vector<T> items_;           // a ring: count_ items from head_
  std::vector<std::size_t> costs_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t cost_ = 0;
  std::size_t maxCost_;
  State state_ = State::Open;
  std::exception_ptr error_;
};

}  // namespace quorvex::stream
