#!/usr/bin/env python3
"""Small tar archives, each breaking one of Android's restore rules (or none).

    restore_fixtures.py --list              names, one a line: NAME FORMAT-VERSION
    restore_fixtures.py NAME OUT.tar        writes that archive

Built with Python's tarfile (and, for the "gnu_tar_*" cases, GNU tar over a
small tree), never with our code. FORMAT-VERSION is the header version the
case is meant to be wrapped with.
"""

import io
import os
import subprocess
import sys
import tarfile
import tempfile

PACKAGE = "com.example.app"


def manifest(package=PACKAGE, has_apk=False):
    return ("1\n%s\n7\n30\n\n%d\n1\n%s\n" % (package, 1 if has_apk else 0, "AB" * 32)).encode()


def meta(package=PACKAGE):
    return b"1\n" + package.encode() + b"\n"


def add(archive, name, data=b"", kind=tarfile.REGTYPE, mode=0o600, linkname="", pax=None):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.mtime = 1700000000
    info.linkname = linkname
    if pax:
        info.pax_headers = pax
    if kind == tarfile.REGTYPE:
        info.size = len(data)
        archive.addfile(info, io.BytesIO(data))
    else:
        archive.addfile(info)


def build(fmt, *entries):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=fmt) as archive:
        for name, kwargs in entries:
            add(archive, name, **kwargs)
    return out.getvalue()


def base(pkg=PACKAGE):
    return [("apps/%s/_manifest" % pkg, {"data": manifest(pkg)})]


def f(name, data=b"data\n", **kw):
    return (name, dict(data=data, **kw))


def d(name, **kw):
    return (name, dict(kind=tarfile.DIRTYPE, mode=0o700, **kw))


P = "apps/" + PACKAGE
USTAR, GNU, PAX = tarfile.USTAR_FORMAT, tarfile.GNU_FORMAT, tarfile.PAX_FORMAT
LONG = P + "/f/" + "long-name-" * 12 + ".txt"


def pax_without_size():
    # A pax header that carries only a path (and an mtime), no size: what
    # some writers emit for a long name.
    raw = bytearray(build(USTAR, *base(), f(P + "/f/short.txt", b"0123456789" * 7)))
    out = io.BytesIO()
    out.write(raw[:1024])  # the manifest entry
    record = b"path=" + LONG.encode() + b"\n"
    length = len(record) + 4
    assert len(str(length)) == 3
    pax_data = str(length).encode() + b" " + record
    header = tarfile.TarInfo("PaxHeader/long.txt")
    header.type = tarfile.XHDTYPE
    header.size = len(pax_data)
    header.mode = 0o600
    header.mtime = 1700000000
    out.write(header.tobuf(USTAR))
    out.write(pax_data + b"\0" * (-len(pax_data) % 512))
    out.write(raw[1024:])
    return bytes(out.getvalue())


def base256_size():
    raw = bytearray(build(USTAR, *base(), f(P + "/f/big.bin", b"x" * 10)))
    header = raw[1024:1536]
    header[124:136] = b"\x80" + (10).to_bytes(11, "big")
    header[148:156] = b" " * 8
    checksum = sum(header)
    header[148:156] = b"%06o\0 " % checksum
    raw[1024:1536] = header
    return bytes(raw)


def non_ascii_name():
    raw = bytearray(build(USTAR, *base(), f(P + "/f/caf_.txt")))
    header = raw[1024:1536]
    at = header.index(b"caf_")
    header[at + 3] = 0xE9  # Latin-1 e acute, no pax path
    header[148:156] = b" " * 8
    header[148:156] = b"%06o\0 " % sum(header)
    raw[1024:1536] = header
    return bytes(raw)


def gnu_tar(*layout, root="apps"):
    def run():
        with tempfile.TemporaryDirectory() as tmp:
            tree = os.path.join(tmp, "tree")
            for name, data in layout:
                path = os.path.join(tree, name)
                if data is None:
                    os.makedirs(path, exist_ok=True)
                    continue
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as out:
                    out.write(data)
            out = subprocess.run(["tar", "-c", "--sort=name", "-C", tree, root],
                                 stdout=subprocess.PIPE, check=True)
            return out.stdout
    return run


TREE = [(P + "/_manifest", manifest()), (P + "/f/a.txt", b"a\n"), (P + "/sp/p.xml", b"<p/>\n")]

