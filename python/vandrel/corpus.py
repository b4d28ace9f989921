"""Corpora for an evaluation run, and their TF-IDF fit.

The default corpus is the docstrings of the Python standard library, read from
its source files with `ast`: nothing is imported, so no module can print, open
windows or start threads, and the same Python installation always yields the
same documents in the same order.
"""

from __future__ import annotations

import ast
import codecs
import hashlib
import os
import platform
import re
import sysconfig
from array import array
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass, field
from itertools import accumulate, chain
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from vandrel import collections
from vandrel.collections.tsv import KEEP_HEADER, SKIP_HEADER, header_note
from vandrel.errors import CliError, InputError

#: Called as progress(done, total) while a corpus is being read.
ProgressFn = Callable[[int, int], None]

# Folders of the standard library that are left out: test suites, GUI toolkits
# and demos, installers and vendored wheels, generated codec tables, and build
# leftovers. Several of them are separate packages on some distributions, so
# leaving them out also keeps the corpus the same wherever Python is.
_SKIPPED_DIRS = frozenset(
    {
        "__phello__",
        "__pycache__",
        "dist-packages",
        "encodings",
        "ensurepip",
        "idle_test",
        "idlelib",
        "lib-dynload",
        "lib2to3",
        "pydoc_data",
        "site-packages",
        "test",
        "tests",
        "tkinter",
        "turtledemo",
    }
)
# Single modules left out for the same reasons (and two jokes).
_SKIPPED_MODULES = frozenset(
    {"antigravity", "this", "turtle", "sitecustomize", "usercustomize", "__hello__"}
)

#: The TF-IDF fit, fixed so that every run of the same corpus fits the same matrix.
#: Rows are not normalised here: the native index takes the norms itself, under
#: the run's reduction policy.
TFIDF_PARAMETERS: dict[str, Any] = {
    "lowercase": True,
    "strip_accents": None,
    "token_pattern": r"(?u)\b\w\w+\b",
    "ngram_range": [1, 1],
    "stop_words": None,
    "min_df": 1,
    "max_df": 1.0,
    "max_features": None,
    "binary": False,
    "norm": None,
    "use_idf": True,
    "smooth_idf": True,
    "sublinear_tf": True,
    "dtype": "float64",
}


#: How Python holds the bytes of a file's name that are not UTF-8: as surrogate escapes.
_NOT_UTF8 = re.compile("[\udc80-\udcff]")


def readable(name: str) -> str:
    """A file's name as text that any file can hold: its bytes that are not UTF-8 as %XX."""
    return _NOT_UTF8.sub(lambda m: f"%{ord(m.group()) - 0xDC00:02X}", name)


@dataclass(frozen=True, slots=True)
class Document:
    #: dotted name, or path relative to the corpus folder (its bytes that are not
    #: UTF-8 as Python holds them: `readable` writes them out); a collection's own title, or ""
    title: str
    group: str  #: the module (or sub-folder) it comes from; one of the tie-breaks; "" in a collection
    text: str
    docid: str | None = None  #: a collection's own id for it; None: it is named by its title

    @property
    def label(self) -> str:
        """How a report names it: by title, or by a collection's id beside the title it gives."""
        if self.docid is None:
            return readable(self.title)
        return f"{self.docid} ({self.title})" if self.title else self.docid


# ---------------------------------------------------------------------------
# The standard library.


def stdlib_root() -> Path:
    return Path(sysconfig.get_path("stdlib"))


def stdlib_modules(root: Path) -> list[tuple[str, Path]]:
    """(dotted module name, source file) of every module the corpus reads, sorted by name."""
    modules: list[tuple[str, Path]] = []
    for dirpath, dirnames, filenames in os.walk(root):
        here = Path(dirpath)
        rel = here.relative_to(root).parts
        dirnames[:] = sorted(
            d
            for d in dirnames
            if d not in _SKIPPED_DIRS and not d.startswith((".", "config-")) and d.isidentifier()
        )
        # A sub-folder without __init__.py is not a package of the library.
        if rel and "__init__.py" not in filenames:
            dirnames[:] = []
            continue
        for name in filenames:
            stem, ext = os.path.splitext(name)
            if ext != ".py" or not stem.isidentifier() or stem.startswith("_sysconfigdata"):
                continue
            parts = rel if stem == "__init__" else (*rel, stem)
            if not parts or parts[-1] in _SKIPPED_MODULES or parts[0] in _SKIPPED_MODULES:
                continue
            modules.append((".".join(parts), here / name))
    modules.sort()
    return modules


