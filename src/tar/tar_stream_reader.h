// A tar archive read from a stream in one pass, entry by entry, in bounded
// memory whatever the number of entries.
//
//   TarStreamReader reader(source);
//   TarStreamEntry entry;
//   while (reader.Next(entry)) { ... reader.ReadData(buf, n) ... }
//
// pax ("x") records path, linkpath, size and mtime, and GNU long names
// ("L", "K") apply to the next entry; pax global headers ("g") are skipped.
// An extended name (or any pax or GNU record) over 64 KiB is not kept: the
// entry it belongs to comes with failure set, and its data can still be
// skipped.
//
// Damage raises job::JobError(Damaged) once the entries and bytes before it
// have been handed on: the input ends inside a header, an extended header
// or an entry's data (its padding included); a block that is neither a
// zero block nor a header with the "ustar" magic and a matching checksum;
// a number field that does not read. An archive that ends cleanly at an
// entry boundary, with or without end-of-archive blocks, is whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "stream/stream.h"

namespace quorvex::tar {

enum class EntryType { File, Folder, Symlink, HardLink, Other };

struct TarStreamEntry {
  std::string path;  // as stored (bytes), prefix joined for POSIX headers
  EntryType type = EntryType::File;
  char typeflag = '0';
  std::uint64_t size = 0;  // data bytes that follow the header
  std::uint32_t mode = 0;
  std::int64_t mtime = 0;
  std::string linkTarget;
  std::string failure;             // non-empty: the entry cannot be used (why)
  std::uint64_t headerOffset = 0;  // offset of the entry's first header block
};

class TarStreamReader {
 public:
  explicit TarStreamReader(stream::Source& source);

  // The next entry; false at the end of the archive. Skips what is left of
  // the previous entry's data first.
  bool Next(TarStreamEntry& entry);
  // Up to size bytes of the current entry's data; 0 when it is all read.
  std::size_t ReadData(std::uint8_t* buffer, std::size_t size);
  // Skips the rest of the current entry's data.
  void SkipData();
  // Bytes of the archive consumed so far.
  std::uint64_t offset() const { return offset_; }

  static constexpr std::size_t kMaxExtendedSize = 64 * 1024;

 private:
  // Reads one block; false at a clean end (no byte); raises when the input
  // ends inside it.
  bool ReadBlock(std::uint8_t* block, const char* what);
  void ReadExact(std::uint8_t* buffer, std::size_t size, const char* what);
  void Skip(std::uint64_t size, const char* what);
  void Finish();  // the padding after the current entry's data

  stream::Source& source_;
  std::uint64_t offset_ = 0;
  std::uint64_t remaining_ = 0;  // data bytes left in the current entry
  std::uint64_t padding_ = 0;    // padding bytes after them
  bool ended_ = false;
};

}  // namespace quorvex::tar
