// One tar entry of the exported jobs' reader and writer in memory, and the
// name rule that every way through the library shares. The header block
// itself is the codec's (tar_codec.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tar/tar_codec.h"

namespace quorvex {

struct TarEntry {
  std::string path;                // reader: the output path; writer: the source path
  std::uint64_t headerOffset = 0;  // reader: offset of the header block
  TarHeader header{};
  // The name and size that an extended header carries for this entry instead
  // of the ustar fields: the reader takes them from the pax records or GNU
  // long-name entry before the header; the writer sets them when the entry
  // needs a pax header (PutTarEntryFields).
  std::optional<std::string> extendedPath;
  std::optional<std::uint64_t> extendedSize;
  // Reader only: an extended header for this entry was too long to be
  // trusted (its name is unknown, so the entry is not written).
  bool extendedTooLong = false;
  // Reader only: a pax record for this entry does not frame (its length
  // runs past the data, for instance): its name and size are not known.
  bool extendedMalformed = false;
  // Reader only: the entry's data (or its block padding) runs past the end
  // of the archive; what is there is written, and the entry fails.
  bool truncated = false;
};

// Replaces every occurrence of pattern in text, left to right, without
// overlap; the search resumes after each inserted replacement. An empty
// pattern changes nothing.
void ReplaceAll(std::string& text, const std::string& pattern, const std::string& replacement);

// The data size in the header's size field by the exported jobs' rule
// (kExportedTarRules): octal digits after optional leading blanks, up to
// the first byte that is not one (NUL or blank), read from the first 11
// bytes of the field; or, when the high bit of the field's first byte is
// set, the field as a big-endian base-256 number (values that do not fit 64
// bits, negative ones included, read as the largest 64-bit value).
std::uint64_t ParseTarSize(const TarHeader& header);

// The entry's data size: the extended size when there is one, otherwise
// ParseTarSize of the header.
std::uint64_t EntryDataSize(const TarEntry& entry);

// The bytes that stand on disk for a colon in an archive name.
constexpr const char* kColonToken = "$&1$&";

}  // namespace quorvex