def _nested_statements(node: ast.stmt) -> Iterator[list[ast.stmt]]:
    """The statement lists inside a compound statement that is not a definition.

    Definitions under `if`, `try` or `with` at module or class level (platform
    variants, fallbacks for a missing C accelerator) belong to the enclosing scope.
    """
    for field in ("body", "orelse", "finalbody"):
        block = getattr(node, field, None)
        if isinstance(block, list):
            yield block
    for handler in getattr(node, "handlers", []):
        yield handler.body
    for case in getattr(node, "cases", []):
        yield case.body


def module_documents(module: str, source: bytes) -> list[Document]:
    """The docstrings of one module's source, in source order: module, classes, functions."""
    tree = ast.parse(source)
    documents: list[Document] = []

    def add(title: str, node: ast.Module | ast.ClassDef | ast.FunctionDef | ast.AsyncFunctionDef) -> None:
        text = ast.get_docstring(node, clean=True)
        if text and text.strip():
            documents.append(Document(title, module, text))

    def visit(body: list[ast.stmt], scope: str) -> None:
        for node in body:
            if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                title = f"{scope}.{node.name}"
                add(title, node)
                visit(node.body, title if isinstance(node, ast.ClassDef) else f"{title}.<locals>")
            else:
                for block in _nested_statements(node):
                    visit(block, scope)

    add(module, tree)
    visit(tree.body, module)
    return documents


@dataclass(frozen=True)
class CorpusFiles:
    """The documents of a corpus, and what became of the files they were read from."""

    documents: list[Document]
    found: int  #: files found: module sources of the library, or every file under the folder
    #: The files that gave no document, by reason (`SKIPPED`; only the reasons
    #: that occurred): their paths, in the order they were read.
    skipped: dict[str, list[str]]
    #: A collection's files read, path -> SHA-256 of its bytes; a folder's and the library's are not listed
    sha256: dict[str, str] = field(default_factory=dict)

    def skipped_counts(self) -> dict[str, int]:
        return {reason: len(names) for reason, names in self.skipped.items()}


#: Why a file gives no document, in the order the reasons are reported, with
#: what each says ({encoding}: the encoding the corpus was read in).
SKIPPED = {
    "hidden": "hidden",
    "unreadable": "unreadable",
    "not_python": "not Python 3 source",
    "undecodable": "not {encoding} text",
    "binary": "binary (NUL bytes)",
    "blank": "only white space",
}


def _by_reason(skipped: list[tuple[str, str]]) -> dict[str, list[str]]:
    """(reason, path) pairs as `CorpusFiles.skipped` holds them."""
    return {reason: names for reason in SKIPPED if (names := [name for why, name in skipped if why == reason])}


def read_stdlib(progress: ProgressFn | None = None) -> CorpusFiles:
    root = stdlib_root()
    modules = stdlib_modules(root)
    if not modules:
        raise CliError(f"no standard library sources found under {root}")
    documents: list[Document] = []
    skipped: list[tuple[str, str]] = []
    for done, (module, path) in enumerate(modules, 1):
        try:
            documents.extend(module_documents(module, path.read_bytes()))
        except OSError:
            skipped.append(("unreadable", path.relative_to(root).as_posix()))
        except (SyntaxError, ValueError):
            skipped.append(("not_python", path.relative_to(root).as_posix()))
        if progress:
            progress(done, len(modules))
    return CorpusFiles(documents, len(modules), _by_reason(skipped))


# ---------------------------------------------------------------------------
# A folder of text files.


def check_folder(folder: Path) -> None:
    if not folder.exists():
        raise InputError(f"corpus folder not found: {folder}")
    if not folder.is_dir():
        raise InputError(f"corpus path is not a folder: {folder}")


def text_encoding(name: str) -> str:
    """The codec's own name for a text encoding ("latin-1" is "iso8859-1")."""
    try:
        "".encode(name)  # refuses codecs that are not text encodings (base64, rot13)
        return codecs.lookup(name).name
    except LookupError:
        raise InputError(f"unknown text encoding {name!r}") from None


