/*
 * Substitutes text in place and works out how many data bytes an entry holds, a size from an
 * extended header winning over the header's own field.
 */
#include "tar/tar_entry.h"

namespace quorvex {

void ReplaceAll(std::string& text, const std::string& pattern, const std::string& replacement) {
  // An empty pattern matches at every position, so the loop below would never end.
  if (pattern.empty()) return;
  std::size_t pos = text.find(pattern);
  while (pos != std::string::npos) {
    text.replace(pos, pattern.size(), replacement);
    pos = text.find(pattern, pos + replacement.size());
  }
}

std::uint64_t ParseTarSize(const TarHeader& header) {
  std::uint64_t size = 0;
  ReadTarSize(header, kExportedTarRules, size);  // never fails under these rules
  return size;
}

std::uint64_t EntryDataSize(const TarEntry& entry) {
  return entry.extendedSize ? *entry.extendedSize : ParseTarSize(entry.header);
}

}  // namespace quorvex
