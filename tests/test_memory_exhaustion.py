"""Requests that cannot be met raise MemoryError, the process lives on, and the
objects built before answer exactly as they did.

The requests run in a subprocess whose address space is limited to a little
more than it already uses (RLIMIT_AS), so every large allocation fails there
while the interpreter keeps enough room to raise and to go on. Large blocks are
mapped and unmapped one by one there (a fixed mmap threshold), so that a block
freed by an earlier call cannot meet a later request from memory still mapped.
"""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

SCRIPT = textwrap.dedent(
    r"""
    import resource
    import sys
    import numpy as np
    import _vandrel_native as vn

    sys.path.append(sys.argv[1])  # tests/, for the shared array makers
    from support import f64, i32, i64

    HARD = resource.getrlimit(resource.RLIMIT_AS)[1]


    def vm_size():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))


    def raised_under_limit(call, headroom=2 << 20):
        resource.setrlimit(resource.RLIMIT_AS, (vm_size() + headroom, HARD))
        try:
            call()
        except Exception as e:
            return type(e)
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (HARD, HARD))
        return None


    def fails_for_memory(call, headroom=2 << 20):
        return raised_under_limit(call, headroom) is MemoryError


    # Small objects and what they answer before memory runs out.
    small_index = vn.NativeIndex(i64([0, 2, 3]), i32([0, 2, 1]), f64([3.0, 4.0, 2.0]), 2, 3, 3)
    small_ranker = vn.NativeRanker(i32([5, 9, 0]), i32([2, 0, 1]), i32([0]), 1)
    small_query = (i32([0, 2]), f64([1.0, 1.0]))

    def small_answers():
        return (small_index.score(*small_query, 0).tobytes(), small_index.score(*small_query, 1).tobytes(),
                small_index.norms.tobytes(), small_ranker.rank(f64([1.0, 1.0, 0.0])).tobytes(),
                small_ranker.top_k(f64([1.0, 1.0, 0.0]), 2).tobytes(),
                vn.kendall_fks(i32([1, 2, 3]), i32([3, 2, 1])), vn.compare_top_k(i32([1, 2]), i32([2, 1]), 2))

    before = small_answers()

    # Big ones: a million documents, one term each.
    n = 1 << 20
    rng = np.random.default_rng(0)
    corpus = (i64(np.arange(n + 1)), i32(np.arange(n) % 16), f64(rng.random(n) + 0.5), n, 16, 3)
    big_index = vn.NativeIndex(*corpus)
    fresh_index = vn.NativeIndex(*corpus)  # its scratch is still unsized
    query = (i32([1, 3, 8]), f64([1.0, 2.0, 0.5]))
    want_taat, want_daat = big_index.score(*query, 0).tobytes(), big_index.score(*query, 1).tobytes()
    scores = f64(np.round(rng.random(n), 3))
    ids = i32(rng.permutation(n))
    big_ranker = vn.NativeRanker(i32([]), ids, i32([]), 0)
    fresh_ranker = vn.NativeRanker(i32([]), ids, i32([]), 0)  # its key buffer is still empty
    want_rank = big_ranker.rank(scores).tobytes()
    want_top = big_ranker.top_k(scores, 1000).tobytes()
    distinct = f64(np.arange(n, 0, -1))
    ints = i64(np.arange(n))  # converted to float64 or int32 on the way in

    requests = {
        # 2**31 - 1 terms need 16 GB of postings pointers.
        "index of 2**31 - 1 terms": lambda: vn.NativeIndex(i64([0]), i32([]), f64([]), 0, 2**31 - 1, 0),
        "score, taat": lambda: big_index.score(*query, 0),
        "score, daat": lambda: big_index.score(*query, 1),
        "rank": lambda: big_ranker.rank(scores, 1),
        "top_k": lambda: big_ranker.top_k(scores, n // 2, 2),
        "rank, key buffer": lambda: fresh_ranker.rank(scores, 4),
        "sorted_scores_desc": lambda: vn.sorted_scores_desc(scores),
        "tie_chains": lambda: vn.tie_chains(distinct, 0.0),
        "tie_cliques": lambda: vn.tie_cliques(distinct, 0.0),
        "chain_inflation_ratio": lambda: vn.chain_inflation_ratio(distinct, 0.0),
        "inversion_count": lambda: vn.inversion_count(ids),
        "kendall_tau_distance": lambda: vn.kendall_tau_distance(ids, ids),
        "kendall_fks": lambda: vn.kendall_fks(ids, ids),
        "compare_top_k": lambda: vn.compare_top_k(ids, ids, n),
        "top_k_disagreement": lambda: vn.top_k_disagreement(ids, ids),
        "jaccard_distance": lambda: vn.jaccard_distance(ids, ids),
        "converting reduce_sum's values": lambda: vn.reduce_sum(ints, 0),
        "converting inversion_count's sequence": lambda: vn.inversion_count(ints),
    }
    for name, request in requests.items():
        assert fails_for_memory(request), name

    # A malformed matrix is refused as malformed, even where the term table its
    # claimed term count needs cannot be had.
    unsorted_row = (i64([0, 2]), i32([1, 0]), f64([1.0, 1.0]), 1, 2**31 - 1, 0)
    assert raised_under_limit(lambda: vn.NativeIndex(*unsorted_row)) is ValueError

    # Room for the result but not for the term-at-a-time scratch: the scratch
    # must stay as it was, and the next call must build it afresh.
    assert fails_for_memory(lambda: fresh_index.score(*query, 0), headroom=(8 << 20) + (2 << 20))

    assert small_answers() == before
    assert big_index.score(*query, 0).tobytes() == want_taat
    assert big_index.score(*query, 1).tobytes() == want_daat
    assert fresh_index.score(*query, 0).tobytes() == want_taat
    assert big_ranker.rank(scores).tobytes() == want_rank
    assert fresh_ranker.rank(scores).tobytes() == want_rank
    assert fresh_ranker.top_k(scores, 1000, 2).tobytes() == want_top
    print(len(requests) + 1)
    """
)


@pytest.mark.address_space_limit
def test_requests_beyond_the_limit_raise_memory_error():
    env = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.mmap_threshold=131072")
    done = subprocess.run([sys.executable, "-c", SCRIPT, str(Path(__file__).resolve().parent)], capture_output=True,
                          text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["19"]
