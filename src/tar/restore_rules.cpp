/*
 * Walks a backup's tar stream the way Android's restore would and gives a verdict per entry,
 * without writing anything. Next drives it: ReadHeaders decodes the header blocks, then OneFile
 * judges the entry and reads past its data, so that the stream stands at the next header.
 * Acceptance of a package is kept from entry to entry in accepted_ and whyIgnored_, which makes
 * the order of entries matter: a _manifest only helps what follows it. A condition that would end
 * the restore is thrown as Stop, which Next turns into one last Fatal verdict.
 */
#include "tar/restore_rules.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

namespace quorvex::tar {
namespace {

// Tar's unit: a header fills one block, and entry data is padded to a multiple of it.
constexpr std::size_t kBlock = 512;
constexpr std::uint64_t kMaxPax = 32 * 1024;       // readPaxExtendedHeader
constexpr std::uint64_t kMaxManifest = 64 * 1024;  // readAppManifest, readMetadata
const char* const kSharedPackage = "com.android.sharedstoragebackup";
const char* const kManifest = "_manifest";
const char* const kMetadata = "_meta";

// The restore stops: an IOException out of restoreOneFile, or an unchecked
// exception that ends the restore thread.
struct Stop {
  // Becomes the reason of the Fatal verdict in Next; only the comparisons with the second header
  // in ReadHeaders catch a Stop earlier.
  std::string reason;
};

// extractRadix: digits up to a NUL or a space; any other byte (a base-256
// field's 0x80 or 0xFF, a sign) stops the restore.
std::uint64_t Radix(const std::uint8_t* data, std::size_t length, unsigned radix) {
  // A field that starts with a NUL or a space reads as 0. "0000644" in radix 8 gives 420. Twelve
  // octal digits need 36 bits, so the header fields fit the result with room to spare.
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t b = data[i];
    if (b == 0 || b == ' ') break;
    if (b < '0' || b > '0' + radix - 1) {
      char text[64];
      std::snprintf(text, sizeof text, "invalid number in header: byte 0x%02x for radix %u", b,
                    radix);
      throw Stop{text};
    }
    value = radix * value + (b - '0');
  }
  return value;
}

// extractString: up to the first NUL, as US-ASCII; *high is set when a
// byte of 0x80 or more was read (the device sees U+FFFD there).
std::string Text(const std::uint8_t* data, std::size_t length, bool* high) {
  // *high is set but never cleared here, so one flag can gather the answer over several fields;
  // the caller must start it at false.
  std::string out;
  for (std::size_t i = 0; i < length && data[i] != 0; ++i) {
    if (data[i] >= 0x80) {
      // One replacement per byte, not per character: a two-byte UTF-8 letter in a header name
      // comes out as two U+FFFD.
      out += "\xEF\xBF\xBD";
      *high = true;
    } else {
      out += static_cast<char>(data[i]);
    }
  }
  return out;
}

// new String(bytes, "UTF-8"): each ill-formed part (the longest start of a
// well-formed sequence, or one byte) becomes U+FFFD.
std::string Utf8(const char* data, std::size_t size) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(data);
  std::string out;
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // need is the number of continuation bytes the lead byte calls for. It stays 0 for a byte that
    // cannot start a sequence (0x80 to 0xC1, 0xF5 and up), which is then replaced alone.
    std::size_t need = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // The narrowed second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and
      // values above U+10FFFF (F4).
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    }
    // got counts the lead byte too, so a complete sequence has need + 1 bytes. For E2 82 41 it
    // stops at 2: those two bytes become a single U+FFFD, and 41 is read afresh as "A".
    std::size_t got = 1;
    if (need != 0) {
      while (got <= need && i + got < size) {
        const std::uint8_t t = b[i + got];
        const bool ok = got == 1 ? t >= low && t <= high : t >= 0x80 && t <= 0xBF;
        if (!ok) break;
        ++got;
      }
    }
    if (need != 0 && got == need + 1) {
      out.append(data + i, got);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += got;
  }
  return out;
}

