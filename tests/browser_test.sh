#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The page (build/web/index.html, from scripts/web) in the system's Chromium, compared with this
# build's tolvane by tests/browser/page_test.mjs through puppeteer-core (installed by
# scripts/test into build/browser-test). Skips, saying why, where one of them is missing.
#   tests/browser_test.sh TOLVANE WEB-BUILD SCRATCH
set -euo pipefail
tolvane=$1 web_build=$2 scratch=$3
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "skipped: $1"; exit 77; }
command -v chromium >/dev/null 2>&1 || skip "Chromium is not installed (scripts/test installs the chromium package)"
command -v node >/dev/null 2>&1 || skip "Node.js is not installed (scripts/test installs nodejs)"
[ -f "$web_build/web/index.html" ] || skip "the page is not built: scripts/web builds $web_build/web/index.html"
[ -d "$web_build/browser-test/node_modules/puppeteer-core" ] ||
    skip "puppeteer-core is not installed in $web_build/browser-test (scripts/test installs it with npm ci)"
for tool in gzip zstd bzip2 lz4 xz; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
# The test runs beside its modules, which node finds from the script's own directory.
cp "$here/browser/page_test.mjs" "$web_build/browser-test/page_test.mjs"
exec node "$web_build/browser-test/page_test.mjs" "$web_build/web/index.html" "$tolvane" \
    "$scratch" "$web_build/browser-test/screenshots"
