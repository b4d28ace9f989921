"""How the default corpus finds the standard library's modules (which, and in
what order), and what its fit keeps of the documents."""

import os
import random

import numpy as np

from vandrel import corpus
from vandrel.evaluation import native_ranker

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
