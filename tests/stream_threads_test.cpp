// The thread primitives of the stream layer: the bounded queue, the
// ordered work of a group of threads, the threaded sink and the read-ahead
// source. Each case runs real threads
// (and so also runs under ThreadSanitizer); none waits on a clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "job/cancel.h"
#include "job/job_context.h"
#include "job/job_error.h"
#include "stream/bounded_queue.h"
#include "stream/ordered_work.h"
#include "stream/stream.h"
#include "stream/threaded_sink.h"
#include "stream/threaded_source.h"
#include "stream/worker_threads.h"

namespace {

using quorvex::job::Code;
using quorvex::job::JobError;
using quorvex::stream::BoundedQueue;
using quorvex::stream::OrderedWork;
using quorvex::stream::ThreadedSink;
using quorvex::stream::ThreadedSource;
using quorvex::stream::WorkerThreads;

// Byte i of every test stream.
std::uint8_t Pattern(std::uint64_t i) {
  // The i / 7 term stretches the period: i * 131 alone repeats every 256 bytes, and a lost or
  // swapped block of that size would go unseen. With it, byte 0 is 0 and byte 256 is 36, and the
  // pattern repeats after 896 bytes.
  return static_cast<std::uint8_t>((i * 131 + i / 7) & 0xff);
}

// The code a call raises as a JobError; Ok when it raises nothing.
template <typename Call>
Code CodeOf(Call&& call) {
  // Only a JobError becomes a code; an exception of another type passes through and fails the
  // test.
  try {
    call();
  } catch (const JobError& e) {
    return e.code();
  }
  return Code::Ok;
}

// ---- BoundedQueue ---------------------------------------------------------------

TEST(StreamThreads, QueueHandsItemsInOrderThenTheEnd) {
  constexpr int kItems = 20000;
  // Room for 3 items against 20000 pushed, so neither side can run through without the other: the
  // producer has to wait whenever the queue is full.
  BoundedQueue<int> queue(3);
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) ASSERT_TRUE(queue.Push(int(i)));
    queue.Close();
  });
  int item = -1;
  for (int i = 0; i < kItems; ++i) {
    ASSERT_TRUE(queue.Pop(item));
    ASSERT_EQ(item, i);
  }
  EXPECT_FALSE(queue.Pop(item));
  EXPECT_FALSE(queue.Pop(item)) << "the end stays the end";
  producer.join();
  EXPECT_FALSE(queue.Push(1)) << "a closed queue takes nothing";
}

// Closing with an error is still an orderly end: what was queued comes out first, and the error
// takes the place of the plain end.
TEST(StreamThreads, QueueClosedWithAnErrorHandsTheItemsFirst) {
  BoundedQueue<std::string> queue(4);
  ASSERT_TRUE(queue.Push("a"));
  ASSERT_TRUE(queue.Push("b"));
  queue.Close(std::make_exception_ptr(JobError(Code::Damaged, "cut short")));
  // If this second close replaced the first, the error would be lost and the Pops after "b" would
  // return false instead of raising Damaged.
  queue.Close();  // the first close holds
  std::string item;
  ASSERT_TRUE(queue.Pop(item));
  EXPECT_EQ(item, "a");
  ASSERT_TRUE(queue.Pop(item));
  EXPECT_EQ(item, "b");
  EXPECT_EQ(CodeOf([&] { queue.Pop(item); }), Code::Damaged);
  EXPECT_EQ(CodeOf([&] { queue.Pop(item); }), Code::Damaged) << "raised again";
}

