"""A sharded evaluation: the corpus cut into shards (`vandrel.shards`), each kept
and evaluated on a worker of a Dask cluster, and the shards' answers merged into
exactly what one process computes.

What merges, and how:

- Each policy's top k. The sort key is a strict order, so a document of the
  whole corpus's top k is in its own shard's top k: the shards' top k, merged by
  the full key (score, attribute ranks, identifier rank in the whole corpus),
  begin with the top k of one process.
- The sorted scores, as far as the margins and the tie groups that reach into
  the top k need them. Each shard sends the head of its own sorted scores;
  merged by score and then by document number (the sort is stable), they are
  certain up to the earliest last position of a shard that has more to send.
  The tie chain that holds rank k can run on far past every head (a wide tau
  ties millions of documents), so further positions are pulled, doubling,
  until it ends, or until `tie_cap` positions past rank k + 1 are merged: a
  group that reaches that far is recorded without its end (null).
- Counts (documents that share a term, the TAAT/DAAT cross-check, scores off
  the baseline) are sums.

The whole-vector fields of a query's record (`manifest.WHOLE_VECTOR`: digests of
every score, all chains and cliques, the inflation ratio) have no merge: each
shard's own are recorded, under `per_shard`.

A shard lives in an actor pinned to one worker process, of one thread (the
module keeps the interpreter lock, so a process scores on one core); queries go
out in batches, a few packed arrays per round trip. A shard lost with its worker
is built again on another and its calls sent again, up to `RETRIES` times; past
that the run fails, and nothing of it is merged or written.
"""

from __future__ import annotations

import contextlib
import logging
import math
import signal
import threading
import uuid
from collections import Counter
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field, replace
from functools import reduce
from operator import or_
from typing import Any, Protocol

import numpy as np
import numpy.typing as npt

import _vandrel_native as vn
from vandrel import manifest, outputs
from vandrel.corpus import FittedCorpus
from vandrel.errors import ClusterError, InputError, MissingExtra
from vandrel.evaluation import (
    BASELINE,
    CrossCheck,
    Margin,
    QueryResult,
    Rows,
    Settings,
    TieBreaks,
    pairs,
    policies,
    stability_of,
    tie_break_ranks,
)
from vandrel.queries import EncodedQuery
from vandrel.report import _line
from vandrel.shard_plan import DEFAULT_TIE_CAP, Plan
from vandrel.shards import POLICY_COUNTS, Built, Layout, QueryBatch, Shard, ShardData, ShardReply, cut

#: Queries per round trip: an actor call costs milliseconds whatever it carries.
BATCH = 32
#: Batches sent to a shard before the first one's answer is merged.
WINDOW = 2
#: How often a shard lost with its worker is built again before the run fails.
RETRIES = 2
#: How long to wait for a worker to build a lost shard on, when none is left.
WORKER_WAIT_SECONDS = 60

#: The Dask configuration of the workers of a local cluster. Dask sets
#: MALLOC_TRIM_THRESHOLD_ for its workers, and a trim threshold set at all turns
#: off glibc's sliding thresholds: the heap is trimmed, and large blocks mapped
#: afresh, on every scoring call (TAAT under `exact`, which allocates the most,
#: runs about 1.1 times slower on 10^6 documents). The workers keep glibc's default.
#: Each worker also runs this module's `dask_setup` as it starts.
LOCAL_WORKERS = {"distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None,
                 "distributed.worker.preload": [__name__]}


def dask_setup(worker: Any) -> None:
    """Run by each worker of a local cluster as it starts (Dask's preload).
    The SIGTERM that `timeout` sends reaches the whole process group: the
    command hears it and stops the cluster, and a worker killed by it first
    would leave the cluster to report the loss on the way."""
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGTERM, signal.SIG_IGN)

#: Why a sharded run could not start.
OTHER_CORPUS = "the recorded shards hold {recorded} documents; the corpus has {documents}"
NO_SCHEDULER = "cannot reach the Dask scheduler at {address}: {reason}"
NO_WORKERS = "the Dask cluster at {address} has no workers"
LOST = (
    "shard {shard} of {shards} was lost with its worker {worker}, and was built again {retries} time(s) already: "
    "the run stopped unfinished, and nothing of it was merged or written"
)


