"""scripts/strict.sh, sourced by a small script that fails in one way or another: the script stops
there, with a non-zero status, and the failure is named once: by strict.sh, or by the script itself
when it looks at the status, never by both and never from inside a background job or a command
substitution. And every script of the repository assigns a command substitution before it uses it,
where its status would otherwise be lost."""
import os
import subprocess

import pytest

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
STRICT = os.path.abspath(os.path.join(ROOT, "scripts", "strict.sh"))


def run_script(tmp_path, body):
    script = tmp_path / "job.sh"
    script.write_text('source "%s"\n%s\necho reached the end\n' % (STRICT, body))
    return subprocess.run(["/bin/bash", str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL)


def reports(done):
    return [l for l in done.stderr.splitlines() if l.endswith(")") and "' failed (exit status " in l]


@pytest.mark.parametrize("body, line, command, status", [
    # the first failing command of the substitution stops it, not only its last one
    ('x=$(echo a; bash -c "exit 3"; echo b)\necho "$x"', 2, 'x=$(echo a; bash -c "exit 3"; echo b)', 3),
    ('x=$(y=$(false); echo "$y")', 2, 'x=$(y=$(false); echo "$y")', 1),
    ('job() { bash -c "exit 4"; echo "job went on"; }\njob &\nwait $!', 4, "wait $!", 4),
    ("(false; echo 'subshell went on')", 2, "( false; echo 'subshell went on' )", 1),
    # set -E: the trap reaches into a function that runs in the script's own shell
    ('step() { bash -c "exit 5"; echo "step went on"; }\nstep', 2, 'bash -c "exit 5"', 5),
], ids=["substitution", "nested-substitution", "background-job", "subshell", "function"])
def test_a_failure_stops_the_script_and_is_named_once(tmp_path, body, line, command, status):
    done = run_script(tmp_path, body)
    assert done.returncode == status, done.stderr
    assert "reached the end" not in done.stdout and "went on" not in done.stdout
    assert reports(done) == ["job.sh:%d: '%s' failed (exit status %d)" % (line, command, status)], done.stderr


def test_a_failure_the_script_reports_itself_is_not_named_again(tmp_path):
    # As tests/fuzz/run.sh waits for each target in the background and reports the failed ones.
    done = run_script(tmp_path, 'job() { false; }\njob &\nif ! wait $!; then echo "job FAILED" >&2; exit 1; fi')
    assert done.returncode == 1
    assert done.stderr == "job FAILED\n"


def repository_scripts():
    """Every shell script of the repository: *.sh, and scripts without the suffix that source strict.sh."""
    files = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, capture_output=True, text=True, check=True,
                           timeout=60).stdout.split("\0")
    scripts = []
    for name in filter(None, files):
        path = os.path.join(ROOT, name)
        if name.endswith(".sh"):
            scripts.append(name)
        elif os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as f:
                head = f.read(4096)
            if head.startswith(b"#!") and b"strict.sh" in head:
                scripts.append(name)
    return scripts


def test_no_script_uses_a_substitution_whose_failure_would_be_lost():
    scripts = repository_scripts()
    assert "scripts/strict.sh" in scripts and "tests/package/check.sh" in scripts, scripts
    # SC2312: a command substitution inside an argument, whose status nothing looks at.
    done = subprocess.run(["shellcheck", "--enable=check-extra-masked-returns", "--include=SC2312", "--external-sources",
                           "--source-path=SCRIPTDIR", "--format=gcc"] + scripts,
                          cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
