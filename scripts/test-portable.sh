#!/usr/bin/env bash
# Builds vorlane and the C++ core tests with the portable block operations
# (VORLANE_PORTABLE_SIMD=ON: plain C++ in place of SSE2, see src/common/block16.hpp)
# and runs both suites against that build: CTest, then pytest. The scans then run
# the very code they run on a processor without SSE2. Uses its own venv
# (.venv-portable, from the same python as .venv) and build directory
# (build/<tag>-portable), so the module installed in .venv is left alone.
# Arguments are passed on to pytest.
set -euo pipefail
vorlane_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export VORLANE_VENV="${VORLANE_PORTABLE_VENV:-$vorlane_root/.venv-portable}"
source "$vorlane_root/scripts/setup.sh"
cd "$vorlane_root"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"

# The portable build tests the scans only if every one of them goes through the
# block interface: vector intrinsics and SSE2 tests belong in its headers alone.
if grep -rnE '__SSE2__|mmintrin\.h|_mm_[a-z]|__m128' src --exclude='block16*.hpp'; then
  echo "test-portable: vector code outside src/common/block16*.hpp (above)" >&2
  exit 1
fi

echo "== building with the portable block operations"
VORLANE_CORE_TESTS=ON VORLANE_BUILD_SUFFIX=-portable \
  VORLANE_CMAKE_ARGS="-Ccmake.define.VORLANE_PORTABLE_SIMD=ON" \
  vorlane_install
# A renamed option would leave this stage testing the SSE2 build without a word.
if ! grep -q -- "-DVORLANE_PORTABLE_SIMD=1" "$vorlane_build_dir/compile_commands.json"; then
  echo "test-portable: $vorlane_build_dir was not compiled with VORLANE_PORTABLE_SIMD" >&2
  exit 1
fi

# Both suites run even when the first fails, so one run shows every failure.
echo "== C++ core tests (portable block operations)"
ctest_status=0
ctest --test-dir "$vorlane_build_dir" --output-on-failure --no-tests=error --timeout 600 -j2 || ctest_status=$?
echo "== Python tests (portable block operations)"
pytest_status=0
python -m pytest -q "$@" || pytest_status=$?
if [ "$ctest_status" -ne 0 ] || [ "$pytest_status" -ne 0 ]; then
  echo "test-portable: ctest exit status $ctest_status, pytest exit status $pytest_status" >&2
  exit 1
fi
echo "test-portable: both suites passed with the portable block operations"
