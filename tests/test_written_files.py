"""The files the commands write: never over an input, never two on one path,
over an existing file only when it is of the output's own kind or with --force,
refused before any work starts, and nothing left behind by a run that does not
finish. And --verify, which must see every value a manifest records."""

import json
import os
import re
import resource
import subprocess
import sys
from pathlib import Path

import pytest

import _vandrel_native as vn
from vandrel import cli, compare, outputs, plot, runfile, textfiles
from vandrel.cli import main
from vandrel.errors import InputError
from vandrel.evaluation import NATIVE_FEATURES

from support import ctrl_c_as_at_a_terminal

pytestmark = pytest.mark.skipif(
    not all(hasattr(vn, name) for name in NATIVE_FEATURES),
    reason="this build of _vandrel_native lacks the index, the ranker or the metrics",
)

DOCUMENTS = {
    "apple.txt": "An apple pie is baked from fresh apples, butter and sugar.",
    "pear.txt": "Pears ripen after picking; a pear tart needs firm pears.",
    "cider.txt": "Apple juice and apple cider are pressed from apples.",
    "engine.txt": "A diesel engine compresses air before the fuel is injected.",
}
QUERIES = "q1\tfresh apple pie\nq2\tpear tart\n"
QRELS = "q1 0 apple.txt 2\nq1 0 cider.txt 1\nq2 0 pear.txt 1\n"
FOREIGN_RUN = "q1 Q0 apple.txt 1 9.5 my-own-system\n"
#: A run file `vandrel compare` reads: two inputs for its --json to be refused over.
A_RUN = "q1 Q0 apple.txt 1 0.5 other\nq1 Q0 pear.txt 2 0.25 other\n"


@pytest.fixture
def user(tmp_path, monkeypatch):
    """A user's folder: a corpus, queries, judgements, two runs of another
    system, a note, and a folder holding the user's own run under a name
    vandrel would give one of its run files."""
    for name, text in DOCUMENTS.items():
        (tmp_path / "corpus" / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / "corpus" / name).write_text(text)
    files = {"queries.txt": QUERIES, "my.qrels": QRELS, "notes.txt": "my notes\n", "a.run": A_RUN,
             "b.run": A_RUN, "mine/exact-taat.run": FOREIGN_RUN}
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).write_text(text)
    monkeypatch.chdir(tmp_path)
    return tmp_path


def _state(root):
    """Every file's bytes and every folder, under root."""
    return {str(p.relative_to(root)): (p.read_bytes() if p.is_file() else None) for p in root.rglob("*")}


RUN = ["--corpus", "corpus", "--queries", "queries.txt", "-k", "3"]
COMPARE = ["compare", "a.run", "b.run"]
REFUSED = [
    ([*COMPARE, "--json", "a.run"], "--json a.run is run A of this command: an input is never written over"),
    ([*COMPARE, "--json", "b.run", "--force"],
     "--json b.run is run B of this command: an input is never written over, not even with --force"),
    ([*COMPARE, "--json", "notes.txt"],
     "--json notes.txt exists and is not a vandrel comparison: only --force replaces another file"),
    ([*RUN, "--runs", "mine"],
     "--runs mine/exact-taat.run exists and is not a run file vandrel wrote: only --force replaces"),
    ([*RUN, "--qrels", "my.qrels", "--out", "my.qrels", "--force"],
     "--out my.qrels is the qrels file of this command: an input is never written over, not even with --force"),
    ([*RUN, "--runs", "rr", "--out", "rr/exact-taat.run"],
     "--runs rr/exact-taat.run is where --out writes too: each output needs a path of its own"),
    ([*RUN, "--plot", "pp", "--out", "pp/summary.png"], "--plot pp/summary.png is where --out writes too"),
    ([*RUN, "--runs", "corpus"], "--runs corpus/exact-taat.run lies inside the corpus folder of this command"),
    ([*RUN, "--plot", "notes.txt"],
     "--plot notes.txt/q1-q1.png cannot be written: notes.txt is a file, not a folder"),
    ([*RUN, "--out", "notes.txt"], "--out notes.txt exists and is not a vandrel run manifest: only --force"),
]


