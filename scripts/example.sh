#!/usr/bin/env bash
# Builds vorlane and runs the example: reads examples/catalog.xml (or the XML file
# given as the first argument, with an optional root tag as the second).
# Installs only what the example needs: the compiler, the venv and the build tools
# (scripts/test.sh installs the test and benchmark tools on top).
set -euo pipefail
export VORLANE_APT_PACKAGES="g++ python3-venv"
export VORLANE_PIP_PACKAGES="scikit-build-core cmake ninja"
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$vorlane_root"
vorlane_install
python examples/example.py "$@"
