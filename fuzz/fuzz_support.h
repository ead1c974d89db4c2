// What the fuzz targets share: a private scratch folder, quiet standard
// output, and the replay entry point of the builds without libFuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace quorvex::fuzz {

// A folder of this process's own under the temporary folder, created on
// first use and removed when the process exits normally.
const std::filesystem::path& ScratchDir();

// Removes everything inside folder, leaving the folder itself.
void ClearFolder(const std::filesystem::path& folder);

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
