#!/usr/bin/env python3
"""What Android's restore does with each entry of a backup, read without our code.

    restore_rules.py BACKUP [--password TEXT] [--not-installed]
    restore_rules.py --tar PATH|- --format-version N [--not-installed]

The backup is opened with backup_decode.py (header lines, PBKDF2, openssl,
zlib); --tar takes the plain tar archive instead, with the header's format
version. The archive is then read block by block the way Android's adb
restore reads it (frameworks/base, services/backup: TarBackupReader,
FullRestoreEngine.restoreOneFile; core: FullBackup.BackupScheme,
BackupAgent.onRestoreFile; packages/SharedStorageBackup: SharedStorageAgent),
each rule below naming the method it comes from. It assumes what a restore
needs from the device: every package with a good manifest is installed with
matching signatures (or, with --not-installed, is missing and must be
installed from its apk), and every agent takes its data.

One JSON object a line:
  {"index", "offset", "verdict", "package", "domain", "path", "type", "size", "reason"}
for each entry, verdict "restored", "dropped", "corrupted" (restored, but
not as it was archived) or "fatal" (the restore stops there, nothing after
it is read); then one {"summary": "package", ...} per package in order of
appearance; then {"result": "restores" | "drops" | "stops", ...}: "drops"
when any entry was dropped or corrupted.

Exit status: 0 when it could tell (whatever the verdicts), 2 when the input
could not be read.
"""

import argparse
import json
import os
import posixpath
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import backup_decode  # noqa: E402

# UserBackupManagerService / FullBackup constants.
SHARED_PACKAGE = "com.android.sharedstoragebackup"
MANIFEST = "_manifest"
METADATA = "_meta"
MANIFEST_VERSION = 1
WIDGET_TOKEN = 0x01FFED01
NEWEST_FORMAT = 5
# FullBackup.BackupScheme.tokenToDirectoryPath: the domains an app's agent
# maps to a folder; anything else maps to none and BackupAgent.onRestoreFile
# skips the data.
AGENT_DOMAINS = {"f", "db", "r", "sp", "c", "nb",
                 "d_f", "d_db", "d_r", "d_sp", "d_c", "d_nb", "ef"}
APK, OBB, KEY_VALUE = "a", "obb", "k"


class Fatal(Exception):
    """The restore stops: an IOException out of restoreOneFile (the engine
    sets TRANSPORT_FAILURE and stops) or an unchecked exception (the restore
    thread dies)."""


class Stream:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def read(self, count):
        # InputStream.read through readExactly: short only at the end.
        chunk = self.data[self.at:self.at + count]
        self.at += len(chunk)
        return chunk


def extract_radix(data, offset, length, radix):
    # TarBackupReader.extractRadix: digits until NUL or space; anything else
    # (a base-256 field's 0x80 or 0xFF, a sign) throws.
    value = 0
    for b in data[offset:offset + length]:
        if b == 0 or b == 0x20:
            break
        if b < 0x30 or b > 0x30 + radix - 1:
            raise Fatal("invalid number in header: byte 0x%02x for radix %d" % (b, radix))
        value = radix * value + (b - 0x30)
    return value


def extract_string(data, offset, length):
    # TarBackupReader.extractString: up to the first NUL, decoded as
    # US-ASCII, so every byte of 0x80 or more becomes U+FFFD.
    raw = data[offset:offset + length].split(b"\0", 1)[0]
    return raw.decode("ascii", errors="replace"), raw


def java_int(text):
    # Integer.parseInt: an optional sign and decimal digits, in 32 bits.
    if not re.fullmatch(r"[+-]?[0-9]+", text):
        raise ValueError(text)
    value = int(text)
    if not -2**31 <= value < 2**31:
        raise ValueError(text)
    return value


def java_long(text):
    if not re.fullmatch(r"[+-]?[0-9]+", text):
        raise ValueError(text)
    value = int(text)
    if not -2**63 <= value < 2**63:
        raise ValueError(text)
    return value


def read_tar_header(stream):
    # TarBackupReader.readTarHeader: nothing left is a clean end, a partial
    # block throws.
    block = stream.read(512)
    if len(block) == 0:
        return None
    if len(block) < 512:
        raise Fatal("unable to read a full header block")
    return block


