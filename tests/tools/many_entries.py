#!/usr/bin/env python3
"""A plain backup of COUNT small files, for measuring memory against the
number of entries (not run by the tests).

  many_entries.py COUNT BACKUP

Entries are d<k>/f<i> (1000 files a folder), each holding its number.
"""
import io
import sys
import tarfile
import zlib


class Deflating(io.RawIOBase):
    def __init__(self, out):
        self.out = out
        self.z = zlib.compressobj(9)

    def writable(self):
        return True

    def write(self, data):
        self.out.write(self.z.compress(bytes(data)))
        return len(data)

    def close(self):
        if not self.closed:
            self.out.write(self.z.flush())
        super().close()


def main():
    count, path = int(sys.argv[1]), sys.argv[2]
    with open(path, "wb") as f:
        f.write(b"ANDROID BACKUP\n5\n1\nnone\n")
        sink = Deflating(f)
        with tarfile.open(fileobj=sink, mode="w|", format=tarfile.USTAR_FORMAT) as tar:
            for i in range(count):
                data = str(i).encode()
                info = tarfile.TarInfo("d%d/f%d" % (i // 1000, i))
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
        sink.close()


if __name__ == "__main__":
    main()
