"""Golden digests of the input readers: what each makes of seeded files.

The TREC SGML reader, the line reader under the collection readers, the
JSON Lines and TSV collection readers, the queries file, the qrels, the folder
corpus and the run files' document names each read fixed seeded inputs, and
the SHA-256 of what they give (records, lines, judgements, names, or the one
line of an error) must equal the digest recorded in golden/readers.json. The
inputs reach every path of each reader: tags in every case, attributes,
elements nested and on one line, entities, stray '<' and '>', every error a
file can have; line ends of every kind, byte-order marks, lines across the
reading buffer's edges, gzip, single-byte encodings; qrels the bulk reader
takes and those it leaves to the line scan.

A digest that moves means a reader's output moved: that is the fault to fix.
Digests for keys the file does not hold yet are added, and existing ones never
rewritten, by

    python tests/test_golden_readers.py --add-new
"""

import gzip
import hashlib
import json
import random
import tempfile
from pathlib import Path

from golden_digests import golden_tests

from vandrel.collections import jsonl, read_lines, trec, tsv
from vandrel.corpus import Document, read_folder
from vandrel.effectiveness import read_qrels
from vandrel.errors import InputError
from vandrel.queries import load_lines
from vandrel.runfile import docids

GOLDEN = Path(__file__).parent / "golden" / "readers.json"


def rng(tag):
    return random.Random(f"readers/{tag}")


def digest(value):
    return hashlib.sha256(json.dumps(value, ensure_ascii=True).encode()).hexdigest()


def outcome(read, where):
    """What a reader gives, or the one line it refuses with; `where` (a
    temporary folder) taken out of the line."""
    try:
        return {"read": read()}
    except InputError as e:
        return {"error": str(e).replace(f"{where}/", "") if where else str(e)}


# ---------------------------------------------------------------------------
# TREC SGML. Every element opened is closed after it, by the same name.

ELEMENT_NAMES = ["TEXT", "text", "Text", "HEADLINE", "headline", "HL", "hl", "TITLE", "title", "TıTLE", "HEADLİNE"]
WORDS = ["apple", "Fed", "rates", "café", "naïve", "x<y", "a > b", "<P>", "</P>", "<B>bold</B>", "&amp;", "&lt;",
         "&#65;", "&#x42;", "&nbsp;", "&bogus;", "&amp", "<TEXTURE>", "<HLX>", "</TEXT>", "</HL >", "<", ">",
         "\u2028", "\x0b", "\r", "tab\there", "  ", "<DATE>941231</DATE>", "<!-- c -->", "Ω", "日本"]


def _words(r, n):
    return " ".join(r.choice(WORDS) for _ in range(n))


def _element(r, depth=0):
    name = r.choice(ELEMENT_NAMES)
    attributes = r.choice(["", ' id="1"', " lang=en", "-1", "\t"])
    close = r.choice([name, name.swapcase() if name.isascii() else name])
    gap = r.choice(["", " ", "  ", "\n", "\u2003"])
    inner = [_words(r, r.randint(0, 6))]
    if depth < 2 and r.random() < 0.3:
        inner.append(_element(r, depth + 1))
    inner.append(_words(r, r.randint(0, 4)))
    sep = r.choice(["", "\n"])
    return f"<{name}{attributes}>{sep}{sep.join(inner)}{sep}</{close}{gap}>"


def _docno(r, n):
    return r.choice([
        f"<DOCNO> D{n} </DOCNO>", f"<docno>D{n}</docno>", f"<DOCNO>\nD{n}\n</DOCNO>", f"<DOCNO><B>D{n}</B></DOCNO>",
        f"<DOCNO>D&amp;{n}</DOCNO>", f"<DOCNO>D{n}</DOCNO><DOCNO>other</DOCNO>", f"<DOCNO>D{n}a\n<DOCNO>b</DOCNO>",
        f"<DocNo>  D{n}  x </DocNo>",
    ])


