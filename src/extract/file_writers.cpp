#include "extract/file_writers.h"

#include <utility>

namespace quorvex::extract {

void PathKeys(const std::string& path, std::vector<std::uint64_t>& keys) {
  keys.clear();
  // FNV-1a, taken at each component's end: a collision only makes a task
  // wait for one it did not need to.
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : path) {
    if (c == '/') keys.push_back(hash);
    const char folded = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    hash = (hash ^ static_cast<std::uint8_t>(folded)) * 1099511628211ull;
  }
  keys.push_back(hash);
}

bool FileWriters::ConflictsLocked(const std::vector<std::uint64_t>& keys) const {
  if (keys.empty()) return false;
  const std::uint64_t self = keys.back();
  if (paths_.count(self) != 0 || folders_.count(self) != 0) return true;
  for (std::size_t i = 0; i + 1 < keys.size(); ++i)
    if (paths_.count(keys[i]) != 0) return true;
  return false;
}

void FileWriters::Count(const std::vector<std::uint64_t>& keys, int delta) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto& map = i + 1 == keys.size() ? paths_ : folders_;
    auto it = map.emplace(keys[i], 0).first;
    it->second += delta;
    if (it->second == 0) map.erase(it);
  }
}

FileWriters::FileWriters(std::size_t threads, WriteFn write, std::size_t maxTasks,
                         std::size_t maxBytes)
    : write_(std::move(write)), maxTasks_(maxTasks), maxBytes_(maxBytes) {
  try {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this, i] { Work(i); });
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
    throw;
  }
}

FileWriters::~FileWriters() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    queue_.clear();
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void FileWriters::RaiseLocked() {
  if (error_) std::rethrow_exception(error_);
}

void FileWriters::Submit(FileTask&& task) {
  PathKeys(task.relative, task.names);
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] {
    return error_ || (queue_.size() < maxTasks_ &&
                      (queuedBytes_ == 0 || queuedBytes_ + task.data.size() <= maxBytes_) &&
                      !ConflictsLocked(task.names));
  });
  RaiseLocked();
  queuedBytes_ += task.data.size();
  Count(task.names, 1);
  queue_.push_back(std::move(task));
  lock.unlock();
  changed_.notify_all();
}

void FileWriters::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return error_ || (queue_.empty() && running_ == 0); });
  if (error_) {
    // Let the running tasks end before the caller goes on.
    changed_.wait(lock, [&] { return running_ == 0; });
    RaiseLocked();
  }
}

void FileWriters::WaitFor(const std::string& relative) {
  std::vector<std::uint64_t> keys;
  PathKeys(relative, keys);
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return error_ || !ConflictsLocked(keys); });
  RaiseLocked();
}

void FileWriters::Work(std::size_t worker) noexcept {
  for (;;) {
    FileTask task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= task.data.size();
      ++running_;
    }
    std::exception_ptr error;
    bool skip = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      skip = static_cast<bool>(error_);  // after a job-ending error nothing more is written
    }
    if (!skip) {
      try {
        write_(task, worker);
      } catch (...) {
        error = std::current_exception();
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (error && !error_) error_ = error;
      Count(task.names, -1);
      --running_;
    }
    changed_.notify_all();
  }
}

}  // namespace quorvex::extract
