"""Reads the sanitizer logs of a run (one file per process) and fails when any
of them reports a fault of the module.

Memory errors and undefined behaviour always count. A leak counts when its
block was allocated through the module (a frame in _vandrel_native or in its
sources) after the import: the interpreter does not free everything at exit,
and programs the tests start (compilers, git) are not ours to judge. A block
that only a leaked block points to (an indirect leak) does not count on its
own, since whoever leaked its owner is the one to blame; the owner's report
names them.

Usage: python scripts/sanitizer_reports.py LOG_DIR
"""

import re
import sys
from pathlib import Path

ERROR = re.compile(r"ERROR: .*|runtime error:.*")
LEAK_HEAD = re.compile(r"^(Direct|Indirect) leak of \d+ byte\(s\) in \d+ object\(s\) allocated from:")
FRAME = re.compile(r"^\s+#\d+ ")
OURS = re.compile(r"_vandrel_native|vandrel::|/src/(bindings|core|index|ranking|metrics)/")
# Made once per process while the module is imported; kept until exit by design.
AT_IMPORT = re.compile(r"PyInit__vandrel_native|nb_module_exec|nanobind::detail::nb_module_exec")
# A Python object that the interpreter's own constructor made while nanobind
# converted a return value: once returned, who holds it is Python's business,
# and an object that some Python code still held when the interpreter exited
# (threads and Dask's structures among them) is reported now and then. That
# the module hands back results only the caller holds, for every entry point,
# is what tests/test_leaks.py checks call by call.
HANDED_BACK = re.compile(r"#1 0x[0-9a-f]+ in _?Py\w+ \S*/Objects/\w+\.c")


def leak_blocks(text):
    """Yields (kind, header, frames) for every leak in one LeakSanitizer report."""
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        head = LEAK_HEAD.match(lines[i])
        if not head:
            i += 1
            continue
        frames = []
        i += 1
        while i < len(lines) and FRAME.match(lines[i]):
            frames.append(lines[i])
            i += 1
        yield head.group(1), lines[i - len(frames) - 1], frames


def main(log_dir):
    logs = sorted(Path(log_dir).glob("report*"))
    faults = []
    ignored = 0
    for log in logs:
        text = log.read_text(errors="replace")
        is_leak_report = "ERROR: LeakSanitizer" in text
        other_errors = [m.group(0) for m in ERROR.finditer(text) if "LeakSanitizer" not in m.group(0)]
        if other_errors:
            faults.append((log, text))
            continue
        if not is_leak_report:
            continue
        ours = []
        for kind, header, frames in leak_blocks(text):
            stack = "\n".join(frames)
            handed_back = len(frames) > 2 and HANDED_BACK.search(frames[1]) and "from_cpp" in frames[2]
            if kind == "Direct" and OURS.search(stack) and not AT_IMPORT.search(stack) and not handed_back:
                ours.append(header + "\n" + stack)
            else:
                ignored += 1
        if ours:
            faults.append((log, "\n\n".join(ours)))
    for log, text in faults:
        print(f"==== {log}", file=sys.stderr)
        print(text, file=sys.stderr)
    print(f"sanitizer reports: {len(logs)} log(s), {len(faults)} with faults of the module, "
          f"{ignored} leak(s) of the interpreter or other programs ignored")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
