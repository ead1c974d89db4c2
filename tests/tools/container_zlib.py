#!/usr/bin/env python3
"""Independent zlib oracle for the container tests (Python's own zlib).

  deflate LEVEL SYNC IN OUT  zlib stream at LEVEL, a sync flush after every
                             SYNC input bytes (0: none), as devices write
  dict IN OUT                zlib stream that needs a preset dictionary
  inflate IN OUT             strict: exit 2 unless IN is exactly one complete
                             zlib stream
  partial IN OUT             whatever can be inflated from the start of IN
"""
import sys
import zlib


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main(argv):
    command = argv[1]
    if command == "deflate":
        level, sync, src, dst = int(argv[2]), int(argv[3]), argv[4], argv[5]
        data = read(src)
        c = zlib.compressobj(level)
        parts = []
        step = sync if sync > 0 else max(len(data), 1)
        for i in range(0, len(data), step):
            parts.append(c.compress(data[i:i + step]))
            if sync > 0:
                parts.append(c.flush(zlib.Z_SYNC_FLUSH))
        parts.append(c.flush(zlib.Z_FINISH))
        write(dst, b"".join(parts))
    elif command == "dict":
        c = zlib.compressobj(zdict=b"a preset dictionary")
        write(argv[3], c.compress(read(argv[2])) + c.flush())
    elif command == "inflate":
        d = zlib.decompressobj()
        try:
            data = d.decompress(read(argv[2]))
        except zlib.error as e:
            print(e)
            return 2
        if not d.eof or d.unused_data:
            print("incomplete stream or trailing bytes")
            return 2
        write(argv[3], data)
    elif command == "partial":
        d = zlib.decompressobj()
        write(argv[3], d.decompress(read(argv[2])))
    else:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