@pytest.mark.parametrize("args, message", REFUSED, ids=[" ".join(a) for a, _ in REFUSED])
def test_an_output_that_would_lose_a_file_is_refused_before_the_work_starts(user, monkeypatch, capsys, args,
                                                                           message):
    def no_work(*_):
        raise AssertionError("the work started before the outputs were checked")

    monkeypatch.setattr(cli, "execute", no_work)
    monkeypatch.setattr(compare, "read_runs", no_work)
    before = _state(user)
    assert main(args) == 2
    out, err = capsys.readouterr()
    assert out == "" and err.count("\n") == 1 and err.startswith(f"vandrel: error: {message}")
    assert _state(user) == before  # nothing written, no folder made


def _links(user):
    """Inputs that reach outside the folders named: a document linked from a
    folder beside the corpus, a linked folder, a hard link, a BEIR folder whose
    corpus is a link."""
    (user / "outside").mkdir()
    (user / "outside" / "precious.txt").write_text("a user's document, read through a link")
    (user / "corpus" / "precious.txt").symlink_to(user / "outside" / "precious.txt")
    (user / "ext").mkdir()
    (user / "ext" / "more.txt").write_text("a document in a folder the corpus links to")
    (user / "corpus" / "more").symlink_to(user / "ext")
    os.link(user / "notes.txt", user / "corpus" / "notes.txt")
    (user / "col" / "qrels").mkdir(parents=True)
    (user / "ext" / "corpus.jsonl").write_text('{"_id": "d1", "text": "apple pie"}\n')
    (user / "col" / "corpus.jsonl").symlink_to(user / "ext" / "corpus.jsonl")
    (user / "col" / "queries.jsonl").write_text('{"_id": "q1", "text": "apple"}\n')
    (user / "col" / "qrels" / "test.tsv").write_text("query-id\tcorpus-id\tscore\nq1\td1\t1\n")


# (the command line, the one line that refuses it)
READ_THROUGH_LINKS = [
    ([*RUN, "--out", "outside/precious.txt", "--force"],
     "--out outside/precious.txt is read with the corpus folder of this command, as corpus/precious.txt: an input "
     "is never written over, not even with --force"),
    ([*RUN, "--out", "ext/new.json"], "--out ext/new.json lies inside a folder read with the corpus folder of this "
                                      "command, as corpus/more: nothing is written among its inputs"),
    ([*RUN, "--out", "notes.txt", "--force"], "--out notes.txt is read with the corpus folder of this command, as "
                                              "corpus/notes.txt: an input is never written over"),
    (["--collection", "col", "--out", "ext/corpus.jsonl", "--force"],
     "--out ext/corpus.jsonl is read with the collection folder of this command, as col/corpus.jsonl"),
    (["--out", "{stdlib}/json/vandrel.json", "--force"],
     "--out {stdlib}/json/vandrel.json lies inside the standard library's folder (the default corpus) of this "
     "command: nothing is written among its inputs, not even with --force"),
    (["--dataset", "some/set", "--out", "datasets/some/set.json", "--force"],
     "--out datasets/some/set.json lies inside ir_datasets' folder (its datasets' files) of this command"),
]


@pytest.mark.parametrize("args, message", READ_THROUGH_LINKS,
                         ids=[a[a.index("--out") + 1] for a, _ in READ_THROUGH_LINKS])
def test_an_input_is_known_by_what_is_read_through_links_and_never_written_over(user, monkeypatch, capsys, args,
                                                                                message):
    from vandrel.corpus import stdlib_root

    if "--dataset" in args:
        pytest.importorskip("ir_datasets")
        (user / "datasets").mkdir()  # ir_datasets makes its folder as it loads a dataset
        monkeypatch.setenv("IR_DATASETS_HOME", str(user / "datasets"))
        monkeypatch.setattr(cli.dataset, "queries", lambda name: [("q1", "apple")])
        monkeypatch.setattr(cli.dataset, "qrels", lambda name: [("q1", "d1", 1)])
    _links(user)
    monkeypatch.setattr(cli, "execute", lambda *_: pytest.fail("the work started before the outputs were checked"))
    before = _state(user)
    assert main([arg.format(stdlib=stdlib_root()) for arg in args]) == 2
    out, err = capsys.readouterr()
    message = message.format(stdlib=stdlib_root())
    assert out == "" and err.count("\n") == 1 and err.startswith(f"vandrel: error: {message}")
    assert _state(user) == before


