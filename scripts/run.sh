#!/usr/bin/env bash
# Installs what the program needs, builds it and runs it.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
scripts/install-deps.sh
cmake -S . -B build -DBRIMVALE_BUILD_TESTS=OFF "$@"
cmake --build build -j"$(nproc)" --target brimvale
exec ./build/src/brimvale