# ---------------------------------------------------------------------------
# The shards of a plan.


def layout_of(plan: Plan, n_documents: int, n_workers: int) -> Layout:
    """The shards `plan` cuts a corpus of `n_documents` into: its own, or one per worker."""
    try:
        if plan.n_shards is None and plan.bounds is not None:
            if plan.bounds[-1] != n_documents:
                raise InputError(OTHER_CORPUS.format(recorded=plan.bounds[-1], documents=n_documents))
            return Layout.of_bounds(plan.bounds)
        return Layout.contiguous(n_documents, plan.n_shards if plan.n_shards is not None else n_workers)
    except ValueError as e:
        raise InputError(str(e)) from None


# ---------------------------------------------------------------------------
# A sharded run's results, and what its manifest and report say of them.


@dataclass
class ShardedRun:
    """A sharded run's merged results, each shard's whole-vector record per query,
    and where it ran."""

    layout: Layout
    tie_cap: int
    where: str  #: how the report names the cluster, or this process
    workers: list[str]  #: the worker that computed each shard, last
    results: list[QueryResult]
    per_shard: list[list[dict[str, Any]]]  #: per query, per shard: `manifest.WHOLE_VECTOR` fields
    #: The floating-point environment of the threads that scored, each as `manifest.fp_probe` gives it.
    fp_probes: list[tuple[int, bool, int | None]] = field(default_factory=list)
    fp_after: int = 0  #: fp_selftest() of the threads that scored, after they did, OR-ed
    #: The builds of the module on the workers that differ from this process's, which the manifest's `build_info` is.
    other_builds: list[dict[str, Any]] = field(default_factory=list)

    def limit(self, result: QueryResult) -> int | None:
        """Sorted positions the merge follows a tie group to, when fewer than all:
        a group of the top k that reaches it runs on past it, how far unknown."""
        n = self.layout.n_documents
        limit = min(n, result.m + 1 + self.tie_cap)
        return limit if limit < n else None

    def fp(
        self, repair_requested: bool, before: int, repaired: bool, after_repair: int | None, after: int
    ) -> dict[str, Any]:
        """The run's floating-point section: this process's probes joined with those
        of the threads that scored on the workers, a failure of any of them failing it."""
        probes = [(before, repaired, after_repair), *self.fp_probes]
        during = reduce(or_, (a if a is not None else b for b, _, a in probes))
        any_repair = any(a is not None for _, _, a in probes)
        return manifest.fp_section(
            reduce(or_, (b for b, _, _ in probes)),
            after | self.fp_after,
            repair_requested,
            any(r for _, r, _ in probes),
            during if any_repair else None,
        )

    def head(self, first: dict[str, Any]) -> dict[str, Any]:
        """The sections of the manifest before its queries, with the layout among the parameters."""
        parameters = {**first["parameters"], "shards": {**self.layout.json(), "tie_cap": self.tie_cap}}
        return {**first, "parameters": parameters}

    def query_record(self, query: dict[str, Any], result: QueryResult, per_shard: list[dict[str, Any]]) -> dict[str, Any]:
        """A query's record as a sharded run makes it: the whole-vector fields per
        shard, and a tie group of the top k that runs past the merge's cap without its end."""
        for section, names in manifest.WHOLE_VECTOR.items():
            for name in names:
                del query[section][name]
        limit = self.limit(result)
        ties = query["ties"]
        for key in ("chains_in_top_k", "cliques_in_top_k"):
            ties[key] = [_capped(group, limit) for group in ties[key]]
        if ties["boundary_chain"] is not None:
            ties["boundary_chain"] = _capped(ties["boundary_chain"], limit)
        query["per_shard"] = per_shard
        return query

    def tail(self, last: dict[str, Any]) -> dict[str, Any]:
        """The sections of the manifest after its queries, with where the run ran."""
        return {**last, "cluster": {"where": self.where, "workers": self.workers, "other_builds": self.other_builds}}

    def record(self, record: dict[str, Any]) -> dict[str, Any]:
        """A whole manifest as a sharded run records it (`head`, `query_record`, `tail`)."""
        queries = [self.query_record(query, result, per_shard)
                   for query, result, per_shard in zip(record["queries"], self.results, self.per_shard)]
        return self.tail({**self.head(record), "queries": queries})

    def describe(self) -> str:
        """The report's line on the shards, under its header."""
        sizes = " | ".join(str(size) for size in self.layout.sizes)
        builds = [f"WORKERS RUN ANOTHER BUILD OF THE MODULE ({len(self.other_builds)}): see the manifest's cluster"]
        return _line("shards   ", f"{self.layout.n_shards} {self.layout.json()['layout']} ({sizes} documents)",
                     f"computed {self.where}", *(builds if self.other_builds else []),
                     "whole-vector figures are each shard's own", indent=9)

    def over_all(self, number: int) -> str:
        """What the report says of a query's whole-vector figures: each shard's."""
        records = self.per_shard[number - 1]

        def each(key: str, show: Callable[[Any], str] = str) -> str:
            return " | ".join(show(r["ties"][key]) for r in records)

        inflation = each("chain_inflation_ratio", lambda x: f"{float(manifest.from_jfloat(x)):.3g}")
        return (f"over each shard's scores: longest chain {each('longest_chain')}, "
                f"longest clique {each('longest_clique')}, inflation {inflation}")


