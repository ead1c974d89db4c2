/*
 * Maps an archive entry's name to a relative output path, or to a status saying why it cannot be
 * used. Each failure leaves relative as the mapped name, for reporting, and depth at 0.
 */
#include "extract/entry_name.h"

#include <system_error>
#include <utility>
#include <vector>

#include "tar/tar_entry.h"

namespace quorvex::extract {

EntryName ResolveEntryName(std::string_view name, const NameRules& rules) {
  EntryName out;
  out.mapped = std::string(name);
  if (rules.colonToken) ReplaceAll(out.mapped, ":", kColonToken);
  if (platform::HasParentComponent(out.mapped, true)) {
    out.parentComponent = true;
    out.status.error = platform::TreeError::Refused;
    out.status.ec = std::make_error_code(std::errc::invalid_argument);
    out.relative = out.mapped;
    return out;
  }
  std::vector<std::string> parts;
  out.status = platform::OutputTree::Components(out.mapped, parts);
  // With maxDepth 2, "a/b" passes and "a/b/c" fails; an earlier split error is kept.
  if (out.status && rules.maxDepth != 0 && parts.size() > rules.maxDepth) {
    out.status.error = platform::TreeError::System;
    out.status.ec = std::make_error_code(std::errc::filename_too_long);
  }
  if (!out.status) {
    out.relative = out.mapped;
    return out;
  }
  // Rejoining gives one spelling per path; no components leave relative empty.
  for (const std::string& part : parts) {
    if (!out.relative.empty()) out.relative += '/';
    out.relative += part;
  }
  out.depth = parts.size();
  return out;
}

}  // namespace quorvex::extract
