"""Test collections as users have them: a BEIR folder, JSON Lines, TSV and TREC
SGML (gzipped or not), TREC topics and BEIR qrels, documents named by their
own ids.

The fixture is tests/data/beir, a BEIR folder of standard-library docstrings;
every other format is written from it here, so that each holds the same texts
and must give the same bits."""

import contextlib
import gzip
import hashlib
import html
import io
import json
import random
import shutil
import sys
from collections import namedtuple
from pathlib import Path

import pytest

import _vandrel_native as vn
import reference_trec
from vandrel.cli import main
from vandrel.collections import trec
from vandrel.corpus import CorpusSource
from vandrel.errors import InputError
from vandrel.evaluation import NATIVE_FEATURES
from vandrel.queries import load_queries

pytestmark = pytest.mark.skipif(
    not all(hasattr(vn, name) for name in NATIVE_FEATURES),
    reason="this build of _vandrel_native lacks the index, the ranker or the metrics",
)

BEIR = Path(__file__).parent / "data" / "beir"
RECORDS = [json.loads(line) for line in (BEIR / "corpus.jsonl").read_text().splitlines()]
QUERIES = {q["_id"]: q["text"] for q in map(json.loads, (BEIR / "queries.jsonl").read_text().splitlines())}
JUDGED = [line.split("\t") for line in (BEIR / "qrels" / "test.tsv").read_text().splitlines()[1:]]


def expected_documents():
    """(id, title, text) as every format must read them: the title and the text
    joined by one space, every run of white space one space."""
    out = []
    for r in RECORDS:
        text = f"{r['title']} {r['text']}" if r["title"] else r["text"]
        out.append((r["_id"], " ".join(r["title"].split()), " ".join(text.split())))
    return out


def one_line(text):
    return " ".join(text.split())


def _sgml(records):
    """TREC SGML as newswire collections have it: fields on lines of their own,
    entities for markup characters, elements that are not text."""
    out = []
    for r in records:
        headline = f"<HEADLINE>\n{html.escape(r['title'], quote=False)}\n</HEADLINE>\n" if r["title"] else ""
        out.append(f"<DOC>\n<DOCNO> {r['_id']} </DOCNO>\n<DATE>941231</DATE>\n{headline}"
                   f"<TEXT>\n<P>\n{html.escape(r['text'], quote=False)}\n</P>\n</TEXT>\n</DOC>\n")
    return "".join(out)


def _write(path, text, gz=False):
    path.parent.mkdir(parents=True, exist_ok=True)
    if gz:
        path.write_bytes(gzip.compress(text.encode()))
    else:
        path.write_text(text)
    return path


#: Each format the collection is written in: file (or folder) name -> its writer.
FORMATS = {
    "corpus.jsonl.gz": lambda p: _write(p, (BEIR / "corpus.jsonl").read_text(), gz=True),
    "two.tsv": lambda p: _write(p, "".join(f"{r['_id']}\t{one_line(r['title'] + ' ' + r['text'])}\n"
                                           for r in RECORDS)),
    "three.tsv": lambda p: _write(p, "".join(f"{r['_id']}\t{r['title']}\t{one_line(r['text'])}\n"
                                             for r in RECORDS)),
    "four.tsv.gz": lambda p: _write(p, "".join(f"{r['_id']}\thttp://example.org/{r['_id']}\t{r['title']}\t"
                                               f"{one_line(r['text'])}\n" for r in RECORDS), gz=True),
    "docs.sgml.gz": lambda p: _write(p, _sgml(RECORDS), gz=True),
    "sgml-folder": lambda p: (_write(p / "fr94" / "01.gz", _sgml(RECORDS[:5]), gz=True),
                              _write(p / "fr94" / "02", _sgml(RECORDS[5:])), p)[-1],
}


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    root = tmp_path_factory.mktemp("formats")
    return {name: write(root / name) for name, write in FORMATS.items()}


@pytest.mark.parametrize("name", ["corpus.jsonl", *FORMATS])
def test_every_format_reads_the_collections_documents(written, name):
    path = BEIR / name if name == "corpus.jsonl" else written[name]
    source = CorpusSource.given(path)
    assert source.kind == "collection"
    files = source.read()
    assert [(d.docid, d.title, d.text) for d in files.documents] == [
        (i, "" if name.endswith(".tsv") and name.startswith("two") else t, x) for i, t, x in expected_documents()]
    # Each file read, with the SHA-256 of its bytes as they lie on disk.
    read = [p for p in (sorted(path.rglob("*")) if path.is_dir() else [path]) if p.is_file()]
    assert files.sha256 == {str(p): hashlib.sha256(p.read_bytes()).hexdigest() for p in read}


