"""Evaluation runs of a ranking pipeline through the `_vandrel_native` evaluator.

`python -m vandrel` (or the `vandrel` command) fits a corpus as TF-IDF, scores,
ranks and diagnoses a set of queries, compares the reduction policies, and
writes a run manifest that `vandrel --verify` reproduces bit for bit.
"""

import time

__version__ = "0.2.0"

#: When the package began to load: a run's start-up counts from here, so that
#: it holds the imports of NumPy, the native module and scikit-learn.
LOADED_AT = time.perf_counter()
