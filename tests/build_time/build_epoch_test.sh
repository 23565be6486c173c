#!/usr/bin/env bash
# The build time compiled into the program is the time of the build that produced it: in a copy
# of the source tree, builds of the small target that carries it (print_build_epoch prints it)
# show that SOURCE_DATE_EPOCH fixes the value, that a change to a source of the program stamps a
# new time, and that a build with nothing to do rebuilds nothing.
# Usage: build_epoch_test.sh SOURCE_DIR CMAKE GENERATOR
set -euo pipefail
source_dir=$1 cmake=$2 generator=$3
unset SOURCE_DATE_EPOCH  # set only where a step below asks for it

work=$(mktemp -d /tmp/brimvale-epoch.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
# The sources without build trees, version control data or installed node modules.
tar -C "$source_dir" --anchored --exclude=./.git --exclude='./build*' --exclude='*/node_modules' -cf - . |
  tar -C "$work/src" -xf -
"$cmake" -S "$work/src" -B "$work/build" -G "$generator" -DBRIMVALE_BUILD_TESTS=ON \
  -DBRIMVALE_SANITIZER_TESTS=OFF -DBRIMVALE_FUZZ_TESTS=OFF >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; exit 1; }

build() {
  "$cmake" --build "$work/build" --target print_build_epoch >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; exit 1; }
}
program=$work/build/tests/print_build_epoch
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A reproducible build: the value is SOURCE_DATE_EPOCH.
SOURCE_DATE_EPOCH=1000000000 build
first=$("$program")
[ "$first" = 1000000000 ] || fail "built with SOURCE_DATE_EPOCH=1000000000, the program says $first"

# A changed source: the next build takes its own time.
echo "// changed" >>"$work/src/src/commands.cpp"
before=$(date +%s)
build
after=$(date +%s)
second=$("$program")
[ "$second" -ge "$before" ] && [ "$second" -le "$after" ] ||
  fail "rebuilt after a source change between $before and $after, the program says $second"

# Nothing changed: nothing is rebuilt, the value stays (even with another SOURCE_DATE_EPOCH).
stamp=$(stat -c %y "$program")
SOURCE_DATE_EPOCH=1111111111 build
[ "$("$program")" = "$second" ] || fail "a build with nothing to do changed the value to $("$program")"
[ "$(stat -c %y "$program")" = "$stamp" ] || fail "a build with nothing to do linked the program again"

# A change to the page is a change of the program as well; SOURCE_DATE_EPOCH still decides.
echo "/* changed */" >>"$work/src/web/style.css"
SOURCE_DATE_EPOCH=1234567890 build
third=$("$program")
[ "$third" = 1234567890 ] || fail "rebuilt after a page change with SOURCE_DATE_EPOCH=1234567890, the program says $third"
echo "build_epoch: $first, then $second, then $third"
