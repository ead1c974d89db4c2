/*
 * Converts between raw 512-byte tar header blocks with their extended-header text and typed
 * values, in both directions. When reading, a block is classified by magic and checksum, its
 * fields are scanned into strings and numbers, and extended-header data is gathered into a
 * TarExtendedFields that describes the entry to come. When writing, the Put functions fill a
 * caller's header in place without clearing it, so it must start zeroed, and PutTarChecksum must
 * run last because it sums everything else. Nothing is shared between calls except the position
 * inside a PaxRecordReader. Where readers differ, TarReadRules picks the branch.
 */
#include "tar/tar_codec.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace quorvex {
namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMaxSigned64 =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// SumTarHeader reads these bytes as spaces whatever they hold, so a sum can be taken before or
// after the checksum is stored.
bool InChecksumField(std::size_t i) {
  return i >= kTarChecksumOffset && i < kTarChecksumOffset + kTarChecksumLength;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// ---- Blocks ----------------------------------------------------------------

bool IsZeroBlock(const TarHeader& block) {
  return std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; });
}

TarBlockKind ClassifyTarBlock(const TarHeader& block) {
  // The zero test has to come first: a block of zeros has no magic and would otherwise count as
  // Invalid instead of as the end of the archive.
  if (IsZeroBlock(block)) return TarBlockKind::Zero;
  if (!HasUstarMagic(block) || !TarChecksumMatches(block)) return TarBlockKind::Invalid;
  return TarBlockKind::Header;
}

std::uint64_t PaddedToBlock(std::uint64_t size) {
  constexpr std::uint64_t kMask = kTarBlockSize - 1;
  // Adding the mask to a size this large would wrap to a small number, and a scan would then move
  // to the wrong place. Otherwise 513 becomes 1024, while 512 and 0 stay as they are.
  if (size > kMax64 - kMask) return kMax64 & ~kMask;
  return (size + kMask) & ~kMask;
}

std::uint64_t TarPadding(std::uint64_t size) {
  const std::uint64_t rest = size % kTarBlockSize;
  // An exact multiple needs no padding; without the test, 512 would give a whole extra block. A
  // size of 513 leaves a rest of 1 and gives 511.
  return rest == 0 ? 0 : kTarBlockSize - rest;
}

// ---- Text fields -----------------------------------------------------------

std::string HeaderField(const TarHeader& header, std::size_t offset, std::size_t length) {
  const char* begin = header.data() + offset;
  // The search is bounded by length because a full field has no NUL, and an unbounded one would
  // run into the next field.
  const void* nul = std::memchr(begin, '\0', length);
  return std::string(
      begin, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - begin) : length);
}

bool HasUstarMagic(const TarHeader& header) {
  return std::memcmp(header.data() + kTarMagicOffset, "ustar", 5) == 0;
}

bool HasPosixMagic(const TarHeader& header) {
  return std::memcmp(header.data() + kTarMagicOffset, "ustar\0", kTarMagicLength) == 0;
}

std::string TarHeaderName(const TarHeader& header) {
  std::string name = HeaderField(header, kTarNameOffset, kTarNameLength);
  if (HasPosixMagic(header)) {
    const std::string prefix = HeaderField(header, kTarPrefixOffset, kTarPrefixLength);
    // An empty prefix adds no slash, which would otherwise turn a relative name into an absolute
    // one.
    if (!prefix.empty()) name = prefix + "/" + name;
  }
  return name;
}

// No bound is checked: the caller must keep offset plus the text's length within the block.
void PutTarText(TarHeader& header, std::size_t offset, std::string_view text) {
  std::memcpy(header.data() + offset, text.data(), text.size());
}

