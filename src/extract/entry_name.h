// The one rule for what an archive entry's name becomes on disk, for every
// way of extracting.
//
// - Every colon becomes kColonToken when the settings ask for it.
// - A name with a ".." component is refused, '/' and '\\' both taken as
//   separators on every system: an archive may be extracted on either.
// - The rest is split as the output tree splits it (its system's
//   separators); empty and "." components are dropped, so an absolute name
//   ("/x", and "\\x" on Windows) lands beneath the output folder. Invalid
//   UTF-8, a NUL byte and, on Windows, a name the system would rewrite (a
//   drive's colon among them, when it is not mapped) are refused.
// - A name deeper than the settings allow fails (filename_too_long).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/output_tree.h"

namespace quorvex::extract {

struct NameRules {
  bool colonToken = false;   // every ':' becomes kColonToken
  std::size_t maxDepth = 0;  // more components fail; 0: no limit
};

struct EntryName {
  std::string mapped;    // the archive's name with the colon token applied
  std::string relative;  // usable: the components joined by '/'; otherwise mapped
  std::size_t depth = 0;
  platform::TreeStatus status;   // why it cannot be used (Refused for "..")
  bool parentComponent = false;  // refused for a ".." component
  bool usable() const { return static_cast<bool>(status); }
};

EntryName ResolveEntryName(std::string_view name, const NameRules& rules);

}  // namespace quorvex::extract
