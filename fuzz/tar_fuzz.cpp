// The tar reader on arbitrary bytes: the header scan on a memory stream,
// then a whole unpacking of the bytes as a tar file into a scratch folder.
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "extract/tar_extract.h"
#include "fuzz_support.h"
#include "tar/tar_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  std::istringstream memory(bytes);
  std::vector<quorvex::TarEntry> entries;
  quorvex::ReadTarHeaders(memory, entries);
  for (const quorvex::TarEntry& e : entries) {
    if (e.headerOffset % quorvex::kTarBlockSize != 0 || e.headerOffset >= size) {
      quorvex::fuzz::Fail("entry header outside the archive at " + std::to_string(e.headerOffset));
    }
  }

  const fs::path& root = quorvex::fuzz::ScratchDir();
  quorvex::fuzz::ClearFolder(root);
  const fs::path tar = root / "in.tar";
  quorvex::fuzz::WriteInput(tar, data, size);
  int result = 0;
  try {
    result = quorvex::ExtractTar(tar.string(), (root / "out").string());
  } catch (const std::exception&) {
    // A folder that cannot be created or a name that is not UTF-8 leaves
    // ExtractTar as an exception by contract.
  }
  if (result != 0 && result != -1) quorvex::fuzz::Fail("ExtractTar gave " + std::to_string(result));
  // Whatever the names, nothing may land beside the output folder.
  const std::string names = quorvex::fuzz::ListNames(root);
  if (names != "in.tar" && names != "in.tar out") {
    quorvex::fuzz::Fail("written outside the output folder: " + names);
  }
  return 0;
}
