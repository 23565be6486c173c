# Sourced by the session runners (display-inner.sh, wayland-session.sh) once they have set $session.

# Processes started inside the session (they inherit BRIMVALE_TEST_SESSION=$session, which the runner
# exports), found through /proc so that none is missed however it was started.
session_pids() {
  local file pid
  for file in $(grep -lzx "BRIMVALE_TEST_SESSION=$session" /proc/[0-9]*/environ 2>/dev/null); do
    pid=${file#/proc/}
    pid=${pid%/environ}
    # grep itself matched too; it has ended by now.
    if kill -0 "$pid" 2>/dev/null; then echo "$pid"; fi
  done
  return 0
}
