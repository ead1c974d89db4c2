#!/bin/sh
# Runs tests/windows/job_host.c (the job API driven as the Python binding's
# ctypes drives it) on a small tree with non-ASCII names, and checks that
# the tree it extracts again is the tree it packaged.
#   job_host_test.sh WINE job_host.exe Quorvex.dll WORK
set -eu
wine=$1
host=$2
dll=$3
work=$4
tree=$work/$(printf 'tr\303\251e')
rm -rf "$work"
mkdir -p "$tree/apps/com.example/f"
printf '1\ncom.example\n' >"$tree/apps/com.example/_manifest"
printf 'h\303\251llo\r\n' >"$tree/apps/com.example/f/$(printf '\346\227\245\346\234\254').txt"
"$wine" "$host" "$dll" "$tree" "$work/$(printf 'b\303\244ckup').ab" "$work/$(printf '\303\266ut')"
diff -r "$tree" "$work/$(printf '\303\266ut')"
echo "job host: the extracted tree is the packaged one"
