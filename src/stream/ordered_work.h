// Items that a group of worker threads works on in any order and that go
// back to their owner in the order it gave them: the blocks of a parallel
// compressor, the files a packager reads ahead of its archive.
//
// The owner pushes items; a worker takes the oldest ones no worker has
// taken yet (a run of a few at a time passes through the lock less often),
// works on them in place and marks them done; the owner pops the oldest
// item once it is done. At most capacity items are between Push and Pop;
// the storage is taken once, at construction, and Push, Take and Pop
// allocate nothing.
//
// Ending: after Close, a worker takes what is pushed and then meets the
// end (Take returns false); after Cancel, Take, Push and Pop return false
// at once. The items of a run already taken stay its worker's until it
// marks them done: Cancel drops nothing, the items go with the queue, after
// the owner has joined its workers. A worker's failure is the owner's to
// carry in the item.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvex::stream {

template <typename T>
class OrderedWork {
 public:
  // The items at positions first .. first + count - 1 (in push order, from
  // 0), taken by one worker.
  struct Run {
    std::uint64_t first = 0;
    std::size_t count = 0;
  };

  explicit OrderedWork(std::size_t capacity) : slots_(capacity > 0 ? capacity : 1) {}
  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;

  // Owner: waits for room, then queues item after every one before it
  // (moved from only when queued). false once cancelled or closed.
  bool Push(T&& item) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] { return state_ != State::Open || pushed_ - popped_ < slots_.size(); });
    if (state_ != State::Open) return false;
    Slot& slot = slots_[pushed_ % slots_.size()];
    slot.item = std::move(item);
    slot.done = false;
    ++pushed_;
    lock.unlock();
    work_.notify_one();
    return true;
  }

  // Worker: waits for items no worker has taken, and takes the oldest of
  // them, at most most. false at the end of a closed queue, or once
  // cancelled.
  bool Take(Run& run, std::size_t most = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    work_.wait(lock, [&] { return state_ != State::Open || taken_ < pushed_; });
    if (state_ == State::Cancelled || taken_ == pushed_) return false;
    run.first = taken_;
    run.count =
        static_cast<std::size_t>(std::min<std::uint64_t>(pushed_ - taken_, most > 0 ? most : 1));
    taken_ += run.count;
    return true;
  }

  // The item at a position of a run, for the worker that took it, until it
  // marks the run done.
  T& Item(std::uint64_t position) { return slots_[position % slots_.size()].item; }

  // Worker: the items of run are worked on; the owner may pop them.
  void Done(const Run& run) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (std::size_t i = 0; i < run.count; ++i)
        slots_[(run.first + i) % slots_.size()].done = true;
      wake = ownerWaiting_ && run.first <= popped_ && popped_ < run.first + run.count;
    }
    if (wake) done_.notify_one();
  }

  // Owner: moves the oldest item out when it is done; false when there is
  // none or it is not done yet, or once cancelled.
  bool TryPop(T& item) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::Cancelled || !OldestDoneLocked()) return false;
    PopLocked(item);
    return true;
  }

  // Owner: waits for the oldest item to be done and moves it out. false at
  // the end of a closed queue, or once cancelled.
  bool Pop(T& item) {
    return Pop(item, std::chrono::milliseconds(0), [] {});
  }

  // As Pop, and calls poll (outside the lock; what it raises leaves Pop)
  // each time interval passes while it waits (not at all when interval is
  // 0): a job's checkpoint, which sees a cancel from another thread and
  // reports progress.
  template <typename Poll>
  bool Pop(T& item, std::chrono::milliseconds interval, Poll&& poll) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto ready = [&] {
      return state_ == State::Cancelled || OldestDoneLocked() ||
             (state_ == State::Closed && popped_ == pushed_);
    };
    while (!ready()) {
      ownerWaiting_ = true;
      bool now = true;
      if (interval.count() > 0) {
        now = done_.wait_for(lock, interval, ready);
      } else {
        done_.wait(lock, ready);
      }
      ownerWaiting_ = false;
      if (!now) {
        lock.unlock();
        poll();
        lock.lock();
      }
    }
    if (state_ == State::Cancelled || popped_ == pushed_) return false;
    PopLocked(item);
    return true;
  }

  // Items pushed and not popped yet.
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(pushed_ - popped_);
  }

  // The owner pushes no more. Once closed or cancelled, does nothing.
  void Close() noexcept { End(State::Closed); }
  // Stops the workers and the owner's waits.
  void Cancel() noexcept { End(State::Cancelled); }

 private:
  enum class State { Open, Closed, Cancelled };
  struct Slot {
    T item{};
    bool done = false;
  };

  bool OldestDoneLocked() const {
    return popped_ < pushed_ && slots_[popped_ % slots_.size()].done;
  }
  void PopLocked(T& item) {
    Slot& slot = slots_[popped_ % slots_.size()];
    item = std::move(slot.item);
    slot.done = false;
    ++popped_;
    room_.notify_one();
  }
  void End(State state) noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (state_ == State::Cancelled || state_ == state) return;
      state_ = state;
    }
    work_.notify_all();
    room_.notify_all();
    done_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable work_;  // items to take, or the end
  std::condition_variable done_;  // the oldest item done, or the end
  std::condition_variable room_;  // room to push, or the end
  std::vector<Slot> slots_;       // a ring over positions popped_ .. pushed_ - 1
  std::uint64_t pushed_ = 0;
  std::uint64_t taken_ = 0;  // popped_ <= taken_ <= pushed_
  std::uint64_t popped_ = 0;
  bool ownerWaiting_ = false;
  State state_ = State::Open;
};

}  // namespace quorvex::stream
