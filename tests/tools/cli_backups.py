#!/usr/bin/env python3
"""Backups for the tool's tests, made and read without the library.

  cli_backups.py make OUT.ab [--uncompressed] [--truncate FRACTION] [--version N]
                   [--encryption NAME] NAME=TEXT|NAME=@SIZE|NAME/ ...
      Writes an unencrypted backup whose tar (Python's tarfile, ustar) holds
      the entries in order: NAME=TEXT a file with that text, NAME=@SIZE a file
      of SIZE pseudo-random bytes, NAME/ an empty folder; NAME*COUNT=... stands
      for COUNT files NAME0, NAME1, ... --truncate keeps that
      fraction of the body; --version and --encryption set those header lines
      (the body stays plain).
  cli_backups.py decode BACKUP [PASSWORD]
      Writes the tar inside any backup (compressed or not, "none" or
      "AES-256") on standard output: PBKDF2 from hashlib, AES from the
      openssl command line, zlib from Python.
  cli_backups.py apps TAR
      Prints "PACKAGE FILES BYTES" for each app package of a tar archive
      (regular files under apps/PACKAGE/), sorted by package.
  cli_backups.py list BACKUP
      Prints "NAME SHA256" (or "NAME/" for a folder) for each tar entry of an
      unencrypted backup, and the header's four lines first.
"""
import hashlib
import io
import random
import subprocess
import sys
import tarfile
import zlib


def make_tar(items):
    out = io.BytesIO()
    rng = random.Random(7)
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for item in items:
            if item.endswith("/"):
                info = tarfile.TarInfo(item.rstrip("/"))
                info.type = tarfile.DIRTYPE
                info.mode = 0o771
                tar.addfile(info)
                continue
            name, _, value = item.partition("=")
            data = (rng.randbytes(int(value[1:])) if value.startswith("@")
                    else value.encode())
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o600
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def make(argv):
    path, compressed, fraction, items = argv[0], True, None, []
    version, encryption = b"5", b"none"
    rest = iter(argv[1:])
    for arg in rest:
        if arg == "--uncompressed":
            compressed = False
        elif arg == "--truncate":
            fraction = float(next(rest))
        elif arg == "--version":
            version = next(rest).encode()
        elif arg == "--encryption":
            encryption = next(rest).encode()
        elif "*" in arg.partition("=")[0]:
            name, _, value = arg.partition("=")
            prefix, _, count = name.rpartition("*")
            items.extend("%s%d=%s" % (prefix, i, value) for i in range(int(count)))
        else:
            items.append(arg)
    body = make_tar(items)
    if compressed:
        body = zlib.compress(body, 9)
    if fraction is not None:
        body = body[: int(len(body) * fraction)]
    header = b"ANDROID BACKUP\n%s\n%s\n%s\n" % (version, b"1" if compressed else b"0", encryption)
    with open(path, "wb") as f:
        f.write(header + body)


def aes_decrypt(data, key, iv):
    return subprocess.run(
        ["openssl", "enc", "-d", "-aes-256-cbc", "-K", key.hex(), "-iv", iv.hex()],
        input=data, stdout=subprocess.PIPE, check=True).stdout


def split_header(data):
    lines, pos = [], 0
    for _ in range(4):
        end = data.index(b"\n", pos)
        lines.append(data[pos:end])
        pos = end + 1
    return lines, pos


def decode(path, password=None):
    data = open(path, "rb").read()
    (magic, _version, compressed, encryption), pos = split_header(data)
    assert magic == b"ANDROID BACKUP", magic
    body = data[pos:]
    if encryption == b"AES-256":
        fields = []
        for _ in range(5):
            end = data.index(b"\n", pos)
            fields.append(data[pos:end])
            pos = end + 1
        salt, _checksum_salt = bytes.fromhex(fields[0].decode()), fields[1]
        rounds, iv = int(fields[2]), bytes.fromhex(fields[3].decode())
        blob = bytes.fromhex(fields[4].decode())
        user_key = hashlib.pbkdf2_hmac("sha1", password.encode(), salt, rounds, 32)
        record = aes_decrypt(blob, user_key, iv)
        assert record[0] == 16 and record[17] == 32, "wrong password"
        body = aes_decrypt(data[pos:], record[18:50], record[1:17])
    if compressed.strip() == b"1":
        body = zlib.decompressobj().decompress(body)
    return body


def list_entries(path):
    data = open(path, "rb").read()
    lines, pos = split_header(data)
    for line in lines:
        print(line.decode())
    body = zlib.decompressobj().decompress(data[pos:])
    with tarfile.open(fileobj=io.BytesIO(body), mode="r:") as tar:
        for member in tar.getmembers():
            if member.isdir():
                print(member.name + "/")
            else:
                print(member.name, hashlib.sha256(tar.extractfile(member).read()).hexdigest())


def apps(path):
    totals = {}
    with tarfile.open(path, "r:") as tar:
        for member in tar.getmembers():
            parts = member.name.split("/")
            if len(parts) < 2 or parts[0] != "apps" or not parts[1]:
                continue
            files, size = totals.get(parts[1], (0, 0))
            if member.isfile():
                files, size = files + 1, size + member.size
            totals[parts[1]] = (files, size)
    for package in sorted(totals):
        print(package, *totals[package])


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "make":
        make(args)
    elif command == "decode":
        sys.stdout.buffer.write(decode(args[0], args[1] if len(args) > 1 else None))
    elif command == "apps":
        apps(args[0])
    elif command == "list":
        list_entries(args[0])
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
