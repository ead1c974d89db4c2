// The library's two jobs as one process each, for the benchmark: bench/run
// times this program as a whole, like the peer pipelines it is compared
// with. It uses only the exported C interface, as a host application would.
//
//   quorvex_bench_driver extract BACKUP OUTPUT_FOLDER [PASSWORD]
//   quorvex_bench_driver package FOLDER BACKUP
//   quorvex_bench_driver probe WORK_FOLDER
//
// The exit status is 0 when the job returned 0, otherwise 1 with the job's
// result on standard error. probe packages and extracts a one-file folder
// and tells whether the jobs work at all.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "quorvex.h"

namespace {

int Report(const char* what, int result) {
  if (result != 0) std::fprintf(stderr, "%s: result %d\n", what, result);
  return result == 0 ? 0 : 1;
}

int Probe(const std::string& work) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(work) / "quorvex-probe";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root / "in" / "apps" / "p", ec);
  { std::ofstream(root / "in" / "apps" / "p" / "_manifest") << "probe\n"; }
  const std::string backup = (root / "probe.ab").string();
  const std::string out = (root / "out").string();
  int result = PackageBackupFolder((root / "in").string().c_str(), backup.c_str(), nullptr);
  if (result == 0) result = ExtractBackupFiles(backup.c_str(), out.c_str(), nullptr);
  if (result == 0 && !fs::is_regular_file(root / "out" / "apps" / "p" / "_manifest")) result = -1;
  fs::remove_all(root, ec);
  return Report("probe", result);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "extract") == 0 && argc <= 5) {
    return Report("ExtractBackupFiles",
                  ExtractBackupFiles(argv[2], argv[3], argc == 5 ? argv[4] : nullptr));
  }
  if (argc == 4 && std::strcmp(argv[1], "package") == 0) {
    return Report("PackageBackupFolder", PackageBackupFolder(argv[2], argv[3], nullptr));
  }
  if (argc == 3 && std::strcmp(argv[1], "probe") == 0) return Probe(argv[2]);
  std::fprintf(stderr,
               "usage: %s extract BACKUP OUTPUT_FOLDER [PASSWORD]\n"
               "       %s package FOLDER BACKUP\n"
               "       %s probe WORK_FOLDER\n",
               argv[0], argv[0], argv[0]);
  return 2;
}