def read_folder(folder: Path, progress: ProgressFn | None = None, encoding: str = "utf-8") -> CorpusFiles:
    """One document per text file under `folder`, sorted by relative path.

    Hidden files and folders are left out, and so are files that are not text in
    `encoding` (undecodable, or holding NUL bytes) or that hold only white space.
    """
    check_folder(folder)
    try:
        found = [(path.relative_to(folder), path) for path in folder.rglob("*") if path.is_file()]
    except OSError as e:
        raise InputError(f"cannot read corpus folder {folder}: {e.strerror or e}") from None
    skipped: list[tuple[str, str]] = []
    files: list[tuple[str, Path]] = []
    for name, path in sorted((rel.as_posix(), path) for rel, path in found):
        if any(part.startswith(".") for part in name.split("/")):
            skipped.append(("hidden", name))
        else:
            files.append((name, path))
    documents: list[Document] = []
    for done, (title, path) in enumerate(files, 1):
        try:
            text = path.read_bytes().decode(encoding)
        except OSError:
            skipped.append(("unreadable", title))
        except UnicodeDecodeError:
            skipped.append(("undecodable", title))
        else:
            if "\0" in text:
                skipped.append(("binary", title))
            elif not text.strip():
                skipped.append(("blank", title))
            else:
                documents.append(Document(title, title.rpartition("/")[0] or ".", text))
        if progress:
            progress(done, len(files))
    if not documents:
        raise InputError(f"corpus folder has no text documents: {folder}")
    return CorpusFiles(documents, len(found), _by_reason(skipped))


def folder_note(folder: Path) -> str | None:
    """`FOLDER_HOLDS_COLLECTION` when files under `folder` are named as a
    collection's (corpus.tsv, queries.jsonl.gz), else None."""
    try:
        found = sorted(path.relative_to(folder).as_posix() for path in folder.rglob("*")
                       if path.is_file() and collections.named_format(path) is not None)
    except OSError:
        return None  # reading the folder says why it cannot be read
    shown = [readable(name) for name in found if not any(part.startswith(".") for part in name.split("/"))]
    if not shown:
        return None
    more = ", ..." if len(shown) > NAMED_IN_A_NOTE else ""
    return FOLDER_HOLDS_COLLECTION.format(path=folder, names=", ".join(shown[:NAMED_IN_A_NOTE]) + more)


def folder_documents(folder: Path, progress: ProgressFn | None = None) -> list[Document]:
    return read_folder(folder, progress).documents


# ---------------------------------------------------------------------------
# Where a run's documents come from.


def named_by_id(documents: list[Document]) -> bool:
    """Whether the documents are a collection's, named by ids of their own."""
    return bool(documents) and documents[0].docid is not None


def collection_documents(records: Iterable[tuple[str, str, str]]) -> list[Document]:
    """A collection's (id, title, text) as documents: named by their ids, with no group."""
    return [Document(title, "", text, docid) for docid, title, text in records]


def read_collection(path: Path, fmt: str | None, encoding: str, progress: ProgressFn | None = None,
                    skip_header: bool = False) -> CorpusFiles:
    opened = collections.read_collection(path, fmt, encoding, progress, skip_header)
    documents = collection_documents(opened.documents)
    return CorpusFiles(documents, len(opened.files), {}, opened.files)


def read_dataset(name: str, progress: ProgressFn | None = None) -> CorpusFiles:
    from vandrel.collections import dataset

    return CorpusFiles(collection_documents(dataset.documents(name)), 0, {})


#: Where a run's documents can come from: `CorpusSource.kind`.
SOURCES = ("stdlib", "folder", "collection", "dataset")


#: Why --tsv-header cannot be taken.
TSV_HEADER_NOT_TSV = "--tsv-header tells how to read the first line of a TSV collection; {path} is {what}"
#: What is said of a folder read one document per file that holds collection files.
FOLDER_HOLDS_COLLECTION = ("corpus folder {path} holds collection files ({names}), read as a folder's files are, "
                           "each one document; --corpus FILE reads a collection file, --collection DIR a BEIR folder")
#: How many of them the note names.
NAMED_IN_A_NOTE = 3


