// The names an output tree creates: splitting a relative path into
// components and refusing the ones that would land elsewhere. Portable code,
// so both systems' rules are tested everywhere.
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>

#include "platform/output_tree.h"

namespace quorvex::platform {

namespace {

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsUpper(std::string_view text, const char* upper) {
  const std::size_t n = std::strlen(upper);
  if (text.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (Upper(text[i]) != upper[i]) return false;
  return true;
}

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9, LPT0-9, and COM/LPT with a
// superscript one, two or three (UTF-8 C2 B9, C2 B2, C2 B3).
bool IsDeviceName(std::string_view base) {
  for (const char* name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (EqualsUpper(base, name)) return true;
  if (base.size() < 4) return false;
  const std::string_view stem = base.substr(0, 3);
  if (!EqualsUpper(stem, "COM") && !EqualsUpper(stem, "LPT")) return false;
  const std::string_view digit = base.substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

}  // namespace

bool WindowsRewritesName(std::string_view component) noexcept {
  if (component.empty()) return false;
  const char last = component.back();
  if (last == '.' || last == ' ') return true;
  for (const char c : component) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::strchr(":<>\"|?*", c) != nullptr) return true;
  }
  // A device name stays a device name whatever follows its first dot, and
  // with spaces before that dot.
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  return IsDeviceName(base);
}

bool HasParentComponent(std::string_view path, bool backslash) noexcept {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || (backslash && path[i] == '\\')) {
      if (i - start == 2 && path[start] == '.' && path[start + 1] == '.') return true;
      start = i + 1;
    }
  }
  return false;
}

TreeStatus SplitRelativePath(std::string_view relative, bool windows,
                             std::vector<std::string>& out) noexcept {
  TreeStatus status;
  out.clear();
  if (!IsValidUtf8(relative) || relative.find('\0') != std::string_view::npos ||
      HasParentComponent(relative, windows)) {
    status.error = TreeError::Refused;
    status.ec = std::make_error_code(std::errc::invalid_argument);
    return status;
  }
  try {
    std::size_t start = 0;
    while (start <= relative.size()) {
      std::size_t end = start;
      while (end < relative.size() && relative[end] != '/' && !(windows && relative[end] == '\\'))
        ++end;
      const std::string_view part = relative.substr(start, end - start);
      start = end + 1;
      if (part.empty() || part == ".") continue;
      if (windows && WindowsRewritesName(part)) {
        out.clear();
        status.error = TreeError::Refused;
        status.ec = std::make_error_code(std::errc::invalid_argument);
        return status;
      }
      out.emplace_back(part);
    }
  } catch (...) {
    out.clear();
    status.error = TreeError::System;
    status.ec = std::make_error_code(std::errc::not_enough_memory);
  }
  return status;
}

std::string BesideName() {
  // Random from the first use on, then a counter through a mixing step:
  // names differ between processes and between calls, without a lock.
  static const std::uint64_t seed = [] {
    std::uint64_t value =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    try {
      std::random_device device;
      value ^= (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (...) {
      // The clock alone, then.
    }
    return value;
  }();
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t x = seed + 0x9E3779B97F4A7C15ull * (counter.fetch_add(1) + 1);
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  std::string name = ".qvx-";
  for (int i = 0; i < 12; ++i, x >>= 4) name += "0123456789abcdef"[x & 15];
  return name;
}

TreeStatus OutputTree::Components(std::string_view relative,
                                  std::vector<std::string>& out) noexcept {
  return SplitRelativePath(relative, IsSeparator('\\'), out);
}

}  // namespace quorvex::platform
