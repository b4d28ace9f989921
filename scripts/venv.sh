# Sourced by the other scripts: make_venv DIR makes (or keeps) a virtual
# environment of Python 3.13 or newer in DIR, with a current pip.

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
  fi
  "$venv/bin/python" -m pip install -q --upgrade pip
}