bool PutNameAndPrefix(TarHeader& header, const std::string& name) {
  const std::size_t length = name.size();
  if (length <= kTarNameLength) {
    std::memcpy(header.data() + kTarNameOffset, name.data(), length);
    return true;
  }
  // Starting at length - 100 leaves at most 100 bytes for the name field. For a name of 150 bytes
  // the search starts at 50; a slash at 60 puts 60 bytes in the prefix and 90, slash included, in
  // the name field.
  std::size_t split = name.find('/', length - kTarNameLength);
  bool fits = split != std::string::npos;
  if (!fits) split = length - kTarNameLength;
  fits = fits && split <= kTarPrefixLength;
  std::memcpy(header.data() + kTarNameOffset, name.data() + split, length - split);
  // The cap keeps the copy out of the bytes after the prefix field. A name of 300 bytes splits at
  // 200 or later, so its prefix is cut and fits is already false.
  std::memcpy(header.data() + kTarPrefixOffset, name.data(), std::min(split, kTarPrefixLength));
  return fits;
}

bool HasHighByte(const std::string& text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

bool PutTarEntryFields(TarHeader& header, const std::string& name, bool folder,
                       std::uint64_t size) {
  // Cleared before the size is written and tested, so a folder never asks for a pax header because
  // of its size.
  if (folder) size = 0;
  header[kTarTypeflagOffset] = folder ? kTarTypeFolder : kTarTypeFile;
  PutTarText(header, kTarMagicOffset, "ustar");
  PutTarText(header, kTarVersionOffset, "00");
  PutTarOctal(header, kTarSizeOffset, kTarSizeLength - 1, size);
  header[kTarSizeOffset + kTarSizeLength - 1] = '\0';
  // Called before the return expression, not inside it, because it also writes the fields and must
  // run for every name.
  const bool fits = PutNameAndPrefix(header, name);
  return !fits || name.size() > kTarNameLength || HasHighByte(name) || size > kTarMaxOctal11;
}

// ---- Numbers ---------------------------------------------------------------

TarOctalScan ScanTarOctal(const char* field, std::size_t length) {
  TarOctalScan scan;
  std::size_t i = 0;
  while (i < length && IsBlank(field[i])) ++i;
  for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i, ++scan.digits) {
    // Tested before the multiplication: above 2^61 - 1, times eight would lose high bits. The scan
    // still goes on, so end and digits stay right while value has wrapped and must not be used.
    if (scan.value > (kMax64 >> 3)) scan.overflow = true;
    scan.value = scan.value * 8 + static_cast<std::uint64_t>(field[i] - '0');
  }
  scan.end = i;
  return scan;
}

// For a negative number the bytes are inverted as they are gathered and one is added at the end,
// which gives the magnitude. Twelve bytes of 0xFF invert to 0 and end as magnitude 1, so the field
// reads as -1.
TarBase256 DecodeTarBase256(const char* field, std::size_t length) {
  TarBase256 number;
  const auto* bytes = reinterpret_cast<const unsigned char*>(field);
  number.negative = (bytes[0] & 0x40) != 0;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < length; ++i) {
    unsigned char byte = bytes[i];
    // The top bit only marks the format. It is replaced by a copy of the sign bit, 0x40, so that
    // it does not count as part of the number.
    if (i == 0) byte = number.negative ? static_cast<unsigned char>(byte | 0x80) : (byte & 0x7F);
    if (number.negative) byte = static_cast<unsigned char>(~byte);
    // Leading zero bytes pass this test, so a twelve-byte field is fine as long as its value needs
    // no more than eight bytes.
    if (value > (kMax64 >> 8)) number.overflow = true;
    value = (value << 8) | byte;
  }
  if (number.negative) {
    // -(~x + 1): a magnitude of 2^64 does not fit either.
    if (value == kMax64) number.overflow = true;
    ++value;
  }
  number.magnitude = value;
  return number;
}

// On failure value keeps what the caller had in it.
bool ParseTarNumber(const char* field, std::size_t length, std::uint64_t& value) {
  if (IsTarBase256(field)) {
    const TarBase256 number = DecodeTarBase256(field, length);
    if (number.negative || number.overflow || number.magnitude > kMaxSigned64) return false;
    value = number.magnitude;
    return true;
  }
  const TarOctalScan scan = ScanTarOctal(field, length);
  if (scan.overflow) return false;
  // What follows the digits must end the field.
  if (scan.end < length && field[scan.end] != '\0' && field[scan.end] != ' ') return false;
  value = scan.value;  // an empty field reads as zero
  return true;
}

