#include "job/job_control.h"

namespace quorvex {

job::CancelToken g_stopRequested;

namespace {
// A phase change writes phase, done and total together; the sequence
// number is odd while it does, so that a reader on another thread never
// mixes two phases (a sequence lock: readers retry, writers never wait).
std::atomic<unsigned> g_sequence{0};
std::atomic<int> g_phase{0};
std::atomic<std::int64_t> g_done{0};
std::atomic<std::int64_t> g_total{0};
std::atomic<PhaseObserver> g_observer{nullptr};

void SetPhase(Phase phase, std::int64_t total) {
  g_sequence.fetch_add(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  g_done.store(0, std::memory_order_relaxed);
  g_total.store(total < 0 ? 0 : total, std::memory_order_relaxed);
  g_phase.store(static_cast<int>(phase), std::memory_order_relaxed);
  g_sequence.fetch_add(1, std::memory_order_release);
}
}  // namespace

void SetPhaseObserver(PhaseObserver observer) {
  g_observer.store(observer, std::memory_order_relaxed);
}

void ProgressBegin(Phase phase, std::int64_t total) {
  SetPhase(phase, total);
  if (PhaseObserver observer = g_observer.load(std::memory_order_relaxed)) observer(phase);
}

void ProgressSet(std::int64_t done) { g_done.store(done, std::memory_order_relaxed); }

void ProgressAdd(std::int64_t delta) { g_done.fetch_add(delta, std::memory_order_relaxed); }

void ProgressIdle() { SetPhase(Phase::Idle, 0); }

Phase ProgressGet(std::int64_t* done, std::int64_t* total) {
  int phase;
  std::int64_t d, t;
  for (;;) {
    const unsigned before = g_sequence.load(std::memory_order_acquire);
    phase = g_phase.load(std::memory_order_relaxed);
    d = g_done.load(std::memory_order_relaxed);
    t = g_total.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((before & 1u) == 0 && g_sequence.load(std::memory_order_relaxed) == before) break;
  }
  if (done) *done = d;
  if (total) *total = t;
  return static_cast<Phase>(phase);
}

}  // namespace quorvex
