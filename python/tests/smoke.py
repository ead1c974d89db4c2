"""The installed package as a user meets it, without pytest: it loads a
library, writes a backup of a small tree and reads it back member by member.

    python smoke.py [LIBRARY_FOLDER]

With LIBRARY_FOLDER, the library that was loaded must lie in that folder
(its real path)."""
import os
import sys
import tempfile

import quorvex
from quorvex import _native


def main():
    loaded = _native.library_path
    if os.sep not in loaded and os.path.exists("/proc/self/maps"):
        # Found by the system's search: the file the dynamic loader mapped.
        with open("/proc/self/maps") as maps:
            for line in maps:
                if "libQuorvex" in line and os.sep in line:
                    loaded = line.split(None, 5)[-1].strip()
                    break
    loaded = os.path.realpath(loaded) if os.sep in loaded else loaded
    if len(sys.argv) > 1:
        expected = os.path.realpath(sys.argv[1])
        if not loaded.startswith(expected + os.sep):
            sys.exit("smoke: loaded %s, not a library from %s" % (loaded, expected))
    with tempfile.TemporaryDirectory() as work:
        tree = os.path.join(work, "tree", "apps", "com.example.notes", "f")
        os.makedirs(tree)
        with open(os.path.join(tree, "note.txt"), "wb") as f:
            f.write(b"hello from the smoke check\n")
        with open(os.path.join(tree, "..", "_manifest"), "wb") as f:
            f.write(b"1\ncom.example.notes\n")
        backup = os.path.join(work, "x.ab")
        quorvex.package(os.path.join(work, "tree"), backup)
        with quorvex.open(backup) as opened:
            data = opened.read("apps/com.example.notes/f/note.txt")
        if data != b"hello from the smoke check\n":
            sys.exit("smoke: read back %r" % data)
    print("smoke: quorvex %s on Python %s, library %s" %
          (quorvex.library_version(), sys.version.split()[0], loaded))


if __name__ == "__main__":
    main()
