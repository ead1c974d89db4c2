"""A tarfile-like reader over a backup: the members and their bytes in one
streaming pass (QuorvexJobRead).

The job runs on a thread of its own. Its entry callback hands each member
over and waits for the caller's answer (read its data, or pass over it);
its data callback hands the bytes on through a queue of a few chunks, so
that memory stays bounded whatever a member's size.
"""
from __future__ import annotations

import ctypes
import io
import os
import queue
import sys
import threading
from typing import Any, Iterator, Optional, Union

from . import _native as _n

# Chunks in flight between the job's thread and the caller (each at most
# 256 KiB).
_QUEUE_CHUNKS = 8
# How long a wait lasts before it looks again at a stop or a signal.
_SLICE = 0.05

_READ, _SKIP, _STOP = 0, _n.READ_SKIP, -1


class _Channel:
    """What the job's thread and the caller share. The job's callbacks hold
    this, not the Backup, so that a Backup left unclosed is still collected
    (and its job stopped)."""

    def __init__(self) -> None:
        self.events: "queue.Queue[Any]" = queue.Queue(maxsize=_QUEUE_CHUNKS)
        self.answers: "queue.Queue[int]" = queue.Queue(maxsize=1)
        self.stop = threading.Event()
        self.abandoned = -1  # members up to this one have their data passed over

    def put(self, item: Any) -> bool:
        while not self.stop.is_set():
            try:
                self.events.put(item, timeout=_SLICE)
                return True
            except queue.Full:
                continue
        return False


def _package() -> Any:
    # The package's namespace, looked up late (it imports this module).
    return sys.modules[__package__]


class Member:
    """One member of a backup, as the pass reaches it: ``path`` (also
    ``name``), ``type`` ("file", "folder", "symlink", "other"), ``size``,
    ``mode``, ``mtime``, ``uid``, ``gid``, ``uname``, ``gname``, ``package``,
    ``domain``, ``link_target``.

    :meth:`read` gives its bytes while it is the current member (the last
    one the iteration gave)."""

    __slots__ = ("entry", "_backup", "_index")

    def __init__(self, entry: Any, backup: "Backup", index: int) -> None:
        self.entry = entry
        self._backup = backup
        self._index = index

    def __getattr__(self, name: str) -> Any:
        return getattr(self.entry, name)

    @property
    def name(self) -> str:
        return self.entry.path

    def isfile(self) -> bool:
        return self.entry.type == "file"

    def isdir(self) -> bool:
        return self.entry.type == "folder"

    def issym(self) -> bool:
        return self.entry.type == "symlink"

    def read(self, size: int = -1) -> bytes:
        """The member's bytes (all of them, or up to size); b"" for a member
        that is not a file."""
        reader = self._backup.extractfile(self)
        return reader.read(size) if reader is not None else b""

    def __repr__(self) -> str:
        return "<quorvex.Member %r %s %d>" % (self.entry.path, self.entry.type, self.entry.size)


class MemberReader(io.RawIOBase):
    """The bytes of the current member, as they come out of the backup.
    Readers of one member share its position: a second one goes on where
    the first stopped."""

    def __init__(self, backup: "Backup", index: int) -> None:
        super().__init__()
        self._backup = backup
        self._index = index

    def readable(self) -> bool:
        return True

    def _more(self) -> bool:
        """Whether the member has bytes left (then in backup._pending)."""
        backup = self._backup
        if self._index != backup._index:
            raise ValueError("the member is no longer the current one: a backup is read in "
                             "one pass, each member before the next")
        if backup._pending:
            return True
        if backup._consumed == self._index:
            return False
        chunk = backup._next_chunk()
        if chunk is None:
            return False
        backup._pending = memoryview(chunk)
        return True

    def readinto(self, buffer: Any) -> int:
        view = memoryview(buffer).cast("B")
        if not view or not self._more():
            return 0
        backup = self._backup
        n = min(len(view), len(backup._pending))
        view[:n] = backup._pending[:n]
        backup._pending = backup._pending[n:]
        return n

    def readall(self) -> bytes:
        parts = []
        while self._more():
            parts.append(bytes(self._backup._pending))
            self._backup._pending = memoryview(b"")
        return b"".join(parts)


