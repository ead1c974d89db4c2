#!/bin/sh
# Runs one Windows test program under Wine for ctest and the test discovery
# (the CROSSCOMPILING_EMULATOR of the test programs):
#
#   run_in_wine.sh RULE WINE PROGRAM [ARGUMENTS...]
#
# Under load Wine now and then ends a process that has finished its work
# with a fault in its own exit. A run gets a second one only when that is
# what happened: the program printed its pass line (RULE says which) and
# then ended with a status other than 0. Any other failure is the result
# at once. The second run's status is the result; a line naming the case
# goes to the file QUORVEX_WINE_SECOND_RUNS, when set.
#
# RULE: googletest  GoogleTest's closing "[  PASSED  ]" line, and no
#                   "[  FAILED  ]" line;
#       c_api_program  its "c api program: all exports called" line.
set -u
rule=$1
shift

passed() {
  case $rule in
    googletest)
      grep -q '^\[  PASSED  \] ' "$1" && ! grep -q '^\[  FAILED  \]' "$1" ;;
    c_api_program)
      grep -qx 'c api program: all exports called' "$1" ;;
    *)
      echo "run_in_wine: unknown rule $rule" >&2
      return 1 ;;
  esac
}

first=$(mktemp)
trap 'rm -f "$first"' EXIT
"$@" >"$first" 2>&1
status=$?
if [ "$status" -eq 0 ] || ! passed "$first"; then
  cat "$first"
  exit "$status"
fi

# The first run's lines, with GoogleTest's markers defused so that ctest
# judges the second run only (a "[  SKIPPED ]" of the first must not
# count).
sed 's/^\[/(first run) /' "$first"
# The program and its case, for the record: "$2" is the program, the rest
# its arguments (--gtest_filter=Suite.Case ...).
what=$(printf '%s ' "$@")
echo "run_in_wine: the first run passed, then ended with status $status in Wine's exit: a second run"
if [ -n "${QUORVEX_WINE_SECOND_RUNS:-}" ]; then
  echo "${what% }: status $status after the pass line" >>"$QUORVEX_WINE_SECOND_RUNS"
fi
"$@"
exit $?
