// The tar codec: the one place that knows the 512-byte header block, its
// fields, its numbers (octal and base-256), its checksum in both forms, pax
// records and GNU long names. Every reader and writer of the library goes
// through it: the exported jobs' scanner and writer (tar_reader.h,
// tar_writer.h) and the engine's streaming reader and writer
// (tar_stream_reader.h, tar_stream_writer.h).
//
// Where the exported jobs read an archive differently from the engine, the
// difference is one field of TarReadRules, and kExportedTarRules names
// every such behaviour they keep.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvex {

constexpr std::size_t kTarBlockSize = 512;

using TarHeader = std::array<char, kTarBlockSize>;

// ---- Field layout ----------------------------------------------------------
//
// Offsets and lengths of the ustar header's fields (POSIX "ustar\0" "00"
// and GNU "ustar  \0"; GNU uses the prefix area for other fields).
constexpr std::size_t kTarNameOffset = 0;
constexpr std::size_t kTarNameLength = 100;
constexpr std::size_t kTarModeOffset = 100;
constexpr std::size_t kTarModeLength = 8;
constexpr std::size_t kTarUidOffset = 108;
constexpr std::size_t kTarUidLength = 8;
constexpr std::size_t kTarGidOffset = 116;
constexpr std::size_t kTarGidLength = 8;
constexpr std::size_t kTarSizeOffset = 124;
constexpr std::size_t kTarSizeLength = 12;
constexpr std::size_t kTarMtimeOffset = 136;
constexpr std::size_t kTarMtimeLength = 12;
constexpr std::size_t kTarChecksumOffset = 148;
constexpr std::size_t kTarChecksumLength = 8;
constexpr std::size_t kTarTypeflagOffset = 156;
constexpr std::size_t kTarLinkOffset = 157;
constexpr std::size_t kTarLinkLength = 100;
constexpr std::size_t kTarMagicOffset = 257;
constexpr std::size_t kTarMagicLength = 6;
constexpr std::size_t kTarVersionOffset = 263;
constexpr std::size_t kTarVersionLength = 2;
constexpr std::size_t kTarUnameOffset = 265;
constexpr std::size_t kTarUnameLength = 32;
constexpr std::size_t kTarGnameOffset = 297;
constexpr std::size_t kTarGnameLength = 32;
constexpr std::size_t kTarDevMajorOffset = 329;
constexpr std::size_t kTarDevMinorOffset = 337;
constexpr std::size_t kTarDevLength = 8;
constexpr std::size_t kTarPrefixOffset = 345;
constexpr std::size_t kTarPrefixLength = 155;

// Typeflags.
constexpr char kTarTypeFile = '0';
constexpr char kTarTypeOldFile = '\0';
constexpr char kTarTypeHardLink = '1';
constexpr char kTarTypeSymlink = '2';
constexpr char kTarTypeCharDevice = '3';
constexpr char kTarTypeBlockDevice = '4';
constexpr char kTarTypeFolder = '5';
constexpr char kTarTypeFifo = '6';
constexpr char kTarTypeContiguous = '7';
constexpr char kTarTypePax = 'x';        // pax extended header for the next entry
constexpr char kTarTypePaxGlobal = 'g';  // pax global header (skipped)
constexpr char kTarTypeLongName = 'L';   // GNU long name for the next entry
constexpr char kTarTypeLongLink = 'K';   // GNU long link target for the next entry

// Extended header data (pax records, GNU long names) longer than this is
// not kept: the entry it belongs to cannot be used.
constexpr std::uint64_t kTarMaxExtendedSize = 64 * 1024;

// The largest value of 11 octal digits, the writers' size and time fields
// (8 GiB - 1); a larger size goes into a pax record.
constexpr std::uint64_t kTarMaxOctal11 = (std::uint64_t{1} << 33) - 1;

// ---- Blocks ----------------------------------------------------------------

bool IsZeroBlock(const TarHeader& block);

enum class TarBlockKind {
  Zero,     // all 512 bytes zero: the end of the archive
  Header,   // the "ustar" magic and a matching checksum (TarChecksumMatches)
  Invalid,  // anything else: damage where a header belongs
};
TarBlockKind ClassifyTarBlock(const TarHeader& block);

// Bytes of data plus padding up to the next block boundary; saturates at
// the largest multiple of the block size instead of wrapping.
std::uint64_t PaddedToBlock(std::uint64_t size);
// The padding after size bytes of data.
std::uint64_t TarPadding(std::uint64_t size);

// ---- Text fields -----------------------------------------------------------

