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
exec dbus-run-session -- "$(dirname "$(readlink -f "$0")")/display-inner.sh" "$@"
