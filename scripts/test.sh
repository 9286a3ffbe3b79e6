#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite. Stops at the first failing suite.
# shellcheck source=scripts/strict.sh
source "$(dirname "$0")/strict.sh"
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
# A Node that the UI's tools accept, first on PATH for every suite (the simulator runs on it too).
# shellcheck source=scripts/ui.sh
source scripts/ui.sh
ui_node
jobs=${TESSARY_JOBS:-$(nproc)}
export TESSARY_JOBS=$jobs

echo "== set-up scripts"
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/scripts

# User interface: type check and unit tests; its build output is embedded in the executable.
if [ -f ui/package.json ]; then
  echo "== user interface"
  (cd ui && npm ci --no-audit --no-fund && npm run typecheck && npm run lint && npm test && npm run build)
fi

echo "== controller simulator"
node --test tools/controller-sim/test/*.test.mjs

echo "== host (AddressSanitizer + UndefinedBehaviorSanitizer, in a network namespace of their own)"
tests/host/run.sh

if [ -x tests/fuzz/run.sh ]; then
  echo "== fuzz"
  tests/fuzz/run.sh
fi

echo "== Debian package (release build)"
./scripts/package.sh
tests/package/check.sh

if [ -x tests/e2e/run.sh ]; then
  echo "== end to end"
  tests/e2e/run.sh
fi

echo "all test suites passed"
