"""Shards of a fitted corpus, and the evaluation of a batch of queries on one.

A document's score depends only on its own row, its norm and the whole query
(the query's norm is part of every score), so a shard that holds some of the
corpus's rows over all of its terms scores those documents exactly as one
process does. What depends on the whole corpus, the TF-IDF fit and the
tie-break ranks, is computed once before the corpus is cut and travels with
every shard: its documents' attribute ranks as they are, and their identifier
ranks compressed in order to 0..n - 1, which order them as the whole corpus's
ranks do.

`Layout` says which documents each shard holds, `cut` takes one shard's rows
and ranks out of the corpus, and `Shard` evaluates batches of queries where the
shard is kept: each query goes through the same `Evaluator` as a whole corpus,
and the answer is a few packed arrays (`ShardReply`). `vandrel.sharded` merges
the answers of every shard.
"""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt
import scipy.sparse

import _vandrel_native as vn
from vandrel.corpus import sha256_of
from vandrel.evaluation import Evaluator, Settings, TieBreaks, policies
from vandrel.manifest import fp_probe, whole_vector_json
from vandrel.queries import EncodedQuery

#: Why a layout is refused.
NO_SHARD = "a layout needs at least one shard, got {shards}"
TOO_FEW_DOCUMENTS = "cannot cut {documents} documents into {shards} shards: every shard needs a document to rank"
BAD_BOUNDS = "shard bounds must rise strictly from 0 to the number of documents, got {bounds}"
BAD_MAP = "a document-to-shard map gives every document a shard number in [0, {shards})"
EMPTY_SHARD = "shard {shard} of the map holds no document: every shard needs a document to rank"

#: The counts a shard sends for each policy, after the documents that share a term.
POLICY_COUNTS = ("mismatches_on_shared", "differing_elsewhere", "scores_differing")


