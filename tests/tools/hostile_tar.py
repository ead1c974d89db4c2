#!/usr/bin/env python3
"""Hostile and awkward tar archives, written byte by byte, in a backup.

  hostile_tar.py CASE OUT.ab      compressed backup (Python's zlib) of CASE
  hostile_tar.py --tar CASE OUT   the bare archive

Headers are built here rather than by tarfile so that fields tarfile would
refuse or normalise (a ".." prefix, a NUL inside a pax path, a base-256 size,
a pax size that disagrees with the header's) can be written as they are.
"""
import sys
import zlib

BLOCK = 512


def octal(value, length):
    return ("%0*o" % (length - 1, value)).encode() + b"\0"


def header(name, size=0, kind=b"0", mode=0o644, mtime=1600000000, link=b"", prefix=b"",
           size_field=None, owner=(0, 0, b"", b""), dev=(0, 0)):
    if isinstance(name, str):
        name = name.encode()
    h = bytearray(BLOCK)
    h[0:len(name[:100])] = name[:100]
    h[100:108] = octal(mode, 8)
    h[108:116] = octal(owner[0], 8)
    h[116:124] = octal(owner[1], 8)
    h[124:136] = size_field if size_field is not None else octal(size, 12)
    h[136:148] = octal(mtime, 12)
    h[156:157] = kind
    h[157:157 + len(link)] = link
    h[257:263] = b"ustar\0"
    h[263:265] = b"00"
    h[265:265 + len(owner[2])] = owner[2]
    h[297:297 + len(owner[3])] = owner[3]
    h[329:337] = octal(dev[0], 8)
    h[337:345] = octal(dev[1], 8)
    h[345:345 + len(prefix)] = prefix
    h[148:156] = b" " * 8
    h[148:156] = ("%06o" % sum(h)).encode() + b"\0 "
    return bytes(h)


def pad(data):
    return data + bytes(-len(data) % BLOCK)


def entry(name, data=b"", **fields):
    return header(name, size=len(data), **fields) + pad(data)


def folder(name, **fields):
    return header(name, kind=b"5", mode=fields.pop("mode", 0o755), **fields)


def pax(records, name="pax"):
    body = b""
    for key, value in records:
        record = b" " + key + b"=" + value + b"\n"
        n = len(record) + 1
        while len(str(n)) + len(record) != n:
            n += 1
        body += str(n).encode() + record
    return header(name, size=len(body), kind=b"x") + pad(body)


def gnu_long(name):
    data = name + b"\0"
    return header("././@LongLink", size=len(data), kind=b"L") + pad(data)


END = bytes(2 * BLOCK)
GOOD = entry("good/after", b"after\n")


