#!/usr/bin/env bash
# Runs a test program of the sanitizer tree with the sanitizers' options:  with-options.sh COMMAND [ARG…]
# UndefinedBehaviorSanitizer stops at its first finding (the tree is also built with
# -fno-sanitize-recover), so a finding fails the test. LeakSanitizer checks every process that ends
# through exit(): the unit tests and the display tests' runner. The display tests' GTK/WebKit
# children end through the shell's _exit, which skips the check; checking them anyway would report
# the toolkit's own never-freed caches, and a suppression for GTK would also hide our leaks, since
# our callbacks run under the GTK main loop and every such allocation has GTK frames below it.
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0"
exec "$@"
