#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it. A second run rebuilds nothing that is
# up to date: npm ci only when ui/package-lock.json is newer than what is installed, the UI's
# build only when a source is newer than ui/dist, and ninja does the rest.
# shellcheck source=scripts/strict.sh
source "$(dirname "$0")/strict.sh"
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
# shellcheck source=scripts/ui.sh
source scripts/ui.sh
ui_node
if [ -f ui/package.json ]; then
  ui_build
fi
# Configure once; the build configures again by itself when a CMakeLists.txt changes.
if [ ! -f build/release/build.ninja ] || [ CMakePresets.json -nt build/release/CMakeCache.txt ]; then
  cmake --preset release
fi
cmake --build --preset release
exec ./build/release/src/shell/tessary