def cases():
    deep = "/".join(["d"] * 5000)
    return {
        # Names that would land outside, or be read another way elsewhere.
        "absolute": entry("/tmp/quorvex-abs", b"abs\n") + GOOD + END,
        "dotdot-name": entry("../up", b"x") + entry("a/../../up2", b"x") + GOOD + END,
        "dotdot-prefix": entry("up", b"x", prefix=b"../..") + GOOD + END,
        "dotdot-pax": pax([(b"path", b"../../up")]) + entry("placeholder", b"x") + GOOD + END,
        "dotdot-gnu": gnu_long(b"../" + b"u" * 120) + entry("placeholder", b"x") + GOOD + END,
        "backslash": entry("a\\..\\..\\up", b"x") + entry("..\\up2", b"x") + GOOD + END,
        "nul-in-pax": pax([(b"path", b"ok\0/../../up")]) + entry("placeholder", b"x") + GOOD + END,
        "empty-name": entry("", b"x") + GOOD + END,
        "dot-folder": folder("./", mode=0o700, mtime=1000) + folder(".", mode=0o700, mtime=1000) +
        GOOD + END,
        # Links are never created, so nothing goes through them.
        "link-then-through": header("l", kind=b"2", link=b"/tmp") + entry("l/x", b"x\n") +
        header("h", kind=b"1", link=b"/etc/passwd") + GOOD + END,
        # One name used twice, in both orders and sizes.
        "file-then-folder": entry("a", b"file\n") + folder("a/") + entry("a/x", b"x\n") + GOOD + END,
        "folder-then-file": folder("b/") + entry("b/x", b"x\n") + entry("b", b"file\n") + GOOD + END,
        "duplicates": entry("dup/small", b"one") + entry("dup/small", b"two") +
        entry("dup/grow", b"s") + entry("dup/grow", b"L" * 100000) +
        entry("dup/shrink", b"L" * 100000) + entry("dup/shrink", b"s") +
        entry("dup/dotted", b"first") + entry("./dup//dotted", b"second") + END,
        # Metadata of folders and files.
        "folder-times": folder("m/", mtime=1234567) + b"".join(
            entry("m/f%03d" % i, b"%d\n" % i) for i in range(200)) + folder("m/sub/", mtime=7654321) +
        entry("m/sub/x", b"x") + END,
        "closed-folder": folder("r/", mode=0o500, mtime=1111) + entry("r/x", b"x") +
        folder("z/", mtime=2222) + entry("r/y", b"y") + folder("n/", mode=0o000, mtime=3333) +
        entry("n/x", b"x") + END,
        "setuid": entry("suid", b"x", mode=0o4755) + folder("sgid/", mode=0o2775) +
        entry("sticky", b"x", mode=0o1777) + END,
        # Sizes.
        "huge-size": GOOD + header("huge", size_field=b"\x80" + bytes(3) + b"\x80" + bytes(7)) +
        b"x" * 100,
        "huge-size-max": GOOD + header("huge", size_field=b"\x80" + bytes(3) + b"\x7f" + b"\xff" * 7) +
        b"x" * 100,
        "pax-size": pax([(b"size", b"5")]) + header("short", size=1000) + pad(b"12345") + GOOD + END,
        # An entry named as the backup, which is read from the output folder.
        "self-named": entry("x.ab", b"overwritten") + entry("big", b"B" * 300000) + GOOD + END,
        # A zero block where a header belongs, entries after the end, and
        # the zeros devices pad the end with.
        "zeroed-header": entry("z/one", b"1\n") + bytes(BLOCK) + entry("z/two", b"2\n") +
        entry("z/three", b"3\n") + END,
        "past-the-end": entry("z/one", b"1\n") + END + entry("z/two", b"2\n") +
        entry("z/three", b"3\n") + END,
        "padded-end": GOOD + END + bytes(20 * BLOCK),
        # A pax record whose length runs past its data.
        "malformed-pax": entry("first", b"1") + header("PaxHeader/carrier", size=16, kind=b"x") +
        pad(b"99 path=carrier\n") + entry("carrier", b"c") + GOOD + END,
        # Every kind of entry extraction does not create, with owners.
        "specials": header("s/link", kind=b"2", link=b"../target", mode=0o777,
                           owner=(1000, 1000, b"alice", b"staff")) +
        header("s/hard", kind=b"1", link=b"good/after", owner=(0, 0, b"root", b"root")) +
        header("s/fifo", kind=b"6", owner=(10123, 10123, b"", b"")) +
        header("s/null", kind=b"3", mode=0o666, dev=(1, 3)) +
        header("s/disk", kind=b"4", mode=0o660, dev=(8, 1), owner=(0, 6, b"root", b"disk")) +
        header("s/link2", kind=b"2", link=b"/etc") + GOOD + END,
        # Depth.
        "deep": pax([(b"path", deep.encode() + b"/")]) + folder("placeholder/") +
        pax([(b"path", deep.encode() + b"/f")]) + entry("placeholder", b"deep") + GOOD + END,
    }


def main():
    args = sys.argv[1:]
    bare = args[0] == "--tar"
    if bare:
        args = args[1:]
    name, out = args
    tar = cases()[name]
    with open(out, "wb") as f:
        if bare:
            f.write(tar)
        else:
            f.write(b"ANDROID BACKUP\n5\n1\nnone\n" + zlib.compress(tar))


if __name__ == "__main__":
    main()