def read_pax_extended_header(stream, info):
    # TarBackupReader.readPaxExtendedHeader.
    if info["size"] > 32 * 1024:
        raise Fatal("pax header of %d bytes (more than 32 KiB)" % info["size"])
    blocks = (info["size"] + 511) >> 9
    data = stream.read(blocks * 512)
    if len(data) < blocks * 512:
        raise Fatal("unable to read the full pax header")
    content = info["size"]
    offset = 0
    records = {}
    try:
        while True:
            eol = offset + 1
            while eol < content and data[eol] != 0x20:
                eol += 1
            if eol >= content:
                raise Fatal("invalid pax data")
            line_length = extract_radix(data, offset, eol - offset, 10)
            key = eol + 1
            eol = offset + line_length - 1
            value = key + 1
            while data[value] != 0x3D and value <= eol:
                value += 1
            if value > eol:
                raise Fatal("invalid pax declaration")
            key_text = data[key:value].decode("utf-8", errors="replace")
            if eol - value - 1 < 0:
                raise Fatal("pax record shorter than its key")
            value_text = data[value + 1:eol].decode("utf-8", errors="replace")
            # Only path and size are taken; every other record is ignored.
            if key_text == "path":
                info["path"] = value_text
                records["path"] = True
            elif key_text == "size":
                try:
                    info["size"] = java_long(value_text)
                except ValueError:
                    raise Fatal("pax size %r is not a number" % value_text)
                records["size"] = True
            offset += line_length
            if not offset < content:
                break
    except IndexError:
        raise Fatal("pax record runs past the header's data")
    return records


def read_tar_headers(stream):
    """TarBackupReader.readTarHeaders. Returns None at the end of the
    archive, else the entry as Android sees it plus what the archive meant
    (to tell a corrupted entry)."""
    offset = stream.at
    block = read_tar_header(stream)
    if block is None:
        return None
    info = {"offset": offset}
    # Size, mtime and mode come from the first block only: after a pax
    # header the next block gives nothing but its typeflag.
    info["size"] = extract_radix(block, 124, 12, 8)
    info["mtime"] = extract_radix(block, 136, 12, 8)
    info["mode"] = extract_radix(block, 100, 8, 8)
    prefix, raw_prefix = extract_string(block, 345, 155)
    name, raw_name = extract_string(block, 0, 100)
    path = prefix
    if name:
        if path:
            path += "/"
        path += name
    info["path"] = path
    raw_path = raw_prefix + (b"/" if raw_prefix and raw_name else b"") + raw_name
    problems = []
    type_char = block[156]
    pax = None
    if type_char == ord("x"):
        pax = read_pax_extended_header(stream, info)
        real = read_tar_header(stream)
        if real is None:
            raise Fatal("bad or missing header after the pax header")
        type_char = real[156]
        # What the archive meant: the header after the pax entry.
        if not pax.get("size"):
            try:
                meant = extract_radix(real, 124, 12, 8)
            except Fatal:
                meant = None
            if meant is not None and meant != info["size"] and type_char == ord("0"):
                problems.append("pax header without a size record: the size is the pax "
                                "header's own length, %d, not %d" % (info["size"], meant))
        try:
            real_mode = extract_radix(real, 100, 8, 8)
            real_mtime = extract_radix(real, 136, 12, 8)
        except Fatal:
            real_mode, real_mtime = None, None
        if real_mode is not None and (real_mode & 0o700) != (info["mode"] & 0o700):
            problems.append("mode 0%o taken from the pax header, not 0%o"
                            % (info["mode"] & 0o700, real_mode & 0o700))
        if real_mtime is not None and real_mtime != info["mtime"]:
            problems.append("mtime %d taken from the pax header, not %d"
                            % (info["mtime"], real_mtime))
        if not pax.get("path"):
            real_prefix, _ = extract_string(real, 345, 155)
            real_name, _ = extract_string(real, 0, 100)
            meant_path = real_prefix + ("/" if real_prefix and real_name else "") + real_name
            if meant_path != info["path"]:
                problems.append("pax header without a path record: the name is the pax "
                                "header's own, %s, not %s" % (info["path"], meant_path))
            if any(b >= 0x80 for b in raw_path):
                problems.append("name bytes of 0x80 or more read as US-ASCII")
    elif any(b >= 0x80 for b in raw_path):
        problems.append("name bytes of 0x80 or more read as US-ASCII (no pax path)")
    info["raw_name"] = info["path"]
    if type_char == ord("0"):
        info["type"] = "file"
    elif type_char == ord("5"):
        info["type"] = "folder"
        # A folder's size is taken as 0 whatever its header says.
        info["size"] = 0
    elif type_char == 0:
        # NUL typeflag: the end of the archive (a zero block, or anything
        # else with a NUL there).
        return None
    else:
        shown = chr(type_char) if 0x20 < type_char < 0x7F else "0x%02x" % type_char
        raise Fatal("unknown entity type %s" % shown, info)
    info["problems"] = problems
    # The semantic path: shared/..., apps/<pkg>/_manifest|_meta,
    # apps/<pkg>/<domain>/<path>; anything else has no package.
    path = info["path"]
    info["package"] = None
    info["domain"] = None
    if path.startswith("shared/"):
        info["path"] = path[len("shared/"):]
        info["package"] = SHARED_PACKAGE
        info["domain"] = "shared"
    elif path.startswith("apps/"):
        path = path[len("apps/"):]
        slash = path.find("/")
        if slash < 0:
            raise Fatal("illegal semantic path in %s" % path, info)
        info["package"] = path[:slash]
        path = path[slash + 1:]
        if path != MANIFEST and path != METADATA:
            slash = path.find("/")
            if slash < 0:
                raise Fatal("illegal semantic path in non-manifest %s" % path, info)
            info["domain"] = path[:slash]
            path = path[slash + 1:]
        info["path"] = path
    return info