// Joins the ustar prefix field (155 bytes at 345) and the name field (100 bytes at 0) with a
// slash. An empty prefix adds no leading slash and an empty name no trailing one.
std::string JoinName(const std::uint8_t* block, bool* high) {
  std::string path = Text(block + 345, 155, high);
  const std::string name = Text(block, 100, high);
  if (!name.empty()) {
    if (!path.empty()) path += '/';
    path += name;
  }
  return path;
}

// Integer.parseInt / Long.parseLong: a sign and decimal digits that fit.
bool JavaNumber(const std::string& text, long long lowest, long long highest, long long* out) {
  // An empty text or a lone sign is refused, since a digit must follow; "+5" is accepted.
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  unsigned long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    if (value > 1ULL << 63) return false;
  }
  // Compares magnitudes without ever negating lowest, which would overflow for the smallest value.
  // With lowest at -2147483648, -(lowest + 1) is 2147483647, and adding 1 as unsigned gives the
  // allowed 2147483648.
  if (negative ? value > static_cast<unsigned long long>(-(lowest + 1)) + 1
               : value > static_cast<unsigned long long>(highest))
    return false;
  // Negates by way of value - 1 so that the smallest number can be formed without overflow. "-0"
  // works as well: value - 1 wraps, converts to -1, and -(-1) - 1 is 0.
  if (out != nullptr)
    *out = negative ? -static_cast<long long>(value - 1) - 1 : static_cast<long long>(value);
  return true;
}

// Without out it only tests that the text is an int, as for manifest lines whose value plays no
// part in the verdict.
bool JavaInt(const std::string& text, long long* out = nullptr) {
  return JavaNumber(text, -2147483648LL, 2147483647LL, out);
}

// extractLine: throws only when nothing is left.
std::string Line(const std::string& buffer, std::size_t& at) {
  // at moves past the newline, so for "1\n" the first call returns "1" and the second throws. An
  // empty line between two newlines is returned as "", and a last line needs no newline.
  if (at >= buffer.size()) throw Stop{"incomplete data"};
  std::size_t end = buffer.find('\n', at);
  if (end == std::string::npos) end = buffer.size();
  std::string line = Utf8(buffer.data() + at, end - at);
  at = end + 1;
  return line;
}

