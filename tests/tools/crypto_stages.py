#!/usr/bin/env python3
"""An encoder and a decoder of the five encryption lines and the body, written
without our code: PBKDF2-HMAC-SHA1 from hashlib, AES-256-CBC from the openssl
command line.

  encode     writes the five lines and the encrypted body of a plaintext, with
             the user key and the checksum in a chosen form
  decode     checks the five lines as a device writes them and the checksum in
             the form a format version asks for, and writes the plaintext
  padsearch  finds a wrong password under which the master-key blob still
             ends in valid PKCS#7 padding

Forms: "8bit" takes the low 8 bits of each UTF-16 unit of the password and the
master key's bytes as they are; "utf8" takes the password's UTF-8 bytes and
each key byte as a sign-extended 16-bit character, encoded as UTF-8.
Passwords are given in hex (of their UTF-8 bytes).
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


def aes_cbc(key, iv, data, decrypt=False, pad=True):
    command = ["openssl", "enc", "-aes-256-cbc", "-K", key.hex(), "-iv", iv.hex()]
    if decrypt:
        command.append("-d")
    if not pad:
        command.append("-nopad")
    result = subprocess.run(command, input=data, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    if result.returncode != 0:
        return None
    return result.stdout


def password_bytes(password, form):
    if form == "utf8":
        return password
    try:
        units = password.decode("utf-8").encode("utf-16-le")
    except UnicodeDecodeError:
        return password
    return bytes(units[0::2])


def key_bytes(key, form):
    if form == "8bit":
        return key
    return "".join(chr(b if b < 0x80 else 0xFF00 | b) for b in key).encode("utf-8")


def pbkdf2(secret, salt, rounds):
    return hashlib.pbkdf2_hmac("sha1", secret, salt, max(rounds, 1), 32)


def unpad(data):
    if not data or len(data) % 16:
        return None
    p = data[-1]
    if p < 1 or p > 16 or data[-p:] != bytes([p]) * p:
        return None
    return data[:-p]


def encode(args):
    password = bytes.fromhex(args.password_hex)
    checksum_form = args.checksum_form or args.form
    user_salt = material(args.seed, "user salt", 64)
    checksum_salt = material(args.seed, "checksum salt", 64)
    user_iv = material(args.seed, "user iv", 16)
    master_iv = material(args.seed, "master iv", 16)
    master_key = material(args.seed, "master key", 32)
    if not any(b >= 0x80 for b in master_key):
        sys.exit("seed gives a master key without a byte of 0x80 or above")
    user_key = pbkdf2(password_bytes(password, args.form), user_salt, args.rounds)
    checksum = pbkdf2(key_bytes(master_key, checksum_form), checksum_salt, args.rounds)
    record = bytes([16]) + master_iv + bytes([32]) + master_key + bytes([32]) + checksum
    blob = aes_cbc(user_key, user_iv, record)
    plaintext = b""
    if args.plaintext:
        with open(args.plaintext, "rb") as f:
            plaintext = f.read()
    body = aes_cbc(master_key, master_iv, plaintext)
    lines = [user_salt.hex().upper(), checksum_salt.hex().upper(), str(args.rounds),
             user_iv.hex().upper(), blob.hex().upper()]
    with open(args.out, "wb") as f:
        f.write("".join(line + "\n" for line in lines).encode("ascii") + body)


def read_lines(data):
    parts = data.split(b"\n", 5)
    if len(parts) != 6:
        sys.exit("fewer than five lines")
    return [p.decode("ascii") for p in parts[:5]], parts[5]


def decode(args):
    with open(args.input, "rb") as f:
        data = f.read()
    (salt_hex, csalt_hex, rounds_text, iv_hex, blob_hex), body = read_lines(data)
    for name, text, size in (("user salt", salt_hex, 64), ("checksum salt", csalt_hex, 64),
                             ("user IV", iv_hex, 16), ("blob", blob_hex, 96)):
        if text != text.upper() or len(text) != 2 * size:
            sys.exit(f"{name} is not {size} bytes of upper-case hex: {text!r}")
    if not rounds_text.isdigit() or str(int(rounds_text)) != rounds_text:
        sys.exit(f"rounds not decimal: {rounds_text!r}")
    rounds = int(rounds_text)
    form = "utf8" if args.version >= 2 else "8bit"
    password = bytes.fromhex(args.password_hex)
    user_key = pbkdf2(password_bytes(password, form), bytes.fromhex(salt_hex), rounds)
    record = aes_cbc(user_key, bytes.fromhex(iv_hex), bytes.fromhex(blob_hex), decrypt=True)
    if record is None or len(record) != 83 or record[0] != 16 or record[17] != 32 \
            or record[50] != 32:
        sys.exit("the master key does not open")
    master_iv, master_key, checksum = record[1:17], record[18:50], record[51:83]
    if pbkdf2(key_bytes(master_key, form), bytes.fromhex(csalt_hex), rounds) != checksum:
        sys.exit(f"checksum is not in the {form} form")
    plaintext = aes_cbc(master_key, master_iv, body, decrypt=True)
    if plaintext is None:
        sys.exit("body does not decrypt")
    with open(args.out, "wb") as f:
        f.write(plaintext)


def padsearch(args):
    with open(args.input, "rb") as f:
        (salt_hex, _, rounds_text, iv_hex, blob_hex), _ = read_lines(f.read())
    right = bytes.fromhex(args.password_hex)
    for n in range(100000):
        guess = f"wrong-{n}".encode()
        if guess == right:
            continue
        key = pbkdf2(password_bytes(guess, args.form), bytes.fromhex(salt_hex), int(rounds_text))
        plain = aes_cbc(key, bytes.fromhex(iv_hex), bytes.fromhex(blob_hex), decrypt=True,
                        pad=False)
        if unpad(plain) is not None:
            print(guess.hex())
            return
    sys.exit("no password found")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    e = sub.add_parser("encode")
    e.add_argument("--out", required=True)
    e.add_argument("--password-hex", required=True)
    e.add_argument("--form", choices=("8bit", "utf8"), required=True)
    e.add_argument("--checksum-form", choices=("8bit", "utf8"),
                   help="form of the checksum (default: --form)")
    e.add_argument("--rounds", type=int, default=10000)
    e.add_argument("--seed", default="stages")
    e.add_argument("--plaintext")
    d = sub.add_parser("decode")
    d.add_argument("--input", required=True)
    d.add_argument("--out", required=True)
    d.add_argument("--password-hex", required=True)
    d.add_argument("--version", type=int, required=True)
    s = sub.add_parser("padsearch")
    s.add_argument("--input", required=True)
    s.add_argument("--password-hex", required=True)
    s.add_argument("--form", choices=("8bit", "utf8"), required=True)
    args = parser.parse_args()
    {"encode": encode, "decode": decode, "padsearch": padsearch}[args.command](args)


if __name__ == "__main__":
    main()
