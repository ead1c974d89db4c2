// Job control through the exported functions.
#include <gtest/gtest.h>

#include "job/job_control.h"
#include "api/quorvex.h"

namespace {

TEST(JobControl, StopFlagIsSetByStopAndClearedByTheNextJob) {
  quorvex::ClearStop();
  StopExtractAndPackage();
  StopExtractAndPackage();
  EXPECT_TRUE(quorvex::StopRequested());
  // A job clears the request at its start, whatever it then returns.
  ExtractBackupFiles("/nonexistent/quorvex.ab", "/nonexistent/out", nullptr);
  EXPECT_FALSE(quorvex::StopRequested());
}

TEST(JobControl, NullArgumentsGiveMinusOne) {
  EXPECT_EQ(ExtractBackupFiles(nullptr, "out", nullptr), QUORVEX_ERROR);
  EXPECT_EQ(ExtractBackupFiles("x.ab", nullptr, nullptr), QUORVEX_ERROR);
  EXPECT_EQ(ExtractBackupFilesEx(nullptr, nullptr, nullptr, 0), QUORVEX_ERROR);
  EXPECT_EQ(PackageBackupFolderEx(nullptr, "x.ab", "5.0.1", nullptr), QUORVEX_ERROR);
  EXPECT_EQ(PackageBackupFolderEx("in", nullptr, "5.0.1", nullptr), QUORVEX_ERROR);
  EXPECT_EQ(PackageBackupFolderEx("in", "x.ab", nullptr, nullptr), QUORVEX_ERROR);
  EXPECT_EQ(PackageBackupFolder(nullptr, nullptr, reinterpret_cast<void*>(0x1)), QUORVEX_ERROR);
}

TEST(JobControl, ProgressIsIdleOutsideJobs) {
  long long done = 5, total = 5;
  EXPECT_EQ(GetExtractAndPackageProgress(&done, &total), QUORVEX_PHASE_IDLE);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(total, 0);
  quorvex::ProgressBegin(quorvex::Phase::Inflating, 100);
  quorvex::ProgressAdd(40);
  EXPECT_EQ(GetExtractAndPackageProgress(&done, nullptr), QUORVEX_PHASE_INFLATING);
  EXPECT_EQ(done, 40);
  quorvex::ProgressIdle();
  EXPECT_EQ(GetExtractAndPackageProgress(nullptr, &total), QUORVEX_PHASE_IDLE);
}

}  // namespace
