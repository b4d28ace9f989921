"""The state scripts/setup.sh stamps an installation with: it must move with
everything that goes into the package or into the request, and with nothing the
build, the tests or the interpreter leave behind, or set-up rebuilds each time."""

import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
import install_state  # noqa: E402

TREE = {
    "CMakeLists.txt": "project(x)\n",
    "pyproject.toml": "[project]\n",
    "README.md": "# x\n",
    "build_backend/vandrel_build.py": "",
    "src/core/reduction.cpp": "int f();\n",
    "src/core/reduction.h": "",
    "python/vandrel/__init__.py": '__version__ = "1"\n',
    "tests/test_x.py": "",
    "scripts/setup.sh": "",
}
REQUEST = ("test", ["--config-settings=build-dir=build/x"], {"CXX": "clang++-19"})


@pytest.fixture
def tree(tmp_path):
    for name, text in TREE.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    return tmp_path


def test_state_moves_with_the_checked_out_revision(tree):
    """The build record names the revision, and a test holds it to the checkout."""
    def git(*args):
        subprocess.run(["git", "-C", str(tree), "-c", "user.name=t", "-c", "user.email=t@t", *args], check=True,
                       capture_output=True)

    git("init", "-q")
    git("commit", "-q", "--allow-empty", "-m", "one")
    before = install_state.state(tree, *REQUEST)
    assert install_state.state(tree, *REQUEST) == before
    git("commit", "-q", "--allow-empty", "-m", "two")
    assert install_state.state(tree, *REQUEST) != before


def _write(root, name, text):
    (root / name).parent.mkdir(parents=True, exist_ok=True)
    with open(root / name, "a") as f:
        f.write(text)


@pytest.mark.parametrize("name, moves", [
    ("src/core/reduction.cpp", True),
    ("src/core/reduction.h", True),
    ("src/core/new.cpp", True),
    ("python/vandrel/__init__.py", True),
    ("CMakeLists.txt", True),
    ("pyproject.toml", True),
    ("README.md", True),
    ("build_backend/vandrel_build.py", True),
    # What the tests, the interpreter and the build write, and what the package does not carry.
    ("python/vandrel/__pycache__/__init__.cpython-313.pyc", False),
    ("build_backend/__pycache__/vandrel_build.cpython-313.pyc", False),
    ("build/cp313-cp313-linux_x86_64/CMakeCache.txt", False),
    ("tests/test_x.py", False),
    ("scripts/setup.sh", False),
    ("vandrel-run.json", False),
])
def test_state_moves_with_the_package_inputs_only(tree, name, moves):
    before = install_state.state(tree, *REQUEST)
    _write(tree, name, "// edited\n")
    assert (install_state.state(tree, *REQUEST) != before) == moves


@pytest.mark.parametrize("request_", [
    ("test,plot", *REQUEST[1:]),
    ("test", [], REQUEST[2]),
    ("test", REQUEST[1], {}),
    ("test", REQUEST[1], {"CXX": "clang++-19", "CMAKE_ARGS": "-DX=1"}),
])
def test_state_moves_with_the_request(tree, request_):
    assert install_state.state(tree, *request_) != install_state.state(tree, *REQUEST)


@pytest.mark.parametrize("first, then, extras, again", [
    ("test,plot", "test", "plot,test", False),  # scripts/test.sh after scripts/evaluate.sh
    ("test", "test", "test", False),
    ("test", "plot,test", "plot,test", True),
    ("test", "bench", "bench,test", True),
])
def test_extras_accumulate(tree, first, then, extras, again):
    """Asking for extras already installed needs no new installation; pip removes none of them."""
    stamped = install_state.stamp(tree, "", first, *REQUEST[1:])
    wanted = install_state.stamp(tree, stamped, then, *REQUEST[1:])
    assert wanted.splitlines()[0] == f"extras={extras}"
    assert (wanted != stamped) == again
