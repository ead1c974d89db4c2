"""Read and write Android backup files (``adb backup``) through the Quorvex
library's job API.

Every function takes paths (``str`` or ``os.PathLike``) or binary file
objects: a reader (``readinto`` or ``read``) for an input, a writer
(``write``) for an output. Failures raise a :class:`QuorvexError` subclass
per engine code, carrying the engine's message. A running job can be
cancelled from another thread with :meth:`Job.cancel`, or by a progress
callback that returns ``True``. Callbacks run on the job's thread, except
that an extraction may call a reader's ``readinto``/``read`` from a thread
of the engine's own (one call at a time).

The library is the installed ``libQuorvex.so.1`` (or the file named by the
``QUORVEX_LIBRARY`` environment variable).
"""
from __future__ import annotations

import ctypes
import os
import queue
import threading
from dataclasses import dataclass
from typing import (IO, Any, Callable, Dict, Iterable, Iterator, List, Optional, Type, Union)

from . import _native as _n

__all__ = [
    "BackupInfo", "Entry", "Job", "Progress", "QuorvexError", "InternalError",
    "NoPasswordError", "BadPasswordError", "CancelledError", "NotBackupError",
    "UnsupportedError", "DamagedError", "InputUnreadableError", "OutputUnwritableError",
    "UnsafeError", "LimitError", "InvalidArgumentError", "extract", "list", "verify",
    "unwrap", "wrap", "package", "rewrap", "info", "library_version",
]

PathOrReader = Union[str, "os.PathLike[str]", IO[bytes]]
PathOrWriter = Union[str, "os.PathLike[str]", IO[bytes]]
Password = Union[str, bytes, None]


# ----------------------------------------------------------------- errors

class QuorvexError(Exception):
    """A job failed. ``code`` is the engine's result code, ``message`` its
    line naming the cause and the path ("" when it gave none)."""

    code = _n.INTERNAL

    def __init__(self, message: str = "", code: Optional[int] = None) -> None:
        if code is not None:
            self.code = code
        self.message = message
        super().__init__(message or _result_name(self.code))


class InternalError(QuorvexError):
    """An unexpected error (also: the operation is not built into the library)."""
    code = _n.INTERNAL


class NoPasswordError(QuorvexError):
    """The input is encrypted and no password was given."""
    code = _n.NO_PASSWORD


class BadPasswordError(QuorvexError):
    """The password does not open the backup."""
    code = _n.BAD_PASSWORD


class CancelledError(QuorvexError):
    """The job was cancelled (Job.cancel, or a progress callback)."""
    code = _n.CANCELLED


class NotBackupError(QuorvexError):
    """The input is not an Android backup (wrap: not a tar archive)."""
    code = _n.NOT_BACKUP


class UnsupportedError(QuorvexError):
    """A format version or encryption that is not supported."""
    code = _n.UNSUPPORTED


class DamagedError(QuorvexError):
    """Damaged or truncated input; what could be read was written."""
    code = _n.DAMAGED


class InputUnreadableError(QuorvexError):
    """The input cannot be opened or read."""
    code = _n.INPUT_UNREADABLE


class OutputUnwritableError(QuorvexError):
    """The output cannot be written (disk full, permissions, name refused)."""
    code = _n.OUTPUT_UNWRITABLE


class UnsafeError(QuorvexError):
    """Entries were refused as unsafe (links, "..")."""
    code = _n.UNSAFE


class LimitError(QuorvexError):
    """A limit on bytes or entries was reached."""
    code = _n.LIMIT


class InvalidArgumentError(QuorvexError, ValueError):
    """A setting or argument the job cannot use."""
    code = _n.INVALID_ARGUMENT


_ERRORS: Dict[int, Type[QuorvexError]] = {
    cls.code: cls
    for cls in (InternalError, NoPasswordError, BadPasswordError, CancelledError,
                NotBackupError, UnsupportedError, DamagedError, InputUnreadableError,
                OutputUnwritableError, UnsafeError, LimitError, InvalidArgumentError)
}


def _result_name(code: int) -> str:
    name = _n.lib.QuorvexResultName(code)
    return name.decode("utf-8", "replace") if name else str(code)


def error_for(code: int, message: str = "") -> QuorvexError:
    """The exception of an engine code (QuorvexError for an unknown one)."""
    cls = _ERRORS.get(code)
    return cls(message) if cls else QuorvexError(message, code)


def library_version() -> str:
    """The library's version, for instance "1.0.1"."""
    return _n.lib.QuorvexVersion().decode("ascii")


# ----------------------------------------------------------------- records

@dataclass(frozen=True)
class Progress:
    """What a progress callback receives."""
    input_done: int
    input_total: int  # -1 when unknown (a pipe)
    entries_done: int
    bytes_written: int
    current_path: str


