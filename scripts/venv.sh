# Sourced by the other scripts: make_venv DIR makes (or keeps) a virtual
# environment of Python 3.13 or newer in DIR, with the pip current when it was
# made; install_build_requirements PYTHON [PIP_ARGUMENT ...] installs what the
# package's build needs into PYTHON's environment, for pip's --no-build-isolation;
# install_dependencies PYTHON EXTRAS installs what the package and those extras
# need to run, each third-party source archive built in its own isolated
# environment.

python_ok() {
  "$1" -c 'import sys; sys.exit(sys.version_info < (3, 13))' >/dev/null 2>&1
}

find_python() {
  local candidate
  for candidate in python3.14 python3.13 python3; do
    if python_ok "$candidate"; then command -v "$candidate"; return 0; fi
  done
  # pyenv's shim does not select a version it has installed, so look there directly.
  local root
  root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
  for candidate in $(ls -d "$root"/versions/3.* 2>/dev/null | sort -V -r); do
    if python_ok "$candidate/bin/python3"; then echo "$candidate/bin/python3"; return 0; fi
  done
  return 1
}

make_venv() {
  local venv=$1 python
  if [ ! -x "$venv/bin/python" ] || ! python_ok "$venv/bin/python"; then
    python=$(find_python) || { echo "no Python 3.13 or newer found" >&2; return 1; }
    rm -rf "$venv"
    "$python" -m venv "$venv"
    # Only here: asking for a newer pip on every run would go to the network each time.
    "$venv/bin/python" -m pip install -q --upgrade pip
  fi
}

# The static build requirements, then those the backend asks for: with the
# settings among the arguments (--config-settings=KEY=VALUE), the same choice of
# compiler as the build makes, so ziglang among them when the build takes zig's
# clang. Built in an environment that stays, the CMake build folder, which
# records where nanobind and zig live, stays valid from one build to the next.
install_build_requirements() {
  local py=$1 requirements
  shift
  requirements=$("$py" -c 'import tomllib; print(*tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"])')
  # shellcheck disable=SC2086  # one requirement a word
  "$py" -m pip install -q $requirements
  requirements=$("$py" -c '
import sys
sys.path.insert(0, "build_backend")
import vandrel_build
prefix = "--config-settings="
settings = dict(a[len(prefix):].split("=", 1) for a in sys.argv[1:] if a.startswith(prefix))
print(*vandrel_build.get_requires_for_build_wheel(settings))' "$@")
  # shellcheck disable=SC2086
  if [ -n "$requirements" ]; then "$py" -m pip install -q $requirements; fi
}

# --no-build-isolation is for the package's own build only. Given to the install
# that also brings the dependencies, it would build any of them that comes as a
# source archive (xsum, in the bench extra) in this environment, which has none
# of its build requirements (a venv of Python 3.13 holds no setuptools): that
# only ever worked where pip's cache held a wheel built on an earlier run. So the
# dependencies come first, by a plain install that isolates each such build, and
# the package's own install then finds them all present.
install_dependencies() {
  local py=$1 extras=$2 requirements
  requirements=$("$py" -c '
import sys, tomllib
project = tomllib.load(open("pyproject.toml", "rb"))["project"]
optional = project.get("optional-dependencies", {})
wanted = list(project.get("dependencies", []))
for extra in filter(None, sys.argv[1].split(",")):
    wanted += optional.get(extra, [])
print("\n".join(dict.fromkeys(wanted)))' "$extras")
  if [ -n "$requirements" ]; then
    mapfile -t requirements <<<"$requirements"
    "$py" -m pip install -q "${requirements[@]}"
  fi
}
