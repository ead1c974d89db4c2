#include "extract/file_writers.h"

#include <algorithm>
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
    : write_(std::move(write)),
      maxTasks_(std::max<std::size_t>(maxTasks, 1)),
      maxBytes_(maxBytes),
      pending_(std::max<std::size_t>(threads, 1), 0) {
  // The bounds hold for all writers together (Submit waits for them), so
  // that one folder may take them whole.
  done_.reserve(maxTasks_);
  for (std::size_t i = 0; i < pending_.size(); ++i)
    queues_.push_back(std::make_unique<stream::BoundedQueue<FileTask>>(maxTasks_));
  threads_.Start(
      pending_.size(), [this](std::size_t worker) { Work(worker); },
      [this] { CancelQueues(nullptr); });
}

FileWriters::~FileWriters() {
  CancelQueues(nullptr);
  threads_.Join();
}

void FileWriters::CancelQueues(const std::exception_ptr& error) noexcept {
  for (auto& queue : queues_) queue->Cancel(error);
}

// The writer of the previous task while its folder goes on, otherwise the
// one with the least work.
std::size_t FileWriters::WriterFor(const std::vector<std::uint64_t>& keys) {
  const std::uint64_t folder = keys.size() >= 2 ? keys[keys.size() - 2] : 0;
  if (folder != lastFolder_ || unfinished_ == 0) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < pending_.size(); ++i)
      if (pending_[i] < pending_[best]) best = i;
    lastWriter_ = best;
    lastFolder_ = folder;
  }
  return lastWriter_;
}

void FileWriters::RaiseLocked() {
  if (error_) std::rethrow_exception(error_);
}

void FileWriters::Submit(FileTask&& task) {
  PathKeys(task.relative, task.names);
  std::size_t writer = 0;
  {
    // Only this thread adds tasks: once nothing conflicts, nothing will
    // until this task is queued.
    std::unique_lock<std::mutex> lock(mutex_);
    const std::size_t size = task.data.size();
    ReapLocked();
    if (!error_ && ConflictsLocked(task.names)) {
      waiting_ = Waiting::Other;
      settled_.wait(lock, [&] { return ReapLocked(), error_ || !ConflictsLocked(task.names); });
    }
    if (!error_ && !RoomLocked(size, false)) {
      waiting_ = Waiting::Room;
      waitingSize_ = size;
      settled_.wait(lock, [&] { return error_ || RoomLocked(size, true); });
    }
    waiting_ = Waiting::Nothing;
    RaiseLocked();
    writer = WriterFor(task.names);
    bytes_ += size;
    CountLocked(task.names, 1);
    ++unfinished_;
    ++pending_[writer];
  }
  spent_.clear();
  // Raises the failure that stopped the writers.
  if (!queues_[writer]->Push(std::move(task))) {
    std::lock_guard<std::mutex> lock(mutex_);
    RaiseLocked();
  }
}

// Room for a task of size bytes. Once the bounds were met, the job's thread
// waits for a quarter of them to be free, not for each task: a wake-up for
// every file ended costs more system time than the file.
// The tasks the writers ended: their names no longer conflict, and their
// memory goes back on this thread, the one that took it (freed on the
// writers' threads, it would contend for the allocator's lock). spent_ is
// cleared once the lock is let go.
void FileWriters::ReapLocked() {
  for (FileTask& task : done_) {
    CountLocked(task.names, -1);
    spent_.push_back(std::move(task));
  }
  done_.clear();
}

bool FileWriters::RoomLocked(std::size_t size, bool refill) const {
  if (unfinished_ == 0) return true;
  const std::size_t tasks = refill ? maxTasks_ - maxTasks_ / 4 : maxTasks_;
  const std::size_t bytes = refill ? maxBytes_ - maxBytes_ / 4 : maxBytes_;
  return unfinished_ < tasks && (maxBytes_ == 0 || bytes_ + size <= bytes);
}

void FileWriters::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  waiting_ = Waiting::Other;
  settled_.wait(lock, [&] { return error_ || unfinished_ == 0; });
  if (error_) {
    // Let the running tasks end before the caller goes on.
    settled_.wait(lock, [&] { return running_ == 0; });
    waiting_ = Waiting::Nothing;
    RaiseLocked();
  }
  waiting_ = Waiting::Nothing;
  ReapLocked();
  lock.unlock();
  spent_.clear();
}

void FileWriters::WaitFor(const std::string& relative) {
  std::vector<std::uint64_t> keys;
  PathKeys(relative, keys);
  std::unique_lock<std::mutex> lock(mutex_);
  ReapLocked();
  waiting_ = Waiting::Other;
  settled_.wait(lock, [&] { return ReapLocked(), error_ || !ConflictsLocked(keys); });
  waiting_ = Waiting::Nothing;
  RaiseLocked();
  lock.unlock();
  spent_.clear();
}

void FileWriters::Failed(std::exception_ptr error) {
  std::exception_ptr first;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = std::move(error);
    first = error_;
    failed_.store(true);
  }
  // What is queued is dropped, and Submit raises the failure.
  CancelQueues(first);
}

void FileWriters::Work(std::size_t worker) noexcept {
  FileTask task;
  for (;;) {
    try {
      if (!queues_[worker]->Pop(task)) return;
    } catch (...) {
      return;  // stopped by a failure, which the job's thread raises
    }
    // After a job-ending error nothing more is written. Without the lock:
    // either Wait sees this task running, or this task sees the failure
    // (both sequentially consistent).
    running_.fetch_add(1);
    const bool skip = failed_.load();
    std::exception_ptr error;
    if (!skip) {
      try {
        write_(task, worker);
      } catch (...) {
        error = std::current_exception();
      }
    }
    if (error) Failed(error);
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --unfinished_;
      --pending_[worker];
      bytes_ -= task.data.size();
      running_.fetch_sub(1);
      done_.push_back(std::move(task));  // room reserved: no allocation here
      // The job's thread is woken only when what it waits for may be there.
      wake = waiting_ == Waiting::Other ||
             (waiting_ == Waiting::Room && (error_ || RoomLocked(waitingSize_, true)));
    }
    if (wake) settled_.notify_all();
    task = FileTask();
  }
}

}  // namespace quorvex::extract
