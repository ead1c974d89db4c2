// Unpacking a ustar archive into a folder.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "tar/tar_entry.h"

namespace quorvex {

// Walks the archive from header to header and fills entries.
void ReadTarHeaders(std::istream& tar, std::vector<TarEntry>& entries);

// Writes one entry under outputFolder; 0 or -1.
int ExtractTarEntry(std::istream& tar, TarEntry& entry, const std::string& outputFolder);

// Unpacks the tar file at tarPath into outputFolder. 0 when every entry was
// written, -1 when the file cannot be opened or an entry failed, -4 on a
// stop. Raises for a folder that cannot be created or a name that is not
// valid UTF-8.
int ExtractTar(const std::string& tarPath, const std::string& outputFolder);

}  // namespace quorvex
