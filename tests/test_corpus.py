"""How the default corpus finds the standard library's modules (which, and in
what order), what its fit keeps of the documents, and the tie-breaks it keeps them for."""

import json
import os
import random

import numpy as np
from hypothesis import given, settings
from hypothesis import strategies as st

from vandrel import corpus
from vandrel.cli import main
from vandrel.evaluation import native_ranker, tie_break_ranks

MODULES = ["zipfile", "abc", "json/__init__", "json/decoder", "json/scanner", "email/__init__", "email/utils",
           "email/mime/__init__", "email/mime/text", "_collections_abc", "os", "bisect", "heapq"]


def test_modules_come_in_sorted_order_whatever_the_listing_order(tmp_path, monkeypatch):
    # Created in shuffled order, and listed back to front: the order of the
    # documents must not depend on how the file system lists a folder, or two
    # machines would build different corpora from the same library.
    names = MODULES[:]
    random.Random(4).shuffle(names)
    for name in names:
        path = tmp_path / f"{name}.py"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text('"""doc"""\n')
    walk = os.walk

    def reversed_walk(top):
        for dirpath, dirnames, filenames in walk(top):
            dirnames.reverse()
            yield dirpath, dirnames, filenames[::-1]

    monkeypatch.setattr(corpus.os, "walk", reversed_walk)
    found = [name for name, _ in corpus.stdlib_modules(tmp_path)]
    assert found == sorted(found)
    assert set(found) == {n.removesuffix("/__init__").replace("/", ".") for n in MODULES}


def test_the_fit_keeps_no_text_of_the_documents_yet_breaks_ties_by_their_lengths():
    # Same terms, so the same scores: only the lengths of texts the fit no
    # longer holds put d2 (shorter) before d1 (first by id and in the corpus).
    read = corpus.collection_documents([("d1", "One", "alpha beta, alpha!!"), ("d2", "", "alpha beta alpha"),
                                        ("d3", "", "gamma delta")])
    originals = list(read)
    fitted = corpus.fit(read)
    assert [(d.docid, d.title, d.group, d.text) for d in fitted.documents] == [
        ("d1", "One", "", ""), ("d2", "", "", ""), ("d3", "", "", "")]
    # Taken over, and new objects throughout: nothing holds on to the documents read.
    assert read == []
    assert not any(f is r or f.docid is r.docid or f.title is r.title and r.title
                   for f, r in zip(fitted.documents, originals, strict=True))
    assert fitted.lengths.tolist() == [19, 16, 11]
    assert fitted.values[: fitted.indptr[1]].tolist() == fitted.values[fitted.indptr[1] : fitted.indptr[2]].tolist()
    assert native_ranker(fitted).top_k(np.ones(3), 3).tolist() == [2, 1, 0]


def _dense(keys):
    return [sorted(set(keys)).index(k) for k in keys]


@settings(max_examples=60, deadline=None)
@given(st.lists(st.tuples(st.text("ab\0é\ud800", max_size=3), st.sampled_from(["", "g", "h"]),
                          st.integers(0, 5)), min_size=1, max_size=30), st.booleans())
def test_tie_break_ranks_match_a_plain_sort_of_the_names(rows, named):
    # Names with NULs, lone surrogates and twins: the ranks an array sort gives
    # are those of Python's own sort by (name, place in the corpus).
    documents = [corpus.Document(name, group, "", name if named else None) for name, group, _ in rows]
    lengths = np.array([length for _, _, length in rows], dtype=np.int64)
    fitted = corpus.FittedCorpus(documents, lengths, [], None, *(np.empty(0),) * 5)
    tb = tie_break_ranks(fitted)
    attributes = [_dense(lengths.tolist())] + ([] if named else [_dense([group for _, group, _ in rows])])
    order = sorted(range(len(rows)), key=lambda i: (rows[i][0], i))
    assert tb.ranks.tolist() == [r for ranks in attributes for r in ranks]
    assert [order.index(i) for i in range(len(rows))] == tb.id_ranks.tolist()


def test_file_names_that_are_not_utf_8_are_documents_named_by_their_bytes(tmp_path, capsys):
    """Recorded and shown with their bytes that are not UTF-8 as %XX; in run
    files, where '%' is itself encoded, no name can stand for another."""
    folder = tmp_path / "notes"
    (folder / os.fsdecode(b"sub\xfe")).mkdir(parents=True)
    for name, text in [(b"a.txt", "compress data with gzip"), (b"b\xff.txt", "compress files with gzip"),
                       (b"b%FF.txt", "compress data quickly"), (b"sub\xfe/c.txt", "gzip compress data"),
                       (b".h\xfe", "hidden")]:
        (folder / os.fsdecode(name)).write_text(text)
    queries = tmp_path / "q.tsv"
    queries.write_text("q1\tcompress data with gzip\n")
    out, runs = tmp_path / "run.json", tmp_path / "runs"
    assert main(["--corpus", str(folder), "--queries", str(queries), "--out", str(out), "--runs", str(runs),
                 "--verbose", "--per-query"]) == 0
    report = capsys.readouterr().out
    manifest = json.loads(out.read_text())
    assert sorted(d["title"] for d in manifest["queries"][0]["top_k"]) == ["a.txt", "b%FF.txt", "b%FF.txt",
                                                                          "sub%FE/c.txt"]
    assert manifest["corpus_files"]["skipped_files"] == {"hidden": [".h%FE"]}
    assert "sub%FE/c.txt" in report and ".h%FE" in report
    named = {line.split()[2] for line in (runs / "exact-taat.run").read_text().splitlines()}
    assert named == {"a.txt", "b%FF.txt", "b%25FF.txt", "sub%FE/c.txt"}
    assert main(["--verify", str(out)]) == 0