@dataclass(frozen=True)
class CorpusSource:
    kind: str  #: one of `SOURCES`; a collection is one file, or a folder of TREC SGML
    path: str | None = None  #: the folder's or collection's absolute path; the dataset's id
    python: str | None = None  #: the Python whose standard library was read
    encoding: str = "utf-8"  #: of the folder's or collection's files
    format: str | None = None  #: a collection's: one of `collections.FORMATS`
    tsv_header: str = KEEP_HEADER  #: what a TSV collection's first line is read as: one of `TSV_HEADERS`

    @classmethod
    def stdlib(cls) -> CorpusSource:
        """This Python's library: a run can read no other."""
        return cls("stdlib", python=platform.python_version())

    @classmethod
    def folder(cls, path: Path, encoding: str = "utf-8") -> CorpusSource:
        check_folder(path)
        return cls("folder", path=str(path.resolve()), encoding=encoding)

    @classmethod
    def given(cls, path: Path, encoding: str = "utf-8", fmt: str | None = None,
              tsv_header: str | None = None) -> CorpusSource:
        """What --corpus names: a collection file, a folder of TREC SGML files,
        or (as before there were collections) a folder of text files.
        `tsv_header`, when given, is for a TSV collection only."""
        if fmt is None and collections.named_format(path) is None and not path.is_file():
            if not path.is_dir() or not collections.is_trec_folder(path, encoding):
                if tsv_header is not None:
                    raise InputError(TSV_HEADER_NOT_TSV.format(path=path, what="a folder"))
                return cls.folder(path, encoding)
        found, _ = collections.collection_files(path, fmt, encoding)
        if tsv_header is not None and found != "tsv":
            raise InputError(TSV_HEADER_NOT_TSV.format(path=path, what=f"a {found} collection"))
        return cls("collection", path=str(path.resolve()), encoding=encoding, format=found,
                   tsv_header=tsv_header or KEEP_HEADER)

    def notes(self) -> list[str]:
        """What the run is about to read that may not be what was meant: a
        TSV collection whose first line looks like a header, a folder that
        holds collection files."""
        if self.kind == "collection" and self.format == "tsv" and self.tsv_header == KEEP_HEADER:
            assert self.path is not None
            return [note] if (note := header_note(Path(self.path), self.encoding)) else []
        if self.kind == "folder":
            assert self.path is not None
            return [note] if (note := folder_note(Path(self.path))) else []
        return []

    def read(self, progress: ProgressFn | None = None) -> CorpusFiles:
        if self.kind == "stdlib":
            return read_stdlib(progress)
        assert self.path is not None
        if self.kind == "collection":
            return read_collection(Path(self.path), self.format, self.encoding, progress,
                                   self.tsv_header == SKIP_HEADER)
        if self.kind == "dataset":
            return read_dataset(self.path, progress)
        return read_folder(Path(self.path), progress, self.encoding)


# ---------------------------------------------------------------------------
# The fit.


def sha256_of(array: npt.ArrayLike, dtype: str) -> str:
    """SHA-256 of an array's elements as little-endian values of `dtype` ('<f8', '<i4', '<i8')."""
    # Hashed off the array's own buffer: a score vector of a million documents is not copied for it.
    return hashlib.sha256(np.ascontiguousarray(array, dtype=dtype)).hexdigest()


def sha256_of_lines(lines: list[str]) -> str:
    return hashlib.sha256("\n".join(lines).encode("utf-8", "surrogatepass")).hexdigest()


def holding_any(
    term_ptr: npt.NDArray[np.int64], term_docs: npt.NDArray[np.int32], n_documents: int, terms: npt.NDArray[np.int32]
) -> npt.NDArray[np.bool_]:
    """Mask of the documents that hold at least one of `terms`, read off the
    transpose of a CSR matrix (`term_ptr`, `term_docs`)."""
    mask = np.zeros(n_documents, dtype=bool)
    for t in terms:
        mask[term_docs[term_ptr[t] : term_ptr[t + 1]]] = True
    return mask


