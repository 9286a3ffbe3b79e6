#!/usr/bin/env bash
# End-to-end smoke test: a test build with WebKit automation, driven under Xvfb, inside a
# network and mount namespace of its own (only loopback; the maker's site is simulated there).
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset e2e
cmake --build --preset e2e -j "$(nproc)"
export TESSARY_E2E_OUTER_NS="$(readlink /proc/self/ns/net) $(readlink /proc/self/ns/mnt)"
timeout --kill-after=10 300 unshare --net --mount --propagation private -- bash -c '
  set -euo pipefail
  ip link set lo up
  # Name lookups with AI_ADDRCONFIG want one address besides 127/8; this one stays in here.
  ip addr add 192.0.2.1/32 dev lo
  exec python3 tests/e2e/smoke.py "$1"' smoke "$PWD/build/e2e/src/shell/tessary"
