#!/bin/sh
# Checks a zip of make windows-dist as a user gets it: unpacked into an empty
# folder, run in a new Wine prefix (nothing installed but Wine's own system
# DLLs), quorvex.exe must start and package, list and extract.
#
#   dist_test.sh ZIP ARCH OBJDUMP     (ARCH: i686 or x86_64)
#
# Also: the zip holds what the README promises, and the tool and the DLL
# import system DLLs only (and the tool Quorvex.dll beside it).
set -eu
zip=$(realpath "$1")
arch=$2
objdump=$3
name=$(basename "$zip" .zip)
work=$(mktemp -d)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
case $arch in
  i686) export WINEARCH=win32 ;;
  x86_64) export WINEARCH=win64 ;;
  *) echo "dist_test: unknown architecture $arch"; exit 2 ;;
esac
cleanup() {
  wineserver --kill >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED ($name): $*"
  exit 1
}

unzip -q "$zip" -d "$work/unpacked"
top=$work/unpacked/$name
for f in quorvex.exe Quorvex.dll quorvex.h libQuorvex.dll.a Quorvex.lib README.md USAGE.md \
  quorvex.1.txt libquorvex.3.txt; do
  [ -s "$top/$f" ] || fail "the zip lacks $name/$f"
done

for image in quorvex.exe Quorvex.dll; do
  for lib in $("$objdump" -p "$top/$image" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
    case $(printf '%s' "$lib" | tr 'A-Z' 'a-z') in
      kernel32.dll | advapi32.dll | msvcrt.dll | user32.dll | ws2_32.dll | bcrypt.dll | shell32.dll) ;;
      quorvex.dll) [ "$image" = quorvex.exe ] || fail "Quorvex.dll imports itself" ;;
      *) fail "$image imports $lib, which the zip does not hold" ;;
    esac
  done
done

wineboot --init >/dev/null 2>&1 || true
wineserver --wait >/dev/null 2>&1 || true
[ -f "$WINEPREFIX/system.reg" ] || fail "no Wine prefix made"

cd "$top"
run() {
  # One run of the tool in the unpacked folder; its output in $work/out.
  wine ./quorvex.exe "$@" </dev/null >"$work/out" 2>&1
}
run --help || fail "quorvex.exe --help: status $?: $(cat "$work/out")"
grep -q 'package' "$work/out" || fail "--help does not name the commands: $(cat "$work/out")"

mkdir -p "$work/tree/apps/com.example/f"
printf 'notes\r\n\000binary' >"$work/tree/apps/com.example/f/notes.bin"
printf '1\ncom.example\n' >"$work/tree/apps/com.example/_manifest"
run package --quiet "$work/tree" "$work/t.ab" || fail "package: $(cat "$work/out")"
run list "$work/t.ab" || fail "list: $(cat "$work/out")"
grep -q '^apps/com.example/f/notes.bin' "$work/out" || fail "list: $(cat "$work/out")"
run extract --quiet "$work/t.ab" "$work/out-tree" || fail "extract: $(cat "$work/out")"
diff -r "$work/tree" "$work/out-tree" >/dev/null || fail "the extracted tree differs"
echo "dist ($name): unpacked in a new $WINEARCH prefix; --help, package, list and extract work"
