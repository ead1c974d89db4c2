#!/usr/bin/env python3
"""Lists a tar archive as Python's tarfile reads it.

One line per member, tab-separated: typeflag, mode in octal, size, SHA-256
of the data ("-" for non-files, or for every member with --no-data), name.
Names are written as their raw bytes. A last line "end <members>" shows
that the whole archive was read.
"""
import hashlib
import sys
import tarfile


def main():
    args = sys.argv[1:]
    hash_data = True
    if args and args[0] == "--no-data":
        hash_data = False
        args = args[1:]
    out = sys.stdout.buffer
    count = 0
    with tarfile.open(args[0], "r:", encoding="utf-8", errors="surrogateescape") as archive:
        for member in archive:
            digest = "-"
            if hash_data and member.isfile():
                data = archive.extractfile(member)
                sha = hashlib.sha256()
                for chunk in iter(lambda: data.read(1 << 16), b""):
                    sha.update(chunk)
                digest = sha.hexdigest()
            line = "%s\t%o\t%d\t%s\t%s\n" % (
                member.type.decode("ascii", "replace"), member.mode, member.size, digest, member.name)
            out.write(line.encode("utf-8", "surrogateescape"))
            count += 1
    out.write(b"end %d\n" % count)


if __name__ == "__main__":
    main()
