#!/usr/bin/env bash
# Builds the benchmarks optimised and without the sanitizers (the dev preset)
# and runs them. Each prints, beside its times, its ratio to a baseline
# measured in the same run (the x_<baseline> counters). Names run only those
# benches (scripts/bench.sh sysproc applog); Google Benchmark flags after --
# go to every bench (scripts/bench.sh sysproc -- --benchmark_min_time=2).
# Run it on an idle machine: the goals are ratios, but a busy machine still
# bends them.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps.sh
source scripts/ccache-env.sh

names=()
while [[ $# -gt 0 && "$1" != "--" ]]; do
  names+=("$1")
  shift
done
[[ "${1:-}" == "--" ]] && shift
if [[ ${#names[@]} -eq 0 ]]; then
  for dir in bench/*/; do
    name=$(basename "$dir")
    [[ "$name" == support ]] || names+=("$name")
  done
fi

cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)" --target "${names[@]/#/bench_}"
for name in "${names[@]}"; do
  echo "== $name"
  "build/dev/bench/$name/bench_$name" "$@"
done
