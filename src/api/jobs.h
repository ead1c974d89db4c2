// The library's two jobs, behind the exported functions.
#pragma once

namespace quorvex {

// Extraction of a backup file into a folder; flags as in quorvex.h.
int ExtractBackupJob(const char* backupPath, const char* outputFolder, const char* password,
                     unsigned int flags);

// Packaging of a folder into a new backup file.
int PackageBackupJob(const char* sourceFolder, const char* backupPath, const char* androidVersion);

// Requests a cancel of every engine operation (QuorvexJob*) running now, as
// QuorvexJobCancel does for one; one that starts later is not affected.
void CancelRunningEngineJobs() noexcept;

}  // namespace quorvex