def skip_tar_padding(stream, size):
    # TarBackupReader.skipTarPadding: a short padding throws.
    partial = (size + 512) % 512
    if partial > 0:
        needed = 512 - partial
        if len(stream.read(needed)) != needed:
            raise Fatal("unexpected end of data in padding")


def extract_line(buffer, offset):
    # TarBackupReader.extractLine: throws only when nothing is left.
    if offset >= len(buffer):
        raise Fatal("incomplete data")
    end = buffer.find(b"\n", offset)
    if end < 0:
        end = len(buffer)
    return buffer[offset:end].decode("utf-8", errors="replace"), end + 1


def read_app_manifest(stream, info):
    """TarBackupReader.readAppManifestAndReturnSignatures, then
    chooseRestorePolicy. Returns (accepted, why, has_apk)."""
    if info["size"] > 64 * 1024:
        raise Fatal("manifest of %d bytes (more than 64 KiB)" % info["size"])
    buffer = stream.read(info["size"])
    if len(buffer) != info["size"]:
        raise Fatal("unexpected end of data in the manifest")
    at = 0
    try:
        line, at = extract_line(buffer, at)
        if java_int(line) != MANIFEST_VERSION:
            return False, "manifest version %s is not %d" % (line, MANIFEST_VERSION), False
        line, at = extract_line(buffer, at)
        if line != info["package"]:
            return False, "manifest names package %s" % line, False
        line, at = extract_line(buffer, at)
        java_int(line)  # app version
        line, at = extract_line(buffer, at)
        java_int(line)  # platform version
        line, at = extract_line(buffer, at)  # installer
        line, at = extract_line(buffer, at)
        has_apk = line == "1"
        line, at = extract_line(buffer, at)
        signatures = java_int(line)
        if signatures <= 0:
            # No signatures: chooseRestorePolicy refuses the package.
            return False, "manifest has no signature", has_apk
        for _ in range(signatures):
            line, at = extract_line(buffer, at)
            # new Signature(hex): an odd length or a non-hex digit throws
            # IllegalArgumentException, taken as a corrupt manifest.
            if len(line) % 2 or not re.fullmatch(r"[0-9A-Fa-f]*", line):
                return False, "manifest signature is not hexadecimal", has_apk
    except ValueError:
        return False, "corrupt manifest (a number does not parse)", False
    return True, None, has_apk


def read_metadata(stream, info):
    # TarBackupReader.readMetadata: the widget blob. Its number parse is not
    # caught, so a bad version line stops the restore.
    if info["size"] > 64 * 1024:
        raise Fatal("metadata of %d bytes (more than 64 KiB)" % info["size"])
    buffer = stream.read(info["size"])
    if len(buffer) != info["size"]:
        raise Fatal("unexpected end of data in widget data")
    line, at = extract_line(buffer, 0)
    try:
        version = java_int(line)
    except ValueError:
        raise Fatal("metadata version %r is not a number" % line)
    if version != MANIFEST_VERSION:
        return
    line, at = extract_line(buffer, at)
    if line != info["package"]:
        return
    while at < len(buffer):
        if at + 8 > len(buffer):
            raise Fatal("widget metadata ends inside a record header")
        token = int.from_bytes(buffer[at:at + 4], "big", signed=True)
        size = int.from_bytes(buffer[at + 4:at + 8], "big", signed=True)
        at += 8
        if size > 64 * 1024:
            raise Fatal("widget datum %x of %d bytes" % (token & 0xFFFFFFFF, size))
        if token == WIDGET_TOKEN:
            at += max(0, min(size, len(buffer) - at))
        else:
            # DataInputStream.skipBytes skips what there is.
            at += max(0, min(size, len(buffer) - at))


