// Writing a folder tree into a ustar archive.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "tar/tar_entry.h"

namespace quorvex {

// Walks folder and fills entries (files and empty folders), sorted by path.
void CollectFolderEntries(const std::string& folder, std::vector<TarEntry>& entries);

// Builds the complete entry for fullPath below folder.
void MakeTarHeader(const std::string& folder, const std::string& fullPath, TarEntry& entry);

// Appends one entry (header, data, block padding) to tar.
int WriteTarEntry(TarEntry& entry, std::ostream& tar);

// Appends the end padding; returns whether tar is still good.
bool FinishTarArchive(std::ostream& tar);

// Writes folder's tree into the tar file at tarPath. 0 on success, -1 when
// the tar file cannot be created or data was lost, -4 on a stop. Raises for a
// size that cannot be read or a path that is not valid UTF-8.
int PackageToTar(const std::string& folder, const std::string& tarPath);

}  // namespace quorvex
