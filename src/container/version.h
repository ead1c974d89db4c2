// The header's format version chosen from an Android version string.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvex {

// Dotted version string to at least four numbers; a component that does not
// convert is logged as a warning and ends the parse.
std::vector<std::int32_t> GetVersionNumber(const std::string& version);

// Negative, 0 or positive as a is below, equal to (first four entries) or
// above b.
int CompareVersion(const std::string& a, const std::string& b);

// 1 below 4.4.4, 2 below 5.0.1, 3 from 5.0.1 on.
int FormatVersionFor(const std::string& androidVersion);
// FormatVersionFor as text: "1", "2" or "3".
std::string GetBackupFormatVersion(const std::string& androidVersion);

}  // namespace quorvex