def _run(tmp_path, capsys, *args):
    out = tmp_path / f"run{len(list(tmp_path.glob('run*.json')))}.json"
    runs = tmp_path / out.stem
    status = main([*map(str, args), "--out", str(out), "--runs", str(runs)])
    captured = capsys.readouterr()
    assert status == 0, captured.err
    return json.loads(out.read_text()), {p.name: p.read_text() for p in sorted(runs.iterdir())}, captured.out


@pytest.fixture(scope="module")
def beir_run(tmp_path_factory):
    """One run of the BEIR folder, shared by the tests that read its output."""
    tmp = tmp_path_factory.mktemp("beir")
    out, runs = tmp / "run.json", tmp / "runs"
    stdout = io.StringIO()
    with contextlib.redirect_stdout(stdout):
        status = main(["--collection", str(BEIR), "--out", str(out), "--runs", str(runs), "--per-query"])
    assert status == 0
    return json.loads(out.read_text()), {p.name: p.read_text() for p in sorted(runs.iterdir())}, stdout.getvalue(), tmp


def _reproduced(manifest):
    """What must be the same bits whatever format carried the texts."""
    corpus = {k: v for k, v in manifest["corpus"].items() if k != "files"}
    parameters = {k: v for k, v in manifest["parameters"].items() if k not in ("corpus", "queries_file")}
    return corpus, parameters, manifest["queries"], manifest["summary"]


@pytest.mark.pytrec_eval
def test_every_format_gives_the_same_bits(written, beir_run, tmp_path, capsys):
    manifest, runs, _, _ = beir_run
    # The queries --collection runs: those the test split judges, in the queries file's order.
    judged = [qid for qid in QUERIES if any(q == qid for q, _, _ in JUDGED)]
    assert [q["id"] for q in manifest["queries"]] == judged == ["q1", "q2", "q3", "q4", "q5", "q6"]
    queries = tmp_path / "judged.tsv"
    queries.write_text("".join(f"{qid}\t{QUERIES[qid]}\n" for qid in judged))
    for name, path in written.items():
        if name.startswith("two"):
            continue  # no titles: the same fit, other titles in the report
        other, other_runs, _ = _run(tmp_path, capsys, "--corpus", path, "--queries", queries)
        assert _reproduced(other) == _reproduced(manifest), name
        assert other_runs == runs, name
        assert other["parameters"]["corpus"]["format"] == ("jsonl" if "jsonl" in name else
                                                           "tsv" if "tsv" in name else "trec")
    two, _, _ = _run(tmp_path, capsys, "--corpus", written["two.tsv"], "--queries", queries)
    assert two["corpus"]["sha256"] == manifest["corpus"]["sha256"]
    assert [q["digests"] for q in two["queries"]] == [q["digests"] for q in manifest["queries"]]


def test_run_files_and_the_manifest_name_documents_by_the_collections_ids(beir_run):
    manifest, runs, report, _ = beir_run
    documents = {i: (t, x) for i, t, x in expected_documents()}
    lines = [line.split() for line in runs["exact-taat.run"].splitlines()]
    assert {docid for _, _, docid, _, _, _ in lines} <= set(documents)
    # Equal scores go shorter text first, then by the ids' string order: "1303" before its twin "14".
    for qid in {line[0] for line in lines}:
        ranked = [(docid, float(score)) for q, _, docid, _, score, _ in lines if q == qid]
        assert ranked == sorted(ranked, key=lambda e: (-e[1], len(documents[e[0]][1]), e[0]))
    q6 = [line[2] for line in lines if line[0] == "q6"]
    assert q6[:2] == ["1303", "14"]
    assert manifest["parameters"]["tie_breaks"] == ["length", "identifier"]
    top = manifest["queries"][0]["top_k"][0]
    assert (top["id"], top["title"]) == ("4983", "json.loads")
    assert manifest["parameters"]["corpus"] == {"source": "collection", "format": "jsonl",
                                                "path": str(BEIR / "corpus.jsonl")}
    assert manifest["corpus"]["files"] == [{"path": str(BEIR / "corpus.jsonl"),
                                            "sha256": hashlib.sha256((BEIR / "corpus.jsonl").read_bytes()).hexdigest()}]
    # The report puts the id first, and the title beside it where the collection gives one.
    assert "4983 (json.loads)" in report and "\n       4  0.1008120014736902      a    14\n" in report


