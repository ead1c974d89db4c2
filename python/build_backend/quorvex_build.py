"""The package's own build backend (PEP 517), with the standard library only,
so that ``pip install ./python`` needs nothing from an index: no
setuptools, no wheel.

The metadata is pyproject.toml's [project] table (PEP 621), read with
tomllib where Python has it (3.11 on) and otherwise by the small reader
below, which takes the subset that file is written in (strings, arrays of
strings, one key per line).

Config settings (``pip install --config-settings KEY=VALUE``, or the
dictionary given to build_wheel):
  library  a libQuorvex.so.1 to carry inside the package, or a folder that
           holds it and the shared libraries it needs from outside the
           system's base (they go into quorvex/_libs/): the wheel is then a
           platform wheel (py3-none-<platform>) that needs no library
           installed; the binding loads its own copy first.
"""
import base64
import hashlib
import io
import os
import re
import stat
import sys
import sysconfig
import tarfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "quorvex"
# Files of the sdist besides the package.
SDIST_FILES = ["pyproject.toml", "README.md", "build_backend/quorvex_build.py"]
SDIST_TREES = ["tests", "examples"]
# Timestamps of the archives' members (reproducible builds).
EPOCH = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))


# ------------------------------------------------------------------ metadata

def _toml_value(text):
    text = text.strip()
    if text.startswith('"'):
        return _toml_string(text)
    if text.startswith("["):
        inner = text[1:text.rindex("]")]
        return [_toml_string(part.strip()) for part in re.findall(r'"(?:[^"\\]|\\.)*"', inner)]
    if text in ("true", "false"):
        return text == "true"
    return int(text)


def _toml_string(text):
    match = re.match(r'"((?:[^"\\]|\\.)*)"', text)
    if not match:
        raise ValueError("pyproject.toml: a value this reader does not take: %s" % text)
    return re.sub(r"\\(.)", r"\1", match.group(1))


def _read_pyproject():
    path = os.path.join(ROOT, "pyproject.toml")
    try:
        import tomllib  # Python 3.11 on
        with open(path, "rb") as f:
            return tomllib.load(f)
    except ImportError:
        pass
    tables = {}
    current = tables
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split(" #", 1)[0].strip()
            if not line or line.startswith("#"):
                continue
            header = re.match(r"^\[([\w.-]+)\]$", line)
            if header:
                current = tables
                for part in header.group(1).split("."):
                    current = current.setdefault(part, {})
                continue
            key, _, value = line.partition("=")
            current[key.strip().strip('"')] = _toml_value(value)
    return tables


def _project():
    return _read_pyproject()["project"]


def _dist_name():
    return re.sub(r"[-_.]+", "_", _project()["name"]).lower()


def _metadata():
    p = _project()
    lines = ["Metadata-Version: 2.1", "Name: %s" % p["name"], "Version: %s" % p["version"]]
    if "description" in p:
        lines.append("Summary: %s" % p["description"])
    if "requires-python" in p:
        lines.append("Requires-Python: %s" % p["requires-python"])
    license_ = p.get("license", {})
    if isinstance(license_, dict) and "text" in license_:
        lines.append("License: %s" % license_["text"])
    for classifier in p.get("classifiers", []):
        lines.append("Classifier: %s" % classifier)
    for label, url in sorted(p.get("urls", {}).items()):
        lines.append("Project-URL: %s, %s" % (label, url))
    body = ""
    readme = p.get("readme")
    if readme:
        with open(os.path.join(ROOT, readme), encoding="utf-8") as f:
            body = f.read()
        lines.append("Description-Content-Type: text/markdown")
    return ("\n".join(lines) + "\n\n" + body).encode("utf-8")


# ------------------------------------------------------------------ wheels

def _platform_tag():
    return re.sub(r"[-.]", "_", sysconfig.get_platform())


def _package_files():
    """(archive name, path) of every file of the package."""
    base = os.path.join(ROOT, PACKAGE)
    found = []
    for folder, dirs, files in os.walk(base):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(files):
            if name.endswith((".pyc", ".pyo")) or name.startswith("libQuorvex"):
                continue
            path = os.path.join(folder, name)
            found.append((os.path.relpath(path, ROOT).replace(os.sep, "/"), path))
    return found


class _Wheel:
    def __init__(self, path):
        self.zip = zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED)
        self.record = []

    def add(self, name, data, mode=0o644):
        info = zipfile.ZipInfo(name, time.gmtime(EPOCH)[:6])
        info.external_attr = (stat.S_IFREG | mode) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        self.zip.writestr(info, data)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
        self.record.append("%s,sha256=%s,%d" % (name, digest.decode("ascii"), len(data)))

    def close(self, record_name):
        self.record.append("%s,," % record_name)
        info = zipfile.ZipInfo(record_name, time.gmtime(EPOCH)[:6])
        info.external_attr = (stat.S_IFREG | 0o644) << 16
        self.zip.writestr(info, ("\n".join(self.record) + "\n").encode("utf-8"))
        self.zip.close()


