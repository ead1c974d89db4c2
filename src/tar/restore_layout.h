// The layout Android's restore takes, and the one copy of tar entries into a
// backup that keeps to it.
//
// Android's restore (TarBackupReader.readTarHeaders, FullRestoreEngine.
// restoreOneFile, BackupAgent.onRestoreFile) reads a device's own archive
// and little else:
//
//   - typeflags '0', '5' and 'x' only: a NUL typeflag ends the archive, any
//     other one ('1', '2', 'L', 'K', 'g', ...) stops the restore;
//   - of a pax header only the path and size records, from at most 32 KiB;
//     size, mode and mtime come from the pax header's own block, so a pax
//     header without a size record gives the entry the pax data's length;
//   - names as US-ASCII, numbers as octal up to a NUL or a space (a byte
//     outside 0-7, base-256 included, stops the restore);
//   - shared/<volume>/... is shared storage; apps/<package>/_manifest and _meta
//     stand as they are; anything else must be apps/<package>/<domain>/...:
//     a bare apps/<package> or apps/<package>/<domain>, and any name outside
//     apps/ and shared/, stop the restore;
//   - a package's entries before its _manifest, a package without one,
//     unknown domains, the cache (c), r/no_backup/ and names holding ".."
//     or "//" are ignored.
//
// RestorableCopy copies entries read in raw-copy mode (tar_stream_reader.h)
// into a TarStreamWriter so that the restore takes them: an entry that
// already reads as it should goes through byte for byte; any other is
// written again in a device's form (no "./" prefix, no trailing slash,
// typeflag '0' or '5', a pax header with size and path records for a long
// or non-ASCII name); the folder entries apps, shared, shared/<volume>,
// apps/<package> and apps/<package>/<domain> are left out, and so are
// links, other types and
// names the restore stops at, which the warning names. Every writing path
// that copies entries (wrap, rewrap, merge, split) goes through it.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "job/job_context.h"
#include "job/job_error.h"
#include "tar/tar_stream_reader.h"
#include "tar/tar_stream_writer.h"

namespace quorvex::tar {

// What the restore does with an entry, by its archive name.
enum class RestoreFate {
  Restored,    // restored (or read: _manifest, _meta)
  Structural,  // a folder entry at the depths the restore refuses: left out, unsaid
  Refused,     // the restore stops at it
  Ignored,     // the restore passes over it
};

struct RestoreJudgement {
  RestoreFate fate = RestoreFate::Restored;
  const char* why = "";  // for Refused and Ignored
};

// The name an entry is written under: a stored name without its "./"
// prefixes and, for a folder, without a trailing slash. "" for the root
// ("." or "./").
std::string RestoreName(const std::string& stored, bool folder);

// The restore's verdict on a name (RestoreName's form).
RestoreJudgement JudgeRestoreName(const std::string& name, bool folder);

// "apps/<package>/..." gives the package; "" for anything else.
std::string PackageOfName(const std::string& name);

// Whether the restore reads the entry as its package's manifest:
// apps/<package>/_manifest, or apps/<package>/<domain>/_manifest (a
// key-value backup's k/_manifest).
bool IsManifestName(const std::string& name);

// The lowest format version whose restore knows the entry: 3 for _meta, 4
// for the d_ domains, 5 for k; 1 for anything else.
int FormatVersionNeeded(const std::string& name);

// The entries a writing job leaves out (or, copying verbatim, keeps though
// the restore refuses them) and format versions too low for the content:
// a count, the first few names with the reason, and one line for the job's
// message.
class LayoutWarnings {
 public:
  // named: whether the warning names it (one name for a package's many
  // entries); it is counted in any case.
  void Add(const std::string& name, const std::string& why, bool named = true);
  void NeedsVersion(int have, const std::string& name);
  std::uint64_t count() const { return count_; }
  bool empty() const { return count_ == 0 && versions_.empty(); }
  // "<verb> N entries [as stored, for "kept"] that Android's restore
  // refuses or ignores: a (why), ...;
  // format version 2 is too low for _meta (3)"; "" when empty.
  std::string Text(const std::string& verb) const;

 private:
  std::uint64_t count_ = 0;
  std::vector<std::string> named_;
  std::set<std::string> versions_;
};

// Which packages have data before their _manifest: fed every entry that is
// kept, in archive order. Memory: the names of the packages seen.
class ManifestOrder {
 public:
  // true when name is the _manifest of a package whose data came before.
  bool Late(const std::string& name);

 private:
  std::set<std::string> withManifest_;
  std::set<std::string> dataFirst_;
};

// Raised by RestorableCopy at a _manifest that comes after its package's
// data (already copied): the input must be read again with that package's
// manifest moved first, or cannot be (a pipe). package() names it.
class LateManifest : public job::JobError {
 public:
  explicit LateManifest(const std::string& package);
  const std::string& package() const { return package_; }

 private:
  std::string package_;
};

class RestorableCopy {
 public:
  enum class Policy {
    Restorable,  // as described above
    Verbatim,    // every entry as stored; the warning names what the restore refuses
  };
  // formatVersion: that of the backup written (entries it is too low for are
  // named in the warning). strict: an entry that would be left out raises
  // job::JobError(Unsafe) instead.
  RestorableCopy(TarStreamWriter& writer, job::JobContext& context, Policy policy,
                 int formatVersion, bool strict);

  // Copies the reader's current entry (raw-copy mode, before its data).
  // Returns whether it went into the archive. Raises LateManifest (see
  // there) unless copying verbatim.
  bool Copy(TarStreamReader& reader, const TarStreamEntry& entry);

  // Verbatim copies that pass the archive on by other means: judges the
  // entry (and, copying verbatim, its stored headers) for the warning only.
  void Inspect(const TarStreamEntry& entry, const std::string& rawHeaders);

  // Whether the entry would go into the archive (the policy's rules, no
  // copy, no warning): for a pass that looks for late manifests.
  static bool Kept(const TarStreamEntry& entry, std::string& name);

  const LayoutWarnings& warnings() const { return warnings_; }
  // The job's remark: "" when nothing was left out.
  std::string Warning() const;

 private:
  // The name the entry goes in under; "" when it is left out.
  std::string Judge(const TarStreamEntry& entry);

  TarStreamWriter& writer_;
  job::JobContext& context_;
  const Policy policy_;
  const int formatVersion_;
  const bool strict_;
  LayoutWarnings warnings_;
  ManifestOrder order_;
  std::vector<std::uint8_t> buffer_;
};

// Whether the header blocks of an entry (raw, as TarStreamReader::
// rawHeaders gives them) read under Android's rules as name, of that kind
// and data size: then they can be copied as they are.
bool RestoresAsStored(const std::string& raw, const std::string& name, bool folder,
                      std::uint64_t size);

}  // namespace quorvex::tar
