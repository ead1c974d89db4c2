// Process-wide job state of the exported jobs: the stop flag and the
// progress counters.
//
// The step subsystems (container, crypto, tar) poll the stop flag at their
// checkpoints and report progress per chunk. The stop flag is one instance
// of the per-job cancel token that the engine gives each of its jobs.
// Everything here is lock-free with relaxed atomics.
#pragma once

#include <atomic>
#include <cstdint>

#include "job/cancel.h"

namespace quorvex {

extern job::CancelToken g_stopRequested;

inline bool StopRequested() { return g_stopRequested.Requested(); }
inline void ClearStop() { g_stopRequested.Clear(); }
inline void RequestStop() { g_stopRequested.Request(); }

// Phases, as in quorvex.h.
enum class Phase : int {
  Idle = 0,
  Decrypting = 1,
  Inflating = 2,
  Unpacking = 3,
  Walking = 4,
  Archiving = 5,
  Compressing = 6,
};

// Starts a phase with bytes done 0 and the given total (0 when unknown).
void ProgressBegin(Phase phase, std::int64_t total);
// Sets the bytes done of the current phase.
void ProgressSet(std::int64_t done);
// Adds to the bytes done of the current phase.
void ProgressAdd(std::int64_t delta);
// Back to idle; a job calls it when it returns.
void ProgressIdle();
// Reads the progress; returns the phase.
Phase ProgressGet(std::int64_t* done, std::int64_t* total);

// Called on the job's thread whenever a phase begins (null: nobody). Lets a
// test act at an exact point of a job, such as requesting a stop when
// inflating starts.
using PhaseObserver = void (*)(Phase);
void SetPhaseObserver(PhaseObserver observer);

}  // namespace quorvex
