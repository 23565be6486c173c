#!/usr/bin/env bash
# Compares this parser with the pinned reference parser (whatwg-url from npm) on corpus.txt.
#   run.sh --install-only   only the checks and `npm ci` when node_modules is missing or stale
#                           (CTest entry url.setup)
#   run.sh URL_PRINT        the comparison, with the url_print program (CTest entry url.whatwg)
# A missing tool fails the run with the install step; it never passes silently.
set -euo pipefail
cd "$(dirname "$0")"

missing() {
  echo "url tests: $1 is missing: install it with scripts/install-deps.sh --tests" >&2
  exit 1
}
command -v node >/dev/null 2>&1 || missing node
command -v npm >/dev/null 2>&1 || missing npm

installed_ok() {
  node -e '
    const lock = require("./package-lock.json").packages;
    for (const [where, entry] of Object.entries(lock)) {
      if (where === "") continue;
      if (require("./" + where + "/package.json").version !== entry.version) process.exit(1);
    }
  ' 2>/dev/null
}
if ! installed_ok; then
  echo "url tests: npm ci (whatwg-url)" >&2
  npm ci --no-audit --no-fund >&2 || { echo "url tests: npm ci failed in tests/url" >&2; exit 1; }
fi

[ "${1:-}" = "--install-only" ] && exit 0
exec node compare.js "$@"
