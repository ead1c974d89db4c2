#!/usr/bin/env python3
"""Python's own zlib as the oracle of the compression stage tests.

  deflate LEVEL SYNC IN OUT  zlib stream of IN at LEVEL, with a sync flush
                             after every SYNC input bytes (0: none)
  dict IN OUT                zlib stream of IN that needs a preset dictionary
  inflate IN OUT             exit 2 unless IN holds one complete zlib stream
                             (bytes after it are allowed); OUT is its data
  check LIST                 LIST has lines "STREAM EXPECTED": each STREAM must
                             be exactly one complete zlib stream (nothing after
                             it) inflating to EXPECTED; prints the failures
  blocks LEVEL SIZE IN OUT   the stream of IN as the parallel deflate stage
                             lays it out, compressed by zlib: IN cut into
                             SIZE-byte blocks (and an empty last one when
                             SIZE divides it), each raw deflate with the
                             32 KiB before it as dictionary and ended by a
                             sync flush, the last by the end of the stream;
                             after one zlib header, before the Adler-32 of IN
  salvage IN OUT             every byte zlib's inflate() writes from the start
                             of IN before it meets damage or the end of the
                             input; prints "complete" or "damaged"
"""
import ctypes
import ctypes.util
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import container_zlib  # noqa: E402  (the container tests' streams)
from container_zlib import read, write  # noqa: E402


class ZStream(ctypes.Structure):
    _fields_ = [
        ("next_in", ctypes.c_void_p), ("avail_in", ctypes.c_uint),
        ("total_in", ctypes.c_ulong),
        ("next_out", ctypes.c_void_p), ("avail_out", ctypes.c_uint),
        ("total_out", ctypes.c_ulong),
        ("msg", ctypes.c_char_p), ("state", ctypes.c_void_p),
        ("zalloc", ctypes.c_void_p), ("zfree", ctypes.c_void_p),
        ("opaque", ctypes.c_void_p),
        ("data_type", ctypes.c_int), ("adler", ctypes.c_ulong),
        ("reserved", ctypes.c_ulong),
    ]


def inflate_written(data):
    """What inflate() writes in one call over all of data, error or not.

    Python's decompress() drops the output of a call that fails, and zlib
    decodes on past a full output buffer until it needs room again (an end
    of block, a checksum), so stepping decompress() can lose the last byte
    before the damage; the C call shows it."""
    lib = ctypes.CDLL(ctypes.util.find_library("z") or "libz.so.1")
    z = ZStream()
    version = lib.zlibVersion
    version.restype = ctypes.c_char_p
    if lib.inflateInit_(ctypes.byref(z), version(), ctypes.sizeof(ZStream)) != 0:
        raise RuntimeError("inflateInit")
    source = ctypes.create_string_buffer(data, len(data) + 1)
    room = 64 << 20
    out = ctypes.create_string_buffer(room)
    z.next_in = ctypes.cast(source, ctypes.c_void_p)
    z.avail_in = len(data)
    z.next_out = ctypes.cast(out, ctypes.c_void_p)
    z.avail_out = room
    rc = lib.inflate(ctypes.byref(z), 0)
    written = room - z.avail_out
    lib.inflateEnd(ctypes.byref(z))
    return out.raw[:written], rc == 1


def salvage(data):
    stepped, stepped_complete = salvage_stepped(data)
    written, complete = inflate_written(data)
    # The two views of zlib agree but for that one byte.
    if complete != stepped_complete or not written.startswith(stepped) \
            or len(written) > len(stepped) + 1:
        raise RuntimeError("zlib's two views disagree")
    return written, complete


def salvage_stepped(data):
    # decompress() raises away the output of the call that meets the damage,
    # so calls are kept small near it: a copy of the decoder is taken before
    # each large step, and a failed step is replayed one output byte at a
    # time, which hands on every byte before the damage.
    d = zlib.decompressobj()
    out = []
    tail = data
    step = 65536
    while True:
        saved = d.copy()
        try:
            chunk = d.decompress(tail, step)
        except zlib.error:
            if step == 1:
                return b"".join(out), False
            d = saved
            step = max(1, step // 32)
            continue
        out.append(chunk)
        tail = d.unconsumed_tail
        if d.eof:
            return b"".join(out), True
        if not chunk and not tail:
            return b"".join(out), False


def blocks(level, size, data):
    flevel = 0 if level < 2 else 1 if level < 6 else 2 if level == 6 else 3
    flg = flevel << 6
    flg += 31 - (0x78 * 256 + flg) % 31
    out = [bytes([0x78, flg])]
    pieces = [data[i:i + size] for i in range(0, len(data), size)]
    if len(data) % size == 0:
        pieces.append(b"")
    before = b""
    for i, piece in enumerate(pieces):
        preset = {"zdict": before[-32768:]} if before else {}
        c = zlib.compressobj(level, zlib.DEFLATED, -15, 8, zlib.Z_DEFAULT_STRATEGY, **preset)
        last = i + 1 == len(pieces)
        out.append(c.compress(piece) + c.flush(zlib.Z_FINISH if last else zlib.Z_SYNC_FLUSH))
        before = piece
    out.append(struct.pack(">I", zlib.adler32(data)))
    return b"".join(out)


def main(argv):
    command = argv[1]
    if command in ("deflate", "dict"):
        # The same streams as the container tests make.
        return container_zlib.main(argv)
    if command == "inflate":
        d = zlib.decompressobj()
        try:
            data = d.decompress(read(argv[2]))
        except zlib.error as e:
            print(e)
            return 2
        if not d.eof:
            print("incomplete stream")
            return 2
        write(argv[3], data)
    elif command == "check":
        failures = 0
        with open(argv[2]) as f:
            for line in f:
                stream, expected = line.split()
                d = zlib.decompressobj()
                try:
                    data = d.decompress(read(stream))
                    ok = d.eof and not d.unused_data and data == read(expected)
                except zlib.error as e:
                    ok = False
                if not ok:
                    print("bad:", stream)
                    failures += 1
        return 2 if failures else 0
    elif command == "blocks":
        write(argv[5], blocks(int(argv[2]), int(argv[3]), read(argv[4])))
    elif command == "salvage":
        data, complete = salvage(read(argv[2]))
        write(argv[3], data)
        print("complete" if complete else "damaged")
    else:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
