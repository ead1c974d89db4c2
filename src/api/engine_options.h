// The job API's options and their bounds, in one table: the setters take
// the values it allows, the engine's own checks of its settings raise its
// message, and the public header and the manual page give the same numbers
// (the tests hold them to it).
#pragma once

#include <string>

namespace quorvex::engine {

enum class OptionType {
  Int,     // QuorvexJobSetInt, a value in lowest..highest
  String,  // QuorvexJobSetString
  Bytes,   // QuorvexJobSetBytes
};

struct OptionInfo {
  int option;  // QUORVEX_OPT_*
  OptionType type;
  const char* name;  // as messages name it
  long long lowest;  // Int: the values taken
  long long highest;
};

// The entry of option; null for an option the API does not know.
const OptionInfo* FindOption(int option);

bool InBounds(const OptionInfo& info, long long value);

// "<name> <value> is not one of <lowest> to <highest>".
std::string OutOfBoundsMessage(const OptionInfo& info, long long value);

// Raises job::JobError InvalidArgument with that message when value is
// outside the bounds of the Int option.
void CheckBounds(int option, long long value);

}  // namespace quorvex::engine
