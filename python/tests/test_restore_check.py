"""restore_check() / verify(restore=True) against the independent checker
of tests/tools (restore_rules.py), on archives made by Python's tarfile."""
import io
import os
import subprocess
import sys
import tarfile

import pytest

import quorvex

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "tools")


def backup_of(tar_bytes, version=5):
    import zlib
    return (b"ANDROID BACKUP\n%d\n1\nnone\n" % version) + zlib.compress(tar_bytes)


def archive(*entries):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o600
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


MANIFEST = b"1\ncom.example\n7\n30\n\n0\n1\n" + b"AB" * 32 + b"\n"


def checker(path):
    done = subprocess.run([sys.executable, os.path.join(TOOLS, "restore_rules.py"), path,
                           "--tsv"], stdout=subprocess.PIPE, check=True)
    return [line.split("\t") for line in done.stdout.decode("utf-8").splitlines()]


@pytest.mark.parametrize("entries, result", [
    ([("apps/com.example/_manifest", MANIFEST), ("apps/com.example/f/a.txt", b"a")],
     "restores"),
    ([("apps/com.example/_manifest", MANIFEST), ("apps/com.example/zz/a.txt", b"a")], "drops"),
    ([("readme.txt", b"r"), ("apps/com.example/_manifest", MANIFEST)], "stops"),
])
def test_report_agrees_with_the_checker(tmp_path, entries, result):
    path = tmp_path / "b.ab"
    path.write_bytes(backup_of(archive(*entries)))
    report = quorvex.verify(str(path), restore=True)
    assert report.result == result
    assert report.restores == (result == "restores")
    assert (report.message == "") == (result == "restores")
    expected = checker(str(path))
    ours = [[e.verdict, "" if e.verdict == "fatal" else e.package,
             "" if e.verdict == "fatal" else e.domain,
             e.name if e.verdict == "fatal" else e.path, e.reason] for e in report.entries]
    assert ours == expected
    if result == "drops":
        assert report.packages == {"com.example": {"restored": 1, "dropped": 1, "corrupted": 0}}
    # The same from a file object, and a plain verify still returns the job.
    with open(path, "rb") as f:
        assert quorvex.restore_check(f).entries == report.entries
    assert isinstance(quorvex.verify(str(path)), quorvex.Job)


def test_damage_still_raises(tmp_path):
    path = tmp_path / "cut.ab"
    whole = backup_of(archive(("apps/com.example/_manifest", MANIFEST)))
    path.write_bytes(whole[:-6])
    with pytest.raises(quorvex.DamagedError):
        quorvex.restore_check(str(path))
