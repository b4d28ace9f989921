"""A run that fails or is stopped loses nothing: a full disk, Ctrl-C or SIGTERM
over a previous run's outputs leaves every earlier file byte for byte as it
was, with nothing beside it; a signal that comes while the outputs are moved
into place or taken away waits until that is done. Every case runs the command
in a process of its own, as a user's shell, `timeout` or `kill` reach it."""

import hashlib
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import _vandrel_native as vn
from vandrel.evaluation import NATIVE_FEATURES

from support import ctrl_c_as_at_a_terminal

pytestmark = pytest.mark.skipif(
    not all(hasattr(vn, name) for name in NATIVE_FEATURES),
    reason="this build of _vandrel_native lacks the index, the ranker or the metrics",
)

WORDS = "apple pear tart cider engine diesel wheel axle fuel sugar butter fresh ripe sweet motion pie".split()
#: Twelve documents and six queries: enough plots for a signal to come among them.
DOCUMENTS = {f"d{i:02d}.txt": " ".join(WORDS[(i * 7 + j * 3) % len(WORDS)] for j in range(10)) for i in range(12)}
QUERIES = "".join(f"q{i}\t{WORDS[i]} {WORDS[(i * 5 + 3) % len(WORDS)]}\n" for i in range(6))
RUN = ["--corpus", "corpus", "--queries", "queries.txt", "--plot", "P", "--runs", "R", "--out", "R/run.json"]
#: What the user keeps in R5 under the name a run file of vandrel's would have.
USERS_RUN = "q0 Q0 d01.txt 1 0.5 my-own-system\n"


def _command(*args, **kwargs):
    return subprocess.Popen([sys.executable, "-m", "vandrel", *args], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, **kwargs)


@pytest.fixture(scope="module")
def earlier(tmp_path_factory):
    """A folder holding a complete run's manifest, run files and plots, and a
    user's own run file in R5."""
    pytest.importorskip("matplotlib")
    root = tmp_path_factory.mktemp("earlier")
    (root / "corpus").mkdir()
    for name, text in DOCUMENTS.items():
        (root / "corpus" / name).write_text(text)
    (root / "queries.txt").write_text(QUERIES)
    (root / "R5").mkdir()
    (root / "R5" / "exact-taat.run").write_text(USERS_RUN)
    done = subprocess.run([sys.executable, "-m", "vandrel", *RUN], cwd=root, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    return root


@pytest.fixture
def folder(earlier, tmp_path):
    """A copy of the earlier run's folder, to run again over."""
    shutil.copytree(earlier, tmp_path / "run")
    return tmp_path / "run"


def _digests(root):
    """The SHA-256 of every file under root, hidden ones too."""
    return {str(p.relative_to(root)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(root.rglob("*")) if p.is_file()}


def _file_limit(size):
    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))  # as `ulimit -f` sets it

    return limit


@pytest.mark.parametrize("runs", ["R", "R5"], ids=["over-its-own-outputs", "force-over-a-users-file"])
def test_a_run_that_meets_a_full_disk_leaves_every_earlier_file_as_it_was(folder, runs):
    """`ulimit -f` a little below the manifest's size: the run files are
    written whole, and the manifest's last part meets the limit."""
    before = _digests(folder)
    limit = (folder / "R" / "run.json").stat().st_size - 200
    proc = _command("--corpus", "corpus", "--queries", "queries.txt", "--runs", runs, "--out", f"{runs}/run.json",
                    "--force", cwd=folder, preexec_fn=_file_limit(limit))
    _, err = proc.communicate(timeout=600)
    assert (proc.returncode, err) == (2, f"vandrel: error: cannot write manifest {runs}/run.json: File too large\n")
    assert _digests(folder) == before
    assert (folder / "R5" / "exact-taat.run").read_text() == USERS_RUN


def _aside(folder):
    return [p for p in folder.rglob(".*") if p.is_file()]


def _plots_begun(folder, inodes):
    """How many plots the run has written so far: aside, or over the earlier ones."""
    return len(_aside(folder / "P")) + sum(1 for p in (folder / "P").iterdir() if inodes.get(p.name) != p.stat().st_ino)


@pytest.mark.parametrize("signals", [[signal.SIGINT], [signal.SIGTERM], [signal.SIGINT, signal.SIGINT],
                                     [signal.SIGTERM, signal.SIGINT]],
                         ids=["ctrl-c", "sigterm", "two-ctrl-c", "sigterm-then-ctrl-c"])