@dataclass(frozen=True)
class Entry:
    """One archive entry, as list() reports it."""
    path: str
    type: str  # "file", "folder", "symlink" or "other"
    size: int
    mode: int
    mtime: int
    package: str
    domain: str
    link_target: str


@dataclass(frozen=True)
class BackupInfo:
    """A backup's header, read without the password."""
    format_version: int
    compressed: bool
    encryption: str
    rounds: int
    body_offset: int


_ENTRY_TYPES = {0: "file", 1: "folder", 2: "symlink", 3: "other"}


def _text(raw: Optional[bytes]) -> str:
    return raw.decode("utf-8", "surrogateescape") if raw else ""


def _path_bytes(path: Any) -> bytes:
    return os.fsencode(os.fspath(path))


def _is_path(value: Any) -> bool:
    return isinstance(value, (str, bytes, os.PathLike))


# ----------------------------------------------------------------- the job

class Job:
    """A job handle: settings, callbacks and the outcome of its last run.

    One handle runs one operation at a time; :meth:`cancel` may be called
    from any thread while an operation runs. Use it as a context manager, or
    call :meth:`close`.
    """

    def __init__(self) -> None:
        handle = _n.lib.QuorvexJobCreate()
        if not handle:
            raise MemoryError("cannot create a job")
        self._handle: Optional[int] = handle
        self._keep: List[Any] = []  # callbacks the library holds pointers to
        self._failure: Optional[BaseException] = None

    def __enter__(self) -> "Job":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()

    def close(self) -> None:
        """Destroys the handle."""
        handle, self._handle = getattr(self, "_handle", None), None
        if handle:
            _n.lib.QuorvexJobDestroy(handle)

    @property
    def handle(self) -> int:
        if not self._handle:
            raise ValueError("the job is closed")
        return self._handle

    # settings
    def _check(self, code: int, what: str) -> None:
        if code != _n.OK:
            raise error_for(code, "setting %s refused" % what)

    def set_int(self, option: int, value: int) -> None:
        self._check(_n.lib.QuorvexJobSetInt(self.handle, option, int(value)), str(option))

    def set_string(self, option: int, value: str) -> None:
        self._check(_n.lib.QuorvexJobSetString(self.handle, option, value.encode("utf-8")),
                    str(option))

    def set_bytes(self, option: int, value: Union[str, bytes]) -> None:
        data = value.encode("utf-8") if isinstance(value, str) else bytes(value)
        self._check(_n.lib.QuorvexJobSetBytes(self.handle, option, data, len(data)), str(option))

    def cancel(self) -> None:
        """Cancels the running operation (from any thread); it raises
        CancelledError."""
        if self._handle:
            _n.lib.QuorvexJobCancel(self._handle)

    @property
    def message(self) -> str:
        """The engine's line about the last result ("" after success)."""
        return _text(_n.lib.QuorvexJobMessage(self.handle))

    def counter(self, counter: int) -> int:
        """A counter of the last run (quorvex._native.COUNTER_*)."""
        return int(_n.lib.QuorvexJobCounter(self.handle, counter))

    # callbacks
    def _guard(self, fn: Callable[..., int], failed: int) -> Callable[..., int]:
        def call(*args: Any) -> int:
            try:
                return fn(*args)
            except BaseException as error:  # re-raised once the job returns
                if self._failure is None:
                    self._failure = error
                return failed
        return call

    def set_progress(self, callback: Optional[Callable[[Progress], Any]]) -> None:
        """callback(Progress) on the job's thread; a true result cancels."""
        if callback is None:
            self._check(_n.lib.QuorvexJobSetProgress(self.handle, _n.ProgressFn(), None),
                        "progress")
            return

        def on_progress(_ctx: Any, p: Any) -> int:
            v = p.contents
            return 1 if callback(Progress(v.inputDone, v.inputTotal, v.entriesDone,
                                          v.bytesWritten, _text(v.currentPath))) else 0
        fn = _n.ProgressFn(self._guard(on_progress, 1))
        self._keep.append(fn)
        self._check(_n.lib.QuorvexJobSetProgress(self.handle, fn, None), "progress")

    def _set_reader(self, source: IO[bytes]) -> None:
        readinto = getattr(source, "readinto", None)

        def on_read(_ctx: Any, buffer: int, size: int) -> int:
            # The engine's buffer holds size bytes: a reader that gives more
            # breaks its contract, and the job fails rather than overrun it.
            if readinto is not None:
                view = (ctypes.c_char * size).from_address(buffer)
                n = int(readinto(memoryview(view).cast("B")) or 0)
            else:
                data = source.read(size) or b""
                n = len(data)
                if 0 <= n <= size:
                    ctypes.memmove(buffer, bytes(data), n)
            if not 0 <= n <= size:
                raise InputUnreadableError(
                    "cannot read the input: the reader returned %d bytes, more than the %d asked"
                    % (n, size))
            return n
        fn = _n.ReadFn(self._guard(on_read, -1))
        self._keep.append(fn)
        size = -1
        try:
            if source.seekable():
                here = source.tell()
                size = source.seek(0, os.SEEK_END) - here
                source.seek(here)
        except (AttributeError, OSError, ValueError):
            size = -1
        self._check(_n.lib.QuorvexJobSetReader(self.handle, fn, None, size), "reader")

    def _set_writer(self, sink: IO[bytes]) -> None:
        attempts = 16  # writes in a row that take nothing before it is an output error

        def on_write(_ctx: Any, data: int, size: int) -> int:
            view = memoryview((ctypes.c_char * size).from_address(data)).cast("B")
            idle = 0  # writes in a row that took nothing
            while view:
                n = sink.write(view)
                n = len(view) if n is None else int(n)
                if not 0 <= n <= len(view):
                    raise OutputUnwritableError(
                        "cannot write the output: the writer took %d of %d bytes" % (n, len(view)))
                idle = idle + 1 if n == 0 else 0
                if idle >= attempts:
                    raise OutputUnwritableError(
                        "cannot write the output: the writer wrote nothing in %d attempts" % idle)
                view = view[n:]
            return 0
        fn = _n.WriteFn(self._guard(on_write, 1))
        self._keep.append(fn)
        self._check(_n.lib.QuorvexJobSetWriter(self.handle, fn, None), "writer")

    def input(self, source: PathOrReader) -> Optional[bytes]:
        """The path argument of an input; a file object becomes the reader."""
        if _is_path(source):
            return _path_bytes(source)
        self._set_reader(source)  # type: ignore[arg-type]
        return None

    def output(self, sink: PathOrWriter) -> Optional[bytes]:
        """The path argument of an output; a file object becomes the writer."""
        if _is_path(sink):
            return _path_bytes(sink)
        self._set_writer(sink)  # type: ignore[arg-type]
        return None

    def run(self, operation: str, *args: Any) -> None:
        """Runs QuorvexJob<operation>; raises the error of its code."""
        self._failure = None
        code = getattr(_n.lib, "QuorvexJob" + operation)(self.handle, *args)
        if self._failure is not None:
            failure, self._failure = self._failure, None
            raise failure
        if code != _n.OK:
            raise error_for(code, self.message)


