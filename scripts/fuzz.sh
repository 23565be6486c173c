#!/usr/bin/env bash
# Builds the fuzz targets (tests/fuzz) with clang and runs them, in parallel, for as long as asked.
#   scripts/fuzz.sh [SECONDS] [TARGET…]     (default: 600 seconds, every target)
# Targets: url hand_over receiver deep_link args asset_path glob_access. Each starts from its seed
# corpus (tests/fuzz/corpus/NAME) and what earlier runs found (build-fuzz/corpus/NAME); a finding
# is kept in build-fuzz/artifacts/ and makes the command fail. Logs: build-fuzz/logs/NAME.log.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
seconds=${1:-600}
[ $# -gt 0 ] && shift
all=(url hand_over receiver deep_link args asset_path glob_access)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

command -v clang++ >/dev/null || { echo "clang is missing: run sudo scripts/install-deps.sh --tests" >&2; exit 1; }
cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DBRIMVALE_FUZZ=ON -DBRIMVALE_BUILD_TESTS=OFF >/dev/null
build_targets=()
for t in "${targets[@]}"; do build_targets+=(--target "fuzz_$t"); done
cmake --build build-fuzz -j"$(nproc)" "${build_targets[@]}"

mkdir -p build-fuzz/logs build-fuzz/artifacts
export ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  build-fuzz/tests/fuzz/"fuzz_$t" -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/artifacts/$t-" "build-fuzz/corpus/$t" "tests/fuzz/corpus/$t" \
    >"build-fuzz/logs/$t.log" 2>&1 &
  pids+=($!)
done
echo "running ${targets[*]} for ${seconds} s each"
failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then result=ok; else result=FAILED; failed=1; fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "build-fuzz/logs/$t.log" | grep -o '[0-9]*$' || echo '?')
  cov=$(grep -o 'cov: [0-9]*' "build-fuzz/logs/$t.log" | tail -n1 || true)
  printf '%-12s %-7s runs %-10s %s\n' "$t" "$result" "$runs" "$cov"
done
[ "$failed" -eq 0 ] || { echo "findings: build-fuzz/artifacts/, logs: build-fuzz/logs/" >&2; exit 1; }
