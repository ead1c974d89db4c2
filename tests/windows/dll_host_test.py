#!/usr/bin/env python3
"""Runs tests/windows/dll_host.c against Quorvex.dll on non-ASCII paths and
checks what it leaves with independent tools.

The inputs are made here: a folder tree whose names need UTF-16 surrogate
pairs, accents, CJK and the colon token, and an encrypted backup of the same
tree (Python's tarfile and zlib, and tests/tools/crypto_make_backup.py, which
encrypts with the openssl command line). The host program packages the tree,
extracts that backup, packages the extracted tree again, and extracts the
encrypted backup. Then this script checks, on the file system the host wrote
to:
- both extracted trees equal the source tree, names included;
- the backup is "ANDROID BACKUP" 3 (Android 5.0.1), compressed, "none", and its body inflates
  (zlib) to a ustar archive (tarfile) holding the tree, with the colon token
  written as a colon;
- packaging the extracted tree gives the same bytes again;
- the log file was made in the non-ASCII log folder and holds the lines;
- no temporary file is left beside the backups.

Usage: dll_host_test.py --host EXE --dll DLL --work DIR --tools DIR
                        [--emulator WINE]
"""

import argparse
import io
import os
import shutil
import subprocess
import sys
import tarfile
import zlib

PASSWORD = "p\u00e4ssw\u00f6rd \u2603"
TOKEN = "$&1$&"

# name -> content; a name ending in "/" is an empty folder.
TREE = {
    "apps/com.ex\u00e4mple.notes/_manifest": b"1\ncom.example.notes\n",
    "apps/com.ex\u00e4mple.notes/f/na\u00efve \u65e5\u672c\u8a9e.txt": "h\u00e9llo \u2603\n".encode(),
    "apps/com.ex\u00e4mple.notes/f/meeting" + TOKEN + "10.txt": b"at ten\n",
    "apps/com.ex\u00e4mple.notes/f/\U0001F600/\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac.bin":
        bytes(range(256)) * 7 + b"tail",
    "apps/com.ex\u00e4mple.notes/db/empty.db": b"",
    # An empty folder below a domain keeps its entry (none at the package's
    # or a domain's depth, which Android's restore refuses).
    "apps/com.ex\u00e4mple.notes/f/\u7a7a/": None,
    "shared/0/Download/r\u00e9sum\u00e9.txt": b"x" * 70000,
}


def fail(message):
    print("FAILED: " + message)
    sys.exit(1)


def make_tree(root):
    for name, content in TREE.items():
        path = os.path.join(root, *name.rstrip("/").split("/"))
        if content is None:
            os.makedirs(path)
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)


def read_tree(root):
    """relative name -> content, None for an empty folder."""
    found = {}
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root).replace(os.sep, "/")
        prefix = "" if rel == "." else rel + "/"
        if not dirs and not files and prefix:
            found[prefix] = None
        for name in files:
            with open(os.path.join(folder, name), "rb") as f:
                found[prefix + name] = f.read()
    return found


def archive_name(name):
    return name.rstrip("/").replace(TOKEN, ":")


def make_tar():
    """The tree as a ustar archive, written by tarfile in our writer's order."""
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w", format=tarfile.USTAR_FORMAT, encoding="utf-8") as tar:
        for name in sorted(TREE, key=lambda n: archive_name(n).encode()):
            info = tarfile.TarInfo(archive_name(name))
            content = TREE[name]
            if content is None:
                info.type = tarfile.DIRTYPE
                info.mode = 0o771
                tar.addfile(info)
            else:
                info.size = len(content)
                info.mode = 0o600
                tar.addfile(info, io.BytesIO(content))
    return data.getvalue()


