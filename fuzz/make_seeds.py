#!/usr/bin/env python3
"""Writes the small crafted seed inputs of the fuzz targets.

    fuzz/make_seeds.py [FOLDER]     (default: fuzz/corpus beside this file)

Each target's seeds go to FOLDER/<target>/. They are made with Python's
tarfile, zlib and hashlib and the openssl command, never with the library,
and hold only invented data. The extraction and encryption seeds use the
password "fuzz", which the targets try.
"""

import hashlib
import io
import os
import subprocess
import sys
import tarfile
import zlib

PASSWORD = b"fuzz"


def aes_cbc(key, iv, data):
    return subprocess.run(
        ["openssl", "enc", "-aes-256-cbc", "-K", key.hex(), "-iv", iv.hex()],
        input=data, stdout=subprocess.PIPE, check=True).stdout


def make_tar(fmt=tarfile.USTAR_FORMAT, names=None):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=fmt) as t:
        for name, data in names:
            info = tarfile.TarInfo(name)
            if data is None:
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            elif isinstance(data, tuple):
                info.type = tarfile.SYMTYPE
                info.linkname = data[0]
                t.addfile(info)
            else:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
    # Two zero blocks end the archive; tarfile's padding to 10240 bytes only
    # makes the seed larger.
    data = out.getvalue()
    while data.endswith(bytes(512)):
        data = data[:-512]
    return data + bytes(1024)


SMALL_TREE = [
    ("apps/com.example/_manifest", b"1\ncom.example\n1\n30\n\n0\n"),
    ("apps/com.example/f/notes.txt", b"hello\n" * 40),
    ("apps/com.example/db/x.db", bytes(range(256)) * 3),
    ("apps/com.example/ef", None),
    ("apps/com.example/f/a:b.txt", b"colon"),
]

LONG = "apps/com.example/f/" + "/".join(["deep_folder_%02d" % i for i in range(6)]) + "/leaf.json"


def encryption_lines(rounds, record=None, salt=b"\x11" * 64, iv=b"\x22" * 16):
    user_key = hashlib.pbkdf2_hmac("sha1", PASSWORD, salt, rounds, 32)
    master_iv = b"\x33" * 16
    master_key = b"\x44" * 32
    if record is None:
        record = bytes([16]) + master_iv + bytes([32]) + master_key + bytes([32]) + b"\x55" * 32
    blob = aes_cbc(user_key, iv, record)
    lines = "%s\n%s\n%d\n%s\n%s\n" % (
        salt.hex().upper(), (b"\x66" * 64).hex().upper(), rounds, iv.hex().upper(),
        blob.hex().upper())
    return lines.encode(), master_key, master_iv


def backups():
    tar = make_tar(names=SMALL_TREE + [(LONG, b"{}")])
    body = zlib.compress(tar, 9)
    plain = b"ANDROID BACKUP\n5\n1\nnone\n"
    out = {
        "plain.ab": plain + body,
        "plain-truncated.ab": plain + body[: len(body) // 2],
        "uncompressed.ab": b"ANDROID BACKUP\n5\n0\nnone\n" + tar,
        "magic-only.ab": b"ANDROID BACKUP\n",
        "version1.ab": b"ANDROID BACKUP\n1\n1\nnone\n" + zlib.compress(make_tar(names=SMALL_TREE[:2])),
    }
    lines, key, iv = encryption_lines(10)
    out["encrypted.ab"] = b"ANDROID BACKUP\n5\n1\nAES-256\n" + lines + aes_cbc(key, iv, body)
    out["encrypted-uncompressed.ab"] = (
        b"ANDROID BACKUP\n5\n0\nAES-256\n" + lines + aes_cbc(key, iv, tar))
    return out


def tars():
    ustar = make_tar(names=SMALL_TREE + [(LONG, b"{}")])
    out = {
        "ustar.tar": ustar,
        "pax-long-name.tar": make_tar(tarfile.PAX_FORMAT, [(LONG + "x" * 60, b"pax")]),
        "gnu-long-name.tar": make_tar(tarfile.GNU_FORMAT, [("g/" + "n" * 120, b"gnu")]),
        "symlink.tar": make_tar(names=[("a/link", ("target",)), ("a/file", b"f")]),
        "empty-file.tar": make_tar(names=[("e/empty", b"")]),
        "dir-after-files.tar": make_tar(names=[("d/x", b"x"), ("d", None)]),
        "dotdot.tar": make_tar(names=[("../escape", b"no"), ("ok/../../escape2", b"no")]),
        "absolute.tar": make_tar(names=[("/abs/file", b"abs")]),
        "truncated.tar": ustar[: 512 + 100],
        "zero-blocks.tar": b"\0" * 1024,
    }
    # A size field with a twelfth digit, which the reader does not read.
    t = bytearray(make_tar(names=[("s/twelve", b"z" * 600)]))
    t[124:136] = b"000000011300"
    out["size-twelfth-digit.tar"] = bytes(t)
    return out


def headers():
    return {
        "plain": b"ANDROID BACKUP\n5\n1\nnone\n",
        "encrypted": b"ANDROID BACKUP\n5\n1\nAES-256\n",
        "uncompressed-v1": b"ANDROID BACKUP\n1\n0\nnone\n",
        "not-magic": b"ANDROID BACKUX\n5\n1\nnone\n",
        "huge-version": b"ANDROID BACKUP\n99999999999\n1\nnone\n",
        "crlf": b"ANDROID BACKUP\r\n5\r\n1\r\nnone\r\n",
        "magic-only": b"ANDROID BACKUP\n",
        "version-string": b"4.4.4\n",
        "version-long": b"10.0.0.1.2.3\n",
        "version-text": b"abc.5.x\n",
    }


def encryption():
    lines, _, _ = encryption_lines(10)
    record = bytes([16]) + b"\x01" * 16 + bytes([32]) + b"\x02" * 32 + bytes([32]) + b"\x03" * 32
    bad = bytearray(record)
    bad[17] = 31
    odd_lines, _, _ = encryption_lines(3)
    return {
        "lines": b"\0" + lines,
        "lines-odd-iv": b"\0" + odd_lines.replace(b"\n" + (b"\x22" * 16).hex().upper().encode(),
                                                  b"\n" + b"2" * 31),
        "lines-missing": b"\0" + b"\n".join(lines.split(b"\n")[:3]) + b"\n",
        "record": b"\1" + record,
        "record-bad-length": b"\1" + bytes(bad),
        "record-short": b"\1" + record[:80],
    }


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(
        os.path.abspath(__file__)), "corpus")
    for target, files in (("header", headers()), ("encryption", encryption()), ("tar", tars()),
                          ("extract", backups())):
        d = os.path.join(folder, target)
        os.makedirs(d, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
