#include "tar/entry_filter.h"

#include <algorithm>
#include <bitset>
#include <cctype>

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
//
// The wildcards are those of GNU tar's member names: '*' any run of
// characters, '?' any one, "[...]" one of a set (ranges, classes such as
// "[:digit:]", '!' or '^' first negates), all of them matching '/' too;
// '\\' makes the next character literal. A '[' without its ']' is literal.
class Glob {
 public:
  explicit Glob(std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size();) {
      const char c = pattern[i];
      if (c == '*') {
        while (i < pattern.size() && pattern[i] == '*') ++i;
        tokens_.push_back(Token{Kind::Star, 0, 0});
      } else if (c == '?') {
        tokens_.push_back(Token{Kind::One, 0, 0});
        ++i;
      } else if (c == '[' && ParseSet(pattern, i)) {
      } else if (c == '\\' && i + 1 < pattern.size()) {
        tokens_.push_back(Token{Kind::Literal, pattern[i + 1], 0});
        i += 2;
      } else {
        tokens_.push_back(Token{Kind::Literal, c, 0});
        ++i;
      }
    }
  }

  // Whether the pattern matches the whole path; with atFolder, also a
  // leading folder of it ("apps/x" matches "apps/x/f/a"); with anywhere,
  // also the part after any '/' ("*.db" matches "x/a.db" that way).
  bool Run(std::string_view path, bool atFolder, bool anywhere) const {
    const std::size_t end = tokens_.size();
    std::vector<char> now(end + 1, 0);
    std::vector<char> next(end + 1, 0);
    now[0] = 1;
    Close(now);
    for (std::size_t at = 0; at < path.size(); ++at) {
      const char c = path[at];
      if (atFolder && c == '/' && now[end]) return true;
      std::fill(next.begin(), next.end(), 0);
      bool any = false;
      for (std::size_t i = 0; i < end; ++i) {
        if (!now[i]) continue;
        const Token& t = tokens_[i];
        const auto u = static_cast<unsigned char>(c);
        switch (t.kind) {
          case Kind::Literal:
            if (c == t.c) next[i + 1] = any = true;
            break;
          case Kind::One:
            next[i + 1] = any = true;
            break;
          case Kind::Star:
            next[i] = any = true;
            break;
          case Kind::Set:
            if (sets_[t.set][u]) next[i + 1] = any = true;
            break;
        }
      }
      // A match may also start after this '/' (not before a second one).
      if (anywhere && c == '/' && at + 1 < path.size() && path[at + 1] != '/') next[0] = any = true;
      if (!any && !anywhere) return false;
      Close(next);
      now.swap(next);
    }
    return now[end] != 0;
  }

 private:
  enum class Kind { Literal, One, Star, Set };
  struct Token {
    Kind kind;
    char c;
    std::size_t set;
  };

  // "[...]" at pattern[i]: on success adds a Set token and moves i past it.
  bool ParseSet(std::string_view pattern, std::size_t& i) {
    std::bitset<256> set;
    std::size_t j = i + 1;
    bool negate = false;
    if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) negate = true, ++j;
    bool first = true;
    for (;;) {
      if (j >= pattern.size()) return false;  // no ']': the '[' is literal
      char c = pattern[j];
      if (c == ']' && !first) break;
      first = false;
      if (c == '[' && j + 1 < pattern.size() && pattern[j + 1] == ':') {
        const std::size_t close = pattern.find(":]", j + 2);
        if (close != std::string_view::npos) {
          if (!AddClass(pattern.substr(j + 2, close - j - 2), set)) return false;
          j = close + 2;
          continue;
        }
      }
      if (c == '\\' && j + 1 < pattern.size()) c = pattern[++j];
      ++j;
      auto low = static_cast<unsigned char>(c);
      unsigned char high = low;
      if (j + 1 < pattern.size() && pattern[j] == '-' && pattern[j + 1] != ']') {
        char h = pattern[j + 1];
        j += 2;
        if (h == '\\' && j < pattern.size()) h = pattern[j++];
        high = static_cast<unsigned char>(h);
      }
      for (unsigned v = low; v <= high; ++v) set.set(v);
    }
    if (negate) set.flip();
    sets_.push_back(set);
    tokens_.push_back(Token{Kind::Set, 0, sets_.size() - 1});
    i = j + 1;
    return true;
  }

  static bool AddClass(std::string_view name, std::bitset<256>& set) {
    int (*test)(int) = nullptr;
    if (name == "alnum") test = [](int v) { return std::isalnum(v); };
    if (name == "alpha") test = [](int v) { return std::isalpha(v); };
    if (name == "blank") test = [](int v) { return v == ' ' || v == '\t' ? 1 : 0; };
    if (name == "cntrl") test = [](int v) { return std::iscntrl(v); };
    if (name == "digit") test = [](int v) { return std::isdigit(v); };
    if (name == "graph") test = [](int v) { return std::isgraph(v); };
    if (name == "lower") test = [](int v) { return std::islower(v); };
    if (name == "print") test = [](int v) { return std::isprint(v); };
    if (name == "punct") test = [](int v) { return std::ispunct(v); };
    if (name == "space") test = [](int v) { return std::isspace(v); };
    if (name == "upper") test = [](int v) { return std::isupper(v); };
    if (name == "xdigit") test = [](int v) { return std::isxdigit(v); };
    if (test == nullptr) return false;
    for (int v = 0; v < 128; ++v)
      if (test(v)) set.set(static_cast<std::size_t>(v));
    return true;
  }

  // What the reachable positions reach without a character: past a star,
  // which may match nothing.
  void Close(std::vector<char>& set) const {
    for (std::size_t i = 0; i < tokens_.size(); ++i)
      if (set[i] && tokens_[i].kind == Kind::Star) set[i + 1] = 1;
  }

  std::vector<Token> tokens_;
  std::vector<std::bitset<256>> sets_;
};

