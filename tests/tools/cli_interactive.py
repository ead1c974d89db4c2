#!/usr/bin/env python3
"""The tool run interactively: under a pseudo-terminal, and stopped by signals.

  cli_interactive.py interrupt QUORVEX WORKDIR extract|package SIGNAL[,SIGNAL...]
  cli_interactive.py pty-password QUORVEX WORKDIR BACKUP PASSWORD STATUS
  cli_interactive.py pty-prompt-interrupt QUORVEX WORKDIR BACKUP
  cli_interactive.py pty-bar QUORVEX WORKDIR

A job is held at a known point without any timing: its output (or its
backup file) is a named pipe that the job opens and blocks on until this
script opens the other end. Exits 0 when every check passes, and prints
what it saw otherwise.
"""
import errno
import os
import pty
import queue
import re
import select
import signal
import stat
import subprocess
import sys
import termios
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cli_backups  # noqa: E402

TIMEOUT = 60
PHASE_LINE = re.compile(r"^quorvex: (decrypting|inflating|unpacking|walking the folder|"
                        r"archiving|compressing)")
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def finish(transcript):
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        print("transcript:", repr(transcript))
        sys.exit(1)
    print("ok")


def environment():
    env = dict(os.environ)
    env.pop("QUORVEX_PASSWORD", None)
    return env


class FifoDrain:
    """Opens the reading end of a named pipe (which lets a writer blocked in
    open() go on) and reads whatever arrives."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)

    def pump(self):
        try:
            while os.read(self.fd, 65536):
                pass
        except BlockingIOError:
            pass

    def close(self):
        os.close(self.fd)


def blocked_extraction(workdir):
    """A backup whose first entry is a named pipe in the output folder, so
    that the job blocks in the unpacking phase until the pipe is read."""
    inbox, out = os.path.join(workdir, "in"), os.path.join(workdir, "out")
    os.makedirs(inbox)
    backup = os.path.join(inbox, "phone.ab")
    cli_backups.make([backup, "apps/x/f/blocker=held until read", "apps/x/f/later=@65536"])
    os.makedirs(os.path.join(out, "apps", "x", "f"))
    fifo = os.path.join(out, "apps", "x", "f", "blocker")
    os.mkfifo(fifo)
    return inbox, backup, out, fifo


def interrupt(quorvex, workdir, kind, signal_names):
    signals = [getattr(signal, "SIG" + name) for name in signal_names.split(",")]
    if kind == "extract":
        watched, backup, out, fifo = blocked_extraction(workdir)
        command = [quorvex, "extract", backup, out]
        expected_left = ["phone.ab"]
    else:
        source = os.path.join(workdir, "source")
        os.makedirs(os.path.join(source, "apps", "x", "f"))
        for i in range(3):
            with open(os.path.join(source, "apps", "x", "f", "file%d" % i), "wb") as f:
                f.write(os.urandom(70000))
        watched = os.path.join(workdir, "dst")
        os.makedirs(watched)
        fifo = os.path.join(watched, "phone.ab")  # the backup to write
        os.mkfifo(fifo)
        command = [quorvex, "package", source, fifo]
        expected_left = ["phone.ab"]

    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=environment())
    lines = queue.Queue()
    seen = []
    ended = []

    def read_stderr():
        for raw in proc.stderr:
            lines.put(raw.decode(errors="replace"))
        lines.put(None)

    threading.Thread(target=read_stderr, daemon=True).start()

    def wait_for(pattern):
        deadline = time.monotonic() + TIMEOUT
        while not ended and time.monotonic() < deadline:
            try:
                line = lines.get(timeout=1)
            except queue.Empty:
                continue
            if line is None:
                ended.append(True)
                return False
            seen.append(line)
            if re.search(pattern, line):
                return True
        return False

    # A progress line shows that the job runs, and so that the handler is in
    # place; the job cannot finish while the pipe stays closed.
    check(wait_for(PHASE_LINE.pattern), "no progress line before the signal")
    for number, sig in enumerate(signals):
        proc.send_signal(sig)
        check(wait_for("still stopping" if number else "stopping"),
              "no message after signal %d" % (number + 1))
    drain = FifoDrain(fifo)
    deadline = time.monotonic() + TIMEOUT
    while proc.poll() is None and time.monotonic() < deadline:
        drain.pump()
        time.sleep(0.01)
    drain.close()
    if proc.poll() is None:
        proc.kill()
    status = proc.wait()
    out_text = proc.stdout.read().decode(errors="replace")
    while not ended:
        line = lines.get(timeout=TIMEOUT)
        if line is None:
            break
        seen.append(line)

    check(status == 128 + signals[0], "exit status %r, expected %d" % (status, 128 + signals[0]))
    check(any(line.startswith("quorvex: stopped;") for line in seen), "no final stop message")
    left = sorted(os.listdir(watched))
    check(left == expected_left, "left beside the backup: %r" % left)
    check(stat.S_ISFIFO(os.lstat(fifo).st_mode), "the named pipe was replaced")
    if kind == "extract":
        check(not os.path.exists(os.path.join(out, "apps", "x", "f", "later")),
              "the entry after the stop was extracted")
    check(out_text == "", "unexpected standard output %r" % out_text)
    finish("".join(seen))


def spawn_on_pty(argv, env):
    pid, master = pty.fork()
    if pid == 0:
        try:
            os.execve(argv[0], argv, env)
        finally:
            os._exit(127)
    return pid, master


def read_pty(master, until=None, feeder=None):
    """Reads the terminal's output until `until` appears (or to the end)."""
    data = b""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        if feeder:
            feeder.pump()
        ready, _, _ = select.select([master], [], [], 0.05)
        if not ready:
            continue
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the other side is closed
            break
        if not chunk:
            break
        data += chunk
        if until is not None and until in data:
            break
    return data


