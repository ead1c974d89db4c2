// One tar entry in memory, and the helpers that the reader and the writer
// share.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace quorvex {

constexpr std::size_t kTarBlockSize = 512;

struct TarEntry {
  std::string path;               // reader: the output path; writer: the source path
  std::uint64_t headerOffset = 0;  // reader: offset of the header block
  std::array<char, kTarBlockSize> header{};
};

// Replaces every occurrence of pattern in text, left to right, without
// overlap; the search resumes after each inserted replacement.
void ReplaceAll(std::string& text, const std::string& pattern, const std::string& replacement);

// The entry's data size from header bytes 124..135.
std::uint64_t ParseTarSize(const std::array<char, kTarBlockSize>& header);

// The bytes that stand on disk for a colon in an archive name.
constexpr const char* kColonToken = "$&1$&";

}  // namespace quorvex
