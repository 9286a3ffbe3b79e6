"""The former smoke script, run whole in a namespace of its own until its checks are tests here."""

import os
import subprocess
import sys

from support.app import BINARY

HERE = os.path.dirname(os.path.abspath(__file__))


def test_former_smoke_script():
    env = dict(os.environ, TESSARY_E2E_OUTER_NS="%s %s" % (os.readlink("/proc/self/ns/net"),
                                                           os.readlink("/proc/self/ns/mnt")))
    done = subprocess.run(
        ["unshare", "--net", "--mount", "--propagation", "private", "--", "sh", "-c",
         'ip link set lo up && ip addr add 192.0.2.1/32 dev lo && exec "$0" "$@"',
         sys.executable, os.path.join(HERE, "smoke.py"), BINARY],
        env=env, timeout=170, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = done.stdout.decode(errors="replace")
    assert done.returncode == 0, out[-6000:]
