#!/usr/bin/env bash
# Shows the program working without an Apple ID: installs what it needs, builds it in a tree of its
# own (build-demo) with its page talking to the local fake CloudKit server, and runs it against that
# server with a few sample tasks, signed in from the start, in folders of its own (scripts/demo.py).
# The program shows on the desktop's own display; the server ends when the program ends.
# -DNAME=value arguments go to CMake as for scripts/run.sh; BRIMVALE_DEMO_PORT chooses the server's
# loopback port (default 47610).
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
port=${BRIMVALE_DEMO_PORT:-47610}
scripts/install-deps.sh
cmake -S . -B build-demo -DBRIMVALE_BUILD_TESTS=OFF -DBRIMVALE_CLOUDKIT_ENDPOINT="http://127.0.0.1:$port" "$@"
cmake --build build-demo -j"$(nproc)" --target brimvale
exec python3 scripts/demo.py --program build-demo/src/brimvale --port "$port"
