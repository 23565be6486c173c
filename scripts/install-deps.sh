#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Brimvale need.
# Idempotent: packages already present are left alone.
set -euo pipefail

build_run=(build-essential cmake pkg-config libwebkit2gtk-4.1-dev libgtk-3-dev
  libayatana-appindicator3-dev libx11-dev nlohmann-json3-dev libcurl4-openssl-dev libicu-dev
  libssl-dev libbrotli-dev libgl1-mesa-dri fonts-noto-cjk fonts-noto-color-emoji fonts-symbola ca-certificates python3)
tests=(googletest libgtest-dev xvfb xauth openbox dbus-daemon dbus-x11 libglib2.0-bin x11-utils
  zlib1g-dev xdotool xclip wmctrl imagemagick python3-gi gir1.2-glib-2.0 gir1.2-gtk-3.0 openssl chromium nodejs
  clang libclang-rt-14-dev weston)
# A panel with an XEmbed tray and no StatusNotifier host, for the tray's end-to-end test.
tests+=(tint2)
# The benchmark's session and references: MiniBrowser comes with libwebkit2gtk-4.1-0; openssl makes
# the local HTTPS server's certificates.
bench=(xvfb xauth openbox dbus-daemon x11-utils xdotool coreutils curl libwebkit2gtk-4.1-0 openssl)

# Building the Debian package and checking it (scripts/package.sh, and the package test).
package=(file dpkg-dev lintian desktop-file-utils appstream)

want=("${build_run[@]}")
for arg in "$@"; do
  case "$arg" in
    --tests) want+=("${tests[@]}" "${package[@]}") ;;
    --package) want+=("${package[@]}") ;;
    --bench) want+=("${bench[@]}") ;;
    *) echo "usage: $0 [--tests] [--package] [--bench]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
