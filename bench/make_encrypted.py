#!/usr/bin/env python3
"""Encrypts a zlib backup body into an "AES-256" Android backup.

    make_encrypted.py [--seed N] [--rounds N] BODY PASSWORD OUTPUT KEYFILE

Made without the library, the way Android writes it: a user key from
PBKDF2-HMAC-SHA1 of the password (hashlib), a random master key and IV that
encrypt the body, and the master-key blob (IV, key and checksum, each with
its length byte) encrypted with the user key; both encryptions are
AES-256-CBC with PKCS#7 padding by the openssl command. The header's hex is
upper case with 64-byte salts, as devices write it. KEYFILE receives the
master key, its IV and the body's offset, for the pipelines that decrypt
with openssl alone. The same seed gives the same file.
"""

import argparse
import hashlib
import random
import subprocess


def openssl_encrypt(key, iv, data=None, infile=None, outfile=None):
    cmd = ["openssl", "enc", "-aes-256-cbc", "-K", key.hex(), "-iv", iv.hex()]
    if infile:
        cmd += ["-in", infile]
    if outfile:
        cmd += ["-out", outfile]
    return subprocess.run(cmd, input=data, stdout=subprocess.PIPE, check=True).stdout


def mangled(key):
    # What Java's PBKDF2 sees of the key bytes: each byte as a signed char,
    # widened to a UTF-16 unit and encoded as UTF-8.
    return "".join(chr(b if b < 0x80 else 0xFF00 | b) for b in key).encode("utf-8")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--rounds", type=int, default=10000)
    p.add_argument("--version", type=int, default=5)
    p.add_argument("body")
    p.add_argument("password")
    p.add_argument("output")
    p.add_argument("keyfile")
    a = p.parse_args()

    rng = random.Random(a.seed)
    user_salt = rng.randbytes(64)
    checksum_salt = rng.randbytes(64)
    user_iv = rng.randbytes(16)
    master_key = rng.randbytes(32)
    master_iv = rng.randbytes(16)

    user_key = hashlib.pbkdf2_hmac("sha1", a.password.encode(), user_salt, a.rounds, 32)
    checksum = hashlib.pbkdf2_hmac("sha1", mangled(master_key), checksum_salt, a.rounds, 32)
    record = bytes([16]) + master_iv + bytes([32]) + master_key + bytes([32]) + checksum
    blob = openssl_encrypt(user_key, user_iv, data=record)

    header = "ANDROID BACKUP\n%d\n1\nAES-256\n%s\n%s\n%d\n%s\n%s\n" % (
        a.version,
        user_salt.hex().upper(),
        checksum_salt.hex().upper(),
        a.rounds,
        user_iv.hex().upper(),
        blob.hex().upper(),
    )
    head = header.encode()
    body_file = a.output + ".body"
    openssl_encrypt(master_key, master_iv, infile=a.body, outfile=body_file)
    with open(a.output, "wb") as out, open(body_file, "rb") as body:
        out.write(head)
        while True:
            chunk = body.read(1 << 20)
            if not chunk:
                break
            out.write(chunk)
    with open(a.keyfile, "w") as k:
        k.write("key=%s\niv=%s\noffset=%d\n" % (master_key.hex(), master_iv.hex(), len(head)))


if __name__ == "__main__":
    main()
