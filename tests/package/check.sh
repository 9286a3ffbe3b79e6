#!/usr/bin/env bash
# Checks the built Debian package (scripts/package.sh makes it): its desktop entry and AppStream
# metainfo validate, lintian finds no error or warning, its Depends names the runtime libraries
# (from the executable, none a -dev package), and its icons have the sizes their folders say.
#   tests/package/check.sh [package.deb]
# shellcheck source=scripts/strict.sh
source "$(dirname "$0")/../../scripts/strict.sh"
cd "$(dirname "$0")/../.."

if [ $# -gt 0 ]; then
  deb=$1
else
  arch=$(dpkg --print-architecture)
  deb=$(/usr/bin/python3 -c 'import json, sys; p = json.load(open("config/app.json"))["package"]
print("build/release/%s_%s_%s.deb" % (p["packageName"], p["version"], sys.argv[1]))' "$arch")
fi
if [ ! -f "$deb" ]; then
  echo "no package at $deb: build it with scripts/package.sh" >&2
  exit 1
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"

echo "desktop-file-validate"
desktop-file-validate "$root"/usr/share/applications/*.desktop
echo "appstreamcli validate"
appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml
echo "lintian"
lintian --fail-on error,warning "$deb"

echo "Depends"
depends=$(dpkg-deb -f "$deb" Depends)
/usr/bin/python3 - "$depends" <<'PY'
import re, sys
names = [re.split(r"[\s(]", alt.strip(), maxsplit=1)[0] for dep in sys.argv[1].split(",") for alt in dep.split("|")]
names = [n for n in names if n]
if not names:
    sys.exit("Depends is empty: the package's dependencies were not computed from the executable")
dev = [n for n in names if n.endswith("-dev")]
if dev:
    sys.exit("Depends names build packages: %s" % ", ".join(dev))
if not any(n.startswith("libwebkit2gtk-") for n in names):
    sys.exit("Depends lacks the web view's library: %s" % ", ".join(names))
print("  " + ", ".join(names))
PY

echo "icons"
/usr/bin/python3 - "$root" <<'PY'
import os, re, struct, sys
root = sys.argv[1]
base = os.path.join(root, "usr/share/icons/hicolor")
found = {}
for folder in sorted(os.listdir(base)):
    for name in os.listdir(os.path.join(base, folder, "apps")):
        with open(os.path.join(base, folder, "apps", name), "rb") as f:
            head = f.read(24)
        if head[:8] != b"\x89PNG\r\n\x1a\n":
            sys.exit("%s/%s is no PNG" % (folder, name))
        size = struct.unpack(">II", head[16:24])
        if "%dx%d" % size != folder:
            sys.exit("%s/apps/%s is %dx%d" % (folder, name, *size))
        found[size[0]] = True
# Every size of the hicolor theme up to the largest drawn icon.
theme = open("/usr/share/icons/hicolor/index.theme").read()
wanted = {int(n) for n in re.findall(r"^\[(\d+)x\1/apps\]", theme, re.M) if int(n) <= max(found)}
missing = sorted(wanted - set(found))
if missing:
    sys.exit("no icon of the sizes %s" % missing)
print("  " + " ".join(str(s) for s in sorted(found)))
PY
echo "package checks passed: $deb"