def kept(per_shard: list[dict[str, Any]]) -> list[dict[str, Any]]:
    """What a run keeps of a query's per-shard records once they are written:
    what its report reads of them (`ShardedRun.over_all`)."""
    return [{"ties": record["ties"]} for record in per_shard]


class Stream(Protocol):
    """Where a sharded run's records go as it makes them: `begin` once its
    layout is known, before the first query; `query` as each is merged."""

    def begin(self, run: ShardedRun) -> None: ...
    def query(self, run: ShardedRun, result: QueryResult, per_shard: list[dict[str, Any]]) -> None: ...


def _capped(group: list[Any], limit: int | None) -> list[Any]:
    lo, hi = group
    return [lo, None if limit is not None and hi >= limit else hi]


def per_shard_records(result: QueryResult, layout: Layout, settings: Settings) -> list[dict[str, Any]]:
    """The whole-vector fields of each shard's documents alone, cut from one
    process's scores of the whole corpus: what each shard's worker records."""
    records = []
    for members in layout.members:
        scores = {name: {alg: s[members] for alg, s in by_alg.items()} for name, by_alg in result.scores.items()}
        s = vn.sorted_scores_desc(scores[settings.policy][settings.algorithm])
        shard = replace(
            result,
            scores=scores,
            sorted_scores=s,
            chains=pairs(vn.tie_chains(s, settings.tau)),
            cliques=pairs(vn.tie_cliques(s, settings.tau)),
            inflation=vn.chain_inflation_ratio(s, settings.tau),
        )
        records.append(manifest.whole_vector_json(shard))
    return records


# ---------------------------------------------------------------------------
# The merge.


@dataclass(frozen=True)
class _Keys:
    """The sort key's tie-break ranks in the whole corpus, in the order they are read."""

    attributes: list[npt.NDArray[np.int32]]  #: by priority
    id_ranks: npt.NDArray[np.int32]

    @classmethod
    def of(cls, tb: TieBreaks) -> _Keys:
        n = len(tb.id_ranks)
        by_attribute = tb.ranks.reshape(tb.n_attrs, n)
        return cls([by_attribute[a] for a in tb.priority], tb.id_ranks)

    def top(
        self, documents: list[npt.NDArray[np.int32]], scores: list[npt.NDArray[np.float64]], m: int
    ) -> npt.NDArray[np.int32]:
        """The first m of the shards' top lists merged by the ranker's key. -s + 0.0
        is the negated score with -0.0 made 0.0: the two zeros tie, as in the key."""
        d, s = np.concatenate(documents), np.concatenate(scores)
        # lexsort reads its last key first.
        keys: list[npt.NDArray[Any]] = [self.id_ranks[d], *[a[d] for a in reversed(self.attributes)], -s + 0.0]
        return np.ascontiguousarray(d[np.lexsort(keys)[:m]], dtype=np.int32)