class Backup:
    """An open backup, read in one pass; see :func:`open`.

    Order rules: the members come in archive order, once. A member's bytes
    (:meth:`extractfile`, :meth:`Member.read`) can be read only while it is
    the current member, that is before the iteration moves on;
    :meth:`read` and :meth:`extractfile` with a path move forward to that
    member, passing over the ones before it. Close it (or leave the ``with``
    block) to stop the pass early.
    """

    def __init__(self, source: Any, job: Any, settings: dict) -> None:
        pkg = _package()
        self._pkg = pkg
        self._job = job if job is not None else pkg.Job()
        pkg._configure(self._job, **settings)
        pkg._entry_owner()
        self._channel = _Channel()
        self._index = -1  # the current member's
        self._reading = -1  # the member whose data was asked for
        self._peeked: Optional[Any] = None
        self._waiting_answer = False
        self._finished = False
        self._outcome: Optional[BaseException] = None
        self._current: Optional[Member] = None
        self._consumed = -1  # the last member whose data was read to its end
        # Bytes of the current member handed over and not yet read.
        self._pending = memoryview(b"")
        self._thread: Optional[threading.Thread] = None
        self._start(source)
        # An input that cannot be opened, a missing or wrong password, a
        # backup that is not one: raised here, before the first member.
        try:
            first = self._event()
        except BaseException:
            self.close()
            raise
        if first[0] == "done":
            self._finished = True
            self._join()
            if first[1] is not None:
                raise first[1]
        self._peeked = first

    # --- the job's thread -------------------------------------------------

    def _start(self, source: Any) -> None:
        job = self._job
        pkg = self._pkg
        channel = self._channel
        counter = [-1]

        def on_entry(_ctx: Any, e: Any) -> int:
            counter[0] += 1
            entry = pkg._entry_of(e.contents)
            if not channel.put(("entry", entry, counter[0])):
                return _STOP
            while not channel.stop.is_set():
                try:
                    return channel.answers.get(timeout=_SLICE)
                except queue.Empty:
                    continue
            return _STOP

        def on_data(_ctx: Any, _e: Any, data: int, size: int) -> int:
            if counter[0] <= channel.abandoned:
                return _SKIP
            item = ("data", ctypes.string_at(data, size)) if size else ("end",)
            return _READ if channel.put(item) else _STOP

        entry_fn = _n.EntryFn(job._guard(on_entry, _STOP))
        data_fn = _n.DataFn(job._guard(on_data, _STOP))
        job._keep.extend([entry_fn, data_fn])
        job._check(_n.lib.QuorvexJobSetEntryCallback(job.handle, entry_fn, None), "entry callback")
        job._check(_n.lib.QuorvexJobSetDataCallback(job.handle, data_fn, None), "data callback")
        path = job.input(source)

        def worker() -> None:
            failure: Optional[BaseException] = None
            try:
                job.run("Read", path)
            except BaseException as error:  # handed to the caller's thread
                failure = error
            finally:
                channel.put(("done", failure))

        self._thread = threading.Thread(target=worker, name="quorvex-read", daemon=True)
        self._thread.start()

    # --- the caller's thread ----------------------------------------------

    def _event(self) -> Any:
        if self._peeked is not None:
            item, self._peeked = self._peeked, None
            return item
        while True:
            try:
                return self._channel.events.get(timeout=_SLICE)
            except queue.Empty:
                alive = self._thread is not None and self._thread.is_alive()
                if not alive and self._channel.events.empty():
                    return ("done", None)

    def _answer(self, value: int) -> None:
        if self._waiting_answer:
            self._waiting_answer = False
            self._channel.answers.put(value)

    def _next_chunk(self) -> Optional[bytes]:
        """The next chunk of the current member's data; None at its end."""
        if self._reading != self._index:
            self._reading = self._index
            self._answer(_READ)
        item = self._event()
        if item[0] == "data":
            return item[1]
        self._consumed = self._index
        if item[0] != "end":
            self._peeked = item  # the data was passed over (never here) or the job ended
        return None

    def _pass_current(self) -> None:
        """Leaves the current member: its data, if asked for and not read
        to the end, is passed over."""
        if self._waiting_answer:
            self._answer(_SKIP)
            return
        if self._reading == self._index and self._index >= 0:
            self._channel.abandoned = self._index
            while True:
                item = self._event()
                if item[0] == "end":
                    return
                if item[0] != "data":
                    self._peeked = item
                    return

    def _next_member(self) -> Optional[Member]:
        if self._finished:
            return None
        self._pass_current()
        item = self._event()
        if item[0] == "done":
            self._finished = True
            self._current = None
            self._join()
            if item[1] is not None:
                stopped = self._channel.stop.is_set() and \
                    isinstance(item[1], self._pkg.CancelledError)
                if not stopped:
                    raise item[1]
            return None
        _, entry, index = item
        self._index = index
        self._pending = memoryview(b"")
        self._waiting_answer = True
        self._current = Member(entry, self, index)
        return self._current

    def __iter__(self) -> Iterator[Member]:
        while True:
            member = self._next_member()
            if member is None:
                return
            yield member

    def next(self) -> Optional[Member]:
        """The next member, or None at the end (as TarFile.next)."""
        return self._next_member()

    def extractfile(self, member: Union[Member, str]) -> Optional[MemberReader]:
        """A binary file object over a member's bytes (None for a member
        that is not a file). member is the current Member, or a path: the
        pass then moves forward to it (KeyError when it is not ahead)."""
        if isinstance(member, str):
            member = self._seek(member)
        if not isinstance(member, Member) or member._backup is not self:
            raise TypeError("extractfile takes a member of this backup or a path")
        if member._index != self._index or self._finished or \
                (self._consumed == self._index and not self._pending):
            raise ValueError("%s is no longer the current member, or its bytes were read: a "
                             "backup is read in one pass, each member once before the next"
                             % member.path)
        if not member.isfile():
            return None
        return MemberReader(self, member._index)

    def _seek(self, path: str) -> Member:
        wanted = path.rstrip("/")
        if self._current is not None and self._current.path == wanted:
            return self._current
        while True:
            member = self._next_member()
            if member is None:
                raise KeyError("%s is not in the rest of the backup" % path)
            if member.path == wanted:
                return member

    def read(self, path: str) -> bytes:
        """The bytes of the member at path, read in the same pass: members
        before it are passed over (KeyError when it is not ahead)."""
        reader = self.extractfile(self._seek(path))
        return reader.read() if reader is not None else b""

    @property
    def job(self) -> Any:
        """The job handle (counters, message)."""
        return self._job

    def _join(self) -> None:
        while self._thread is not None and self._thread.is_alive():
            self._thread.join(_SLICE)

    def close(self) -> None:
        """Ends the pass (cancelling the job when it still runs)."""
        if getattr(self, "_thread", None) is None:
            return
        assert self._thread is not None
        if not self._finished:
            self._channel.stop.set()
            self._job.cancel()
            self._answer(_STOP)
            while self._thread.is_alive():
                try:
                    self._channel.events.get(timeout=_SLICE)
                except queue.Empty:
                    pass
            self._finished = True
        self._join()

    def __enter__(self) -> "Backup":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


def open(source: Any, *, password: Any = None, job: Any = None,  # noqa: A001 (tarfile's name)
         **settings: Any) -> Backup:
    """Opens a backup (a path, or a binary file object to read) for one
    streaming pass over its members::

        with quorvex.open("phone.ab", password="secret") as backup:
            for member in backup:
                if member.path.endswith(".json"):
                    data = member.read()

    Settings: password, include, apps, exclude, progress. The input is
    opened, and its password checked, before this returns: it raises
    InputUnreadableError, NoPasswordError, BadPasswordError, ... here.
    """
    return Backup(source, job, dict(settings, password=password))