// FullBackup.BackupScheme.tokenToDirectoryPath: the domains an agent maps
// to a folder.
bool AgentDomain(const std::string& domain) {
  // OneFile asks this only after dealing with a, c, obb, k and the shared package's own domain, so
  // those never depend on this set.
  static const std::set<std::string> kDomains = {"f",    "db",  "r",    "sp",  "c",    "nb", "d_f",
                                                 "d_db", "d_r", "d_sp", "d_c", "d_nb", "ef"};
  return kDomains.count(domain) != 0;
}

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// Whether path, put under a folder and made canonical, lies strictly
// inside it (BackupAgent.onRestoreFile); ".." was already refused.
bool InsideDomain(const std::string& path) {
  // True as soon as one part is neither empty nor ".": "./a" is inside, while "", "." and "./"
  // name the folder itself.
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    if (!part.empty() && part != ".") return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

// What is known of one entry while it is judged. v is filled in step by step, so a Stop halfway
// still leaves the offset and, once decoded, the name for the Fatal verdict.
struct RestoreCheck::Header {
  RestoreVerdict v;
  std::string rawName;  // the full name as the device reads it
  // Differences between what the archive meant and what the device reads. They do not stop the
  // walk; Finish turns them into a Corrupted verdict.
  std::vector<std::string> problems;
  bool isManifest = false;
  bool isMetadata = false;
};

RestoreCheck::RestoreCheck(stream::Source& source, int formatVersion)
    : source_(source), version_(formatVersion) {}

// All reading of the source goes through here, which keeps offset_ true for headerOffset. Callers
// take a short count as the end of the data.
std::size_t RestoreCheck::Read(std::uint8_t* buffer, std::size_t size) {
  const std::size_t n = stream::ReadFull(source_, buffer, size);
  offset_ += n;
  return n;
}

// Moves past an entry's data. When delivered, exactly size bytes are read and the padding is then
// demanded by SkipPadding; otherwise data and padding are read as one run that may end early
// without a Stop. For 700 bytes that means 700 and then 324, or 1024 at once.
void RestoreCheck::Consume(std::uint64_t size, bool delivered) {
  std::uint8_t buffer[16 * 1024];
  std::uint64_t left = delivered ? size : (size + kBlock - 1) / kBlock * kBlock;
  while (left > 0) {
    const std::size_t want = left < sizeof buffer ? static_cast<std::size_t>(left) : sizeof buffer;
    const std::size_t n = Read(buffer, want);
    if (n == 0) break;  // a short copy just ends; the padding must still be there
    left -= n;
  }
  if (delivered) SkipPadding(size);
}

// skipTarPadding: a short padding stops the restore.
void RestoreCheck::SkipPadding(std::uint64_t size) {
  // 700 bytes leave 188 in the last block, so 324 bytes of padding follow. A size that is a
  // multiple of 512 has none, and nothing is read.
  const std::size_t partial = static_cast<std::size_t>(size % kBlock);
  if (partial == 0) return;
  std::uint8_t buffer[kBlock];
  const std::size_t needed = kBlock - partial;
  if (Read(buffer, needed) != needed) throw Stop{"unexpected end of data in padding"};
}

// TarBackupReader.readTarHeaders.
void RestoreCheck::ReadHeaders(Header& h) {
  std::uint8_t block[kBlock];
  // Taken before the read, so for a pax entry it is the position of the pax header, not of the
  // header after it.
  h.v.headerOffset = offset_;
  std::size_t got = Read(block, kBlock);
  // The source ending exactly between entries is a normal end and yields no verdict; a partial
  // block is a Stop.
  if (got == 0) {
    ended_ = true;
    return;
  }
  if (got < kBlock) throw Stop{"unable to read a full header block"};
  // Size, mtime and mode come from the first block only.
  std::uint64_t size = Radix(block + 124, 12, 8);
  // mtime and mode are parsed for every header, although they are only compared after a pax
  // header, because an invalid digit in either stops the restore.
  const std::uint64_t mtime = Radix(block + 136, 12, 8);
  const std::uint64_t mode = Radix(block + 100, 8, 8);
  bool high = false;
  std::string path = JoinName(block, &high);
  // Stored early so that a Stop inside the pax data can still name the entry; a pax path replaces
  // it further down.
  h.v.name = path;
  std::uint8_t type = block[156];
  if (type == 'x') {
    // readPaxExtendedHeader: only path and size are taken.
    if (size > kMaxPax)
      throw Stop{"pax header of " + std::to_string(size) + " bytes (more than 32 KiB)"};
    // The data is read in whole blocks, so 40 bytes of records take 512 from the stream. Records
    // are parsed up to content, while the bounds checks use the padded length.
    const std::size_t blocks = static_cast<std::size_t>((size + kBlock - 1) / kBlock);
    std::string data(blocks * kBlock, '\0');
    if (Read(reinterpret_cast<std::uint8_t*>(&data[0]), data.size()) < data.size())
      throw Stop{"unable to read the full pax header"};
    const auto* d = reinterpret_cast<const std::uint8_t*>(data.data());
    const std::size_t content = static_cast<std::size_t>(size);
    // For "19 path=apps/p/f/a\n": the space is at 2, key is 3, last is 18 (the newline) and "=" is
    // at 7, so the value is the ten bytes from 8 to 17. The loop body runs at least once, so a pax
    // header of size 0 finds no space within its content and stops the restore.
    std::size_t offset = 0;
    bool paxPath = false;
    bool paxSize = false;
    do {
      std::size_t eol = offset + 1;
      while (eol < content && d[eol] != ' ') ++eol;
      if (eol >= content) throw Stop{"invalid pax data"};
      const std::uint64_t lineLength = Radix(d + offset, eol - offset, 10);
      const std::size_t key = eol + 1;
      // The record's last byte, its newline; may lie before key (a length
      // of 0) or past the data, where the device fails as it reads.
      const long long last = static_cast<long long>(offset) +
                             static_cast<long long>(std::min<std::uint64_t>(
                                 lineLength, static_cast<std::uint64_t>(data.size()) + 2)) -
                             1;
      std::size_t value = key + 1;
      for (;; ++value) {
        if (value >= data.size()) throw Stop{"pax record runs past the header's data"};
        if (d[value] == '=' || static_cast<long long>(value) > last) break;
      }
      if (static_cast<long long>(value) > last) throw Stop{"invalid pax declaration"};
      // The cap of data.size() + 2 keeps the sum small enough for signed arithmetic, yet leaves an
      // overlong record past this bound: with 512 bytes of data, last is at least 513.
      if (last > static_cast<long long>(data.size()))
        throw Stop{"pax record runs past the header's data"};
      // Keeps the length eol - value - 1 below from wrapping. An empty value still passes: in "8
      // path=\n", value is 7 at most and last is 7, with "=" at 6.
      if (last < static_cast<long long>(value) + 1) throw Stop{"pax record shorter than its key"};
      eol = static_cast<std::size_t>(last);
      const std::string keyText = Utf8(data.data() + key, value - key);
      const std::string valueText = Utf8(data.data() + value + 1, eol - value - 1);
      // A repeated record overrides the one before it; keys other than path and size are passed
      // over.
      if (keyText == "path") {
        path = valueText;
        paxPath = true;
      } else if (keyText == "size") {
        long long parsed = 0;
        if (!JavaNumber(valueText, -9223372036854775807LL - 1, 9223372036854775807LL, &parsed))
          throw Stop{"pax size record is not a number"};
        size = static_cast<std::uint64_t>(parsed);
        paxSize = true;
      }
      // The checks above guarantee that the record reaches beyond its "=", so offset moves forward
      // and the loop ends.
      offset += static_cast<std::size_t>(lineLength);
    } while (offset < content);
    std::uint8_t real[kBlock];
    got = Read(real, kBlock);
    if (got == 0) throw Stop{"bad or missing header after the pax header"};
    if (got < kBlock) throw Stop{"unable to read a full header block"};
    // Only the type is taken from this second block; its other fields serve for comparison. A
    // second pax header in a row therefore ends up as an unknown entity type.
    type = real[156];
    // What the archive meant, from the header after the pax entry (fields
    // the device never reads; one that does not read tells nothing).
    try {
      const std::uint64_t meant = Radix(real + 124, 12, 8);
      // A 5000-byte file behind a 40-byte pax header without a size record is read as 40 bytes
      // long. OneFile then moves on by that length, so the next header is looked for inside the
      // file's data, as on the device.
      if (!paxSize && meant != size && type == '0')
        h.problems.push_back(
            "pax header without a size record: the size is the pax header's own length, " +
            std::to_string(size) + ", not " + std::to_string(meant));
    } catch (const Stop&) {
    }
    // A try of its own, so that an unreadable size field does not hide a difference in mode or
    // mtime.
    try {
      const std::uint64_t realMode = Radix(real + 100, 8, 8);
      const std::uint64_t realMtime = Radix(real + 136, 12, 8);
      char text[96];
      // Only the owner's permission bits are compared; differences for group and others are not
      // reported.
      if ((realMode & 0700) != (mode & 0700)) {
        std::snprintf(text, sizeof text, "mode 0%o taken from the pax header, not 0%o",
                      static_cast<unsigned>(mode & 0700), static_cast<unsigned>(realMode & 0700));
        h.problems.push_back(text);
      }
      if (realMtime != mtime)
        h.problems.push_back("mtime " + std::to_string(mtime) + " taken from the pax header, not " +
                             std::to_string(realMtime));
    } catch (const Stop&) {
    }
    if (!paxPath) {
      bool ignored = false;
      // Uses a separate flag, because high must tell only about the name the device reads, the one
      // in the first block.
      const std::string meantPath = JoinName(real, &ignored);
      if (meantPath != path)
        h.problems.push_back(
            "pax header without a path record: the name is the pax header's own, " + path +
            ", not " + meantPath);
      if (high) h.problems.push_back("name bytes of 0x80 or more read as US-ASCII");
    }
  } else if (high) {
    h.problems.push_back("name bytes of 0x80 or more read as US-ASCII (no pax path)");
  }
  h.v.name = path;
  h.rawName = path;
  h.v.size = size;
  if (type == '0') {
    h.v.folder = false;
  } else if (type == '5') {
    h.v.folder = true;
    // OneFile therefore reads nothing after a folder's header, and the next block is taken as a
    // header whatever size was stored.
    h.v.size = 0;  // a folder's size is taken as 0
  } else if (type == 0) {
    // A block of zeros gets here, since its number fields read as 0, so a single such block ends
    // the walk.
    ended_ = true;  // a NUL typeflag ends the archive
    return;
  } else {
    char text[48];
    if (type > 0x20 && type < 0x7F)
      std::snprintf(text, sizeof text, "unknown entity type %c", type);
    else
      std::snprintf(text, sizeof text, "unknown entity type 0x%02x", type);
    throw Stop{text};
  }
  // The semantic path.
  if (path.compare(0, 7, "shared/") == 0) {
    // "shared/0/DCIM/a.jpg" gives the path "0/DCIM/a.jpg"; the volume stays in the path and
    // OneFile checks it there.
    h.v.path = path.substr(7);
    h.v.package = kSharedPackage;
    h.v.domain = "shared";
  } else if (path.compare(0, 5, "apps/") == 0) {
    std::string rest = path.substr(5);
    // "apps/com.a/f/x/y" splits into package com.a, domain f and path x/y. For
    // "apps/com.a/_manifest" and "_meta" the domain stays empty, which Finish relies on to
    // recognise widget metadata.
    std::size_t slash = rest.find('/');
    if (slash == std::string::npos) throw Stop{"illegal semantic path in \"" + rest + "\""};
    h.v.package = rest.substr(0, slash);
    rest = rest.substr(slash + 1);
    if (rest != kManifest && rest != kMetadata) {
      slash = rest.find('/');
      if (slash == std::string::npos)
        throw Stop{"illegal semantic path in non-manifest \"" + rest + "\""};
      h.v.domain = rest.substr(0, slash);
      rest = rest.substr(slash + 1);
    }
    h.v.path = rest;
  } else {
    // restoreOneFile's pkg.equals() on a null package name.
    throw Stop{"entry outside apps/ and shared/ (no package): " + path};
  }
  // Any apps/<pkg>/<domain>/_manifest is taken as the manifest too.
  h.isManifest = h.v.path == kManifest;
  h.isMetadata = h.v.path == kMetadata;
}

// readAppManifestAndReturnSignatures and chooseRestorePolicy: "" when the
// package is accepted, else why not.
std::string RestoreCheck::ReadManifest(const Header& h, bool& hasApk) {
  // Two kinds of failure: a size over the limit, short data or a missing line throws and ends the
  // restore, while bad content returns a reason and costs only this package. The data is read
  // whole before parsing, so an early return still leaves the stream at the padding.
  hasApk = false;
  if (h.v.size > kMaxManifest)
    throw Stop{"manifest of " + std::to_string(h.v.size) + " bytes (more than 64 KiB)"};
  std::string buffer(static_cast<std::size_t>(h.v.size), '\0');
  if (!buffer.empty() &&
      Read(reinterpret_cast<std::uint8_t*>(&buffer[0]), buffer.size()) != buffer.size())
    throw Stop{"unexpected end of data in the manifest"};
  std::size_t at = 0;
  const char* const corrupt = "corrupt manifest (a number does not parse)";
  long long number = 0;
  std::string line = Line(buffer, at);
  if (!JavaInt(line, &number)) return corrupt;
  if (number != 1) return "manifest version " + line + " is not 1";
  line = Line(buffer, at);
  if (line != h.v.package) return "manifest names package " + line;
  if (!JavaInt(Line(buffer, at))) return corrupt;  // app version
  if (!JavaInt(Line(buffer, at))) return corrupt;  // platform version
  // Read only to step over the line; it must exist, or Line throws.
  Line(buffer, at);                                // installer
  hasApk = Line(buffer, at) == "1";
  line = Line(buffer, at);
  if (!JavaInt(line, &number)) return corrupt;
  if (number <= 0) return "manifest has no signature";
  for (long long i = 0; i < number; ++i) {
    line = Line(buffer, at);
    // Each signature line must have an even number of characters, two hex digits per byte.
    bool hex = line.size() % 2 == 0;
    for (char c : line) hex = hex && std::isxdigit(static_cast<unsigned char>(c)) != 0;
    if (!hex) return "manifest signature is not hexadecimal";
  }
  return "";
}

// readMetadata: the widget blob; its version parse is not caught.
void RestoreCheck::ReadMetadata(const Header& h) {
  if (h.v.size > kMaxManifest)
    throw Stop{"metadata of " + std::to_string(h.v.size) + " bytes (more than 64 KiB)"};
  std::string buffer(static_cast<std::size_t>(h.v.size), '\0');
  if (!buffer.empty() &&
      Read(reinterpret_cast<std::uint8_t*>(&buffer[0]), buffer.size()) != buffer.size())
    throw Stop{"unexpected end of data in widget data"};
  std::size_t at = 0;
  const std::string line = Line(buffer, at);
  long long version = 0;
  if (!JavaInt(line, &version)) throw Stop{"metadata version line is not a number"};
  // Another version or another package's name ends the parsing without a Stop; Finish still gives
  // the entry its verdict.
  if (version != 1) return;
  if (Line(buffer, at) != h.v.package) return;
  while (at < buffer.size()) {
    // A record is a 4-byte token and a 4-byte signed size, both big-endian, followed by the datum.
    if (at + 8 > buffer.size()) throw Stop{"widget metadata ends inside a record header"};
    const auto* b = reinterpret_cast<const std::uint8_t*>(buffer.data()) + at;
    const std::uint32_t token = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                (std::uint32_t{b[2]} << 8) | b[3];
    const auto size =
        static_cast<std::int32_t>((std::uint32_t{b[4]} << 24) | (std::uint32_t{b[5]} << 16) |
                                  (std::uint32_t{b[6]} << 8) | b[7]);
    at += 8;
    if (size > 64 * 1024) {
      char text[64];
      std::snprintf(text, sizeof text, "widget datum %x of %d bytes", token, size);
      throw Stop{text};
    }
    // A size larger than what is left is clipped, so at lands on the end and the loop stops: with
    // 20 bytes left, a datum of 100 moves it by 20. A zero or negative size skips nothing beyond
    // the record header.
    if (size > 0) at += std::min<std::size_t>(static_cast<std::size_t>(size), buffer.size() - at);
  }
}

// Rates an entry that the other rules let through. A format version that is too low comes first,
// since a dropped entry cannot also be restored wrongly; then any problem noted by ReadHeaders
// makes it Corrupted.
void RestoreCheck::Finish(const Header& h, RestoreVerdict& v, bool apk) {
  int needed = 0;
  const char* what = "";
  if (h.isMetadata && h.v.domain.empty()) {
    needed = 3;
    what = "widget metadata";
  } else if (h.v.domain.compare(0, 2, "d_") == 0) {
    needed = 4;
    what = "device-protected domains";
  } else if (h.v.domain == "k") {
    needed = 5;
    what = "key-value data";
  }
  // With a d_f entry in a format 2 backup, needed is 4 and the entry is Dropped. Content with no
  // minimum leaves needed at 0 and skips the test.
  if (needed != 0 && version_ < needed) {
    v.verdict = Restore::Dropped;
    v.reason = std::string(what) + " need format " + std::to_string(needed) + "; the header says " +
               std::to_string(version_);
    return;
  }
  if (!h.problems.empty()) {
    v.verdict = Restore::Corrupted;
    for (std::size_t i = 0; i < h.problems.size(); ++i)
      v.reason += (i == 0 ? "" : "; ") + h.problems[i];
    return;
  }
  v.verdict = Restore::Restored;
  if (apk) v.reason = "the apk: installs the app where it is missing";
}

// FullRestoreEngine.restoreOneFile, with the package installed.
void RestoreCheck::OneFile(Header& h, RestoreVerdict& v) {
  const std::string& package = h.v.package;
  // The first entry of a package registers it as not accepted, with a default reason that holds
  // until a manifest is read.
  if (accepted_.find(package) == accepted_.end()) {
    accepted_[package] = false;
    // PerformAdbRestoreTask.run marks shared storage accepted in a map of
    // its own; the engine starts every package ignored, and no manifest is
    // written for shared storage.
    whyIgnored_[package] = package == kSharedPackage
                               ? std::string(
                                     "shared storage: current Android's adb restore "
                                     "ignores it (no manifest for ") +
                                     kSharedPackage + ")"
                               : "data before the package's _manifest";
  }
  if (h.isManifest) {
    bool hasApk = false;
    const std::string why = ReadManifest(h, hasApk);
    SkipPadding(h.v.size);
    // A later manifest of the same package replaces the earlier decision. Entries already judged
    // keep their verdicts.
    accepted_[package] = why.empty();
    if (!why.empty()) whyIgnored_[package] = why;
    v.verdict = why.empty() ? Restore::Restored : Restore::Dropped;
    v.reason = why;
    return;
  }
  // Handled before the acceptance test, so a _meta entry is read, and can stop the restore, even
  // when its package is ignored.
  if (h.isMetadata) {
    ReadMetadata(h);
    SkipPadding(h.v.size);
    Finish(h, v, false);
    return;
  }
  if (!accepted_[package]) {
    Consume(h.v.size, false);
    v.verdict = Restore::Dropped;
    v.reason = whyIgnored_[package];
    return;
  }
  const std::string& domain = h.v.domain;
  const std::string& path = h.v.path;
  if (domain == "a") {
    // Installed already: the device skips the apk.
    Consume(h.v.size, false);
    Finish(h, v, true);
    return;
  }
  // The first rule that matches supplies the reason; one left empty means the data is delivered.
  std::string reason;
  if (domain == "c") {
    reason = "cache domain (isRestorableFile)";
  } else if (domain == "r" && path.compare(0, 10, "no_backup/") == 0) {
    reason = "r/no_backup/ (isRestorableFile)";
  } else if (Contains(path, "..") || Contains(path, "//")) {
    reason = "path with .. or // (isCanonicalFilePath)";
  } else if (domain == "obb" || domain == "k") {
    // The restore's own: the obb connection, the key-value engine.
  } else if (package == kSharedPackage && domain == "shared") {
    // SharedStorageAgent.onRestoreFile: "<volume number>/<path>".
    const std::size_t slash = path.find('/');
    // "0/DCIM/a.jpg" has volume 0; a path without a slash, or starting with one, has no number to
    // parse.
    if (slash == std::string::npos || slash == 0)
      reason = "shared storage path without a volume number";
    else if (!JavaInt(path.substr(0, slash)))
      reason = "shared storage volume " + path.substr(0, slash) + " is not a number";
  } else if (!AgentDomain(domain)) {
    reason = "unknown domain " + domain;
  } else if (!InsideDomain(path)) {
    reason = "the path is the domain's own folder or lies outside it";
  }
  if (!reason.empty()) {
    // The data of a dropped entry must still be passed over, or the next header would be read from
    // the middle of it.
    Consume(h.v.size, false);
    v.verdict = Restore::Dropped;
    v.reason = reason;
    return;
  }
  Consume(h.v.size, true);
  Finish(h, v, false);
}

// Returns false at the archive's end and on any call after a Fatal verdict, so Fatal is the last
// verdict a caller gets.
bool RestoreCheck::Next(RestoreVerdict& verdict) {
  if (ended_ || stopped_) return false;
  verdict = RestoreVerdict();
  // Tested only before anything is read: a format that is too new gives one Fatal verdict without
  // touching the source.
  if (offset_ == 0 && version_ > kRestoreNewestFormat) {
    // parseBackupFileHeaderAndReturnTarStream refuses newer versions.
    stopped_ = true;
    verdict.verdict = Restore::Fatal;
    verdict.reason = "format version " + std::to_string(version_) + " is newer than the device's " +
                     std::to_string(kRestoreNewestFormat);
    return true;
  }
  // Declared outside the try so that the name and offset gathered before a Stop survive into the
  // verdict.
  Header h;
  try {
    ReadHeaders(h);
    if (ended_) return false;
    // v refers to h.v itself, so what OneFile and Finish write through v also changes the header
    // they are reading from; they set only verdict and reason.
    OneFile(h, h.v);
  } catch (Stop& stop) {
    stopped_ = true;
    h.v.verdict = Restore::Fatal;
    h.v.reason = std::move(stop.reason);
  }
  verdict = std::move(h.v);
  return true;
}

}  // namespace quorvex::tar
