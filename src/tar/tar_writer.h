// Writing a folder tree into a ustar archive.
//
// The tree is walked by the one folder walk (platform/walk.h) under the
// exported policy: links are followed (a link back into its own ancestry
// is not walked again); every file and every folder below the input folder
// whose listing is empty, or could not be made, gets one entry (except, in
// the archive, apps, apps/<package> and apps/<package>/<domain>, which
// Android's restore refuses as folder entries), named by
// tar::ArchiveName of its path relative to the input folder (the native
// separator turned into "/" and "$&1$&" into a colon); folders that list
// anything get none. Entries are sorted bytewise by their full on-disk
// path. Anything that is neither a file nor a folder once links are
// followed (a dangling link, a FIFO) raises, as a size that cannot be read
// does. Headers carry only name, prefix, mode ("000600 " for files,
// "000771 " for folders), size, checksum, typeflag, magic and version. A
// name the name and prefix fields cannot hold, a name with a byte of 0x80
// or above, and a size beyond 11 octal digits get a pax header before the
// entry ("PaxHeader/<leaf>", records "size=" then "path="), while the
// ustar fields are still filled within their bounds.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tar/tar_entry.h"

namespace quorvex {

// Walks folder and fills entries (files and empty folders), sorted by path.
// A folder reached again through a link back into its own ancestry is not
// walked again. Returns false, after logging the path at level 3, when a
// folder's entries could not be listed (it still gets its folder entry).
// Raises for a size that cannot be read or a path that is not valid UTF-8.
bool CollectFolderEntries(const std::string& folder, std::vector<TarEntry>& entries);

// Builds the complete entry for fullPath below folder. Raises for a size
// that cannot be read or a path that is not valid UTF-8.
void MakeTarHeader(const std::string& folder, const std::string& fullPath, TarEntry& entry);

// The pax header block and its padded records that go before entry; empty
// when the entry needs none.
std::string MakePaxHeader(const TarEntry& entry);

// Appends one entry (its pax header, its header, its data and the block
// padding) to the end of tar. A source that cannot be opened or ends early
// is completed with zero bytes up to the recorded size; a source that grew
// is cut there. Returns 0, or -1 when data was lost (the source path is
// logged at level 3) or a write to tar failed.
int WriteTarEntry(TarEntry& entry, std::ostream& tar);

// Appends the end padding (to a multiple of 10240 bytes, with one more
// block when that would be a single block); returns whether tar is still
// good.
bool FinishTarArchive(std::ostream& tar);

// Writes folder's tree into the tar file at tarPath (created or
// truncated). 0 on success; -1 when the tar file cannot be created, a
// write to it failed, or source data was lost (logged at level 3); -4 on a
// stop (polled after every entry; no end padding then). Raises, before the
// tar file is opened, for a size that cannot be read or a path that is not
// valid UTF-8.
int PackageToTar(const std::string& folder, const std::string& tarPath);

// The same onto tar, open and empty (tarName is for the log); the walk
// leaves out the files whose identities are in skip. The stream is
// flushed, not closed.
int PackageToTar(const std::string& folder, std::ostream& tar, const std::string& tarName,
                 const std::vector<platform::FileIdentity>& skip);

}  // namespace quorvex
