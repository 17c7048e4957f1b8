#!/usr/bin/env bash
# Installs the browser tests' npm packages, playwright-core and axe-core (the
# accessibility checks), exactly as pinned by tests/ui/package-lock.json. No
# browser is downloaded: the tests drive Debian's chromium
# (scripts/setup.d/browser.packages).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
DIR="$ROOT/tests/ui"
STAMP="$DIR/node_modules/.package-lock.json"
# npm ci rewrites node_modules; skip it when the installed tree matches the lock.
if [[ -f "$STAMP" && "$STAMP" -nt "$DIR/package-lock.json" && -d "$DIR/node_modules/playwright-core" &&
  -d "$DIR/node_modules/axe-core" ]]; then
  exit 0
fi
cd "$DIR"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
