#!/usr/bin/env python3
"""The quorvex tool's Windows cases: quorvex.exe run under Wine on what only
Windows makes hard, checked with independent tools (Python's zlib and
tarfile read and write the backups; the tree is compared on the build
machine's file system, where Wine wrote it).

Cases (each named in the output, all run, any failure fails the run):
- names beyond ASCII and beyond U+FFFF both ways: package a tree, read the
  names back with tarfile, list them through a pipe (UTF-8), extract them;
- paths longer than 260 characters, extracted and packaged;
- reserved names (CON, aux.txt, com1) and trailing dots or spaces in a
  backup: refused as unsafe (status 7, one message), the rest extracted,
  nothing made under another name;
- an existing output: refused without --force, replaced whole with it;
- "-" through pipes: a backup on standard input, a tar on standard output,
  byte for byte (no text-mode translation);
- the cancel path through the console control handler, when the host
  program tests/windows/ctrl_host.c is given (--ctrl-host): it starts the
  tool in a console process group of its own and sends it CTRL_BREAK_EVENT
  (noted as failing under Wine, which delivers no such event).

Usage: cli_windows_test.py --exe quorvex.exe --work DIR [--wine wine]
                           [--ctrl-host ctrl_host.exe]
"""

import argparse
import io
import os
import shutil
import subprocess
import sys
import tarfile
import zlib

HEADER = b"ANDROID BACKUP\n5\n1\nnone\n"


def make_tar(entries):
    """entries: list of (name, bytes or None for a folder)."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            info.mtime = 1_600_000_000
            if data is None:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                tar.addfile(info)
            else:
                info.size = len(data)
                info.mode = 0o644
                tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def make_backup(entries):
    return HEADER + zlib.compress(make_tar(entries))


def read_backup(data):
    """The (name -> bytes or None) of a plain backup, read with zlib and tarfile."""
    lines = data.split(b"\n", 4)
    assert lines[0] == b"ANDROID BACKUP", lines[:4]
    assert lines[3] == b"none", lines[:4]
    body = zlib.decompress(lines[4]) if lines[2] == b"1" else lines[4]
    found = {}
    with tarfile.open(fileobj=io.BytesIO(body), mode="r:") as tar:
        for m in tar.getmembers():
            found[m.name.rstrip("/")] = tar.extractfile(m).read() if m.isfile() else None
    return found


def tree_of(root):
    """name (relative, '/') -> bytes or None, of a folder on this file system."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        for d in dirnames:
            found[os.path.normpath(os.path.join(rel, d)).replace(os.sep, "/")] = None
        for f in filenames:
            with open(os.path.join(dirpath, f), "rb") as fh:
                found[os.path.normpath(os.path.join(rel, f)).replace(os.sep, "/")] = fh.read()
    return found


