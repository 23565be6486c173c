#!/usr/bin/env bash
# Installs what the tests need, builds the program and its tests, and runs every test.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
scripts/install-deps.sh --tests
cmake -S . -B build-tests -DBRIMVALE_BUILD_TESTS=ON
cmake --build build-tests -j"$(nproc)"
ctest --test-dir build-tests --output-on-failure -j"$(nproc)"