// Inclusion: the whole path or a leading folder, anchored at the start.
bool Includes(std::string_view pattern, std::string_view path) {
  return Glob(Trimmed(pattern)).Run(Trimmed(path), true, false);
}

// Exclusion: as inclusion, or from after any '/' of the path.
bool Excludes(std::string_view pattern, std::string_view path) {
  return Glob(Trimmed(pattern)).Run(Trimmed(path), true, true);
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view path) {
  return Glob(pattern).Run(path, false, false);
}

EntryFilter::EntryFilter(const std::vector<std::string>& includes,
                         const std::vector<std::string>& apps,
                         const std::vector<std::string>& excludes)
    : includes_(includes),
      apps_(apps),
      excludes_(excludes),
      all_(includes.empty() && apps.empty() && excludes.empty()),
      matched_(includes.size() + apps.size(), 0) {}

bool EntryFilter::Selects(std::string_view path) const {
  if (all_) return true;
  // Every include and app is tried, so that each one that selects
  // something is known to, whatever came before it.
  bool selected = includes_.empty() && apps_.empty();
  for (std::size_t i = 0; i < includes_.size(); ++i) {
    if (!Includes(includes_[i], path)) continue;
    matched_[i] = 1;
    selected = true;
  }
  if (!apps_.empty()) {
    std::string package;
    std::string domain;
    AppOfPath(path, package, domain);
    for (std::size_t i = 0; i < apps_.size(); ++i) {
      if (package.empty() || apps_[i] != package) continue;
      matched_[includes_.size() + i] = 1;
      selected = true;
    }
  }
  if (!selected) return false;
  for (const std::string& exclude : excludes_)
    if (Excludes(exclude, path)) return false;
  return true;
}

std::vector<std::string> EntryFilter::Unmatched() const {
  std::vector<std::string> unmatched;
  for (std::size_t i = 0; i < matched_.size(); ++i) {
    if (matched_[i]) continue;
    unmatched.push_back(i < includes_.size() ? includes_[i] : apps_[i - includes_.size()]);
  }
  return unmatched;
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
