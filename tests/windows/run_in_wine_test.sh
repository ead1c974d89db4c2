#!/bin/sh
# The rule of run_in_wine.sh, with stand-ins for Wine and the programs: a
# second run only after the pass line, and the second run decides.
set -u
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A stand-in emulator: runs the program (a shell snippet) and counts runs.
cat >"$work/emulator" <<'STANDIN'
#!/bin/sh
n=$(cat "$RUNS" 2>/dev/null || echo 0)
echo $((n + 1)) >"$RUNS"
export RUN=$((n + 1))
exec sh -c "$1"
STANDIN
chmod +x "$work/emulator"

# check NAME RULE PROGRAM STATUS RUNS [TEXT]: the wrapper's status and the
# number of runs; TEXT, when given, must be in its output.
check() {
  RUNS=$work/runs
  export RUNS
  rm -f "$RUNS"
  out=$(QUORVEX_WINE_SECOND_RUNS=$work/record sh "$here/run_in_wine.sh" "$2" "$work/emulator" "$3" 2>&1)
  status=$?
  runs=$(cat "$RUNS")
  if [ "$status" -ne "$4" ] || [ "$runs" -ne "$5" ]; then
    echo "FAILED: $1: status $status (want $4), runs $runs (want $5)"
    echo "$out" | sed 's/^/  | /'
    failures=$((failures + 1))
  elif [ $# -ge 6 ] && ! printf '%s\n' "$out" | grep -qF -- "$6"; then
    echo "FAILED: $1: no \"$6\" in"
    echo "$out" | sed 's/^/  | /'
    failures=$((failures + 1))
  else
    echo "ok: $1"
  fi
}

pass='echo "[       OK ] A.B (1 ms)"; echo "[  PASSED  ] 1 test."'
fail='echo "[  FAILED  ] A.B (1 ms)"; echo "[  PASSED  ] 0 tests."; echo "[  FAILED  ] 1 test"'
skip='echo "[  SKIPPED ] A.B (0 ms)"; echo "[  PASSED  ] 0 tests."; echo "[  SKIPPED ] 1 test"'
check "a pass" googletest "$pass" 0 1
check "a failure fails at once" googletest "$fail; exit 1" 1 1
check "a crash before the pass line fails at once" googletest 'echo "[ RUN      ] A.B"; kill -SEGV $$' 139 1
check "a pass line, then a fault: a second run that passes" googletest \
  "$pass; [ \$RUN -eq 2 ] || exit 5" 0 2 "a second run"
check "a pass line, then a fault twice: the second run's status" googletest "$pass; exit 5" 5 2
check "a skip, a fault, then a failure is not a skip" googletest \
  "if [ \$RUN -eq 1 ]; then $skip; exit 5; fi; $fail; exit 1" 1 2 "(first run)   SKIPPED ]"
# ctest's skip pattern must not find the first run's skip.
if printf '%s\n' "$out" | grep -qF '[  SKIPPED ]'; then
  echo "FAILED: the first run's skip line is left for ctest to see"
  failures=$((failures + 1))
fi
check "the C program's line, then a fault" c_api_program \
  'echo "c api program: all exports called"; [ $RUN -eq 2 ] || exit 5' 0 2
check "the C program without its line" c_api_program 'echo "FAILED: x"; exit 1' 1 1
if [ "$(wc -l <"$work/record")" -ne 4 ]; then
  echo "FAILED: the record holds $(wc -l <"$work/record") lines, not 4"
  failures=$((failures + 1))
fi
if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "every rule holds"
