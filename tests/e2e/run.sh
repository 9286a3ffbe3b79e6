#!/usr/bin/env bash
# End-to-end smoke test: a test build with WebKit automation, driven under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset e2e
cmake --build --preset e2e -j "$(nproc)"
timeout --kill-after=10 300 python3 tests/e2e/smoke.py "$PWD/build/e2e/src/shell/tessary"
