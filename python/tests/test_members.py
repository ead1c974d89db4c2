"""quorvex.open, the one-pass reader of members, against Python's tarfile
over the archive that Python's zlib (and openssl, for encrypted samples)
decode without the library; and the SMS example on the real sample."""
import hashlib
import runpy
import types
import io
import os
import shutil
import subprocess
import tarfile
import threading
import tracemalloc
import zlib
from pathlib import Path

import pytest

import quorvex

HERE = Path(__file__).resolve().parent
SAMPLES = [("android10-sms.ab", None), ("android10-encrypted-uncompressed.ab", "123456"),
           ("android16-all-domains.ab", None), ("android-key-value.ab", None)]


def samples_dir():
    folder = os.environ.get("QUORVEX_SAMPLES_DIR")
    if not folder or not os.path.isdir(folder):
        pytest.skip("the real samples are absent (set QUORVEX_SAMPLES_DIR to their folder)")
    return Path(folder)


def openssl_decrypt(key, iv, data):
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed")
    return subprocess.run(["openssl", "enc", "-d", "-aes-256-cbc", "-K", key.hex(), "-iv",
                           iv.hex()], input=data, stdout=subprocess.PIPE, check=True).stdout


def plain_archive(path, password):
    """The tar inside a backup: header lines, PBKDF2 (hashlib), AES
    (openssl), zlib (Python's)."""
    f = io.BytesIO(Path(path).read_bytes())
    lines = [f.readline().rstrip(b"\n") for _ in range(4)]
    if lines[3] == b"AES-256":
        salt, _, rounds, iv, blob = [f.readline().rstrip(b"\n") for _ in range(5)]
        key = hashlib.pbkdf2_hmac("sha1", password.encode(), bytes.fromhex(salt.decode()),
                                  int(rounds), 32)
        record = openssl_decrypt(key, bytes.fromhex(iv.decode()), bytes.fromhex(blob.decode()))
        body = openssl_decrypt(record[18:50], record[1:17], f.read())
    else:
        body = f.read()
    return zlib.decompressobj().decompress(body) if lines[2] == b"1" else body


TYPES = {tarfile.REGTYPE: "file", tarfile.AREGTYPE: "file", tarfile.DIRTYPE: "folder",
         tarfile.SYMTYPE: "symlink"}


def tarfile_view(archive, owner):
    rows = []
    with tarfile.open(fileobj=io.BytesIO(archive), mode="r:") as tar:
        for m in tar:
            data = tar.extractfile(m).read() if m.isfile() else b""
            row = [m.name, TYPES.get(m.type, "other"), m.size, m.mode, int(m.mtime),
                   hashlib.sha256(data).hexdigest()]
            if owner:
                row += [m.uid, m.gid, m.uname, m.gname]
            rows.append(row)
    return rows


def quorvex_view(backup, owner):
    rows = []
    for m in backup:
        row = [m.path, m.type, m.size, m.mode, m.mtime, hashlib.sha256(m.read()).hexdigest()]
        if owner:
            row += [m.uid, m.gid, m.uname, m.gname]
        rows.append(row)
        if m.path.startswith("apps/"):
            assert m.path.startswith("apps/%s/" % m.package) or m.path == "apps/" + m.package
    return rows


@pytest.mark.parametrize("name,password", SAMPLES, ids=[s[0] for s in SAMPLES])
@pytest.mark.parametrize("how", ["path", "file", "pipe"])
def test_samples_read_as_tarfile_reads_them(name, password, how):
    path = samples_dir() / name
    owner = quorvex._entry_owner()
    expected = tarfile_view(plain_archive(path, password), owner)
    if how == "path":
        source = path
    elif how == "file":
        source = open(path, "rb")
    else:  # a pipe: no size, no seeking
        reader, writer = os.pipe()
        feeder = threading.Thread(target=lambda: (os.write(writer, path.read_bytes()),
                                                  os.close(writer)))
        feeder.start()
        source = os.fdopen(reader, "rb", buffering=0)
    try:
        with quorvex.open(source, password=password) as backup:
            assert quorvex_view(backup, owner) == expected
    finally:
        if how != "path":
            source.close()
        if how == "pipe":
            feeder.join()


