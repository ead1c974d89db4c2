/* A Windows host of Quorvex.dll, as an application would be: it loads the
 * library with LoadLibrary, looks up every export by its plain name with
 * GetProcAddress, declares each one cdecl itself, and runs a packaging and
 * extractions (plain and encrypted) on the paths it is given.
 *
 * The arguments are read as UTF-16 from the command line and handed to the
 * library as UTF-8, so that non-ASCII names reach it whatever the ANSI code
 * page is:
 *   dll_host DLL LOGFOLDER SOURCE BACKUP OUT REPACKED ENCRYPTED ENCOUT PASSWORD
 * Prints one line per step and "dll host: all steps passed" at the end;
 * exits 1 when a step gave an unexpected result. tests/windows/dll_host_test.py
 * makes the inputs and checks the outputs. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
/* shellapi.h needs windows.h first. */
#include <shellapi.h>

#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int(__cdecl* ExtractBackupFilesFn)(const char*, const char*, const char*);
typedef int(__cdecl* ExtractBackupFilesExFn)(const char*, const char*, const char*, unsigned int);
typedef int(__cdecl* PackageBackupFolderExFn)(const char*, const char*, const char*, void*);
typedef int(__cdecl* PackageBackupFolderFn)(const char*, const char*, void*);
typedef void(__cdecl* StopExtractAndPackageFn)(void);
typedef int(__cdecl* GetExtractAndPackageProgressFn)(long long*, long long*);
typedef void(__cdecl* InitExtractPackageDllFn)(const char*, const char*);
typedef bool(__cdecl* InitLogFn)(const char*, const char*);
typedef void(__cdecl* LogFn)(int, const char*, ...);
typedef void(__cdecl* UninitLogFn)(void);

static int failures = 0;

static void expect_code(const char* step, int actual, int expected) {
  if (actual == expected) {
    printf("ok: %s = %d\n", step, actual);
  } else {
    printf("FAILED: %s = %d, expected %d\n", step, actual, expected);
    ++failures;
  }
  fflush(stdout);
}

static char* to_utf8(const wchar_t* text) {
  const int size =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, NULL, 0, NULL, NULL);
  char* utf8 = size > 0 ? (char*)malloc((size_t)size) : NULL;
  if (utf8 == NULL || WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, utf8, size, NULL,
                                          NULL) != size) {
    fprintf(stderr, "an argument cannot be converted to UTF-8\n");
    exit(2);
  }
  return utf8;
}

static char* joined(const char* folder, const char* suffix) {
  char* text = (char*)malloc(strlen(folder) + strlen(suffix) + 1);
  if (text == NULL) exit(2);
  strcpy(text, folder);
  strcat(text, suffix);
  return text;
}

/* void (*)(void) is C's generic function pointer: casts through it are
 * deliberate. */
typedef void (*AnyFunction)(void);

static AnyFunction lookup(HMODULE library, const char* name) {
  AnyFunction function = (AnyFunction)GetProcAddress(library, name);
  if (function == NULL) {
    printf("FAILED: GetProcAddress(%s): error %lu\n", name, (unsigned long)GetLastError());
    ++failures;
  }
  return function;
}

int main(void) {
  int argc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (wargv == NULL || argc != 10) {
    fprintf(stderr,
            "usage: dll_host DLL LOGFOLDER SOURCE BACKUP OUT REPACKED ENCRYPTED ENCOUT PASSWORD\n");
    return 2;
  }
  const char* logFolder = to_utf8(wargv[2]);
  const char* source = to_utf8(wargv[3]);
  const char* backup = to_utf8(wargv[4]);
  const char* out = to_utf8(wargv[5]);
  const char* repacked = to_utf8(wargv[6]);
  const char* encrypted = to_utf8(wargv[7]);
  const char* encOut = to_utf8(wargv[8]);
  const char* password = to_utf8(wargv[9]);

  HMODULE library = LoadLibraryW(wargv[1]);
  if (library == NULL) {
    printf("FAILED: LoadLibrary: error %lu\n", (unsigned long)GetLastError());
    return 1;
  }
  ExtractBackupFilesFn extract = (ExtractBackupFilesFn)lookup(library, "ExtractBackupFiles");
  ExtractBackupFilesExFn extractEx =
      (ExtractBackupFilesExFn)lookup(library, "ExtractBackupFilesEx");
  GetExtractAndPackageProgressFn progress =
      (GetExtractAndPackageProgressFn)lookup(library, "GetExtractAndPackageProgress");
  InitExtractPackageDllFn initDll =
      (InitExtractPackageDllFn)lookup(library, "InitExtractPackageDll");
  InitLogFn initLog = (InitLogFn)lookup(library, "InitLog");
  LogFn logLine = (LogFn)lookup(library, "Log");
  PackageBackupFolderFn package = (PackageBackupFolderFn)lookup(library, "PackageBackupFolder");
  PackageBackupFolderExFn packageEx =
      (PackageBackupFolderExFn)lookup(library, "PackageBackupFolderEx");
  StopExtractAndPackageFn stop = (StopExtractAndPackageFn)lookup(library, "StopExtractAndPackage");
  UninitLogFn uninitLog = (UninitLogFn)lookup(library, "UninitLog");
  if (failures != 0) return 1;
  printf("ok: LoadLibrary and GetProcAddress of the 10 exports\n");

  initDll(logFolder, logFolder);
  expect_code("InitLog(NULL, ...)", initLog(NULL, logFolder), false);
  logLine(1, "dll host: %s %d",
          "\xC3\xBCnic\xC3\xB8"
          "de \xE6\x97\xA5\xE6\x9C\xAC",
          42);

  expect_code("PackageBackupFolderEx(source, backup, \"5.0.1\")",
              packageEx(source, backup, "5.0.1", NULL), 0);
  expect_code("ExtractBackupFiles(backup, out, NULL)", extract(backup, out, NULL), 0);
  expect_code("PackageBackupFolder(out, repacked)", package(out, repacked, (void*)1), 0);

  char* wrongOut = joined(encOut, "-wrong");
  char* noPasswordOut = joined(encOut, "-none");
  expect_code("ExtractBackupFiles(encrypted, wrong password)",
              extract(encrypted, wrongOut, "wrong"), -3);
  expect_code("ExtractBackupFiles(encrypted, NULL password)",
              extract(encrypted, noPasswordOut, NULL), -2);
  /* A stop requested between jobs is cleared by the next one. */
  stop();
  expect_code("ExtractBackupFilesEx(encrypted, password) after a stop",
              extractEx(encrypted, encOut, password, 0), 0);

  long long done = -1, total = -1;
  expect_code("GetExtractAndPackageProgress", progress(&done, &total), 0);
  expect_code("progress done", (int)done, 0);

  uninitLog();
  FreeLibrary(library);
  if (failures != 0) {
    printf("dll host: %d steps failed\n", failures);
    return 1;
  }
  printf("dll host: all steps passed\n");
  return 0;
}