# (how the output's path is made, the options, the one line that refuses it)
NOT_REGULAR = [
    ("fifo", [*RUN, "--out", "out.json"], "--out out.json is not a regular file (a FIFO): it is never written over"),
    ("fifo", [*RUN, "--out", "out.json", "--force"], "--out out.json is not a regular file (a FIFO)"),
    ("null", [*RUN, "--out", "out.json", "--force"], "--out out.json is not a regular file (a character device)"),
    ("fifo", [*COMPARE, "--json", "out.json", "--force"], "--json out.json is not a regular file (a FIFO)"),
]


@pytest.mark.parametrize("made, args, message", NOT_REGULAR,
                         ids=["fifo", "fifo-force", "link-to-dev-null-force", "compare-fifo-force"])
def test_an_existing_output_that_is_not_a_regular_file_is_refused_without_opening_it(user, made, args, message):
    """A FIFO would block whoever opens it, and a device is nothing to replace.
    In a process of its own: a command that opened the FIFO would wait for ever."""
    if made == "fifo":
        os.mkfifo(user / "out.json")
    else:
        (user / "out.json").symlink_to(os.devnull)
    done = subprocess.run([sys.executable, "-m", "vandrel", *args], cwd=user, capture_output=True, text=True,
                          timeout=120)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.startswith(f"vandrel: error: {message}") and done.stderr.count("\n") == 1
    assert not [p for p in user.rglob(".*") if p.is_file()]


def test_a_comparisons_json_goes_to_standard_output_with_dash(user, capsys):
    assert main([*COMPARE, "--json", "c.json"]) == 0
    report = capsys.readouterr().out
    assert main([*COMPARE, "--json", "-"]) == 0
    out, err = capsys.readouterr()
    assert out == (user / "c.json").read_text() and err == report
    assert not (user / "-").exists()


def test_existing_outputs_of_their_own_kind_are_replaced_and_any_other_file_with_force(user, capsys):
    # Each output's folder is made as the run lays it out: --out inside the new --runs folder.
    args = [*RUN, "--runs", "rr", "--plot", "pp", "--out", "rr/run.json"]
    assert main(args) == 0
    first = _state(user)
    assert {"rr/run.json", "rr/exact-taat.run", "pp/summary.png", "pp/q2-q2.png"} <= set(first)
    assert main(args) == 0  # every file is of its own kind: replaced without --force
    assert set(_state(user)) == set(first)

    assert main([*RUN, "--runs", "mine", "--force"]) == 0
    assert (user / "mine" / "exact-taat.run").read_text() != FOREIGN_RUN
    assert main([*COMPARE, "--json", "notes.txt", "--force"]) == 0
    assert main([*COMPARE, "--json", "notes.txt"]) == 0  # a comparison now
    assert json.loads((user / "notes.txt").read_text())["format"] == compare.FORMAT
    capsys.readouterr()


def _png(metadata):
    import matplotlib

    matplotlib.use("Agg")
    import io

    import matplotlib.pyplot as plt

    fig = plt.figure(figsize=(1, 1))
    image = io.BytesIO()
    fig.savefig(image, format="png", metadata=metadata)
    plt.close(fig)
    return image.getvalue()


