#!/usr/bin/env python3
"""The SMS messages that the telephony provider keeps in an Android backup,
read in-process, as forensic tools read them.

The provider (com.android.providers.telephony) backs up its messages as
files apps/com.android.providers.telephony/d_f/NNNNNN_sms_backup, each a
JSON list of messages, zlib-compressed on most devices. One pass over the
backup reads them; nothing is written to disk.

    python3 sms_backup.py phone.ab [--password-file FILE]
"""
import argparse
import json
import sys
import zlib
from typing import Any, Dict, Iterator, Optional

import quorvex

PROVIDER = "com.android.providers.telephony"


def decode(data: bytes) -> Any:
    """The JSON of one backup file, zlib-compressed or not."""
    try:
        data = zlib.decompress(data)
    except zlib.error:
        pass
    return json.loads(data.decode("utf-8"))


def sms_messages(backup: Any, password: Optional[str] = None) -> Iterator[Dict[str, Any]]:
    """Each SMS message of the backup (a path or a binary file object), as
    a dict of the provider's fields (address, body, date, type, read, ...),
    with "file" naming the backup file it came from."""
    with quorvex.open(backup, password=password, apps=[PROVIDER]) as opened:
        for member in opened:
            if member.isfile() and member.domain == "d_f" and \
                    member.path.endswith("_sms_backup"):
                for message in decode(member.read()):
                    yield dict(message, file=member.path)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("backup")
    parser.add_argument("--password-file", help="a file whose first line is the password")
    args = parser.parse_args()
    password = None
    if args.password_file:
        with open(args.password_file, encoding="utf-8") as f:
            password = f.readline().rstrip("\n")
    try:
        for message in sms_messages(args.backup, password):
            print(json.dumps(message, ensure_ascii=False))
    except quorvex.QuorvexError as error:
        print("sms_backup: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
