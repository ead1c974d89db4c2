#include "container/version.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "log/log.h"

namespace quorvex {
namespace {

constexpr std::size_t kComparedEntries = 4;
constexpr const char* kFormatVersion2From = "4.4.4";
constexpr const char* kFormatVersion3From = "5.0.1";

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One component as a signed decimal integer: leading white space and a sign
// are taken, conversion stops at the first non-digit. The texts of the two
// errors are part of the log line, so they are our own rather than whatever
// the standard library's what() would say.
std::int32_t ConvertComponent(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Magnitude up to 2^31 is all that can fit; anything beyond is saturated so
  // that long digit runs cannot overflow the accumulator.
  constexpr std::int64_t kLimit = std::int64_t{1} << 31;
  std::int64_t magnitude = 0;
  bool anyDigit = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    anyDigit = true;
    if (magnitude <= kLimit) magnitude = magnitude * 10 + (text[i] - '0');
  }
  if (!anyDigit) throw std::invalid_argument("invalid stoi argument");
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    throw std::out_of_range("stoi argument out of range");
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::vector<std::int32_t> GetVersionNumber(const std::string& version) {
  std::vector<std::int32_t> numbers;
  try {
    std::size_t position = 0;
    for (;;) {
      const std::size_t dot = version.find('.', position);
      if (dot == std::string::npos) {
        numbers.push_back(ConvertComponent(version.substr(position)));
        break;
      }
      numbers.push_back(ConvertComponent(version.substr(position, dot - position)));
      position = dot + 1;
      // A trailing full stop adds no component; an empty component anywhere
      // else reaches the conversion and fails there.
      if (version.find('.', position) == std::string::npos) {
        const std::string rest = version.substr(position);
        if (!rest.empty()) numbers.push_back(ConvertComponent(rest));
        break;
      }
    }
  } catch (const std::invalid_argument& error) {
    logging::Log(logging::kWarning, "%s: %s", "GetVersionNumber", error.what());
  } catch (const std::out_of_range& error) {
    logging::Log(logging::kWarning, "%s: %s", "GetVersionNumber", error.what());
  }
  while (numbers.size() < kComparedEntries) numbers.push_back(0);
  return numbers;
}

int CompareVersion(const std::string& a, const std::string& b) {
  const std::vector<std::int32_t> x = GetVersionNumber(a);
  const std::vector<std::int32_t> y = GetVersionNumber(b);
  for (std::size_t i = 0; i < kComparedEntries; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

int FormatVersionFor(const std::string& androidVersion) {
  // Each comparison parses afresh, so a bad version is logged once per
  // comparison it takes part in.
  if (CompareVersion(androidVersion, kFormatVersion2From) < 0) return 1;
  if (CompareVersion(androidVersion, kFormatVersion3From) < 0) return 2;
  return 3;
}

std::string GetBackupFormatVersion(const std::string& androidVersion) {
  return std::to_string(FormatVersionFor(androidVersion));
}

}  // namespace quorvex
