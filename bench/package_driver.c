/* The engine's writing operations as one process each, for bench/run-package,
 * through the exported job API only, as a host would call them:
 *
 *   quorvex_package_driver package FOLDER BACKUP [options]
 *   quorvex_package_driver wrap TAR BACKUP [options]
 *   quorvex_package_driver rewrap IN OUT [options]
 *
 * options: --level N, --threads N, --password P (output), --in-password P,
 * --format-version N, --stored. Exit status 0 on success, otherwise 1 with
 * the result and message on standard error.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quorvex.h"

static int Fail(QuorvexJob* job, const char* what, int code) {
  fprintf(stderr, "%s: %s (%d): %s\n", what, QuorvexResultName(code), code, QuorvexJobMessage(job));
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s package|wrap|rewrap IN OUT [options]\n", argv[0]);
    return 2;
  }
  QuorvexJob* job = QuorvexJobCreate();
  if (job == NULL) return 1;
  for (int i = 4; i < argc; ++i) {
    const char* o = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : NULL;
    int r = QUORVEX_JOB_OK;
    if (strcmp(o, "--stored") == 0) {
      r = QuorvexJobSetInt(job, QUORVEX_OPT_COMPRESS, 0);
    } else if (v == NULL) {
      fprintf(stderr, "%s needs a value\n", o);
      return 2;
    } else if (strcmp(o, "--level") == 0) {
      r = QuorvexJobSetInt(job, QUORVEX_OPT_LEVEL, atoll(v));
      ++i;
    } else if (strcmp(o, "--threads") == 0) {
      r = QuorvexJobSetInt(job, QUORVEX_OPT_THREADS, atoll(v));
      ++i;
    } else if (strcmp(o, "--format-version") == 0) {
      r = QuorvexJobSetInt(job, QUORVEX_OPT_FORMAT_VERSION, atoll(v));
      ++i;
    } else if (strcmp(o, "--password") == 0) {
      r = QuorvexJobSetBytes(job, QUORVEX_OPT_OUTPUT_PASSWORD, v, strlen(v));
      ++i;
    } else if (strcmp(o, "--in-password") == 0) {
      r = QuorvexJobSetBytes(job, QUORVEX_OPT_PASSWORD, v, strlen(v));
      ++i;
    } else {
      fprintf(stderr, "unknown option %s\n", o);
      return 2;
    }
    if (r != QUORVEX_JOB_OK) return Fail(job, o, r);
  }
  int r;
  if (strcmp(argv[1], "package") == 0) {
    r = QuorvexJobPackage(job, argv[2], argv[3]);
  } else if (strcmp(argv[1], "wrap") == 0) {
    r = QuorvexJobWrap(job, argv[2], argv[3]);
  } else if (strcmp(argv[1], "rewrap") == 0) {
    r = QuorvexJobRewrap(job, argv[2], argv[3]);
  } else {
    fprintf(stderr, "unknown operation %s\n", argv[1]);
    return 2;
  }
  const int status = r == QUORVEX_JOB_OK ? 0 : Fail(job, argv[1], r);
  QuorvexJobDestroy(job);
  return status;
}