CASES = {
    # name: (format version, builder)
    "device_like": (5, lambda: build(USTAR, *base(), d(P + "/f/dir"), f(P + "/f/dir/a.txt"),
                                      f(P + "/db/x.db"), f(P + "/d_f/y"), f(P + "/ef/z"),
                                      f(P + "/k/kv.data"), f(P + "/obb/main.obb"))),
    "long_name_pax_path_and_size": (5, lambda: build(PAX, *base(), f(LONG))),
    "gnu_long_name": (5, lambda: build(GNU, *base(), f(LONG))),
    "pax_without_size": (5, pax_without_size),
    "dot_prefix": (5, lambda: build(USTAR, ("./" + P + "/_manifest", {"data": manifest()}),
                                     f("./" + P + "/f/a.txt"))),
    "apps_folder_entry": (5, lambda: build(USTAR, d("apps"), *base(), f(P + "/f/a.txt"))),
    "package_folder_entry": (5, lambda: build(USTAR, *base(), d(P), f(P + "/f/a.txt"))),
    "domain_folder_entry": (5, lambda: build(USTAR, *base(), d(P + "/sp"))),
    "domain_folder_with_slash": (5, lambda: build(USTAR, *base(), d(P + "/sp/"))),
    "symlink": (5, lambda: build(USTAR, *base(), (P + "/f/link", dict(kind=tarfile.SYMTYPE,
                                                                       linkname="a.txt")))),
    "hard_link": (5, lambda: build(USTAR, *base(), f(P + "/f/a.txt"),
                                   (P + "/f/b.txt", dict(kind=tarfile.LNKTYPE,
                                                         linkname=P + "/f/a.txt")))),
    "unknown_domain": (5, lambda: build(USTAR, *base(), f(P + "/zz/a.txt"), f(P + "/f/b.txt"))),
    "file_under_package": (5, lambda: build(USTAR, *base(), f(P + "/readme.txt"))),
    "top_level_file": (5, lambda: build(USTAR, f("readme.txt"), *base())),
    "no_manifest": (5, lambda: build(USTAR, f(P + "/f/a.txt"), f(P + "/db/b.db"))),
    "data_before_manifest": (5, lambda: build(USTAR, f(P + "/f/a.txt"), *base(),
                                              f(P + "/f/b.txt"))),
    "non_ascii_name": (5, non_ascii_name),
    "non_ascii_name_pax": (5, lambda: build(PAX, *base(), f(P + "/f/caf\u00e9.txt"))),
    "base256_size": (5, base256_size),
    "meta_at_2": (2, lambda: build(USTAR, *base(), (P + "/_meta", {"data": meta()}),
                                   f(P + "/f/a.txt"))),
    "meta_at_3": (3, lambda: build(USTAR, *base(), (P + "/_meta", {"data": meta()}),
                                   f(P + "/f/a.txt"))),
    "d_domain_at_3": (3, lambda: build(USTAR, *base(), f(P + "/d_f/a.txt"))),
    "k_at_4": (4, lambda: build(USTAR, *base(), f(P + "/k/kv.data"))),
    "shared_entries": (5, lambda: build(USTAR, f("shared/0/DCIM/a.jpg"), *base())),
    "cache_dropped": (5, lambda: build(USTAR, *base(), f(P + "/c/tmp.bin"), f(P + "/f/a.txt"))),
    "no_backup_dropped": (5, lambda: build(USTAR, *base(), f(P + "/r/no_backup/x"),
                                           f(P + "/nb/y"))),
    "dot_dot_path": (5, lambda: build(USTAR, *base(), f(P + "/f/../../escape"))),
    "manifest_folder": (5, lambda: build(USTAR, d(P + "/_manifest"), f(P + "/f/a.txt"))),
    "global_pax_header": (5, lambda: _global_pax()),
    "gnu_tar_apps": (5, gnu_tar(*TREE)),
    "gnu_tar_dot": (5, gnu_tar(*TREE, root=".")),
}


def _global_pax():
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=PAX,
                      pax_headers={"comment": "made by a test"}) as archive:
        add(archive, P + "/_manifest", data=manifest())
        add(archive, P + "/f/a.txt", data=b"a\n")
    return out.getvalue()


def main():
    if sys.argv[1:] == ["--list"]:
        for name, (version, _) in CASES.items():
            print(name, version)
        return
    if len(sys.argv) != 3 or sys.argv[1] not in CASES:
        sys.exit("usage: restore_fixtures.py --list | NAME OUT.tar")
    data = CASES[sys.argv[1]][1]()
    with open(sys.argv[2], "wb") as out:
        out.write(data)


if __name__ == "__main__":
    main()