def test_read_by_name_and_the_order_rules():
    path = samples_dir() / "android16-all-domains.ab"
    with tarfile.open(fileobj=io.BytesIO(plain_archive(path, None))) as tar:
        files = [m for m in tar.getmembers() if m.isfile()]
        first, later = files[1], files[-1]
        first_data = tar.extractfile(first).read()
        later_data = tar.extractfile(later).read()
    with quorvex.open(path) as backup:
        assert backup.read(first.name) == first_data
        # The bytes of the member by name, a second time: already read.
        with pytest.raises(ValueError):
            backup.read(first.name)
        current = backup.next()
        partly = backup.extractfile(current)
        partly.read(1)
        assert backup.extractfile(later.name).read() == later_data
        with pytest.raises(ValueError):  # an earlier member
            current.read()
        with pytest.raises(KeyError):  # behind us
            backup.read(first.name)
    with quorvex.open(path) as backup:
        with pytest.raises(KeyError):
            backup.read("apps/no.such.package/_manifest")


def test_leaving_early_stops_the_job_without_an_error():
    path = samples_dir() / "android16-all-domains.ab"
    with quorvex.open(path) as backup:
        for member in backup:
            member.read(10)
            break
    assert backup.job.counter(quorvex._native.COUNTER_ENTRIES_WRITTEN) >= 1


@pytest.mark.parametrize("name,password,error", [
    ("android10-encrypted-uncompressed.ab", None, quorvex.NoPasswordError),
    ("android10-encrypted-uncompressed.ab", "wrong", quorvex.BadPasswordError),
    ("missing.ab", None, OSError),
])
def test_problems_of_the_input_are_raised_at_open(name, password, error):
    with pytest.raises(error):
        quorvex.open(samples_dir() / name, password=password)


def big_backup(tmp_path, size):
    tar = io.BytesIO()
    with tarfile.open(fileobj=tar, mode="w", format=tarfile.USTAR_FORMAT) as t:
        info = tarfile.TarInfo("apps/big/f/zeros.bin")
        info.size = size
        t.addfile(info, io.BytesIO(bytes(size)))
        info = tarfile.TarInfo("apps/big/f/after.txt")
        info.size = 5
        t.addfile(info, io.BytesIO(b"after"))
    path = tmp_path / "big.ab"
    path.write_bytes(b"ANDROID BACKUP\n5\n1\nnone\n" + zlib.compress(tar.getvalue(), 1))
    return path


def test_memory_stays_bounded_for_a_large_member(tmp_path):
    size = 96 << 20
    path = big_backup(tmp_path, size)
    tracemalloc.start()
    try:
        total = 0
        with quorvex.open(path) as backup:
            member = backup.next()
            reader = backup.extractfile(member)
            for chunk in iter(lambda: reader.read(1 << 20), b""):
                total += len(chunk)
            assert backup.next().read() == b"after"
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert total == size
    assert peak < 16 << 20, peak


def load_example():
    # The example's functions, as its own globals (it runs as a script too).
    path = str(HERE.parent / "examples" / "sms_backup.py")
    return types.SimpleNamespace(**runpy.run_path(path, run_name="sms_backup"))


def test_sms_example_reads_the_telephony_backup():
    path = samples_dir() / "android10-sms.ab"
    example = load_example()
    messages = list(example.sms_messages(str(path)))
    # The independent reading: tarfile and zlib over the decoded archive.
    with tarfile.open(fileobj=io.BytesIO(plain_archive(path, None))) as tar:
        member = tar.getmember("apps/com.android.providers.telephony/d_f/000000_sms_backup")
        expected = example.decode(tar.extractfile(member).read())
    assert [{k: v for k, v in m.items() if k != "file"} for m in messages] == expected
    assert len(messages) == 1
    sms = messages[0]
    assert sms["address"] == "06543219"
    assert sms["body"] == "Hi this is a test message to https://google.com/"
    assert sms["date"] == "1645543781956" and sms["type"] == "6" and sms["read"] == "1"
    assert sms["file"].endswith("d_f/000000_sms_backup")


def test_readers_of_one_member_share_its_position(tmp_path):
    data = bytes(range(256)) * 4096  # 1 MiB: several chunks
    tar = io.BytesIO()
    with tarfile.open(fileobj=tar, mode="w", format=tarfile.USTAR_FORMAT) as t:
        info = tarfile.TarInfo("apps/p/f/data")
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
    path = tmp_path / "one.ab"
    path.write_bytes(b"ANDROID BACKUP\n5\n1\nnone\n" + zlib.compress(tar.getvalue()))
    with quorvex.open(path) as backup:
        member = backup.next()
        first = member.read(10)
        reader = backup.extractfile(member)
        pieces = [reader.read(1) for _ in range(1000)]
        rest = member.read()
        assert first + b"".join(pieces) + rest == data
        assert backup.next() is None