RUN_LINE = "1 Q0 d 1 0.5 vandrel-exact-taat\n"
# (kind, the file's bytes, whether it is recognised as one vandrel wrote)
MARKS = [
    (runfile.KIND, RUN_LINE.encode() * 3, True),
    (runfile.KIND, b"", True),  # a run whose queries retrieved nothing
    (runfile.KIND, RUN_LINE.encode() + FOREIGN_RUN.encode(), False),
    (runfile.KIND, RUN_LINE.encode() * 5000 + b"1 Q0 d 1 0.5 theirs\n", False),  # every line is read
    (runfile.KIND, RUN_LINE.encode() * 5000, True),
    (runfile.KIND, RUN_LINE.encode() + b"my notes, not a run\n", False),
    (runfile.KIND, RUN_LINE.encode()[:-1], False),  # vandrel ends every line
    (runfile.KIND, b"1 Q0 d 1 0.5\n", False),
    (runfile.KIND, b"\xff\xfe" + RUN_LINE.encode(), False),
    (cli.manifest.KIND, b'{"format": "vandrel-run", "queries": []}', True),
    (cli.manifest.KIND, b'\xef\xbb\xbf\n {"format": "vandrel-run"}', True),
    (cli.manifest.KIND, b'{"format": "vandrel-compare"}', False),
    (cli.manifest.KIND, b"[" * 100_000 + b"]" * 100_000, False),
    # The mark is the first member: what follows is not parsed, however deep or large.
    (cli.manifest.KIND, b'{"format": "vandrel-run", "x": ' + b"[" * 100_000 + b"]" * 100_000 + b"}", True),
    (cli.manifest.KIND, b'{"x": 1, "format": "vandrel-run"}', False),
    (cli.manifest.KIND, b'{"format": ' + b"[" * 100_000, False),
    (cli.manifest.KIND, b"not json", False),
    (compare.JSON_KIND, b'{"format": "vandrel-compare"}', True),
    (compare.JSON_KIND, b'{"format": "vandrel-run"}', False),
]


@pytest.mark.parametrize("kind, data, mine", MARKS, ids=[f"{k.what}-{i}" for i, (k, _, _) in enumerate(MARKS)])
def test_a_file_is_known_as_vandrels_by_the_mark_it_carries(tmp_path, kind, data, mine):
    (tmp_path / "f").write_bytes(data)
    assert kind.recognise(tmp_path / "f") is mine


def test_a_plot_is_known_by_its_png_text_and_no_other_png_is(tmp_path):
    pytest.importorskip("matplotlib")
    for name, data, mine in [("ours.png", _png(dict([plot.MARK])), True), ("theirs.png", _png({}), False),
                             ("cut.png", _png(dict([plot.MARK]))[:20], False), ("text.png", b"hello", False)]:
        (tmp_path / name).write_bytes(data)
        assert plot.KIND.recognise(tmp_path / name) is mine, name


@pytest.mark.parametrize("step", ["plot_summary", "write_run", "finish"])
def test_an_interrupted_run_leaves_none_of_the_files_and_folders_it_made(user, monkeypatch, capsys, step):
    """Ctrl-C at the last plot, at the first run file, at the manifest: the
    plots, the run files, the folders made for them are all gone, and the
    user's files are as they were."""
    pytest.importorskip("matplotlib")
    module = {"plot_summary": plot, "write_run": runfile, "finish": cli.manifest.Streamed}[step]

    def interrupt(*_):
        raise KeyboardInterrupt

    before = _state(user)
    monkeypatch.setattr(module, step, interrupt)
    assert main([*RUN, "--runs", "runs", "--plot", "plots", "--out", "run.json"]) == 130
    assert capsys.readouterr().err == "vandrel: interrupted\n"
    assert _state(user) == before


@pytest.mark.parametrize("failure", [KeyboardInterrupt(), OSError(28, "No space left on device")],
                         ids=["interrupted", "disk-full"])
