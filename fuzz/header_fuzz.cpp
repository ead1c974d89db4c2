// The backup header reader on arbitrary bytes, and the header writer with
// an arbitrary Android version string, read back.
#include <sstream>
#include <stdexcept>
#include <string>

#include "container/backup_header.h"
#include "container/version.h"
#include "fuzz_support.h"

namespace {

void ReadArbitraryHeader(const std::string& bytes) {
  std::istringstream in(bytes);
  quorvex::AndroidBackupFileInfo info;
  try {
    const std::int64_t end = quorvex::GetAndroidBackupFileInfo(in, info);
    if (end < -1 || end > static_cast<std::int64_t>(bytes.size())) {
      quorvex::fuzz::Fail("headerEnd outside the input: " + std::to_string(end));
    }
  } catch (const std::invalid_argument&) {
    // A format version or compressed line that is not a number.
  } catch (const std::out_of_range&) {
    // A number that does not fit.
  }
}

void WriteAndReadBack(const std::string& version) {
  std::ostringstream out;
  quorvex::WriteAndroidBackupHeader(out, version);
  const std::string header = out.str();
  std::istringstream in(header);
  quorvex::AndroidBackupFileInfo info;
  const std::int64_t end = quorvex::GetAndroidBackupFileInfo(in, info);
  if (!quorvex::IsAndroidBackupMagic(info.magic) || !info.compressed || info.encryption != "none" ||
      end != static_cast<std::int64_t>(header.size()) || info.formatVersion < 1 ||
      info.formatVersion > 3) {
    quorvex::fuzz::Fail("written header does not read back: " + header);
  }
  if (quorvex::GetBackupFormatVersion(version) != std::to_string(info.formatVersion)) {
    quorvex::fuzz::Fail("header format version differs from the version selection");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (quorvex::fuzz::SilenceStdout(), true);
  (void)quiet;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  ReadArbitraryHeader(bytes);
  // Version strings are short; a line of the input stands for one.
  WriteAndReadBack(bytes.substr(0, std::min<std::size_t>(bytes.find('\n'), 64)));
  return 0;
}