def agent_verdict(info):
    """BackupAgent.onRestoreFile / SharedStorageAgent.onRestoreFile: whether
    the package's agent writes the data, or None with why not."""
    domain, path = info["domain"], info["path"]
    if info["package"] == SHARED_PACKAGE and domain == "shared":
        # SharedStorageAgent.onRestoreFile: "<volume number>/<path>".
        slash = path.find("/")
        if slash <= 0:
            return "shared storage path without a volume number"
        try:
            java_int(path[:slash])
        except ValueError:
            return "shared storage volume %r is not a number" % path[:slash]
        return None
    if domain not in AGENT_DOMAINS:
        # tokenToDirectoryPath gives no folder.
        return "unknown domain %s" % domain
    # The canonical path must lie inside the domain's folder (not be it).
    base = "/base"
    out = posixpath.normpath(base + "/" + path)
    if not out.startswith(base + "/"):
        return "the path is the domain's own folder or lies outside it"
    return None


def format_needed(info):
    # Format versions by what they added (what a device of that format
    # writes and understands): _meta from 3, the d_ domains from 4, key-value
    # data from 5. A file that claims an older format is meant for a device
    # that does not restore these.
    if info["path"] == METADATA and info["domain"] is None:
        return 3, "widget metadata"
    domain = info["domain"] or ""
    if domain.startswith("d_"):
        return 4, "device-protected domains"
    if domain == KEY_VALUE:
        return 5, "key-value data"
    return None, None


