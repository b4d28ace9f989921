"""A run that cannot fit in memory says so: before the index is built where its
size is known, with one line and status 2 where memory runs out anyway; and
either way nothing it would have written is left behind."""

import resource
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _vandrel_native as vn
from vandrel import cli, memory, runfile
from vandrel.cli import main
from vandrel.evaluation import NATIVE_FEATURES, Evaluator

pytestmark = pytest.mark.skipif(
    not all(hasattr(vn, name) for name in NATIVE_FEATURES),
    reason="this build of _vandrel_native lacks the index, the ranker or the metrics",
)

#: Runs `vandrel` with RLIMIT_AS lowered to its address space plus argv[2]
#: times the run's estimate, once the corpus is fitted ("fit"), or plus argv[2]
#: bytes from the start ("start").
DRIVER = textwrap.dedent(
    """
    import resource, sys
    from vandrel import cli, corpus, evaluation

    def vm_size():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

    def limit(room):
        resource.setrlimit(resource.RLIMIT_AS, (vm_size() + int(room), resource.RLIM_INFINITY))

    when, amount = sys.argv[1], float(sys.argv[2])
    corpus.vectorizer_class()
    if when == "start":
        limit(amount)
    else:
        fit = cli.fit

        def fitted(documents):
            c = fit(documents)
            limit(amount * evaluation.needed_bytes(c.n_documents, c.n_terms, c.nnz, evaluation.Computed()))
            return c

        cli.fit = fitted
    sys.exit(cli.main(sys.argv[3:]))
    """
)


@pytest.fixture(scope="module")
def large_corpus():
    """A corpus of 20,000 documents of about 30 terms (20 MB of index, no more), and two queries."""
    rng = np.random.default_rng(7)
    words = rng.integers(0, 3000, size=(20_000, 30))
    return {"corpus.tsv": "".join(f"d{i}\t{' '.join(f'w{w}' for w in row)}\n" for i, row in enumerate(words)),
            "queries.txt": "w1 w2\nw17 w300 w2999\n"}


def _run_limited(folder, files, when, amount):
    for name, text in files.items():
        (folder / name).write_text(text)
    return subprocess.run([sys.executable, "-c", DRIVER, when, str(amount), "--corpus", "corpus.tsv",
                           "--queries", "queries.txt", "--runs", "runs", "--out", "run.json"],
                          cwd=folder, capture_output=True, text=True, timeout=300)


@pytest.mark.address_space_limit
@pytest.mark.parametrize("when, amount, says", [
    ("fit", 0.3, "vandrel: error: the run needs about 19.2 MiB more memory (20000 documents of "),
    ("fit", 0.9, "vandrel: error: the run needs about 19.2 MiB more memory (20000 documents of "),
    ("start", 2 << 20, f"vandrel: error: {memory.OUT_OF_MEMORY}"),
], ids=["refused-before-the-index", "refused-just-below-its-estimate", "out-of-memory-on-the-way"])
def test_a_run_beyond_the_address_space_limit_ends_with_one_line_and_writes_nothing(
    tmp_path, large_corpus, when, amount, says
):
    done = _run_limited(tmp_path, large_corpus, when, amount)
    assert done.returncode == 2, done.stderr
    assert done.stderr.startswith(says) and done.stderr.count("\n") == 1, done.stderr
    assert "RLIMIT_AS" in done.stderr or when == "start"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["corpus.tsv", "queries.txt"]


@pytest.mark.address_space_limit
def test_a_run_within_its_estimate_is_not_refused(tmp_path, large_corpus):
    done = _run_limited(tmp_path, large_corpus, "fit", 3)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "run.json").is_file()


