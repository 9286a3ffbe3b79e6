#!/usr/bin/env bash
# Host tests: builds the user interface when it is stale and the test preset (AddressSanitizer +
# UndefinedBehaviorSanitizer), then runs ctest in a network namespace of its own with loopback up.
# Port 80 of every 127/8 address is then the tests' whoever starts them (a user who is not root
# enters a user namespace as well, as the end-to-end suite does), and two runs on one machine
# never meet. Arguments go to ctest:
#   tests/host/run.sh -R Proxy
# shellcheck source=scripts/strict.sh
source "$(dirname "$0")/../../scripts/strict.sh"
cd "$(dirname "$0")/../.."

# The executable embeds the user interface: build it when it is missing or older than its sources.
# shellcheck source=scripts/ui.sh
source scripts/ui.sh
ui_node
ui_build
jobs=${TESSARY_JOBS:-$(nproc)}
cmake --preset test
cmake --build --preset test -j "$jobs"

wrap=(unshare --net)
uid=$(id -u)
if [ "$uid" -ne 0 ]; then wrap+=(--map-root-user); fi
# No fallback to the machine's own network: a run that cannot make its namespace fails here.
"${wrap[@]}" -- /bin/bash -c 'PATH=$PATH:/usr/sbin:/sbin ip link set lo up && exec ctest "$@"' ctest \
  --preset test -j "$jobs" "$@"
