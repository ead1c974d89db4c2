// The packaging job: archive the folder, write the header, deflate.
#include <fstream>
#include <string>
#include <vector>

#include "api/jobs.h"
#include "api/quorvex.h"
#include "api/temp_file.h"
#include "container/backup_header.h"
#include "container/zlib_stream.h"
#include "job/job_control.h"
#include "log/log.h"
#include "platform/platform.h"
#include "tar/tar_writer.h"

namespace quorvex {
namespace {

using logging::kDebug;
using logging::kInfo;

struct ProgressGuard {
  ~ProgressGuard() { ProgressIdle(); }
};

}  // namespace

int PackageBackupJob(const char* sourceFolder, const char* backupPath, const char* androidVersion) {
  ClearStop();
  ProgressGuard progress;
  if (sourceFolder == nullptr || backupPath == nullptr || androidVersion == nullptr)
    return QUORVEX_ERROR;
  const std::string backupName(backupPath);

  TempFile tarFile;
  int r;
  logging::Log(kInfo, "PackageToTar: begin");
  // The tar file must never be the backup being written, nor anything that
  // already exists beside it.
  if (tarFile.Create(platform::ReplaceExtension(backupName, ""), ".tar", backupName)) {
    // The walk never archives the job's own tar file (a backup written
    // inside the folder being packaged).
    std::vector<platform::FileIdentity> skip;
    platform::FileIdentity id;
    if (tarFile.Identity(id)) skip.push_back(id);
    std::ofstream tar;
    platform::OpenWriteEmpty(tar, tarFile.path());
    if (tar.is_open()) {
      r = PackageToTar(sourceFolder, tar, tarFile.path(), skip);
      tar.close();
      if (r == QUORVEX_OK && tar.fail()) r = QUORVEX_ERROR;
    } else {
      r = QUORVEX_ERROR;
    }
  } else {
    r = QUORVEX_ERROR;
  }
  logging::Log(kInfo, "PackageToTar: end");

  if (r == QUORVEX_OK) {
    std::ifstream tar;
    std::ofstream backup;
    platform::OpenRead(tar, tarFile.path());
    platform::OpenWrite(backup, backupName);
    if (!tar.is_open() || !backup.is_open()) {
      r = QUORVEX_ERROR;
    } else {
      logging::Log(kDebug, "WriteAndroidBackupHeader: begin");
      WriteAndroidBackupHeader(backup, androidVersion);
      logging::Log(kDebug, "WriteAndroidBackupHeader: end");

      logging::Log(kDebug, "GZipCompress: begin");
      r = GZipCompress(tar, backup);
      logging::Log(kDebug, "GZipCompress: end");
    }
    tar.close();
    backup.close();
    // A backup whose last bytes could not be written is no success.
    if (r == QUORVEX_OK && backup.fail()) r = QUORVEX_ERROR;
  }

  if (tarFile.created()) {
    tarFile.Remove();
  } else {
    logging::Log(kDebug, "remove_all: begin");
    logging::Log(kDebug, "remove_all: end(%s)", platform::ErrorMessage(std::error_code()).c_str());
  }
  return r;
}

}  // namespace quorvex
