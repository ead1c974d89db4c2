/*
 * Decides whether a 512-byte block is a tar header and decodes its number and text fields. Both
 * number readers test the high bit of the first byte, so a field needs at least one byte, and then
 * go to the base-256 or the octal parser; ClassifyHeader reads the stored checksum through the
 * unsigned one. Nothing here keeps state, and a number is written out only on success, so a
 * caller's default survives a field that does not read.
 */
#include "tar/tar_header.h"

#include <cstring>
#include <limits>

namespace quorvex::tar {
namespace {

// Base-256 into a magnitude with its sign; false when it does not fit 63
// bits.
bool ParseBase256(const std::uint8_t* field, std::size_t length, bool& negative,
                  std::uint64_t& magnitude) {
  negative = (field[0] & 0x40) != 0;
  // Two's complement over the field's bits, the marker bit taken away.
  std::uint64_t value = 0;
  bool overflow = false;
  for (std::size_t i = 0; i < length; ++i) {
    std::uint8_t byte = field[i];
    // The marker bit is no part of the number: it becomes a sign bit for a negative value and is
    // cleared for a positive one. Inverting each byte then gives the magnitude less one: twelve
    // bytes of 0xFF add up to 0, which the increment after the loop turns into 1, read as -1.
    if (i == 0) byte = negative ? static_cast<std::uint8_t>(byte | 0x80) : (byte & 0x7F);
    if (negative) byte = static_cast<std::uint8_t>(~byte);
    // Tested before the shift, which would push a used top byte out of the value.
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 8)) overflow = true;
    value = (value << 8) | byte;
  }
  if (negative) ++value;  // -(~x + 1)
  if (overflow || value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return false;
  magnitude = value;
  return true;
}

bool ParseOctal(const std::uint8_t* field, std::size_t length, std::uint64_t& value) {
  std::size_t i = 0;
  while (i < length && (field[i] == ' ' || field[i] == '\t')) ++i;
  std::uint64_t result = 0;
  std::size_t digits = 0;
  for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
    // Multiplying by 8 drops the top three bits, so a value that already uses them is refused
    // first.
    if (result > (std::numeric_limits<std::uint64_t>::max() >> 3)) return false;
    result = result * 8 + (field[i] - '0');
  }
  // What follows the digits must end the field.
  if (i < length && field[i] != '\0' && field[i] != ' ') return false;
  if (digits == 0) {
    // An empty field reads as zero.
    value = 0;
    return true;
  }
  value = result;
  return true;
}

}  // namespace

bool ParseNumber(const std::uint8_t* field, std::size_t length, std::uint64_t& value) {
  if (field[0] & 0x80) {
    bool negative = false;
    std::uint64_t magnitude = 0;
    if (!ParseBase256(field, length, negative, magnitude) || negative) return false;
    value = magnitude;
    return true;
  }
  return ParseOctal(field, length, value);
}

bool ParseSignedNumber(const std::uint8_t* field, std::size_t length, std::int64_t& value) {
  if (field[0] & 0x80) {
    bool negative = false;
    std::uint64_t magnitude = 0;
    if (!ParseBase256(field, length, negative, magnitude)) return false;
    // The magnitude is at most the largest int64_t, so the negation cannot overflow.
    value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
  }
  std::uint64_t u = 0;
  if (!ParseOctal(field, length, u) ||
      u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return false;
  value = static_cast<std::int64_t>(u);
  return true;
}

std::string Field(const std::uint8_t* block, std::size_t offset, std::size_t length) {
  const char* begin = reinterpret_cast<const char*>(block + offset);
  const void* nul = std::memchr(begin, '\0', length);
  return std::string(
      begin, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - begin) : length);
}

bool IsPosixMagic(const std::uint8_t* block) {
  return std::memcmp(block + kMagicOffset, "ustar\0", 6) == 0;
}

HeaderKind ClassifyHeader(const std::uint8_t* block) {
  std::uint32_t unsignedSum = 0;
  std::int32_t signedSum = 0;
  bool allZero = true;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const bool inChecksum = i >= kChecksumOffset && i < kChecksumOffset + kChecksumLength;
    // The checksum is defined with its own field taken as blanks: those eight bytes add 256 to
    // both sums, whatever they hold.
    const std::uint8_t byte = inChecksum ? static_cast<std::uint8_t>(' ') : block[i];
    if (block[i] != 0) allZero = false;
    unsignedSum += byte;
    // A byte of 0xE9 adds 233 to the unsigned sum but -23 to this one.
    signedSum += static_cast<std::int8_t>(byte);
  }
  if (allZero) return HeaderKind::Zero;
  if (std::memcmp(block + kMagicOffset, "ustar", 5) != 0) return HeaderKind::Invalid;
  std::uint64_t stored = 0;
  if ((block[kChecksumOffset] & 0x80) != 0 ||
      !ParseNumber(block + kChecksumOffset, kChecksumLength, stored))
    return HeaderKind::Invalid;
  // A checksum field without digits is no checksum.
  bool hasDigit = false;
  // ParseNumber reads a blank field as 0, and the signed sum can be 0 too.
  for (std::size_t i = 0; i < kChecksumLength; ++i)
    if (block[kChecksumOffset + i] >= '0' && block[kChecksumOffset + i] <= '7') hasDigit = true;
  if (!hasDigit) return HeaderKind::Invalid;
  if (stored == unsignedSum) return HeaderKind::Valid;
  if (signedSum >= 0 && stored == static_cast<std::uint64_t>(signedSum)) return HeaderKind::Valid;
  return HeaderKind::Invalid;
}

}  // namespace quorvex::tar