class _Head:
    """One query's sorted scores, merged as far as the shards have sent them."""

    def __init__(self, sizes: list[int], k: int, tau: float, tie_cap: int) -> None:
        self.sizes = sizes
        self.n = sum(sizes)
        self.m = min(k, self.n)
        self.tau = tau
        self.limit = min(self.n, self.m + 1 + tie_cap)
        self.documents: list[list[npt.NDArray[np.int32]]] = [[] for _ in sizes]
        self.scores: list[list[npt.NDArray[np.float64]]] = [[] for _ in sizes]
        self.sent = [0] * len(sizes)
        self.prefix: npt.NDArray[np.float64] | None = None  #: the merged scores, once complete

    def add(self, shard: int, documents: npt.NDArray[np.int32], scores: npt.NDArray[np.float64]) -> None:
        self.documents[shard].append(documents)
        self.scores[shard].append(scores)
        self.sent[shard] += len(documents)

    def follow(self) -> list[tuple[int, int, int]]:
        """The positions to pull next, as (shard, lo, hi); none once `prefix` holds
        every score the margins and the top k's tie groups read: through the end
        of the chain that holds rank k, or through the cap."""
        d = np.concatenate([a for parts in self.documents for a in parts])
        s = np.concatenate([a for parts in self.scores for a in parts])
        order = np.lexsort((d, -s + 0.0))  # the stable sort: equal scores in document order
        d, s = d[order], s[order]
        # A shard has no more to give once it has sent all its scores, or as many as the cap lets the merge read.
        more = [j for j, size in enumerate(self.sizes) if self.sent[j] < min(size, self.limit)]
        last = {j: int(np.flatnonzero(d == self.documents[j][-1][-1])[0]) for j in more}  # where each shard's last sits
        certain = min(last.values()) + 1 if more else len(s)
        reach = min(certain, self.limit)
        if reach >= self.m + 1 or reach == self.n:
            # Where tie_chains would end the chain that holds position m - 1: its arithmetic, gap by gap.
            breaks = np.flatnonzero(s[self.m - 1 : reach - 1] - s[self.m : reach] > self.tau)
            if len(breaks) or reach == self.limit:
                self.prefix = s[: self.m + int(breaks[0]) + 1] if len(breaks) else s[:reach]
                return []
        target = min(self.limit, 2 * certain)
        pull = [j for j in more if len(s) < target or last[j] < target - 1]
        return [(j, self.sent[j], min(self.sizes[j], self.limit, 2 * self.sent[j])) for j in pull]


def _merged(
    number: int,
    query: EncodedQuery,
    settings: Settings,
    keys: _Keys,
    head: _Head,
    replies: list[tuple[ShardReply, int]],
) -> QueryResult:
    """One process's result for a query, from the shards' replies and its merged head.
    Its whole-vector fields are no result of the merge (the record keeps each shard's)."""
    assert head.prefix is not None
    counts = np.sum([reply.counts[i] for reply, i in replies], axis=0)
    names = policies()
    width = len(POLICY_COUNTS)
    tops = {
        name: keys.top([reply.tops[i, p] for reply, i in replies], [reply.top_scores[i, p] for reply, i in replies],
                       head.m)
        for p, name in enumerate(names)
    }
    s = head.prefix
    return QueryResult(
        number=number,
        query=query,
        shared=int(counts[0]),
        scores={},
        cross_check={
            name: CrossCheck(int(counts[1 + width * p]), int(counts[2 + width * p])) for p, name in enumerate(names)
        },
        sorted_scores=s,
        top=tops[settings.policy],
        boundary=Margin(*vn.boundary_margin(s, settings.k)),
        min_gap=Margin(*vn.min_adjacent_margin_top(s, settings.k)),
        chains=pairs(vn.tie_chains(s, settings.tau)),
        cliques=pairs(vn.tie_cliques(s, settings.tau)),
        inflation=math.nan,
        stability={
            name: stability_of(tops[name], tops[BASELINE], settings.k, int(counts[3 + width * p]))
            for p, name in enumerate(names)
        },
    )


# ---------------------------------------------------------------------------
# The shards on a cluster.


@dataclass(frozen=True)
class _Failed:
    """A call that failed before it was sent; its result is the failure."""

    error: Exception

    def result(self) -> Any:
        raise self.error


