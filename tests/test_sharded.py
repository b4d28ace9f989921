"""A sharded evaluation on a Dask cluster gives exactly one process's results.

The cluster is a LocalCluster of two worker processes, one thread each, that
this module starts; the corpus is small and built to tie: exact copies of
documents (score ties that the tie-breaks decide, dealt to different shards),
documents that share no term with a query (a chain of zeros across the
boundary), and scores dense enough for wide tolerances to chain them.
"""

import hashlib
import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import _vandrel_native as vn
from vandrel import cli, manifest, shard_plan, sharded
from vandrel.corpus import Document, fit
from vandrel.errors import ClusterError
from vandrel.evaluation import Evaluator, Settings, pairs, tie_break_ranks
from vandrel.queries import encode
from vandrel.report import query_table
from vandrel.sharded import ShardedEvaluator, ShardedRun, _Head, per_shard_records
from vandrel.shards import Layout, stable_order

from support import ctrl_c_as_at_a_terminal

distributed = pytest.importorskip("distributed")
dask = pytest.importorskip("dask")

WORDS = [f"w{i}" for i in range(30)]
QUERIES = [
    "w0 w1",  # common terms: most documents score
    "w2 w5 w7 w9",
    "w0",
    "w26 w29",  # rare terms: few documents score, the rest tie at 0.0 across the boundary
    "w3 w3 w4",
    "zzz",  # no known term: every score is 0.0 and the ties decide the whole order
    "w1 w8 w13 w21 w27",
]


def _documents(n=240, seed=7):
    rng = np.random.default_rng(seed)
    p = 1.0 / np.arange(1, len(WORDS) + 1)
    titles = rng.permutation(n)  # title order is not corpus order: identifier ranks are no document numbers
    docs = []
    for i in range(n):
        if i >= 20 and rng.random() < 0.25:
            text = docs[rng.integers(i)].text  # an exact copy: its scores tie bit for bit with the original's
        else:
            text = " ".join(rng.choice(WORDS, size=rng.integers(2, 9), p=p / p.sum()))
        docs.append(Document(f"d{titles[i]:04d}", f"g{i % 2}", text))
    return docs


@pytest.fixture(scope="module")
def corpus():
    return fit(_documents())


@pytest.fixture(scope="module")
def queries(corpus):
    return [encode(corpus, q) for q in QUERIES]


@pytest.fixture(scope="module")
def client():
    # A lost worker's address refuses at once; the shorter timeout only bounds a hung connection.
    with dask.config.set({**sharded.LOCAL_WORKERS, "distributed.comm.timeouts.connect": "5s"}):
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0")
    client = distributed.Client(cluster, direct_to_workers=True)
    yield client
    client.close()
    cluster.close()


def _layouts(n):
    return {
        "contiguous": Layout.contiguous(n, 2),
        "uneven": Layout.of_bounds([0, 3, n]),  # shard 0 is smaller than k + 1 for k >= 3
        "dealt": Layout.of_map(np.random.default_rng(3).integers(0, 3, n), 3),  # three shards on two workers
    }


@pytest.fixture(scope="module")
def evaluators(client, corpus):
    """One ShardedEvaluator per layout, built once and kept for every settings."""
    built = {
        name: ShardedEvaluator(client, corpus, tie_break_ranks(corpus), layout)
        for name, layout in _layouts(corpus.n_documents).items()
    }
    yield built
    for evaluator in built.values():
        evaluator.close()


@pytest.fixture(scope="module")
def one_process(corpus):
    evaluator = Evaluator(corpus, Settings())

    def evaluate(settings, queries):
        evaluator.settings = settings
        return [evaluator.evaluate(number, q) for number, q in enumerate(queries, 1)]

    return evaluate


