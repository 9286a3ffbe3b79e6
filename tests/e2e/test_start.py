"""Starting the program: failures at start, and one running copy per user session."""

import os
import signal
import stat
import subprocess

import pytest

from support.app import BINARY, IDENTIFIER, holds_open
from support.proc import start, start_session_bus, stop, wait_until


def test_a_plug_in_that_cannot_set_up_stops_the_start(profile, test_dir):
    blocker = os.path.join(test_dir, "a-file")
    open(blocker, "w").close()
    # No runtime folder, and none to be made in the temporary folder either.
    env = dict(profile.env, XDG_RUNTIME_DIR=os.path.join(blocker, "run"), TMPDIR=blocker)
    failed = subprocess.run([BINARY], env=env, timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    assert failed.returncode != 0
    assert b"error while running the tessary application: plug-in single-instance failed to set up" in failed.stderr


def test_without_a_display_the_start_ends_with_the_run_failure_message(profile):
    env = {k: v for k, v in profile.env.items() if k != "DISPLAY"}
    failed = subprocess.run([BINARY], env=env, timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    assert failed.returncode != 0
    assert b"error while running the tessary application: cannot open the display" in failed.stderr, failed.stderr[-300:]


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_a_data_folder_left_open_is_made_private_at_the_next_start(app, profile):
    assert mode(profile.app_data) == 0o700
    assert app.close() == 0
    # As an earlier build or the user left it: others could read the stored logins.
    os.chmod(profile.app_data, 0o755)
    app.start()
    assert mode(profile.app_data) == 0o700


def test_a_data_folder_that_cannot_be_made_stops_the_start(profile, test_dir):
    blocker = os.path.join(test_dir, "a-file")
    open(blocker, "w").close()
    env = dict(profile.env, XDG_DATA_HOME=blocker)
    failed = subprocess.run([BINARY], env=env, timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    assert failed.returncode != 0
    assert b"error while running the tessary application: " in failed.stderr, failed.stderr[-300:]
    assert ("cannot create %s/%s" % (blocker, IDENTIFIER)).encode() in failed.stderr


@pytest.fixture
def session_bus(request, profile, test_dir):
    """The profile's environment with a session bus, or with none (the parameter)."""
    env = dict(profile.env)
    if not request.param:
        yield env
        return
    bus, env["DBUS_SESSION_BUS_ADDRESS"] = start_session_bus(os.path.join(test_dir, "bus"), env)
    try:
        yield env
    finally:
        stop(bus)


def lock_holder(profile, processes):
    """The process of `processes` that holds the profile's instance lock, if any."""
    return next((p for p in processes if holds_open(p.pid, profile.lock_file)), None)


@pytest.mark.parametrize("session_bus", [False, True], ids=["without-bus", "with-bus"], indirect=True)
def test_a_later_start_presents_the_running_copy(profile, session_bus, xserver, test_dir):
    env = session_bus
    first = start([BINARY, "--help", "--new-window"], env, cwd=test_dir)  # arguments change nothing
    try:
        wait_until(lambda: lock_holder(profile, [first]), 20, what="the first start runs")
        # The window has mapped once it holds the focus; only then can taking it away count.
        wait_until(lambda: xserver.focus() > 1, 20, what="the first window opens with the focus")
        xserver.clear_focus()
        assert xserver.focus() == 0
        for n in range(2):
            later = subprocess.run([BINARY, "--some", "argument"], env=env, cwd="/", timeout=20,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            assert later.returncode == 0, "later start %d exits 0" % (n + 1)
            wait_until(lambda: xserver.focus() > 1, 20, what="the running copy's window is presented")
            xserver.clear_focus()
        assert first.poll() is None, "the first copy keeps running"
        first.send_signal(signal.SIGTERM)
        assert first.wait(15) == 0
    finally:
        stop(first)


@pytest.mark.parametrize("session_bus", [False, True], ids=["without-bus", "with-bus"], indirect=True)
def test_of_two_simultaneous_starts_one_runs_and_one_hands_over(profile, session_bus, xserver, test_dir):
    env = session_bus
    both = [start([BINARY], env, cwd=test_dir), start([BINARY], env, cwd=test_dir)]
    try:
        ended = wait_until(lambda: [p for p in both if p.poll() is not None], 20, what="one start hands over")
        survivor = wait_until(lambda: lock_holder(profile, both), 20, what="the other holds the instance")
        assert len(ended) == 1 and ended[0] is not survivor
        assert ended[0].returncode == 0
        assert survivor.poll() is None
        survivor.send_signal(signal.SIGTERM)
        assert survivor.wait(15) == 0, "the survivor ends with 0"
    finally:
        for p in both:
            stop(p)
