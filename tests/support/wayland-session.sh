#!/usr/bin/env bash
# Runs a command inside a private Wayland session: its own D-Bus session bus, a headless weston
# compositor, private XDG folders and no X display, so that a GTK program started in it is a native
# Wayland client. The Wayland sibling of display-session.sh.
set -euo pipefail
if [ "${1:-}" != "--in-bus" ]; then
  missing=()
  for tool in weston dbus-run-session; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "missing test tools: ${missing[*]} — run: sudo scripts/install-deps.sh --tests" >&2
    exit 1
  fi
  exec dbus-run-session -- "$(readlink -f "$0")" --in-bus "$@"
fi
shift

session=$(mktemp -d /tmp/brimvale-wayland.XXXXXX)

# session_pids: the processes started inside this session.
. "$(dirname "$(readlink -f "$0")")/session-pids.sh"

# Ends the session's processes, the compositor last, then removes the session folder.
cleanup() {
  local status=$? pids _
  for _ in $(seq 1 50); do
    pids=$(session_pids)
    [ -z "$pids" ] && break
    kill -TERM $pids 2>/dev/null || true
    sleep 0.1
  done
  pids=$(session_pids)
  [ -n "$pids" ] && kill -KILL $pids 2>/dev/null || true
  [ -n "${weston_pid:-}" ] && kill "$weston_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$session" 2>/dev/null || echo "wayland session: could not remove $session" >&2
  exit "$status"
}
trap cleanup EXIT

mkdir -p "$session/data" "$session/cache" "$session/config" "$session/runtime"
chmod 700 "$session/runtime"
export XDG_DATA_HOME="$session/data" XDG_CACHE_HOME="$session/cache" XDG_CONFIG_HOME="$session/config"
export XDG_RUNTIME_DIR="$session/runtime"
export NO_AT_BRIDGE=1 GTK_A11Y=none
unset DISPLAY

# Started before BRIMVALE_TEST_SESSION is set, so that the session's processes end before it.
weston --backend=headless-backend.so --socket=wayland-test --idle-time=0 --no-config \
  >"$session/weston.log" 2>&1 &
weston_pid=$!
deadline=$((SECONDS + 30))
until [ -S "$XDG_RUNTIME_DIR/wayland-test" ]; do
  if ! kill -0 "$weston_pid" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
    echo "the compositor (weston) did not start" >&2
    cat "$session/weston.log" >&2
    exit 1
  fi
  sleep 0.05
done
# The socket by its full path: a test gives the program an XDG_RUNTIME_DIR of its own.
export WAYLAND_DISPLAY="$XDG_RUNTIME_DIR/wayland-test" GDK_BACKEND=wayland BRIMVALE_TEST_SESSION="$session"

"$@"