def _trec_qrels(path, header):
    path.write_text("".join(f"{q} 0 {d} {s}\n" for q, d, s in JUDGED) if header is None else
                    header + "".join(f"{q}\t{d}\t{s}\n" for q, d, s in JUDGED))
    return path


@pytest.mark.pytrec_eval
def test_qrels_in_both_formats_measure_alike_and_as_ir_measures_does(beir_run, tmp_path, capsys):
    ir_measures = pytest.importorskip("ir_measures")
    manifest, runs, _, _ = beir_run
    queries = tmp_path / "q.jsonl"
    shutil.copy(BEIR / "queries.jsonl", queries)
    measured = []
    for name, header in [("trec.qrels", None), ("beir.tsv", "query-id\tcorpus-id\tscore\n"), ("bare.tsv", "")]:
        record, _, _ = _run(tmp_path, capsys, "--corpus", BEIR / "corpus.jsonl", "--queries", queries,
                            "--qrels", _trec_qrels(tmp_path / name, header))
        measured.append({k: v for k, v in record["effectiveness"].items() if k != "qrels"})
    assert measured[0] == measured[1] == measured[2]
    assert measured[0]["judged_queries_not_asked"] == [] and "q9" in measured[0]["unjudged_queries"]
    # The run file the run wrote, measured by ir-measures itself: no tie straddles a cut
    # here (the twins 1303 and 14 are judged alike).
    written = tmp_path / "exact.run"
    written.write_text(runs["exact-taat.run"])
    direct = ir_measures.iter_calc([ir_measures.nDCG @ 10, ir_measures.P @ 10, ir_measures.AP, ir_measures.RR],
                                   ir_measures.read_trec_qrels(str(tmp_path / "trec.qrels")),
                                   ir_measures.read_trec_run(str(written)))
    assert {(r.query_id, str(r.measure)): r.value for r in direct} == {
        (qid, m): v for qid, by_system in measured[0]["per_query"].items() for m, v in by_system["exact"].items()}
    assert manifest["effectiveness"]["per_query"] == measured[0]["per_query"]


def test_verify_reads_the_collections_files_again(tmp_path, capsys):
    folder = tmp_path / "beir"
    shutil.copytree(BEIR, folder)
    record, _, _ = _run(tmp_path, capsys, "--collection", folder)
    manifest = tmp_path / "run0.json"
    assert main(["--verify", str(manifest)]) == 0
    assert "verify: OK" in capsys.readouterr().out
    # One byte of a text changed: the file's digest names the change, and so does the fit's.
    corpus = folder / "corpus.jsonl"
    corpus.write_text(corpus.read_text().replace("Deserialize", "deserialize"))
    assert main(["--verify", str(manifest)]) == 1
    out = capsys.readouterr().out
    assert "corpus.files[0].sha256" in out and "corpus.titles_sha256" not in out
    assert record["parameters"]["queries_file"] == str(folder / "queries.jsonl")


#: A topics file of TREC's form: fields unclosed, labels before their text.
TOPICS = """<top>
<num> Number: 301
<title> International Organized Crime

<desc> Description:
Identify organizations that participate in
international criminal activity.

<narr> Narrative:
A relevant document must name the organization.
</top>

<top>
<num> Number: 302 </num>
<title> Poliomyelitis and Post-Polio </title>
<desc> Description: Is the disease under control? </desc>
<narr> Narrative: Relevant documents give the numbers. </narr>
</top>
"""


@pytest.mark.parametrize("field, expected", [
    ("title", ["International Organized Crime", "Poliomyelitis and Post-Polio"]),
    ("desc", ["Identify organizations that participate in international criminal activity.",
              "Is the disease under control?"]),
    ("narr", ["A relevant document must name the organization.", "Relevant documents give the numbers."]),
    ("title+desc", ["International Organized Crime Identify organizations that participate in international "
                    "criminal activity.", "Poliomyelitis and Post-Polio Is the disease under control?"]),
])
def test_trec_topics_give_the_chosen_field_under_the_topics_number(tmp_path, field, expected):
    path = tmp_path / "topics.301-302"
    path.write_text(TOPICS)
    assert load_queries(path, topic_field=field) == (["301", "302"], expected)