@dataclass(frozen=True)
class FittedCorpus:
    documents: list[Document]  #: without their texts: the fit has read them (`fit`)
    lengths: npt.NDArray[np.int64]  #: each document's text's length in characters: the first tie-break
    vocabulary: list[str]  #: term identifier -> term
    vectorizer: Any  #: the fitted sklearn TfidfVectorizer
    indptr: npt.NDArray[np.int64]
    indices: npt.NDArray[np.int32]
    values: npt.NDArray[np.float64]
    # The transpose, to find the documents that share a term with a query.
    term_ptr: npt.NDArray[np.int64]
    term_docs: npt.NDArray[np.int32]

    @property
    def n_documents(self) -> int:
        return len(self.documents)

    @property
    def n_terms(self) -> int:
        return len(self.vocabulary)

    @property
    def nnz(self) -> int:
        return len(self.values)

    def _names(self) -> dict[str, str]:
        # A collection's ids are its documents' names, whatever titles its format gives.
        if named_by_id(self.documents):
            return {"ids_sha256": sha256_of_lines([d.docid or "" for d in self.documents])}
        return {"titles_sha256": sha256_of_lines([d.title for d in self.documents])}

    def fingerprint(self) -> dict[str, Any]:
        parts = {
            "indptr_sha256": sha256_of(self.indptr, "<i8"),
            "indices_sha256": sha256_of(self.indices, "<i4"),
            "values_sha256": sha256_of(self.values, "<f8"),
        }
        combined = hashlib.sha256("".join(f"{k}={v}\n" for k, v in parts.items()).encode()).hexdigest()
        return {
            "n_documents": self.n_documents,
            "n_terms": self.n_terms,
            "nnz": self.nnz,
            "sha256": combined,
            **parts,
            **self._names(),
            "vocabulary_sha256": sha256_of_lines(self.vocabulary),
        }


def vectorizer_class() -> Any:
    """scikit-learn's TF-IDF vectorizer; imported on first use, as the import
    takes longer than many a run's fit."""
    from sklearn.feature_extraction.text import TfidfVectorizer

    return TfidfVectorizer


def make_vectorizer() -> Any:
    params = dict(TFIDF_PARAMETERS)
    params["ngram_range"] = tuple(params["ngram_range"])
    params["dtype"] = np.dtype(params["dtype"]).type
    return vectorizer_class()(**params)


def _joined(values: list[str]) -> tuple[str, array[int]]:
    """Strings as one, and where each ends in it: `_parted` makes them again."""
    return "".join(values), array("q", accumulate(map(len, values)))


def _parted(joined: str, ends: array[int]) -> list[str]:
    return [joined[start:end] for start, end in zip(chain((0,), ends), ends)]


def _text_free(documents: list[Document]) -> list[Document]:
    """The documents without their texts, in new objects throughout; `documents` is emptied.

    Dropping the texts alone frees little memory: the small objects read
    beside them (ids, titles, the documents themselves) keep its pages in use,
    and so would copies made while those live, as they would fill the same
    pages. So the names are joined into a few long strings, every document
    read is dropped, and the new ones are made of the joined strings."""
    named = named_by_id(documents)  # a corpus's documents all have ids, or none has
    titles, groups = _joined([d.title for d in documents]), _joined([d.group for d in documents])
    ids = _joined([d.docid or "" for d in documents])
    documents.clear()
    return [Document(title, group, "", docid if named else None)
            for title, group, docid in zip(_parted(*titles), _parted(*groups), _parted(*ids))]


def fit(documents: list[Document]) -> FittedCorpus:
    """The TF-IDF fit of `documents`, which it takes over: the list is left
    empty, and the fitted corpus's documents, without their texts, are new
    objects: nothing is left of the documents read, and their memory is freed whole."""
    vectorizer = make_vectorizer()
    lengths = np.fromiter((len(d.text) for d in documents), dtype=np.int64, count=len(documents))
    try:
        matrix = vectorizer.fit_transform([d.text for d in documents]).tocsr()
    except ValueError as e:  # e.g. every document is made of one-letter words
        raise InputError(f"the corpus has no usable terms ({e})") from None
    # The fit leaves each row's column indices in the order the terms were first
    # met, not ascending; the native index accepts only canonical rows.
    matrix.sort_indices()
    if not matrix.has_canonical_format:
        raise CliError("the TF-IDF fit produced a matrix with repeated entries")
    by_term = matrix.tocsc()
    by_term.sort_indices()
    vocabulary = [str(t) for t in vectorizer.get_feature_names_out()]
    return FittedCorpus(
        documents=_text_free(documents),
        lengths=lengths,
        vocabulary=vocabulary,
        vectorizer=vectorizer,
        indptr=np.ascontiguousarray(matrix.indptr, dtype=np.int64),
        indices=np.ascontiguousarray(matrix.indices, dtype=np.int32),
        values=np.ascontiguousarray(matrix.data, dtype=np.float64),
        term_ptr=np.ascontiguousarray(by_term.indptr, dtype=np.int64),
        term_docs=np.ascontiguousarray(by_term.indices, dtype=np.int32),
    )
