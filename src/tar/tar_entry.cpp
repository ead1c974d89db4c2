#include "tar/tar_entry.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quorvex {

void ReplaceAll(std::string& text, const std::string& pattern, const std::string& replacement) {
  if (pattern.empty()) return;
  std::size_t pos = text.find(pattern);
  while (pos != std::string::npos) {
    text.replace(pos, pattern.size(), replacement);
    pos = text.find(pattern, pos + replacement.size());
  }
}

std::uint64_t ParseTarSize(const TarHeader& header) {
  const auto* field = reinterpret_cast<const unsigned char*>(header.data() + kTarSizeOffset);
  if (field[0] & 0x80) {
    // Base-256: GNU tar's form for sizes beyond the octal digits. Only the
    // low 8 of the field's 12 bytes fit; anything above them (a negative
    // value included) saturates, so that the scan treats it as beyond the
    // end of the archive.
    if ((field[0] & 0x7F) != 0 || field[1] != 0 || field[2] != 0 || field[3] != 0) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    std::uint64_t value = 0;
    for (std::size_t i = 4; i < kTarSizeLength; ++i) value = (value << 8) | field[i];
    return value;
  }
  // The twelfth byte is never read, so a field of twelve digits reads as
  // its first eleven, and 11 octal digits cannot overflow 64 bits.
  constexpr std::size_t kDigits = kTarSizeLength - 1;
  std::size_t i = 0;
  while (i < kDigits && (field[i] == ' ' || field[i] == '\t')) ++i;
  std::uint64_t value = 0;
  for (; i < kDigits && field[i] >= '0' && field[i] <= '7'; ++i)
    value = value * 8 + (field[i] - '0');
  return value;
}

std::uint64_t EntryDataSize(const TarEntry& entry) {
  return entry.extendedSize ? *entry.extendedSize : ParseTarSize(entry.header);
}

std::uint64_t PaddedToBlock(std::uint64_t size) {
  constexpr std::uint64_t kMask = kTarBlockSize - 1;
  if (size > std::numeric_limits<std::uint64_t>::max() - kMask) {
    return std::numeric_limits<std::uint64_t>::max() & ~kMask;
  }
  return (size + kMask) & ~kMask;
}

std::string HeaderField(const TarHeader& header, std::size_t offset, std::size_t length) {
  const char* begin = header.data() + offset;
  const void* nul = std::memchr(begin, '\0', length);
  return std::string(begin, nul ? static_cast<const char*>(nul) - begin : length);
}

std::uint32_t TarChecksum(const TarHeader& header) {
  constexpr std::size_t kSummed = 500;  // bytes 500..511 are padding
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < kSummed; ++i) {
    const bool inChecksum = i >= kTarChecksumOffset && i < kTarChecksumOffset + kTarChecksumLength;
    sum += inChecksum ? ' ' : static_cast<unsigned char>(header[i]);
  }
  return sum;
}

bool TarChecksumMatches(const TarHeader& header) {
  // The stored value: octal digits after optional blanks, then NUL bytes or
  // blanks to the end of the field.
  const char* field = header.data() + kTarChecksumOffset;
  std::size_t i = 0;
  while (i < kTarChecksumLength && field[i] == ' ') ++i;
  const std::size_t digitsStart = i;
  std::uint32_t stored = 0;
  for (; i < kTarChecksumLength && field[i] >= '0' && field[i] <= '7'; ++i)
    stored = stored * 8 + static_cast<std::uint32_t>(field[i] - '0');
  if (i == digitsStart) return false;
  for (; i < kTarChecksumLength; ++i) {
    if (field[i] != '\0' && field[i] != ' ') return false;
  }
  std::uint32_t unsignedSum = 0;
  std::int32_t signedSum = 0;
  for (std::size_t j = 0; j < kTarBlockSize; ++j) {
    const bool inChecksum = j >= kTarChecksumOffset && j < kTarChecksumOffset + kTarChecksumLength;
    const char c = inChecksum ? ' ' : header[j];
    unsignedSum += static_cast<unsigned char>(c);
    signedSum += static_cast<signed char>(c);
  }
  return stored == unsignedSum || static_cast<std::int32_t>(stored) == signedSum;
}

bool ParseDecimal(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  std::uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

bool PutNameAndPrefix(TarHeader& header, const std::string& name) {
  const std::size_t length = name.size();
  if (length <= kTarNameLength) {
    std::memcpy(header.data() + kTarNameOffset, name.data(), length);
    return true;
  }
  std::size_t split = name.find('/', length - kTarNameLength);
  bool fits = split != std::string::npos;
  if (!fits) split = length - kTarNameLength;
  fits = fits && split <= kTarPrefixLength;
  std::memcpy(header.data() + kTarNameOffset, name.data() + split, length - split);
  std::memcpy(header.data() + kTarPrefixOffset, name.data(), std::min(split, kTarPrefixLength));
  return fits;
}

bool HasHighByte(const std::string& text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace quorvex
