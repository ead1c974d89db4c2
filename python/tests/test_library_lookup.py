"""Where the binding looks for the library, on Windows and elsewhere."""
import os

from quorvex import _native


def lookup(environ, windows, found):
    asked = []

    def find_library(name):
        asked.append(name)
        return found

    return list(_native._candidates(environ=environ, package_dir=os.path.join("pkg", "quorvex"),
                                    windows=windows, find_library=find_library)), asked


def test_setting_alone_wins():
    for windows in (True, False):
        assert lookup({"QUORVEX_LIBRARY": "C:/x/Quorvex.dll"}, windows, "other") == \
            (["C:/x/Quorvex.dll"], [])


def test_windows_beside_the_package_then_the_search_path_then_the_bare_name():
    dll = os.path.join("pkg", "quorvex", "Quorvex.dll")
    assert lookup({}, True, r"C:\bin\Quorvex.dll") == \
        ([dll, r"C:\bin\Quorvex.dll", "Quorvex.dll"], ["Quorvex"])
    assert lookup({}, True, None) == ([dll, "Quorvex.dll"], ["Quorvex"])


def test_elsewhere_the_loaders_names_then_find_library():
    # (then the standard prefixes where the library is installed there)
    paths, asked = lookup({"QUORVEX_LIBRARY": ""}, False, "/opt/lib/libQuorvex.so.1")
    expected = list(_native._NAMES) + ["/opt/lib/libQuorvex.so.1"]
    assert paths[:len(expected)] == expected and asked == ["Quorvex"]
