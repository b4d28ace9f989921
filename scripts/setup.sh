#!/usr/bin/env bash
# Sets up everything this project needs and is safe to run again: a Python
# 3.13+ virtual environment in .venv, and the package built and installed in it
# with the extras named in $VANDREL_EXTRAS (default: test). The build picks a
# system C++ compiler that takes the numeric flags, or else fetches zig's clang
# from PyPI (build_backend/README.md): it needs no root.
#
# The build requirements live in the environment too, and the build folder
# (build/) stays, so a build after an edit recompiles only what the edit
# touched. The environment keeps a stamp of what it was installed from
# (scripts/install_state.py); while that is unchanged, this runs no pip at all.
#
# $VANDREL_VENV names another environment instead of .venv, and $VANDREL_PIP_ARGS
# adds arguments to the package's installation (scripts/test-sanitized.sh uses
# both to build an instrumented module beside the normal one).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh

venv=${VANDREL_VENV:-.venv}
extras=${VANDREL_EXTRAS:-test}
# shellcheck disable=SC2206  # the extra arguments are meant to be split
pip_args=(${VANDREL_PIP_ARGS:-})
make_venv "$venv"
py=$venv/bin/python
stamp=$venv/vandrel-install.stamp

wanted=$("$py" scripts/install_state.py "$stamp" "$extras" "${pip_args[@]}")
# Still installed, unless someone uninstalled it: found, not loaded, since a
# sanitized module loads only under its preloaded runtime.
installed='import importlib.util as u, sys; sys.exit(None in (u.find_spec("_vandrel_native"), u.find_spec("vandrel")))'
if [ "$(cat "$stamp" 2>/dev/null)" = "$wanted" ] && "$py" -P -c "$installed"; then
  exit 0
fi
extras=$(sed -n 's/^extras=//p' <<<"$wanted")
# No stamp while the installation is under way: one that fails leaves none.
rm -f "$stamp"
install_build_requirements "$py" "${pip_args[@]}"
install_dependencies "$py" "$extras"
"$py" -m pip install -q --no-build-isolation "${pip_args[@]}" ".[$extras]"
printf '%s\n' "$wanted" >"$stamp"