def _record(run, corpus):
    """What a manifest records of the run's queries and summary, as text: float bits, -0.0 and NaN all show."""
    queries = [manifest.query_json(r, corpus.documents, str(r.number)) for r in run.results]
    record = run.record({"parameters": {}, "queries": queries})
    return json.dumps({"queries": record["queries"], "summary": manifest.summary_json(run.results)}, indent=1)


def _expected(one_process, settings, queries, layout, tie_cap):
    results = one_process(settings, queries)
    per_shard = [per_shard_records(r, layout, settings) for r in results]
    return ShardedRun(layout, tie_cap, "", [], results, per_shard)


DEFAULT_CAP = shard_plan.DEFAULT_TIE_CAP
LAYOUTS = ["contiguous", "uneven", "dealt"]
CASES = [
    *[(Settings(policy, algorithm, 5, "nth_element", 1e-9), DEFAULT_CAP, layout)
      for policy in vn.REDUCTION for algorithm in vn.ALGORITHM for layout in LAYOUTS],
    # Every strategy selects each shard's top k; three shards dealt at random put the most apart.
    *[(Settings("exact", "taat", k, selection, 1e-9), DEFAULT_CAP, "dealt")
      for k in (1, 4, 25, 500) for selection in vn.SELECTION],
    # Boundary chains and cliques, followed to their end and cut by a cap of four positions.
    *[(Settings("pairwise", "daat", 10, "partial_sort", tau), cap, layout)
      for tau in (0.0, 1e-9, 1e-2) for cap in (DEFAULT_CAP, 4) for layout in LAYOUTS],
]


if os.environ.get("VANDREL_SANITIZED") == "1":
    # The sanitized module runs no other code on a worker than in one process,
    # only slower: a few cases cover the workers' calls under it.
    CASES = CASES[::9]


def _id(case):
    s, cap, layout = case
    return f"{layout}-{s.policy}-{s.algorithm}-k{s.k}-{s.selection}-tau{s.tau:g}-cap{cap}"


@pytest.mark.parametrize("case", CASES, ids=_id)
def test_a_sharded_run_records_what_one_process_computes(evaluators, one_process, queries, corpus, case):
    settings, tie_cap, layout = case
    evaluator = evaluators[layout]
    run = evaluator.evaluate(settings, queries, tie_cap)
    expected = _expected(one_process, settings, queries, evaluator.layout, tie_cap)
    assert _record(run, corpus) == _record(expected, corpus)

    for got, want, per_shard in zip(run.results, expected.results, run.per_shard):
        assert np.array_equal(got.top, want.top)
        held = len(got.sorted_scores)
        assert held >= min(corpus.n_documents, got.m + 1)
        assert got.sorted_scores.tobytes() == want.sorted_scores[:held].tobytes()
        # Each shard scored its own rows exactly as one process scores them in the whole corpus.
        for members, record in zip(evaluator.layout.members, per_shard):
            for policy, by_algorithm in want.scores.items():
                for algorithm, scores in by_algorithm.items():
                    digest = hashlib.sha256(np.ascontiguousarray(scores[members], "<f8").tobytes()).hexdigest()
                    assert record["digests"]["scores"][policy][algorithm] == digest


def test_a_streamed_run_hands_over_each_query_as_it_is_merged_and_keeps_what_its_report_reads(evaluators, queries):
    settings = Settings("exact", "taat", 5, "nth_element", 1e-9)
    evaluator = evaluators["dealt"]
    whole = evaluator.evaluate(settings, queries)
    given = []

    class Collected:
        def begin(self, run):
            given.append(("begin", len(run.results)))

        def query(self, run, result, per_shard):
            given.append((result.number, len(run.results), per_shard))

    run = evaluator.evaluate(settings, queries, stream=Collected())
    assert given[0] == ("begin", 0)
    # Each query before the next is merged, with the records the run would have kept whole.
    assert [(number, held) for number, held, _ in given[1:]] == [(n, n - 1) for n in range(1, len(queries) + 1)]
    assert [per_shard for _, _, per_shard in given[1:]] == whole.per_shard
    assert run.per_shard == [sharded.kept(per_shard) for per_shard in whole.per_shard]
    assert [run.over_all(n) for n in range(1, len(queries) + 1)] == [whole.over_all(n)
                                                                      for n in range(1, len(queries) + 1)]