def test_a_commit_that_fails_half_way_puts_back_every_earlier_file(tmp_path, monkeypatch, failure):
    """The second of three moves into place fails: the first is put back, and
    nothing of the commit is left, no temporary file, no file kept aside."""
    kind = outputs.Kind("file", "a file", lambda path: True)
    (tmp_path / "b").write_text("b as it was")
    (tmp_path / "c").write_text("c as it was")
    claim = outputs.claim([outputs.Output(tmp_path / name, "--out", kind) for name in "abc"], {}, force=False)
    for name in "abc":
        claim.write(tmp_path / name, f"new {name}".encode())
    replace, moves = os.replace, []

    def fails_second(source, target):
        moves.append(target)
        if len(moves) == 2:
            raise failure
        replace(source, target)

    monkeypatch.setattr(outputs.os, "replace", fails_second)
    with pytest.raises(InputError if isinstance(failure, OSError) else KeyboardInterrupt), claim:
        claim.commit()
    monkeypatch.undo()
    assert {p.name: p.read_text() for p in tmp_path.iterdir()} == {"b": "b as it was", "c": "c as it was"}


def test_a_sigint_mid_run_leaves_no_output_behind(user):
    """The same, as a user's Ctrl-C reaches the command: a signal to its process."""
    driver = (
        "import os, signal, sys\n"
        "from vandrel import cli, runfile\n"
        "def stop(*a, **k):\n"
        "    os.kill(os.getpid(), signal.SIGINT)\n"
        "    signal.pause()\n"  # the handler raises KeyboardInterrupt here
        "runfile.write_run = stop\n"
        "sys.exit(cli.main(sys.argv[1:]))\n"
    )
    before = _state(user)
    proc = subprocess.run([sys.executable, "-c", driver, *RUN, "--runs", "runs", "--out", "runs/run.json"],
                          capture_output=True, text=True, timeout=300, preexec_fn=ctrl_c_as_at_a_terminal)
    assert (proc.returncode, proc.stderr) == (130, "vandrel: interrupted\n")
    assert _state(user) == before


def test_the_command_starts_no_thread_beside_numpys():
    """A thread of a library's own (Arrow's allocator starts one as it loads)
    may take a Ctrl-C meant for the command's thread, and the run waits on."""
    count = "len(os.listdir('/proc/self/task'))"
    probe = f"import os, numpy\nbefore = {count}\nimport vandrel.cli, vandrel.compare\nprint(before, {count})"
    proc = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=120, check=True)
    before, after = proc.stdout.split()
    assert after == before


@pytest.mark.parametrize("earlier", [False, True], ids=["new", "over-an-earlier-run"])
def test_a_failed_write_leaves_every_file_as_it_was(user, monkeypatch, capsys, earlier):
    """The manifest's last write fails, as on a full disk: the run files written
    aside go, and an earlier run's files stay as they were."""
    args = [*RUN, "--runs", "runs", "--out", "runs/run.json"]
    if earlier:
        assert main(args) == 0
    write = textfiles.Replacement.write

    def full(self, data):
        if self.what == "manifest" and data.endswith(b"}\n"):
            raise textfiles.cannot_write(self.path, self.what, OSError(28, "No space left on device"))
        write(self, data)

    monkeypatch.setattr(textfiles.Replacement, "write", full)
    before = _state(user)
    assert main(args) == 2
    assert capsys.readouterr().err == "vandrel: error: cannot write manifest runs/run.json: No space left on device\n"
    assert _state(user) == before


def test_the_readme_states_the_rule_once():
    readme = (Path(__file__).parents[1] / "README.md").read_text()
    assert len(re.findall(r"never an input of the command", readme)) == 1
    assert "--force" in readme.split("never an input of the command")[1][:600]


# ---------------------------------------------------------------------------
# --verify sees every value the manifest records.


@pytest.fixture(scope="module")
def measured(tmp_path_factory):
    """A run with run files and effectiveness, its manifest and its folder."""
    pytest.importorskip("ir_measures")
    root = tmp_path_factory.mktemp("measured")
    for name, text in DOCUMENTS.items():
        (root / "corpus").mkdir(exist_ok=True)
        (root / "corpus" / name).write_text(text)
    (root / "queries.txt").write_text(QUERIES)
    (root / "my.qrels").write_text(QRELS)
    args = ["--corpus", root / "corpus", "--queries", root / "queries.txt", "--qrels", root / "my.qrels",
            "--runs", root / "runs", "--out", root / "run.json"]
    assert main([str(a) for a in args]) == 0
    return root, (root / "run.json").read_text()


