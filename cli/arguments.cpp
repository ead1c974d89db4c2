#include "arguments.h"

#include <algorithm>
#include <cctype>

namespace quorvex::cli {
namespace {

// Edits from a to b: insertions, deletions, substitutions, and swaps of
// two neighbouring characters (optimal string alignment).
std::size_t Distance(const std::string& a, const std::string& b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1, 0));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[n][m];
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

std::string Unknown(const char* what, const std::string& name,
                    const std::vector<std::string>& valid) {
  std::string message = std::string("unknown ") + what + " " + Quoted(name);
  const std::string nearest = NearestName(name, valid);
  message += nearest.empty() ? ";" : "; did you mean " + Quoted(nearest) + "?";
  return message + " " + kSeeHelp;
}

// The options of a command that a user may be told of (hidden ones, such
// as the refused --password, are known but never suggested).
struct Options {
  std::vector<const CLI::Option*> all;
  std::vector<std::string> longNames;  // with their dashes, shown ones only

  explicit Options(const CLI::App& command) {
    for (const CLI::Option* option : command.get_options()) {
      if (option->get_positional() && !option->nonpositional()) continue;
      all.push_back(option);
      if (option->get_group().empty()) continue;
      for (const std::string& name : option->get_lnames()) longNames.push_back("--" + name);
    }
  }

  const CLI::Option* Long(const std::string& name) const {
    for (const CLI::Option* option : all)
      if (option->check_lname(name)) return option;
    return nullptr;
  }
  const CLI::Option* Short(char name) const {
    for (const CLI::Option* option : all)
      if (option->check_sname(std::string(1, name))) return option;
    return nullptr;
  }
};

bool TakesValue(const CLI::Option* option) { return option->get_expected_min() > 0; }

// The options of one command's arguments; "--" ends them.
std::string CheckOptions(const CLI::App& command, const std::vector<std::string>& args,
                         std::size_t from) {
  const Options options(command);
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') continue;  // a positional, or '-'
    if (arg[1] == '-') {
      const std::size_t equals = arg.find('=');
      const std::string name = arg.substr(2, equals == std::string::npos ? equals : equals - 2);
      const CLI::Option* option = options.Long(name);
      if (option == nullptr) return Unknown("option", "--" + name, options.longNames);
      if (equals == std::string::npos && TakesValue(option)) ++i;
      continue;
    }
    // Short options: flags may be grouped ("-lq"); one that takes a value
    // takes the rest of the argument, or the next one.
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const CLI::Option* option = options.Short(arg[k]);
      if (option == nullptr) return Unknown("option", "-" + arg.substr(k, 1), options.longNames);
      if (!TakesValue(option)) continue;
      if (k + 1 == arg.size()) ++i;
      break;
    }
  }
  return "";
}

}  // namespace

std::string NearestName(const std::string& name, const std::vector<std::string>& valid) {
  std::string best;
  std::size_t bestDistance = 0;
  for (const std::string& candidate : valid) {
    const std::size_t d = Distance(name, candidate);
    if (best.empty() || d < bestDistance) {
      best = candidate;
      bestDistance = d;
    }
  }
  // Near enough to be a slip of the fingers: two edits, or a third of the
  // name for long ones.
  const std::size_t allowed = std::max<std::size_t>(2, name.size() / 3);
  return !best.empty() && bestDistance <= allowed ? best : std::string();
}

std::string UnknownArgument(const CLI::App& app, const std::vector<std::string>& args) {
  std::vector<std::string> commands;
  for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; }))
    commands.push_back(command->get_name());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() > 1 && arg[0] == '-') {
      // Before the command only --help and --version stand.
      const std::string error = CheckOptions(app, args, i);
      if (!error.empty()) return error;
      continue;
    }
    const CLI::App* command = nullptr;
    for (const CLI::App* c : app.get_subcommands([](const CLI::App*) { return true; }))
      if (c->check_name(arg)) command = c;
    if (command == nullptr) return Unknown("command", arg, commands);
    return CheckOptions(*command, args, i + 1);
  }
  return "";
}

std::string ParseErrorMessage(const CLI::ParseError& error) {
  std::string text = error.what();
  if (text == "A subcommand is required") text = "no command given";
  // A sentence of CLI11's starts in lower case as ours do; a name ("TAR
  // is required") keeps its case.
  if (text.size() > 1 && std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  while (!text.empty() && (text.back() == '\n' || text.back() == '.')) text.pop_back();
  return text + "; " + kSeeHelp;
}

}  // namespace quorvex::cli
