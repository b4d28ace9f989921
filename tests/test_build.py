"""The build: one version and one set of numeric flags everywhere, and the
backend's choice of compiler (a system compiler that takes every flag, else
zig's clang fetched as a build requirement), checked with stand-in compilers."""

import importlib.metadata
import re
import shlex
import subprocess
import sys
import types
from pathlib import Path

import pytest

import _vandrel_native as vn
import vandrel

BACKEND = Path(__file__).resolve().parent.parent / "build_backend"
sys.path.insert(0, str(BACKEND))
import compiler_choice  # noqa: E402


def test_one_version_everywhere():
    assert vandrel.__version__ == vn.__version__ == vn.build_info()["version"]
    assert importlib.metadata.version("vandrel-native") == vn.__version__


def test_backend_probes_with_the_flags_the_module_reports():
    assert " ".join(compiler_choice.numeric_flags()) == vn.build_info()["numeric_flags"]


# Stand-ins: "old-gcc" refuses -fexcess-precision=standard as GCC 12 does; the
# others take every flag. --version tells clang from GCC.
STAND_INS = {"old-gcc": "g++ (Debian 12.2.0-14) 12.2.0", "gcc": "g++ (GCC) 14.2.0", "clang": "clang version 19.1.7"}


def stand_in(path: Path, kind: str) -> None:
    refuses = "-fexcess-precision=standard" if kind == "old-gcc" else "-never-refused"
    path.write_text(f'#!/bin/sh\n[ "$1" = --version ] && echo "{STAND_INS[kind]}" && exit 0\n'
                    f'for a in "$@"; do [ "$a" = {refuses} ] && exit 1; done\nexit 0\n')
    path.chmod(0o755)


@pytest.fixture
def compilers(tmp_path, monkeypatch):
    """Puts stand-in compilers, named as given, alone on PATH."""
    def install(cxx=None, **names):
        for name, kind in names.items():
            stand_in(tmp_path / name.replace("_", "+"), kind)
        monkeypatch.setenv("PATH", str(tmp_path))
        if cxx is None:
            monkeypatch.delenv("CXX", raising=False)
        else:
            monkeypatch.setenv("CXX", cxx)
        return tmp_path
    return install


@pytest.mark.parametrize(
    "cxx, names, clang_only, chosen",
    [
        (None, {"c__": "gcc", "clang__-19": "clang"}, False, "c++"),
        (None, {"c__": "old-gcc", "g__-14": "gcc", "clang__-19": "clang"}, False, "clang++-19"),
        (None, {"c__": "old-gcc", "g__-13": "gcc"}, False, "g++-13"),
        ("mycxx", {"mycxx": "gcc", "clang__-19": "clang"}, False, "mycxx"),
        ("mycxx", {"mycxx": "old-gcc", "clang__": "clang"}, False, "clang++"),
        (None, {"c__": "old-gcc", "g__": "old-gcc"}, False, None),
        (None, {"c__": "gcc", "g__-14": "gcc"}, True, None),
        (None, {"c__": "gcc", "clang__-16": "clang"}, True, "clang++-16"),
    ],
)
def test_system_compiler_takes_every_flag(compilers, cxx, names, clang_only, chosen):
    where = compilers(cxx, **names)
    expected = None if chosen is None else [str(where / chosen)]
    assert compiler_choice.system_compiler(clang_only) == expected


@pytest.fixture
def backend(compilers, tmp_path, monkeypatch):
    """The backend over a stand-in scikit-build-core that records what it is handed,
    and a stand-in ziglang whose zig reports a version and echoes its arguments."""
    handed = {}
    skb = types.ModuleType("scikit_build_core.build")
    skb.get_requires_for_build_wheel = lambda settings: ["cmake>=3.18"]
    skb.build_wheel = lambda directory, settings, metadata: handed.update(settings) or "built.whl"
    monkeypatch.setitem(sys.modules, "scikit_build_core", types.ModuleType("scikit_build_core"))
    monkeypatch.setitem(sys.modules, "scikit_build_core.build", skb)
    zig_home = tmp_path / "ziglang"
    zig_home.mkdir()
    (zig_home / "zig").write_text('#!/bin/sh\n[ "$1" = version ] && echo 0.17.1 && exit 0\necho "$@"\n')
    (zig_home / "zig").chmod(0o755)
    monkeypatch.setitem(sys.modules, "ziglang", types.SimpleNamespace(__file__=str(zig_home / "__init__.py")))
    monkeypatch.setattr(compiler_choice, "BUILD", tmp_path / "build")
    monkeypatch.delitem(sys.modules, "vandrel_build", raising=False)
    import vandrel_build
    monkeypatch.delenv("CMAKE_ARGS", raising=False)
    return vandrel_build, handed