@dataclass
class _Call:
    shard: int
    generation: int
    actor_future: Any
    future: Any
    method: str
    args: tuple[Any, ...]


class _Actors:
    """Every shard in an actor on a worker of the cluster, built again on
    another worker when its own is lost."""

    def __init__(self, client: Any, n_shards: int, data: Callable[[int], ShardData], repair_fp: bool) -> None:
        self.client = client
        self.data = data
        self.repair_fp = repair_fp
        self.actors: list[Any] = [None] * n_shards
        self.actor_futures: list[Any] = [None] * n_shards
        self.workers = [""] * n_shards
        self.generation = [0] * n_shards
        self.lost = [0] * n_shards
        self.built: list[Built | None] = [None] * n_shards

    def start(self) -> None:
        live = self._live(exclude=None)
        for j in range(len(self.actors)):
            self._place(j, live[j % len(live)])
        builds = [(j, self.actor_futures[j], self.actors[j].build(self.repair_fp)) for j in range(len(self.actors))]
        for j, actor_future, future in builds:
            try:
                self.built[j] = future.result()
            except Exception as e:
                if not _lost(e, actor_future):
                    raise
                self._replace(j)

    def _live(self, exclude: str | None) -> list[str]:
        live = sorted(w for w in self.client.scheduler_info()["workers"] if w != exclude)
        if not live:
            try:
                self.client.wait_for_workers(1, timeout=WORKER_WAIT_SECONDS)
            except TimeoutError:
                raise ClusterError(NO_WORKERS.format(address=self.client.scheduler.address)) from None
            live = sorted(w for w in self.client.scheduler_info()["workers"] if w != exclude)
        return live

    def _place(self, j: int, worker: str) -> None:
        data = self.client.scatter(self.data(j), workers=[worker], direct=True, hash=False)
        future = self.client.submit(Shard, data, actor=True, workers=[worker], allow_other_workers=False,
                                    pure=False, key=f"vandrel-shard-{j}-{uuid.uuid4().hex}")
        self.actors[j] = future.result()
        self.actor_futures[j], self.workers[j] = future, worker
        self.generation[j] += 1

    def _replace(self, j: int) -> None:
        """Build shard j again, on the live worker that holds the fewest shards."""
        while True:
            self.lost[j] += 1
            if self.lost[j] > RETRIES:
                raise ClusterError(LOST.format(shard=j + 1, shards=len(self.actors), worker=self.workers[j],
                                               retries=RETRIES))
            load = Counter(self.workers)
            worker = min(self._live(exclude=self.workers[j]), key=lambda w: (load[w], w))
            try:
                self._place(j, worker)
                self.built[j] = self.actors[j].build(self.repair_fp).result()
                return
            except Exception as e:
                if not _lost(e, self.actor_futures[j]):
                    raise

    def release(self) -> None:
        self.actors = [None] * len(self.actors)
        self.actor_futures = [None] * len(self.actors)

    def call(self, j: int, method: str, *args: Any) -> _Call:
        try:
            future = getattr(self.actors[j], method)(*args)
        except Exception as e:  # Dask refuses at once a call to an actor it knows lost
            if not _lost(e, self.actor_futures[j]):
                raise
            future = _Failed(e)
        return _Call(j, self.generation[j], self.actor_futures[j], future, method, args)

    def result(self, call: _Call) -> Any:
        while True:
            try:
                return call.future.result()
            except Exception as e:
                if not _lost(e, call.actor_future):
                    raise
                if self.generation[call.shard] == call.generation:  # not yet built again by another call
                    self._replace(call.shard)
                call = self.call(call.shard, call.method, *call.args)


def _lost(error: Exception, actor_future: Any) -> bool:
    """Whether a call failed because the actor's worker went away, rather than in
    the shard's own code (whose exceptions come back as they were raised)."""
    return isinstance(error, OSError) or actor_future.status != "finished"


