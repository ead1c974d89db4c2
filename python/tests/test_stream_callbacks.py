"""File objects that break their contract: the binding takes what the
contract allows and fails the job with an input or output error, instead of
overrunning the engine's buffer or waiting for ever."""
import io
import tarfile

import pytest

import quorvex


def small_backup():
    tar = io.BytesIO()
    with tarfile.open(fileobj=tar, mode="w", format=tarfile.PAX_FORMAT) as archive:
        info = tarfile.TarInfo("apps/com.example.notes/f/a.txt")
        data = b"alpha\n" * 5000
        info.size = len(data)
        archive.addfile(info, io.BytesIO(data))
    backup = io.BytesIO()
    quorvex.wrap(io.BytesIO(tar.getvalue()), backup)
    return backup.getvalue()


class OverlongRead:
    """read(n) returns the whole rest and more, whatever n is."""

    def __init__(self, data):
        self.data = data

    def read(self, size=-1):
        data, self.data = self.data, b""
        return data + b"\0" * (1 << 20) if data else b""


class OverlongReadinto(io.RawIOBase):
    """readinto claims more bytes than the buffer holds."""

    def readable(self):
        return True

    def readinto(self, buffer):
        return len(buffer) + 4096


class ZeroWriter:
    """write() accepts nothing, for ever."""

    def __init__(self):
        self.calls = 0

    def write(self, data):
        self.calls += 1
        return 0


class TrickleWriter:
    """write() takes one byte at a time: slow, but it progresses."""

    def __init__(self):
        self.out = bytearray()

    def write(self, data):
        self.out += bytes(data[:1])
        return 1


@pytest.mark.parametrize("reader", [OverlongRead, OverlongReadinto], ids=["read", "readinto"])
def test_a_reader_that_returns_more_than_asked_fails_the_job(reader):
    source = reader(small_backup()) if reader is OverlongRead else reader()
    with pytest.raises(quorvex.InputUnreadableError, match="more than"):
        quorvex.verify(source)


def test_a_writer_that_writes_nothing_is_an_output_error():
    sink = ZeroWriter()
    with pytest.raises(quorvex.OutputUnwritableError, match="wrote nothing"):
        quorvex.unwrap(io.BytesIO(small_backup()), sink)
    assert sink.calls < 100


def test_a_writer_that_writes_a_little_at_a_time_finishes():
    sink = TrickleWriter()
    quorvex.unwrap(io.BytesIO(small_backup()[:]), sink)
    with tarfile.open(fileobj=io.BytesIO(bytes(sink.out))) as archive:
        assert archive.getnames() == ["apps/com.example.notes/f/a.txt"]
