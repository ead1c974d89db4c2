#!/usr/bin/env python3
"""Damaged archives and what Android's restore does with each, for a test
that holds the library's restore check to the checker.

    restore_mutations.py OUTDIR COUNT SEED

Writes OUTDIR/NNNN.ab (a backup, compressed with Python's zlib, of a
restore_fixtures.py archive with a few bytes changed, cut out or put in,
at a random format version) and OUTDIR/NNNN.tsv (restore_rules.py's
verdicts for it, in its --tsv form). The same seed gives the same files.
"""

import os
import random
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import restore_fixtures  # noqa: E402
import restore_rules  # noqa: E402

BASES = ("device_like", "long_name_pax_path_and_size", "non_ascii_name_pax",
         "pax_without_size", "meta_at_3", "shared_entries")
# Bytes that mean something to the device's reader.
TELLING = [0, 0x20, 0x30, 0x31, 0x35, 0x37, 0x78, 0x3D, 0x0A, 0x2F, 0x80, 0xFF]


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 6)):
        at = rng.randrange(min(len(data), 4096))
        roll = rng.random()
        if roll < 0.6:
            data[at] = rng.choice(TELLING + [rng.randrange(256)])
        elif roll < 0.8:
            del data[at:at + rng.randint(1, 600)]
        else:
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 40)))
    return bytes(data)


def main():
    out, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(seed)
    bases = [restore_fixtures.CASES[name][1]() for name in BASES]
    for i in range(count):
        tar = mutate(rng, rng.choice(bases))
        version = rng.choice([2, 3, 4, 5])
        with open(os.path.join(out, "%04d.ab" % i), "wb") as f:
            f.write(b"ANDROID BACKUP\n%d\n1\nnone\n" % version + zlib.compress(tar))
        restore = restore_rules.Restore(tar, version)
        restore.run()
        with open(os.path.join(out, "%04d.tsv" % i), "wb") as f:
            f.write(restore_rules.tsv(restore))


if __name__ == "__main__":
    main()
