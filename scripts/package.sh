#!/usr/bin/env bash
# Builds the Debian package build-package/brimvale_<version>_<arch>.deb from this tree, with
# Debian's build flags (hardening included), and checks it with lintian.
# Extra arguments go to CMake, e.g. -DBRIMVALE_CK_API_TOKEN=... for a deployment's token.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
scripts/install-deps.sh --package
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flags() { dpkg-buildflags --get "$1"; }
cmake -S . -B build-package -DBRIMVALE_BUILD_TESTS=OFF \
  -DCMAKE_C_FLAGS="$(flags CPPFLAGS) $(flags CFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" "$@"
cmake --build build-package -j"$(nproc)"
rm -f build-package/brimvale_*.deb
(cd build-package && cpack -G DEB)
deb=$(ls build-package/brimvale_*.deb)
lintian --fail-on error,warning "$deb"
echo "$deb"
