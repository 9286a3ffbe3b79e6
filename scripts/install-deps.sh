#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need, when one is missing.
# Works as root (CI) and through sudo otherwise; never asks a question.
# shellcheck source=scripts/strict.sh
source "$(dirname "$0")/strict.sh"

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  # host core
  libboost1.81-dev libssl-dev nlohmann-json3-dev libbrotli-dev brotli libicu-dev
  # host tests
  libgtest-dev libgmock-dev openssl
  # shell: GTK 3 + WebKitGTK 4.1, libsoup 3
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev glib-networking
  # user interface build
  nodejs
  # end-to-end tests: a real window under Xvfb, driven by WebKitWebDriver, in a private network namespace
  xvfb xauth webkit2gtk-driver iproute2 dbus dbus-x11 imagemagick python3 util-linux
  # the end-to-end suite itself: pytest and Selenium in the system interpreter, an X client for focus checks
  python3-pytest python3-pytest-timeout python3-selenium python3-xlib
  # a stand-in desktop portal on a private session bus (GLib's D-Bus from Python)
  python3-gi gir1.2-glib-2.0
  # the e2e trusts its own test authority by mounting over the system trust file
  ca-certificates
  # the Debian package: dependencies from the executable (CPack finds it with file), the checks of
  # what is built; its icon sizes come from imagemagick, above
  dpkg-dev file desktop-file-utils appstream lintian
  # the check of these scripts: no failure hidden inside a command substitution
  shellcheck
)

# One dpkg-query for all of them (a second run.sh waits for this): the installed ones, one a line.
# It exits 1 when any one of them is unknown to it ("no packages found matching"), which is just the
# machine that needs this script: its lines say everything then. Any other status (an unreadable
# package database, no dpkg-query at all) stops the script here, before apt-get is asked for all.
status=0
listing=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null) || status=$?
if [ "$status" -gt 1 ]; then
  tessary_failed "$status" "${BASH_SOURCE[0]}" "$((LINENO - 2))" \
    "dpkg-query -W -f='\${Package} \${Status}\\n' \"\${packages[@]}\""
  exit "$status"
fi
installed=" $(awk '/ install ok installed$/ { printf "%s ", $1 }' <<<"$listing")"
missing=()
for p in "${packages[@]}"; do
  if [[ "$installed" != *" $p "* ]]; then
    missing+=("$p")
  fi
done
# npm comes with the nodesource nodejs package; Debian's nodejs needs its own npm package.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

uid=$(id -u)
if [ "$uid" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
echo "installing: ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