// A header field up to its first NUL byte (all of it when there is none).
std::string HeaderField(const TarHeader& header, std::size_t offset, std::size_t length);

// Whether the magic starts with "ustar" (POSIX and GNU headers).
bool HasUstarMagic(const TarHeader& header);
// Whether the magic is POSIX's "ustar\0", whose prefix field extends the
// name; GNU's "ustar  " uses that area for other fields.
bool HasPosixMagic(const TarHeader& header);

// The entry's name as the header holds it: the prefix field, a slash and
// the name field for a POSIX header with a prefix, else the name field.
std::string TarHeaderName(const TarHeader& header);

// Copies text into the header at offset (no terminator).
void PutTarText(TarHeader& header, std::size_t offset, std::string_view text);

// Fills the name and prefix fields. A name over 100 bytes is split at its
// first slash at or after byte L - 100, which stays as the name field's
// first byte; without such a slash it is split at byte L - 100, and a head
// over 155 bytes keeps its first 155. Returns whether the two fields hold
// the whole name.
bool PutNameAndPrefix(TarHeader& header, const std::string& name);

// Whether text has a byte of 0x80 or above (such names get a pax header).
bool HasHighByte(const std::string& text);

// The fields both writers fill alike: typeflag '0' or '5', magic "ustar"
// and version "00", the size (0 for a folder) in 11 octal digits (its first
// 11 when it needs more) and the name and prefix. Returns whether a pax
// header must carry the name and size: a name the two fields cannot hold,
// one over 100 bytes (ustar readers rejoin a split name with a doubled
// slash, which Android's restore drops), a byte of 0x80 or above, or a
// size beyond 11 octal digits.
bool PutTarEntryFields(TarHeader& header, const std::string& name, bool folder, std::uint64_t size);

// ---- Numbers ---------------------------------------------------------------

// The octal digits of a field after optional leading blanks (spaces and
// tabs), up to the first byte that is not one.
struct TarOctalScan {
  std::uint64_t value = 0;
  std::size_t digits = 0;
  std::size_t end = 0;    // index of the first byte after the digits
  bool overflow = false;  // the digits do not fit 64 bits
};
TarOctalScan ScanTarOctal(const char* field, std::size_t length);

// Whether the field holds a base-256 number (its first byte's high bit).
inline bool IsTarBase256(const char* field) {
  return (static_cast<unsigned char>(field[0]) & 0x80) != 0;
}

// A base-256 field (GNU's form for numbers beyond the octal digits) as a
// sign and magnitude, two's complement over the field's bits with the
// marker bit taken away.
struct TarBase256 {
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool overflow = false;  // the magnitude does not fit 64 bits
};
TarBase256 DecodeTarBase256(const char* field, std::size_t length);

// An unsigned number field: octal digits after optional blanks, followed
// by a NUL, a blank or the field's end (an empty field reads as 0); or
// base-256. False for a negative base-256 value, one that does not fit 63
// bits, or anything else after the digits.
bool ParseTarNumber(const char* field, std::size_t length, std::uint64_t& value);
// A signed field (mtime): as ParseTarNumber, and base-256 may be negative.
bool ParseTarSignedNumber(const char* field, std::size_t length, std::int64_t& value);

// Writes value as digits octal digits at offset, with leading zeros; a
// value that needs more keeps its first digits, as devices write it.
void PutTarOctal(TarHeader& header, std::size_t offset, std::size_t digits, std::uint64_t value);

// ---- Checksum --------------------------------------------------------------

// The sums of the 512 header bytes with the checksum field taken as eight
// spaces: bytes as unsigned values (POSIX), and as signed ones (what older
// writers stored).
struct TarHeaderSums {
  std::uint32_t unsignedSum = 0;
  std::int32_t signedSum = 0;
};
TarHeaderSums SumTarHeader(const TarHeader& header);

// Whether the checksum field, octal digits after optional spaces and then
// NUL bytes or spaces to the field's end, holds either sum.
bool TarChecksumMatches(const TarHeader& header);

// Writes the unsigned sum into the checksum field as the writers do: six
// octal digits, a NUL and a space.
void PutTarChecksum(TarHeader& header);

// ---- Pax records -----------------------------------------------------------

// A pax record's decimal value (a length or a size): digits only, no sign,
// no overflow of 64 bits; false otherwise (value untouched).
bool ParsePaxDecimal(std::string_view text, std::uint64_t& value);
// A pax time ("1234", "-12", "1234.5678"): its whole seconds.
bool ParsePaxSeconds(std::string_view text, std::int64_t& value);

