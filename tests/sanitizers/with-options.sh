#!/usr/bin/env bash
# Runs a test program of a sanitizer tree with the sanitizers' options.
#   with-options.sh unit|display COMMAND [ARG…]
# UndefinedBehaviorSanitizer stops at its first finding (the tree is also built with
# -fno-sanitize-recover), so a finding fails the test. Leak checking runs for the unit tests; the
# display tests host GTK and WebKit in-process and end with _exit, which skips the check, and even
# a check forced earlier would have to suppress every allocation made under the GTK main loop —
# which is where our own callbacks run — so it is off there.
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
case "${1:-}" in
  unit) leaks=1 ;;
  display) leaks=0 ;;
  *) echo "usage: $0 unit|display COMMAND [ARG…]" >&2; exit 2 ;;
esac
shift
export ASAN_OPTIONS="detect_leaks=$leaks:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:strict_string_checks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0"
exec "$@"
