#!/usr/bin/env bash
# Builds the program and the benchmark programs (Release, in build-bench) and prints the benchmark
# table: the program against MiniBrowser, a bare WebKitGTK view, curl, the HTTP client alone and a
# bare WebKit message handler, in a private desktop session. Figures only; extra arguments go to bench/bench.py
# (for example --rounds 5 or --only listing). BRIMVALE_BENCH_PORT sets the loopback port of the local
# CloudKit server, which the benchmark's build of the page is made for (default 47632).
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
port="${BRIMVALE_BENCH_PORT:-47632}"
scripts/install-deps.sh --bench
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBRIMVALE_BUILD_TESTS=OFF -DBRIMVALE_BUILD_BENCH=ON \
  -DBRIMVALE_E2E_PORT="$port" >/dev/null
cmake --build build-bench -j"$(nproc)" --target brimvale-e2e bench_http bench_https bench_bridge bench_raw_bridge \
  bench_bare_view
roots="$(sed -n 's/^BRIMVALE_ROOT_CERTIFICATES:FILEPATH=//p' build-bench/CMakeCache.txt)"
exec tests/support/display-session.sh python3 bench/bench.py --build-dir build-bench --port "$port" \
  --roots "$roots" "$@"
