// Stop requests on Windows: the console's control handler, which the
// system runs on a thread of its own. Ctrl-C and Ctrl-Break count as
// SIGINT, the closing of the console (and the end of the session) as
// SIGHUP.
#include <windows.h>

#include <thread>

#include "interrupts.h"

namespace quorvex::cli {
namespace {

HANDLE g_wake = nullptr;
// The system ends the process once the handler of a closing console
// returns, and at the latest after five seconds: the handler waits this
// long for the job to end and the tool to exit.
constexpr DWORD kClosingWaitMilliseconds = 4500;

BOOL WINAPI OnControl(DWORD event) {
  const bool key = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
  NoteInterrupt(key ? kSignalInterrupt : kSignalHangUp);
  SetEvent(g_wake);
  if (!key) {
    // The tool's exit ends this thread with the process.
    for (DWORD waited = 0; waited < kClosingWaitMilliseconds; waited += 50) Sleep(50);
  }
  return TRUE;
}

// Cancels the registered job after each request, and again every 100 ms
// while one is pending: an operation clears its cancel request when it
// starts, so a request that came just before that must be repeated.
void Watch() {
  for (;;) {
    WaitForSingleObject(g_wake, 100);
    if (InterruptCount() == 0) continue;
    CancelRegisteredJob();
  }
}

}  // namespace

void InstallSignalHandling() {
  if (g_wake != nullptr) return;
  g_wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (g_wake == nullptr) return;
  std::thread(Watch).detach();
  // As on POSIX, where the handlers replace an inherited SIG_IGN: Ctrl-C is
  // taken also when the parent started the tool with it ignored.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(&OnControl, TRUE);
}

}  // namespace quorvex::cli
