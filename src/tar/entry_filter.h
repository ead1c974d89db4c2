// Which archive entries a job's include, app and exclude settings select,
// and the app package and domain of an archive path.
//
// Globs: '*' matches within one path component, '**' across components,
// '?' one character other than '/'. A pattern selects a path when it
// matches the path or one of its leading folders ("apps/x" selects
// "apps/x/f/a"). With no include and no app every entry is selected; an
// exclude then leaves out what it matches.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvex::tar {

bool GlobMatch(std::string_view pattern, std::string_view path);

class EntryFilter {
 public:
  EntryFilter(const std::vector<std::string>& includes, const std::vector<std::string>& apps,
              const std::vector<std::string>& excludes);
  bool Selects(std::string_view path) const;
  bool SelectsAll() const { return all_; }

 private:
  const std::vector<std::string>& includes_;
  const std::vector<std::string>& apps_;
  const std::vector<std::string>& excludes_;
  bool all_;
};

// For "apps/<package>/<domain>/...": the package and the domain token (the
// domain only when something lies beneath it); empty otherwise.
void AppOfPath(std::string_view path, std::string& package, std::string& domain);

}  // namespace quorvex::tar
