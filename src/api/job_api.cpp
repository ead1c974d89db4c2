// The engine's job API. Placeholder exports until the engine is wired:
// every operation reports QUORVEX_JOB_INTERNAL.
#include <new>
#include <string>

#include "api/quorvex.h"

struct QuorvexJob {
  std::string message;
};

extern "C" {

QUORVEX_API QuorvexJob* QUORVEX_CALL QuorvexJobCreate(void) {
  return new (std::nothrow) QuorvexJob();
}
QUORVEX_API void QUORVEX_CALL QuorvexJobDestroy(QuorvexJob* job) { delete job; }
QUORVEX_API int QUORVEX_CALL QuorvexJobSetInt(QuorvexJob*, int, long long) {
  return QUORVEX_JOB_INVALID_ARGUMENT;
}
QUORVEX_API int QUORVEX_CALL QuorvexJobSetString(QuorvexJob*, int, const char*) {
  return QUORVEX_JOB_INVALID_ARGUMENT;
}
QUORVEX_API int QUORVEX_CALL QuorvexJobSetBytes(QuorvexJob*, int, const void*, size_t) {
  return QUORVEX_JOB_INVALID_ARGUMENT;
}
QUORVEX_API int QUORVEX_CALL QuorvexJobSetProgress(QuorvexJob*, QuorvexProgressFn, void*) {
  return QUORVEX_JOB_INVALID_ARGUMENT;
}
QUORVEX_API int QUORVEX_CALL QuorvexJobSetReader(QuorvexJob*, QuorvexReadFn, void*, long long) {
  return QUORVEX_JOB_INVALID_ARGUMENT;
}
QUORVEX_API int QUORVEX_CALL QuorvexJobSetWriter(QuorvexJob*, QuorvexWriteFn, void*) {
  return QUORVEX_JOB_INVALID_ARGUMENT;
}
QUORVEX_API int QUORVEX_CALL QuorvexJobSetEntryCallback(QuorvexJob*, QuorvexEntryFn, void*) {
  return QUORVEX_JOB_INVALID_ARGUMENT;
}
QUORVEX_API int QUORVEX_CALL QuorvexJobExtract(QuorvexJob*, const char*, const char*) {
  return QUORVEX_JOB_INTERNAL;
}
QUORVEX_API int QUORVEX_CALL QuorvexJobList(QuorvexJob*, const char*) {
  return QUORVEX_JOB_INTERNAL;
}
QUORVEX_API int QUORVEX_CALL QuorvexJobVerify(QuorvexJob*, const char*) {
  return QUORVEX_JOB_INTERNAL;
}
QUORVEX_API int QUORVEX_CALL QuorvexJobUnwrap(QuorvexJob*, const char*, const char*) {
  return QUORVEX_JOB_INTERNAL;
}
QUORVEX_API int QUORVEX_CALL QuorvexJobWrap(QuorvexJob*, const char*, const char*) {
  return QUORVEX_JOB_INTERNAL;
}
QUORVEX_API int QUORVEX_CALL QuorvexJobPackage(QuorvexJob*, const char*, const char*) {
  return QUORVEX_JOB_INTERNAL;
}
QUORVEX_API int QUORVEX_CALL QuorvexJobRewrap(QuorvexJob*, const char*, const char*) {
  return QUORVEX_JOB_INTERNAL;
}
QUORVEX_API int QUORVEX_CALL QuorvexJobMerge(QuorvexJob*, const char* const*, int, const char*) {
  return QUORVEX_JOB_INTERNAL;
}
QUORVEX_API void QUORVEX_CALL QuorvexJobCancel(QuorvexJob*) {}
QUORVEX_API const char* QUORVEX_CALL QuorvexJobMessage(const QuorvexJob* job) {
  return job ? job->message.c_str() : "";
}
QUORVEX_API long long QUORVEX_CALL QuorvexJobCounter(const QuorvexJob*, int) { return 0; }
QUORVEX_API int QUORVEX_CALL QuorvexJobInfo(QuorvexJob*, const char*, QuorvexBackupInfo*) {
  return QUORVEX_JOB_INTERNAL;
}
QUORVEX_API const char* QUORVEX_CALL QuorvexVersion(void) { return "1.0.1"; }
QUORVEX_API const char* QUORVEX_CALL QuorvexResultName(int) { return "unknown"; }

}  // extern "C"
