#!/usr/bin/env bash
# End-to-end suite: builds what it needs (the UI when its sources changed, the test build of the
# executable), then runs pytest, which re-enters itself in a network, mount and pid namespace of
# its own. Arguments go to pytest: tests/e2e/run.sh -k consent, tests/e2e/run.sh test_smoke.py
# shellcheck source=scripts/strict.sh
source "$(dirname "$0")/../../scripts/strict.sh"
cd "$(dirname "$0")/../.."

# A Node that the UI's tools accept, first on PATH: for the UI's build and the controller simulator.
# shellcheck source=scripts/ui.sh
source scripts/ui.sh
ui_node
if [ -z "${TESSARY_E2E_NO_BUILD:-}" ]; then
  if ui_stale; then
    echo "== building the user interface"
    ui_build
  fi
  cmake --preset e2e >/dev/null
  cmake --build --preset e2e -j "${TESSARY_JOBS:-4}"
fi

# Test files given by name are found in tests/e2e.
args=()
for a in "$@"; do
  if [[ "$a" == test_*.py* && ! -e "$a" && -e "tests/e2e/$a" ]]; then a="tests/e2e/$a"; fi
  args+=("$a")
done
# (A loop, not printf | grep -q: under pipefail, grep's early exit can fail the pipe.)
named=
for a in "${args[@]}"; do [[ "$a" == tests/e2e* ]] && named=1; done
if [ -z "$named" ]; then args=(tests/e2e "${args[@]}"); fi

# Debian's pytest and Selenium live in the system interpreter, whatever python3 comes first on PATH.
exec timeout --kill-after=20 "${TESSARY_E2E_TIME_LIMIT:-1800}" /usr/bin/python3 -m pytest "${args[@]}"
