"""The build backend: scikit-build-core, with the C++ compiler chosen first.

pip asks for the build requirements before it builds, so the choice
(compiler_choice.py) is made in both hooks: when no system compiler takes the
numeric flags, `ziglang` joins the requirements and the build uses zig's clang.
`--config-settings=vandrel.compiler=zig` asks for zig whatever is installed
(scripts/build-wheel.sh does, for the manylinux wheel). A compiler named in the
CMake settings (CMAKE_CXX_COMPILER) is used as given, and CMake checks its flags.
"""

from __future__ import annotations

import os
import re
import shlex
import shutil
import sys

import compiler_choice
from scikit_build_core import build as _skb

SETTING = "vandrel.compiler"
SANITIZE = "cmake.define.VANDREL_SANITIZE"
ENVIRONMENT = ("CMAKE_ARGS", "SKBUILD_CMAKE_ARGS", "SKBUILD_CMAKE_DEFINE")

Settings = dict[str, "str | list[str]"]


def _own(config_settings: Settings | None) -> tuple[Settings, str]:
    """scikit-build-core's settings, and ours ("auto" or "zig"), which it would refuse."""
    settings = dict(config_settings or {})
    choice = settings.pop(SETTING, "auto")
    if choice not in ("auto", "zig"):
        raise ValueError(f"{SETTING} must be 'auto' or 'zig', not {choice!r}")
    return settings, str(choice)


def _compiler_named(settings: Settings) -> bool:
    """Whether the caller named the compiler, in the settings or where CMake arguments come from."""
    if "cmake.define.CMAKE_CXX_COMPILER" in settings:
        return True
    places = [*map(str, settings.values()), *(os.environ.get(v, "") for v in ENVIRONMENT)]
    return any(re.search(r"(^|[\s;]|-D)CMAKE_CXX_COMPILER(:\w+)?=", text) for text in places)


def _plan(config_settings: Settings | None) -> tuple[Settings, list[str] | None]:
    """The settings to hand on, and the compiler: a system compiler's command, None
    for zig, or empty when the caller named one (CMake then checks its flags)."""
    settings, choice = _own(config_settings)
    if choice == "auto" and _compiler_named(settings):
        return settings, []
    if choice == "zig":
        return settings, None
    sanitize = str(settings.get(SANITIZE, "")).upper() in ("1", "ON", "TRUE", "YES")
    command = compiler_choice.system_compiler(clang_only=sanitize)
    if command is None and sanitize:
        raise RuntimeError(compiler_choice.NO_COMPILER + "; the sanitized build needs clang")
    return settings, command


def _with_compiler(config_settings: Settings | None) -> Settings:
    settings, command = _plan(config_settings)
    if command is None:
        version = compiler_choice.zig_version()
        here = compiler_choice.BUILD / f"zig-{version}"
        for variable, path in compiler_choice.zig_tools(here / "bin").items():
            settings[f"cmake.define.{variable}"] = path
        # Its own build folder: a system build beside it keeps its cache.
        settings.setdefault("build-dir", str(here / "{wheel_tag}"))
        print(f"vandrel build: zig {version}'s clang, for glibc {compiler_choice.GLIBC}", file=sys.stderr)
    elif command:
        # CMake reads $CXX itself, arguments and all; any other choice is named to it.
        cxx = shlex.split(os.environ.get("CXX", ""))
        if not cxx or command != [shutil.which(cxx[0]), *cxx[1:]]:
            settings["cmake.define.CMAKE_CXX_COMPILER"] = command[0]
        print(f"vandrel build: {' '.join(command)}", file=sys.stderr)
    return settings


def _requires(hook, config_settings: Settings | None) -> list[str]:
    settings, command = _plan(config_settings)
    return [*hook(settings), *([compiler_choice.ZIGLANG] if command is None else [])]


def get_requires_for_build_sdist(config_settings: Settings | None = None) -> list[str]:
    return _skb.get_requires_for_build_sdist(_own(config_settings)[0])


def build_sdist(sdist_directory: str, config_settings: Settings | None = None) -> str:
    return _skb.build_sdist(sdist_directory, _own(config_settings)[0])


def get_requires_for_build_wheel(config_settings: Settings | None = None) -> list[str]:
    return _requires(_skb.get_requires_for_build_wheel, config_settings)


def get_requires_for_build_editable(config_settings: Settings | None = None) -> list[str]:
    return _requires(_skb.get_requires_for_build_editable, config_settings)


def prepare_metadata_for_build_wheel(metadata_directory: str, config_settings: Settings | None = None) -> str:
    return _skb.prepare_metadata_for_build_wheel(metadata_directory, _own(config_settings)[0])


def prepare_metadata_for_build_editable(metadata_directory: str, config_settings: Settings | None = None) -> str:
    return _skb.prepare_metadata_for_build_editable(metadata_directory, _own(config_settings)[0])


def build_wheel(wheel_directory: str, config_settings: Settings | None = None,
                metadata_directory: str | None = None) -> str:
    return _skb.build_wheel(wheel_directory, _with_compiler(config_settings), metadata_directory)


def build_editable(wheel_directory: str, config_settings: Settings | None = None,
                   metadata_directory: str | None = None) -> str:
    return _skb.build_editable(wheel_directory, _with_compiler(config_settings), metadata_directory)
