#!/usr/bin/env bash
# Runs a command inside a private desktop session: its own D-Bus session bus, an Xvfb display with
# the openbox window manager, and private XDG folders. Used by every test that needs a display.
set -euo pipefail
missing=()
for tool in Xvfb openbox dbus-run-session xprop xdotool; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "missing test tools: ${missing[*]} — run: sudo scripts/install-deps.sh --tests" >&2
  exit 1
fi
# The session bus and the services it starts (the accessibility bus among them, which WebKit's web
# process connects to) keep their sockets in XDG_RUNTIME_DIR; without a folder of their own they
# fall back to ~/.cache, which every session running at the same time shares, and the end of one
# session removed the accessibility bus socket of another.
bus_runtime=$(mktemp -d /tmp/brimvale-bus.XXXXXX)
trap 'rm -rf "$bus_runtime"' EXIT
XDG_RUNTIME_DIR=$bus_runtime dbus-run-session -- "$(dirname "$(readlink -f "$0")")/display-inner.sh" "$@"
