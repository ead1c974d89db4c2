#include "interrupts.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>

#include "quorvex.h"

namespace quorvex::cli {
namespace {

std::atomic<int> g_interrupts{0};
std::atomic<int> g_firstInterrupt{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free atomics");

extern "C" void OnInterrupt(int signal) {
  int none = 0;
  g_firstInterrupt.compare_exchange_strong(none, signal, std::memory_order_relaxed);
  g_interrupts.fetch_add(1, std::memory_order_relaxed);
  StopExtractAndPackage();
}

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void InstallInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int InterruptCount() { return g_interrupts.load(std::memory_order_relaxed); }
int FirstInterrupt() { return g_firstInterrupt.load(std::memory_order_relaxed); }

void BlockInterrupts(bool block) {
  const sigset_t set = InterruptSet();
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

}  // namespace quorvex::cli
