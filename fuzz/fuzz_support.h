// What the fuzz targets share: a private scratch folder, quiet standard
// output, and the replay entry point of the builds without libFuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "stream/stream.h"

namespace quorvex::fuzz {

// A folder of this process's own under the temporary folder, created on
// first use and removed when the process exits normally.
const std::filesystem::path& ScratchDir();

// Removes everything inside folder, leaving the folder itself. Folders
// left without permissions at any depth are made accessible first; aborts
// when something stays, since the next input would then see it.
void ClearFolder(const std::filesystem::path& folder);

// What a tree holds, every depth: regular files, folders and anything
// else (links, devices, sockets), and the bytes of the regular files.
struct TreeCensus {
  std::size_t files = 0;
  std::size_t folders = 0;
  std::size_t others = 0;
  std::uint64_t fileBytes = 0;
  std::string firstOther;  // path of the first "other" met
};
TreeCensus Census(const std::filesystem::path& folder);

// A source over bytes in memory that hands them on in reads of varying
// length: the pattern's bytes, in turn, cap each read (0: no cap), so that
// stages see short reads and reads across their buffers. An empty pattern
// hands on as much as asked.
class MemorySource : public stream::Source {
 public:
  MemorySource(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t> pattern = {});
  std::size_t Read(std::uint8_t* buffer, std::size_t size) override;
  // Bytes handed on so far.
  std::size_t consumed() const { return pos_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::vector<std::uint8_t> pattern_;
  std::size_t turn_ = 0;
};

// The names directly inside folder (empty when it does not exist).
std::string ListNames(const std::filesystem::path& folder);

// Writes bytes to path, truncating; aborts when that fails, since a target
// that cannot set up its input tests nothing.
void WriteInput(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size);

// Sends this process's standard output to /dev/null: the library prints
// messages there for malformed backups, which would flood the fuzzer's log.
void SilenceStdout();

// Aborts with a message on standard error; what the fuzzer reports as a
// crash.
[[noreturn]] void Fail(const std::string& what);

}  // namespace quorvex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
