#!/usr/bin/env python3
"""Android backups made and read without the library, as test oracles.

  make TAR BACKUP [--password P] [--uncompressed] [--level N] [--version V]
  decode BACKUP TAR [--password P]       body -> plain tar (decrypt, inflate)
  list BACKUP                           header, tar size and one line per entry:
                                        entry<TAB>type<TAB>mode<TAB>size<TAB>sha256<TAB>name

AES goes through the openssl command line, PBKDF2 through hashlib, zlib and
tarfile are Python's own.
"""
import argparse
import hashlib
import io
import json
import os
import subprocess
import sys
import tarfile
import zlib

ROUNDS = 10000


def openssl(mode, key, iv, data):
    args = ["openssl", "enc", "-aes-256-cbc", "-K", key.hex(), "-iv", iv.hex()]
    if mode == "d":
        args.insert(2, "-d")
    return subprocess.run(args, input=data, stdout=subprocess.PIPE, check=True).stdout


def user_key(password, salt, rounds):
    return hashlib.pbkdf2_hmac("sha1", password, salt, max(rounds, 1), 32)


def make(args):
    body = open(args.tar, "rb").read()
    if not args.uncompressed:
        z = zlib.compressobj(args.level)
        body = z.compress(body) + z.flush()
    header = b"ANDROID BACKUP\n%s\n%d\n" % (args.version.encode(), 0 if args.uncompressed else 1)
    if args.password is None:
        header += b"none\n"
    else:
        password = args.password.encode()
        user_salt, checksum_salt = os.urandom(64), os.urandom(64)
        user_iv, master_iv, master_key = os.urandom(16), os.urandom(16), os.urandom(32)
        checksum = os.urandom(32)
        record = bytes([16]) + master_iv + bytes([32]) + master_key + bytes([32]) + checksum
        blob = openssl("e", user_key(password, user_salt, ROUNDS), user_iv, record)
        header += b"AES-256\n"
        for line in (user_salt.hex().upper(), checksum_salt.hex().upper(), str(ROUNDS),
                     user_iv.hex().upper(), blob.hex().upper()):
            header += line.encode() + b"\n"
        body = openssl("e", master_key, master_iv, body)
    with open(args.backup, "wb") as f:
        f.write(header + body)


def decode(args):
    data = open(args.backup, "rb").read()
    f = io.BytesIO(data)
    lines = [f.readline().rstrip(b"\n") for _ in range(4)]
    compressed = int(lines[2]) == 1
    if lines[3] == b"AES-256":
        user_salt, _, rounds, user_iv, blob = [f.readline().rstrip(b"\n") for _ in range(5)]
        key = user_key(args.password.encode(), bytes.fromhex(user_salt.decode()), int(rounds))
        record = openssl("d", key, bytes.fromhex(user_iv.decode()), bytes.fromhex(blob.decode()))
        master_iv, master_key = record[1:17], record[18:50]
        body = openssl("d", master_key, master_iv, f.read())
    else:
        body = f.read()
    if compressed:
        body = zlib.decompressobj().decompress(body)
    with open(args.tar, "wb") as out:
        out.write(body)


def list_entries(args):
    data = open(args.backup, "rb").read()
    header_end = 0
    for _ in range(4):
        header_end = data.index(b"\n", header_end) + 1
    raw = zlib.decompress(data[header_end:])
    print("header", json.dumps(data[:header_end].decode()))
    print("tar_bytes", len(raw))
    with tarfile.open(fileobj=io.BytesIO(raw), mode="r:") as tar:
        for m in tar.getmembers():
            content = tar.extractfile(m).read() if m.isfile() else b""
            print("entry", m.type.decode(), oct(m.mode), m.size,
                  hashlib.sha256(content).hexdigest(), m.name, sep="\t")


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    m = sub.add_parser("make")
    m.add_argument("tar")
    m.add_argument("backup")
    m.add_argument("--password")
    m.add_argument("--uncompressed", action="store_true")
    m.add_argument("--level", type=int, default=9)
    m.add_argument("--version", default="5")
    d = sub.add_parser("decode")
    d.add_argument("backup")
    d.add_argument("tar")
    d.add_argument("--password")
    ls = sub.add_parser("list")
    ls.add_argument("backup")
    args = p.parse_args()
    {"make": make, "decode": decode, "list": list_entries}[args.cmd](args)


if __name__ == "__main__":
    main()