@pytest.mark.parametrize("inside", ["\u2028", "\u2029", "\x85", "\x0c", "\x0b", "\x1c", "\r"])
def test_only_a_line_feed_ends_a_query(tmp_path, inside):
    path = tmp_path / "q.tsv"
    path.write_text(f"q1\tcompress{inside}data\r\nq2\tparse json\n", newline="")
    assert load_queries(path) == (["q1", "q2"], [f"compress{inside}data", "parse json"])


def test_a_beir_split_runs_the_queries_it_judges(tmp_path, capsys):
    pytest.importorskip("ir_measures")
    record, _, report = _run(tmp_path, capsys, "--collection", BEIR, "--split", "dev")
    assert [q["id"] for q in record["queries"]] == ["q9"]
    measured = record["effectiveness"]
    assert measured["queries"] == ["q9"] and measured["per_query"]["q9"]["exact"]["RR"] == 1.0


def test_a_collections_own_qrels_are_measured_in_the_order_ties_names(tmp_path, capsys):
    record, _, _ = _run(tmp_path, capsys, "--collection", BEIR, "--ties", "trec_eval")
    assert record["effectiveness"]["ties"] == "trec_eval" and record["effectiveness"]["queries"]


def _gz_cut(text):
    data = gzip.compress(text.encode())
    return data[: len(data) - 12]


