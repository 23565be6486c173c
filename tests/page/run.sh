#!/usr/bin/env bash
# Runs the page tests: checks the tools, installs the pinned playwright-core with `npm ci` when
# node_modules is missing or stale, then `node --test` on the files named (all when none is).
#   run.sh                  every test file
#   run.sh view.test.js     one file (CTest entry page.view)
#   run.sh --install-only   only the checks and the install (CTest entry page.setup)
# A missing tool fails the run with the install step; it never passes silently.
set -euo pipefail
cd "$(dirname "$0")"

chromium="${BRIMVALE_CHROMIUM:-/usr/bin/chromium}"
missing() {
  echo "page tests: $1 is missing: install it with scripts/install-deps.sh --tests" >&2
  exit 1
}
command -v node >/dev/null 2>&1 || missing node
command -v npm >/dev/null 2>&1 || missing npm
[ -x "$chromium" ] || missing "$chromium (Debian's chromium)"

# playwright-core never downloads a browser; say so anyway, for any tool that asks.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1

installed_ok() {
  node -e '
    const want = require("./package-lock.json").packages["node_modules/playwright-core"].version;
    const have = require("./node_modules/playwright-core/package.json").version;
    process.exit(want === have ? 0 : 1);
  ' 2>/dev/null
}
if ! installed_ok; then
  echo "page tests: npm ci (playwright-core)" >&2
  npm ci --no-audit --no-fund >&2 || { echo "page tests: npm ci failed in tests/page" >&2; exit 1; }
fi

[ "${1:-}" = "--install-only" ] && exit 0
exec node --test "$@"
