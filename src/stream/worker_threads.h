// A group of threads that each run one function, given the thread's index,
// and that their owner joins.
//
// The function must not raise (a worker hands its failure on through a
// queue or a field the owner reads after Join). The owner makes its
// workers return (it closes or cancels their queues) and calls Join before
// the members they use go; the destructor joins as a last resort.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace quorvex::stream {

class WorkerThreads {
 public:
  WorkerThreads() = default;
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Starts count threads running work(0) .. work(count - 1). When the system
  // refuses a thread, stop is called (it must make the started ones return),
  // they are joined, and the system's error is raised.
  void Start(std::size_t count, const std::function<void(std::size_t)>& work,
             const std::function<void()>& stop);
  // Waits for every thread started; they are then gone.
  void Join() noexcept;
  std::size_t size() const { return threads_.size(); }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace quorvex::stream
