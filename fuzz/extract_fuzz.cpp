// A whole extraction of arbitrary bytes as a backup file, through the
// exported interface, with a fixed password. Odd-sized inputs also take the
// option for uncompressed bodies, so both ways through the job are reached.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "quorvex.h"

namespace {

// Key derivation costs time linear in the rounds line (the seventh line of
// an encrypted backup); inputs that ask for more than a device uses are
// skipped rather than reported as timeouts.
constexpr long kMaxRounds = 20000;

bool TooManyRounds(const std::string& bytes) {
  std::size_t pos = 0;
  for (int line = 0; line < 6; ++line) {
    pos = bytes.find('\n', pos);
    if (pos == std::string::npos) return false;
    ++pos;
  }
  const std::string rounds = bytes.substr(pos, 16);
  return std::strtol(rounds.c_str(), nullptr, 10) > kMaxRounds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  static const bool quiet = (quorvex::fuzz::SilenceStdout(), true);
  (void)quiet;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (TooManyRounds(bytes)) return 0;

  const fs::path& root = quorvex::fuzz::ScratchDir();
  quorvex::fuzz::ClearFolder(root);
  const fs::path backup = root / "x.ab";
  quorvex::fuzz::WriteInput(backup, data, size);
  const unsigned flags = size % 2 ? QUORVEX_EXTRACT_UNCOMPRESSED : 0u;
  const int result =
      ExtractBackupFilesEx(backup.string().c_str(), (root / "out").string().c_str(), "fuzz", flags);
  if (result > 0 || result < -3) {
    quorvex::fuzz::Fail("ExtractBackupFilesEx gave " + std::to_string(result));
  }
  // Every temporary file is gone on every way out, and nothing lands beside
  // the output folder but the backup itself.
  const std::string names = quorvex::fuzz::ListNames(root);
  if (names != "x.ab" && names != "out x.ab") {
    quorvex::fuzz::Fail("left beside the backup: " + names);
  }
  return 0;
}