// Cancel, unlike Close, does not let the queued items out. With an error both Push and Pop raise
// it; without one both return false.
TEST(StreamThreads, CancelStopsBothSidesAndDropsWhatIsQueued) {
  struct Row {
    const char* name;
    bool withError;
  };
  const Row rows[] = {{"cancel with an error", true}, {"cancel without one", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BoundedQueue<std::unique_ptr<int>> queue(1);
    ASSERT_TRUE(queue.Push(std::make_unique<int>(1)));
    // The producer blocks on the full queue until the consumer gives up.
    Code pushed = Code::Internal;
    // Starts at a value the row without an error does not accept, as pushed does for both rows, so
    // a producer that never set them would fail the checks.
    bool taken = true;
    std::thread producer(
        [&] { pushed = CodeOf([&] { taken = queue.Push(std::make_unique<int>(2)); }); });
    // It does not matter whether the producer is already waiting: the one slot stays taken until
    // the cancel, so its Push cannot succeed before or after.
    queue.Cancel(row.withError ? std::make_exception_ptr(JobError(Code::OutputUnwritable, "full"))
                               : nullptr);
    // The join comes before pushed and taken are read, since the producer writes them without a
    // lock.
    producer.join();
    std::unique_ptr<int> item;
    if (row.withError) {
      EXPECT_EQ(pushed, Code::OutputUnwritable);
      EXPECT_EQ(CodeOf([&] { queue.Pop(item); }), Code::OutputUnwritable);
    } else {
      EXPECT_EQ(pushed, Code::Ok);
      EXPECT_FALSE(taken);
      EXPECT_FALSE(queue.Pop(item)) << "what was queued is dropped";
    }
    EXPECT_EQ(item, nullptr);
  }
}

TEST(StreamThreads, QueueCostsBoundWhatWaitsButAnEmptyQueueTakesAnyItem) {
  // Two bounds: 8 items, and a total cost of 100. An item that costs more than 100 has to pass
  // when the queue is empty, or its Push would wait for ever.
  BoundedQueue<int> queue(8, 100);
  ASSERT_TRUE(queue.Push(1, 1000)) << "larger than the bound, into an empty queue";
  std::thread producer([&] {
    // Each waits until the one before is taken: together they exceed 100.
    for (int i = 2; i <= 50; ++i) ASSERT_TRUE(queue.Push(int(i), 60));
    queue.Close();
  });
  int item = 0;
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(queue.Pop(item));
    EXPECT_EQ(item, i);
  }
  EXPECT_FALSE(queue.Pop(item));
  producer.join();
}

TEST(StreamThreads, WorkerThreadsRunEachIndexOnce) {
  std::mutex mutex;
  std::vector<int> seen(6, 0);
  WorkerThreads threads;
  // The body gets its thread's index. The last callable has nothing to do here, as no thread waits
  // on anything that would have to be cancelled.
  threads.Start(
      seen.size(),
      [&](std::size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        ++seen[i];
      },
      [] {});
  EXPECT_EQ(threads.size(), seen.size());
  // After the join, seen can be read without the mutex, and the group counts no threads any more.
  threads.Join();
  EXPECT_EQ(threads.size(), 0u);
  EXPECT_EQ(seen, std::vector<int>(6, 1));
}

// ---- OrderedWork ---------------------------------------------------------------

TEST(StreamThreads, OrderedWorkGoesBackInPushOrderWhicheverRunEndsFirst) {
  // One thread plays owner and workers, so the order of events is fixed.
  OrderedWork<std::string> work(4);
  ASSERT_TRUE(work.Push("a"));
  ASSERT_TRUE(work.Push("b"));
  ASSERT_TRUE(work.Push("c"));
  OrderedWork<std::string>::Run first;
  OrderedWork<std::string>::Run rest;
  ASSERT_TRUE(work.Take(first));
  // Three items are in and the first run took one, so asking for 5 gives the 2 left: a run with
  // first 1 and count 2. A Take without a number asks for one item.
  ASSERT_TRUE(work.Take(rest, 5));
  EXPECT_EQ(first.first, 0u);
  EXPECT_EQ(first.count, 1u);
  EXPECT_EQ(rest.first, 1u);
  EXPECT_EQ(rest.count, 2u) << "as many as there are, up to the most asked";
  // Items are addressed by their place in push order, counted from 0, not by their place in the
  // run.
  for (std::uint64_t i = rest.first; i < rest.first + rest.count; ++i) work.Item(i) += "!";
  work.Done(rest);
  std::string item;
  EXPECT_FALSE(work.TryPop(item)) << "the oldest is not done";
  // Items taken or done still count until they are popped, so all three are here although "b" and
  // "c" are finished.
  EXPECT_EQ(work.size(), 3u);
  work.Item(first.first) += "?";
  work.Done(first);
  for (const char* expected : {"a?", "b!", "c!"}) {
    ASSERT_TRUE(work.TryPop(item));
    EXPECT_EQ(item, expected);
  }
  EXPECT_FALSE(work.TryPop(item));
  work.Close();
  EXPECT_FALSE(work.Take(first)) << "closed, and everything taken";
  EXPECT_FALSE(work.Pop(item)) << "closed, and everything popped";
  EXPECT_FALSE(work.Push("d"));
}