def _edit(m, path, value):
    parent = m
    for key in path[:-1]:
        parent = parent[key]
    parent[path[-1]] = value


# (what the manifest or the files on disk are made to say, the options given beside --verify ({qrels}: the
# file measured), the exit status, what the output says)
FORGERIES = [
    ("as recorded", [], [], 0, ["verify: OK: all"]),
    ("with a byte-order mark", "bom", [], 0, ["verify: OK: all"]),
    ("effectiveness mean", [(["effectiveness", "mean", "exact", "nDCG@10"], 0.99)], [], 1,
     ["\n  effectiveness.mean.exact.nDCG@10\n", "verify: FAILED: 1 of"]),
    ("effectiveness per query", [(["effectiveness", "per_query", "q1", "naive", "AP"], 0.5)], [], 1,
     ["\n  effectiveness.per_query.q1.naive.AP"]),
    ("qrels sha256", [(["effectiveness", "qrels", "sha256"], "0" * 64), (["effectiveness", "mean", "exact", "AP"], 0.99)],
     [], 1, ["verify: FAILED: effectiveness cannot be compared, and the record is not verified: the qrels file",
             "is not the one measured (the SHA-256 of its bytes differs); --qrels FILE gives one with the bytes "
             "recorded; or skip the section by name: --verify-skip effectiveness\n"]),
    ("qrels sha256, skipped", [(["effectiveness", "qrels", "sha256"], "0" * 64)], ["--verify-skip", "effectiveness"], 0,
     ["verify: OK: all", "(effectiveness: skipped, as asked)"]),
    ("qrels gone", [(["effectiveness", "qrels", "path"], "/nowhere/my.qrels")], [], 1,
     ["verify: FAILED: effectiveness cannot be compared, and the record is not verified: the qrels file "
      "/nowhere/my.qrels cannot be read (No such file or directory)"]),
    ("qrels gone, given", [(["effectiveness", "qrels", "path"], "/nowhere/my.qrels")], ["--qrels", "{qrels}"], 0,
     ["verify: OK: all"]),
    ("run file sha256", [(["runs", "files", "exact-taat", "sha256"], "0" * 64)], [], 1,
     ["\n  runs.files.exact-taat.sha256\n",
      "exact-taat.run holds the bytes the re-run gives; the record gives another SHA-256 for it",
      re.compile(r"FAILED: 1 of \d+ recorded values differ \(1 of \d+ digests\)")]),
    ("run file name", [(["runs", "files", "naive-taat", "file"], "other.run")], [], 1, ["runs.files.naive-taat.file"]),
    ("run depth", [(["runs", "depth"], 10)], [], 1, ["\n  runs.depth\n"]),
    ("run file on disk", "disk", [], 0,
     ["note: the run file", "exact-taat.run no longer holds the bytes recorded, which the re-run gives: the file "
      "changed after the run", "verify: OK: all"]),
    ("a result of the wrong type", [(["queries", 0, "top_k"], "oops")], [], 2,
     ['forged.json: manifest field "queries[0].top_k" must be an array, got "oops"\n']),
    ("a score of the wrong type", [(["queries", 1, "top_k", 0, "score"], "0.5")], [], 2,
     ['manifest field "queries[1].top_k[0].score" must be a number, got "0.5"\n']),
    ("a query recorded twice", [(["queries", 1, "id"], "q1")], [], 2,
     ['manifest field "queries[1].id" must be an identifier no other query of the manifest has, got "q1"\n']),
]