def exit_status(pid):
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    failures.append("the tool did not end")
    return None


def pty_password(quorvex, workdir, backup, password, expected):
    out = os.path.join(workdir, "out")
    pid, master = spawn_on_pty([quorvex, "extract", backup, out], environment())
    transcript = read_pty(master, until=b"Password: ")
    check(transcript.endswith(b"Password: "), "no prompt")
    os.write(master, password.encode() + b"\n")
    transcript += read_pty(master)
    status = exit_status(pid)
    os.close(master)
    check(status == int(expected), "exit status %r, expected %s" % (status, expected))
    check(password.encode() not in transcript, "the password was echoed")
    leftovers = [n for n in os.listdir(os.path.dirname(backup))
                 if n != os.path.basename(backup)]
    check(leftovers == [], "left beside the backup: %r" % leftovers)
    finish(transcript)


def pty_prompt_interrupt(quorvex, workdir, backup):
    out = os.path.join(workdir, "out")
    pid, master = spawn_on_pty([quorvex, "extract", backup, out], environment())
    transcript = read_pty(master, until=b"Password: ")
    os.write(master, b"12\x03")  # Ctrl-C half way through the password
    transcript += read_pty(master)
    check(termios.tcgetattr(master)[3] & termios.ECHO, "echo is still off after Ctrl-C")
    status = exit_status(pid)
    os.close(master)
    check(status == 130, "exit status %r, expected 130" % status)
    check(not os.listdir(out) if os.path.isdir(out) else True, "something was extracted")
    finish(transcript)


def visible_lines(transcript):
    """What stays on each terminal line: the text after the last carriage
    return, without the erase-line sequences."""
    text = transcript.decode(errors="replace")
    return [piece.split("\r")[-1].replace("\x1b[K", "") for piece in text.split("\r\n")]


def pty_bar(quorvex, workdir):
    inbox, backup, out, fifo = blocked_extraction(workdir)
    logs = os.path.join(workdir, "logs")
    pid, master = spawn_on_pty([quorvex, "extract", "--verbose", "--log-dir", logs, backup, out],
                               environment())
    transcript = read_pty(master, until=b"unpacking")
    transcript += read_pty(master, until=b"%")
    drain = FifoDrain(fifo)
    transcript += read_pty(master, feeder=drain)
    drain.close()
    status = exit_status(pid)
    os.close(master)
    check(status == 0, "exit status %r" % status)
    check(re.search(rb"\runpacking +\d+% \[[# ]+\] ", transcript) is not None,
          "no progress bar drawn in place")
    check(b"quorvex: extracted " in transcript, "no summary")
    messages = []
    with open(os.path.join(logs, "QuorvexPackage.log"), encoding="utf-8") as log:
        for line in log:
            match = re.match(r"^\S+ \S+ \[\w+\] (.*) $", line.rstrip("\n"))
            if match:
                messages.append(match.group(1))
    check(any("begin" in m for m in messages), "no debug lines in the log: %r" % messages)
    lines = visible_lines(transcript)
    for message in messages:
        check(message in lines, "log line %r not on a line of its own" % message)
    finish(transcript)


def main():
    command, args = sys.argv[1], sys.argv[2:]
    {"interrupt": interrupt, "pty-password": pty_password,
     "pty-prompt-interrupt": pty_prompt_interrupt, "pty-bar": pty_bar}[command](*args)


if __name__ == "__main__":
    main()