TEST(StreamThreads, OrderedWorkThroughManyWorkersKeepsOrderAndItsBound) {
  constexpr std::uint64_t kItems = 20000;
  constexpr std::size_t kCapacity = 5;
  OrderedWork<std::uint64_t> work(kCapacity);
  WorkerThreads workers;
  // The workers ask for runs of 1, 2, 3 and 1 items, so runs of different lengths are out at once.
  // The last callable cancels the work, which releases a worker waiting in Take.
  workers.Start(
      4,
      [&](std::size_t worker) {
        OrderedWork<std::uint64_t>::Run run;
        while (work.Take(run, 1 + worker % 3)) {
          for (std::size_t k = 0; k < run.count; ++k) {
            // A reference into the work itself: the item is changed in place, and the owner may
            // pop it only after Done.
            std::uint64_t& item = work.Item(run.first + k);
            // Uneven work, so that runs end out of order; done twice, an
            // item would show it.
            for (std::uint64_t spin = item % 97; spin > 0; --spin) item = item * 3 + 1;
            item = item * 2 + 1;
          }
          work.Done(run);
        }
      },
      [&] { work.Cancel(); });
  std::thread producer([&] {
    for (std::uint64_t i = 0; i < kItems; ++i) ASSERT_TRUE(work.Push(std::uint64_t(i)));
    // The close is what ends the workers' loops: once all items are taken, Take returns false.
    work.Close();
  });
  std::uint64_t item = 0;
  for (std::uint64_t i = 0; i < kItems; ++i) {
    // The bound covers waiting, taken and finished items alike, so a slow oldest item holds the
    // producer back instead of letting finished ones pile up behind it.
    ASSERT_LE(work.size(), kCapacity);
    ASSERT_TRUE(work.Pop(item));
    // Repeats the worker's sum on its own. Item 1 spins once, 1 * 3 + 1 = 4, and ends as 4 * 2 + 1
    // = 9; item 97 does not spin and ends as 195. Large values wrap, which is defined for unsigned
    // types and the same on both sides.
    std::uint64_t expected = i;
    for (std::uint64_t spin = i % 97; spin > 0; --spin) expected = expected * 3 + 1;
    ASSERT_EQ(item, expected * 2 + 1) << i;
  }
  EXPECT_FALSE(work.Pop(item));
  producer.join();
  workers.Join();  // the workers met the end
}

TEST(StreamThreads, OrderedWorkCancelStopsEverySideAndLeavesTakenItems) {
  OrderedWork<std::unique_ptr<int>> work(2);
  ASSERT_TRUE(work.Push(std::make_unique<int>(1)));
  ASSERT_TRUE(work.Push(std::make_unique<int>(2)));
  OrderedWork<std::unique_ptr<int>>::Run held;
  // Taking both items does not free their slots, so the Push below still finds the ring full,
  // while the Take below finds nothing.
  ASSERT_TRUE(work.Take(held, 2));
  // Both wait (the ring is full; nothing is left to take) until the cancel.
  bool pushed = true;
  // Both flags start true, so only a call that came back with false can clear them.
  bool took = true;
  std::thread producer([&] { pushed = work.Push(std::make_unique<int>(3)); });
  std::thread worker([&] {
    OrderedWork<std::unique_ptr<int>>::Run run;
    took = work.Take(run);
  });
  work.Cancel();
  producer.join();
  worker.join();
  EXPECT_FALSE(pushed);
  EXPECT_FALSE(took);
  ASSERT_NE(work.Item(0), nullptr) << "a taken item stays its worker's";
  EXPECT_EQ(*work.Item(0), 1);
  // A worker may finish its run after the cancel without knowing of it. Done has to accept that,
  // and the items still do not come out.
  work.Done(held);
  std::unique_ptr<int> item;
  EXPECT_FALSE(work.TryPop(item));
  EXPECT_FALSE(work.Pop(item));
  EXPECT_EQ(item, nullptr);
}