@pytest.mark.parametrize("forged, edits, args, status, says", FORGERIES, ids=[f for f, *_ in FORGERIES])
def test_verify_computes_every_recorded_section_again(measured, tmp_path, capsys, forged, edits, args, status, says):
    root, text = measured
    m = json.loads(text)
    if edits == "disk":
        m["runs"]["folder"] = str(tmp_path)
        (tmp_path / "exact-taat.run").write_text("edited by hand\n")
    elif edits != "bom":
        for path, value in edits:
            _edit(m, path, value)
    (tmp_path / "forged.json").write_text(("\ufeff" if edits == "bom" else "") + json.dumps(m))
    runs_before = {p.name: p.read_bytes() for p in (root / "runs").iterdir()}
    given = [arg.format(qrels=root / "my.qrels") for arg in args]
    assert main(["--verify", str(tmp_path / "forged.json"), *given]) == status
    out, err = capsys.readouterr()
    for said in says:
        assert (said.search(out + err) if isinstance(said, re.Pattern) else said in out + err), said
    assert {p.name: p.read_bytes() for p in (root / "runs").iterdir()} == runs_before  # nothing written over


def _address_space(size):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (size, size))

    return limit


@pytest.mark.address_space_limit
@pytest.mark.parametrize("forged", ["corpus /dev/zero", "corpus FIFO", "manifest FIFO", "qrels FIFO"])
def test_verify_reads_regular_files_only(measured, tmp_path, forged):
    """A forged record's corpus that never ends or blocks its reader, and a
    manifest that would: one line, status 2; qrels that would: not compared.
    In a process of its own, its address space bounded, since a reader of any
    of them would never return."""
    root, text = measured
    m = json.loads(text)
    os.mkfifo(tmp_path / "fifo")
    if forged.startswith("corpus"):
        m["parameters"]["corpus"] = {"source": "collection", "format": "tsv",
                                     "path": "/dev/zero" if "zero" in forged else str(tmp_path / "fifo")}
    m["effectiveness"]["qrels"]["path"] = str(tmp_path / "fifo" if forged == "qrels FIFO" else root / "my.qrels")
    (tmp_path / "forged.json").write_text(json.dumps(m))
    manifest = tmp_path / ("fifo" if forged == "manifest FIFO" else "forged.json")
    done = subprocess.run([sys.executable, "-m", "vandrel", "--verify", str(manifest)], capture_output=True, text=True,
                          timeout=120, preexec_fn=_address_space(4 << 30))
    if forged == "qrels FIFO":
        assert done.returncode == 1, done.stderr
        assert f"the qrels file {tmp_path / 'fifo'} cannot be read (not a regular file)" in done.stdout
        return
    said = (f"cannot read manifest {manifest}: not a regular file" if forged == "manifest FIFO" else
            f'{manifest}: manifest field "parameters.corpus.path" must be a regular file or a folder: --verify reads '
            "no other, got")
    assert done.returncode == 2 and done.stderr.startswith(f"vandrel: error: {said}"), done.stderr
    assert done.stderr.count("\n") == 1


# (the options beside --verify MANIFEST, what the one line on stderr says)
VERIFY_REFUSALS = [
    (["--qrels", "{other}"], "--qrels {other} is not the qrels file {manifest} was measured against (the SHA-256 of "
                             "its bytes differs)"),
    (["--qrels", "{qrels}", "--verify-skip", "effectiveness"],
     "--qrels gives the judgements a record was measured against, and {manifest} compares none; drop it"),
    (["--verify-skip", "queries"], "--verify-skip queries: a verification skips only sections a run records on "
                                   "request (runs, effectiveness)"),
    (["--builtin-qrels"], "--verify takes every parameter from the manifest; drop --builtin-qrels"),
]


@pytest.mark.parametrize("args, message", VERIFY_REFUSALS, ids=[" ".join(a) for a, _ in VERIFY_REFUSALS])
def test_verify_refuses_what_it_cannot_take_before_the_re_run(measured, tmp_path, capsys, monkeypatch, args, message):
    root, _ = measured
    (tmp_path / "other.qrels").write_text(QRELS + "q2 0 apple.txt 1\n")
    monkeypatch.setattr(cli, "execute", lambda *_: pytest.fail("the re-run started"))
    names = {"qrels": root / "my.qrels", "other": tmp_path / "other.qrels", "manifest": root / "run.json"}
    assert main(["--verify", str(root / "run.json"), *(arg.format(**names) for arg in args)]) == 2
    assert capsys.readouterr().err == f"vandrel: error: {message.format(**names)}\n"