# ---------------------------------------------------------------- settings

def _configure(job: Job, *, password: Password = None, output_password: Password = None,
               include: Iterable[str] = (), apps: Iterable[str] = (),
               exclude: Iterable[str] = (), threads: Optional[int] = None,
               progress: Optional[Callable[[Progress], Any]] = None,
               **ints: Optional[int]) -> None:
    if password is not None:
        job.set_bytes(_n.OPT_PASSWORD, password)
    if output_password is not None:
        job.set_bytes(_n.OPT_OUTPUT_PASSWORD, output_password)
    for pattern in include:
        job.set_string(_n.OPT_INCLUDE, pattern)
    for app in apps:
        job.set_string(_n.OPT_APP, app)
    for pattern in exclude:
        job.set_string(_n.OPT_EXCLUDE, pattern)
    if threads is not None:
        job.set_int(_n.OPT_THREADS, threads)
    options = {
        "restore_modes": _n.OPT_RESTORE_MODES, "restore_times": _n.OPT_RESTORE_TIMES,
        "keep_old_files": _n.OPT_KEEP_OLD_FILES, "max_bytes": _n.OPT_MAX_BYTES,
        "max_entries": _n.OPT_MAX_ENTRIES, "colon_token": _n.OPT_COLON_TOKEN,
        "format_version": _n.OPT_FORMAT_VERSION, "compress": _n.OPT_COMPRESS,
        "level": _n.OPT_LEVEL, "rounds": _n.OPT_ROUNDS, "follow_links": _n.OPT_FOLLOW_LINKS,
        "replace": _n.OPT_REPLACE,
    }
    for name, value in ints.items():
        if name == "android_version":
            if value is not None:
                job.set_string(_n.OPT_ANDROID_VERSION, str(value))
            continue
        if name not in options:
            raise TypeError("unknown setting %r" % name)
        if value is not None:
            job.set_int(options[name], int(value))
    if progress is not None:
        job.set_progress(progress)


def _with_job(job: Optional[Job]) -> Job:
    return job if job is not None else Job()


# --------------------------------------------------------------- functions