def _doc(r, n):
    parts = [_docno(r, n)]
    for _ in range(r.randint(0, 5)):
        parts.append(r.choice([_element(r), _words(r, r.randint(1, 5)), "<DATE>941231</DATE>", ""]))
    r.shuffle(parts)
    sep = r.choice(["\n", "", " "])
    opening = r.choice(["<DOC>", "  <doc>", "<DOC>\t", "<Doc>"])
    closing = r.choice(["</DOC>", "</doc>  ", "</DOC>\t"])
    return f"{opening}{sep}{sep.join(parts)}{sep}{closing}\n" + r.choice(["", "\n", "  \n"])


#: Files that stop the reader, each once among well-formed documents.
SGML_FAULTS = [
    "<DOC>\n<TEXT>no docno</TEXT>\n</DOC>\n",
    "<DOC>\n<DOCNO>  </DOCNO>\n</DOC>\n",
    "<DOC>\n<DOCNO>open</DOCNO>\n",
    "<DOC>\n<DOCNO>A</DOCNO>\n<DOC>\n<DOCNO>B</DOCNO>\n</DOC>\n",
    "stray words\n",
    "<DOC>\n<DOCNO>x</DOCNO>\n</DOC> trailing\n</DOC>\n",
]


def sgml_files():
    for family, count in (("newswire", 40), ("dense", 40)):
        r = rng(f"sgml/{family}")
        for i in range(count):
            docs = [_doc(r, n) for n in range(r.randint(1, 6))]
            if family == "dense":
                docs = [d.replace("\n", r.choice([" ", "", "\n"])) + "\n" for d in docs]
            yield f"sgml/{family}/{i}", "".join(docs)
    r = rng("sgml/faults")
    for i, fault in enumerate(SGML_FAULTS):
        docs = [_doc(r, n) for n in range(3)]
        docs.insert(r.randint(0, 3), fault)
        yield f"sgml/faults/{i}", "".join(docs)


def sgml_records(text):
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return outcome(lambda: [list(rec) for rec in trec.documents(Path("c.sgml"), enumerate(lines, 1))], "")


# ---------------------------------------------------------------------------
# Lines, JSON Lines and TSV from files of bytes.

LINE_PIECES = ["word", "café", "日本語", "\t", " ", "\r", "\x0b", "\x0c", "\x1c", "\x85", "\u2028", "\u2029", "\ufeff",
               "😀", "\x00"]


def _line(r, n):
    return "".join(r.choice(LINE_PIECES) for _ in range(n))


def byte_files():
    """(key, file name, bytes, encoding) of files of lines."""
    r = rng("lines")
    for i in range(6):
        text = "".join(_line(r, r.randint(0, 12)) + r.choice(["\n", "\r\n", "\r\r\n"]) for _ in range(40))
        yield f"lines/utf-8/{i}", "f.txt", text.encode(), "utf-8"
    # Long lines whose characters straddle the reading buffer's edges, no line end at the end.
    long = "".join(_line(r, 3000) + "\n" for _ in range(30)) + "last"
    yield "lines/long", "f.txt", long.encode(), "utf-8"
    yield "lines/long-gz", "f.txt.gz", gzip.compress(long.encode(), mtime=0), "utf-8"
    yield "lines/bom", "f.txt", b"\xef\xbb\xbf\xef\xbb\xbfone\r\ntwo\n", "utf-8"
    yield "lines/empty", "f.txt", b"", "utf-8"
    yield "lines/undecodable", "f.txt", b"one\ntwo\nth\xffree\nfour\n", "utf-8"
    yield "lines/cut-at-the-end", "f.txt", "one\ntwo é".encode()[:-1], "utf-8"
    yield "lines/latin-1", "f.txt", "caf\xe9\n\xa0x\r\n\x85y\n".encode("latin-1"), "iso8859-1"
    yield "lines/cp1252", "f.txt", "caf\xe9 \u20ac\n€\n".encode("cp1252"), "cp1252"
    yield "lines/gz-cut", "f.txt.gz", gzip.compress(long.encode(), mtime=0)[:-20], "utf-8"


