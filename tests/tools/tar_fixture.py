#!/usr/bin/env python3
"""Tar archives written by Python's tarfile, and their listing as tarfile reads them.

  tar_fixture.py FORMAT OUT.tar     FORMAT: ustar | gnu | pax

Writes the archive, then prints one line per member as tarfile reads it
back: type, mode (octal), size, mtime, SHA-256 of the data ("-" for
non-files), link target, name; tab-separated, names as raw bytes.
"""
import hashlib
import io
import sys
import tarfile

FORMATS = {"ustar": tarfile.USTAR_FORMAT, "gnu": tarfile.GNU_FORMAT, "pax": tarfile.PAX_FORMAT}


def members(fmt):
    deep = "apps/com.example.app/f/" + "/".join(["folder%02d" % i for i in range(12)])
    out = [
        ("apps/com.example.app/_manifest", tarfile.REGTYPE, b"manifest\n", 0o600, 1700000000, ""),
        ("apps/com.example.app/db", tarfile.DIRTYPE, b"", 0o771, 1600000000, ""),
        ("apps/com.example.app/db/a.db", tarfile.REGTYPE, bytes(range(256)) * 12, 0o660,
         1650000000, ""),
        (deep + "/leaf.txt", tarfile.REGTYPE, b"x" * 513, 0o644, 1500000000, ""),
        ("apps/com.example.app/f/empty", tarfile.REGTYPE, b"", 0o400, 0, ""),
        ("apps/com.example.app/f/link", tarfile.SYMTYPE, b"", 0o777, 1600000001, "../db/a.db"),
    ]
    if fmt != "ustar":
        out.append(("apps/com.example.app/f/" + "n" * 180 + "/long.bin", tarfile.REGTYPE,
                    b"long", 0o640, -86400 if fmt == "gnu" else 1600000002, ""))
    if fmt == "pax":
        out.append(("apps/com.example.app/f/caf\u00e9.txt", tarfile.REGTYPE, b"utf8", 0o644,
                    1600000003, ""))
    return out


def main():
    fmt, path = sys.argv[1], sys.argv[2]
    with tarfile.open(path, "w", format=FORMATS[fmt], encoding="utf-8") as archive:
        for name, kind, data, mode, mtime, link in members(fmt):
            info = tarfile.TarInfo(name)
            info.type = kind
            info.mode = mode
            info.mtime = mtime
            info.size = len(data) if kind == tarfile.REGTYPE else 0
            info.linkname = link
            archive.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
    out = sys.stdout.buffer
    with tarfile.open(path, "r:", encoding="utf-8", errors="surrogateescape") as archive:
        for member in archive:
            digest = "-"
            if member.isfile():
                digest = hashlib.sha256(archive.extractfile(member).read()).hexdigest()
            line = "%s\t%o\t%d\t%d\t%s\t%s\t%s\n" % (
                member.type.decode("ascii", "replace"), member.mode, member.size,
                int(member.mtime), digest, member.linkname, member.name)
            out.write(line.encode("utf-8", "surrogateescape"))


if __name__ == "__main__":
    main()