class ShardedEvaluator:
    """A corpus cut into shards, each built in an actor on a worker of a Dask
    cluster and kept there for any number of evaluations (`evaluate`) until
    `close`. The tie-break ranks are the whole corpus's (`tie_break_ranks`)."""

    def __init__(
        self, client: Any, corpus: Rows, tie_breaks: TieBreaks, layout: Layout, repair_fp: bool = False
    ) -> None:
        if layout.n_documents != corpus.n_documents:
            raise ValueError(f"the layout holds {layout.n_documents} documents; the corpus has {corpus.n_documents}")
        self.layout = layout
        self.keys = _Keys.of(tie_breaks)
        self.actors = _Actors(
            client,
            layout.n_shards,
            lambda j: cut(corpus.indptr, corpus.indices, corpus.values, corpus.n_terms, tie_breaks, layout, j),
            repair_fp,
        )
        self.actors.start()

    def evaluate(
        self,
        settings: Settings,
        queries: list[EncodedQuery],
        tie_cap: int = DEFAULT_TIE_CAP,
        track: Callable[[int, int], None] = lambda done, total: None,
        where: str = "on a Dask cluster",
        stream: Stream | None = None,
    ) -> ShardedRun:
        """Every query, numbered from 1, as one process evaluates it, and each
        shard's whole-vector record. `track(done, total)` after every batch.
        With a `stream`, each query's records go to it as the query is merged,
        and the run keeps of them only what its report reads (`kept`)."""
        actors, layout = self.actors, self.layout
        batches = [queries[lo : lo + BATCH] for lo in range(0, len(queries), BATCH)]
        packed = [QueryBatch.of(batch) for batch in batches]

        def send(b: int) -> list[_Call]:
            return [actors.call(j, "evaluate", settings, packed[b]) for j in range(layout.n_shards)]

        in_flight = {b: send(b) for b in range(min(WINDOW, len(batches)))}
        run = ShardedRun(layout, tie_cap, where, actors.workers, [], [])
        if stream is not None:
            stream.begin(run)
        for b, batch in enumerate(batches):
            replies: list[ShardReply] = [actors.result(call) for call in in_flight.pop(b)]
            if b + WINDOW < len(batches):
                in_flight[b + WINDOW] = send(b + WINDOW)
            heads = [_Head(layout.sizes, settings.k, settings.tau, tie_cap) for _ in batch]
            for j, reply in enumerate(replies):
                run.fp_after |= reply.fp_after
                for i, head in enumerate(heads):
                    head.add(j, reply.head_documents[i], reply.head_scores[i])
            _follow(actors, settings, batch, heads)
            for i, (query, head) in enumerate(zip(batch, heads)):
                number = len(run.results) + 1
                result = _merged(number, query, settings, self.keys, head, [(r, i) for r in replies])
                records = [reply.records[i] for reply in replies]
                if stream is not None:
                    stream.query(run, result, records)
                    records = kept(records)
                run.results.append(result)
                run.per_shard.append(records)
            track(len(run.results), len(queries))
        run.workers = list(actors.workers)
        built = [b for b in actors.built if b is not None]
        run.fp_probes = [(b.fp_before, b.fp_repaired, b.fp_after_repair) for b in built]
        run.other_builds = [b.build_info for b in built if b.build_info != vn.build_info()]
        return run

    def close(self) -> None:
        """Let go of the actors: the workers drop the shards."""
        self.actors.release()


def _follow(actors: _Actors, settings: Settings, batch: list[EncodedQuery], heads: list[_Head]) -> None:
    """Pull, one round trip per shard at a time for the whole batch, until every head is complete."""
    while True:
        wanted: dict[int, list[tuple[int, int, int]]] = {}
        for i, head in enumerate(heads):
            if head.prefix is None:
                for j, lo, hi in head.follow():
                    wanted.setdefault(j, []).append((i, lo, hi))
        if not wanted:
            return
        calls = {
            j: actors.call(j, "pull", settings, QueryBatch.of([batch[i] for i, _, _ in asks]),
                           np.array([(lo, hi) for _, lo, hi in asks], dtype=np.int64))
            for j, asks in wanted.items()
        }
        for j, call in calls.items():
            pulled = actors.result(call)
            for q, (i, _, _) in enumerate(wanted[j]):
                lo, hi = pulled.offsets[q], pulled.offsets[q + 1]
                heads[i].add(j, pulled.documents[lo:hi], pulled.scores[lo:hi])


