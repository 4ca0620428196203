#!/usr/bin/env bash
# Installs what is missing, builds zolt and runs it with the given arguments.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps.sh
source scripts/ccache-env.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target zolt -j "$(nproc)" >/dev/null
exec build/dev/app/zolt "$@"
