/*
 * Each thread runs its own copy of the work function, so the caller's may go once Start returns,
 * and Join empties the group, so that joining again does nothing.
 */
#include "stream/worker_threads.h"

namespace quorvex::stream {

WorkerThreads::~WorkerThreads() { Join(); }

void WorkerThreads::Start(std::size_t count, const std::function<void(std::size_t)>& work,
                          const std::function<void()>& stop) {
  try {
    threads_.reserve(threads_.size() + count);
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([work, i] { work(i); });
  } catch (...) {
    stop();
    Join();
    throw;
  }
}

void WorkerThreads::Join() noexcept {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace quorvex::stream
