// quorvex: extract, inspect and create Android backup files from the
// command line, through the library's exported C interface.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "commands.h"

namespace {

constexpr const char* kDefaultAndroidVersion = "5.0.1";

void AddJobOptions(CLI::App& command, quorvex::cli::JobOptions& options) {
  command.add_flag("-q,--quiet", options.quiet, "Show no progress and no summary");
  command
      .add_option("--log-dir", options.logDir,
                  "Write the library's log file QuorvexPackage.log into DIR")
      ->type_name("DIR");
  command.add_flag("-v,--verbose", options.verbose, "Enable the library's debug log lines");
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering also while standard output is a pipe: the tool relays the
  // library's output a line at a time during a job.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

  CLI::App app{"Extract, inspect and create Android backup files.", "quorvex"};
  app.set_version_flag("--version", std::string("quorvex ") + QUORVEX_TOOL_VERSION);
  app.require_subcommand(1);
  app.footer(
      "Exit status: 0 done, 1 failure, 2 wrong command line, 3 a password is needed, 4 wrong "
      "password or damaged encryption data, 5 not an Android backup, 6 damaged or truncated "
      "backup (what could be read was extracted), 130 stopped by Ctrl-C, 143 stopped by "
      "SIGTERM.");

  quorvex::cli::JobOptions options;
  std::string backup;
  std::string folder;
  std::string passwordFile;
  std::string passwordOnCommandLine;
  std::string androidVersion = kDefaultAndroidVersion;

  CLI::App* extract = app.add_subcommand(
      "extract", "Extract a backup into a folder (also encrypted and uncompressed backups)");
  extract->add_option("BACKUP", backup, "The backup file to read")->required();
  extract->add_option("OUTDIR", folder, "The folder to extract into (created when missing)")
      ->required();
  extract
      ->add_option("--password-file", passwordFile,
                   "Read the password from the first line of FILE (otherwise "
                   "QUORVEX_PASSWORD, otherwise a prompt on the terminal)")
      ->type_name("FILE");
  // Not offered, only caught: a password given here would be in the shell's
  // history and the process list, and an unknown option would be echoed.
  extract->add_option("--password", passwordOnCommandLine)->group("");
  AddJobOptions(*extract, options);

  CLI::App* package = app.add_subcommand("package", "Write a folder into a new backup");
  package->add_option("FOLDER", folder, "The folder whose tree becomes the backup")->required();
  package->add_option("BACKUP", backup, "The backup file to create (overwritten)")->required();
  package
      ->add_option("--android-version", androidVersion,
                   "The Android version that chooses the header's format version")
      ->type_name("V")
      ->capture_default_str();
  AddJobOptions(*package, options);

  CLI::App* info = app.add_subcommand(
      "info", "Show a backup's header and encryption parameters (no password needed)");
  info->add_option("BACKUP", backup, "The backup file to read")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? quorvex::cli::kExitOk : quorvex::cli::kExitUsage;
  }

  if (extract->parsed()) {
    if (!passwordOnCommandLine.empty() || extract->count("--password") > 0) {
      quorvex::cli::Say(
          "a password is never taken on the command line: use --password-file FILE, the "
          "environment variable QUORVEX_PASSWORD, or the prompt on the terminal");
      return quorvex::cli::kExitUsage;
    }
    return quorvex::cli::RunExtract(backup, folder, passwordFile, options);
  }
  if (package->parsed()) return quorvex::cli::RunPackage(folder, backup, androidVersion, options);
  return quorvex::cli::RunInfo(backup);
}