def test_verify_skip_without_verify_is_refused(user, capsys):
    assert main([*RUN, "--verify-skip", "runs"]) == 2
    assert capsys.readouterr().err == f"vandrel: error: {cli.SKIP_WITHOUT_VERIFY}\n"


def test_a_section_that_is_not_computed_again_is_not_counted_as_matched(measured, tmp_path, capsys):
    root, text = measured
    m = json.loads(text)
    assert main(["--verify", str(root / "run.json")]) == 0
    full = capsys.readouterr().out
    m["effectiveness"]["qrels"]["path"] = str(tmp_path / "gone.qrels")
    (tmp_path / "gone.json").write_text(json.dumps(m))
    assert main(["--verify", str(tmp_path / "gone.json"), "--verify-skip", "effectiveness"]) == 0
    partial = capsys.readouterr().out

    def counted(out):
        return int(re.search(r"and all (\d+) recorded values", out).group(1))

    per_query = sum(len(measures) for by_system in m["effectiveness"]["per_query"].values()
                    for measures in by_system.values())
    assert counted(full) - counted(partial) > per_query


def test_a_run_given_relative_paths_verifies_from_any_folder(measured, tmp_path, monkeypatch, capsys):
    """Every input is recorded where it lies, the qrels too: a verification run
    from another folder measures again rather than missing the qrels."""
    root, _ = measured
    monkeypatch.chdir(root)
    out = tmp_path / "relative.json"
    assert main(["--corpus", "corpus", "--queries", "queries.txt", "--qrels", "my.qrels", "--out", str(out)]) == 0
    assert json.loads(out.read_text())["effectiveness"]["qrels"]["path"] == str(root / "my.qrels")
    capsys.readouterr()
    monkeypatch.chdir(tmp_path)
    assert main(["--verify", str(out)]) == 0
    said = capsys.readouterr().out
    assert "verify: OK: all" in said and "not compared" not in said


# ---------------------------------------------------------------------------
# A file that cannot be read as a manifest is bad input, whatever its shape.


def _nested_in_summary(depth):
    # As text: json.dumps itself would overflow on so deep a value.
    fields = '"format": "vandrel-run", "format_version": 1, "parameters": {}, "corpus": {}, "queries": []'
    return "{" + fields + ', "summary": {"x": ' + "[" * depth + "]" * depth + "}}"


UNREADABLE = [
    ("deep", "[" * 200_000 + "]" * 200_000, "is not a vandrel run manifest (nested deeper than 64 levels)"),
    ("deep inside", _nested_in_summary(1500), "is not a vandrel run manifest (nested deeper than 64 levels)"),
    ("long number", '{"format": "vandrel-run", "n": ' + "1" * 5000 + "}",
     "is not a vandrel run manifest (a number too long to read)"),
]


@pytest.mark.parametrize("name, text, message", UNREADABLE, ids=[n for n, _, _ in UNREADABLE])
def test_a_manifest_of_any_shape_that_cannot_be_read_is_bad_input(tmp_path, monkeypatch, capsys, name, text,
                                                                  message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "bad.json").write_text(text)
    assert main(["--verify", "bad.json"]) == 2
    out, err = capsys.readouterr()
    assert out == "" and err == f"vandrel: error: bad.json {message}\n"


def test_nothing_is_claimed_twice_nor_a_folder_taken_for_a_file(tmp_path):
    kind = outputs.Kind("file", "a file", lambda path: False)
    (tmp_path / "d").mkdir()
    with pytest.raises(InputError, match="is a folder: an output needs the name of a file"):
        outputs.claim([outputs.Output(tmp_path / "d", "--out", kind)], {}, force=True)
    # The same file by another spelling is still the same file.
    same = [outputs.Output(tmp_path / "x", "--out", kind), outputs.Output(tmp_path / "d" / ".." / "x", "--runs", kind)]
    with pytest.raises(InputError, match="is where --out writes too"):
        outputs.claim(same, {}, force=True)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["d"]
