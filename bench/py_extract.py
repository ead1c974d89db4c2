#!/usr/bin/env python3
"""Extracts an unencrypted Android backup with Python's zlib and tarfile.

    py_extract.py BACKUP OUTPUT_FOLDER
    py_extract.py --body - OUTPUT_FOLDER    (a zlib body on standard input)

Streams: the body is inflated chunk by chunk into tarfile's stream mode, so
memory stays bounded whatever the backup's size. This is the pipeline a user
without the library would write in Python.
"""

import sys
import tarfile
import zlib

CHUNK = 1 << 16


class InflatingReader:
    def __init__(self, raw):
        self.raw = raw
        self.z = zlib.decompressobj()
        self.buf = bytearray()
        self.done = False

    def read(self, size=-1):
        while (size < 0 or len(self.buf) < size) and not self.done:
            data = self.raw.read(CHUNK)
            if not data:
                self.buf += self.z.flush()
                self.done = True
                break
            self.buf += self.z.decompress(data)
            if self.z.eof:
                self.done = True
        if size < 0:
            size = len(self.buf)
        out = bytes(self.buf[:size])
        del self.buf[:size]
        return out


def skip_header(f):
    lines = [f.readline() for _ in range(4)]
    if lines[0] != b"ANDROID BACKUP\n":
        sys.exit("py_extract: not an Android backup")
    if lines[3].strip() != b"none":
        sys.exit("py_extract: encrypted backup; decrypt it first and pass --body -")


def main():
    args = sys.argv[1:]
    if len(args) == 3 and args[0] == "--body":
        raw = sys.stdin.buffer if args[1] == "-" else open(args[1], "rb")
        out = args[2]
    elif len(args) == 2:
        raw = open(args[0], "rb")
        skip_header(raw)
        out = args[1]
    else:
        sys.exit(__doc__)
    with tarfile.open(fileobj=InflatingReader(raw), mode="r|") as tar:
        if hasattr(tarfile, "data_filter"):
            tar.extractall(out, filter="data")
        else:
            tar.extractall(out)


if __name__ == "__main__":
    main()
