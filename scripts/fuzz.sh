#!/usr/bin/env bash
# Builds the fuzz targets (the `fuzz` preset: clang-19, libFuzzer, ASan and
# UBSan) and runs each for the given number of seconds, starting from its
# seeds in fuzz/corpus/<target>/. What a run learns stays under build/fuzz/
# (the seeds are never written); a crash leaves its input in
# build/fuzz/artifacts/<target>/ and fails the script once every target ran.
#   scripts/fuzz.sh 60                  # every target, a minute each
#   scripts/fuzz.sh 600 proxy_url       # one target, ten minutes
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
if [ $# -lt 1 ] || ! [[ $1 =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh <seconds> [target...]" >&2
  exit 2
fi
seconds=$1
shift
bash scripts/install-deps.sh
source scripts/ccache-env.sh
cmake --preset fuzz >/dev/null
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

build=build/fuzz
failed=()
for target in "${targets[@]}"; do
  work="$build/corpus/$target"
  artifacts="$build/artifacts/$target/"
  mkdir -p "$work" "$artifacts"
  echo "fuzz: $target for ${seconds}s" >&2
  if ! "$build/fuzz_$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts" -print_final_stats=1 "$work" "fuzz/corpus/$target" \
      >"$build/$target.log" 2>&1; then
    echo "fuzz: $target FAILED (log: $build/$target.log, input in $artifacts)" >&2
    tail -n 30 "$build/$target.log" >&2
    failed+=("$target")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each without a fault" >&2
