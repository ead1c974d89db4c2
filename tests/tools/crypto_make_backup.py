#!/usr/bin/env python3
"""Writes an encrypted Android backup the way a device does, without our code.

The user key comes from hashlib's PBKDF2-HMAC-SHA1 and every AES-256-CBC
encryption from the openssl command line. The layout is a device's: the four
header lines, upper-case hex, 64-byte salts, 10000 rounds, and a 96-byte
master-key blob holding the padded record 16, IV, 32, key, 32, checksum.
The key material is fixed (derived from --seed), so runs are repeatable.

Options let a test damage one piece at a time: the text of an encryption
line, the master-key record, the body's padding or its length.
"""

import argparse
import hashlib
import subprocess
import sys


def material(seed, label, size):
    out = b""
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(f"{seed}/{label}/{counter}".encode()).digest()
        counter += 1
    return out[:size]


def aes_cbc(key, iv, data, pad=True):
    command = ["openssl", "enc", "-aes-256-cbc", "-K", key.hex(), "-iv", iv.hex()]
    if not pad:
        command.append("-nopad")
    return subprocess.run(command, input=data, stdout=subprocess.PIPE, check=True).stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", required=True)
    parser.add_argument("--password", required=True, help="UTF-8 text, used as its bytes")
    parser.add_argument("--plaintext", help="file holding the body's plaintext (default empty)")
    parser.add_argument("--seed", default="quorvex")
    parser.add_argument("--iterations", type=int, default=10000, help="rounds used to derive")
    parser.add_argument("--iterations-line", help="line 3 as written (default: --iterations)")
    parser.add_argument("--user-iv-line", help="line 4 as written (default: the IV used)")
    parser.add_argument("--blob-line", help="line 5 as written (default: the encrypted record)")
    parser.add_argument("--record-size", type=int,
                        help="cut the master-key record or extend it with zeros")
    parser.add_argument("--record-patch", action="append", default=[], metavar="OFFSET=HEX",
                        help="overwrite record bytes from OFFSET (repeatable)")
    parser.add_argument("--lower", action="store_true", help="lower-case hex")
    parser.add_argument("--body-nopad", action="store_true",
                        help="encrypt the plaintext without padding (whole blocks)")
    parser.add_argument("--body-length", type=int, help="cut the body or extend it with zeros")
    parser.add_argument("--version", default="5", help="the format version line")
    parser.add_argument("--checksum-form", choices=("8bit", "utf8"), default="8bit",
                        help="the master key's bytes as they are, or each byte as a"
                        " sign-extended 16-bit character in UTF-8")
    args = parser.parse_args()

    password = args.password.encode("utf-8")
    user_salt = material(args.seed, "user salt", 64)
    checksum_salt = material(args.seed, "checksum salt", 64)
    user_iv = material(args.seed, "user iv", 16)
    master_key = material(args.seed, "master key", 32)
    master_iv = material(args.seed, "master iv", 16)

    user_key = hashlib.pbkdf2_hmac("sha1", password, user_salt, args.iterations, 32)
    key_bytes = master_key
    if args.checksum_form == "utf8":
        key_bytes = "".join(chr(b if b < 0x80 else 0xFF00 | b) for b in master_key).encode()
    checksum = hashlib.pbkdf2_hmac("sha1", key_bytes, checksum_salt, args.iterations, 32)
    record = bytearray(bytes([16]) + master_iv + bytes([32]) + master_key + bytes([32]) + checksum)
    for patch in args.record_patch:
        offset, data = patch.split("=")
        data = bytes.fromhex(data)
        record[int(offset) : int(offset) + len(data)] = data
    if args.record_size is not None:
        record = record[: args.record_size].ljust(args.record_size, b"\0")
    blob = aes_cbc(user_key, user_iv, bytes(record))

    plaintext = b""
    if args.plaintext:
        with open(args.plaintext, "rb") as f:
            plaintext = f.read()
    body = aes_cbc(master_key, master_iv, plaintext, pad=not args.body_nopad)
    if args.body_length is not None:
        body = body[: args.body_length].ljust(args.body_length, b"\0")

    def hexa(data):
        text = data.hex()
        return text if args.lower else text.upper()

    lines = [
        "ANDROID BACKUP",
        args.version,
        "1",
        "AES-256",
        hexa(user_salt),
        hexa(checksum_salt),
        args.iterations_line if args.iterations_line is not None else str(args.iterations),
        args.user_iv_line if args.user_iv_line is not None else hexa(user_iv),
        args.blob_line if args.blob_line is not None else hexa(blob),
    ]
    with open(args.out, "wb") as f:
        f.write("".join(line + "\n" for line in lines).encode("latin-1"))
        f.write(body)
    return 0


if __name__ == "__main__":
    sys.exit(main())
