// Unpacking a ustar archive into a folder: the exported jobs' way, through
// the extraction writer with settings of its own.
//
// Entry names become paths below the output folder: the output folder, the
// native separator, then the prefix and name fields (joined by '/') or the
// name of an extended header, with every forward slash turned into the
// native separator and every colon into "$&1$&", on every system. A name
// with a ".." component (forward slashes and backslashes both separate) is
// refused. Typeflag "5" makes a folder; every other entry becomes a regular
// file. Modes and times are the system's defaults for new files and
// folders; an existing file is replaced. The archive is read by TarScanner
// (tar/tar_reader.h): its damage rules are the unpacking's.
//
// Every failure is logged at error level with the entry's target.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tar/tar_entry.h"

namespace quorvex {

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
