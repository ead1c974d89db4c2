// One tar entry in memory, the header block layout, and the helpers that the
// reader and the writer share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvex {

constexpr std::size_t kTarBlockSize = 512;

// Offsets and lengths of the ustar header fields used here.
constexpr std::size_t kTarNameOffset = 0;
constexpr std::size_t kTarNameLength = 100;
constexpr std::size_t kTarModeOffset = 100;
constexpr std::size_t kTarSizeOffset = 124;
constexpr std::size_t kTarSizeLength = 12;
constexpr std::size_t kTarChecksumOffset = 148;
constexpr std::size_t kTarChecksumLength = 8;
constexpr std::size_t kTarTypeflagOffset = 156;
constexpr std::size_t kTarMagicOffset = 257;
constexpr std::size_t kTarVersionOffset = 263;
constexpr std::size_t kTarPrefixOffset = 345;
constexpr std::size_t kTarPrefixLength = 155;

// Typeflags with a meaning of their own here; any other is a regular file.
constexpr char kTarTypeFolder = '5';
constexpr char kTarTypeFile = '0';
constexpr char kTarTypePax = 'x';        // pax extended header for the next entry
constexpr char kTarTypePaxGlobal = 'g';  // pax global header (skipped)
constexpr char kTarTypeLongName = 'L';   // GNU long name for the next entry

using TarHeader = std::array<char, kTarBlockSize>;

struct TarEntry {
  std::string path;                // reader: the output path; writer: the source path
  std::uint64_t headerOffset = 0;  // reader: offset of the header block
  TarHeader header{};
  // The name and size that an extended header carries for this entry instead
  // of the ustar fields: the reader takes them from the pax records or GNU
  // long-name entry before the header; the writer sets them when the entry
  // needs a pax header (a name the two fields cannot hold, a byte of 0x80 or
  // above, or a size beyond 11 octal digits).
  std::optional<std::string> extendedPath;
  std::optional<std::uint64_t> extendedSize;
  // Reader only: an extended header for this entry was too long to be
  // trusted (its name is unknown, so the entry is not written).
  bool extendedTooLong = false;
  // Reader only: the entry's data (or its block padding) runs past the end
  // of the archive; what is there is written, and the entry fails.
  bool truncated = false;
};

// Replaces every occurrence of pattern in text, left to right, without
// overlap; the search resumes after each inserted replacement. An empty
// pattern changes nothing.
void ReplaceAll(std::string& text, const std::string& pattern, const std::string& replacement);

// The data size in the header's size field: octal digits after optional
// leading blanks, up to the first byte that is not one (NUL or blank), read
// from the first 11 bytes of the field; or, when the high bit of the field's
// first byte is set, the field as a big-endian base-256 number (values that
// do not fit 64 bits read as the largest 64-bit value).
std::uint64_t ParseTarSize(const TarHeader& header);

// The entry's data size: the extended size when there is one, otherwise
// ParseTarSize of the header.
std::uint64_t EntryDataSize(const TarEntry& entry);

// Bytes of data plus padding up to the next block boundary.
std::uint64_t PaddedToBlock(std::uint64_t size);

// A header field up to its first NUL byte (all of it when there is none).
std::string HeaderField(const TarHeader& header, std::size_t offset, std::size_t length);

// The unsigned sum of header bytes 0..499 with the checksum field taken as
// eight spaces.
std::uint32_t TarChecksum(const TarHeader& header);

// Whether the header's checksum field holds the sum of its 512 bytes (the
// field counted as eight spaces), taken with unsigned or with signed bytes
// as older writers did.
bool TarChecksumMatches(const TarHeader& header);

// Fills the name and prefix fields of both writers. A name over 100 bytes
// is split at its first slash at or after byte L - 100, which stays as the
// name field's first byte; without such a slash it is split at byte L - 100,
// and a head over 155 bytes keeps its first 155. Returns whether the two
// fields hold the whole name.
bool PutNameAndPrefix(TarHeader& header, const std::string& name);

// A pax record's decimal value: digits only, no sign, no overflow of 64
// bits; false otherwise (value untouched).
bool ParseDecimal(std::string_view text, std::uint64_t& value);

// Whether text has a byte of 0x80 or above (such names get a pax header).
bool HasHighByte(const std::string& text);

// The bytes that stand on disk for a colon in an archive name.
constexpr const char* kColonToken = "$&1$&";

}  // namespace quorvex
