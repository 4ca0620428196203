#!/usr/bin/env bash
# Installs what is missing, builds everything with the sanitizers and runs the
# whole test suite. Extra arguments go to ctest (for example -R Boundary).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps.sh
source scripts/ccache-env.sh
jobs=$(nproc)
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
ctest --preset ci -j "$((jobs * 2))" "$@"
