"""Run manifests: the one place their schema is written.

A manifest records what a run was given (`parameters`), what it found
(`corpus`, `queries`, `summary`) with the digests that pin it down, and the
machine, build, floating-point environment and clock it ran under. This module
builds it from a run's results, reads a run's request back from it for
--verify, writes and loads it, and compares a record with a re-run.
"""

from __future__ import annotations

import json
import math
import os
import platform
import re
import sys
from collections.abc import Callable, Collection, Iterator
from dataclasses import asdict, dataclass, field, fields, replace
from datetime import datetime, timezone
from importlib import metadata
from pathlib import Path
from typing import IO, Any, NoReturn


import _vandrel_native as vn
from vandrel import outputs, textfiles
from vandrel.collections import FORMATS
from vandrel.collections.tsv import KEEP_HEADER, TSV_HEADERS
from vandrel.corpus import (
    SOURCES,
    TFIDF_PARAMETERS,
    CorpusFiles,
    CorpusSource,
    Document,
    FittedCorpus,
    readable,
    sha256_of,
    text_encoding,
)
from vandrel.errors import InputError
from vandrel.evaluation import (
    BASELINE,
    Computed,
    InvalidSetting,
    Margin,
    QueryResult,
    Ranges,
    RunRequest,
    Settings,
    tie_breaks_of,
)
from vandrel.effectiveness import RECORDED_TIE_GROUPS, TIE_GROUPS
from vandrel.measures import parse_list
from vandrel.runfile import DEFAULT_TIES, TIES, run_name

FORMAT = "vandrel-run"
FORMAT_VERSION = 1

#: The sections a re-run must reproduce exactly. The others describe the
#: machine, the build and the clock, and may differ from run to run.
REPRODUCED = ("parameters", "corpus", "queries", "summary")
#: Fields added since manifests of this format version were first written
#: ("[]": at any position of a list). A record that lacks one was written by an
#: earlier vandrel, and --verify does not count the absence as a difference.
ADDED_FIELDS = ("queries[].dropped_words", "queries[].id", "parameters.policies", "parameters.algorithms",
                "effectiveness.tie_groups", "effectiveness.depth", "effectiveness.queries_counted",
                "effectiveness.unranked_queries")
#: Sections a re-run may change without changing a result; --verify shows a
#: change in them as a note. A folder can gain a file that is no document.
NOTED = ("build_info", "environment", "corpus_files")
#: Sections a run records only when asked (--runs, --qrels); a re-run that
#: can compute one again must reproduce it exactly too.
ON_REQUEST = ("runs", "effectiveness")
#: Fields of those that tell where or with what a value was computed, not a
#: value: never compared (the qrels' bytes are, by their SHA-256).
CIRCUMSTANCES = ("runs.folder", "effectiveness.qrels.path", "effectiveness.computed_by")


def jfloat(x: float) -> float | str:
    """A float for JSON: finite values as numbers, whose shortest repr reads back
    to the same double; NaN and the infinities, which JSON lacks, as strings."""
    x = float(x)
    if math.isfinite(x):
        return x
    return "nan" if math.isnan(x) else ("inf" if x > 0 else "-inf")


def from_jfloat(value: Any) -> Any:
    """The inverse of `jfloat`; anything else comes back as it is, for the caller to refuse."""
    return {"nan": math.nan, "inf": math.inf, "-inf": -math.inf}.get(value, value) if isinstance(value, str) else value


def _version(distribution: str) -> str | None:
    try:
        return metadata.version(distribution)
    except metadata.PackageNotFoundError:
        return None


def environment() -> dict[str, Any]:
    return {
        "python": platform.python_version(),
        "implementation": sys.implementation.name,
        "platform": platform.platform(),
        "machine": platform.machine(),
        "vandrel_native": _version("vandrel-native"),
        "numpy": _version("numpy"),
        "scikit_learn": _version("scikit-learn"),
        "scipy": _version("scipy"),
    }


# ---------------------------------------------------------------------------
# The floating-point environment.


#: The probes of a run, in the order they are taken; "after_repair" only when
#: --repair-fp found something to repair.
FP_PROBES = ("before", "after_repair", "after")


def fp_probe(repair: bool) -> tuple[int, bool, int | None]:
    """The calling thread's floating-point environment, right before its
    arithmetic: (fp_selftest() mask, whether a repair was done, the mask after
    it). With `repair`, a failing environment gets flush-to-zero and
    denormals-are-zero cleared first."""
    before = vn.fp_selftest()
    repaired, after_repair = False, None
    if repair and before:
        repaired = vn.fp_restore_subnormals()
        after_repair = vn.fp_selftest()
    return before, repaired, after_repair


def fp_state(mask: int) -> dict[str, Any]:
    return {"mask": mask, "description": vn.fp_describe(mask)}


def fp_section(
    before: int, after: int, repair_requested: bool, repaired: bool, after_repair: int | None
) -> dict[str, Any]:
    fp: dict[str, Any] = {"before": fp_state(before), "repair_requested": repair_requested, "repaired": repaired}
    if after_repair is not None:
        fp["after_repair"] = fp_state(after_repair)
    fp["after"] = fp_state(after)
    return fp


