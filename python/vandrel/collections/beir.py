"""A BEIR folder: `corpus.jsonl` (or `corpus.jsonl.gz`), `queries.jsonl`, and
one qrels file per split under `qrels/`."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

from vandrel.errors import InputError

CORPUS_FILES = ("corpus.jsonl", "corpus.jsonl.gz")
QUERIES_FILE = "queries.jsonl"
DEFAULT_SPLIT = "test"

BEIR_NOT_A_FOLDER = "collection folder not found: {path}"
BEIR_NO_CORPUS = "{path} holds no corpus.jsonl (nor corpus.jsonl.gz), as a BEIR folder does"
BEIR_NO_QUERIES = "{path} holds no queries.jsonl, as a BEIR folder does"
BEIR_NO_SPLIT = "{path} holds no qrels/{split}.tsv (splits there: {splits})"


@dataclass(frozen=True)
class BeirFolder:
    corpus: Path
    queries: Path
    qrels: Path


def beir_folder(folder: Path, split: str = DEFAULT_SPLIT) -> BeirFolder:
    """The files of a BEIR folder, the qrels those of `split`."""
    if not folder.is_dir():
        raise InputError(BEIR_NOT_A_FOLDER.format(path=folder))
    corpus = next((folder / name for name in CORPUS_FILES if (folder / name).is_file()), None)
    if corpus is None:
        raise InputError(BEIR_NO_CORPUS.format(path=folder))
    if not (folder / QUERIES_FILE).is_file():
        raise InputError(BEIR_NO_QUERIES.format(path=folder))
    qrels = folder / "qrels" / f"{split}.tsv"
    if "/" in split or not qrels.is_file():
        splits = ", ".join(sorted(p.stem for p in (folder / "qrels").glob("*.tsv"))) or "none"
        raise InputError(BEIR_NO_SPLIT.format(path=folder, split=split, splits=splits))
    return BeirFolder(corpus, folder / QUERIES_FILE, qrels)
