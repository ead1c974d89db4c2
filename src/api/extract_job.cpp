#include "api/job_control.h"
#include "api/jobs.h"

namespace quorvex {

int ExtractBackupJob(const char* backupPath, const char* outputFolder, const char* password,
                     unsigned int flags) {
  ClearStop();
  (void)backupPath;
  (void)outputFolder;
  (void)password;
  (void)flags;
  return -1;
}

}  // namespace quorvex
