// Stop signals on POSIX systems. The handler records the signal and wakes
// the watcher through a pipe (both async-signal-safe).
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <thread>

#include "interrupts.h"

namespace quorvex::cli {
namespace {

int g_wake[2] = {-1, -1};

extern "C" void OnStopSignal(int signal) {
  const int savedErrno = errno;
  NoteInterrupt(signal);
  const char byte = 1;
  (void)!write(g_wake[1], &byte, 1);
  errno = savedErrno;
}

// Cancels the registered job after each signal, and again every 100 ms while
// a signal is pending: an operation clears its cancel request when it starts,
// so a request that came just before that must be repeated.
void Watch() {
  for (;;) {
    pollfd wait{g_wake[0], POLLIN, 0};
    if (poll(&wait, 1, 100) > 0) {
      char bytes[64];
      (void)!read(g_wake[0], bytes, sizeof bytes);
    }
    if (InterruptCount() == 0) continue;
    CancelRegisteredJob();
  }
}

}  // namespace

void InstallSignalHandling() {
  if (g_wake[0] >= 0) return;
  if (pipe(g_wake) != 0) return;
  for (int fd : g_wake) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);

  // The watcher takes no signal itself, so a handler that interrupts a
  // system call always does so on a thread that expects it.
  sigset_t all;
  sigfillset(&all);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  std::thread(Watch).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &stop, nullptr);
}

static_assert(SIGHUP == kSignalHangUp && SIGINT == kSignalInterrupt,
              "the Windows stop requests count as these signals");

}  // namespace quorvex::cli