@pytest.mark.parametrize("module, step", [(cli, "fit"), (Evaluator, "evaluate"), (runfile, "write_run")])
def test_memory_running_out_anywhere_takes_back_what_the_run_wrote(tmp_path, monkeypatch, capsys, module, step):
    """At the fit, between the first and second query's records (the manifest
    begun), at the first run file: one line, status 2, the folder as it was."""
    (tmp_path / "corpus").mkdir()
    for name, text in {"a.txt": "apple pie and apple tart", "b.txt": "pear tart", "c.txt": "diesel engine"}.items():
        (tmp_path / "corpus" / name).write_text(text)
    (tmp_path / "queries.txt").write_text("apple\ntart\n")
    monkeypatch.chdir(tmp_path)
    real = getattr(module, step)
    calls = []

    def exhausted(*args, **kwargs):
        calls.append(1)
        if step != "evaluate" or len(calls) == 2:
            raise MemoryError
        return real(*args, **kwargs)

    monkeypatch.setattr(module, step, exhausted)
    assert main(["--corpus", "corpus", "--queries", "queries.txt", "--runs", "runs", "--out", "run.json"]) == 2
    assert capsys.readouterr().err == f"vandrel: error: {memory.OUT_OF_MEMORY}\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["corpus", "queries.txt"]


def _machine(tmp_path, meminfo=None, status=None, cgroup=None, groups=()):
    """A /proc and a /sys/fs/cgroup of a machine that says what it is given."""
    proc, root = tmp_path / "proc", tmp_path / "cgroup"
    (proc / "self").mkdir(parents=True)
    root.mkdir()
    for path, text in ((proc / "meminfo", meminfo), (proc / "self" / "status", status),
                       (proc / "self" / "cgroup", cgroup)):
        if text is not None:
            path.write_text(text)
    for folder, files in groups:
        (root / folder).mkdir(parents=True, exist_ok=True)
        for name, text in files.items():
            (root / folder / name).write_text(text)
    return proc, root


MIB = 1 << 20
MACHINES = [
    ("nothing said", {}, None, None),
    ("available with swap", {"meminfo": "MemTotal: 9000 kB\nMemAvailable: 1024 kB\nSwapFree: 1024 kB\n"},
     None, (2 * MIB, "the machine's available memory")),
    ("address space", {"meminfo": "MemAvailable: 10240 kB\n", "status": "VmSize:\t 4096 kB\nVmData:\t 1024 kB\n"},
     (6 * MIB, resource.RLIM_INFINITY), (2 * MIB, "this process's RLIMIT_AS limit")),
    ("cgroup v2, its parent's limit", {
        "cgroup": "0::/a/b\n",
        "groups": [("a", {"memory.max": str(3 * MIB), "memory.current": str(2 * MIB)}),
                   ("a/b", {"memory.max": "max", "memory.current": str(MIB)})]},
     None, (MIB, "its control group's memory limit")),
    ("cgroup v1, unlimited", {
        "cgroup": "4:memory:/x\n0::/\n",
        "groups": [("memory/x", {"memory.limit_in_bytes": "9223372036854771712", "memory.usage_in_bytes": "5"})]},
     None, None),
]


@pytest.mark.parametrize("machine, rlimit, want", [m[1:] for m in MACHINES], ids=[m[0] for m in MACHINES])
def test_what_is_left_is_the_least_any_bound_leaves(tmp_path, machine, rlimit, want):
    proc, root = _machine(tmp_path, **machine)
    given = rlimit or (resource.RLIM_INFINITY, resource.RLIM_INFINITY)
    left = memory.left(proc, root, lambda kind: given if kind == resource.RLIMIT_AS else (resource.RLIM_INFINITY,) * 2)
    assert (left and (left.bytes, left.source)) == (want or None)


@pytest.mark.parametrize("needed, room, refused", [(100, 100, False), (101, 100, True), (10**12, None, False)])
def test_a_run_is_refused_when_it_needs_more_than_is_left(needed, room, refused):
    left = memory.Left(room, "the test's limit") if room is not None else None
    if refused:
        with pytest.raises(memory.InputError, match="needs about 101 B more memory .* the test's limit leaves 100 B"):
            memory.require(needed, "what", left)
    else:
        memory.require(needed, "what", left)
