# The cases of tests/cli_test.cpp that are left out when the program runs
# against quorvex.exe under Wine (tests/windows/tests.cmake), each with the
# reason. Every other case runs there as it does against the POSIX tool.
set(QUORVEX_WINE_SKIP_cli_test
  # Pins the warning about a password file that others can read: POSIX
  # permission bits, which Windows does not have.
  CliPasswordFile.FirstLineOnlyWithClearErrors
  # Reads a POSIX named pipe (mkfifo) as the backup: Wine opens it as a
  # disk file and now and then sees its end before the writer has begun.
  # Standard input is covered by cli_windows_test.py's pipes case.
  CliInfo.EscapesControlCharactersAndReadsStandardInput
  # POSIX named pipes, and a stop signal during the wait for one.
  CliPasswordFile.NamedPipesAreWaitedForAndAStopSignalEndsTheWait
  # SIGINT, SIGTERM and SIGHUP and their exit statuses: Windows has the
  # console control events instead, sent by tests/windows/ctrl_host.c in
  # cli_windows_test.py.
  CliSignals.StopCleanlyWithTheSignalsStatus
  # SIGPIPE (status 141) and RLIMIT_FSIZE have no Windows counterpart.
  CliSignals.ClosedPipeAndFileSizeLimit
  # A POSIX pseudo-terminal: Wine gives a program on one no Windows console,
  # so neither the prompt without echo nor the bar's console drawing is
  # reached.
  CliTerminal.*
  # These drive the library in the test program itself (the progress export
  # polled while a job runs), not the tool.
  CliProgress.*
  # The source files' POSIX modes in the backup, and modes restored on
  # extraction: Windows has no permission bits (the library writes fixed
  # modes there). SelectionAndMetadataOptions also pins the colon as written,
  # where Windows stores it as the colon token by default.
  CliPackage.WritesABackupThatPythonReadsBack
  CliExtract.SelectionAndMetadataOptions
  # Outputs that are inputs through hard links and standard input or output:
  # the expected messages name the outputs with '/', which the Windows tool
  # writes as '\'. The protection itself is checked on Windows by hand (see
  # cli_windows_test.py); a symbolic link as the log file
  # cannot be made under Wine.
  CliSplit.ReadsItsInputOnceAndNeverWritesOverIt
  CliPackage.RefusesStandardOutputInsideTheFolder
  CliOutputs.AnOutputThatIsAnInputIsRefusedBeforeAnythingIsWritten
  CliExtract.NeverReplacesTheBackupBeingRead
  CliLog.ALinkNamedAsTheLogFileIsRefused
  # Build and run POSIX hosts of libQuorvex.so (cc, python3 with ctypes).
  UsageExamples.CHostBuildsAndRuns
  UsageExamples.PythonHostRuns
)