TEST(StreamThreads, OrderedWorkPopPollsWhileItWaits) {
  OrderedWork<int> work(1);
  OrderedWork<int>::Run run;
  // The poll ends the wait by finishing the item itself, on its second call.
  ASSERT_TRUE(work.Push(7));
  int polls = 0;
  int item = 0;
  // The first call of the poll does nothing, the second takes and finishes item 7, and Pop then
  // returns without a third. The poll uses the same work on the same thread, so Pop must not hold
  // a lock on it while polling.
  ASSERT_TRUE(work.Pop(item, std::chrono::milliseconds(1), [&] {
    if (++polls == 2) {
      ASSERT_TRUE(work.Take(run));
      work.Done(run);
    }
  }));
  EXPECT_EQ(item, 7);
  EXPECT_EQ(polls, 2);
  // What the poll raises (a job's cancel) leaves Pop.
  ASSERT_TRUE(work.Push(8));
  EXPECT_EQ(CodeOf([&] {
              work.Pop(item, std::chrono::milliseconds(1),
                       [] { throw JobError(Code::Cancelled, "cancelled"); });
            }),
            Code::Cancelled);
  // The exception cost nothing: item 8 is still in the work and can be taken, finished and popped
  // as usual.
  ASSERT_TRUE(work.Take(run));
  work.Done(run);
  ASSERT_TRUE(work.Pop(item));
  EXPECT_EQ(item, 8);
}

// ---- ThreadedSink ---------------------------------------------------------------

// Keeps what it is given; fails on the write that would pass failAt bytes,
// or on Finish. Runs on the sink's thread.
class Collector : public quorvex::stream::Sink {
 public:
  explicit Collector(std::uint64_t failAt = UINT64_MAX, bool failFinish = false)
      : failAt_(failAt), failFinish_(failFinish) {}
  void Write(const std::uint8_t* data, std::size_t size) override {
    // A write over the limit is refused whole, so bytes never holds more than failAt. With a limit
    // of 10 and 8 bytes kept, 2 more go in and 3 more throw.
    if (bytes.size() + size > failAt_) throw JobError(Code::OutputUnwritable, "disk full");
    bytes.insert(bytes.end(), data, data + size);
  }
  void Finish() override {
    if (failFinish_) throw JobError(Code::OutputUnwritable, "cannot rename");
    finished = true;
  }
  // Has no lock: the sink's thread fills it, so a test looks at it only after Finish, a reported
  // failure or the sink's destruction.
  std::vector<std::uint8_t> bytes;
  bool finished = false;

 private:
  std::uint64_t failAt_;
  bool failFinish_;
};

// Writes total pattern bytes in pieces of varying size.
void WritePattern(quorvex::stream::Sink& sink, std::uint64_t total) {
  std::vector<std::uint8_t> piece;
  std::uint64_t at = 0;
  // The pieces have 1, 8, 57, 400, 2801, 4599 bytes and so on, at most 5003, so they fall both
  // short of a buffer and across several. A total of 0 makes no Write at all.
  for (std::size_t step = 1; at < total; step = step * 7 % 5003 + 1) {
    piece.clear();
    for (std::size_t i = 0; i < step && at < total; ++i) piece.push_back(Pattern(at++));
    sink.Write(piece.data(), piece.size());
  }
}

