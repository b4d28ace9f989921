#!/usr/bin/env bash
# Installs the wheel in dist/ (scripts/build-wheel.sh) into a fresh environment,
# .venv-wheel-test, and runs the test suite against it where no C or C++
# compiler is on PATH, as on a user's machine. Arguments go to pytest. The tests
# that compile a helper of their own skip here; the source build runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh

wheel=$(ls dist/vandrel_native-*.whl)
venv=.venv-wheel-test
rm -rf "$venv"
make_venv "$venv"

# Every command on PATH but those that compile C or C++.
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
IFS=: read -r -a dirs <<<"$PATH"
for dir in "${dirs[@]}"; do
  for tool in "$dir"/*; do
    name=${tool##*/}
    case $name in
      cc | c++ | c89* | c99* | cpp* | gcc* | g++* | clang* | *-cc | *-c++ | *-cpp* | *-gcc* | *-g++* | *-clang* | zig | tcc) continue ;;
    esac
    if [ -x "$tool" ] && [ ! -e "$bin/$name" ]; then ln -s "$tool" "$bin/$name"; fi
  done
done
export PATH=$PWD/$venv/bin:$bin
for compiler in cc c++ gcc g++ clang clang++ clang++-19 zig; do
  if command -v "$compiler" >/dev/null; then
    echo "test-wheel: $compiler is still on PATH" >&2
    exit 1
  fi
done

"$venv/bin/python" -m pip install -q --only-binary=:all: "$wheel[test]"
# -P keeps the working directory off sys.path: the module and the package come
# from the environment, never from the source tree.
"$venv/bin/python" -P -c '
import sys, sysconfig, _vandrel_native, vandrel
site = sysconfig.get_path("platlib")
for module in (_vandrel_native, vandrel):
    if not module.__file__.startswith(site):
        sys.exit(f"test-wheel: {module.__name__} comes from {module.__file__}, not {site}")
print("test-wheel:", _vandrel_native.build_info())
'
"$venv/bin/python" -P -m pytest -q "$@"
