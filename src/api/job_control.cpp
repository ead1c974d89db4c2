/*
 * Keeps one process-wide stop flag and one set of progress values in lock-free atomics, so jobs
 * running at the same time overwrite each other's progress.
 */
#include "api/job_control.h"

namespace quorvex {

std::atomic<bool> g_stopRequested{false};

namespace {
std::atomic<int> g_phase{0};
std::atomic<std::int64_t> g_done{0};
std::atomic<std::int64_t> g_total{0};
std::atomic<PhaseObserver> g_observer{nullptr};
}  // namespace

void SetPhaseObserver(PhaseObserver observer) {
  g_observer.store(observer, std::memory_order_relaxed);
}

void ProgressBegin(Phase phase, std::int64_t total) {
  g_done.store(0, std::memory_order_relaxed);
  // A negative total is stored as 0, which readers take as unknown: -1 becomes 0.
  g_total.store(total < 0 ? 0 : total, std::memory_order_relaxed);
  g_phase.store(static_cast<int>(phase), std::memory_order_relaxed);
  // Loaded once, so a concurrent reset to null cannot fall between test and call; the observer
  // runs on the caller's thread.
  if (PhaseObserver observer = g_observer.load(std::memory_order_relaxed)) observer(phase);
}

void ProgressSet(std::int64_t done) { g_done.store(done, std::memory_order_relaxed); }

void ProgressAdd(std::int64_t delta) { g_done.fetch_add(delta, std::memory_order_relaxed); }

void ProgressIdle() {
  g_phase.store(static_cast<int>(Phase::Idle), std::memory_order_relaxed);
  g_done.store(0, std::memory_order_relaxed);
  g_total.store(0, std::memory_order_relaxed);
}

// Three separate relaxed loads, not a snapshot: a phase change in between can pair the old phase
// with new counts.
Phase ProgressGet(std::int64_t* done, std::int64_t* total) {
  Phase phase = static_cast<Phase>(g_phase.load(std::memory_order_relaxed));
  if (done) *done = g_done.load(std::memory_order_relaxed);
  if (total) *total = g_total.load(std::memory_order_relaxed);
  return phase;
}

}  // namespace quorvex