TEST(StreamThreads, ThreadedSinkHandsEveryByteInOrderAndFinishesNext) {
  struct Row {
    const char* name;
    std::uint64_t total;
    std::size_t bufferSize;
    std::size_t queued;
  };
  // The sizes aim at the edges: no data, where Finish still has to reach next; a part buffer that
  // only Finish can send on; and 2560 bytes, which fill 40 buffers with no rest.
  const Row rows[] = {
      {"nothing at all", 0, 64, 2},
      {"less than one buffer", 50, 64, 2},
      {"exactly whole buffers", 64 * 40, 64, 2},
      {"many buffers through a short queue", 300001, 1000, 3},
      {"the default buffers", 5 * 1024 * 1024 + 3, ThreadedSink::kDefaultBufferSize,
       ThreadedSink::kDefaultQueued},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Collector next;
    {
      ThreadedSink sink(next, row.bufferSize, row.queued);
      WritePattern(sink, row.total);
      sink.Finish();
      // Finish has waited for the thread: next is complete here.
      EXPECT_TRUE(next.finished);
    }
    ASSERT_EQ(next.bytes.size(), row.total);
    for (std::uint64_t i = 0; i < row.total; ++i) ASSERT_EQ(next.bytes[i], Pattern(i)) << i;
  }
}