@pytest.mark.parametrize("layout", ["contiguous", "dealt"])
def test_tied_documents_in_different_shards_merge_in_the_tie_breaks_order(evaluators, one_process, queries, layout):
    settings = Settings("exact", "taat", 25, "nth_element", 0.0)
    evaluator = evaluators[layout]
    shard_of = evaluator.layout.shard_of()
    run = evaluator.evaluate(settings, queries)
    expected = one_process(settings, queries)
    across = 0
    for got, want in zip(run.results, expected):
        assert np.array_equal(got.top, want.top)
        chosen = want.scores["exact"]["taat"]
        top = want.top
        for a, b in zip(top[:-1], top[1:]):
            across += chosen[a] == chosen[b] and chosen[a] > 0.0 and shard_of[a] != shard_of[b]
    assert across > 0, "no scored tie between shards: the corpus no longer shows the merge's tie-breaks"


def test_a_chain_past_the_cap_is_recorded_without_its_end(evaluators, one_process, queries, corpus):
    settings = Settings("exact", "taat", 3, "nth_element", 1e-2)
    run = evaluators["contiguous"].evaluate(settings, queries, tie_cap=4)
    expected = one_process(settings, queries)
    record = json.loads(_record(run, corpus))["queries"]
    opened = 0
    for got, want, query in zip(run.results, expected, record):
        lo, hi = want.boundary_chain() or (None, None)
        if hi is not None and hi >= run.limit(got):
            assert query["ties"]["boundary_chain"] == [lo, None]
            table = query_table(got, corpus, settings, len(queries), over_all=run.over_all(got.number),
                                followed_to=run.limit(got))
            limit = run.limit(got)
            assert f"ranks {lo + 1}-{limit} and on (a chain longer than {limit - lo - 1}: the merge" in " ".join(
                table.split())
            opened += 1
        else:
            assert query["ties"]["boundary_chain"] == ([lo, hi] if lo is not None else None)
    assert opened, "no boundary chain ran past the cap"