def fp_ok(fp: dict[str, Any]) -> bool:
    """The environment the results were computed in was clean: clean from the
    start, or once --repair-fp had repaired it, and still clean at the end."""
    during = fp.get("after_repair", fp["before"])
    return bool(during["mask"] == 0 and fp["after"]["mask"] == 0)


# ---------------------------------------------------------------------------
# Building a manifest from a run.


def _corpus_source_json(source: CorpusSource) -> dict[str, Any]:
    if source.kind == "stdlib":
        return {"source": "stdlib", "python": source.python}
    if source.kind == "dataset":
        return {"source": "dataset", "path": source.path}
    # UTF-8 and a TSV header kept go unsaid, as in the manifests written before there was a choice.
    encoding = {} if source.encoding == "utf-8" else {"encoding": source.encoding}
    fmt = {"format": source.format} if source.kind == "collection" else {}
    header = {} if source.tsv_header == KEEP_HEADER else {"tsv_header": source.tsv_header}
    return {"source": source.kind, **fmt, "path": source.path, **encoding, **header}


def _parameters(request: RunRequest, documents: list[Document]) -> dict[str, Any]:
    settings = asdict(request.settings)
    settings["tau"] = jfloat(settings["tau"])
    return {
        "corpus": _corpus_source_json(request.corpus),
        "queries_file": request.queries_file,
        **settings,
        "policies": list(request.computed.policies),
        "algorithms": list(request.computed.algorithms),
        "baseline": BASELINE,
        "tie_breaks": list(tie_breaks_of(documents)),
        "tfidf": TFIDF_PARAMETERS,
    }


def _margin_json(margin: Margin) -> dict[str, Any]:
    return {"value": jfloat(margin.value), "defined": margin.defined, "k_effective": margin.k_effective}


def _names(document: Document) -> dict[str, str]:
    """How the top k names a document: by title, and by a collection's own id first."""
    own = {} if document.docid is None else {"id": document.docid}
    return {**own, "title": readable(document.title)}


def query_json(result: QueryResult, documents: list[Document], qid: str) -> dict[str, Any]:
    # On the calling thread, as everything vandrel computes: a run's parallel speed comes from processes.
    # A vector the run found bit-identical to an earlier one has its digest: 8 MB per million documents not hashed.
    by_vector: dict[tuple[str, str], str] = {}
    for name, by_alg in result.scores.items():
        for alg, scores in by_alg.items():
            twin = result.twins.get((name, alg))
            by_vector[name, alg] = by_vector[twin] if twin is not None else sha256_of(scores, "<f8")
    chosen_digests = {name: {alg: by_vector[name, alg] for alg in by_alg} for name, by_alg in result.scores.items()}
    sorted_digest, chains_digest, cliques_digest = (
        sha256_of(arr, dtype) for arr, dtype in ((result.sorted_scores, "<f8"), (result.chains.flat, Ranges.DTYPE),
                                                  (result.cliques.flat, Ranges.DTYPE)))
    return {
        "id": qid,
        "query": result.query.text,
        "terms": result.query.terms,
        "unknown_terms": result.query.unknown,
        "dropped_words": result.query.dropped,
        "vector": {
            "indices": [int(i) for i in result.query.indices],
            "values": [jfloat(v) for v in result.query.values],
        },
        "documents_sharing_a_term": result.shared,
        # null: a run of one traversal has nothing to check against.
        "cross_check": {
            name: {"mismatches_on_shared": c.mismatches_on_shared, "differing_elsewhere": c.differing_elsewhere}
            for name, c in result.cross_check.items()
        } if result.cross_check else None,
        "top_k": [
            {"rank": r + 1, "doc": int(d), **_names(documents[d]), "score": jfloat(result.sorted_scores[r])}
            for r, d in enumerate(result.top)
        ],
        "boundary_margin": _margin_json(result.boundary),
        "min_adjacent_margin_top": _margin_json(result.min_gap),
        "ties": {
            "chains": len(result.chains),
            "cliques": len(result.cliques),
            "longest_chain": result.chains.longest,
            "longest_clique": result.cliques.longest,
            "chains_in_top_k": [list(g) for g in result.groups_in_top(result.chains)],
            "cliques_in_top_k": [list(g) for g in result.groups_in_top(result.cliques)],
            "boundary_chain": list(b) if (b := result.boundary_chain()) else None,
            "chain_inflation_ratio": jfloat(result.inflation),
        },
        "stability": {
            name: {
                "identical": st.identical,
                "sets_differ": st.sets_differ,
                "fks": jfloat(st.fks),
                "kendall_intersection": jfloat(st.kendall_intersection),
                "intersection_size": st.intersection_size,
                "jaccard": jfloat(st.jaccard),
                "swapped": st.swapped,
                "scores_differing": st.scores_differing,
            }
            for name, st in result.stability.items()
        },
        "digests": {
            "query_indices": sha256_of(result.query.indices, "<i4"),
            "query_values": sha256_of(result.query.values, "<f8"),
            "scores": chosen_digests,
            "sorted_scores": sorted_digest,
            "top_k": sha256_of(result.top, "<i4"),
            "tie_chains": chains_digest,
            "tie_cliques": cliques_digest,
            "policy_top_k": {name: sha256_of(st.top, "<i4") for name, st in result.stability.items()},
        },
    }


