/* Sends the quorvex tool a console control event while it works, the way
 * Ctrl-Break at a console does, and reports how it ended:
 *
 *   ctrl_host.exe TOOL ARGUMENTS...
 *
 * The host takes a console (a hidden one when it has none), starts TOOL in a
 * process group of its own on that console, waits until the tool has begun
 * (its output folder, the last argument, exists), sends CTRL_BREAK_EVENT to
 * the group and prints "ctrl host: tool status N" with the tool's exit
 * status. It exits 0 when the tool ended within the time allowed, 1
 * otherwise. tests/windows/cli_windows_test.py checks the status. */
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

static int Fail(const char* what) {
  printf("ctrl host: %s failed (error %lu)\n", what, (unsigned long)GetLastError());
  return 1;
}

/* One argument of a command line, quoted as CommandLineToArgvW reads it. */
static void Append(wchar_t* line, size_t size, const wchar_t* arg) {
  size_t n = wcslen(line);
  if (n && n + 1 < size) line[n++] = L' ';
  if (n + 1 < size) line[n++] = L'"';
  for (const wchar_t* p = arg; *p && n + 3 < size; ++p) {
    if (*p == L'"') line[n++] = L'\\';
    line[n++] = *p;
  }
  if (n + 1 < size) line[n++] = L'"';
  line[n] = 0;
}

int wmain(int argc, wchar_t** argv) {
  static wchar_t line[32768];
  STARTUPINFOW si;
  PROCESS_INFORMATION pi;
  DWORD status = 0;
  int i;
  if (argc < 3) {
    printf("usage: ctrl_host TOOL ARGUMENTS... OUTDIR\n");
    return 2;
  }
  /* The console the host was started with (Wine gives one to a program on
   * a terminal), else a new one. ERROR_ACCESS_DENIED: it has one. */
  if (!AllocConsole() && GetLastError() != ERROR_ACCESS_DENIED) return Fail("AllocConsole");
  for (i = 1; i < argc; ++i) Append(line, sizeof line / sizeof line[0], argv[i]);
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  if (!CreateProcessW(NULL, line, NULL, NULL, FALSE, CREATE_NEW_PROCESS_GROUP, NULL, NULL, &si,
                      &pi))
    return Fail("CreateProcessW");
  /* The tool has begun its job once the output folder is there. */
  for (i = 0; i < 600 && GetFileAttributesW(argv[argc - 1]) == INVALID_FILE_ATTRIBUTES; ++i) {
    if (WaitForSingleObject(pi.hProcess, 50) == WAIT_OBJECT_0) break;
  }
  Sleep(200);
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pi.dwProcessId))
    return Fail("GenerateConsoleCtrlEvent");
  if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 99);
    printf("ctrl host: the tool did not end within 60 s of the event\n");
    return 1;
  }
  GetExitCodeProcess(pi.hProcess, &status);
  printf("ctrl host: tool status %lu\n", (unsigned long)status);
  fflush(stdout);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return 0;
}