@pytest.mark.parametrize(
    "names, settings, zig, compiler",
    [
        ({"c__": "old-gcc", "clang__-19": "clang"}, {}, False, "clang++-19"),
        ({"c__": "old-gcc"}, {}, True, None),
        ({"c__": "old-gcc", "clang__-19": "clang"}, {"vandrel.compiler": "zig"}, True, None),
        ({"c__": "old-gcc"}, {"cmake.define.CMAKE_CXX_COMPILER": "/opt/cxx"}, False, "/opt/cxx"),
        ({"c__": "old-gcc"}, {"cmake.args": "-DCMAKE_CXX_COMPILER:FILEPATH=/opt/cxx"}, False, None),
        ({"c__": "old-gcc", "g__-14": "gcc"}, {"cmake.define.CMAKE_CXX_COMPILER_LAUNCHER": "ccache"}, False, "g++-14"),
        ({"c__": "gcc", "clang__-19": "clang"}, {"cmake.define.VANDREL_SANITIZE": "ON"}, False, "clang++-19"),
    ],
)
def test_backend_fetches_zig_only_when_no_compiler_takes_the_flags(compilers, backend, names, settings, zig,
                                                                    compiler):
    hooks, handed = backend
    where = compilers(None, **names)
    assert hooks.get_requires_for_build_wheel(dict(settings)) == ["cmake>=3.18"] + [compiler_choice.ZIGLANG] * zig
    assert hooks.build_wheel("dist", dict(settings)) == "built.whl"
    assert "vandrel.compiler" not in handed
    cxx = handed.get("cmake.define.CMAKE_CXX_COMPILER")
    if not zig:
        assert cxx == (compiler if compiler is None or compiler.startswith("/") else str(where / compiler))
        return
    # The zig commands run zig's clang for the old glibc, in a build folder of their own.
    assert handed["build-dir"].startswith(str(where / "build" / "zig-0.17.1"))
    out = subprocess.run([cxx, "-c", "x.cpp"], capture_output=True, text=True, check=True).stdout
    assert shlex.split(out) == ["c++", "-target", f"x86_64-linux-gnu.{compiler_choice.GLIBC}", "-c", "x.cpp"]


@pytest.mark.parametrize("settings, error", [
    ({"vandrel.compiler": "gcc"}, ValueError),
    ({"cmake.define.VANDREL_SANITIZE": "ON"}, RuntimeError),  # no clang, and zig has no sanitizer runtime here
])
def test_backend_refuses(compilers, backend, settings, error):
    hooks, _ = backend
    compilers(None, c__="gcc")
    with pytest.raises(error):
        hooks.get_requires_for_build_wheel(settings)


@pytest.mark.parametrize("names, zig, chosen", [
    ({"c__": "old-gcc", "clang__-19": "clang"}, True, "clang++-19"),
    ({"c__": "old-gcc"}, True, "zig"),  # GCC 12 alone: the module was built by zig's clang
    ({"c__": "old-gcc"}, False, None),  # the wheel's test environment
])
def test_kernel_paths_compile_with_the_builds_compiler(compilers, backend, monkeypatch, names, zig, chosen):
    import kernel_paths

    where = compilers(None, **names)
    if not zig:
        monkeypatch.setitem(sys.modules, "ziglang", None)
    command = kernel_paths.compiler()
    if chosen is None:
        assert command is None
        monkeypatch.setattr(kernel_paths, "_loaded", None)
        monkeypatch.setattr(kernel_paths, "REQUIRED", True)
        with pytest.raises(RuntimeError, match=re.escape(kernel_paths.NO_COMPILER)):
            kernel_paths.load()
    elif chosen == "zig":
        assert command == compiler_choice.zig_command("c++")
        assert command[1:] == ["c++", "-target", compiler_choice.ZIG_TARGET]
    else:
        assert command == [str(where / chosen)]