#: The fields of a query's record that read the score of every document, by
#: section. A sharded run has no process that holds every score: it records
#: them for each shard's documents alone instead (`per_shard`).
WHOLE_VECTOR = {
    "ties": ("chains", "cliques", "longest_chain", "longest_clique", "chain_inflation_ratio"),
    "digests": ("scores", "sorted_scores", "tie_chains", "tie_cliques"),
}


def whole_vector_json(result: QueryResult) -> dict[str, Any]:
    """The `WHOLE_VECTOR` fields of a query's record, by section."""
    # The top k and its titles are no part of them: a shard has no titles.
    record = query_json(replace(result, top=result.top[:0]), [], str(result.number))
    return {section: {name: record[section][name] for name in names} for section, names in WHOLE_VECTOR.items()}


def summary_json(results: list[QueryResult], computed: Computed = Computed()) -> dict[str, Any]:
    defined = [(r.boundary.value, r.number) for r in results if r.boundary.defined]
    smallest = min(defined, default=None)
    return {
        "queries": len(results),
        "queries_with_unknown_terms": sum(1 for r in results if r.query.unknown),
        "queries_without_known_terms": sum(1 for r in results if not r.query.terms),
        "cross_check_mismatches": (
            sum(c.mismatches_on_shared for r in results for c in r.cross_check.values())
            if computed.cross_checked else None
        ),
        "top_k_identical_across_policies": sum(
            1 for r in results if all(st.identical for st in r.stability.values())
        ),
        "queries_with_scores_off_baseline": sum(
            1 for r in results if any(st.scores_differing for st in r.stability.values())
        ),
        "queries_with_ties_in_top_k": sum(1 for r in results if r.groups_in_top(r.chains)),
        "queries_with_boundary_ties": sum(1 for r in results if r.boundary_chain()),
        "smallest_boundary_margin": (
            None if smallest is None else {"value": jfloat(smallest[0]), "query": smallest[1]}
        ),
    }


def runs_section(folder: Path, depth: int, written: dict[str, dict[str, str]]) -> dict[str, Any]:
    """The run files written (`--runs`): by run name, each file's name in the
    folder and the SHA-256 of its bytes."""
    return {"folder": str(folder.resolve()), "depth": depth, "files": written}


def _files_read(files: CorpusFiles) -> dict[str, Any]:
    """A collection's files, each with the SHA-256 of its bytes: --verify reads them again."""
    if not files.sha256:
        return {}
    return {"files": [{"path": readable(path), "sha256": sha256} for path, sha256 in files.sha256.items()]}


def _corpus_files(files: CorpusFiles) -> dict[str, Any]:
    """How many files the corpus held, how many of them gave no document and
    why, and, where there are any, their names (absent from older manifests)."""
    section: dict[str, Any] = {"found": files.found, "skipped": files.skipped_counts()}
    if files.skipped:
        section["skipped_files"] = {why: [readable(name) for name in names] for why, names in files.skipped.items()}
    return section


def as_read(value: dict[str, Any]) -> dict[str, Any]:
    """Through JSON and back, so that it compares like a manifest read from disk."""
    parsed: dict[str, Any] = json.loads(json.dumps(value, allow_nan=False))
    return parsed


def head(request: RunRequest, files: CorpusFiles, corpus: FittedCorpus) -> dict[str, Any]:
    """The sections of a run's manifest known before its first query."""
    return as_read({
        "format": FORMAT,
        "format_version": FORMAT_VERSION,
        "created": datetime.now(timezone.utc).isoformat(timespec="seconds"),
        "build_info": vn.build_info(),
        "environment": environment(),
        "parameters": _parameters(request, corpus.documents),
        "corpus": {**corpus.fingerprint(), **_files_read(files)},
        "corpus_files": _corpus_files(files),
    })


def tail(
    results: list[QueryResult], computed: Computed, fp: dict[str, Any], timings: dict[str, float]
) -> dict[str, Any]:
    """The sections of a run's manifest that follow its queries."""
    return as_read({
        "fp_environment": fp,
        "summary": summary_json(results, computed),
        "timings_seconds": {phase: round(seconds, 3) for phase, seconds in timings.items()},
    })


# ---------------------------------------------------------------------------
# Reading a run's request back.


_MISSING: Any = object()


def shown(value: Any) -> str:
    """A value as JSON text, cut to a line's worth."""
    text = json.dumps(value, ensure_ascii=False)
    return text if len(text) <= 80 else text[:77] + "..."


def _is_object(value: Any) -> bool:
    return isinstance(value, dict)


def _is_string(value: Any) -> bool:
    return isinstance(value, str)