def check_backup(path):
    with open(path, "rb") as f:
        data = f.read()
    lines = data.split(b"\n", 4)
    if lines[:4] != [b"ANDROID BACKUP", b"3", b"1", b"none"]:  # 5.0.1 is format 3
        fail(f"backup header {lines[:4]!r}")
    tar_bytes = zlib.decompress(lines[4])
    members = {}
    with tarfile.open(fileobj=io.BytesIO(tar_bytes), mode="r:", encoding="utf-8") as tar:
        for member in tar:
            if member.isdir():
                members[member.name + "/"] = None
            else:
                members[member.name] = tar.extractfile(member).read()
    expected = {archive_name(n) + ("/" if c is None else ""): c for n, c in TREE.items()}
    if members != expected:
        fail(f"archive in the backup holds {sorted(members)}, expected {sorted(expected)}")
    if len(tar_bytes) % 10240 != 0:
        fail(f"archive of {len(tar_bytes)} bytes is not padded to 10240")
    return data


def host_path(path, emulator):
    if not emulator:
        return path
    out = subprocess.run(["winepath", "-w", path], stdout=subprocess.PIPE, check=True,
                         env=dict(os.environ, WINEDEBUG="-all"))
    return out.stdout.decode("utf-8").strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--tools", required=True)
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()

    work = os.path.join(os.path.abspath(args.work), "W\u00f6rk \u65e5\u672c \U0001F600")
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(work)
    source = os.path.join(work, "s\u00f8urce")
    make_tree(source)
    logs = os.path.join(work, "l\u00f6gs \u65e5\u5fd7")
    os.makedirs(logs)
    backup = os.path.join(work, "b\u00e4ckup \u2603.ab")
    out = os.path.join(work, "\u51fa\u529b")
    repacked = os.path.join(work, "r\u00e9packed.ab")
    encrypted = os.path.join(work, "\u0435ncrypted \U0001F512.ab")
    enc_out = os.path.join(work, "d\u00e9crypted")

    plain = os.path.join(work, "plain.zlib")
    with open(plain, "wb") as f:
        f.write(zlib.compress(make_tar()))
    subprocess.run([sys.executable, os.path.join(args.tools, "crypto_make_backup.py"),
                    "--out", encrypted, "--password", PASSWORD, "--plaintext", plain], check=True)
    os.remove(plain)

    command = [args.host, args.dll, logs, source, backup, out, repacked, encrypted, enc_out, PASSWORD]
    command = [host_path(os.path.abspath(p), args.emulator) for p in command[:9]] + [PASSWORD]
    if args.emulator:
        command.insert(0, args.emulator)
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=dict(os.environ, LC_ALL="C.UTF-8"))
    print(result.stdout.decode("utf-8", "replace").replace("\r\n", "\n"), end="")
    if result.returncode != 0:
        fail(f"dll host exited with {result.returncode}")

    source_tree = read_tree(source)
    for folder in (out, enc_out):
        found = read_tree(folder)
        if found != source_tree:
            fail(f"{folder} holds {sorted(found)}, expected {sorted(source_tree)}")
    print("ok: both extracted trees equal the source tree")
    packaged = check_backup(backup)
    print("ok: the backup holds the tree (zlib, tarfile)")
    with open(repacked, "rb") as f:
        if f.read() != packaged:
            fail("packaging the extracted tree gave other bytes")
    print("ok: packaging the extracted tree gives the same backup")

    with open(os.path.join(logs, "QuorvexPackage.log"), "rb") as f:
        log = f.read().decode("utf-8")
    for line in ("[INFO] Log sdk version: 1.0.1 \n", "[INFO] dll host: \u00fcnic\u00f8de \u65e5\u672c 42 \n"):
        if line not in log:
            fail(f"log file lacks {line!r}:\n{log}")
    print("ok: log file in the non-ASCII log folder")

    expected_names = {os.path.basename(p) for p in (source, logs, backup, out, repacked, encrypted, enc_out)}
    expected_names |= {os.path.basename(enc_out) + "-wrong", os.path.basename(enc_out) + "-none"}
    left = set(os.listdir(work)) - expected_names
    if left:
        fail(f"left beside the backups: {sorted(left)}")
    print("ok: no temporary file left")
    return 0


if __name__ == "__main__":
    sys.exit(main())
