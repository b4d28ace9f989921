"""Which C++ compiler builds the module.

Every translation unit is compiled with the numeric flags written in
CMakeLists.txt, and GCC before 13 refuses one of them
(-fexcess-precision=standard for C++). Unless the caller names a compiler, the
build keeps $CXX (or c++) when it takes every flag, then tries CANDIDATES in
turn, and when none does, uses the clang that the `ziglang` package ships: pip
installs that package as a build requirement, so a build needs neither a
system compiler nor root. Zig's clang targets an old glibc and links its C++
runtime statically, which is also how the manylinux wheel is built.

Run as a script, this prints the compiler it would choose (with --clang, only
a clang, whose sanitizer runtime the sanitized build preloads) and exits 1 when
there is none; --manylinux prints the platform tag of a zig build.
"""

from __future__ import annotations

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build"  # where a zig build keeps its commands and its CMake folder

# Newest first; plain clang++ last, since its version is unknown until asked.
CANDIDATES = ("clang++-22", "clang++-21", "clang++-20", "clang++-19", "clang++-18", "clang++-17", "clang++-16",
              "g++-15", "g++-14", "g++-13", "clang++")

ZIGLANG = "ziglang==0.17.*"
# The oldest glibc whose symbols a zig build may use; the wheel's tag follows from it.
GLIBC = "2.17"
ZIG_TARGET = f"x86_64-linux-gnu.{GLIBC}"
MANYLINUX = f"manylinux_{GLIBC.replace('.', '_')}_x86_64"

NO_COMPILER = ("no C++ compiler on PATH takes the numeric flags "
               "(clang 16 or newer, or GCC 13 or newer, is needed)")


def numeric_flags() -> list[str]:
    """The flags as CMakeLists.txt writes them, the one place they are kept."""
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r'set\(VANDREL_NUMERIC_FLAGS\s+"([^"]+)"\)', text)
    if match is None:
        raise RuntimeError("CMakeLists.txt no longer sets VANDREL_NUMERIC_FLAGS as one quoted string")
    return match.group(1).split()


def takes_numeric_flags(command: list[str]) -> bool:
    """Whether the compiler turns an empty C++20 file into an object under every flag, warnings as errors.

    A real file in a folder of its own: zig names an object of its own beside the
    source when asked to read standard input or to write to /dev/null."""
    with tempfile.TemporaryDirectory() as folder:
        (Path(folder) / "empty.cpp").write_text("")
        probe = [*command, *numeric_flags(), "-Werror", "-std=c++20", "-c", "empty.cpp", "-o", "empty.o"]
        try:
            return subprocess.run(probe, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, timeout=120).returncode == 0
        except (OSError, subprocess.TimeoutExpired):
            return False


def is_clang(command: list[str]) -> bool:
    try:
        out = subprocess.run([*command, "--version"], capture_output=True, text=True, timeout=60).stdout
    except (OSError, subprocess.TimeoutExpired):
        return False
    return "clang" in out


def system_compiler(clang_only: bool = False) -> list[str] | None:
    """The first system compiler that takes every flag: $CXX (which may carry
    arguments, as in "ccache g++") or else c++, then CANDIDATES."""
    default = shlex.split(os.environ.get("CXX", "")) or ["c++"]
    for command in (default, *([name] for name in CANDIDATES)):
        path = shutil.which(command[0])
        if path is None:
            continue
        resolved = [path, *command[1:]]
        if (not clang_only or is_clang(resolved)) and takes_numeric_flags(resolved):
            return resolved
    return None


def zig() -> Path:
    import ziglang  # a build requirement when zig builds

    return Path(ziglang.__file__).resolve().parent / "zig"


def zig_command(tool: str) -> list[str]:
    """The command that runs one of zig's tools; its c++ compiles for the target
    the module is built for: by default zig compiles for the processor it runs on,
    fused multiply-add and all, and links against the build machine's glibc."""
    return [str(zig()), tool, *(["-target", ZIG_TARGET] if tool == "c++" else [])]


def zig_version() -> str:
    return subprocess.run([str(zig()), "version"], capture_output=True, text=True, check=True).stdout.strip()


def zig_tools(bindir: Path) -> dict[str, str]:
    """Writes c++, ar and ranlib commands for zig into bindir; returns the CMake settings that use them.

    The commands keep one path while pip installs zig somewhere new for every
    isolated build, so that CMake's cache stays valid."""
    bindir.mkdir(parents=True, exist_ok=True)
    settings = {}
    for tool, variable in (("c++", "CMAKE_CXX_COMPILER"), ("ar", "CMAKE_AR"), ("ranlib", "CMAKE_RANLIB")):
        script = bindir / tool
        text = f'#!/bin/sh\nexec {shlex.join(zig_command(tool))} "$@"\n'
        if not script.exists() or script.read_text() != text:
            script.write_text(text)
            script.chmod(0o755)
        settings[variable] = str(script)
    # Configure checks compile without linking: linking an executable would make
    # zig build its C++ runtime a second time, as non-PIC code, for nothing.
    settings["CMAKE_TRY_COMPILE_TARGET_TYPE"] = "STATIC_LIBRARY"
    return settings


def main(argv: list[str]) -> int:
    if argv == ["--manylinux"]:
        print(MANYLINUX)
        return 0
    if argv not in ([], ["--clang"]):
        print(f"usage: {Path(sys.argv[0]).name} [--clang | --manylinux]", file=sys.stderr)
        return 2
    command = system_compiler(clang_only=bool(argv))
    if command is None:
        print(NO_COMPILER, file=sys.stderr)
        return 1
    print(shlex.join(command))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