def extract(backup: PathOrReader, folder: Union[str, "os.PathLike[str]"], *,
            job: Optional[Job] = None, **settings: Any) -> Job:
    """Extracts a backup into a folder (created when missing), in one pass.

    Settings: password, include, apps, exclude (globs/packages),
    restore_modes, restore_times, keep_old_files, colon_token, max_bytes,
    max_entries, threads, progress. Returns the job (counters, message).
    """
    j = _with_job(job)
    _configure(j, **settings)
    j.run("Extract", j.input(backup), _path_bytes(folder))
    return j


def list(backup: PathOrReader, *, job: Optional[Job] = None,  # noqa: A001 (the API's name)
         **settings: Any) -> Iterator[Entry]:
    """Yields the backup's entries as the job reads them.

    Settings: password, include, apps, exclude, threads, progress. Closing
    the iterator early cancels the job.
    """
    j = _with_job(job)
    _configure(j, **settings)
    entries: "queue.Queue[Any]" = queue.Queue(maxsize=256)
    done = object()
    stop = threading.Event()

    def on_entry(_ctx: Any, e: Any) -> int:
        v = e.contents
        entry = Entry(_text(v.path), _ENTRY_TYPES.get(v.type, "other"), v.size, v.mode,
                      v.mtime, _text(v.package), _text(v.domain), _text(v.linkTarget))
        while not stop.is_set():
            try:
                entries.put(entry, timeout=0.1)
                return 0
            except queue.Full:
                continue
        return 1
    fn = _n.EntryFn(j._guard(on_entry, 1))
    j._keep.append(fn)
    j._check(_n.lib.QuorvexJobSetEntryCallback(j.handle, fn, None), "entry callback")
    path = j.input(backup)
    outcome: List[BaseException] = []

    def worker() -> None:
        try:
            j.run("List", path)
        except BaseException as error:
            outcome.append(error)
        finally:
            entries.put(done)

    thread = threading.Thread(target=worker, name="quorvex-list", daemon=True)
    thread.start()
    try:
        while True:
            item = entries.get()
            if item is done:
                break
            yield item
    finally:
        if thread.is_alive():
            stop.set()
            j.cancel()
            while thread.is_alive():
                try:
                    entries.get(timeout=0.1)
                except queue.Empty:
                    pass
            thread.join()
    if outcome and not (stop.is_set() and isinstance(outcome[0], CancelledError)):
        raise outcome[0]


def verify(backup: PathOrReader, *, job: Optional[Job] = None, **settings: Any) -> Job:
    """Reads the whole backup (password, checksums, every entry) and writes
    nothing; raises DamagedError, BadPasswordError, ... when it is not intact."""
    j = _with_job(job)
    _configure(j, **settings)
    j.run("Verify", j.input(backup))
    return j


def unwrap(backup: PathOrReader, tar: PathOrWriter, *, job: Optional[Job] = None,
           **settings: Any) -> Job:
    """Writes the tar archive inside a backup, as stored."""
    j = _with_job(job)
    _configure(j, **settings)
    j.run("Unwrap", j.input(backup), j.output(tar))
    return j


def wrap(tar: PathOrReader, backup: PathOrWriter, *, job: Optional[Job] = None,
         **settings: Any) -> Job:
    """Writes a tar archive into a new backup.

    Settings: output_password (encrypts with AES-256), format_version,
    android_version, compress, level, rounds, replace, threads, progress.
    """
    j = _with_job(job)
    _configure(j, **settings)
    j.run("Wrap", j.input(tar), j.output(backup))
    return j


def package(folder: Union[str, "os.PathLike[str]"], backup: PathOrWriter, *,
            job: Optional[Job] = None, **settings: Any) -> Job:
    """Writes a folder's tree into a new backup (settings as for wrap, and
    follow_links)."""
    j = _with_job(job)
    _configure(j, **settings)
    j.run("Package", _path_bytes(folder), j.output(backup))
    return j


def rewrap(source: PathOrReader, target: PathOrWriter, *, job: Optional[Job] = None,
           **settings: Any) -> Job:
    """Reads one backup and writes another with the output settings; the
    filters (include, apps, exclude) keep only what they select."""
    j = _with_job(job)
    _configure(j, **settings)
    j.run("Rewrap", j.input(source), j.output(target))
    return j


def info(backup: PathOrReader, *, job: Optional[Job] = None) -> BackupInfo:
    """The header of a backup, read without the password."""
    j = _with_job(job)
    raw = _n.BackupInfoEx()
    raw.size = ctypes.sizeof(raw)
    j.run("InfoEx", j.input(backup), ctypes.byref(raw))
    return BackupInfo(raw.formatVersion, bool(raw.compressed),
                      (raw.encryption or b"").decode("ascii", "replace"), raw.rounds,
                      raw.headerSize)
