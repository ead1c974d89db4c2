// Reading a ustar archive from a seekable stream, the exported jobs' way:
// the exported unpacking reads its entries through it.
//
// Pax ("x") and GNU long-name ("L") headers give the next entry its name
// and size; a pax global header ("g") is skipped.
//
// The archive is read header by header and no header is kept once its
// entry is handed on, so memory does not grow with the number of entries.
// Every block where a header belongs must be a zero block (the end) or a
// header with the "ustar" magic and a correct checksum; anything else, an
// archive that ends inside a header or an entry, a size that runs past
// the end of the archive and a pax size beyond 64 bits are damage: the
// scan ends there, and an unpacking fails with everything before the
// damage written. A pax record that does not frame fails its entry and is
// damage, and the scan reads on. A zero block ends the scan, also a lone
// one before more headers. An archive that ends at
// an entry boundary without end-of-archive blocks is complete.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "tar/tar_entry.h"

namespace quorvex {

// Reads the headers of an archive one entry at a time, from the stream's
// position to the end of the stream, applying extended headers. Headers,
// numbers, checksums, pax records and GNU long names are the codec's
// (tar_codec.h), read by its exported rules (kExportedTarRules); extended
// header data over kTarMaxExtendedSize is not read, and the entry it names
// fails.
class TarScanner {
 public:
  explicit TarScanner(std::istream& tar);
  // Fills entry with the next entry (its header, offset and extended name
  // and size); false when the scan has ended. An entry whose data runs past
  // the end of the archive comes with truncated set and is the last one.
  bool Next(TarEntry& entry);
  // Whether the scan met damage: it ended there, or, for a pax record that
  // does not frame, it read on past it.
  bool damaged() const { return damaged_; }
  // Offset where the (first) damage was found.
  std::uint64_t damageOffset() const { return damageOffset_; }
  // The stream's length (its end position).
  std::uint64_t length() const { return length_; }

 private:
  bool ReadAt(std::uint64_t offset, char* data, std::size_t size);
  bool Damage(std::uint64_t offset);      // ends the scan
  void NoteDamage(std::uint64_t offset);  // the scan reads on

  std::istream& tar_;
  std::uint64_t next_ = 0;
  std::uint64_t length_ = 0;
  bool done_ = false;
  bool damaged_ = false;
  std::uint64_t damageOffset_ = 0;
};

// Walks the archive from header to header, from the stream's position, and
// fills entries (extended headers are applied, not listed). Returns false
// when the scan ended at damage. Leaves the stream's error state cleared.
bool ReadTarHeaders(std::istream& tar, std::vector<TarEntry>& entries);

// The offset just after entry: its header, its data and the padding to the
// next block (saturated, never wrapped).
std::uint64_t TarEntryEnd(const TarEntry& entry);

// Moves the read position of tar to the first byte of entry's data (a short
// step forward is read over rather than sought, so that the stream's buffer
// serves many small entries in a row); false when it cannot be moved there.
bool SeekTarEntryData(std::istream& tar, const TarEntry& entry);

}  // namespace quorvex
