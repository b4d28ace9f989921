#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer into its
# own environment, .venv-sanitize (the normal .venv is left untouched), and runs
# the test suite under it. Arguments go to pytest; with --fuzz first, it runs
# the fuzz harness instead, the other arguments going to tests/fuzz/run.py
# (default: --target all --seconds 60).
#
# Any sanitizer report fails the run. Memory errors and undefined behaviour abort
# the process at the first report; leaks are reported when a process exits, and
# count when the leaked block was allocated through the module (the interpreter's
# own allocations at exit, and those of other programs the tests start, do not).
set -euo pipefail
cd "$(dirname "$0")/.."

# The interpreter preloads the sanitizer runtime of the compiler that built the
# module, so this build keeps to clang; Debian's clang-19 is installed when no
# clang on PATH takes the numeric flags.
source scripts/venv.sh
python=$(find_python)
if ! cxx=$("$python" build_backend/compiler_choice.py --clang); then
  echo "test-sanitized: installing clang-19" >&2
  if [ "$(id -u)" -ne 0 ]; then
    echo "test-sanitized: run as root, or install clang 16 or newer yourself" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-19 >/dev/null
  cxx=$("$python" build_backend/compiler_choice.py --clang)
fi

build_dir=build/sanitize
CXX=$cxx VANDREL_VENV=.venv-sanitize \
  VANDREL_PIP_ARGS="--config-settings=cmake.define.VANDREL_SANITIZE=ON --config-settings=build-dir=$build_dir --config-settings=install.strip=false" \
  bash scripts/setup.sh

# The runtime must be the one of the compiler that built the module.
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
runtime=$("$cxx" -print-file-name=libclang_rt.asan-x86_64.so)
if [ ! -f "$runtime" ]; then
  echo "test-sanitized: $cxx has no AddressSanitizer runtime ($runtime)" >&2
  exit 1
fi
symbolizer=$(dirname "$(readlink -f "$cxx")")/llvm-symbolizer
[ -x "$symbolizer" ] || symbolizer=$(command -v llvm-symbolizer || true)

# One folder of reports per run, so that runs side by side keep theirs apart.
logs=$(mktemp -d "$PWD/$build_dir/reports.XXXXXX")

# exitcode=0 with abort_on_error=1: an error aborts the process (a failure
# whatever pytest says), while a leak report only writes its log, which the
# check below reads. PYTHONMALLOC=malloc lets the sanitizer see the
# interpreter's buffers. The sanitizer's operator new never throws: a request
# it cannot meet, or one above max_allocation_size_mb, ends the process with a
# report instead of mapping and touching gigabytes, so the tests of exhausted
# memory do not run here (VANDREL_SANITIZED tells them).
export LD_PRELOAD=$runtime
export PYTHONMALLOC=malloc
export VANDREL_SANITIZED=1
export ASAN_SYMBOLIZER_PATH=$symbolizer
export ASAN_OPTIONS="abort_on_error=1:exitcode=0:detect_leaks=1:allocator_may_return_null=1:max_allocation_size_mb=2048:detect_stack_use_after_return=1:strict_init_order=1:log_path=$logs/report"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1:log_path=$logs/report"

status=0
if [ "${1:-}" = "--fuzz" ]; then
  shift
  [ $# -gt 0 ] || set -- --target all --seconds 60
  .venv-sanitize/bin/python tests/fuzz/run.py "$@" || status=$?
else
  .venv-sanitize/bin/python -m pytest -q "$@" || status=$?
fi
unset LD_PRELOAD
.venv-sanitize/bin/python scripts/sanitizer_reports.py "$logs" || status=1
exit "$status"
