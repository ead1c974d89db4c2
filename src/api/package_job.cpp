// The packaging job: archive the folder, write the header, deflate.
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "api/jobs.h"
#include "api/quorvex.h"
#include "api/temp_file.h"
#include "container/header_lines.h"
#include "container/zlib_stream.h"
#include "job/job_control.h"
#include "log/log.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "tar/tar_writer.h"

namespace quorvex {
namespace {

using logging::kDebug;
using logging::kError;
using logging::kInfo;

struct ProgressGuard {
  ~ProgressGuard() { ProgressIdle(); }
};

// Writes the header and the deflated tar file as the backup at backupName.
// The backup is written under a temporary name beside it and renamed over
// it only when everything was written and synced; on every other way out an
// existing backup stays as it was and the partial file is removed.
int WriteBackup(platform::File& tarFile, const std::string& backupName,
                const char* androidVersion) {
  std::error_code ec;
  platform::AtomicFile output;
  // The tar file is read from its start through a fresh buffer.
  if (!tarFile.Seek(0, ec) || !output.Open(backupName, ec)) {
    logging::Log(kError, "PackageBackupFolder: cannot write %s: %s", backupName.c_str(),
                 ec.message().c_str());
    return QUORVEX_ERROR;
  }
  int r = QUORVEX_ERROR;
  {
    platform::FileStreamBuf tarBuffer(tarFile);
    std::istream tar(&tarBuffer);
    platform::FileStreamBuf backupBuffer(*output.file());
    std::ostream backup(&backupBuffer);

    logging::Log(kDebug, "WriteAndroidBackupHeader: begin");
    WriteAndroidBackupHeader(backup, androidVersion);
    logging::Log(kDebug, "WriteAndroidBackupHeader: end");

    logging::Log(kDebug, "GZipCompress: begin");
    r = GZipCompress(tar, backup);
    logging::Log(kDebug, "GZipCompress: end");
    // A backup whose last bytes could not be written is no success.
    backup.flush();
    if (r == QUORVEX_OK && (!backup || backupBuffer.error())) r = QUORVEX_ERROR;
    if (r == QUORVEX_OK && (tarBuffer.error())) r = QUORVEX_ERROR;
  }
  if (r != QUORVEX_OK) {
    output.Discard();
    return r;
  }
  if (!output.Commit(true, ec)) {
    logging::Log(kError, "PackageBackupFolder: cannot write %s: %s", backupName.c_str(),
                 ec.message().c_str());
    return QUORVEX_ERROR;
  }
  return QUORVEX_OK;
}

}  // namespace

int PackageBackupJob(const char* sourceFolder, const char* backupPath, const char* androidVersion) {
  ClearStop();
  ProgressGuard progress;
  if (sourceFolder == nullptr || backupPath == nullptr || androidVersion == nullptr)
    return QUORVEX_ERROR;
  const std::string backupName(backupPath);

  TempFile tarFile;
  int r = QUORVEX_ERROR;
  logging::Log(kInfo, "PackageToTar: begin");
  // The tar file must never be the backup being written, nor anything that
  // already exists beside it. It is used only through the handle its
  // creation returned.
  if (tarFile.Create(platform::ReplaceExtension(backupName, ""), ".tar", backupName)) {
    // The walk never archives the job's own tar file (a backup written
    // inside the folder being packaged).
    std::vector<platform::FileIdentity> skip;
    platform::FileIdentity id;
    if (tarFile.Identity(id)) skip.push_back(id);
    platform::FileStreamBuf tarBuffer(*tarFile.file());
    std::ostream tar(&tarBuffer);
    r = PackageToTar(sourceFolder, tar, tarFile.path(), skip);
    if (r == QUORVEX_OK && (!tar || tarBuffer.error())) r = QUORVEX_ERROR;
  }
  logging::Log(kInfo, "PackageToTar: end");

  if (r == QUORVEX_OK) r = WriteBackup(*tarFile.file(), backupName, androidVersion);

  if (tarFile.created()) {
    tarFile.Remove();
  } else {
    logging::Log(kDebug, "remove_all: begin");
    logging::Log(kDebug, "remove_all: end(%s)", platform::ErrorMessage(std::error_code()).c_str());
  }
  return r;
}

}  // namespace quorvex
