#!/usr/bin/env bash
# Stress runner: repeats chosen CTest entries N times in a row on K cores, with a CPU hog of its own
# (B busy loops pinned to the same cores), and prints a summary: runs, failures, and the slowest
# and median time of each entry. Not part of the default test command; use it to show that the
# display and end-to-end entries hold under load, or to hunt a flaky one.
#
# Usage: tests/support/stress.sh [options] [-- extra ctest arguments]
#   -n N        runs in a row (default 5)
#   -k K        pin the runs and the hog to the first K CPUs (default: all CPUs, no pinning)
#   -c LIST     pin to this CPU list instead (taskset syntax, e.g. 2,3 or 4-7)
#   -b B        busy loops of the hog, pinned to the same CPUs (default 0: no hog)
#   -j J        ctest parallel level (default: the number of CPUs pinned to)
#   -L LABEL    entries with this CTest label (may repeat; default: display, e2e, page)
#   -R REGEX    entries whose name matches (instead of the labels)
#   -d DIR      the build folder (default build-tests)
#   -o DIR      where to keep each run's ctest log (default: a new folder under /tmp)
#   -s          stop after the first run that has a failure
#
# Examples:
#   tests/support/stress.sh -n 10                       # 10 runs on all CPUs, ctest -j$(nproc)
#   tests/support/stress.sh -n 5 -k 2 -b 4              # 5 runs pinned to 2 CPUs with 4 busy loops
#   tests/support/stress.sh -n 20 -k 1 -b 3 -R '^shell\.'   # the shell display entries, 1 CPU
#
# Labels given with -L are combined as "any of" (a CTest regular expression). The exit status is 0
# when every run passed, 1 when any entry failed in any run, 2 on a usage error.
set -euo pipefail

runs=5
cpus=""
cpu_count=""
busy=0
jobs=""
labels=()
regex=""
build=build-tests
out=""
stop_on_failure=0
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
while getopts "n:k:c:b:j:L:R:d:o:sh" opt; do
  case "$opt" in
    n) runs=$OPTARG ;;
    k) cpu_count=$OPTARG ;;
    c) cpus=$OPTARG ;;
    b) busy=$OPTARG ;;
    j) jobs=$OPTARG ;;
    L) labels+=("$OPTARG") ;;
    R) regex=$OPTARG ;;
    d) build=$OPTARG ;;
    o) out=$OPTARG ;;
    s) stop_on_failure=1 ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ "${1:-}" = "--" ] && shift

cd "$(dirname "$(readlink -f "$0")")/../.."
[ -d "$build" ] || { echo "stress: no build folder $build (build with scripts/test.sh or cmake first)" >&2; exit 2; }
command -v taskset >/dev/null || { echo "stress: taskset is missing (util-linux)" >&2; exit 2; }
if [ -n "$cpu_count" ] && [ -z "$cpus" ]; then
  [ "$cpu_count" -ge 1 ] && [ "$cpu_count" -le "$(nproc --all)" ] || { echo "stress: -k must be 1..$(nproc --all)" >&2; exit 2; }
  cpus="0-$((cpu_count - 1))"
fi
if [ -n "$cpus" ]; then
  pinned=$(taskset -c "$cpus" nproc)
  pin=(taskset -c "$cpus")
else
  pinned=$(nproc)
  pin=()
fi
jobs=${jobs:-$pinned}
select_args=()
if [ -n "$regex" ]; then
  select_args=(-R "$regex")
else
  [ "${#labels[@]}" -eq 0 ] && labels=(display e2e page)
  select_args=(-L "^($(IFS='|'; echo "${labels[*]}"))\$")
fi
out=${out:-$(mktemp -d /tmp/brimvale-stress.XXXXXX)}
mkdir -p "$out"

