#include "tar/entry_filter.h"

#include <algorithm>

namespace quorvex::tar {
namespace {

std::string_view Trimmed(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  while (path.size() >= 2 && path.substr(0, 2) == "./") path.remove_prefix(2);
  return path;
}

// A glob compiled for a run over a path that keeps the set of pattern
// positions reachable so far (as a regular expression engine does), so a
// match costs the pattern's length times the path's, however many stars
// the pattern has and however long a path an archive holds.
class Glob {
 public:
  explicit Glob(std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size();) {
      if (pattern[i] == '*') {
        std::size_t n = 0;
        while (i < pattern.size() && pattern[i] == '*') ++i, ++n;
        // "**/" also matches no folder at all, from where it starts.
        if (n > 1 && i < pattern.size() && pattern[i] == '/')
          tokens_.push_back(Token{Kind::Fork, 0});
        tokens_.push_back(Token{n > 1 ? Kind::Any : Kind::Star, 0});
      } else {
        tokens_.push_back(Token{pattern[i] == '?' ? Kind::One : Kind::Literal, pattern[i]});
        ++i;
      }
    }
  }

  // Whether the pattern matches the whole path (atFolder: false) or the
  // path or one of its leading folders (atFolder: true).
  bool Run(std::string_view path, bool atFolder) const {
    std::vector<char> now(tokens_.size() + 1, 0);
    std::vector<char> next(tokens_.size() + 1, 0);
    now[0] = 1;
    Close(now);
    const std::size_t end = tokens_.size();
    for (const char c : path) {
      if (atFolder && c == '/' && now[end]) return true;
      std::fill(next.begin(), next.end(), 0);
      bool any = false;
      for (std::size_t i = 0; i < end; ++i) {
        if (!now[i]) continue;
        const Token& t = tokens_[i];
        switch (t.kind) {
          case Kind::Literal:
            if (c == t.c) next[i + 1] = any = true;
            break;
          case Kind::One:
            if (c != '/') next[i + 1] = any = true;
            break;
          case Kind::Star:
            if (c != '/') next[i] = any = true;
            break;
          case Kind::Any:
            next[i] = any = true;
            break;
          case Kind::Fork:
            break;
        }
      }
      if (!any) return false;
      Close(next);
      now.swap(next);
    }
    return now[end] != 0;
  }

 private:
  // Fork stands before the "**" of a "**/": it leads past all three.
  enum class Kind { Literal, One, Star, Any, Fork };
  struct Token {
    Kind kind;
    char c;
  };

  // What the reachable positions reach without a character: past a star
  // (it may match nothing), and from a fork into its "**" or past "**/".
  void Close(std::vector<char>& set) const {
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
      if (!set[i]) continue;
      const Kind kind = tokens_[i].kind;
      if (kind == Kind::Star || kind == Kind::Any || kind == Kind::Fork) set[i + 1] = 1;
      if (kind == Kind::Fork) set[i + 3] = 1;
    }
  }

  std::vector<Token> tokens_;
};

// Whether pattern matches path or a leading folder of it.
bool SelectsPrefix(std::string_view pattern, std::string_view path) {
  return Glob(Trimmed(pattern)).Run(Trimmed(path), true);
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view path) {
  return Glob(pattern).Run(path, false);
}

EntryFilter::EntryFilter(const std::vector<std::string>& includes,
                         const std::vector<std::string>& apps,
                         const std::vector<std::string>& excludes)
    : includes_(includes),
      apps_(apps),
      excludes_(excludes),
      all_(includes.empty() && apps.empty() && excludes.empty()) {}

bool EntryFilter::Selects(std::string_view path) const {
  if (all_) return true;
  bool selected = includes_.empty() && apps_.empty();
  for (const std::string& include : includes_) {
    if (selected) break;
    selected = SelectsPrefix(include, path);
  }
  if (!selected && !apps_.empty()) {
    std::string package;
    std::string domain;
    AppOfPath(path, package, domain);
    for (const std::string& app : apps_) {
      if (!package.empty() && app == package) {
        selected = true;
        break;
      }
    }
  }
  if (!selected) return false;
  for (const std::string& exclude : excludes_)
    if (SelectsPrefix(exclude, path)) return false;
  return true;
}

void AppOfPath(std::string_view path, std::string& package, std::string& domain) {
  package.clear();
  domain.clear();
  path = Trimmed(path);
  constexpr std::string_view kApps = "apps/";
  if (path.substr(0, kApps.size()) != kApps) return;
  path.remove_prefix(kApps.size());
  const std::size_t slash = path.find('/');
  package = std::string(path.substr(0, slash));
  if (slash == std::string_view::npos) return;
  path.remove_prefix(slash + 1);
  const std::size_t next = path.find('/');
  if (next == std::string_view::npos || next == 0) return;
  domain = std::string(path.substr(0, next));
}

}  // namespace quorvex::tar
