#include "api/job_control.h"
#include "api/jobs.h"

namespace quorvex {

int PackageBackupJob(const char* sourceFolder, const char* backupPath, const char* androidVersion) {
  ClearStop();
  (void)sourceFolder;
  (void)backupPath;
  (void)androidVersion;
  return -1;
}

}  // namespace quorvex