hog_pids=()
sampler_pid=""
stop_all() {
  local pid
  for pid in "${hog_pids[@]}" $sampler_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_all EXIT
trap 'exit 130' INT TERM

for _ in $(seq 1 "$busy"); do
  "${pin[@]}" bash -c 'while :; do :; done' &
  hog_pids+=($!)
done
# The load average, every 5 s, for the summary.
( while :; do cut -d' ' -f1 /proc/loadavg >>"$out/loadavg"; sleep 5; done ) &
sampler_pid=$!

echo "stress: $runs run(s) of ctest -j$jobs ${select_args[*]} $*, on ${cpus:-all CPUs} ($pinned CPU(s)), $busy busy loop(s); logs in $out" >&2
failed_runs=0
for i in $(seq 1 "$runs"); do
  start=$(date +%s.%N)
  status=0
  "${pin[@]}" ctest --test-dir "$build" -j"$jobs" "${select_args[@]}" --output-on-failure \
    --output-log "$out/run-$i.log" "$@" >"$out/run-$i.out" 2>&1 || status=$?
  end=$(date +%s.%N)
  printf '%s %s %s\n' "$i" "$status" "$(awk "BEGIN { printf \"%.1f\", $end - $start }")" >>"$out/runs"
  summary_line=$(grep -E 'tests passed|No tests were found' "$out/run-$i.out" | tail -1 || true)
  echo "stress: run $i/$runs: exit $status, $(awk "BEGIN { printf \"%d\", $end - $start }") s, $summary_line" >&2
  if [ "$status" -ne 0 ]; then
    failed_runs=$((failed_runs + 1))
    grep -E '^\s+[0-9]+ - ' "$out/run-$i.out" | sed 's/^/stress:   failed: /' >&2 || true
    [ "$stop_on_failure" = 1 ] && break
  fi
done

python3 - "$out" <<'PY'
import os, re, statistics, sys
out = sys.argv[1]
line = re.compile(r"Test\s+#\d+: (\S+) \.*\s*(\**[A-Za-z][^0-9]*?)\s+([0-9.]+) sec")
entries = {}
runs = []
with open(os.path.join(out, "runs")) as f:
    for row in f:
        i, status, secs = row.split()
        runs.append((int(i), int(status), float(secs)))
for i, _, _ in runs:
    with open(os.path.join(out, f"run-{i}.out"), errors="replace") as f:
        for m in line.finditer(f.read()):
            name, result, secs = m.group(1), m.group(2).strip("* "), float(m.group(3))
            e = entries.setdefault(name, {"times": [], "failures": []})
            e["times"].append(secs)
            if result != "Passed":
                e["failures"].append(f"run {i}: {result}")
loads = []
if os.path.exists(os.path.join(out, "loadavg")):
    with open(os.path.join(out, "loadavg")) as f:
        loads = [float(x) for x in f.read().split()]
total_failures = sum(len(e["failures"]) for e in entries.values())
print(f"\nstress summary: {len(runs)} run(s), {sum(1 for r in runs if r[1])} with a failure; "
      f"{sum(len(e['times']) for e in entries.values())} entry runs, {total_failures} failure(s)")
if runs:
    walls = [r[2] for r in runs]
    print(f"wall time per run: min {min(walls):.0f} s, median {statistics.median(walls):.0f} s, max {max(walls):.0f} s")
if loads:
    print(f"load average (1 min) during the runs: min {min(loads):.1f}, mean {statistics.mean(loads):.1f}, max {max(loads):.1f}")
print(f"{'entry':<78} {'runs':>4} {'fail':>4} {'median s':>9} {'slowest s':>9}")
for name in sorted(entries, key=lambda n: -max(entries[n]["times"])):
    e = entries[name]
    print(f"{name:<78} {len(e['times']):>4} {len(e['failures']):>4} {statistics.median(e['times']):>9.1f} {max(e['times']):>9.1f}")
    for failure in e["failures"]:
        print(f"    {failure}")
print(f"logs: {out}")
PY
[ "$failed_runs" -eq 0 ]
