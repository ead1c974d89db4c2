// Which archive entries a job's include, app and exclude settings select,
// and the app package and domain of an archive path.
//
// Globs follow GNU tar's wildcards: '*' any run of characters and '?' any
// one, both matching '/' too; "[...]" one of a set ('!' or '^' negates);
// '\\' quotes. An include matches from the start of the path, an exclude
// also from after any '/' (as tar's --exclude does: "*.db" leaves out
// "x/a.db"). Either selects a path when it matches the path or one of its
// leading folders ("apps/x" selects "apps/x/f/a"). With no include and no
// app every entry is selected; an exclude then leaves out what it matches.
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
  // The includes and apps, in the order given, that selected no path so far.
  std::vector<std::string> Unmatched() const;

 private:
  const std::vector<std::string>& includes_;
  const std::vector<std::string>& apps_;
  const std::vector<std::string>& excludes_;
  bool all_;
  mutable std::vector<char> matched_;
};

// For "apps/<package>/<domain>/...": the package and the domain token (the
// domain only when something lies beneath it); empty otherwise.
void AppOfPath(std::string_view path, std::string& package, std::string& domain);

}  // namespace quorvex::tar
