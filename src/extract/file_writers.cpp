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

void FileWriters::CountLocked(const std::vector<std::uint64_t>& keys, int delta) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto& map = i + 1 == keys.size() ? paths_ : folders_;
    auto it = map.emplace(keys[i], 0).first;
    it->second += delta;
    if (it->second == 0) map.erase(it);
  }
}

FileWriters::FileWriters(std::size_t threads, WriteFn write, std::size_t maxTasks,
                         std::size_t maxBytes)
    : write_(std::move(write)), queue_(maxTasks, maxBytes) {
  threads_.Start(
      threads, [this](std::size_t worker) { Work(worker); }, [this] { queue_.Cancel(); });
}

FileWriters::~FileWriters() {
  queue_.Cancel();
  threads_.Join();
}

void FileWriters::RaiseLocked() {
  if (error_) std::rethrow_exception(error_);
}

void FileWriters::Submit(FileTask&& task) {
  PathKeys(task.relative, task.names);
  {
    // Only this thread adds tasks: once nothing conflicts, nothing will
    // until this task is queued.
    std::unique_lock<std::mutex> lock(mutex_);
    settled_.wait(lock, [&] { return error_ || !ConflictsLocked(task.names); });
    RaiseLocked();
    CountLocked(task.names, 1);
    ++unfinished_;
  }
  const std::size_t bytes = task.data.size();
  // Waits for room; raises the failure that stopped the writers.
  if (!queue_.Push(std::move(task), bytes)) {
    std::lock_guard<std::mutex> lock(mutex_);
    RaiseLocked();
  }
}

void FileWriters::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  settled_.wait(lock, [&] { return error_ || unfinished_ == 0; });
  if (error_) {
    // Let the running tasks end before the caller goes on.
    settled_.wait(lock, [&] { return running_ == 0; });
    RaiseLocked();
  }
}

void FileWriters::WaitFor(const std::string& relative) {
  std::vector<std::uint64_t> keys;
  PathKeys(relative, keys);
  std::unique_lock<std::mutex> lock(mutex_);
  settled_.wait(lock, [&] { return error_ || !ConflictsLocked(keys); });
  RaiseLocked();
}

void FileWriters::Failed(std::exception_ptr error) {
  std::exception_ptr first;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = std::move(error);
    first = error_;
  }
  // What is queued is dropped, and Submit raises the failure.
  queue_.Cancel(first);
}

void FileWriters::Work(std::size_t worker) noexcept {
  FileTask task;
  for (;;) {
    try {
      if (!queue_.Pop(task)) return;
    } catch (...) {
      return;  // stopped by a failure, which the job's thread raises
    }
    bool skip = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      skip = static_cast<bool>(error_);  // after a job-ending error nothing more is written
      if (!skip) ++running_;
    }
    std::exception_ptr error;
    if (!skip) {
      try {
        write_(task, worker);
      } catch (...) {
        error = std::current_exception();
      }
    }
    if (error) Failed(error);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      CountLocked(task.names, -1);
      --unfinished_;
      if (!skip) --running_;
    }
    settled_.notify_all();
    task = FileTask();  // its data freed before the next is taken
  }
}

}  // namespace quorvex::extract