// Reads "<length> <key>=<value>\n" records one by one, the length counting
// the whole record.
class PaxRecordReader {
 public:
  explicit PaxRecordReader(std::string_view data) : data_(data) {}
  // The next record; false at the end of the data or at a malformed
  // record (malformed() then tells).
  bool Next(std::string_view& key, std::string_view& value);
  bool malformed() const { return malformed_; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  bool malformed_ = false;
};

// One record, "<length> <key>=<value>\n", its length counting its own
// digits.
std::string MakePaxRecord(const std::string& key, const std::string& value);

// ---- GNU long names --------------------------------------------------------

// The name a GNU long-name ('L') or long-link ('K') entry's data holds: up
// to its first NUL.
std::string_view GnuLongName(std::string_view data);

// ---- Reading rules ---------------------------------------------------------

// The behaviours in which the exported jobs' scanner and the engine's
// streaming reader read the same archive apart, and nothing else: every
// other rule of reading is the codec's alone. The defaults are the
// engine's; kExportedTarRules keeps what the exported jobs have always done.
struct TarReadRules {
  // The size field: true, ParseTarNumber (a field that does not read is
  // damage); false, the first 11 bytes' leading octal digits, with a
  // negative base-256 value or one beyond 64 bits read as the largest.
  bool strictSize = true;
  // A NUL typeflag: true, it ends the scan (as the end blocks do); false,
  // a regular file.
  bool nulTypeflagEnds = false;
  // 'K': true, the link target of the next entry; false, an entry of its
  // own.
  bool longLinks = true;
  // Typeflags '1' to '6' (links, devices, folders, fifos): true, they carry
  // no data whatever their size field says; false, their size counts.
  bool headerOnlyTypes = true;
  // A pax global header: true, it must be followed by an entry as the
  // other extended headers must; false, it may end the archive.
  bool globalHeaderNeedsEntry = true;
  // A pax size or mtime that does not read: true, the records are refused
  // (ApplyTarExtendedHeader tells which); false, that record alone is left
  // out, except a size of digits beyond 64 bits, refused under both (where
  // the next header lies is then unknown).
  bool checkedPaxValues = true;
  // A GNU long name for an entry a pax path has already named: true, the
  // pax path stays, and an empty long name is a name; false, the long name
  // replaces it, and an empty one withdraws the name.
  bool paxPathWins = true;
};

// The engine's streaming reader.
constexpr TarReadRules kEngineTarRules{};

// The exported jobs' scanner.
constexpr TarReadRules kExportedTarRules = [] {
  TarReadRules rules;
  rules.strictSize = false;
  rules.nulTypeflagEnds = true;
  rules.longLinks = false;
  rules.headerOnlyTypes = false;
  rules.globalHeaderNeedsEntry = false;
  rules.checkedPaxValues = false;
  rules.paxPathWins = false;
  return rules;
}();

// The size field under the rules; false when it does not read (strict
// rules only).
bool ReadTarSize(const TarHeader& header, const TarReadRules& rules, std::uint64_t& size);

// The data bytes that follow an entry's header of typeflag with the given
// size.
std::uint64_t TarDataSize(char typeflag, std::uint64_t size, const TarReadRules& rules);

enum class TarExtendedKind { None, Pax, PaxGlobal, LongName, LongLink };
// What an entry of typeflag is under the rules: an extended header for the
// next entry, or an entry (None).
TarExtendedKind TarExtendedKindOf(char typeflag, const TarReadRules& rules);

// What extended headers have said about the next entry.
struct TarExtendedFields {
  std::optional<std::string> path;
  std::optional<std::string> linkPath;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> mtime;
  std::optional<std::uint64_t> uid;  // a value that does not read is left out
  std::optional<std::uint64_t> gid;
  std::optional<std::string> uname;
  std::optional<std::string> gname;
};

enum class TarExtendedStatus {
  Applied,
  Malformed,  // a pax record that does not frame: the ones before it apply
  BadSize,    // a pax size beyond 64 bits; with checked values, any that does not read
  BadTime,    // (checked values) a pax mtime that does not read
};

// Applies the data of one extended header (kind Pax, LongName or LongLink)
// to fields: pax "path", "linkpath", "size", "mtime", "uid", "gid",
// "uname" and "gname" (an empty value
// withdraws the record, as pax defines; other keys are ignored) and GNU
// long names. Records stop at the first that is malformed or, with checked
// values, does not read.
TarExtendedStatus ApplyTarExtendedHeader(TarExtendedKind kind, std::string_view data,
                                         TarExtendedFields& fields, const TarReadRules& rules);

}  // namespace quorvex
