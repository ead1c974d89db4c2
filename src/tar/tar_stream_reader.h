// A tar archive read from a stream in one pass, entry by entry, in bounded
// memory whatever the number of entries.
//
//   TarStreamReader reader(source);
//   TarStreamEntry entry;
//   while (reader.Next(entry)) { ... reader.ReadData(buf, n) ... }
//
// Headers are read by the codec (tar_codec.h) under the engine's rules
// (kEngineTarRules). pax ("x") records path, linkpath, size, mtime, uid,
// gid, uname and gname, and GNU long names ("L", "K") apply to the next
// entry; pax global headers ("g") are skipped. An extended header over
// 64 KiB (kTarMaxExtendedSize) is not kept, and a pax record that is
// malformed or whose mtime does not read is not used: the entry they belong
// to comes with failure set (failureDamaged for the pax record), and its
// data can still be skipped.
//
// Damage raises job::JobError(Damaged) once the entries and bytes before it
// have been handed on: the input ends inside a header, an extended header
// or an entry's data (its padding included); a block that is neither a
// zero block nor a header with the "ustar" magic and a matching checksum
// (either sum); a number field or a pax size that does not read (no sign,
// no overflow: where the next header lies is then unknown).
//
// The end of the archive is two zero blocks, one zero block at the end of
// the input, or the end of the input at an entry boundary. Zero blocks
// after the end are padding (devices write it). Damage after which the
// entries can still be read goes to the damage handler and reading goes
// on: a lone zero block followed by a header (the entries after it are
// handed on), and, after the end, headers ("N entries after the end of the
// archive") or other bytes ("N bytes after the end of the archive"), which
// are read to the end of the input.
//
// In raw-copy mode the reader also keeps each entry's header blocks as they
// are (its extended headers and their data included) and hands on its data
// with the padding as stored, so that an entry can be copied over
// unchanged:
//
//   TarStreamReader reader(source, TarStreamReader::Mode::RawCopy);
//   while (reader.Next(entry)) {
//     out.AddRaw(reader.rawHeaders().data(), reader.rawHeaders().size());
//     while ((n = reader.ReadRawData(buf, size)) != 0) out.AddRaw(buf, n);
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "stream/stream.h"
#include "tar/tar_codec.h"

namespace quorvex::tar {

enum class EntryType { File, Folder, Symlink, HardLink, Fifo, CharDevice, BlockDevice, Other };

struct TarStreamEntry {
  std::string path;  // as stored (bytes), prefix joined for POSIX headers
  EntryType type = EntryType::File;
  char typeflag = '0';
  std::uint64_t size = 0;  // data bytes that follow the header
  std::uint32_t mode = 0;
  std::int64_t mtime = 0;
  std::string linkTarget;
  std::uint64_t uid = 0;
  std::uint64_t gid = 0;
  std::string uname;           // the owner's name where the header stores one, else ""
  std::string gname;           // the group's name where the header stores one, else ""
  std::uint64_t devMajor = 0;  // devices
  std::uint64_t devMinor = 0;
  std::string failure;             // non-empty: the entry cannot be used (why)
  bool failureDamaged = false;     // the failure is damage (a pax record), not a refusal
  std::uint64_t headerOffset = 0;  // offset of the entry's first header block
};

class TarStreamReader {
 public:
  enum class Mode { Parse, RawCopy };
  explicit TarStreamReader(stream::Source& source, Mode mode = Mode::Parse);

  // The next entry; false at the end of the archive. Skips what is left of
  // the previous entry's data first.
  bool Next(TarStreamEntry& entry);
  // Up to size bytes of the current entry's data; 0 when it is all read.
  std::size_t ReadData(std::uint8_t* buffer, std::size_t size);
  // Skips the rest of the current entry's data.
  void SkipData();
  // Damage after which reading goes on (see above) goes to handler, one
  // message each, as it is found; without one, the first such message is
  // raised as JobError(Damaged) by the Next that meets the archive's end.
  void SetDamageHandler(std::function<void(const std::string&)> handler) {
    onDamage_ = std::move(handler);
  }
  // Bytes of the archive consumed so far.
  std::uint64_t offset() const { return offset_; }

  // Raw-copy mode: the current entry's header blocks as they are, from
  // offset headerOffset on (an extended header over kTarMaxExtendedSize is
  // not kept: such an entry has failure set).
  const std::string& rawHeaders() const { return raw_; }
  // Raw-copy mode: up to size bytes of the current entry's data, then of
  // its padding, as stored; 0 when both are all read.
  std::size_t ReadRawData(std::uint8_t* buffer, std::size_t size);

 private:
  // Reads one block; false at a clean end (no byte); raises when the input
  // ends inside it.
  bool ReadBlock(std::uint8_t* block, const char* what);
  void ReadExact(std::uint8_t* buffer, std::size_t size, const char* what);
  void Skip(std::uint64_t size, const char* what);
  void Finish();  // the padding after the current entry's data
  // Damage that does not end the reading.
  void Finding(const std::string& what, std::uint64_t offset);
  // The end of the archive: false, or the first finding kept raised.
  bool End();
  // What follows the end-of-archive blocks, to the end of the input
  // (first: a block already read, of firstSize bytes).
  void ScanAfterEnd(const TarHeader* first, std::size_t firstSize);
  // Skips size bytes; false when the input ends first.
  bool SkipAfterEnd(std::uint64_t size);
  // Reads the input to its end; the bytes read.
  std::uint64_t CountToTheEnd();

  // Keeps what was just read in raw_ (raw-copy mode).
  void KeepRaw(const void* data, std::size_t size);

  stream::Source& source_;
  const Mode mode_;
  std::string raw_;
  std::uint64_t offset_ = 0;
  std::uint64_t remaining_ = 0;  // data bytes left in the current entry
  std::uint64_t padding_ = 0;    // padding bytes after them
  bool ended_ = false;
  std::function<void(const std::string&)> onDamage_;
  std::string finding_;  // the first finding, without a handler
};

// n with a comma between groups of three digits ("1,234").
std::string GroupedCount(std::uint64_t n);

}  // namespace quorvex::tar