@contextlib.contextmanager
def _workers_deaf_to_ctrl_c() -> Iterator[None]:
    """Ctrl-C at a terminal reaches every process of its group, the workers
    too, each of which would print its own traceback. A process inherits an
    ignored SIGINT: the workers, started while this process ignores it, ignore
    it for good, and only this process is interrupted, and closes the cluster.
    The price: a Ctrl-C while the cluster starts goes unseen (and a worker the
    cluster starts again after a loss would hear one). SIGTERM is heard
    meanwhile; the workers ignore it once they start (`dask_setup`)."""
    if threading.current_thread() is not threading.main_thread():
        yield  # only the main thread may set a handler, and only it is interrupted
        return
    handler = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, handler)


def _closing(interrupted: bool) -> contextlib.AbstractContextManager[None]:
    """Where a cluster is closed. After a Ctrl-C, `vandrel: interrupted` is to
    be the one line on the terminal: the cluster, torn down mid-run, logs its
    losses and may raise as it closes; neither is shown."""
    if not interrupted:
        return contextlib.nullcontext()
    logging.disable(logging.CRITICAL)
    return contextlib.suppress(Exception)


#: A cluster connected to: a client of it, what closes it, and how the report names it.
Connection = tuple[Any, Callable[[], None], str]


@outputs.uninterrupted
def _connect(plan: Plan, connected: list[Connection]) -> None:
    """A client of the plan's cluster, in `connected` as soon as there is one:
    a signal that comes meanwhile waits until then, so that the caller, which
    stops the run, has the cluster to close."""
    option = "--scheduler" if plan.scheduler is not None else "--shards"
    try:
        import dask
        from distributed import Client, LocalCluster
    except ImportError:
        raise MissingExtra(option, "Dask distributed", "distributed") from None
    if plan.scheduler is not None:
        try:
            client = Client(plan.scheduler, timeout="10s", direct_to_workers=True)
        except (OSError, TimeoutError, ValueError) as e:
            raise InputError(NO_SCHEDULER.format(address=plan.scheduler, reason=e)) from None
        connected.append((client, client.close, f"on the Dask cluster at {plan.scheduler}"))
        return
    with dask.config.set(LOCAL_WORKERS), _workers_deaf_to_ctrl_c():
        # The scheduler's web server on a free port: runs side by side never contend for Dask's default one.
        cluster = LocalCluster(n_workers=plan.workers, threads_per_worker=1, processes=True, dashboard_address=":0")
    try:
        client = Client(cluster, direct_to_workers=True)
    except BaseException:
        cluster.close()
        raise

    def close() -> None:
        client.close()
        cluster.close()

    connected.append((client, close, f"on a local cluster of {plan.workers} worker process(es), one thread each"))


#: Where shards run that one process computes: their records are cut from its scores.
IN_THIS_PROCESS = "in this process alone"


def run_on_cluster(
    plan: Plan,
    corpus: FittedCorpus,
    settings: Settings,
    queries: list[EncodedQuery],
    repair_fp: bool,
    track: Callable[[int, int], None],
    stream: Stream,
) -> ShardedRun:
    """The command's run on `plan`'s cluster, its records given to `stream` as they are made."""
    # A layout the plan fixes is checked before a cluster is started for it.
    layout = layout_of(plan, corpus.n_documents, 1) if plan.n_shards is not None or plan.bounds is not None else None
    connected: list[Connection] = []
    sharded = None
    interrupted = False
    try:
        _connect(plan, connected)
        client, close, where = connected[0]
        if layout is None:
            layout = layout_of(plan, corpus.n_documents, len(client.scheduler_info()["workers"]))
        sharded = ShardedEvaluator(client, corpus, tie_break_ranks(corpus), layout, repair_fp)
        return sharded.evaluate(settings, queries, plan.tie_cap, track, where, stream)
    except KeyboardInterrupt:  # Ctrl-C, or SIGTERM
        interrupted = True
        raise
    finally:
        if connected:
            _close(sharded, connected[0][1], interrupted)


@outputs.uninterrupted
def _close(sharded: ShardedEvaluator | None, close: Callable[[], None], interrupted: bool) -> None:
    """The shards' actors, then the cluster, closed however the run ended; a
    signal that comes meanwhile waits until they are."""
    with _closing(interrupted):
        try:
            if sharded is not None:
                sharded.close()
        finally:
            close()