def _is_integer(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


class _Fields:
    """A manifest that may have been edited by hand, read field by field: the
    first field that is missing or of the wrong type ends the run, named by its
    path in the file and with what it should hold."""

    def __init__(self, path: Path) -> None:
        self.path = path

    def fail(self, field: str, expected: str, value: Any = _MISSING) -> NoReturn:
        if value is _MISSING:
            raise InputError(f'{self.path}: manifest field "{field}" is missing (expected {expected})')
        raise InputError(f'{self.path}: manifest field "{field}" must be {expected}, got {shown(value)}')

    def get(self, parent: dict[str, Any], field: str, expected: str, valid: Callable[[Any], bool]) -> Any:
        value = parent.get(field.rpartition(".")[2], _MISSING)
        if value is _MISSING or not valid(value):
            self.fail(field, expected, value)
        return value


def request_of(recorded: Recorded) -> RunRequest:
    """What the recorded run was asked to compute, for this vandrel to compute again.

    A stdlib corpus is this Python's library: a different Python shows up as a
    difference in `parameters` rather than as a refusal."""
    f = _Fields(recorded.path)
    p = recorded.sections["parameters"]
    corpus = f.get(p, "parameters.corpus", "an object", _is_object)
    kind = f.get(corpus, "parameters.corpus.source", f"one of {', '.join(SOURCES)}", lambda v: v in SOURCES)
    if kind == "stdlib":
        source = CorpusSource.stdlib()
    elif kind == "dataset":
        source = CorpusSource("dataset", path=f.get(corpus, "parameters.corpus.path", "a string", _is_string))
    else:
        folder = f.get(corpus, "parameters.corpus.path", "a string", _is_string)
        if os.path.exists(folder) and not (os.path.isdir(folder) or textfiles.is_regular(Path(folder))):
            f.fail("parameters.corpus.path", "a regular file or a folder: --verify reads no other", folder)
        encoding = corpus.get("encoding", "utf-8")
        try:
            encoding = text_encoding(encoding)
        except (InputError, TypeError):
            f.fail("parameters.corpus.encoding", "the name of a text encoding", encoding)
        fmt = None
        if kind == "collection":
            fmt = f.get(corpus, "parameters.corpus.format", f"one of {', '.join(FORMATS)}", lambda v: v in FORMATS)
        header = corpus.get("tsv_header", KEEP_HEADER)
        if header != KEEP_HEADER and not (fmt == "tsv" and header in TSV_HEADERS):
            f.fail("parameters.corpus.tsv_header", f"one of {', '.join(TSV_HEADERS)}, of a TSV collection", header)
        source = CorpusSource(kind, path=folder, encoding=encoding, format=fmt, tsv_header=header)
    queries_file = p.get("queries_file")
    if queries_file is not None and not isinstance(queries_file, str):
        f.fail("parameters.queries_file", "a string or null", queries_file)
    values = {name.name: p.get(name.name, _MISSING) for name in fields(Settings)}
    values["tau"] = from_jfloat(values["tau"])
    try:
        settings = Settings.checked(**values)
    except InvalidSetting as e:
        f.fail(f"parameters.{e.name}", e.expected, e.value)
    # Recorded before a run could choose: it computed every policy and traversal.
    every = Computed()
    try:
        computed = Computed.checked(p.get("policies", list(every.policies)),
                                    p.get("algorithms", list(every.algorithms)), settings)
    except InvalidSetting as e:
        f.fail(f"parameters.{e.name}", e.expected, e.value)
    if recorded.fault is not None:
        raise recorded.fault
    return RunRequest(source, recorded.queries, queries_file, settings, tuple(recorded.ids), computed)


def recorded_runs(recorded: dict[str, Any], path: Path) -> tuple[Path, dict[str, tuple[str, str]]] | None:
    """The folder of the run files the record holds (`runs`) and, by run name,
    the policy and algorithm each ranks by; None when it holds none."""
    if "runs" not in recorded:
        return None
    f = _Fields(path)
    runs = f.get(recorded, "runs", "an object", _is_object)
    folder = f.get(runs, "runs.folder", "a string", _is_string)
    files = f.get(runs, "runs.files", "an object", _is_object)
    names = {run_name(p, a): (p, a) for p in vn.REDUCTION for a in vn.ALGORITHM}
    for name in files:
        if name not in names:
            f.fail(f"runs.files.{name}", "named by a policy and an algorithm (exact-taat)", files[name])
    return Path(folder), {name: names[name] for name in files}


@dataclass(frozen=True)
class RecordedEffectiveness:
    """How a record's effectiveness was measured: against which judgements
    (their file, whether they are the built-in ones, the SHA-256 of their
    bytes), which measures, equal scores in which order, and tie groups counted
    how (records before those choices measured the default measures, in the
    file's order, groups cut at the depth)."""

    file: Path
    builtin: bool
    sha256: str
    measures: list[str]
    ties: str
    tie_groups: str


def recorded_effectiveness(recorded: dict[str, Any], path: Path) -> RecordedEffectiveness | None:
    """None when the record measured nothing."""
    if "effectiveness" not in recorded:
        return None
    f = _Fields(path)
    section = f.get(recorded, "effectiveness", "an object", _is_object)
    qrels = f.get(section, "effectiveness.qrels", "an object", _is_object)
    builtin = f.get(qrels, "effectiveness.qrels.builtin", "true or false", lambda v: isinstance(v, bool))
    file = f.get(qrels, "effectiveness.qrels.path", "a string", _is_string)
    sha256 = f.get(qrels, "effectiveness.qrels.sha256", "a string", _is_string)
    measures = f.get(section, "effectiveness.measures", "a list of measures vandrel knows", _are_measures)
    ties = section.get("ties", DEFAULT_TIES)
    if ties not in TIES:
        f.fail("effectiveness.ties", f"one of {', '.join(TIES)}", ties)
    tie_groups = section.get("tie_groups", RECORDED_TIE_GROUPS)
    if tie_groups not in TIE_GROUPS:
        f.fail("effectiveness.tie_groups", f"one of {', '.join(TIE_GROUPS)}", tie_groups)
    return RecordedEffectiveness(Path(file), builtin, sha256, measures, ties, tie_groups)


def _are_measures(value: Any) -> bool:
    if not (isinstance(value, list) and all(isinstance(name, str) for name in value)):
        return False
    try:
        return [m.name for m in parse_list(value)] == value
    except ValueError:
        return False


# ---------------------------------------------------------------------------
# Files.


#: A manifest carries its format: an existing one may be replaced by the next run.
KIND = outputs.Kind("manifest", "a vandrel run manifest", outputs.json_format(FORMAT))


def _json(value: Any, indent: int) -> str:
    # JSON text holds no line break of its own: every one is the layout's.
    return json.dumps(value, indent=2, ensure_ascii=False, allow_nan=False).replace("\n", "\n" + " " * indent)


class Streamed:
    """A manifest written as its run goes, each query's record as soon as it is
    made, so that no query's record waits in memory for the last. It grows
    under a temporary name beside `path`, through the run's claim on its
    outputs, which puts it in place with the run's other files when the run is
    done: a run that stops before leaves `path` as it was, and nothing that
    reads as a finished run."""

    def __init__(self, out: outputs.Claim, path: Path) -> None:
        self.out, self.path = out, path
        self._file: textfiles.Replacement | None = None
        self._queries = 0

    def _write(self, text: str) -> None:
        assert self._file is not None, "begin() comes first"
        self._file.write(text.encode("utf-8"))

    def _members(self, section: dict[str, Any]) -> str:
        return "".join(f'  {_json(key, 2)}: {_json(value, 2)},\n' for key, value in section.items())

    def begin(self, first: dict[str, Any]) -> None:
        self._file = self.out.open(self.path)
        self._write("{\n" + self._members(first) + '  "queries": [')

    def query(self, record: dict[str, Any]) -> None:
        self._write(("\n" if not self._queries else ",\n") + "    " + _json(record, 4))
        self._queries += 1

    def finish(self, last: dict[str, Any]) -> None:
        assert self._file is not None, "begin() comes first"
        self._write(("\n  ]" if self._queries else "]") + ",\n" + self._members(last)[:-2] + "\n}\n")
        self._file.close()


def write(manifest: dict[str, Any], path: Path) -> None:
    """A whole manifest written at once, laid out as a `Streamed` one, over
    whatever file is at `path`."""
    queries = list(manifest)
    at = queries.index("queries")
    with outputs.claim([outputs.Output(path, "--out", KIND)], {}, force=True) as out:
        streamed = Streamed(out, path)
        streamed.begin({key: manifest[key] for key in queries[:at]})
        for record in manifest["queries"]:
            streamed.query(record)
        streamed.finish({key: manifest[key] for key in queries[at + 1 :]})
        out.commit()


# Why a file that parses as JSON still cannot be read as a manifest.
NOT_MANIFEST = "{path} is not a vandrel run manifest ({reason})"
TOO_DEEP = "nested deeper than {depth} levels"
TOO_LONG_A_NUMBER = "a number too long to read"
NOT_UNICODE = "text that is not Unicode: a lone surrogate"
#: Far deeper than any manifest nests (under ten levels), far shallower than
#: what would exhaust the stack of the code that walks one.
MOST_LEVELS = 64


def _unreadable(value: Any, level: int = 1) -> str | None:
    """Why a parsed file is no manifest whatever its fields say, or None: a
    nesting that would overflow the walks that compare it, or text that cannot
    be printed. `level`: how deep in the file `value` lies, the file itself 1.
    Walked without recursion, so that the walk cannot overflow."""
    stack = [(value, level)]
    while stack:
        item, level = stack.pop()
        if level > MOST_LEVELS:
            return TOO_DEEP.format(depth=MOST_LEVELS)
        if isinstance(item, dict):
            stack.extend((key, level) for key in item)
            stack.extend((child, level + 1) for child in item.values())
        elif isinstance(item, list):
            stack.extend((child, level + 1) for child in item)
        elif isinstance(item, str):
            try:
                item.encode("utf-8")
            except UnicodeEncodeError:
                return NOT_UNICODE
    return None


class _Text:
    """JSON text read from a file a piece at a time, so that a manifest's
    queries are read one by one and never all at once. Values are decoded by
    the json module; only the members of the outer object and the elements of
    its queries array are walked here."""

    CHUNK = 1 << 16
    _SPACE = re.compile(r"[ \t\n\r]*")

    def __init__(self, file: IO[str]) -> None:
        self.file, self.text, self.at, self.lines_before, self.ended = file, "", 0, 0, False
        self.decoder = json.JSONDecoder()

    def _more(self) -> bool:
        """More text after what is left unread; False at the file's end."""
        if self.at:
            self.lines_before += self.text.count("\n", 0, self.at)
            self.text, self.at = self.text[self.at :], 0
        chunk = self.file.read(max(self.CHUNK, len(self.text)))  # doubling: a long value costs no more than twice
        self.ended = not chunk
        self.text += chunk
        return not self.ended

    def peek(self) -> str:
        """The next character that is not white space, unread; "" at the end."""
        while True:
            self.at = self._SPACE.match(self.text, self.at).end()  # type: ignore[union-attr]
            if self.at < len(self.text):
                return self.text[self.at]
            if not self._more():
                return ""

    def take(self, allowed: str, expecting: str) -> str:
        """The next character, one of `allowed`; else the decoder's error `expecting`."""
        c = self.peek()
        if not c or c not in allowed:
            raise self.error(expecting)
        self.at += 1
        return c

    def more(self, end: str, what: str) -> bool:
        """After a member or element: True at a comma, False at `end`; a comma
        right before `end` is the decoder's error too."""
        if self.take("," + end, "Expecting ',' delimiter") == end:
            return False
        line = self.lines_before + self.text.count("\n", 0, self.at) + 1  # the comma's, as the decoder says it
        if self.peek() == end:
            e = self.error(f"Illegal trailing comma before end of {what}")
            e.lineno = line
            raise e
        return True

    def value(self) -> Any:
        self.peek()
        while True:
            try:
                value, end = self.decoder.raw_decode(self.text, self.at)
            except json.JSONDecodeError as e:
                if self._more():
                    continue  # the value may run on past what is read
                raise self.error(e.msg, e.pos) from None
            if end == len(self.text) and self._more():
                continue  # a number may run on too
            self.at = end
            return value

    def error(self, msg: str, at: int | None = None) -> json.JSONDecodeError:
        """The decoder's error, its line counted from the file's start."""
        e = json.JSONDecodeError(msg, self.text, self.at if at is None else at)
        e.lineno += self.lines_before
        return e


#: What stands for the queries array once its elements are walked (`Recorded.sections`).
WALKED: Any = object()
#: What `_members` gives for each element of the queries array, in place of a member's name.
_A_QUERY = ("queries", 0)
#: What it gives for the outer value of a file that holds no object, read whole.
_NOT_AN_OBJECT = ("", 0)


def _members(path: Path) -> Iterator[tuple[str | tuple[str, int], Any]]:
    """A manifest's members in the file's order, (name, value), but the queries
    array's elements, each given as (`_A_QUERY`, record) as soon as it is read."""
    with path.open(encoding="utf-8-sig") as file:  # a byte-order mark, as an editor may add, is no JSON
        text = _Text(file)
        if text.peek() != "{":
            yield _NOT_AN_OBJECT, text.value()
        else:
            text.take("{", "Expecting value")
            more = text.peek() != "}" or text.take("}", "Expecting value") != "}"
            while more:
                if text.peek() != '"':
                    raise text.error("Expecting property name enclosed in double quotes")
                key = text.value()
                text.take(":", "Expecting ':' delimiter")
                if key == "queries" and text.peek() == "[":
                    text.take("[", "Expecting value")
                    element = text.peek() != "]" or text.take("]", "Expecting value") != "]"
                    while element:
                        yield _A_QUERY, text.value()
                        element = text.more("]", "array")
                    yield key, WALKED
                else:
                    yield key, text.value()
                more = text.more("}", "object")
        if text.peek():
            raise text.error("Extra data")


#: How deep a query's record lies in its manifest: the file, its queries, the record.
_QUERY_LEVEL = 3


@dataclass
class Recorded:
    """A manifest as --verify reads it: every section but the queries, and of
    the queries only what a re-run is asked (their text and identifier). The
    records themselves are read again one by one (`records`) as the re-run
    makes its own, so that neither run's queries are ever all in memory."""

    path: Path
    sections: dict[str, Any]  #: every member of the file, "queries" as `WALKED` where it is an array
    queries: list[str] = field(default_factory=list)
    ids: list[str] = field(default_factory=list)
    #: Why a query's record cannot be run again, said once the sections before it are checked.
    fault: InputError | None = None
    _seen: set[str] = field(default_factory=set)  #: the identifiers met so far

    def records(self) -> Iterator[Any]:
        """The queries' records, read again from the file, one at a time."""
        return (value for name, value in _read(self.path) if name == _A_QUERY)

    def note_query(self, number: int, record: Any) -> None:
        """What a re-run needs of a query's record; the first that cannot be read, as `fault`."""
        if self.fault is not None:
            return
        f = _Fields(self.path)
        try:
            if not isinstance(record, dict):
                f.fail(f"queries[{number}]", "an object", record)
            self.queries.append(f.get(record, f"queries[{number}].query", "a string", _is_string))
            # Recorded before queries had identifiers: numbered, as they were then.
            qid = record["id"] if "id" in record else str(number + 1)
            if not (_is_string(qid) and qid.split() == [qid]):
                f.fail(f"queries[{number}].id", "a query identifier (one word)", qid)
            if qid in self._seen:
                f.fail(f"queries[{number}].id", "an identifier no other query of the manifest has", qid)
            self._seen.add(qid)
            self.ids.append(qid)
        except InputError as e:
            self.fault = e


def _read(path: Path) -> Iterator[tuple[str | tuple[str, int], Any]]:
    """`_members`, with every way the file can fail to be read as the one line that says so."""
    try:
        for name, value in _members(path):
            unreadable = _unreadable(value, _QUERY_LEVEL if name == _A_QUERY else 2)
            if unreadable is not None:
                raise InputError(NOT_MANIFEST.format(path=path, reason=unreadable))
            yield name, value
    except UnicodeDecodeError:
        raise InputError(f"{path} is not a vandrel run manifest (not UTF-8 text)") from None
    except OSError as e:
        raise InputError(f"cannot read manifest {path}: {e.strerror or e}") from None
    except json.JSONDecodeError as e:
        raise InputError(f"{path} is not a vandrel run manifest (not JSON: {e.msg} at line {e.lineno})") from None
    except RecursionError:
        raise InputError(NOT_MANIFEST.format(path=path, reason=TOO_DEEP.format(depth=MOST_LEVELS))) from None
    except ValueError:
        raise InputError(NOT_MANIFEST.format(path=path, reason=TOO_LONG_A_NUMBER)) from None


def load(path: Path) -> Recorded:
    """A manifest's sections and what its queries ask, read through once
    without holding its query records."""
    textfiles.require_regular(path, "manifest")
    recorded = Recorded(path, {})
    number = 0
    for name, value in _read(path):
        if name == _A_QUERY:
            recorded.note_query(number, value)
            number += 1
        elif name == _NOT_AN_OBJECT:
            recorded.sections = value
        else:
            assert isinstance(name, str)
            recorded.sections[name] = value
    manifest = recorded.sections
    if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
        raise InputError(f"{path} is not a vandrel run manifest (no \"format\": \"{FORMAT}\")")
    version = manifest.get("format_version")
    if _is_integer(version) and version != FORMAT_VERSION:
        raise InputError(
            f"{path} is a vandrel run manifest of format version {version}; this vandrel reads version {FORMAT_VERSION}"
        )
    f = _Fields(path)
    f.get(manifest, "format_version", f"the integer {FORMAT_VERSION}", _is_integer)
    for key in REPRODUCED:
        if key == "queries":
            f.get(manifest, key, "an array", lambda v: v is WALKED)
        else:
            f.get(manifest, key, "an object", _is_object)
    return recorded


# ---------------------------------------------------------------------------
# Comparing a record with a re-run.


def flatten(value: Any, path: str = "") -> dict[str, Any]:
    """{'queries[0].digests.top_k': '...', ...}: every leaf under its path."""
    if isinstance(value, dict):
        out: dict[str, Any] = {}
        for key, item in value.items():
            out.update(flatten(item, f"{path}.{key}" if path else str(key)))
        return out if out or not path else {path: {}}
    if isinstance(value, list) and any(isinstance(item, (dict, list)) for item in value):
        out = {}
        for i, item in enumerate(value):
            out.update(flatten(item, f"{path}[{i}]"))
        return out if out else {path: []}
    return {path: value}


#: Whether a comparison leaves a leaf out, told by its path and each side's value (None where it has none).
LeftOut = Callable[[str, Any, Any], bool]


def nothing_left_out(path: str, old: Any, new: Any) -> bool:
    return False


def _same(a: Any, b: Any) -> bool:
    # As JSON text, so that 0.0 and -0.0, 1 and 1.0, 1 and true all differ.
    return json.dumps(a, sort_keys=True) == json.dumps(b, sort_keys=True)


class _Tally:
    """A record and a re-run compared a part at a time: every leaf of both,
    but for the fields the record predates, their circumstances and those
    left out; the differences in the record's order, part by part."""

    def __init__(self, left_out: LeftOut = nothing_left_out) -> None:
        self.left_out = left_out
        self.diffs: list[tuple[str, Any, Any]] = []  #: (path, recorded value, re-run value)
        self.compared = 0  #: leaves compared, on either side
        self.digests = 0
        self.bad_digests = 0
        self.not_compared = 0  #: leaves `left_out` took away

    def part(self, path: str, recorded: Any, rerun: Any) -> None:
        old = {p: v for p, v in flatten(recorded, path).items() if not p.startswith(CIRCUMSTANCES)}
        new = {p: v for p, v in flatten(rerun, path).items() if not p.startswith(CIRCUMSTANCES)}
        # Either side's leaves: one the record lacks is as much a difference as one it alters.
        for p in dict.fromkeys([*old, *(p for p in new if p in old or re.sub(r"\[\d+\]", "[]", p) not in ADDED_FIELDS)]):
            if self.left_out(p, old.get(p), new.get(p)):
                self.not_compared += 1
                continue
            self.compared += 1
            digest = is_digest(p)
            self.digests += digest
            if p not in old or p not in new or not _same(new[p], old[p]):
                self.diffs.append((p, old.get(p), new.get(p)))
                self.bad_digests += digest


def _compared_keys(recorded: dict[str, Any]) -> list[str]:
    """The sections a re-run must reproduce: those always recorded, and those recorded on request."""
    return [*REPRODUCED, *(key for key in ON_REQUEST if key in recorded)]


def differences(
    recorded: dict[str, Any], rerun: dict[str, Any], left_out: LeftOut = nothing_left_out
) -> list[tuple[str, Any, Any]]:
    """(path, recorded value, re-run value) for every leaf of two whole
    manifests' reproduced sections that is not the same in both."""
    tally = _Tally(left_out)
    for key in _compared_keys(recorded):
        tally.part(key, recorded.get(key), rerun.get(key))
    return tally.diffs


def _kind(value: Any) -> str | None:
    """What a value of a manifest is, as a refusal names what a field should
    hold; None for null, which any field may hold where a run has no value."""
    if value is None:
        return None
    if isinstance(value, bool):
        return "true or false"
    if isinstance(value, (int, float)) or value in ("nan", "inf", "-inf"):
        return "a number"  # NaN and the infinities are strings in JSON (`jfloat`)
    return "a string" if isinstance(value, str) else "an array" if isinstance(value, list) else "an object"


def _misfit(path: str, recorded: Any, rerun: Any) -> tuple[str, str, Any] | None:
    """The first field, in the record's order, where it holds a value of
    another kind than the re-run makes: (its path, what it should hold, the
    value). That is no difference of results but a record no run wrote. Two
    strings are of one kind, whether or not one stands for a number."""
    stack = [(path, recorded, rerun)]
    while stack:
        at, old, new = stack.pop()
        kinds = {_kind(old), _kind(new)}
        if not (None in kinds or len(kinds) == 1 or (isinstance(old, str) and isinstance(new, str))):
            return at, str(_kind(new)), old
        if isinstance(old, dict) and isinstance(new, dict):
            stack.extend((f"{at}.{k}", old[k], new[k]) for k in reversed(old) if k in new)
        elif isinstance(old, list) and isinstance(new, list):
            stack.extend(reversed([(f"{at}[{i}]", o, n) for i, (o, n) in enumerate(zip(old, new))]))
    return None


class Comparison(_Tally):
    """A record compared with its re-run as the re-run goes, in the place of
    the manifest a run writes: the sections made before the queries at once,
    each query's record with the recorded one read again from the file, the
    rest at the end. Neither side's query records are kept."""

    def __init__(
        self, recorded: Recorded, skipped: Collection[str], left_out_of: Callable[[dict[str, Any], dict[str, Any]], LeftOut]
    ) -> None:
        super().__init__()
        self.recorded, self.left_out_of = recorded, left_out_of
        self.keys = [key for key in _compared_keys(recorded.sections) if key not in skipped]
        self._done: set[str] = set()
        self._records = recorded.records()
        self._queries = 0

    def _sections(self, made: dict[str, Any]) -> None:
        for key in self.keys:
            if key in made and key not in self._done:
                self.part(key, self.recorded.sections.get(key), made[key])
                self._done.add(key)

    def part(self, path: str, recorded: Any, rerun: Any) -> None:
        """As a tally compares, but a record of the wrong kind somewhere is refused, named by its field."""
        misfit = _misfit(path, recorded, rerun)
        if misfit is not None:
            _Fields(self.recorded.path).fail(*misfit)
        super().part(path, recorded, rerun)

    def begin(self, first: dict[str, Any]) -> None:
        self.left_out = self.left_out_of(self.recorded.sections, first)
        self._sections(first)

    def query(self, record: dict[str, Any]) -> None:
        self.part(f"queries[{self._queries}]", next(self._records, None), as_read(record))
        self._queries += 1

    def finish(self, last: dict[str, Any]) -> None:
        for extra in self._records:  # recorded, and not made again
            self.part(f"queries[{self._queries}]", extra, None)
            self._queries += 1
        if not self._queries:
            self.part("queries", [], [])
        self._done.add("queries")
        self._sections(last)
        self._sections(dict.fromkeys(self.keys))  # a section the re-run did not make

    def __enter__(self) -> Comparison:
        return self

    def __exit__(self, *_: object) -> None:
        pass


def is_digest(path: str) -> bool:
    return path.endswith("sha256") or ".digests." in path
