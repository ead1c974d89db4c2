// Unpacking a ustar archive into a folder.
//
// Entry names become paths below the output folder: the output folder, the
// native separator, then the prefix and name fields (joined by the
// separator) or the name of an extended header, with every forward slash
// turned into the native separator and every colon into "$&1$&". A name
// with a ".." component (forward slashes and backslashes both separate) is
// refused. Typeflag "5" makes a folder; pax ("x") and GNU long-name ("L")
// headers give the next entry its name and size; a pax global header ("g")
// is skipped; every other entry becomes a regular file.
//
// The archive is read header by header and no header is kept once its
// entry is written, so memory does not grow with the number of entries.
// Every block where a header belongs must be a zero block (the end) or a
// header with the "ustar" magic and a correct checksum; anything else, an
// archive that ends inside a header or an entry, and a size that runs past
// the end of the archive are damage: the scan ends there and the result is
// -1, with everything before the damage written. An archive that ends at an
// entry boundary without end-of-archive blocks is complete.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "platform/platform.h"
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
  // Whether the scan ended at damage rather than at the archive's end.
  bool damaged() const { return damaged_; }
  // Offset where the damage was found.
  std::uint64_t damageOffset() const { return damageOffset_; }
  // The stream's length (its end position).
  std::uint64_t length() const { return length_; }

 private:
  bool ReadAt(std::uint64_t offset, char* data, std::size_t size);
  bool Damage(std::uint64_t offset);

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

// What an unpacking must never write to.
struct TarExtractOptions {
  // Files (by identity) that no entry may replace, such as the archive
  // being read: such an entry fails and the file stays intact.
  std::vector<platform::FileIdentity> protectedFiles;
};

// Writes one entry under outputFolder and sets entry.path to its target.
// 0 when the entry has been written (a folder that already exists
// included); -1, after logging the target at error level, when its name is
// refused or not valid UTF-8, its folder or file cannot be created, its
// target is a protected file, a write to it failed, or its data runs past
// the end of the archive (the bytes that are there are kept). Never raises
// but for lack of memory.
int ExtractTarEntry(std::istream& tar, TarEntry& entry, const std::string& outputFolder,
                    const TarExtractOptions& options = {});

// Unpacks the archive in tar (from its position) into outputFolder. 0 when
// every entry was written and the archive is whole; -1 when outputFolder is
// empty, an entry failed (the others are still written) or the archive is
// damaged; -4 on a stop (polled after every entry).
int ExtractTar(std::istream& tar, const std::string& outputFolder,
               const TarExtractOptions& options = {});

// The same for the tar file at tarPath; -1 when it cannot be opened. The
// tar file itself is protected.
int ExtractTar(const std::string& tarPath, const std::string& outputFolder,
               const TarExtractOptions& options = {});

}  // namespace quorvex