@pytest.mark.parametrize("seed", range(40))
def test_the_merged_head_is_the_sorted_scores_through_the_boundary_chain(seed):
    """Shards' heads merged as the coordinator merges them, against the whole
    vector's sorted scores; the values tie often and hold both zeros."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 80))
    scores = rng.choice([0.0, 0.25, 0.5, 0.5 + 2**-40, 0.75, 1.0], n) + rng.choice([0.0, 1e-3, 2e-3], n)
    scores[rng.random(n) < 0.2] = -0.0
    n_shards = int(rng.integers(1, min(n, 4) + 1))
    layout = Layout.of_map(np.concatenate([np.arange(n_shards), rng.integers(0, n_shards, n - n_shards)]), n_shards)
    k = int(rng.choice([1, 2, 3, 5, n, n + 2]))  # mostly a head far shorter than the shards
    tau, cap = float(rng.choice([0.0, 1e-3, 0.3])), int(rng.integers(0, 12))

    head = _Head(layout.sizes, k, tau, cap)
    orders = []
    for j, members in enumerate(layout.members):
        own = scores[members]
        orders.append(members[stable_order(own, vn.sorted_scores_desc(own), 0, len(own))])
        first = orders[j][: min(k + 1, len(own))]
        head.add(j, first, scores[first])
    while pulls := head.follow():
        for j, lo, hi in pulls:
            head.add(j, orders[j][lo:hi], scores[orders[j][lo:hi]])

    s = vn.sorted_scores_desc(scores)
    m, held = min(k, n), len(head.prefix)
    assert head.prefix.tobytes() == s[:held].tobytes()
    chain_end = next(hi for lo, hi in pairs(vn.tie_chains(s, tau)) if lo < m <= hi)  # the chain at rank m
    limit = min(n, m + 1 + cap)
    assert held == (min(n, chain_end + 1) if chain_end < limit else limit)


def test_stable_order_keeps_equal_scores_and_both_zeros_in_document_order():
    rng = np.random.default_rng(5)
    scores = rng.choice([0.0, -0.0, 0.5, 0.5, 1.0, -1.0], 50)
    order = sorted(range(50), key=lambda d: -scores[d])  # Python's sort is stable; -0.0 == 0.0
    s = vn.sorted_scores_desc(scores)
    for lo in range(0, 50, 7):
        for hi in range(lo, 51, 5):
            assert stable_order(scores, s, lo, hi).tolist() == order[lo:hi]


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: Layout.contiguous(3, 4), "cannot cut 3 documents into 4 shards"),
        (lambda: Layout.contiguous(3, 0), "at least one shard"),
        (lambda: Layout.of_bounds([0, 2, 2, 5]), "rise strictly"),
        (lambda: Layout.of_map([0, 2, 2], 3), "shard 1 of the map holds no document"),
        (lambda: Layout.of_map([0, 3], 3), "a shard number in [0, 3)"),
    ],
)
def test_a_layout_that_leaves_a_shard_empty_is_refused(make, message):
    with pytest.raises(ValueError, match=message.replace("[", r"\[").replace(")", r"\)")):
        make()


# ---------------------------------------------------------------------------
# The command.


def vandrel(*args, cwd):
    return subprocess.run([sys.executable, "-m", "vandrel", *map(str, args)], cwd=cwd, capture_output=True,
                          text=True, timeout=300)


@pytest.fixture
def command(capsys, monkeypatch):
    """The command in this process, for the runs that start no cluster: (status, stdout, stderr)."""

    def run(*args, cwd):
        monkeypatch.chdir(cwd)
        status = cli.main([str(a) for a in args])
        out = capsys.readouterr()
        return status, out.out, out.err

    return run


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    root = tmp_path_factory.mktemp("sharded")
    for doc in _documents(60):
        (root / "corpus" / doc.group).mkdir(parents=True, exist_ok=True)
        (root / "corpus" / doc.group / f"{doc.title}.txt").write_text(doc.text)
    (root / "queries.txt").write_text("\n".join(QUERIES) + "\n")
    run = ("--corpus", "corpus", "--queries", "queries.txt", "--k", 4, "--tau", 0)
    plain = vandrel(*run, "--out", "plain.json", cwd=root)
    assert plain.returncode == 0, plain.stderr
    return root, run


def test_the_command_on_a_cluster_verifies_on_one_process_and_against_a_plain_record(folder, client, command):
    root, run = folder
    proc = vandrel(*run, "--scheduler", client.scheduler.address, "--out", "sharded.json", "--per-query", cwd=root)
    assert proc.returncode == 0, proc.stderr
    assert "shards   2 contiguous (30 | 30 documents) · computed on the Dask cluster at" in proc.stdout
    assert "over each shard's scores: longest chain" in proc.stdout
    record = json.loads((root / "sharded.json").read_text())
    assert record["parameters"]["shards"] == {"layout": "contiguous", "bounds": [0, 30, 60], "tie_cap": 100000}
    assert len(record["queries"][0]["per_shard"]) == 2 and "scores" not in record["queries"][0]["digests"]

    status, out, err = command("--verify", "sharded.json", cwd=root)  # one process, recorded as the shards record
    assert status == 0 and "verify: OK" in out, out + err
    across = vandrel("--verify", "plain.json", "--scheduler", client.scheduler.address, cwd=root)
    assert across.returncode == 0 and "verify: OK" in across.stdout, across.stdout + across.stderr
    assert "values that runs of different shards do not share are not compared" in across.stdout

    record["queries"][1]["per_shard"][1]["digests"]["sorted_scores"] = "0" * 64
    (root / "tampered.json").write_text(json.dumps(record))
    status, out, _ = command("--verify", "tampered.json", cwd=root)
    assert status == 1 and "queries[1].per_shard[1].digests.sorted_scores" in out


def test_the_command_starts_a_local_cluster_for_shards(folder):
    root, run = folder
    proc = vandrel(*run, "--shards", 2, "--out", "local.json", cwd=root)
    assert proc.returncode == 0, proc.stderr
    assert "computed on a local cluster of 2 worker process(es), one thread each" in proc.stdout
    plain, local = (json.loads((root / f).read_text()) for f in ("plain.json", "local.json"))
    assert manifest.differences(plain, local, shard_plan.incomparable(plain, local)) == []
    for a, b in zip(plain["queries"], local["queries"]):
        assert (a["top_k"], a["digests"]["top_k"], a["boundary_margin"]) == (b["top_k"], b["digests"]["top_k"],
                                                                           b["boundary_margin"])


@pytest.mark.parametrize(
    "args, message",
    [
        (("--shards", 0), "--shards must be at least 1, got 0"),
        (("--shards", 2, "--plot", "plots"), "--plot needs every document's score"),
        (("--shards", 2, "--runs", "runs"), "--runs needs every document's score"),
        (("--shards", 2, "--algorithms", "taat"), shard_plan.EVERY_SCORING.format(option="--algorithms")),
        (("--shards", 61), "cannot cut 60 documents into 61 shards"),
    ],
)
def test_the_command_refuses_a_sharding_it_cannot_run(folder, command, args, message):
    root, run = folder
    status, _, err = command(*run, *args, "--out", "refused.json", cwd=root)
    assert status == 2 and message in err, err
    assert not (root / "refused.json").exists()


# ---------------------------------------------------------------------------
# A worker lost mid-run. Last in the module: the cluster restarts the killed workers.


def _kill_worker_of(evaluator, shard):
    worker = evaluator.actors.workers[shard]
    pid = evaluator.actors.client.run(os.getpid, workers=[worker])[worker]
    os.kill(pid, signal.SIGKILL)
    return worker


def test_a_worker_killed_mid_run_costs_its_shard_a_rebuild_not_a_result(client, corpus, queries, one_process,
                                                                        monkeypatch):
    monkeypatch.setattr(sharded, "BATCH", 2)  # four batches: the kill falls between two
    settings = Settings("neumaier", "daat", 4, "bounded_heap", 0.0)
    evaluator = ShardedEvaluator(client, corpus, tie_break_ranks(corpus), Layout.contiguous(240, 2))
    killed = []

    def track(done, total):
        if not killed:
            killed.append(_kill_worker_of(evaluator, 0))

    try:
        run = evaluator.evaluate(settings, queries, track=track)
    finally:
        evaluator.close()
    assert killed and run.workers[0] != killed[0]
    expected = _expected(one_process, settings, queries, evaluator.layout, shard_plan.DEFAULT_TIE_CAP)
    assert _record(run, corpus) == _record(expected, corpus)


def test_a_shard_lost_past_its_retries_fails_the_run_without_results(client, corpus, queries, monkeypatch):
    monkeypatch.setattr(sharded, "BATCH", 2)
    monkeypatch.setattr(sharded, "RETRIES", 0)
    client.wait_for_workers(2, timeout=60)
    evaluator = ShardedEvaluator(client, corpus, tie_break_ranks(corpus), Layout.contiguous(240, 2))
    progress = []

    def track(done, total):
        progress.append(done)
        if len(progress) == 1:
            _kill_worker_of(evaluator, 1)

    try:
        with pytest.raises(ClusterError, match=r"shard 2 of 2 was lost .* nothing of it was merged or written"):
            evaluator.evaluate(Settings(), queries, track=track)
    finally:
        evaluator.close()
    assert progress[-1] < len(queries)  # it stopped part of the way, and returned nothing



def _group(pgid):
    """The command lines of the live processes of a process group."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                state, _, group = f.read().rpartition(")")[2].split()[:3]
            with open(f"/proc/{pid}/cmdline") as f:
                command = f.read()
        except OSError:
            continue  # gone meanwhile
        if group == str(pgid) and state != "Z":
            found.append(command)
    return found


