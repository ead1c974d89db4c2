/* A host of the job API as the Python binding drives it through ctypes: the
 * library loaded at run time by its full path (LoadLibraryW, as
 * ctypes.CDLL(path)), each function looked up by name, declared here with
 * the same types as python/quorvex/_native.py gives ctypes, and no header of
 * the library used:
 *
 *   job_host.exe Quorvex.dll FOLDER BACKUP OUTDIR
 *
 * packages FOLDER into BACKUP with a progress callback and a level option,
 * lists BACKUP through the entry callback, extracts BACKUP's bytes from
 * memory through a reader callback into OUTDIR, and checks a refused
 * call's result code and message. Paths are UTF-8, as the binding passes
 * them. Prints "job host: ok" when every step gave what it should. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
  long long inputDone, inputTotal, entriesDone, bytesWritten;
  const char* currentPath;
} Progress;
typedef struct {
  const char* path;
  int type;
  long long size;
  unsigned int mode;
  long long mtime;
  const char *package, *domain, *linkTarget;
} Entry;
typedef int(__cdecl* ProgressFn)(void*, const Progress*);
typedef long long(__cdecl* ReadFn)(void*, void*, size_t);
typedef int(__cdecl* EntryFn)(void*, const Entry*);

typedef void*(__cdecl* CreateFn)(void);
typedef void(__cdecl* DestroyFn)(void*);
typedef int(__cdecl* SetIntFn)(void*, int, long long);
typedef int(__cdecl* SetProgressFn)(void*, ProgressFn, void*);
typedef int(__cdecl* SetReaderFn)(void*, ReadFn, void*, long long);
typedef int(__cdecl* SetEntryFn)(void*, EntryFn, void*);
typedef int(__cdecl* TwoPathsFn)(void*, const char*, const char*);
typedef int(__cdecl* OnePathFn)(void*, const char*);
typedef const char*(__cdecl* MessageFn)(const void*);

enum { kOptLevel = 25, kInvalidArgument = -12 };

static int failures = 0;
static void Check(int ok, const char* what) {
  if (!ok) {
    printf("FAILED: %s\n", what);
    ++failures;
  }
}

/* void (*)(void) is C's generic function pointer: casts through it are
 * deliberate. */
typedef void (*AnyFunction)(void);

static AnyFunction Find(HMODULE lib, const char* name) {
  AnyFunction f = (AnyFunction)GetProcAddress(lib, name);
  if (!f) {
    printf("FAILED: GetProcAddress(%s)\n", name);
    exit(1);
  }
  return f;
}

static int __cdecl OnProgress(void* ctx, const Progress* p) {
  long long* calls = (long long*)ctx;
  ++*calls;
  return p->inputDone >= 0 ? 0 : 1;
}

static int __cdecl OnEntry(void* ctx, const Entry* e) {
  int* files = (int*)ctx;
  if (e->type == 0 && strcmp(e->package, "com.example") == 0) ++*files;
  return 0;
}

typedef struct {
  const char* data;
  long long size, at;
} Memory;
static long long __cdecl OnRead(void* ctx, void* buffer, size_t size) {
  Memory* m = (Memory*)ctx;
  long long n = m->size - m->at;
  if (n > (long long)size) n = (long long)size;
  memcpy(buffer, m->data + m->at, (size_t)n);
  m->at += n;
  return n;
}

static char* Utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, NULL, 0, NULL, NULL);
  char* s = (char*)malloc((size_t)n);
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s, n, NULL, NULL);
  return s;
}

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) {
    printf("usage: job_host Quorvex.dll FOLDER BACKUP OUTDIR\n");
    return 2;
  }
  HMODULE lib = LoadLibraryW(argv[1]);
  if (!lib) {
    printf("FAILED: LoadLibraryW: error %lu\n", (unsigned long)GetLastError());
    return 1;
  }
  CreateFn create = (CreateFn)Find(lib, "QuorvexJobCreate");
  DestroyFn destroy = (DestroyFn)Find(lib, "QuorvexJobDestroy");
  SetIntFn set_int = (SetIntFn)Find(lib, "QuorvexJobSetInt");
  SetProgressFn set_progress = (SetProgressFn)Find(lib, "QuorvexJobSetProgress");
  SetReaderFn set_reader = (SetReaderFn)Find(lib, "QuorvexJobSetReader");
  SetEntryFn set_entry = (SetEntryFn)Find(lib, "QuorvexJobSetEntryCallback");
  TwoPathsFn package = (TwoPathsFn)Find(lib, "QuorvexJobPackage");
  TwoPathsFn extract = (TwoPathsFn)Find(lib, "QuorvexJobExtract");
  OnePathFn list = (OnePathFn)Find(lib, "QuorvexJobList");
  MessageFn message = (MessageFn)Find(lib, "QuorvexJobMessage");
  char* folder = Utf8(argv[2]);
  char* backup = Utf8(argv[3]);
  char* outdir = Utf8(argv[4]);

  long long calls = 0;
  void* job = create();
  Check(job != NULL, "QuorvexJobCreate");
  Check(set_int(job, kOptLevel, 9) == 0, "QuorvexJobSetInt(level 9)");
  Check(set_int(job, kOptLevel, 10) == kInvalidArgument, "level 10 is refused");
  Check(set_progress(job, OnProgress, &calls) == 0, "QuorvexJobSetProgress");
  int code = package(job, folder, backup);
  if (code != 0) printf("package: %d %s\n", code, message(job));
  Check(code == 0, "QuorvexJobPackage");
  Check(calls > 0, "the progress callback was called");
  destroy(job);

  int files = 0;
  job = create();
  Check(set_entry(job, OnEntry, &files) == 0, "QuorvexJobSetEntryCallback");
  Check(list(job, backup) == 0, "QuorvexJobList");
  Check(files == 2, "two files of com.example listed");
  destroy(job);

  HANDLE h = CreateFileW(argv[3], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  LARGE_INTEGER size;
  Check(h != INVALID_HANDLE_VALUE && GetFileSizeEx(h, &size), "the backup opens");
  Memory m = {NULL, size.QuadPart, 0};
  m.data = (const char*)malloc((size_t)size.QuadPart);
  DWORD got = 0;
  Check(ReadFile(h, (void*)m.data, (DWORD)size.QuadPart, &got, NULL) && got == size.QuadPart,
        "the backup reads");
  CloseHandle(h);
  job = create();
  Check(set_reader(job, OnRead, &m, m.size) == 0, "QuorvexJobSetReader");
  code = extract(job, NULL, outdir);
  if (code != 0) printf("extract: %d %s\n", code, message(job));
  Check(code == 0, "QuorvexJobExtract from the reader");
  destroy(job);

  job = create();
  code = extract(job, backup, "");
  Check(code < 0 && message(job)[0] != 0, "an empty output folder: a result code and a message");
  destroy(job);

  if (failures) return 1;
  printf("job host: ok\n");
  return 0;
}
