#!/usr/bin/env bash
set -euo pipefail
session=$(mktemp -d /tmp/brimvale-session.XXXXXX)

# session_pids: the processes started inside this session.
. "$(dirname "$(readlink -f "$0")")/session-pids.sh"

# Ends every process of the session, then removes the session folder. The folder goes only once
# nothing can write into it any more: removing it while a process (such as a shader-cache writer
# thread of a program that is still exiting) wrote there failed with "Directory not empty".
cleanup() {
  local status=$? pids _
  pids=$(session_pids)
  if [ -n "$pids" ]; then
    kill -TERM $pids 2>/dev/null || true
    for _ in $(seq 1 50); do
      pids=$(session_pids)
      [ -z "$pids" ] && break
      sleep 0.1
    done
    [ -n "$pids" ] && kill -KILL $pids 2>/dev/null || true
  fi
  [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null || true
  [ -n "${x_pid:-}" ] && kill "$x_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  for _ in $(seq 1 50); do
    [ -n "$(session_pids)" ] && { sleep 0.1; continue; }
    rm -rf "$session" 2>/dev/null && break
    sleep 0.1
  done
  [ -e "$session" ] && echo "display session: could not remove $session" >&2
  exit "$status"
}
trap cleanup EXIT

exec 3> "$session/displayfd"
# -noreset: otherwise the server resets whenever its last fully connected client leaves, and a reset
# drops every connection still in its handshake, such as the window manager's when the probe below
# disconnects first.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset >"$session/xvfb.log" 2>&1 &
x_pid=$!
exec 3>&-
for _ in $(seq 1 100); do
  [ -s "$session/displayfd" ] && break
  sleep 0.05
done
display=$(head -n1 "$session/displayfd")
[ -n "$display" ] || { echo "Xvfb did not start" >&2; cat "$session/xvfb.log" >&2; exit 1; }
export DISPLAY=":$display"

mkdir -p "$session/data" "$session/cache" "$session/config" "$session/runtime"
chmod 700 "$session/runtime"
export XDG_DATA_HOME="$session/data" XDG_CACHE_HOME="$session/cache" XDG_CONFIG_HOME="$session/config"
export XDG_RUNTIME_DIR="$session/runtime" BRIMVALE_TEST_SESSION="$session"
export NO_AT_BRIDGE=1 GTK_A11Y=none
# Mesa's shader cache (llvmpipe under Xvfb): one persistent folder shared by every test session, so
# that shaders are compiled and written once rather than in every test, which made each test slow
# on a loaded machine. Mesa's cache is safe for concurrent processes. BRIMVALE_TEST_MESA_CACHE
# chooses another folder.
export MESA_SHADER_CACHE_DIR="${BRIMVALE_TEST_MESA_CACHE:-${TMPDIR:-/tmp}/brimvale-test-mesa-cache-$(id -u)}"
mkdir -p -m 700 "$MESA_SHADER_CACHE_DIR"

openbox --sm-disable >"$session/openbox.log" 2>&1 &
wm_pid=$!
# Without a window manager every test that closes, minimises or focuses a window would fail far
# from the cause: wait for it (a loaded machine may take seconds), and stop if it does not come.
deadline=$((SECONDS + 30))
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
  if ! kill -0 "$wm_pid" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
    echo "the window manager (openbox) did not start" >&2
    cat "$session/openbox.log" >&2
    exit 1
  fi
  sleep 0.05
done

"$@"
