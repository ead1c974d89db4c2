#!/bin/sh
# Checks Quorvex.dll from the outside, with objdump:
# - a 32-bit or a 64-bit PE image whose export table holds exactly the names
#   of the export list, undecorated, each exported by name;
# - 32-bit: each export compiled as cdecl: its symbol is "_Name" (stdcall
#   would be "_Name@N") and it returns with a plain ret, leaving the
#   arguments to the caller. 64-bit Windows has one calling convention: each
#   export is a function of its own name;
# - it imports only system DLLs (the runtime and zlib are linked in).
# Usage: check_exports.sh Quorvex.dll exports.txt [objdump [32|64]]
# (the last, when given, is the width the image must have).
set -eu
dll=$1
expected=$2
objdump=${3:-objdump}
want_bits=${4:-}
nm=$(printf '%s' "$objdump" | sed 's/objdump$/nm/')
status=0
fail() {
  echo "FAILED: $*"
  status=1
}

headers=$("$objdump" -p "$dll")
case $("$objdump" -f "$dll") in
  *"file format pei-i386"*) bits=32 ;;
  *"file format pei-x86-64"*) bits=64 ;;
  *) bits=0; fail "$dll is not a 32-bit or 64-bit x86 PE image" ;;
esac
if [ -n "$want_bits" ] && [ "$bits" != "$want_bits" ]; then
  fail "$dll is a $bits-bit image, not $want_bits-bit"
fi

# The names of the [Ordinal/Name Pointer] Table, up to the blank line after it.
names=$(printf '%s\n' "$headers" |
  sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[ *[0-9]*\] \(.*\)$/\1/p')
if [ "$names" != "$(sort "$expected")" ]; then
  fail "exported names differ from $expected:"
  printf '%s\n' "$names" | diff "$expected" - || true
fi
# "Number in: Export Address Table", the first of the two lines so named.
count=$(printf '%s\n' "$headers" |
  sed -n 's/^[[:space:]]*Export Address Table[[:space:]]*\([0-9a-fA-F]*\)$/\1/p' | head -n 1)
if [ "$((0x${count:-0}))" -ne "$(wc -l <"$expected")" ]; then
  fail "the export address table has $count entries (exports by ordinal only?)"
fi

symbols=$("$nm" "$dll")
for name in $(cat "$expected"); do
  if [ "$bits" = 64 ]; then
    printf '%s\n' "$symbols" | grep -q " T ${name}\$" || fail "$name is not a function of the DLL"
    continue
  fi
  if ! printf '%s\n' "$symbols" | grep -q " T _${name}\$"; then
    fail "$name is not a cdecl function (symbol _$name)"
  fi
  if "$objdump" -d --disassemble="_${name}" "$dll" | grep -q 'ret[[:space:]]*\$'; then
    fail "$name removes its own arguments (ret \$n)"
  fi
done

imports=$(printf '%s\n' "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p')
for lib in $imports; do
  case $(printf '%s' "$lib" | tr 'A-Z' 'a-z') in
    kernel32.dll | advapi32.dll | msvcrt.dll | user32.dll | ws2_32.dll | bcrypt.dll) ;;
    *) fail "$dll imports $lib, which a host would have to ship" ;;
  esac
done

if [ $status -eq 0 ]; then
  convention="cdecl, undecorated"
  [ "$bits" = 64 ] && convention="undecorated (x64)"
  echo "exports ($bits-bit): $(printf '%s\n' "$names" | wc -l) names as expected, $convention;" \
    "imports: $(echo $imports)"
fi
exit $status
