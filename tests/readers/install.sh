#!/bin/sh
# Installs the npm packages the browser-engine tests draw with, as the lock
# file pins them, when node 20 or later and npm are here. Without them, or
# without a network, it says why and leaves the tests to skip.
cd "$(dirname "$0")" || exit 1
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "tests/readers: no node or npm; the browser-engine tests will skip" >&2
  exit 0
fi
major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null)
if [ "${major:-0}" -lt 20 ]; then
  echo "tests/readers: node $(node --version) is older than 20; the browser-engine tests will skip" >&2
  exit 0
fi
if ! npm ci --no-audit --no-fund --loglevel=error >/dev/null; then
  echo "tests/readers: npm ci failed (no network?); the browser-engine tests will skip" >&2
  rm -rf node_modules
fi
exit 0