@dataclass(frozen=True, eq=False)
class Layout:
    """Which documents each shard holds, each shard's in ascending order."""

    members: tuple[npt.NDArray[np.int32], ...]
    bounds: tuple[int, ...] | None  #: contiguous shards: shard j holds [bounds[j], bounds[j + 1])

    @classmethod
    def contiguous(cls, n_documents: int, n_shards: int) -> Layout:
        """Row ranges of sizes that differ by one at most."""
        if n_shards < 1:
            raise ValueError(NO_SHARD.format(shards=n_shards))
        if n_documents < n_shards:
            raise ValueError(TOO_FEW_DOCUMENTS.format(documents=n_documents, shards=n_shards))
        return cls.of_bounds([j * n_documents // n_shards for j in range(n_shards + 1)])

    @classmethod
    def of_bounds(cls, bounds: Sequence[int]) -> Layout:
        b = tuple(int(x) for x in bounds)
        if len(b) < 2 or b[0] != 0 or any(hi <= lo for lo, hi in zip(b, b[1:])):
            raise ValueError(BAD_BOUNDS.format(bounds=list(b)))
        return cls(tuple(np.arange(lo, hi, dtype=np.int32) for lo, hi in zip(b, b[1:])), b)

    @classmethod
    def of_map(cls, shard_of: npt.ArrayLike, n_shards: int) -> Layout:
        """Document d in shard `shard_of[d]`."""
        of = np.asarray(shard_of)
        if of.ndim != 1 or of.dtype.kind not in "iu" or (of.size and (of.min() < 0 or of.max() >= n_shards)):
            raise ValueError(BAD_MAP.format(shards=n_shards))
        if n_shards < 1:
            raise ValueError(NO_SHARD.format(shards=n_shards))
        members = tuple(np.flatnonzero(of == j).astype(np.int32) for j in range(n_shards))
        for j, m in enumerate(members):
            if not len(m):
                raise ValueError(EMPTY_SHARD.format(shard=j))
        return cls(members, None)

    @property
    def n_shards(self) -> int:
        return len(self.members)

    @property
    def n_documents(self) -> int:
        return sum(self.sizes)

    @property
    def sizes(self) -> list[int]:
        return [len(m) for m in self.members]

    def shard_of(self) -> npt.NDArray[np.int32]:
        of = np.empty(self.n_documents, dtype=np.int32)
        for j, m in enumerate(self.members):
            of[m] = j
        return of

    def json(self) -> dict[str, Any]:
        if self.bounds is not None:
            return {"layout": "contiguous", "bounds": list(self.bounds)}
        return {"layout": "map", "sizes": self.sizes, "map_sha256": sha256_of(self.shard_of(), "<i4")}


@dataclass(frozen=True, eq=False)
class ShardData:
    """One shard's part of a fitted corpus, as plain arrays that pickle: its
    documents (their numbers in the whole corpus), their CSR rows over the whole
    term space, and their tie-break ranks."""

    number: int
    documents: npt.NDArray[np.int32]
    indptr: npt.NDArray[np.int64]
    indices: npt.NDArray[np.int32]
    values: npt.NDArray[np.float64]
    n_terms: int
    tie_breaks: TieBreaks


def cut(
    indptr: npt.NDArray[np.int64],
    indices: npt.NDArray[np.int32],
    values: npt.NDArray[np.float64],
    n_terms: int,
    tie_breaks: TieBreaks,
    layout: Layout,
    number: int,
) -> ShardData:
    """Shard `number` of a corpus, cut as `layout` says."""
    docs = layout.members[number]
    starts = indptr[docs]
    lengths = indptr[docs + 1] - starts
    local_ptr = np.zeros(len(docs) + 1, dtype=np.int64)
    np.cumsum(lengths, out=local_ptr[1:])
    if docs[-1] - docs[0] + 1 == len(docs):  # a row range: its entries are one slice
        at: slice | npt.NDArray[np.int64] = slice(int(starts[0]), int(starts[0] + local_ptr[-1]))
    else:  # the position of every entry of the shard's rows in the corpus's arrays
        at = np.repeat(starts - local_ptr[:-1], lengths) + np.arange(local_ptr[-1], dtype=np.int64)
    n = len(tie_breaks.id_ranks)
    id_ranks = np.empty(len(docs), dtype=np.int32)
    id_ranks[np.argsort(tie_breaks.id_ranks[docs], kind="stable")] = np.arange(len(docs), dtype=np.int32)
    ranks = tie_breaks.ranks.reshape(tie_breaks.n_attrs, n)[:, docs]
    return ShardData(
        number=number,
        documents=docs,
        indptr=local_ptr,
        indices=np.ascontiguousarray(indices[at]),
        values=np.ascontiguousarray(values[at]),
        n_terms=n_terms,
        tie_breaks=TieBreaks(np.ascontiguousarray(ranks.ravel()), id_ranks, tie_breaks.priority, tie_breaks.n_attrs),
    )


@dataclass(frozen=True, eq=False)
class ShardRows:
    """A shard's rows as an evaluator reads them, with their transpose to find
    the documents that share a term with a query. Only the transpose outlives
    the evaluator's build."""

    indptr: npt.NDArray[np.int64]
    indices: npt.NDArray[np.int32]
    values: npt.NDArray[np.float64]
    n_terms: int
    term_ptr: npt.NDArray[np.int64]
    term_docs: npt.NDArray[np.int32]

    @classmethod
    def of(cls, data: ShardData) -> ShardRows:
        # SciPy's transpose, as the corpus's own: a counting sort, each term's rows ascending.
        # Its weights are a byte each: only where the entries are is read.
        n = len(data.indptr) - 1
        held = np.ones(len(data.indices), dtype=bool)
        by_term = scipy.sparse.csr_matrix((held, data.indices, data.indptr), shape=(n, data.n_terms)).tocsc()
        term_ptr = np.ascontiguousarray(by_term.indptr, dtype=np.int64)
        term_docs = np.ascontiguousarray(by_term.indices, dtype=np.int32)
        return cls(data.indptr, data.indices, data.values, data.n_terms, term_ptr, term_docs)

    @property
    def n_documents(self) -> int:
        return len(self.indptr) - 1


@dataclass(frozen=True, eq=False)
class QueryBatch:
    """Query vectors packed into three arrays, for one round trip."""

    offsets: npt.NDArray[np.int64]
    indices: npt.NDArray[np.int32]
    values: npt.NDArray[np.float64]

    @classmethod
    def of(cls, queries: Sequence[EncodedQuery]) -> QueryBatch:
        offsets = np.zeros(len(queries) + 1, dtype=np.int64)
        np.cumsum([len(q.indices) for q in queries], out=offsets[1:])
        indices = np.concatenate([q.indices for q in queries]) if queries else np.empty(0, np.int32)
        values = np.concatenate([q.values for q in queries]) if queries else np.empty(0, np.float64)
        return cls(offsets, indices.astype(np.int32), values.astype(np.float64))

    def __len__(self) -> int:
        return len(self.offsets) - 1

    def queries(self) -> Iterator[EncodedQuery]:
        """The vectors as the evaluator takes them; a shard needs no text."""
        for lo, hi in zip(self.offsets[:-1], self.offsets[1:]):
            yield EncodedQuery("", [], [], [], self.indices[lo:hi], self.values[lo:hi])


@dataclass(frozen=True, eq=False)
class ShardReply:
    """A shard's answer to a batch of B queries, in document numbers of the whole corpus.

    `counts[i]` holds the documents that share a term, then `POLICY_COUNTS` for
    each policy; `tops[i, p]` the shard's top min(k, n) under policy p with their
    `top_scores`; `head_documents[i]` the first min(k + 1, n) positions of the
    shard's sorted scores under the run's policy and algorithm, with their
    `head_scores`; `records[i]` the whole-vector fields of the shard's documents
    alone; `fp_after` the floating-point environment after the batch."""

    counts: npt.NDArray[np.int64]
    tops: npt.NDArray[np.int32]
    top_scores: npt.NDArray[np.float64]
    head_documents: npt.NDArray[np.int32]
    head_scores: npt.NDArray[np.float64]
    records: list[dict[str, Any]]
    fp_after: int


@dataclass(frozen=True, eq=False)
class Pulled:
    """Further positions of the sorted scores, for each query of a batch:
    query i's are `documents[offsets[i]:offsets[i + 1]]` and their `scores`."""

    offsets: npt.NDArray[np.int64]
    documents: npt.NDArray[np.int32]
    scores: npt.NDArray[np.float64]


@dataclass(frozen=True)
class Built:
    """What a shard reports once built: the floating-point environment of the
    thread that scores (`fp_probe`), and the build of the module it runs."""

    fp_before: int
    fp_repaired: bool
    fp_after_repair: int | None
    build_info: dict[str, Any]


def stable_order(
    scores: npt.NDArray[np.float64], sorted_scores: npt.NDArray[np.float64], lo: int, hi: int
) -> npt.NDArray[np.int64]:
    """The documents at positions [lo, hi) of `sorted_scores` = sorted_scores_desc(scores),
    a stable sort: equal scores (0.0 and -0.0 among them) stay in document order."""
    if hi <= lo:
        return np.empty(0, dtype=np.int64)
    top, bottom = sorted_scores[lo], sorted_scores[hi - 1]
    above = int(np.count_nonzero(scores > top))  # the position of the first score equal to top
    between = np.flatnonzero((scores <= top) & (scores >= bottom))
    # -s + 0.0 turns -0.0 into 0.0: the two zeros are one key, as they are to the sort.
    keys = -scores[between] + 0.0
    return between[np.argsort(keys, kind="stable")][lo - above : hi - above]


class Shard:
    """One shard's evaluator, kept where the shard is. `NativeIndex` and
    `NativeRanker` cannot be pickled, so they are built there, on the thread
    that will score (`build`), and never leave it."""

    def __init__(self, data: ShardData) -> None:
        self.data: ShardData | None = data  #: until built; the indexes hold the rows from then on
        self.documents = data.documents
        self.evaluator: Evaluator | None = None

    def build(self, repair_fp: bool) -> Built:
        assert self.data is not None, "a shard is built once"
        before, repaired, after_repair = fp_probe(repair_fp)
        self.evaluator = Evaluator(ShardRows.of(self.data), Settings(), self.data.tie_breaks)
        self.data = None
        return Built(before, repaired, after_repair, vn.build_info())

    def _evaluator(self, settings: Settings) -> Evaluator:
        assert self.evaluator is not None, "a shard scores once built"
        self.evaluator.settings = settings
        return self.evaluator

    def evaluate(self, settings: Settings, batch: QueryBatch) -> ShardReply:
        evaluator = self._evaluator(settings)
        documents = self.documents
        names = policies()
        n = len(documents)
        t, h = min(settings.k, n), min(settings.k + 1, n)
        counts = np.zeros((len(batch), 1 + len(POLICY_COUNTS) * len(names)), dtype=np.int64)
        tops = np.zeros((len(batch), len(names), t), dtype=np.int32)
        top_scores = np.zeros((len(batch), len(names), t), dtype=np.float64)
        head_documents = np.zeros((len(batch), h), dtype=np.int32)
        head_scores = np.zeros((len(batch), h), dtype=np.float64)
        records = []
        for i, query in enumerate(batch.queries()):
            r = evaluator.evaluate(0, query)
            counts[i, 0] = r.shared
            for p, name in enumerate(names):
                c, st = r.cross_check[name], r.stability[name]
                at = 1 + len(POLICY_COUNTS) * p
                counts[i, at : at + 3] = (c.mismatches_on_shared, c.differing_elsewhere, st.scores_differing)
                tops[i, p] = documents[st.top]
                top_scores[i, p] = r.scores[name][settings.algorithm][st.top]
            chosen = r.scores[settings.policy][settings.algorithm]
            order = stable_order(chosen, r.sorted_scores, 0, h)
            head_documents[i], head_scores[i] = documents[order], chosen[order]
            records.append(whole_vector_json(r))
        return ShardReply(counts, tops, top_scores, head_documents, head_scores, records, vn.fp_selftest())

    def pull(self, settings: Settings, batch: QueryBatch, spans: npt.NDArray[np.int64]) -> Pulled:
        """Positions [lo, hi) = spans[i] of query i's sorted scores under the run's
        policy and algorithm. The scores are computed again rather than kept
        between calls: a pull is rare, and a kept score vector per query is not."""
        index = self._evaluator(settings).indexes[settings.policy]
        algorithm = vn.ALGORITHM[settings.algorithm]
        orders, scores = [], []
        for (lo, hi), query in zip(spans, batch.queries()):
            s = index.score(query.indices, query.values, algorithm)
            order = stable_order(s, vn.sorted_scores_desc(s), int(lo), int(hi))
            orders.append(order)
            scores.append(s[order])
        offsets = np.zeros(len(orders) + 1, dtype=np.int64)
        np.cumsum([len(o) for o in orders], out=offsets[1:])
        documents = self.documents[np.concatenate(orders)] if orders else np.empty(0, np.int32)
        return Pulled(offsets, documents, np.concatenate(scores) if scores else np.empty(0, np.float64))