JSONL_DOC = '{"_id": "a", "text": "A document of some text."}\n'
#: (files written, the arguments, what the one line on stderr says)
BAD_INPUT = [
    ({"c.jsonl": JSONL_DOC + "{oops\n"}, ["--corpus", "c.jsonl"], "c.jsonl:2: not a JSON object ("),
    ({"c.jsonl": JSONL_DOC + "[1]\n"}, ["--corpus", "c.jsonl"], "c.jsonl:2: not a JSON object (a JSON list)"),
    ({"c.jsonl": '{"title": "t", "text": "x"}\n'}, ["--corpus", "c.jsonl"],
     "c.jsonl:1: the object has no id (_id, id or docid)"),
    ({"c.jsonl": JSONL_DOC + "\n" + JSONL_DOC}, ["--corpus", "c.jsonl"],
     "c.jsonl:3: document id a is that of an earlier document"),
    ({"c.jsonl": '{"_id": "a", "text": ["x"]}\n'}, ["--corpus", "c.jsonl"],
     'c.jsonl:1: text must be a string, got ["x"]'),
    # Nothing the manifest could not hold gets in: a lone surrogate, by escape or by decoding.
    ({"c.jsonl": JSONL_DOC + '{"_id": "b\\ud800", "text": "x"}\n'}, ["--corpus", "c.jsonl"],
     "c.jsonl:2: a string holds a lone surrogate (\\ud800), which is no character"),
    ({"c.jsonl": '{"_id": "b", "title": "\\udc80", "text": "x", "t": {"\\ud83d\\ude00": 1}}\n'},
     ["--corpus", "c.jsonl"], "c.jsonl:1: a string holds a lone surrogate (\\udc80), which is no character"),
    ({"c.jsonl": JSONL_DOC, "q.jsonl": '{"_id": "q1", "text": "x \\ud83d"}\n'},
     ["--corpus", "c.jsonl", "--queries", "q.jsonl"], "q.jsonl:1: a string holds a lone surrogate (\\ud83d)"),
    ({"c.tsv": "a\tsome text\nb\tcompress +2AA- data\n"}, ["--corpus", "c.tsv", "--encoding", "utf-7"],
     "c.tsv:2: not utf-7 text"),
    ({"c.jsonl": JSONL_DOC, "q.tsv": "q1\tcompress +2AA- data\n"},
     ["--corpus", "c.jsonl", "--queries", "q.tsv", "--encoding", "utf-7"],
     "cannot read queries file q.tsv: not utf-7 text"),
    # JSON's grammar allows them; Python's reader does not.
    ({"c.jsonl": '{"_id": "a", "text": "x", "d": ' + "[" * 100_000 + "]" * 100_000 + "}\n"}, ["--corpus", "c.jsonl"],
     "c.jsonl:1: not a JSON object (nested too deep to read)"),
    ({"c.jsonl": JSONL_DOC + '{"_id": ' + "7" * 5000 + ', "text": "x"}\n'}, ["--corpus", "c.jsonl"],
     "c.jsonl:2: not a JSON object (a number too long to read)"),
    ({"c.tsv": "a\tsome text\nb\tu\tt\tx\ty\n"}, ["--corpus", "c.tsv"],
     "c.tsv:2: a collection line has 2, 3 or 4 tab-separated columns (id [url] [title] text), this one has 5"),
    ({"c.tsv": "a text without a tab\n"}, ["--corpus", "c.tsv"], "c.tsv:1: a collection line has 2, 3 or 4"),
    ({"c.tsv": b"a\tcaf\xe9 au lait\n"}, ["--corpus", "c.tsv"], "c.tsv:1: not utf-8 text"),
    ({"c.tsv": ""}, ["--corpus", "c.tsv"], "c.tsv has no documents"),
    ({"c.sgml": "<DOC>\n<TEXT>x y</TEXT>\n</DOC>\n"}, ["--corpus", "c.sgml"],
     "c.sgml:1: the <DOC> that begins here has no <DOCNO>"),
    ({"c.sgml": "<DOC>\n<DOCNO>A1</DOCNO><TEXT>x y</TEXT>\n</DOC>\n<DOC>\n<DOCNO>A2</DOCNO>\n"},
     ["--corpus", "c.sgml"], "c.sgml:4: the <DOC> that begins here is never closed by </DOC>"),
    ({"c.sgml": "<DOC>\n<DOCNO>A1</DOCNO>\n<HL>x</HL>\n<TEXT>apple\n<TEXT>apple\n</DOC>\n"}, ["--corpus", "c.sgml"],
     "c.sgml:4: the <TEXT> that begins here is never closed by </TEXT>"),
    ({"c.sgml": "<DOC><DOCNO>A1</DOCNO><TEXT>x</TEXT></DOC>\n<DOC><DOCNO>A1</DOCNO><TEXT>y</TEXT></DOC>\n"},
     ["--corpus", "c.sgml"], "c.sgml DOCNO A1: document id A1 is that of an earlier document"),
    ({"d/1": "<DOC><DOCNO>A1</DOCNO><TEXT>x</TEXT></DOC>\n", "d/2": "some notes\n"}, ["--corpus", "d"],
     "d/2 does not begin with <DOC>, as every file of a TREC SGML folder must"),
    ({"c.jsonl.gz": _gz_cut("".join(JSONL_DOC.replace('"a"', f'"a{i}"') for i in range(50)))},
     ["--corpus", "c.jsonl.gz"], "c.jsonl.gz: the gzip stream is truncated"),
    ({"c.txt": "plain words\n"}, ["--corpus", "c.txt"], "corpus path is not a folder: c.txt, nor a collection file"),
    ({"d/c.jsonl": JSONL_DOC}, ["--corpus", "d", "--corpus-format", "jsonl"],
     "--corpus-format jsonl names the format of one file; d is a folder"),
    ({"c.jsonl": JSONL_DOC, "q.tsv": "q1\t4983\t1\nq1\t72\t0\t1\t9\n"}, ["--corpus", "c.jsonl", "--qrels", "q.tsv"],
     "q.tsv:2: a qrels line has 4 columns (qid iteration docid relevance) or 3 (query-id corpus-id score), "
     "this one has 5"),
    ({"c.jsonl": JSONL_DOC, "t.txt": TOPICS.replace("<desc> Description: Is the disease under control? </desc>", "")},
     ["--corpus", "c.jsonl", "--queries", "t.txt", "--topic-field", "title+desc"], "t.txt:13: topic 302 has no <desc>"),
    ({"c.jsonl": JSONL_DOC}, ["--collection", "."], ". holds no corpus.jsonl"),
    ({"c.jsonl": JSONL_DOC, "q.tsv": "q1\ttext\n"}, ["--collection", str(BEIR), "--queries", "q.tsv"],
     "--collection brings its own documents, queries and qrels; drop --queries"),
    ({"b/corpus.jsonl": JSONL_DOC, "b/queries.jsonl": '{"_id": "q7", "text": "some text"}\n',
      "b/qrels/test.tsv": "q1\ta\t1\n"}, ["--collection", "b"],
     "no query of b/queries.jsonl is judged by b/qrels/test.tsv"),
    ({"c.jsonl": JSONL_DOC}, ["--corpus", "c.jsonl", "--split", "dev"], "--split names a qrels file of a --collection"),
    ({"c.jsonl": JSONL_DOC}, ["--corpus", "c.jsonl", "--tsv-header", "skip"],
     "--tsv-header tells how to read the first line of a TSV collection; c.jsonl is a jsonl collection"),
    ({"d/c.tsv": "a\tx\n"}, ["--corpus", "d", "--tsv-header", "keep"],
     "--tsv-header tells how to read the first line of a TSV collection; d is a folder"),
    ({}, ["--tsv-header", "skip"], "--tsv-header tells how to read the first line of a TSV --corpus; give --corpus"),
    ({"c.jsonl": JSONL_DOC, "q.tsv": "q1\ttext\n"},
     ["--corpus", "c.jsonl", "--queries", "q.tsv", "--topic-field", "desc"],
     "--topic-field chooses a field of TREC topics; q.tsv does not begin with <top>"),
    ({"c.jsonl": JSONL_DOC}, ["--collection", str(BEIR), "--split", "train"],
     "holds no qrels/train.tsv (splits there: dev, test)"),
]


