/*
 * Predicts what Android's restore does with the entries of a backup tar, and copies a stream so
 * that it can be restored. Names are normalised by RestoreName and given a fate by
 * JudgeRestoreName; RestorableCopy adds the checks of format version and manifest order and
 * collects the warnings. Copy passes an entry's blocks through when the restore would read them as
 * they stand, and otherwise writes new headers before the data. Entries must come in archive
 * order, since the manifest check remembers the packages seen so far.
 */
#include "tar/restore_layout.h"

#include <algorithm>
#include <cstring>

#include "tar/tar_codec.h"
#include "tar/tar_writer.h"

namespace quorvex::tar {
namespace {

// How many left-out entries the warning names; the count has them all.
constexpr std::size_t kNamed = 5;
// TarBackupReader.readPaxExtendedHeader refuses more.
constexpr std::uint64_t kRestoreMaxPax = 32 * 1024;
constexpr std::size_t kCopyChunk = 256 * 1024;

// The domains FullBackup's tokens name: those the agent restores
// (BackupScheme.tokenToDirectoryPath), and a, obb and k, which the restore
// handles itself.
bool KnownDomain(const std::string& domain) {
  static const char* const kDomains[] = {"a", "obb", "k",   "r",   "f",    "nb",   "db",   "sp",
                                         "c", "ef",  "d_r", "d_f", "d_nb", "d_db", "d_sp", "d_c"};
  for (const char* known : kDomains) {
    if (domain == known) return true;
  }
  return false;
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// TarBackupReader.extractRadix: digits of the radix up to a NUL or a space
// (or the field's end); any other byte stops the restore.
bool RestoreNumber(const char* field, std::size_t length, unsigned radix, std::uint64_t& value) {
  // In radix 8 the text "644" gives 6 * 64 + 4 * 8 + 4 = 420. An empty field, or one that begins
  // with a space, gives 0 and succeeds. A size in tar's binary form fails, because its first byte
  // has the high bit set and is no digit.
  value = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const auto b = static_cast<unsigned char>(field[i]);
    if (b == 0 || b == ' ') break;
    if (b < '0' || b >= '0' + radix) return false;
    value = value * radix + (b - '0');
  }
  return true;
}

// TarBackupReader.extractString: up to the first NUL, as US-ASCII (a byte
// of 0x80 or above does not survive: false).
bool RestoreText(const TarHeader& header, std::size_t offset, std::size_t length,
                 std::string& text) {
  text = HeaderField(header, offset, length);
  return !HasHighByte(text);
}

// TarBackupReader.readPaxExtendedHeader over data (the records' bytes):
// path and size, every record well formed. false where the restore stops.
bool RestorePax(const std::string& data, std::string& path, std::uint64_t& size) {
  // A record is its length, a space, key=value and a newline, and the length counts all of these.
  // For "12 path=a/b" with its newline, eol is 2, key 3, equals 7 and last 11, which leaves the
  // value "a/b". When a key comes twice, the later record wins.
  std::size_t offset = 0;
  const std::size_t end = data.size();
  do {
    std::size_t eol = offset + 1;
    while (eol < end && data[eol] != ' ') ++eol;
    if (eol >= end) return false;
    std::uint64_t length = 0;
    // A length of 0 would put last before the record and never move offset on; one beyond the data
    // would put last outside it.
    if (!RestoreNumber(data.data() + offset, eol - offset, 10, length) || length == 0 ||
        length > end - offset)
      return false;
    const std::size_t key = eol + 1;
    const std::size_t last = offset + static_cast<std::size_t>(length) - 1;  // the newline
    if (key >= last) return false;
    // The search starts one past key, so a key has at least one character.
    const std::size_t equals = data.find('=', key + 1);
    if (equals == std::string::npos || equals > last) return false;
    const std::string name = data.substr(key, equals - key);
    const std::string value = data.substr(equals + 1, last - equals - 1);
    if (name == "path") {
      path = value;
    } else if (name == "size") {
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return false;
      if (!ParsePaxDecimal(value, size)) return false;
    }
    offset += static_cast<std::size_t>(length);
  } while (offset < end);
  return true;
}

// The caller must have made sure that a whole block lies at offset.
TarHeader BlockAt(const std::string& raw, std::size_t offset) {
  TarHeader block{};
  std::memcpy(block.data(), raw.data() + offset, block.size());
  return block;
}

const char* TypeName(EntryType type) {
  switch (type) {
    case EntryType::Symlink:
      return "a symbolic link";
    case EntryType::HardLink:
      return "a hard link";
    default:
      return "neither a file nor a folder";
  }
}

}  // namespace

// Leading "./" groups go in turn, with the extra slashes after them: the folder ".//./apps/x/"
// becomes "apps/x". A lone "." or "./" becomes empty, which the callers take as nothing to
// restore. A file keeps its trailing slash.
std::string RestoreName(const std::string& stored, bool folder) {
  std::string name = stored;
  for (;;) {
    if (name.compare(0, 2, "./") == 0) {
      std::size_t skip = 2;
      while (skip < name.size() && name[skip] == '/') ++skip;
      name.erase(0, skip);
    } else if (name == ".") {
      name.clear();
    } else {
      break;
    }
  }
  if (folder) {
    while (!name.empty() && name.back() == '/') name.pop_back();
  }
  return name;
}

// Expects a name as RestoreName leaves it. A Structural or Refused name is left out of a
// restorable copy while an Ignored one is still copied, so the choice between these fates changes
// the output and not just the wording.
RestoreJudgement JudgeRestoreName(const std::string& name, bool folder) {
  using F = RestoreFate;
  if (name == "apps" || name == "shared") {
    if (folder) return {F::Structural, ""};
    return {F::Refused, "outside apps/ and shared/"};
  }
  if (StartsWith(name, "shared/")) {
    // SharedStorageAgent.onRestoreFile: "<volume number>/<path>".
    const std::size_t slash = name.find('/', 7);
    // For "shared/0/a" slash is 8 and volume is "0". Without a second slash the count is npos and
    // volume takes the rest of the name.
    const std::string volume = name.substr(7, slash == std::string::npos ? slash : slash - 7);
    if (slash == std::string::npos && folder) return {F::Structural, ""};
    if (slash == std::string::npos || volume.empty() ||
        volume.find_first_not_of("0123456789") != std::string::npos)
      return {F::Ignored, "no storage volume number"};
    if (folder && slash + 1 == name.size()) return {F::Structural, ""};
    return {F::Restored, ""};
  }
  if (!StartsWith(name, "apps/")) return {F::Refused, "outside apps/ and shared/"};
  const std::string rest = name.substr(5);
  const std::size_t slash = rest.find('/');
  if (slash == std::string::npos) {
    if (folder) return {F::Structural, ""};
    return {F::Refused, "a file directly under apps/"};
  }
  if (slash == 0) return {F::Refused, "no package name"};
  const std::string inPackage = rest.substr(slash + 1);
  // Tested before the domain is split off: these names have no further slash and would otherwise
  // be refused below as files directly under the package.
  if (inPackage == "_manifest" || inPackage == "_meta") {
    if (folder) return {F::Refused, "a folder where the restore reads a file"};
    return {F::Restored, ""};
  }
  const std::size_t domainEnd = inPackage.find('/');
  if (domainEnd == std::string::npos) {
    if (folder) return {F::Structural, ""};
    return {F::Refused, "a file directly under apps/<package>/ other than _manifest and _meta"};
  }
  // For "apps/p/f/a/b", inPackage is "f/a/b", the domain "f" and path "a/b".
  const std::string domain = inPackage.substr(0, domainEnd);
  const std::string path = inPackage.substr(domainEnd + 1);
  if (!KnownDomain(domain)) return {F::Ignored, "an unknown domain"};
  if (domain == "c") return {F::Ignored, "the cache is not restored"};
  if (domain == "r" && StartsWith(path, "no_backup/"))
    return {F::Ignored, "no_backup is not restored"};
  // The test looks at characters and not at path components, so a file called "a..b" is ignored
  // too.
  if (path.find("..") != std::string::npos || path.find("//") != std::string::npos)
    return {F::Ignored, "a name with \"..\" or \"//\""};
  return {F::Restored, ""};
}

// Gives "p" for both "apps/p" and "apps/p/f/a". The result is empty for a name outside apps/ and
// for one with nothing between the slashes, and callers read that as no package.
std::string PackageOfName(const std::string& name) {
  if (!StartsWith(name, "apps/")) return {};
  const std::size_t end = name.find('/', 5);
  return name.substr(5, end == std::string::npos ? std::string::npos : end - 5);
}

bool IsManifestName(const std::string& name) {
  const std::string package = PackageOfName(name);
  if (package.empty()) return false;
  // The rest keeps its leading slash, and is empty for "apps/p" itself.
  const std::string inPackage = name.substr(5 + package.size());
  if (inPackage == "/_manifest") return true;
  // "/<domain>/_manifest": the restore takes any entry whose path after the
  // domain is _manifest as the manifest.
  const std::size_t second = inPackage.find('/', 1);
  // In "apps/p/f/_manifest" the rest is "/f/_manifest" and second is 2. Comparing everything from
  // there on keeps out deeper files such as "apps/p/f/x/_manifest", and second > 1 keeps out an
  // empty domain.
  return second != std::string::npos && second > 1 &&
         inPackage.compare(second, std::string::npos, "/_manifest") == 0;
}

// The k domain is matched with its closing slash, so the bare folder "apps/p/k" needs only 1,
// while "/d_" covers every domain that begins that way.
int FormatVersionNeeded(const std::string& name) {
  const std::string package = PackageOfName(name);
  if (package.empty()) return 1;
  const std::string inPackage = name.substr(5 + package.size());
  if (inPackage == "/_meta") return 3;
  if (StartsWith(inPackage, "/k/")) return 5;
  if (StartsWith(inPackage, "/d_")) return 4;
  return 1;
}

// ---- warnings --------------------------------------------------------------

void LayoutWarnings::Add(const std::string& name, const std::string& why, bool named) {
  ++count_;
  if (named && named_.size() < kNamed) named_.push_back(name + " (" + why + ")");
}

void LayoutWarnings::NeedsVersion(int have, const std::string& name) {
  const int need = FormatVersionNeeded(name);
  if (need <= have) return;
  const std::string package = PackageOfName(name);
  // One more than the package's end skips the slash: "apps/p/d_f/x" leaves "d_f/x", and the text
  // speaks of the d_f domain. It doesn't name the entry, so entries of one domain yield the same
  // text.
  const std::string inPackage = name.substr(5 + package.size() + 1);
  const std::string what = need == 3 ? std::string("_meta")
                           : need == 5
                               ? std::string("the k domain")
                               : "the " + inPackage.substr(0, inPackage.find('/')) + " domain";
  versions_.insert("format version " + std::to_string(have) + " is too low for " + what + " (" +
                   std::to_string(need) + ")");
}

// With 7 entries counted and 5 named, the text gives the number 7, the five names and then ",
// ...". Version notes follow after "; ". When nothing was recorded the text is empty.
std::string LayoutWarnings::Text(const std::string& verb) const {
  std::string text;
  if (count_ > 0) {
    text = verb + " " + std::to_string(count_) + (count_ == 1 ? " entry" : " entries") +
           (verb == "kept" ? " as stored" : "") + " that Android's restore refuses or ignores: ";
    for (std::size_t i = 0; i < named_.size(); ++i) text += (i == 0 ? "" : ", ") + named_[i];
    if (count_ > named_.size()) text += ", ...";
  }
  for (const std::string& v : versions_) text += (text.empty() ? "" : "; ") + v;
  return text;
}

// True for a manifest that follows data of its package. The erase makes that happen once: for
// data, manifest, manifest only the first manifest is late. A _meta entry before the manifest does
// not count as data, and data after a manifest is no longer recorded.
bool ManifestOrder::Late(const std::string& name) {
  const std::string package = PackageOfName(name);
  if (package.empty()) return false;
  if (IsManifestName(name)) {
    withManifest_.insert(package);
    return dataFirst_.erase(package) != 0;
  }
  if (name != "apps/" + package + "/_meta" && withManifest_.count(package) == 0)
    dataFirst_.insert(package);
  return false;
}

LateManifest::LateManifest(const std::string& package)
    : job::JobError(job::Code::InvalidArgument,
                    "the _manifest of " + package +
                        " comes after its data, which Android's restore would then ignore, and "
                        "the input cannot be read twice to move it first: give the input as a "
                        "file, or extract it and package the folder"),
      package_(package) {}

// ---- the check of stored headers -----------------------------------------

bool RestoresAsStored(const std::string& raw, const std::string& name, bool folder,
                      std::uint64_t size) {
  // Two shapes are accepted: a single header block, or a pax header block, its padded records and
  // the entry's own header. At least one whole block must be there before BlockAt copies it.
  if (raw.size() < kTarBlockSize || raw.size() % kTarBlockSize != 0) return false;
  const TarHeader first = BlockAt(raw, 0);
  std::uint64_t headerSize = 0;
  std::uint64_t number = 0;
  // The values of mtime and mode are not used; they are parsed because a byte the restore can't
  // read in them stops it.
  if (!RestoreNumber(first.data() + kTarSizeOffset, kTarSizeLength, 8, headerSize) ||
      !RestoreNumber(first.data() + kTarMtimeOffset, kTarMtimeLength, 8, number) ||
      !RestoreNumber(first.data() + kTarModeOffset, kTarModeLength, 8, number))
    return false;
  std::string prefix;
  std::string path;
  if (!RestoreText(first, kTarPrefixOffset, kTarPrefixLength, prefix) ||
      !RestoreText(first, kTarNameOffset, kTarNameLength, path))
    return false;
  // The prefix "apps/p/f" and the name "a" join to "apps/p/f/a"; with an empty name the prefix
  // stands alone.
  if (!prefix.empty()) path = prefix + (path.empty() ? "" : "/" + path);
  // After a pax header only the type is taken from the entry's own header. Path and size start as
  // those of the pax header's block and change only if a record gives them, so a file without a
  // size record is compared by the length of the records, and usually fails the test at the end.
  std::uint64_t readSize = headerSize;
  char typeflag = first[kTarTypeflagOffset];
  if (typeflag == kTarTypePax) {
    if (headerSize > kRestoreMaxPax) return false;
    const std::size_t padded = static_cast<std::size_t>(PaddedToBlock(headerSize));
    // Records of 30 bytes are padded to 512, so raw must hold 1024 + 512 = 1536 bytes. Any further
    // header block makes the sizes differ.
    if (raw.size() != 2 * kTarBlockSize + padded) return false;
    if (headerSize == 0 ||
        !RestorePax(raw.substr(kTarBlockSize, static_cast<std::size_t>(headerSize)), path,
                    readSize))
      return false;
    typeflag = raw[kTarBlockSize + padded + kTarTypeflagOffset];
  } else if (raw.size() != kTarBlockSize) {
    return false;
  }
  if (typeflag != (folder ? kTarTypeFolder : kTarTypeFile)) return false;
  if (folder) {
    readSize = 0;  // the restore takes a folder's size as 0
    // A folder's trailing slash does no harm: it names the same folder.
    while (path.size() > name.size() && path.back() == '/') path.pop_back();
  }
  return path == name && readSize == (folder ? 0 : size);
}

// ---- the copy --------------------------------------------------------------

RestorableCopy::RestorableCopy(TarStreamWriter& writer, job::JobContext& context, Policy policy,
                               int formatVersion, bool strict)
    : writer_(writer),
      context_(context),
      policy_(policy),
      formatVersion_(formatVersion),
      strict_(strict) {}

// Comes to the same choice as Judge but records no warning and leaves the manifest order alone, so
// asking does not affect a later copy. For a link or other special entry, name is left untouched.
bool RestorableCopy::Kept(const TarStreamEntry& entry, std::string& name) {
  if (entry.type != EntryType::File && entry.type != EntryType::Folder) return false;
  const bool folder = entry.type == EntryType::Folder;
  name = RestoreName(entry.path, folder);
  if (name.empty()) return false;
  const RestoreFate fate = JudgeRestoreName(name, folder).fate;
  return fate != RestoreFate::Structural && fate != RestoreFate::Refused;
}

// Returns the normalised name of an entry that passes, or an empty string. It changes warnings_
// and order_, so it must run once for each entry; a second run would count a refused entry twice.
std::string RestorableCopy::Judge(const TarStreamEntry& entry) {
  std::string why;
  std::string name;
  if (entry.type != EntryType::File && entry.type != EntryType::Folder) {
    why = TypeName(entry.type);
    name = entry.path;
  } else {
    const bool folder = entry.type == EntryType::Folder;
    name = RestoreName(entry.path, folder);
    if (name.empty()) return {};
    const RestoreJudgement judgement = JudgeRestoreName(name, folder);
    if (judgement.fate == RestoreFate::Structural) {
      // Left out unsaid, except where a verbatim copy keeps it.
      if (policy_ == Policy::Verbatim)
        warnings_.Add(name, "a folder entry the restore stops at or drops");
      return {};
    }
    if (judgement.fate == RestoreFate::Refused) why = judgement.why;
  }
  if (!why.empty()) {
    if (strict_)
      throw job::JobError(job::Code::Unsafe, "Android's restore refuses " + name + ": " + why);
    warnings_.Add(name, why);
    return {};
  }
  warnings_.NeedsVersion(formatVersion_, name);
  // Entries that returned above don't get here, so a refused file never counts as data that came
  // before the manifest.
  if (order_.Late(name)) {
    const std::string package = PackageOfName(name);
    if (policy_ == Policy::Restorable) throw LateManifest(package);
    warnings_.Add(name, "after its package's data, which the restore then ignores");
  }
  return name;
}

// The stored form is checked for a verbatim copy only: under the other policy Copy makes the same
// test itself and rewrites headers that fail it.
void RestorableCopy::Inspect(const TarStreamEntry& entry, const std::string& rawHeaders) {
  const std::string name = Judge(entry);
  if (!name.empty() && policy_ == Policy::Verbatim &&
      !RestoresAsStored(rawHeaders, name, entry.type == EntryType::Folder, entry.size))
    warnings_.Add(entry.path, "stored in a form the restore misreads or stops at");
}

bool RestorableCopy::Copy(TarStreamReader& reader, const TarStreamEntry& entry) {
  // Inspect calls Judge for a verbatim copy, so the next line leaves name empty rather than judge
  // the entry again.
  if (policy_ == Policy::Verbatim) Inspect(entry, reader.rawHeaders());
  const std::string name = policy_ == Policy::Verbatim ? std::string() : Judge(entry);
  if (buffer_.size() < kCopyChunk) buffer_.resize(kCopyChunk);
  const std::string& headers = reader.rawHeaders();
  const bool folder = entry.type == EntryType::Folder;
  if (policy_ == Policy::Verbatim ||
      (!name.empty() && RestoresAsStored(headers, name, folder, entry.size))) {
    writer_.AddRaw(reinterpret_cast<const std::uint8_t*>(headers.data()), headers.size());
    // Nothing is added after the raw data here, unlike in the rebuilt form below, which writes its
    // own padding.
    for (std::size_t n; (n = reader.ReadRawData(buffer_.data(), buffer_.size())) != 0;) {
      writer_.AddRaw(buffer_.data(), n);
      context_.Checkpoint();
    }
    return true;
  }
  // The entry is left out, and none of its data has been read here.
  if (name.empty()) return false;
  // Written again as a device writes it: the pax header (when one is
  // needed) laid out on the entry's own header, with size and path.
  TarEntry rebuilt;
  MakeStreamHeader(name, folder, entry.size, entry.mode, entry.mtime, rebuilt);
  const std::string pax = MakePaxHeader(rebuilt);
  writer_.AddRaw(reinterpret_cast<const std::uint8_t*>(pax.data()), pax.size());
  writer_.AddRaw(reinterpret_cast<const std::uint8_t*>(rebuilt.header.data()),
                 rebuilt.header.size());
  if (folder) return true;
  for (std::size_t n; (n = reader.ReadData(buffer_.data(), buffer_.size())) != 0;) {
    writer_.AddRaw(buffer_.data(), n);
    context_.Checkpoint();
  }
  // A file of 700 bytes needs 324 zeros to fill its second block. The copy buffer is far larger
  // than a block, so it can hold them.
  const std::size_t padding = static_cast<std::size_t>(TarPadding(entry.size));
  std::memset(buffer_.data(), 0, padding);
  writer_.AddRaw(buffer_.data(), padding);
  return true;
}

std::string RestorableCopy::Warning() const {
  // Text compares the verb with "kept" to choose its wording, so the two must change together.
  return warnings_.Text(policy_ == Policy::Verbatim ? "kept" : "left out");
}

}  // namespace quorvex::tar
