"""How the default corpus finds the standard library's modules: which, and in what order."""

import os
import random

from vandrel import corpus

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