def _dist_info(version):
    return "%s-%s.dist-info" % (_dist_name(), version)


def _wheel_text(tag):
    return ("Wheel-Version: 1.0\nGenerator: quorvex_build\nRoot-Is-Purelib: %s\nTag: %s\n" %
            ("true" if tag.endswith("none-any") else "false", tag)).encode("ascii")


def _write_dist_info(add, tag):
    info = _dist_info(_project()["version"])
    add(info + "/METADATA", _metadata())
    add(info + "/WHEEL", _wheel_text(tag))
    add(info + "/top_level.txt", (PACKAGE + "\n").encode("ascii"))
    return info


def _library(config_settings):
    library = (config_settings or {}).get("library") or os.environ.get("QUORVEX_WHEEL_LIBRARY")
    if library and not os.path.exists(library):
        raise FileNotFoundError("the library to carry is not there: %s" % library)
    return library


def _carried(library):
    """(archive name, path) of the shared libraries the wheel carries."""
    if not library:
        return []
    if os.path.isfile(library):
        return [(PACKAGE + "/libQuorvex.so.1", library)]
    carried = []
    for name in sorted(os.listdir(library)):
        path = os.path.join(library, name)
        if name == "libQuorvex.so.1":
            carried.append((PACKAGE + "/" + name, path))
        elif os.path.isfile(path):
            carried.append((PACKAGE + "/_libs/" + name, path))
    if not any(n == PACKAGE + "/libQuorvex.so.1" for n, _ in carried):
        raise FileNotFoundError("no libQuorvex.so.1 in %s" % library)
    return carried


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    library = _library(config_settings)
    tag = "py3-none-" + _platform_tag() if library else "py3-none-any"
    info = _dist_info(_project()["version"])

    def add(name, data):
        path = os.path.join(metadata_directory, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    _write_dist_info(add, tag)
    return info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    library = _library(config_settings)
    tag = "py3-none-" + _platform_tag() if library else "py3-none-any"
    name = "%s-%s-%s.whl" % (_dist_name(), _project()["version"], tag)
    os.makedirs(wheel_directory, exist_ok=True)
    wheel = _Wheel(os.path.join(wheel_directory, name))
    try:
        for archive_name, path in _package_files():
            with open(path, "rb") as f:
                wheel.add(archive_name, f.read())
        for archive_name, path in _carried(library):
            with open(path, "rb") as f:
                wheel.add(archive_name, f.read(), 0o755)
        info = _write_dist_info(wheel.add, tag)
    finally:
        if wheel.zip.fp is not None:
            wheel.close(info + "/RECORD")
    return name


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """A wheel whose .pth file puts this folder on sys.path (PEP 660)."""
    tag = "py3-none-any"
    name = "%s-%s-%s.whl" % (_dist_name(), _project()["version"], tag)
    os.makedirs(wheel_directory, exist_ok=True)
    wheel = _Wheel(os.path.join(wheel_directory, name))
    wheel.add("__editable__.%s.pth" % _dist_name(), (ROOT + "\n").encode("utf-8"))
    info = _write_dist_info(wheel.add, tag)
    wheel.close(info + "/RECORD")
    return name


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
    return prepare_metadata_for_build_wheel(metadata_directory, {})


# ------------------------------------------------------------------ sdists

def build_sdist(sdist_directory, config_settings=None):
    p = _project()
    base = "%s-%s" % (_dist_name(), p["version"])
    name = base + ".tar.gz"
    os.makedirs(sdist_directory, exist_ok=True)
    files = [(n, path) for n, path in _package_files()]
    files += [(n, os.path.join(ROOT, n)) for n in SDIST_FILES]
    for tree in SDIST_TREES:
        for folder, dirs, names in os.walk(os.path.join(ROOT, tree)):
            dirs[:] = sorted(d for d in dirs if d != "__pycache__")
            for n in sorted(names):
                if not n.endswith((".pyc", ".pyo")):
                    path = os.path.join(folder, n)
                    files.append((os.path.relpath(path, ROOT).replace(os.sep, "/"), path))
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz",
                      format=tarfile.PAX_FORMAT) as tar:
        def add(archive_name, data, mode=0o644):
            info = tarfile.TarInfo(base + "/" + archive_name)
            info.size, info.mtime, info.mode = len(data), EPOCH, mode
            tar.addfile(info, io.BytesIO(data))
        for archive_name, path in files:
            with open(path, "rb") as f:
                add(archive_name, f.read())
        add("PKG-INFO", _metadata())
    return name


if __name__ == "__main__":
    # python3 quorvex_build.py wheel|sdist|metadata OUTDIR [LIBRARY]
    kind, out = sys.argv[1], sys.argv[2]
    settings = {"library": sys.argv[3]} if len(sys.argv) > 3 else {}
    build = {"wheel": build_wheel, "sdist": build_sdist,
             "metadata": prepare_metadata_for_build_wheel}[kind]
    os.makedirs(out, exist_ok=True)
    print(os.path.join(out, build(out, settings)))