@pytest.mark.parametrize("files, args, message", BAD_INPUT, ids=[m.split(":")[0][:30] + str(i)
                                                                 for i, (_, _, m) in enumerate(BAD_INPUT)])
def test_bad_collection_input_is_one_line_and_exit_2_and_nothing_written(tmp_path, monkeypatch, capsys,
                                                                        files, args, message):
    monkeypatch.chdir(tmp_path)
    for name, content in files.items():
        _write(tmp_path / name, content) if isinstance(content, str) else (tmp_path / name).write_bytes(content)
    assert main([*args, "--out", "out.json", "--runs", "runs"]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message in err, err
    assert not (tmp_path / "out.json").exists() and not list(tmp_path.glob("runs/*"))


#: A collection in each format, as text, by the path it is written at: the SGML
#: in a folder, told a TREC collection by its leading <DOC>.
TEXTS = {
    "corpus.jsonl": lambda: (BEIR / "corpus.jsonl").read_text(),
    "three.tsv": lambda: "".join(f"{r['_id']}\t{r['title']}\t{one_line(r['text'])}\n" for r in RECORDS),
    "trec/docs": lambda: _sgml(RECORDS),
}


@pytest.mark.parametrize("encoding", ["utf-16", "utf-32", "cp037"])
@pytest.mark.parametrize("name", TEXTS)
def test_a_collection_in_an_encoding_whose_line_end_is_not_the_byte_0a_reads_as_in_utf_8(tmp_path, name, encoding):
    path = tmp_path / name
    path.parent.mkdir(exist_ok=True)
    path.write_bytes(TEXTS[name]().encode(encoding))
    files = CorpusSource.given(path.parent if name.startswith("trec/") else path, encoding).read()
    assert [(d.docid, d.title, d.text) for d in files.documents] == expected_documents()


@pytest.mark.parametrize("encoding, fault", [
    ("utf-16-le", "d\t".encode("utf-16-le") + b"\x00\xd8a\x00"),  # a high surrogate alone
    ("utf-16-le", b"a"),  # half a code unit at the end
    ("utf-8", b"d\t\xe2\x82"),
])
def test_bytes_that_do_not_decode_are_named_by_their_line(tmp_path, encoding, fault):
    # Far past the bytes decoded at once: line 12001 holds the fault.
    line = 12001
    path = tmp_path / "c.tsv"
    path.write_bytes("".join(f"d{n}\tsome text\n" for n in range(12000)).encode(encoding) + fault)
    with pytest.raises(InputError, match=f"^{path}:{line}: not {encoding} text$"):
        CorpusSource.given(path, encoding).read()


def test_a_folder_of_text_files_is_read_as_before(tmp_path):
    """Only a leading <DOC> makes a folder a TREC collection: text files keep
    their paths as titles, their text as it is, and their groups."""
    _write(tmp_path / "a" / "x.txt", "  Two  spaces\n<DOC> later on\n")
    source = CorpusSource.given(tmp_path)
    assert source.kind == "folder"
    [document] = source.read().documents
    assert (document.title, document.group, document.text, document.docid) == (
        "a/x.txt", "a", "  Two  spaces\n<DOC> later on\n", None)


def test_a_dataset_without_ir_datasets_is_bad_input_with_the_readmes_command(monkeypatch, capsys, tmp_path):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setitem(sys.modules, "ir_datasets", None)  # an installation without the extra
    assert main(["--dataset", "beir/scifact/test"]) == 2
    command = "pip install '.[datasets]'"
    expected = f"vandrel: error: --dataset needs ir_datasets, which the datasets extra installs: {command}\n"
    assert capsys.readouterr().err == expected
    assert f"`{command}`" in (Path(__file__).parents[1] / "README.md").read_text()
    assert not list(tmp_path.iterdir())


def test_a_dataset_is_read_through_ir_datasets(tmp_path, capsys):
    ir_datasets = pytest.importorskip("ir_datasets")
    pytest.importorskip("ir_measures")
    from ir_datasets.datasets.base import Dataset
    from ir_datasets.formats import JsonlDocs, TrecQrels, TsvQueries
    from ir_datasets.util import LocalDownload

    Doc = namedtuple("Doc", ["doc_id", "title", "text"])
    queries = tmp_path / "queries.tsv"
    queries.write_text("".join(f"{qid}\t{QUERIES[qid]}\n" for qid in ["q1", "q2", "q3", "q4", "q5", "q6"]))
    name = "vandrel-test/beir-docstrings"
    if name not in ir_datasets.registry:
        ir_datasets.registry.register(name, Dataset(
            JsonlDocs(LocalDownload(BEIR / "corpus.jsonl"), doc_cls=Doc, mapping={"doc_id": "_id", "title": "title",
                                                                                    "text": "text"}),
            TsvQueries(LocalDownload(queries)),
            TrecQrels(LocalDownload(_trec_qrels(tmp_path / "trec.qrels", None)), {}),
        ))
    record, runs, _ = _run(tmp_path, capsys, "--dataset", name)
    beir, beir_runs, _ = _run(tmp_path, capsys, "--collection", BEIR)
    assert _reproduced(record) == _reproduced(beir) and runs == beir_runs
    assert record["effectiveness"]["per_query"] == beir["effectiveness"]["per_query"]


#: Pieces of SGML blocks: tags of text elements opened and closed in any order
#: and case, stray brackets, entities, line ends.
SGML_PIECES = ["<TEXT>", "</TEXT>", "<text id=1>", "</Text >", "<HEADLINE>", "</HEADLINE>", "<HL>", "</hl>",
               "<TITLE>", "</TITLE\n>", "<TEXTURE>", "<P>", "</P>", "<", ">", "x<y ", "a > b", "&amp;", "&#65;",
               "word", " ", "\n", "<DOCNO>", "</DOCNO>", "D1", "<!-- c -->", "é"]


def test_sgml_blocks_read_as_the_plain_reader_reads_them_or_name_the_element_never_closed():
    rng = random.Random("sgml-blocks")
    refused = 0
    for _ in range(2000):
        block = "".join(rng.choice(SGML_PIECES) for _ in range(rng.randint(0, 30)))
        block = "<DOCNO>D1</DOCNO>\n" + block if rng.random() < 0.9 else block
        expected = reference_trec.document(block)
        opened = reference_trec.unclosed(block)
        try:
            record = trec.document(Path("c.sgml"), 5, block)
        except InputError as e:
            if not expected[0]:
                assert str(e) == trec.TREC_NO_DOCNO.format(path="c.sgml", line=5)
                continue
            assert opened is not None, (block, e)
            at, name = opened
            assert str(e) == trec.TREC_ELEMENT_NOT_CLOSED.format(
                path="c.sgml", line=5 + block.count("\n", 0, at), name=name), block
            refused += 1
            continue
        assert opened is None and tuple(record[:3]) == expected, block
    assert 100 < refused < 1500


#: Easy mistakes, read as they always were and said in one line each: (files
#: written, the arguments, the notes on stderr). {dir} is the folder they are in.
NOTED = [
    ({"d/corpus.tsv": "a\tcompress data\n", "d/queries.tsv": "q1\tcompress\n", "d/qrels.txt": "q1 0 a 1\n",
      "d/.cache/x.jsonl": "{}\n"}, ["--corpus", "d"],
     ["corpus folder {dir}/d holds collection files (corpus.tsv, queries.tsv), read as a folder's files are, each "
      "one document; --corpus FILE reads a collection file, --collection DIR a BEIR folder"]),
    ({"d/a.txt": "compress data\n", "d/more/b.md": "parse json\n"}, ["--corpus", "d"], []),
    ({"c.tsv": "id\ttitle\ttext\na\tT\tcompress data\n"}, ["--corpus", "c.tsv"],
     [r"the first line of {dir}/c.tsv, 'id\ttitle\ttext', looks like a header: it is read as document id; "
      "--tsv-header skip skips it"]),
    ({"c.tsv.gz": "\n_id \t text\na\tcompress data\n"}, ["--corpus", "c.tsv.gz"],
     [r"the first line of {dir}/c.tsv.gz, '_id \t text', looks like a header: it is read as document _id; "
      "--tsv-header skip skips it"]),
    ({"c.tsv": "id\ttitle\ttext\na\tT\tcompress data\n"}, ["--corpus", "c.tsv", "--tsv-header", "skip"], []),
    ({"c.tsv": "id\tthe first text\na\tcompress data\n"}, ["--corpus", "c.tsv"], []),
    # Three columns are read as BEIR's qrels, whatever the file means by them.
    ({"j.qrels": "q1 a 1\nq1 b -1\nq2 c 0\n"}, ["--qrels", "j.qrels"],
     ["qrels file j.qrels read as BEIR's query-id corpus-id score: 3 columns separated by spaces, no header line; "
      "judged levels at or below 0 (not relevant): 2 of 3"]),
    ({"j.qrels": "query-id corpus-id score\nq1\ta 1\n"}, ["--qrels", "j.qrels"],
     ["qrels file j.qrels read as BEIR's query-id corpus-id score: 3 columns separated by spaces and tabs, after a "
      "header line; judged levels at or below 0 (not relevant): 0 of 1"]),
    ({"j.qrels": "q1\ta\t1\n"}, ["--qrels", "j.qrels"],
     ["qrels file j.qrels read as BEIR's query-id corpus-id score: 3 columns separated by tabs, no header line; "
      "judged levels at or below 0 (not relevant): 0 of 1"]),
    ({"j.qrels": "query-id\tcorpus-id\tscore\nq1\ta\t1\n"}, ["--qrels", "j.qrels"], []),
    ({"j.qrels": "q1 0 a 1\nq1 0 b -1\n"}, ["--qrels", "j.qrels"], []),
]


@pytest.mark.parametrize("files, args, notes", NOTED, ids=[f"{' '.join(a)}-{i}" for i, (_, a, _) in enumerate(NOTED)])
def test_easy_mistakes_are_read_as_they_were_and_said_in_a_line_each(tmp_path, monkeypatch, capsys, files, args,
                                                                       notes):
    monkeypatch.chdir(tmp_path)
    for name, content in files.items():
        _write(tmp_path / name, content, gz=name.endswith(".gz"))
    corpus = [] if "--corpus" in args else ["--corpus", str(BEIR / "corpus.jsonl")]
    _write(tmp_path / "q.tsv", "q1\tcompress data\nq2\tparse json\n")
    assert main([*args, *corpus, "--queries", "q.tsv", "--out", "out.json"]) == 0
    assert capsys.readouterr().err == "".join(f"vandrel: note: {n.format(dir=tmp_path)}\n" for n in notes)


def test_a_tsv_header_skipped_is_recorded_and_a_manifest_without_it_reads_the_first_line(tmp_path, capsys):
    corpus = _write(tmp_path / "c.tsv", "id\ttitle\ttext\n" + "".join(
        f"{r['_id']}\t{r['title']}\t{one_line(r['text'])}\n" for r in RECORDS))
    skipped, _, _ = _run(tmp_path, capsys, "--corpus", corpus, "--tsv-header", "skip")
    assert skipped["parameters"]["corpus"]["tsv_header"] == "skip"
    assert skipped["corpus"]["n_documents"] == len(RECORDS)
    manifest = tmp_path / "run0.json"
    assert main(["--verify", str(manifest)]) == 0
    kept, _, _ = _run(tmp_path, capsys, "--corpus", corpus)
    assert "tsv_header" not in kept["parameters"]["corpus"] and kept["corpus"]["n_documents"] == len(RECORDS) + 1
    # A record of before the choice, or one that kept the line: the line is a document again.
    del skipped["parameters"]["corpus"]["tsv_header"]
    manifest.write_text(json.dumps(skipped))
    assert main(["--verify", str(manifest)]) == 1
    assert "corpus.n_documents" in capsys.readouterr().out