TEST(StreamThreads, ThreadedSinkRaisesTheFailureOfNextOnTheCallersThread) {
  struct Row {
    const char* name;
    std::uint64_t failAt;
    bool failFinish;
  };
  const Row rows[] = {
      {"a write fails early", 10, false},
      {"a write fails late", 200000, false},
      {"finishing fails", UINT64_MAX, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Collector next(row.failAt, row.failFinish);
    ThreadedSink sink(next, 100, 2);
    // Next runs on another thread, so its failure may come up in a later Write or only in Finish.
    // Both belong in the one call.
    const Code code = CodeOf([&] {
      WritePattern(sink, 300000);
      sink.Finish();
    });
    EXPECT_EQ(code, Code::OutputUnwritable);
    EXPECT_FALSE(next.finished);
    EXPECT_LE(next.bytes.size(), row.failAt);
    // Once failed, it stays failed.
    const std::uint8_t byte = 0;
    // Again either of the two calls may raise it; what counts is that the pair cannot succeed.
    EXPECT_EQ(CodeOf([&] {
                sink.Write(&byte, 1);
                sink.Finish();
              }),
              Code::OutputUnwritable);
  }
}

// Without Finish, next must not be told it is complete. It may have got fewer than all 100000
// bytes, but those it has must be the start of the stream, with no gap.
TEST(StreamThreads, ThreadedSinkDestroyedWithoutFinishLeavesNextUnfinished) {
  Collector next;
  {
    ThreadedSink sink(next, 100, 2);
    WritePattern(sink, 100000);
  }
  EXPECT_FALSE(next.finished);
  EXPECT_LE(next.bytes.size(), 100000u);
  for (std::size_t i = 0; i < next.bytes.size(); ++i) ASSERT_EQ(next.bytes[i], Pattern(i)) << i;
}

// ---- ThreadedSource ---------------------------------------------------------------

// Gives total pattern bytes in reads of varying size, then the end or a
// Damaged error; endless with total UINT64_MAX. Read on the producer thread.
class PatternSource : public quorvex::stream::Source {
 public:
  explicit PatternSource(std::uint64_t total, bool failAtEnd = false)
      : total_(total), failAtEnd_(failAtEnd) {}
  std::size_t Read(std::uint8_t* buffer, std::size_t size) override {
    // The position stays at the total, so each later read gives the same end or the same error
    // again.
    if (at_ == total_) {
      if (failAtEnd_) throw JobError(Code::Damaged, "the archive is truncated");
      return 0;
    }
    step_ = step_ * 5 % 9001 + 1;
    // At least 1 for a size above 0, since the step is never 0 and the end was ruled out above; a
    // 0 can therefore only mean the end. The first steps are 6, 31 and 156.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({size, step_, total_ - at_}));
    for (std::size_t i = 0; i < n; ++i) buffer[i] = Pattern(at_++);
    return n;
  }

 private:
  std::uint64_t total_;
  bool failAtEnd_;
  std::uint64_t at_ = 0;
  std::size_t step_ = 1;
};

// Reads source to its end in reads of varying size; the code it ended with.
Code ReadAll(quorvex::stream::Source& source, std::vector<std::uint8_t>& out) {
  return CodeOf([&] {
    std::vector<std::uint8_t> buffer(70000);
    // The request is at most 69997 bytes, which stays inside the buffer of 70000.
    for (std::size_t want = 1;; want = want * 3 % 69997 + 1) {
      const std::size_t n = source.Read(buffer.data(), want);
      if (n == 0) return;
      // Appended after each read, so the bytes that came before an error are still in out when the
      // error ends the loop.
      out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
  });
}

TEST(StreamThreads, ThreadedSourceGivesTheInnerBytesThenItsEndOrItsError) {
  struct Row {
    const char* name;
    std::uint64_t total;
    bool fail;
    std::size_t bufferSize;
    std::size_t bufferCount;
  };
  const Row rows[] = {
      {"empty", 0, false, 512 * 1024, 4},
      {"empty, then an error", 0, true, 512 * 1024, 4},
      {"a few buffers", 3 * 1000 + 17, false, 1000, 2},
      {"one buffer, then an error", 1000, true, 1000, 2},
      {"several MiB through the default buffers", 6 * 1024 * 1024 + 5, false, 512 * 1024, 4},
      {"several MiB, then an error", 3 * 1024 * 1024, true, 64 * 1024, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    quorvex::job::CancelToken cancel;
    quorvex::job::JobContext context(cancel);
    PatternSource inner(row.total, row.fail);
    // Declared after inner and context, so it is destroyed before them: its thread reads from
    // inner until it is stopped.
    ThreadedSource source(inner, context, row.bufferSize, row.bufferCount);
    std::vector<std::uint8_t> got;
    EXPECT_EQ(ReadAll(source, got), row.fail ? Code::Damaged : Code::Ok);
    ASSERT_EQ(got.size(), row.total) << "every byte before the end or the error";
    for (std::uint64_t i = 0; i < row.total; ++i) ASSERT_EQ(got[i], Pattern(i)) << i;
    std::uint8_t byte = 0;
    EXPECT_EQ(CodeOf([&] { EXPECT_EQ(source.Read(&byte, 1), 0u); }),
              row.fail ? Code::Damaged : Code::Ok)
        << "the end or the error again";
  }
}

TEST(StreamThreads, ThreadedSourceLeftEarlyStopsItsThread) {
  quorvex::job::CancelToken cancel;
  quorvex::job::JobContext context(cancel);
  PatternSource endless(UINT64_MAX);
  std::uint8_t buffer[100];
  {
    ThreadedSource source(endless, context, 4096, 2);
    // The request is met in full although inner's first two reads give only 6 and 31 bytes.
    ASSERT_EQ(source.Read(buffer, sizeof buffer), sizeof buffer);
  }
  // Inner never ends, so getting here at all shows that the destructor stopped a producer that
  // still had data to read.
  for (std::size_t i = 0; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], Pattern(i));
}

TEST(StreamThreads, CancelFromAnotherThreadEndsTheReader) {
  quorvex::job::CancelToken cancel;
  quorvex::job::JobContext context(cancel);
  PatternSource endless(UINT64_MAX);
  ThreadedSource source(endless, context, 4096, 2);
  // Holds the cancel back until one read has succeeded, so it meets a source already at work and
  // not one that has yet to start.
  std::atomic<bool> reading{false};
  std::thread canceller([&] {
    while (!reading.load()) std::this_thread::yield();
    cancel.Request();
  });
  std::vector<std::uint8_t> buffer(1000);
  const Code code = CodeOf([&] {
    // With an endless source, the loop is left by the exception of the cancel, which reaches the
    // source through its context.
    for (;;) {
      ASSERT_NE(source.Read(buffer.data(), buffer.size()), 0u);
      reading.store(true);
    }
  });
  canceller.join();
  EXPECT_EQ(code, Code::Cancelled);
}

}  // namespace