def write_tree(root, tree):
    for name, data in tree.items():
        path = os.path.join(root, *name.split("/"))
        if data is None:
            os.makedirs(path, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as fh:
                fh.write(data)


class Runner:
    def __init__(self, args):
        self.wine = args.wine
        self.exe = os.path.abspath(args.exe)
        self.work = os.path.abspath(args.work)
        self.ctrl_host = os.path.abspath(args.ctrl_host) if args.ctrl_host else None
        self.failures = []

    def tool(self, *argv, cwd, stdin=None, input_bytes=None):
        """Runs quorvex.exe ARGV in cwd: (status, stdout bytes, stderr text)."""
        env = dict(os.environ)
        env.pop("QUORVEX_PASSWORD", None)
        env.pop("QUORVEX_NEW_PASSWORD", None)
        feed = {"input": input_bytes} if input_bytes is not None else \
            {"stdin": stdin if stdin is not None else subprocess.DEVNULL}
        run = subprocess.run([self.wine, self.exe, *argv], cwd=cwd, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=300, **feed)
        return run.returncode, run.stdout, run.stderr.decode("utf-8", "replace")

    def case(self, name, fn, known=None):
        """known: why the case is expected to fail. It then reports XFAIL, and
        fails as XPASS once it passes, so that the note goes when the cause
        does."""
        folder = os.path.join(self.work, name)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        try:
            fn(folder)
        except AssertionError as e:
            if known:
                print(f"XFAIL {name} ({known}): {e}")
                return
            self.failures.append(name)
            print(f"FAIL {name}: {e}")
            return
        if known:
            self.failures.append(name)
            print(f"FAIL {name}: passes, though noted as failing ({known}) (XPASS)")
            return
        print(f"PASS {name}")


def check(cond, what):
    if not cond:
        raise AssertionError(what)


# ---- the cases -------------------------------------------------------------------

UNICODE_TREE = {
    "apps/com.ex\u00e4mple": None,
    "apps/com.ex\u00e4mple/_manifest": b"1\ncom.ex\u00e4mple\n",
    "apps/com.ex\u00e4mple/f/na\u00efve \u65e5\u672c\u8a9e.txt": "h\u00e9llo\n".encode(),
    "apps/com.ex\u00e4mple/f/\U0001F600 smile \U0001D11E.txt": b"beyond U+FFFF\n",
    "apps/com.ex\u00e4mple/f/\u0414\u043e\u043c/\u05e9\u05dc\u05d5\u05dd": b"\x00\x01\xff\r\n\x1a",
}


def case_unicode_names(r, d):
    src = os.path.join(d, "tr\u00e9e \U0001F4C1")
    write_tree(src, UNICODE_TREE)
    status, _, err = r.tool("package", "--quiet", os.path.basename(src), "n\u00e4mes.ab", cwd=d)
    check(status == 0, f"package: status {status}: {err}")
    with open(os.path.join(d, "n\u00e4mes.ab"), "rb") as fh:
        stored = read_backup(fh.read())
    # Files only: as devices do, no entry for the folders of apps/<package>.
    files = {n: v for n, v in UNICODE_TREE.items() if v is not None}
    for name, data in files.items():
        check(name in stored, f"{name!r} not in the backup: {sorted(stored)}")
        check(stored[name] == data, f"{name!r}: other content in the backup")
    status, out, err = r.tool("list", "n\u00e4mes.ab", cwd=d)
    check(status == 0, f"list: status {status}: {err}")
    listed = out.decode("utf-8").splitlines()
    for name in files:
        check(name in listed, f"list lacks {name!r}: {listed}")
    # Extraction of a backup made here (tarfile, PAX names) into a
    # non-ASCII folder.
    with open(os.path.join(d, "in.ab"), "wb") as fh:
        fh.write(make_backup(list(UNICODE_TREE.items())))
    status, _, err = r.tool("extract", "--quiet", "in.ab", "\u00e9xtracted \U0001F4C2", cwd=d)
    check(status == 0, f"extract: status {status}: {err}")
    got = tree_of(os.path.join(d, "\u00e9xtracted \U0001F4C2"))
    for name, data in UNICODE_TREE.items():
        check(got.get(name, b"missing") == data, f"{name!r} extracted as {got.get(name, 'missing')!r}")


LONG_NAME = "/".join(["apps", "com.example.deep", "f"] +
                     [f"{i:02d}-" + "l" * 60 for i in range(5)] + ["file-at-the-end.txt"])


def case_long_paths_extract(r, d):
    with open(os.path.join(d, "long.ab"), "wb") as fh:
        fh.write(make_backup([(LONG_NAME, b"deep\n")]))
    check(len(os.path.join(d, "out", LONG_NAME)) > 300, "the path is not long enough")
    status, _, err = r.tool("extract", "--quiet", "long.ab", "out", cwd=d)
    check(status == 0, f"extract: status {status}: {err}")
    check(tree_of(os.path.join(d, "out")).get(LONG_NAME) == b"deep\n", "the long path was not extracted")


def case_long_paths_package(r, d):
    src = os.path.join(d, "src")
    write_tree(src, {"apps/com.example.deep/_manifest": b"1\ncom.example.deep\n",
                     LONG_NAME: b"deep\n"})
    check(len(os.path.join(src, LONG_NAME)) > 300, "the path is not long enough")
    status, _, err = r.tool("package", "--quiet", "src", "long.ab", cwd=d)
    check(status == 0, f"package: status {status}: {err}")
    with open(os.path.join(d, "long.ab"), "rb") as fh:
        stored = read_backup(fh.read())
    check(stored.get(LONG_NAME) == b"deep\n", f"backup lacks the long name: {sorted(stored)}")


def case_reserved_names(r, d):
    refused = ["apps/x/f/CON", "apps/x/f/aux.txt", "apps/x/f/com1", "apps/x/f/dots...",
               "apps/x/f/space ", "apps/x/dot./f"]
    kept = {"apps/x/_manifest": b"1\nx\n", "apps/x/f/console": b"kept\n",
            "apps/x/f/a.b.c": b"kept too\n"}
    entries = list(kept.items()) + [(n, b"refused\n") for n in refused]
    with open(os.path.join(d, "reserved.ab"), "wb") as fh:
        fh.write(make_backup(entries))
    status, _, err = r.tool("extract", "--quiet", "reserved.ab", "out", cwd=d)
    # Refused as unsafe (7), in one line that names the first of them; the
    # other entries are written.
    check(status == 7, f"status {status}: {err}")
    lines = err.splitlines()
    check(len(lines) == 1 and lines[0].startswith("quorvex: ") and "CON" in lines[0],
          f"not one line naming CON: {err}")
    got = tree_of(os.path.join(d, "out"))
    for name, data in kept.items():
        check(got.get(name) == data, f"{name!r} not extracted: {sorted(got)}")
    files = {n for n, v in got.items() if v is not None}
    check(files == set(kept), f"other files were made: {sorted(files - set(kept))}")
    check(not any(n.endswith("dot") or n.endswith("dot.") for n in got), f"a folder dot(.): {sorted(got)}")


def case_force_replaces(r, d):
    write_tree(os.path.join(d, "src"), {"apps/x/_manifest": b"new\n"})
    target = os.path.join(d, "out.ab")
    old = make_backup([("apps/x/_manifest", b"old\n")])
    with open(target, "wb") as fh:
        fh.write(old)
    status, _, err = r.tool("package", "--quiet", "src", "out.ab", cwd=d)
    check(status == 1, f"without --force: status {status}: {err}")
    check("quorvex: " in err and "--force" in err, f"no message about --force: {err}")
    with open(target, "rb") as fh:
        check(fh.read() == old, "the existing backup changed without --force")
    status, _, err = r.tool("package", "--quiet", "--force", "src", "out.ab", cwd=d)
    check(status == 0, f"with --force: status {status}: {err}")
    with open(target, "rb") as fh:
        check(read_backup(fh.read()).get("apps/x/_manifest") == b"new\n", "not replaced")
    leftovers = sorted(set(os.listdir(d)) - {"src", "out.ab"})
    check(not leftovers, f"files left beside the backup: {leftovers}")


def case_pipes(r, d):
    tree = {"apps/x/_manifest": b"1\n", "apps/x/f/bin": bytes(range(256)) * 64 + b"\r\n\x1a\n"}
    backup = make_backup(list(tree.items()))
    tar = make_tar(list(tree.items()))
    status, out, err = r.tool("unwrap", "--quiet", "-", "-", cwd=d, input_bytes=backup)
    check(status == 0, f"unwrap - -: status {status}: {err}")
    check(out == tar, f"unwrap gave {len(out)} bytes, not the {len(tar)} of the tar")
    status, out, err = r.tool("wrap", "--quiet", "-", "-", cwd=d, input_bytes=tar)
    check(status == 0, f"wrap - -: status {status}: {err}")
    check(read_backup(out) == tree, "wrap's backup on standard output reads back otherwise")
    status, _, err = r.tool("extract", "--quiet", "-", "out", cwd=d, input_bytes=backup)
    check(status == 0, f"extract -: status {status}: {err}")
    check(tree_of(os.path.join(d, "out")).get("apps/x/f/bin") == tree["apps/x/f/bin"],
          "extract from standard input wrote other bytes")


def case_inputs_protected(r, d):
    # The backup being read through standard input is never an output: not
    # split over, not replaced by an entry of its own name. The redirection
    # is cmd's, so that standard input is a Windows file handle (one that
    # Wine hands over from a Unix descriptor tells nothing of its file).
    tree = {"apps/x/_manifest": b"1\n", "apps/x/f/a": b"a\n", "x.ab": b"an entry\n"}
    backup = make_backup(list(tree.items()))
    os.makedirs(os.path.join(d, "D"))
    path = os.path.join(d, "D", "x.ab")
    with open(path, "wb") as fh:
        fh.write(backup)
    shutil.copy(r.exe, d)
    shutil.copy(os.path.join(os.path.dirname(r.exe), "Quorvex.dll"), d)

    def redirected(command):
        run = subprocess.run([r.wine, "cmd", "/c", command], cwd=d, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=300)
        return run.returncode, run.stderr.decode("utf-8", "replace")
    status, err = redirected("quorvex.exe extract --quiet - D < D\\x.ab")
    check(status == 7 and "it is the backup being read" in err,
          f"extract - D < D\\x.ab: status {status}: {err}")
    with open(path, "rb") as fh:
        check(fh.read() == backup, "the backup being read was replaced")
    status, err = redirected("quorvex.exe split --quiet - D < D\\x.ab")
    check(status == 2 and "it is the backup being split" in err,
          f"split - D < D\\x.ab: status {status}: {err}")
    with open(path, "rb") as fh:
        check(fh.read() == backup, "split wrote over its own input")


def case_ctrl_break(r, d):
    # A backup large enough that the extraction is still running when the
    # event comes: random bytes do not compress.
    blob = os.urandom(1 << 20)
    entries = [(f"apps/x/f/{i:04d}", blob) for i in range(256)]
    with open(os.path.join(d, "big.ab"), "wb") as fh:
        fh.write(HEADER.replace(b"\n1\nnone", b"\n0\nnone") + make_tar(entries))
    run = subprocess.run([r.wine, r.ctrl_host, r.exe, "extract", "--quiet", "big.ab", "out"],
                         cwd=d, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    text = run.stdout.decode("utf-8", "replace")
    check(run.returncode == 0, f"ctrl host: status {run.returncode}: {text}")
    check("ctrl host: tool status 130" in text, f"the tool did not end as interrupted: {text}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--wine", default="wine")
    parser.add_argument("--ctrl-host")
    args = parser.parse_args()
    r = Runner(args)
    os.makedirs(r.work, exist_ok=True)
    cases = [
        ("unicode_names", case_unicode_names, None),
        ("long_paths_extract", case_long_paths_extract, None),
        # The walk of the folder being packaged opens its folders by plain
        # paths (std::filesystem::directory_iterator), which Windows limits
        # to 260 characters.
        ("long_paths_package", case_long_paths_package, None),
        ("inputs_protected", case_inputs_protected, None),
        ("reserved_names", case_reserved_names, None),
        ("force_replaces", case_force_replaces, None),
        ("pipes", case_pipes, None),
    ]
    if r.ctrl_host:
        # Wine 8 delivers no console control event, with or without a
        # terminal: GenerateConsoleCtrlEvent to a process group fails with an
        # invalid handle, and CTRL_C_EVENT to the whole console succeeds but
        # runs no handler. On Windows the case runs as written.
        cases.append(("ctrl_break", case_ctrl_break,
                      "Wine delivers no console control events"))
    for name, fn, known in cases:
        r.case(name, lambda d, fn=fn: fn(r, d), known)
    if r.failures:
        print(f"cli windows cases: {len(r.failures)} failed: {' '.join(r.failures)}")
        return 1
    print(f"cli windows cases: all {len(cases)} passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
