#include "job_runner.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "interrupts.h"
#include "quorvex.h"
#include "stdout_relay.h"

namespace quorvex::cli {
namespace {

constexpr int kPollMilliseconds = 100;

}  // namespace

JobOutcome RunJob(const std::function<int()>& job, ProgressMode mode) {
  JobOutcome outcome;
  StdoutRelay relay;
  relay.Begin();
  ProgressDisplay display(mode, STDERR_FILENO);
  const auto relayed = [&](const std::string& text) {
    display.Clear();
    relay.WriteOut(text);
    display.Redraw();
  };

  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> finished{false};
  int result = 0;
  // The worker inherits the blocked signals, so the handler always runs here
  // and never interrupts a system call of the job.
  BlockInterrupts(true);
  std::thread worker([&] {
    result = job();
    finished.store(true, std::memory_order_release);
  });
  BlockInterrupts(false);

  int interruptsSeen = InterruptCount();
  while (!finished.load(std::memory_order_acquire)) {
    pollfd wait{relay.fd(), POLLIN, 0};
    poll(&wait, relay.fd() >= 0 ? 1 : 0, kPollMilliseconds);
    relay.Pump(relayed);

    const int interrupts = InterruptCount();
    if (interrupts > 0) {
      // Again on every round: a job clears the stop request when it starts,
      // so a Ctrl-C that came just before that must be repeated.
      StopExtractAndPackage();
    }
    if (interrupts != interruptsSeen) {
      display.Message(interruptsSeen == 0
                          ? "quorvex: stopping; waiting for the library to remove its "
                            "temporary files\n"
                          : "quorvex: still stopping; quorvex exits once the job has "
                            "cleaned up\n");
      interruptsSeen = interrupts;
    }

    long long done = 0;
    long long total = 0;
    const int phase = GetExtractAndPackageProgress(&done, &total);
    display.Update(phase, done, total);
  }
  worker.join();
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  display.Clear();
  relay.End([&](const std::string& text) { relay.WriteOut(text); });
  outcome.result = result;
  outcome.interrupts = InterruptCount();
  return outcome;
}

}  // namespace quorvex::cli
