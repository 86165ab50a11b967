#!/usr/bin/env bash
# Builds vorlane against Debian's debug interpreter (python3.11-dbg: reference-count
# bookkeeping, C-API assertions, a fatal error on a count that goes below zero) and
# runs the Python suite under it. Its own venv (.venv-dbg, or VORLANE_DEBUG_VENV)
# and build directory (build/cp311-dbg). A reference-count error aborts the
# interpreter, which fails the run. Arguments are passed on to pytest.
set -euo pipefail
vorlane_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export VORLANE_EXTRA_APT="python3.11-dbg python3.11-dev python3.11-venv"
export VORLANE_PYTHON=/usr/bin/python3.11-dbg
export VORLANE_VENV="${VORLANE_DEBUG_VENV:-$vorlane_root/.venv-dbg}"
# Binary wheels are built for the release interpreter: only pure-Python tools here
# (NumPy, lxml and mypy's compiled form would not load; their tests are skipped).
export VORLANE_PIP_PACKAGES="scikit-build-core cmake ninja pytest"
source "$vorlane_root/scripts/setup.sh"
cd "$vorlane_root"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"

python -c 'import sys; assert hasattr(sys, "gettotalrefcount"), "not a debug interpreter"'
# Debian's venv brings a pip too old for the build's -C settings.
python -m pip install -q --disable-pip-version-check "pip>=23.1"
echo "== building against the debug interpreter"
# Debian's debug headers are links to the release ones: included as system headers,
# Python.h finds the release pyconfig.h beside its real path, which lacks Py_DEBUG
# (the only difference that matters between the two). Defining it here gives the
# debug interpreter's reference bookkeeping; the check below makes sure of it.
VORLANE_BUILD_SUFFIX=-dbg \
  VORLANE_CMAKE_ARGS="-Ccmake.build-type=RelWithDebInfo -Ccmake.define.CMAKE_CXX_FLAGS=-DPy_DEBUG" \
  vorlane_install
module="$(python -c 'import vorlane; print(vorlane.__file__)')"
if ! nm -D "$module" | grep _Py_RefTotal > /dev/null; then
  echo "test-debug-python: $module was not built with the debug interpreter's reference counting" >&2
  exit 1
fi
echo "== Python tests (debug interpreter)"
python -m pytest -q -p no:cacheprovider "$@"