def test_a_signal_mid_run_leaves_every_earlier_file_as_it_was(folder, signals):
    """Sent from outside, a millisecond apart, once the run has written some of
    its plots aside, as a user, `timeout` or `kill` would, over the run's own
    earlier outputs."""
    before = _digests(folder)
    inodes = {p.name: p.stat().st_ino for p in (folder / "P").iterdir()}
    proc = _command(*RUN, cwd=folder, preexec_fn=ctrl_c_as_at_a_terminal)
    try:
        while proc.poll() is None and _plots_begun(folder, inodes) < 2:
            time.sleep(0.02)
        assert proc.poll() is None, "the run ended before it could be stopped"
        for signum in signals:
            os.kill(proc.pid, signum)
            time.sleep(0.001)
        _, err = proc.communicate(timeout=300)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert _digests(folder) == before
    said = {signal.SIGINT: "vandrel: interrupted\n", signal.SIGTERM: "vandrel: terminated\n"}
    if len(signals) == 1:
        assert (proc.returncode, err) == (128 + signals[0], said[signals[0]])
    else:  # the command ends as one of them says; a signal that comes once it is done ends the process
        assert err in said.values()
        assert proc.returncode in {status for s in signals for status in (128 + s, -s)}


#: Runs `vandrel` with argv[3:] and sends itself a signal on the way: in
#: "moves", the one argv[1] names as the second output is moved into place; in
#: "clean-up", SIGINT at the third plot, then SIGTERM as the first file written
#: aside is taken away.
DRIVER = textwrap.dedent(
    """
    import os, signal, sys
    from vandrel import cli, plot, textfiles

    name, when, argv = sys.argv[1], sys.argv[2], sys.argv[3:]
    calls = []

    def sending(fn, at, signum, counts=lambda *args: True):
        def call(*args, **kwargs):
            if counts(*args):
                calls.append(fn)
                if calls.count(fn) == at:
                    os.kill(os.getpid(), signum)
            return fn(*args, **kwargs)
        return call

    if when == "moves":
        os.replace = sending(os.replace, 2, getattr(signal, name), lambda source, target: str(target)[:2] in ("P/", "R/"))
    else:
        plot.QueryFigure.draw = sending(plot.QueryFigure.draw, 3, signal.SIGINT)
        textfiles.Replacement.discard = sending(textfiles.Replacement.discard, 1, signal.SIGTERM)
    sys.exit(cli.main(argv))
    """
)


@pytest.mark.parametrize("name, status, said", [("SIGINT", 130, "interrupted"), ("SIGTERM", 143, "terminated")])
def test_a_signal_during_the_final_moves_waits_until_every_output_is_in_place(folder, name, status, said):
    """The run is done once it moves its outputs: all of them are put in
    place, the earlier files kept aside meanwhile go, and then it stops."""
    inodes = {path: os.stat(folder / path).st_ino for path in _digests(folder)}
    proc = subprocess.run([sys.executable, "-c", DRIVER, name, "moves", *RUN], cwd=folder, capture_output=True,
                          text=True, timeout=600, preexec_fn=ctrl_c_as_at_a_terminal)
    assert (proc.returncode, proc.stderr) == (status, f"vandrel: {said}\n")
    assert _aside(folder) == []
    recorded = json.loads((folder / "R" / "run.json").read_text())["runs"]["files"]
    for entry in recorded.values():
        assert hashlib.sha256((folder / "R" / entry["file"]).read_bytes()).hexdigest() == entry["sha256"]
    written = [path for path in inodes if path.startswith(("P/", "R/"))]
    assert len(written) == len(QUERIES.splitlines()) + 1 + len(recorded) + 1
    assert all(os.stat(folder / path).st_ino != inodes[path] for path in written)  # every one the new run's


def test_a_signal_during_the_clean_up_waits_until_it_is_done(folder):
    """A Ctrl-C at the third plot, then SIGTERM as the first file written aside
    is taken away: every file of the run is taken away all the same, and the
    command ends as the last signal says."""
    before = _digests(folder)
    proc = subprocess.run([sys.executable, "-c", DRIVER, "SIGTERM", "clean-up", *RUN], cwd=folder,
                          capture_output=True, text=True, timeout=600, preexec_fn=ctrl_c_as_at_a_terminal)
    assert (proc.returncode, proc.stderr) == (143, "vandrel: terminated\n")
    assert _digests(folder) == before


def test_a_run_stopped_beside_a_finished_one_leaves_the_finished_ones_manifest(earlier, tmp_path, monkeypatch,
                                                                               capsys):
    """Two runs in one folder write the default manifest: the first finishes
    while the second is under way, and the second is then interrupted."""
    from vandrel import cli

    for name in ("corpus", "queries.txt"):
        (shutil.copytree if name == "corpus" else shutil.copy)(earlier / name, tmp_path / name)
    monkeypatch.chdir(tmp_path)
    each, finished = cli.EachQuery.__call__, []

    def meanwhile(self, qid, result):
        each(self, qid, result)
        if not finished:
            finished.append(1)
            assert cli.main(["--corpus", "corpus", "--queries", "queries.txt", "-k", "2"]) == 0
            finished.append((tmp_path / cli.DEFAULT_OUT).read_bytes())
            raise KeyboardInterrupt

    monkeypatch.setattr(cli.EachQuery, "__call__", meanwhile)
    assert cli.main(["--corpus", "corpus", "--queries", "queries.txt"]) == 130
    assert (tmp_path / cli.DEFAULT_OUT).read_bytes() == finished[1]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["corpus", "queries.txt", cli.DEFAULT_OUT]
    capsys.readouterr()
