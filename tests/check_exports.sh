#!/bin/sh
# Compares the dynamic symbols that the library defines with the export list.
set -eu
lib=$1
expected=$2
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sort)
if [ "$actual" != "$(sort "$expected")" ]; then
  echo "exported symbols differ from $expected:"
  printf '%s\n' "$actual" | diff "$expected" - || true
  exit 1
fi
echo "exports: $(printf '%s\n' "$actual" | wc -l) symbols as expected"