class Restore:
    def __init__(self, tar_bytes, version, installed=True):
        self.stream = Stream(tar_bytes)
        self.version = version
        self.installed = installed
        self.policies = {}  # FullRestoreEngine.mPackagePolicies
        self.why_ignored = {}
        self.summaries = {}
        self.order = []
        self.verdicts = []
        self.fatal = None

    def summary(self, package):
        if package not in self.summaries:
            self.summaries[package] = {"summary": "package", "package": package,
                                       "restored": 0, "dropped": 0, "corrupted": 0,
                                       "manifest": False, "apk_first": False,
                                       "data_seen": False}
            self.order.append(package)
        return self.summaries[package]

    def emit(self, info, verdict, reason=None):
        entry = {"index": len(self.verdicts), "offset": info.get("offset"),
                 "verdict": verdict, "package": info.get("package"),
                 "domain": info.get("domain"), "path": info.get("path"),
                 "type": info.get("type"), "size": info.get("size"), "reason": reason}
        self.verdicts.append(entry)
        if info.get("package") is not None and verdict != "fatal":
            self.summary(info["package"])[verdict] += 1

    def consume(self, info, delivered):
        if delivered:
            # The data goes to the agent: a short read just ends the copy,
            # the padding after it must be there.
            self.stream.read(info["size"])
            skip_tar_padding(self.stream, info["size"])
        else:
            self.stream.read((info["size"] + 511) & ~511)

    def run(self):
        if self.version > NEWEST_FORMAT:
            # PerformAdbRestoreTask.parseBackupFileHeaderAndReturnTarStream.
            self.fatal = "format version %d is newer than the device's %d" % (
                self.version, NEWEST_FORMAT)
            self.verdicts.append({"index": 0, "offset": 0, "verdict": "fatal",
                                  "package": None, "domain": None, "path": None,
                                  "type": None, "size": None, "reason": self.fatal})
            return
        while True:
            info = {"offset": self.stream.at}
            try:
                got = read_tar_headers(self.stream)
                if got is None:
                    return
                info = got
                self.one_file(info)
            except Fatal as e:
                if len(e.args) > 1 and isinstance(e.args[1], dict):
                    info = e.args[1]
                self.fatal = e.args[0]
                self.emit(info, "fatal", self.fatal)
                return

    def one_file(self, info):
        # FullRestoreEngine.restoreOneFile.
        package = info["package"]
        if package is None:
            # pkg.equals(...) on a null package name: the restore thread dies.
            raise Fatal("entry outside apps/ and shared/ (no package): %s" % info["raw_name"])
        summary = self.summary(package)
        if package not in self.policies:
            self.policies[package] = "IGNORE"
            if package == SHARED_PACKAGE:
                # PerformAdbRestoreTask.run marks shared storage ACCEPT in a
                # map of its own; the engine's starts every package at IGNORE
                # and no manifest is written for shared storage.
                self.why_ignored[package] = ("shared storage: current Android's adb restore "
                                             "ignores it (no manifest for %s)" % SHARED_PACKAGE)
            else:
                self.why_ignored[package] = "data before the package's _manifest"
        if info["path"] == MANIFEST:
            # Any apps/<pkg>/<domain>/_manifest as well as apps/<pkg>/_manifest.
            accepted, why, has_apk = read_app_manifest(self.stream, info)
            skip_tar_padding(self.stream, info["size"])
            summary["manifest"] = True
            if accepted:
                self.policies[package] = "ACCEPT" if self.installed else (
                    "ACCEPT_IF_APK" if has_apk else "IGNORE")
                if not self.installed and not has_apk:
                    self.why_ignored[package] = "not installed and the manifest has no apk"
            else:
                self.policies[package] = "IGNORE"
                self.why_ignored[package] = why
            self.emit(info, "restored" if accepted else "dropped",
                      None if accepted else why)
            return
        if info["path"] == METADATA:
            read_metadata(self.stream, info)
            skip_tar_padding(self.stream, info["size"])
            self.finish(info, None)
            return
        policy = self.policies[package]
        first_data = not summary["data_seen"]
        summary["data_seen"] = True
        if first_data and info["domain"] == APK:
            summary["apk_first"] = True
        if policy == "IGNORE":
            self.consume(info, False)
            self.emit(info, "dropped", self.why_ignored.get(package))
            return
        if policy == "ACCEPT_IF_APK":
            if info["domain"] == APK:
                # The apk is installed (assumed to succeed); the package
                # becomes ACCEPT.
                self.policies[package] = "ACCEPT"
                self.consume(info, True)
                self.emit(info, "restored", "installs the app")
                return
            self.policies[package] = "IGNORE"
            self.why_ignored[package] = "not installed and the apk is not its first data entry"
            self.consume(info, False)
            self.emit(info, "dropped", self.why_ignored[package])
            return
        # ACCEPT.
        domain, path = info["domain"], info["path"]
        reason = None
        if domain == APK:
            # Installed already: the apk is skipped. It is the restore's own
            # entry, not data lost.
            self.consume(info, False)
            self.finish(info, None, skipped_apk=True)
            return
        if domain == "c":
            reason = "cache domain (isRestorableFile)"
        elif domain == "r" and path.startswith("no_backup/"):
            reason = "r/no_backup/ (isRestorableFile)"
        elif ".." in path or "//" in path:
            reason = "path with .. or // (isCanonicalFilePath)"
        elif domain not in (OBB, KEY_VALUE):
            reason = agent_verdict(info)
        if reason is not None:
            self.consume(info, False)
            self.emit(info, "dropped", reason)
            return
        self.consume(info, True)
        self.finish(info, None)

    def finish(self, info, reason, skipped_apk=False):
        needed, what = format_needed(info)
        if needed is not None and self.version < needed:
            self.emit(info, "dropped", "%s need format %d; the header says %d"
                      % (what, needed, self.version))
            return
        if info.get("problems"):
            self.emit(info, "corrupted", "; ".join(info["problems"]))
            return
        self.emit(info, "restored",
                  "the apk: installs the app where it is missing" if skipped_apk else reason)

    def report(self):
        lines = list(self.verdicts)
        for package in self.order:
            summary = dict(self.summaries[package])
            summary.pop("data_seen")
            lines.append(summary)
        drops = any(v["verdict"] in ("dropped", "corrupted") for v in self.verdicts)
        result = "stops" if self.fatal else ("drops" if drops else "restores")
        lines.append({"result": result, "entries": len(self.verdicts), "fatal": self.fatal,
                      "format_version": self.version})
        return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("backup", nargs="?")
    parser.add_argument("--password")
    parser.add_argument("--tar")
    parser.add_argument("--format-version", type=int)
    parser.add_argument("--not-installed", action="store_true")
    args = parser.parse_args()
    if args.tar is not None:
        if args.format_version is None:
            parser.error("--tar needs --format-version")
        if args.tar == "-":
            tar_bytes = sys.stdin.buffer.read()
        else:
            with open(args.tar, "rb") as f:
                tar_bytes = f.read()
        version = args.format_version
    elif args.backup:
        with open(args.backup, "rb") as f:
            data = f.read()
        version, tar_bytes = backup_decode.decode(data, args.password)
    else:
        parser.error("a backup or --tar")
    restore = Restore(tar_bytes, version, installed=not args.not_installed)
    restore.run()
    for line in restore.report():
        print(json.dumps(line, ensure_ascii=False))


if __name__ == "__main__":
    main()
