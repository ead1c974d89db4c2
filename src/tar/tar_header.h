// Decoding one 512-byte tar header block: ustar (POSIX "ustar\0" and GNU
// "ustar  "), with octal or base-256 numbers and the header checksum taken
// as the unsigned or the signed byte sum, as GNU tar accepts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvex::tar {

constexpr std::size_t kBlock = 512;

enum class HeaderKind {
  Zero,     // all 512 bytes zero: the end of the archive
  Valid,    // "ustar" magic and a matching checksum
  Invalid,  // anything else
};

HeaderKind ClassifyHeader(const std::uint8_t* block);

// An unsigned number field: octal digits after optional blanks, up to a NUL
// or blank; or big-endian base-256 when the first byte's high bit is set.
// False for a negative base-256 value, one that does not fit 63 bits, or a
// field without digits when digits are required.
bool ParseNumber(const std::uint8_t* field, std::size_t length, std::uint64_t& value);
// A signed field (mtime): as ParseNumber, and base-256 may be negative.
bool ParseSignedNumber(const std::uint8_t* field, std::size_t length, std::int64_t& value);

// A text field up to its first NUL (all of it when there is none).
std::string Field(const std::uint8_t* block, std::size_t offset, std::size_t length);

// Field offsets.
constexpr std::size_t kNameOffset = 0;
constexpr std::size_t kNameLength = 100;
constexpr std::size_t kModeOffset = 100;
constexpr std::size_t kModeLength = 8;
constexpr std::size_t kSizeOffset = 124;
constexpr std::size_t kSizeLength = 12;
constexpr std::size_t kMtimeOffset = 136;
constexpr std::size_t kMtimeLength = 12;
constexpr std::size_t kChecksumOffset = 148;
constexpr std::size_t kChecksumLength = 8;
constexpr std::size_t kTypeOffset = 156;
constexpr std::size_t kLinkOffset = 157;
constexpr std::size_t kLinkLength = 100;
constexpr std::size_t kMagicOffset = 257;
constexpr std::size_t kPrefixOffset = 345;
constexpr std::size_t kPrefixLength = 155;

// Whether the magic is POSIX's "ustar\0" (whose prefix field extends the
// name); GNU's "ustar  " uses that area for other fields.
bool IsPosixMagic(const std::uint8_t* block);

}  // namespace quorvex::tar
