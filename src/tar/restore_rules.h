// What Android's adb restore does with each entry of a backup's archive.
//
// Android reads the archive with a reader of its own, which differs from
// every tar reader: it takes only typeflags 0, 5 and x (a NUL typeflag ends
// the archive, anything else stops the restore), only the path and size
// records of a pax header (at most 32 KiB), the size, mode and mtime of the
// entry's first header block (so, after a pax header, the pax header's
// own), names as US-ASCII, and octal numbers up to a NUL or a space (a
// base-256 number stops the restore). When its reading of an entry's size
// differs from the archive's, it goes on reading from where its size puts
// it. So this check reads the blocks itself, the way the device does,
// rather than through TarStreamReader, and applies the restore's rules to
// the semantic path it finds (shared/..., apps/<pkg>/_manifest, _meta,
// apps/<pkg>/<domain>/<path>), to the packages' manifests and to the
// domains.
//
// It assumes what a restore needs from the device: a package with a good
// manifest is installed with matching signatures (the apk entry is then
// skipped by the device, and counts as restored: it installs the app where
// it is missing) and its agent takes its data. The header's format version
// says which devices take the backup; content newer than that version
// (_meta 3, d_ domains 4, key-value data 5) is counted as dropped, since a
// device of that format does not restore it.
//
//   RestoreCheck check(source, formatVersion);
//   RestoreVerdict v;
//   while (check.Next(v)) { ... }
//
// Next raises only what the source raises (damage of the stream below the
// archive); whatever the archive holds is a verdict. After a Fatal verdict
// Next returns false: the device reads nothing more.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "stream/stream.h"

namespace quorvex::tar {

enum class Restore { Restored, Dropped, Corrupted, Fatal };

struct RestoreVerdict {
  Restore verdict = Restore::Restored;
  std::string name;     // the entry's name as the device reads it
  std::string package;  // "" when it has none
  std::string domain;   // "" for _manifest and _meta, "shared" for shared storage
  std::string path;     // within the domain (after the package for _manifest, _meta)
  bool folder = false;
  std::uint64_t size = 0;          // the size the device reads
  std::uint64_t headerOffset = 0;  // of the entry's first header block
  std::string reason;              // why, for every verdict but a plain Restored
};

// The newest format version a device reads.
constexpr int kRestoreNewestFormat = 5;

class RestoreCheck {
 public:
  RestoreCheck(stream::Source& source, int formatVersion);

  // The next entry's verdict; false after the end of the archive or a
  // Fatal verdict.
  bool Next(RestoreVerdict& verdict);

  // Whether the device stopped (a Fatal verdict was given).
  bool stopped() const { return stopped_; }

 private:
  struct Header;
  std::size_t Read(std::uint8_t* buffer, std::size_t size);
  void Consume(std::uint64_t size, bool delivered);
  void SkipPadding(std::uint64_t size);
  void ReadHeaders(Header& h);
  void OneFile(Header& h, RestoreVerdict& v);
  void Finish(const Header& h, RestoreVerdict& v, bool apk);
  std::string ReadManifest(const Header& h, bool& hasApk);
  void ReadMetadata(const Header& h);

  stream::Source& source_;
  const int version_;
  std::uint64_t offset_ = 0;
  bool ended_ = false;
  bool stopped_ = false;
  // Per package: accepted (a good manifest came), and why it is ignored.
  std::map<std::string, bool> accepted_;
  std::map<std::string, std::string> whyIgnored_;
};

}  // namespace quorvex::tar
