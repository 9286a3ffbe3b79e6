#!/usr/bin/env bash
# Builds the release executable and its Debian package; prints the package's path
# (build/release/tessary_<version>_<arch>.deb). Install it with: apt install ./build/release/tessary_….deb
# shellcheck source=scripts/strict.sh
source "$(dirname "$0")/strict.sh"
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
# The user interface is embedded: build it when it is missing or older than its sources.
# shellcheck source=scripts/ui.sh
source scripts/ui.sh
ui_node
ui_build
cmake --preset release >/dev/null
jobs=${TESSARY_JOBS:-$(nproc)}
cmake --build --preset release -j "$jobs"
cpack --preset release >/dev/null
arch=$(dpkg --print-architecture)
/usr/bin/python3 -c 'import json, sys; p = json.load(open("config/app.json"))["package"]
print("build/release/%s_%s_%s.deb" % (p["packageName"], p["version"], sys.argv[1]))' "$arch"
