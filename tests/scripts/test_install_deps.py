"""scripts/install-deps.sh against a machine that lacks some packages: dpkg-query, apt-get, sudo
and id are fakes that record what they are asked, so the test runs in seconds on a machine that
has everything, as root or not."""
import os
import subprocess

import pytest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "install-deps.sh")

# dpkg-query as the real one answers -W -f='${Package} ${Status}\n' NAME...: a line for each
# package it knows, "no packages found matching" for each it does not, and then exit 1.
FAKE_DPKG_QUERY = r"""#!/bin/bash
shift 2
printf '%s\n' "$@" > "$FAKES/queried"
if [ -s "$FAKES/query-status" ]; then
  echo "dpkg-query: error: cannot read the package database" >&2
  exit "$(cat "$FAKES/query-status")"
fi
status=0
for p in "$@"; do
  if grep -qx "$p" "$FAKES/missing"; then
    echo "dpkg-query: no packages found matching $p" >&2; status=1
  elif grep -qx "$p" "$FAKES/removed"; then
    echo "$p deinstall ok config-files"
  else
    echo "$p install ok installed"
  fi
done
exit $status
"""
FAKE_APT_GET = """#!/bin/bash
echo "apt-get $*" >> "$FAKES/calls"
[ "$1" != install ] || exit "$(cat "$FAKES/install-status")"
"""
FAKE_SUDO = """#!/bin/bash
echo "sudo $*" >> "$FAKES/calls"
exec "$@"
"""
FAKE_ID = """#!/bin/bash
[ "$1" = -u ] && cat "$FAKES/uid"
"""
FAKE_NPM = "#!/bin/bash\n"


def make_machine(tmp_path, uid, missing=(), removed=(), npm=True, install_status=0, dpkg_query=True,
                 query_status=None):
    fakes = tmp_path / "bin"
    fakes.mkdir()
    for name, text in ([("dpkg-query", FAKE_DPKG_QUERY)] if dpkg_query else []) + [
            ("apt-get", FAKE_APT_GET), ("sudo", FAKE_SUDO), ("id", FAKE_ID)] + ([("npm", FAKE_NPM)] if npm else []):
        (fakes / name).write_text(text)
        (fakes / name).chmod(0o755)
    # Only these real programs: no npm or apt of the machine's can answer in the fakes' place.
    for real in ["bash", "env", "awk", "dirname", "cat", "grep"]:
        (fakes / real).symlink_to(subprocess.check_output(["bash", "-c", "command -v " + real], text=True).strip())
    (fakes / "missing").write_text("".join(p + "\n" for p in missing))
    (fakes / "removed").write_text("".join(p + "\n" for p in removed))
    (fakes / "uid").write_text("%d\n" % uid)
    (fakes / "install-status").write_text("%d\n" % install_status)
    (fakes / "query-status").write_text("" if query_status is None else "%d\n" % query_status)
    (fakes / "calls").write_text("")
    return fakes


def run(fakes):
    env = {"PATH": str(fakes), "FAKES": str(fakes), "LANG": "C.UTF-8"}
    done = subprocess.run(["/bin/bash", SCRIPT], env=env, capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL)
    calls = (fakes / "calls").read_text().splitlines()
    return done, calls


def queried(fakes):
    return (fakes / "queried").read_text().split()


APT = "env DEBIAN_FRONTEND=noninteractive apt-get"


@pytest.mark.parametrize("uid, prefix", [(0, []), (1000, ["sudo " + APT])], ids=["root", "user"])
@pytest.mark.parametrize("missing, removed, npm, wanted_extra", [
    (["xvfb", "libgtest-dev", "lintian"], [], True, []),
    ([], ["webkit2gtk-driver"], True, []),      # removed, its configuration files left: not installed
    (["cmake"], [], False, ["npm"]),            # Debian's nodejs comes without npm
], ids=["unknown-packages", "removed-package", "no-npm"])
def test_it_installs_exactly_what_is_missing(tmp_path, uid, prefix, missing, removed, npm, wanted_extra):
    fakes = make_machine(tmp_path, uid, missing, removed, npm)
    done, calls = run(fakes)
    assert done.returncode == 0, done.stderr
    asked = queried(fakes)
    assert set(missing + removed) <= set(asked), asked
    wanted = [p for p in asked if p in missing + removed] + wanted_extra
    apt = [c.removeprefix("sudo ") for c in calls if c.startswith("apt-get")]
    assert apt == ["apt-get update -q", "apt-get install -y -q " + " ".join(wanted)]
    sudo = [c for c in calls if c.startswith("sudo")]
    if uid == 0:
        assert sudo == []
    else:
        assert sudo == ["sudo %s update -q" % APT, "sudo %s install -y -q %s" % (APT, " ".join(wanted))]
    assert ("installing: " + " ".join(wanted)) in done.stdout


@pytest.mark.parametrize("uid", [0, 1000], ids=["root", "user"])
def test_nothing_missing_asks_nobody(tmp_path, uid):
    fakes = make_machine(tmp_path, uid)
    done, calls = run(fakes)
    assert done.returncode == 0, done.stderr
    assert calls == []
    assert done.stdout == ""


def test_a_failed_install_names_its_step(tmp_path):
    fakes = make_machine(tmp_path, 1000, missing=["xvfb"], install_status=100)
    done, _ = run(fakes)
    assert done.returncode != 0
    line, = [l for l in done.stderr.splitlines() if "failed" in l]
    assert "install-deps.sh:" in line and "apt-get install" in line and "exit status 100" in line, done.stderr


# Exit 1 is the expected "some package is not known"; anything else means the listing says nothing,
# and asking apt-get for every package would hide why.
@pytest.mark.parametrize("dpkg_query, query_status, status", [
    (True, 2, 2),         # the package database cannot be read
    (False, None, 127),   # there is no dpkg-query at all
], ids=["unreadable-database", "no-dpkg-query"])
def test_a_failed_package_query_stops_before_apt_get(tmp_path, dpkg_query, query_status, status):
    fakes = make_machine(tmp_path, 1000, missing=["xvfb"], dpkg_query=dpkg_query, query_status=query_status)
    done, calls = run(fakes)
    assert done.returncode == status, done.stderr
    assert calls == []
    assert "installing" not in done.stdout
    line, = [l for l in done.stderr.splitlines() if "failed" in l]
    assert "install-deps.sh:" in line and "dpkg-query" in line and "exit status %d" % status in line, done.stderr