JSONL_OBJECTS = [
    '{"_id": "a", "title": "T", "text": "some text"}', '{"id": 7, "text": "n"}', '{"docid": "d", "text": "\\u00e9"}',
    '{"_id": "", "id": "x", "text": "t"}', '{"_id": "e", "text": "\\ud83d\\ude00 pair"}', '   ',
    '{"_id": "f", "text": "x", "extra": [1, {"a": null}]}', '{"_id": "i", "text": "a\\u2028b", "title": ""}',
]
JSONL_FAULTS = ['{"_id": "g", "title": null, "text": "t"}', '{"_id": true, "text": "t"}', '{"_id": "h"}', '[1]',
                '{oops', '{"text": "t"}']


def jsonl_files():
    r = rng("jsonl")
    for i in range(12):
        n = r.randint(1, 8)
        lines = [r.choice(JSONL_OBJECTS).replace('"a"', f'"a{k}"').replace('"e"', f'"e{k}"') for k in range(n)]
        if i % 3 == 0:
            lines.insert(r.randint(0, n), JSONL_FAULTS[i // 3 % len(JSONL_FAULTS)])
        yield f"jsonl/{i}", "c.jsonl", ("\n".join(lines) + "\n").encode(), "utf-8"


def tsv_files():
    r = rng("tsv")
    for i in range(10):
        rows = []
        for k in range(r.randint(1, 10)):
            width = r.choice([2, 3, 4, 2, 3]) if i % 4 else r.choice([1, 2, 3, 4, 5])
            cells = [f" d{k} " if r.random() < 0.2 else f"d{k}"] + [_line(r, 4).replace("\t", " ").replace("\r", "")
                                                                 for _ in range(width - 1)]
            rows.append("\t".join(cells))
        if i % 5 == 0:
            rows.insert(0, "id\ttitle\ttext")
        yield f"tsv/{i}", "c.tsv", ("\n".join(rows) + r.choice(["", "\n", "\n\n"])).encode(), "utf-8"


# ---------------------------------------------------------------------------
# Queries, qrels, a folder corpus and run-file names.


def queries_files():
    """Queries files whose lines end in \\n or \\r\\n alone."""
    r = rng("queries")
    pieces = ["parse", "json", "café", "\t", " ", "日本", "q1\t", "x y"]
    for i in range(10):
        lines = []
        for k in range(r.randint(1, 12)):
            kind = r.random()
            if kind < 0.5:
                lines.append(f"{r.choice(['', ' '])}q{k}\t{r.choice(pieces)} {r.choice(pieces)}".rstrip("\t"))
            elif kind < 0.8:
                lines.append(" ".join(r.choice(pieces[:6]) for _ in range(3)).replace("\t", ""))
            else:
                lines.append(r.choice(["", "   ", "\t", f"q{k}\tonly"]))
        bom = "\ufeff" if i % 4 == 0 else ""
        yield f"queries/{i}", "q.tsv", (bom + r.choice(["\n", "\r\n"]).join(lines) + "\n").encode()


def qrels_files():
    r = rng("qrels")
    for i in range(12):
        width = r.choice([3, 4])
        lines = []
        seen = set()
        for _ in range(r.randint(1, 40)):
            q, d = f"q{r.randint(1, 5)}", f"doc{r.randint(1, 30)}"
            if (q, d) in seen:
                continue
            seen.add((q, d))
            grade = str(r.choice([-1, 0, 1, 2, 3, 4, 10, -2]))
            row = [q, "0", d, grade] if width == 4 else [q, d, grade]
            lines.append(r.choice(["\t", " ", "  ", " \t"] if i % 3 == 2 else ["\t" if i % 2 else " "]).join(row))
        header = ["query-id\tcorpus-id\tscore"] if width == 3 and i % 2 else []
        end = r.choice(["\n", "\r\n"]) if i % 3 == 1 else "\n"
        data = end.join(header + lines) + end
        yield f"qrels/{i}", "j.qrels", data.encode() if i % 4 != 3 else gzip.compress(data.encode(), mtime=0)
    yield "qrels/twice", "j.qrels", b"q1 0 a 1\nq1 0 a 2\n"
    yield "qrels/not-a-number", "j.qrels", b"q1 0 a 1\nq1 0 b x\n"
    yield "qrels/columns", "j.qrels", b"q1 0 a 1\nq1 b\n"


FOLDER_NAMES = ["a.txt", "b/c.txt", "b/d e.txt", "é.txt", "Z.txt", "b/.hidden", ".git/x", "e", "f%41.txt", "日本/x.md"]


def folder_cases():
    r = rng("folder")
    for i in range(3):
        names = r.sample(FOLDER_NAMES, r.randint(4, len(FOLDER_NAMES)))
        texts = {n: r.choice(["some words", "  ", "café au lait", "\x00bin", "more\nwords"]) for n in names}
        texts[names[0]] = "words"
        yield f"folder/{i}", texts


def docid_titles():
    r = rng("docids")
    pieces = ["json", ".", "loads", " ", "%", "\t", "\u3000", "\xa0", "é", "#2", "a\nb", "%20"]
    return [(f"{i}" if i % 5 == 0 else None, "".join(r.choice(pieces) for _ in range(r.randint(0, 6))))
            for i in range(300)]


# ---------------------------------------------------------------------------
# The cases.


def _in_folder(files, read):
    """`read(folder)` on a temporary folder holding `files` (relative name -> bytes)."""
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        for name, data in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_bytes(data)
        return outcome(lambda: read(root), tmp)


def _lines_of(name, encoding):
    def read(root):
        sha = {}
        lines = list(read_lines(root / name, encoding, sha))
        return [lines, list(sha.values())]
    return read


def _records_of(name, reader):
    def read(root):
        path = root / name
        return [list(rec)[:3] + [rec.where.replace(f"{root}/", "")] for rec in reader(path, read_lines(path, "utf-8", {}))]
    return read


def _qrels_of(name):
    def read(root):
        q = read_qrels(root / name)
        return [q.sha256, q.judgements]
    return read


def _folder(root):
    files = read_folder(root)
    return [[d.title, d.group, d.text] for d in files.documents], files.found, files.skipped


def all_cases():
    for key, text in sgml_files():
        yield key, lambda text=text: digest(sgml_records(text))
    for key, name, data, encoding in byte_files():
        yield key, lambda n=name, d=data, e=encoding: digest(_in_folder({n: d}, _lines_of(n, e)))
    for key, name, data, _ in jsonl_files():
        yield key, lambda n=name, d=data: digest(_in_folder({n: d}, _records_of(n, jsonl.documents)))
    for key, name, data, _ in tsv_files():
        yield key, lambda n=name, d=data: digest(_in_folder({n: d}, _records_of(n, tsv.documents)))
    for key, name, data in queries_files():
        yield key, lambda n=name, d=data: digest(_in_folder({n: d}, lambda root, n=n: list(load_lines(root / n))))
    for key, name, data in qrels_files():
        yield key, lambda n=name, d=data: digest(_in_folder({n: d}, _qrels_of(n)))
    for key, texts in folder_cases():
        yield key, lambda t=texts: digest(_in_folder({n: x.encode() for n, x in t.items()}, _folder))
    yield "docids", lambda: digest(docids([Document(title, "", "", docid) for docid, title in docid_titles()]))


CASES = list(all_cases())
test_digest_is_unchanged, test_every_recorded_key_is_still_computed, main = golden_tests(
    GOLDEN, lambda: CASES, __doc__)


if __name__ == "__main__":
    main()
