#!/usr/bin/env bash
# Builds vorlane with the compact attribute layout's limit lowered to 0 bytes, so that
# the attributes of every parsed document take the general layout that only
# documents above 4 GiB take otherwise, and runs against that build the C++ core
# suite and the Python tests that read, look up, search, print, convert and write
# attributes. Uses its own venv (.venv-layouts, from the same python as .venv) and
# build directory (build/<tag>-layouts), so the module installed in .venv is left
# alone. Arguments are passed on to pytest.
set -euo pipefail
vorlane_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export VORLANE_VENV="${VORLANE_LAYOUTS_VENV:-$vorlane_root/.venv-layouts}"
source "$vorlane_root/scripts/setup.sh"
cd "$vorlane_root"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"

echo "== building with every parsed attribute map in the general layout"
VORLANE_CORE_TESTS=ON VORLANE_BUILD_SUFFIX=-layouts \
  VORLANE_CMAKE_ARGS="-Ccmake.define.VORLANE_TEST_COMPACT_OFFSET_LIMIT=0" \
  vorlane_install
# The C++ suite checks that the core starts from the build's limit; this checks
# that the build got the one asked for.
grep -qx "VORLANE_TEST_COMPACT_OFFSET_LIMIT:STRING=0" "$vorlane_build_dir/CMakeCache.txt" \
  || { echo "test-layouts: the build did not take the lowered limit" >&2; exit 1; }

echo "== C++ core tests (general layout)"
ctest --test-dir "$vorlane_build_dir" --output-on-failure --no-tests=error -j2

echo "== Python tests that touch attributes (general layout)"
leaks=tests/python/test_stress.py::test_repeated_call_leaks_nothing
python -m pytest -q "$@" \
  tests/python/test_attribute_storage.py tests/python/test_node.py tests/python/test_read.py \
  tests/python/test_read_builders.py tests/python/test_read_lifetime.py tests/python/test_read_file.py \
  tests/python/test_read_binding.py \
  tests/python/test_read_encoding.py tests/python/test_error_location.py tests/python/test_shared_names.py \
  tests/python/test_search.py tests/python/test_search_type.py tests/python/test_printer.py \
  tests/python/test_to_dict.py tests/python/test_from_dict.py tests/python/test_from_dict_errors.py \
  tests/python/test_from_dict_walk.py tests/python/test_write.py tests/python/test_write_arguments.py \
  tests/python/test_write_file.py tests/python/test_write_output.py \
  tests/python/test_write_str.py tests/python/test_allocation_failure.py \
  "$leaks[read_string]" "$leaks[read_file]" "$leaks[attrs]" "$leaks[search_by_attr]" "$leaks[to_dict]" \
  "$leaks[from_dict]" "$leaks[write_string]" "$leaks[str]"
