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
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "tar/tar_entry.h"

namespace quorvex {

// Walks the archive from header to header, from the stream's position, and
// fills entries (extended headers are applied, not listed). Stops at a
// block whose magic is not "ustar", at a NUL typeflag, or when a read or a
// seek fails; leaves the stream's error state cleared.
void ReadTarHeaders(std::istream& tar, std::vector<TarEntry>& entries);

// Writes one entry under outputFolder and sets entry.path to its target.
// 0 when the entry has been written (a folder that already exists
// included, and a file cut short by the end of the archive); -1 when its
// name is refused, its file cannot be created, or a write to it failed.
// Raises for a folder that cannot be created or a name that is not valid
// UTF-8.
int ExtractTarEntry(std::istream& tar, TarEntry& entry, const std::string& outputFolder);

// Unpacks the tar file at tarPath into outputFolder. 0 when every entry was
// written, -1 when the file cannot be opened or an entry failed, -4 on a
// stop (polled after every entry). Raises for a folder that cannot be
// created or a name that is not valid UTF-8.
int ExtractTar(const std::string& tarPath, const std::string& outputFolder);

}  // namespace quorvex
