// The command line's mistakes, told before the parser sees them: an unknown
// command or option is named with the nearest valid one, as users of git
// and tar expect ("unknown command 'extarct'; did you mean 'extract'?").
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace quorvex::cli {

// The valid name nearest to name, by edits (a swap of two neighbours is one
// edit); empty when none is near enough to be what was meant.
std::string NearestName(const std::string& name, const std::vector<std::string>& valid);

// Checks the arguments (argv without the program's name) against the
// commands and options of app. Returns the message for the first unknown
// command or option, empty when there is none.
std::string UnknownArgument(const CLI::App& app, const std::vector<std::string>& args);

// The one line the tool prints for a parse error of CLI11's.
std::string ParseErrorMessage(const CLI::ParseError& error);

// What every message about the command line ends with.
constexpr const char* kSeeHelp = "see 'quorvex --help'";

}  // namespace quorvex::cli
