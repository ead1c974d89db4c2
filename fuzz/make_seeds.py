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


def key_bytes(key, utf8):
    """The master key as PBKDF2 takes it for the checksum: as it is, or each
    byte as a sign-extended 16-bit character in UTF-8."""
    if not utf8:
        return key
    return b"".join(bytes([b]) if b < 0x80 else chr(0xFF00 | b).encode("utf-8") for b in key)


def encryption_lines(rounds, record=None, salt=b"\x11" * 64, iv=b"\x22" * 16,
                     master_key=b"\x44" * 32, version=5, password=PASSWORD):
    """The five lines, with the master-key checksum as version writes it."""
    user_key = hashlib.pbkdf2_hmac("sha1", password, salt, rounds, 32)
    master_iv = b"\x33" * 16
    checksum_salt = b"\x66" * 64
    if record is None:
        checksum = hashlib.pbkdf2_hmac("sha1", key_bytes(master_key, version >= 2), checksum_salt,
                                       rounds, 32)
        record = bytes([16]) + master_iv + bytes([32]) + master_key + bytes([32]) + checksum
    blob = aes_cbc(user_key, iv, record)
    lines = "%s\n%s\n%d\n%s\n%s\n" % (
        salt.hex().upper(), checksum_salt.hex().upper(), rounds, iv.hex().upper(),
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


def encryption_lines_seeds():
    """Mode byte, version byte, password length and password, then the lines
    (even modes) or the key material of a round trip (odd modes)."""
    def read(version, password, lines, mode=0):
        return bytes([mode, version, len(password)]) + password + lines

    plain, _, _ = encryption_lines(10)
    high_key = bytes(range(0x70, 0x90))
    v5_high, _, _ = encryption_lines(4, master_key=high_key, version=5)
    v1_high, _, _ = encryption_lines(4, master_key=high_key, version=1)
    v1_eight, _, _ = encryption_lines(2, version=1, password="café".encode("latin-1"))
    fields = plain.split(b"\n")
    out = {
        "lines": read(5, PASSWORD, plain),
        "lines-short-reads": read(5, PASSWORD, plain, mode=2),
        "lines-wrong-password": read(5, b"other", plain, mode=4),
        "lines-v5-high-key": read(5, PASSWORD, v5_high),
        "lines-v1-high-key": read(1, PASSWORD, v1_high, mode=6),
        # The 8-bit form: the password's code points, one byte each.
        "lines-v1-eight-bit": read(1, "café".encode("utf-8"), v1_eight),
        "lines-lower-crlf": read(5, PASSWORD, b"\r\n".join(
            f.lower() if i != 2 else f for i, f in enumerate(fields[:5])) + b"\r\n"),
        "lines-rounds-high": read(5, PASSWORD, b"\n".join(fields[:2] + [b"1000001"] + fields[3:])),
        "lines-rounds-negative": read(5, PASSWORD, b"\n".join(fields[:2] + [b"-1"] + fields[3:])),
        "lines-blob-odd": read(5, PASSWORD, b"\n".join(fields[:4] + [fields[4][:-2]] + fields[5:])),
        "lines-empty-salts": read(5, PASSWORD, b"\n\n" + b"\n".join(fields[2:])),
        "lines-four": read(5, PASSWORD, b"\n".join(fields[:4]) + b"\n"),
        "round-trip": bytes([1, 5, 4]) + PASSWORD + bytes([64, 64]) + bytes(range(100)),
        "round-trip-v1-high": bytes([3, 1, 2]) + b"\xe9\xc3" + bytes([0, 7]) + bytes(range(0x80, 0xff)),
        "round-trip-empty": bytes([5, 2, 0, 0, 0]),
    }
    return out


def inflate_seeds():
    """Mode byte, then a zlib stream."""
    data = b"".join(b"line %d of the inflate seed\n" % i for i in range(60))
    good = zlib.compress(data, 9)
    stored = zlib.compress(data[:300], 0)
    flushed = zlib.compressobj(9)
    multi = flushed.compress(data[:500]) + flushed.flush(zlib.Z_SYNC_FLUSH)
    multi += flushed.compress(data[500:]) + flushed.flush()
    bad_adler = good[:-1] + bytes([good[-1] ^ 1])
    damaged = bytearray(good)
    damaged[len(damaged) // 2] ^= 0x55
    raw = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = raw.compress(data) + raw.flush()
    dictionary = bytes([0x78, 0xbb]) + b"\0\0\0\1" + body
    big_window = bytes([0x88, 0x1d]) + body
    bomb = zlib.compress(bytes(1 << 21), 9)  # inflates past the compared length
    return {
        "good": b"\0" + good,
        "good-short-reads": b"\x05" + good,
        "good-large-asks": b"\x0e" + good,
        "stored": b"\x02" + stored,
        "sync-flushed": b"\x09" + multi,
        "trailing-bytes": b"\0" + good + b"after",
        "truncated": b"\x01" + good[: len(good) // 2],
        "header-only": b"\0" + good[:2],
        "bad-adler": b"\x03" + bad_adler,
        "damaged": b"\0" + bytes(damaged),
        "preset-dictionary": b"\0" + dictionary,
        "window-64k": b"\0" + big_window,
        "bomb": b"\x0c" + bomb,
        "cancel": b"\x80" + good,
        "empty": b"\0",
    }


def tar_stream_seeds():
    """Mode byte, then an archive."""
    out = {}
    for i, (name, data) in enumerate(sorted(tars().items())):
        out[name] = bytes([i % 16]) + data
    pax = make_tar(tarfile.PAX_FORMAT, [("p/" + "é" * 60, b"pax data")])
    out["pax-non-ascii.tar"] = b"\x04" + pax
    # A GNU long link name, then a pax global header before an entry.
    out["gnu-long-link.tar"] = b"\x08" + make_tar(tarfile.GNU_FORMAT, [("l/x", ("t" * 150,))])
    g = io.BytesIO()
    with tarfile.open(fileobj=g, mode="w", format=tarfile.PAX_FORMAT,
                      pax_headers={"comment": "global"}) as t:
        info = tarfile.TarInfo("g/file")
        info.size = 3
        t.addfile(info, io.BytesIO(b"abc"))
    out["pax-global.tar"] = b"\x0c" + g.getvalue()[:2048]
    bad = bytearray(make_tar(names=[("c/sum", b"x")]))
    bad[148:156] = b"0000000\0"
    out["bad-checksum.tar"] = b"\0" + bytes(bad)
    # A base-256 size field (the high bit set), as GNU tar writes huge sizes.
    t = bytearray(make_tar(names=[("b/bin", b"q" * 10)]))
    t[124:136] = b"\x80" + bytes(10) + b"\x0a"
    t[148:156] = b"        "
    t[148:156] = b"%06o\0 " % sum(t[:512])
    out["base256-size.tar"] = b"\x01" + bytes(t)

    # Entries to write by the packaging rules and read back: flags, name
    # length, name, size, mode, time (see the target).
    def record(name, folder=False, size=0, mode=0o600, mtime=1700000000, shift=0):
        return (bytes([1 if folder else 0, len(name)]) + name + size.to_bytes(2, "little") +
                mode.to_bytes(2, "little") + (mtime & 0xFFFFFF).to_bytes(3, "little") +
                bytes([shift]))
    out["write-read"] = b"\x80" + b"".join([
        record(b"apps/com.example/_manifest", size=40),
        record(b"apps/com.example/f", folder=True, mode=0o771),
        record(b"apps/com.example/f/" + b"n" * 81, size=513),
        record(b"apps/com.example/f/" + b"m" * 82, size=1),
        record("apps/com.example/f/ünï".encode("utf-8"), size=3),
        record(b"apps/com.example/db/" + b"d/" * 100, size=0),
        record(b"apps/com.example/sp/late", mtime=0xFFFFFF, shift=15),
    ])
    out["write-read-short-reads"] = b"\x81" + out["write-read"][1:]
    return out


def engine_backups():
    """Backups for the engine's reading jobs (read with the password "fuzz")."""
    out = dict(backups())
    many = make_tar(names=[("apps/m/f/%02d" % i, b"%d" % i) for i in range(20)])
    big = make_tar(names=[("apps/b/f/big", b"z" * 70000)])
    odd = make_tar(names=[
        ("apps/o/f/link", ("../../../../outside",)),
        ("apps/o/f/abs", ("/tmp/outside",)),
        ("../outside", b"no"),
        ("apps/o/../../outside2", b"no"),
        ("/abs/outside3", b"no"),
        ("apps/o/f/ok", b"ok"),
    ])
    locked = io.BytesIO()
    with tarfile.open(fileobj=locked, mode="w", format=tarfile.USTAR_FORMAT) as t:
        d = tarfile.TarInfo("apps/l/f")
        d.type = tarfile.DIRTYPE
        d.mode = 0
        t.addfile(d)
        f = tarfile.TarInfo("apps/l/f/inside")
        f.size = 2
        f.mode = 0
        t.addfile(f, io.BytesIO(b"in"))
    plain = b"ANDROID BACKUP\n5\n1\nnone\n"
    out["many-entries.ab"] = plain + zlib.compress(many, 9)
    out["big-entry.ab"] = plain + zlib.compress(big, 9)
    out["links-and-escapes.ab"] = plain + zlib.compress(odd, 9)
    out["locked-folder.ab"] = plain + zlib.compress(locked.getvalue(), 9)
    out["trailing-after-body.ab"] = plain + zlib.compress(many, 9) + b"trailing"
    # Bodies stored as they are, so that mutations reach the archive itself.
    stored = b"ANDROID BACKUP\n5\n0\nnone\n"
    out["stored-links-and-escapes.ab"] = stored + odd
    out["stored-locked-folder.ab"] = stored + locked.getvalue()[:2048]
    out["stored-pax.ab"] = stored + make_tar(tarfile.PAX_FORMAT, [(LONG + "é" * 40, b"pax")])
    lines, key, iv = encryption_lines(10, version=1)
    tar = make_tar(names=SMALL_TREE[:2])
    out["encrypted-v1.ab"] = (b"ANDROID BACKUP\n1\n1\nAES-256\n" + lines +
                              aes_cbc(key, iv, zlib.compress(tar)))
    out["no-such-encryption.ab"] = b"ANDROID BACKUP\n5\n1\nROT13\n" + zlib.compress(tar)
    # Bodies that the target encrypts itself (mark 0xAE, then the mode: bit
    # 0 compressed, bit 1 no padding added).
    out["wrap-compressed"] = b"\xae\x01" + zlib.compress(tar, 9)
    out["wrap-stored"] = b"\xae\x00" + tar
    out["wrap-stored-own-padding"] = b"\xae\x02" + tar[:-16] + bytes([16]) * 16
    out["wrap-compressed-bad-padding"] = b"\xae\x03" + zlib.compress(tar, 9)
    return out


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(
        os.path.abspath(__file__)), "corpus")
    for target, files in (("header", headers()), ("encryption", encryption()), ("tar", tars()),
                          ("extract", backups()), ("encryption_lines", encryption_lines_seeds()),
                          ("inflate_stage", inflate_seeds()), ("tar_stream", tar_stream_seeds()),
                          ("engine_extract", engine_backups())):
        d = os.path.join(folder, target)
        os.makedirs(d, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