def _hears(pid, signum):
    """Whether the process has a handler of its own for the signal (not ignored, nor the default)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
    except OSError:
        return False
    return bool(int(fields["SigCgt"], 16) & 1 << (signum - 1))


# (the signal, whether it reaches the whole process group, the exit status, what the command says)
STOPS = [
    (signal.SIGINT, True, 130, "interrupted"),  # Ctrl-C at a terminal
    (signal.SIGTERM, False, 143, "terminated"),  # kill, a container's stop
    (signal.SIGTERM, True, 143, "terminated"),  # timeout
]


@pytest.mark.parametrize("signum, group, status, said", STOPS, ids=["ctrl-c", "sigterm", "sigterm-to-the-group"])
def test_a_signal_during_a_sharded_run_says_one_line_and_leaves_no_worker(folder, tmp_path, signum, group, status,
                                                                          said):
    root, _ = folder
    (tmp_path / "many.txt").write_text("\n".join(QUERIES * 3000) + "\n")  # a run long enough to interrupt
    proc = subprocess.Popen(
        [sys.executable, "-m", "vandrel", "--corpus", str(root / "corpus"), "--queries", "many.txt", "--shards", "2",
         "--out", "run.json"],
        cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True,
        preexec_fn=ctrl_c_as_at_a_terminal,
    )
    try:
        # Once both workers run and the command hears the signal, as a user would send it mid-run.
        while proc.poll() is None and (sum("spawn_main" in c for c in _group(proc.pid)) < 2
                                       or not _hears(proc.pid, signum)):
            time.sleep(0.1)
        assert proc.poll() is None, "the run ended before it could be interrupted"
        (os.killpg if group else os.kill)(proc.pid, signum)
        _, err = proc.communicate(timeout=300)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
    assert (proc.returncode, err) == (status, f"vandrel: {said}\n")
    for _ in range(600):  # the workers end with the cluster's close; at most a minute, however slow
        if not _group(proc.pid):
            break
        time.sleep(0.1)
    assert _group(proc.pid) == []
    assert not (tmp_path / "run.json").exists()


@pytest.mark.parametrize("n_docs, n_terms, seed", [(1, 1, 0), (7, 3, 1), (200, 50, 2), (60, 400, 3)])
def test_a_shards_transpose_is_the_stable_sort_of_its_entries_by_term(n_docs, n_terms, seed):
    """Differential: each term's documents, ascending, as a stable argsort of the entries gives them."""
    from vandrel.shards import ShardData, ShardRows

    g = np.random.default_rng(seed)
    rows = [np.sort(g.choice(n_terms, size=g.integers(0, min(n_terms, 9) + 1), replace=False)) for _ in range(n_docs)]
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(np.int64)
    indices = np.concatenate([*rows, np.empty(0)]).astype(np.int32)
    data = ShardData(0, np.arange(n_docs, dtype=np.int32), indptr, indices, g.random(len(indices)), n_terms, None)
    got = ShardRows.of(data)
    owner = np.repeat(np.arange(n_docs, dtype=np.int32), np.diff(indptr))
    expected_ptr = np.concatenate([[0], np.cumsum(np.bincount(indices, minlength=n_terms))])
    assert got.term_ptr.dtype == np.int64 and got.term_docs.dtype == np.int32
    assert np.array_equal(got.term_ptr, expected_ptr)
    assert np.array_equal(got.term_docs, owner[np.argsort(indices, kind="stable")])
