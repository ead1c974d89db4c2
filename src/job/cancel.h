// A cancel request that any thread may raise and a job polls at its
// checkpoints. Lock-free, relaxed: a checkpoint sees the request at the
// latest on its next poll.
#pragma once

#include <atomic>

namespace quorvex::job {

class CancelToken {
 public:
  bool Requested() const { return flag_.load(std::memory_order_relaxed); }
  void Request() { flag_.store(true, std::memory_order_relaxed); }
  void Clear() { flag_.store(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace quorvex::job