bool ParseTarSignedNumber(const char* field, std::size_t length, std::int64_t& value) {
  if (IsTarBase256(field)) {
    const TarBase256 number = DecodeTarBase256(field, length);
    // The limit of 2^63 - 1 applies to both signs, so the negation below cannot overflow; -2^63
    // itself is refused.
    if (number.overflow || number.magnitude > kMaxSigned64) return false;
    const auto magnitude = static_cast<std::int64_t>(number.magnitude);
    value = number.negative ? -magnitude : magnitude;
    return true;
  }
  std::uint64_t unsignedValue = 0;
  // An octal field may pass ParseTarNumber with up to 64 bits, so the range is tested again before
  // the cast to signed.
  if (!ParseTarNumber(field, length, unsignedValue) || unsignedValue > kMaxSigned64) return false;
  value = static_cast<std::int64_t>(unsignedValue);
  return true;
}

void PutTarOctal(TarHeader& header, std::size_t offset, std::size_t digits, std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(digits),
                static_cast<unsigned long long>(value));
  // Copies exactly digits characters and no terminator, which is left to the caller. With 11
  // digits, 2^33 prints as a 1 and eleven zeros; the last zero is lost and the field reads as
  // 2^30.
  std::memcpy(header.data() + offset, text, digits);
}

// ---- Checksum --------------------------------------------------------------

TarHeaderSums SumTarHeader(const TarHeader& header) {
  TarHeaderSums sums;
  for (std::size_t i = 0; i < kTarBlockSize; ++i) {
    const char c = InChecksumField(i) ? ' ' : header[i];
    sums.unsignedSum += static_cast<unsigned char>(c);
    // The two sums differ by 256 for each byte of 0x80 or above: 0xE9 adds 233 to one and -23 to
    // the other. The casts keep this independent of whether plain char is signed.
    sums.signedSum += static_cast<signed char>(c);
  }
  return sums;
}

bool TarChecksumMatches(const TarHeader& header) {
  const char* field = header.data() + kTarChecksumOffset;
  std::size_t i = 0;
  while (i < kTarChecksumLength && field[i] == ' ') ++i;
  const std::size_t digitsStart = i;
  std::uint32_t stored = 0;
  for (; i < kTarChecksumLength && field[i] >= '0' && field[i] <= '7'; ++i)
    stored = stored * 8 + static_cast<std::uint32_t>(field[i] - '0');
  // A field without digits is refused, not taken as a stored sum of zero.
  if (i == digitsStart) return false;
  for (; i < kTarChecksumLength; ++i) {
    if (field[i] != '\0' && field[i] != ' ') return false;
  }
  // Eight octal digits hold at most 2^24 - 1: no overflow, never negative.
  const TarHeaderSums sums = SumTarHeader(header);
  return stored == sums.unsignedSum ||
         (sums.signedSum >= 0 && stored == static_cast<std::uint32_t>(sums.signedSum));
}

void PutTarChecksum(TarHeader& header) {
  std::memset(header.data() + kTarChecksumOffset, ' ', kTarChecksumLength);
  // Six digits are enough: 512 bytes of 255 sum to 130560, and six octal digits hold up to 262143.
  PutTarOctal(header, kTarChecksumOffset, 6, SumTarHeader(header).unsignedSum);
  header[kTarChecksumOffset + 6] = '\0';
  header[kTarChecksumOffset + 7] = ' ';
}

// ---- Pax records -----------------------------------------------------------

