#!/bin/sh
# The quorvex tool for the POSIX test program cli_test, as quorvex.exe under
# Wine: tests/windows/tests.cmake puts a copy of this where the program looks
# for build/cli/quorvex.
#
#   QUORVEX_WINE_EXE  the quorvex.exe to start (Quorvex.dll beside it)
#   WINEPREFIX ...    the Wine settings of the run
#
# Arguments, standard input, output and error and the exit status pass
# through unchanged; an absolute POSIX path reaches the tool as a path on
# the current drive, which Wine maps to /.
exec wine "${QUORVEX_WINE_EXE:?QUORVEX_WINE_EXE names quorvex.exe}" "$@"
