"""Reading TREC SGML: time per MB at two sizes, and the files that once took
time quadratic in their length.

Makes a newswire-like collection of SIZES megabytes each (seeded; `<DOC>`
blocks with a `<DOCNO>`, a headline, paragraphs in `<TEXT>`, entities), then
times, every reader at every size in turn, the best of --repeat rounds:

- ours: `vandrel.collections.read_collection`, the documents a run reads
  (tags removed, entities decoded, white space normalised, each file hashed);
- ir_datasets: its plainest TREC reader (`TrecDocs(parser="text")`: content
  lines kept as they are, no tag or entity handled), when importable;
- floor: the file's lines decoded and dropped, what any line reader costs.

The time per MB of the largest size over that of the smallest is the growth:
a reader in linear time stays near 1 (the target is at most 1.25). Then the
pathological files, each read once: one `<DOC>` of lines `<TEXT>apple` whose
elements are never closed (an error naming the line), and a `<TEXT>` holding
`x<y ` many times over. Each is timed at two lengths; a reader in linear time
takes about twice as long for twice the length.

    python bench/read_sgml.py [--sizes 10,100] [--repeat 3] [--json PATH]
"""

import argparse
import importlib.util
import json
import random
import sys
import tempfile
import time
from pathlib import Path

from vandrel.collections import read_collection
from vandrel.errors import InputError

WORDS = ("the federal reserve said on tuesday that interest rates would stay where they are while markets "
         "watched prices rise in the third quarter of the year").split()


def _paragraph(rng):
    words = [rng.choice(WORDS) for _ in range(rng.randint(20, 80))]
    if rng.random() < 0.3:
        words.insert(rng.randrange(len(words)), rng.choice(["&amp;", "&lt;", "&#8212;"]))
    return " ".join(words)


def make_collection(path, megabytes):
    """A TREC SGML file of about `megabytes` MB; its size in bytes."""
    rng = random.Random(20261217)
    target = megabytes * 1_000_000
    size = 0
    with open(path, "w", encoding="utf-8") as f:
        n = 0
        while size < target:
            paragraphs = "\n".join(f"<P>\n{_paragraph(rng)}\n</P>" for _ in range(rng.randint(2, 8)))
            doc = (f"<DOC>\n<DOCNO> LA{n:08d} </DOCNO>\n<DATE>941231</DATE>\n"
                   f"<HEADLINE>\n{_paragraph(rng)[:80]}\n</HEADLINE>\n<TEXT>\n{paragraphs}\n</TEXT>\n</DOC>\n")
            size += f.write(doc)
            n += 1
    return path.stat().st_size


def pathological(folder, kind, length):
    """The files that took quadratic time: `length` repetitions of the fault."""
    path = folder / f"{kind}-{length}.sgml"
    if kind == "unclosed":
        body = "<TEXT>apple\n" * length
    else:
        body = "<TEXT>" + "x<y " * length + "</TEXT>\n"
    path.write_text(f"<DOC>\n<DOCNO>P1</DOCNO>\n{body}</DOC>\n")
    return path


def ours(path):
    try:
        return len(read_collection(path, "trec", "utf-8").documents)
    except InputError as e:
        return str(e).replace(str(path.parent) + "/", "")


def anchor(path):
    from ir_datasets.formats import TrecDocs
    from ir_datasets.util import LocalDownload

    return sum(1 for _ in TrecDocs(LocalDownload(path), parser="text").docs_iter())


def floor(path):
    lines = 0
    with open(path, "rb") as f:
        for line in f:
            line.decode("utf-8")
            lines += 1
    return lines


def timed_call(fn, path):
    """(wall seconds, CPU seconds, result) of one call."""
    wall, cpu = time.perf_counter(), time.process_time()
    result = fn(path)
    return time.perf_counter() - wall, time.process_time() - cpu, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="10,100", help="collection sizes in MB, comma-separated")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--json", type=Path)
    parser.add_argument("--no-pathological", dest="pathological", action="store_false",
                        help="leave out the files that once took quadratic time (minutes each before)")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    readers = {"ours": ours, "floor": floor}
    if importlib.util.find_spec("ir_datasets") is not None:
        readers["ir_datasets"] = anchor
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        paths = {mb: folder / f"collection-{mb}.sgml" for mb in sizes}
        bytes_of = {mb: make_collection(path, mb) for mb, path in paths.items()}
        timed = {mb: {} for mb in sizes}
        # Every reader at every size in turn, then again: a change in the
        # machine's load falls on all of them, and on both sizes alike.
        for _ in range(args.repeat):
            for mb, path in paths.items():
                for name, fn in readers.items():
                    wall, cpu, result = timed_call(fn, path)
                    best = timed[mb].get(name, (wall, cpu, result))
                    timed[mb][name] = (min(wall, best[0]), min(cpu, best[1]), result)
        for mb in sizes:
            size = bytes_of[mb] / 1e6
            row = {"size_mb": size, "documents": timed[mb]["ours"][2]}
            for name, (wall, cpu, _) in timed[mb].items():
                row[f"{name}_s"], row[f"{name}_cpu_s"] = wall, cpu
                row[f"{name}_s_per_mb"], row[f"{name}_cpu_s_per_mb"] = wall / size, cpu / size
            rows.append(row)
            paths[mb].unlink()
        faults = []
        for kind, lengths in (("unclosed", (10_000, 20_000)), ("x<y", (80_000, 160_000))):
            for length in lengths if args.pathological else ():
                path = pathological(folder, kind, length)
                wall, cpu, result = timed_call(ours, path)
                faults.append({"case": kind, "repetitions": length, "size_kb": path.stat().st_size / 1e3,
                               "ours_s": wall, "ours_cpu_s": cpu, "result": result})

    print(f"{'size MB':>8} {'docs':>8} " + " ".join(f"{name + ' s/MB':>16}" for name in readers)
          + f" {'ours CPU s/MB':>14} {'ir_datasets/ours':>17}")
    for row in rows:
        ratio = row["ir_datasets_s"] / row["ours_s"] if "ir_datasets_s" in row else float("nan")
        print(f"{row['size_mb']:8.1f} {row['documents']:8} "
              + " ".join(f"{row[f'{name}_s_per_mb']:16.4f}" for name in readers)
              + f" {row['ours_cpu_s_per_mb']:14.4f} {ratio:17.2f}")
    growth = {clock: rows[-1][f"ours{clock}_s_per_mb"] / rows[0][f"ours{clock}_s_per_mb"] for clock in ("", "_cpu")}
    print(f"growth of ours per MB, {rows[0]['size_mb']:.0f} MB to {rows[-1]['size_mb']:.0f} MB: wall "
          f"{growth['']:.3f}, CPU {growth['_cpu']:.3f} (linear: near 1; the target is at most 1.25)")
    if faults:
        print()
        print(f"{'pathological file':<20} {'repetitions':>11} {'KB':>8} {'ours s':>9} {'CPU s':>9}  result")
    for f in faults:
        print(f"{f['case']:<20} {f['repetitions']:>11} {f['size_kb']:8.0f} {f['ours_s']:9.3f} {f['ours_cpu_s']:9.3f}"
              f"  {f['result']}")
    if args.json:
        args.json.write_text(json.dumps({"sizes": rows, "growth": growth, "pathological": faults}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