bool ParsePaxDecimal(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  std::uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Asks whether the next step would pass 2^64 - 1 before taking it: 18446744073709551615 is
    // accepted, and the same number ending in 6 is refused.
    if (result > (kMax64 - digit) / 10) return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

bool ParsePaxSeconds(std::string_view text, std::int64_t& value) {
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  std::uint64_t whole = 0;
  // Only the part before the dot is checked and kept, so "-1.5" gives -1 (towards zero) and ".5"
  // fails for want of whole digits.
  if (!ParsePaxDecimal(text.substr(0, text.find('.')), whole) || whole > kMaxSigned64) return false;
  value = negative ? -static_cast<std::int64_t>(whole) : static_cast<std::int64_t>(whole);
  return true;
}

// The views handed out point into the data given to the constructor, so they are valid only as
// long as that buffer.
bool PaxRecordReader::Next(std::string_view& key, std::string_view& value) {
  if (malformed_ || pos_ >= data_.size()) return false;
  // Each early return below leaves this set, which also makes later calls return false instead of
  // reading on from a bad position.
  malformed_ = true;  // until the record proves whole
  const std::size_t space = data_.find(' ', pos_);
  if (space == std::string_view::npos) return false;
  std::uint64_t length = 0;
  if (!ParsePaxDecimal(data_.substr(pos_, space - pos_), length)) return false;
  // The upper bound keeps end inside the data. The lower one leaves room for the digits, the space
  // and the newline, so the record's length below cannot wrap. In "12 path=a/b\n" the space is at
  // 2, end is 12 and the record is the 8 bytes "path=a/b".
  if (length > data_.size() - pos_ || length < space - pos_ + 2) return false;
  const std::size_t end = pos_ + static_cast<std::size_t>(length);
  if (data_[end - 1] != '\n') return false;
  const std::string_view record = data_.substr(space + 1, end - 1 - (space + 1));
  // The first '=' divides the record, so a value may hold further ones.
  const std::size_t equals = record.find('=');
  if (equals == std::string_view::npos) return false;
  key = record.substr(0, equals);
  value = record.substr(equals + 1);
  pos_ = end;
  malformed_ = false;
  return true;
}

std::string MakePaxRecord(const std::string& key, const std::string& value) {
  const std::size_t body = key.size() + value.size() + 3;  // ' ', '=' and '\n'
  // The length counts its own digits, so it is raised until it agrees with itself. With a body of
  // 98 it goes 99, 100, 101, and stops at 101 because 98 + 3 is 101 again.
  std::size_t length = body + 1;
  for (;;) {
    const std::size_t next = body + std::to_string(length).size();
    if (next == length) break;
    length = next;
  }
  return std::to_string(length) + ' ' + key + '=' + value + '\n';
}

// ---- GNU long names --------------------------------------------------------

std::string_view GnuLongName(std::string_view data) { return data.substr(0, data.find('\0')); }

// ---- Reading rules ---------------------------------------------------------

bool ReadTarSize(const TarHeader& header, const TarReadRules& rules, std::uint64_t& size) {
  const char* field = header.data() + kTarSizeOffset;
  if (rules.strictSize) return ParseTarNumber(field, kTarSizeLength, size);
  if (IsTarBase256(field)) {
    // Anything beyond 64 bits, a negative value included, saturates, so
    // that the scan takes it as beyond the end of the archive.
    const TarBase256 number = DecodeTarBase256(field, kTarSizeLength);
    size = number.negative || number.overflow ? kMax64 : number.magnitude;
    return true;
  }
  // The twelfth byte is never read, so a field of twelve digits reads as
  // its first eleven, and 11 octal digits cannot overflow 64 bits.
  size = ScanTarOctal(field, kTarSizeLength - 1).value;
  return true;
}

std::uint64_t TarDataSize(char typeflag, std::uint64_t size, const TarReadRules& rules) {
  // Relies on '1' to '6' being consecutive characters; folders ('5') are in the range, contiguous
  // files ('7') are not.
  if (rules.headerOnlyTypes && typeflag >= kTarTypeHardLink && typeflag <= kTarTypeFifo) return 0;
  return size;
}

TarExtendedKind TarExtendedKindOf(char typeflag, const TarReadRules& rules) {
  switch (typeflag) {
    case kTarTypePax:
      return TarExtendedKind::Pax;
    case kTarTypePaxGlobal:
      return TarExtendedKind::PaxGlobal;
    case kTarTypeLongName:
      return TarExtendedKind::LongName;
    case kTarTypeLongLink:
      return rules.longLinks ? TarExtendedKind::LongLink : TarExtendedKind::None;
    default:
      return TarExtendedKind::None;
  }
}

namespace {

// Digits only: a number, too large to hold when ParsePaxDecimal fails.
bool IsDecimalDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An unset field and an empty string are different states: the paxPathWins branch of
// ApplyTarExtendedHeader tests whether the field is set, not whether it has text.
void SetOrWithdraw(std::optional<std::string>& field, std::string_view value) {
  if (value.empty())
    field.reset();
  else
    field = std::string(value);
}

// Fields change as the records are read: a repeated key replaces the earlier value, and an error
// return does not undo what was already set.
TarExtendedStatus ApplyPaxRecords(std::string_view data, TarExtendedFields& fields,
                                  const TarReadRules& rules) {
  PaxRecordReader records(data);
  std::string_view key;
  std::string_view value;
  while (records.Next(key, value)) {
    if (key == "path") {
      SetOrWithdraw(fields.path, value);
    } else if (key == "linkpath") {
      SetOrWithdraw(fields.linkPath, value);
    } else if (key == "size") {
      // With unchecked values, "12x" is passed over and an earlier size stays, while twenty nines
      // are refused because they are a number that cannot be held.
      std::uint64_t size = 0;
      if (value.empty())
        fields.size.reset();
      else if (ParsePaxDecimal(value, size))
        fields.size = size;
      else if (rules.checkedPaxValues || IsDecimalDigits(value))
        return TarExtendedStatus::BadSize;
    } else if (key == "uid" || key == "gid") {
      // Both ids share this code through the reference. One that does not read leaves the field
      // alone under either setting of the rules.
      std::optional<std::uint64_t>& id = key == "uid" ? fields.uid : fields.gid;
      std::uint64_t number = 0;
      if (value.empty())
        id.reset();
      else if (ParsePaxDecimal(value, number))
        id = number;
    } else if (key == "uname") {
      SetOrWithdraw(fields.uname, value);
    } else if (key == "gname") {
      SetOrWithdraw(fields.gname, value);
    } else if (key == "mtime") {
      std::int64_t seconds = 0;
      if (value.empty())
        fields.mtime.reset();
      else if (ParsePaxSeconds(value, seconds))
        fields.mtime = seconds;
      else if (rules.checkedPaxValues)
        return TarExtendedStatus::BadTime;
    }
  }
  // Next returns false both at the end and at a bad record, so the reader has to be asked which it
  // was.
  return records.malformed() ? TarExtendedStatus::Malformed : TarExtendedStatus::Applied;
}

}  // namespace

TarExtendedStatus ApplyTarExtendedHeader(TarExtendedKind kind, std::string_view data,
                                         TarExtendedFields& fields, const TarReadRules& rules) {
  if (kind == TarExtendedKind::Pax) return ApplyPaxRecords(data, fields, rules);
  // A global header's records are not applied to fields, yet the status is Applied, so the caller
  // simply goes on.
  if (kind != TarExtendedKind::LongName && kind != TarExtendedKind::LongLink)
    return TarExtendedStatus::Applied;
  std::optional<std::string>& target =
      kind == TarExtendedKind::LongName ? fields.path : fields.linkPath;
  const std::string_view name = GnuLongName(data);
  if (rules.paxPathWins) {
    // Tests only whether the field is set, so an earlier GNU name stays as well. A pax path that
    // comes after the long name still replaces it, since ApplyPaxRecords does not look at what is
    // there.
    if (!target) target = std::string(name);
  } else {
    SetOrWithdraw(target, name);
  }
  return TarExtendedStatus::Applied;
}

}  // namespace quorvex
