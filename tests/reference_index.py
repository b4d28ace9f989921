"""A plain Python corpus index: row norms, postings and both traversals.

Written the obvious way: a list of postings per term, and for term-at-a-time
scoring under the compensated policies one full accumulator per document of
the corpus. The native index must give the same bits.
"""

from reference_reduction import NAIVE, accumulator, l2_norm, sparse_dot


class ReferenceIndex:
    def __init__(self, indptr, indices, values, n_docs, n_terms, policy):
        self.n_docs = n_docs
        self.n_terms = n_terms
        self.policy = policy
        self.rows = []
        for d in range(n_docs):
            lo, hi = int(indptr[d]), int(indptr[d + 1])
            self.rows.append(([int(t) for t in indices[lo:hi]], [float(v) for v in values[lo:hi]]))
        self.norms = [l2_norm(vals, policy) for _, vals in self.rows]
        self.postings = [[] for _ in range(n_terms)]
        for d, (terms, vals) in enumerate(self.rows):
            for t, w in zip(terms, vals):
                self.postings[t].append((d, w))

    def df(self, term):
        return len(self.postings[term])

    def _query(self, q_indices, q_values):
        q_indices = [int(t) for t in q_indices]
        q_values = [float(v) for v in q_values]
        return q_indices, q_values, l2_norm(q_values, self.policy)

    def daat(self, q_indices, q_values):
        q_indices, q_values, qnorm = self._query(q_indices, q_values)
        result = [0.0] * self.n_docs
        if qnorm == 0.0 or not q_indices:
            return result
        for d, (terms, vals) in enumerate(self.rows):
            if self.norms[d] == 0.0:
                result[d] = 0.0
            else:
                dot = sparse_dot(q_indices, q_values, terms, vals, self.policy)
                result[d] = dot / (self.norms[d] * qnorm)
        return result

    def taat(self, q_indices, q_values):
        q_indices, q_values, qnorm = self._query(q_indices, q_values)
        result = [0.0] * self.n_docs
        if not q_indices or qnorm == 0.0:
            return result
        acc = [0.0] * self.n_docs
        touched = []
        if self.policy == NAIVE:
            for t, q in zip(q_indices, q_values):
                for d, w in self.postings[t]:
                    if acc[d] == 0.0:
                        touched.append(d)
                    acc[d] = w * q + acc[d]
        else:
            accs = [accumulator(self.policy) for _ in range(self.n_docs)]
            seen = [False] * self.n_docs
            for t, q in zip(q_indices, q_values):
                for d, w in self.postings[t]:
                    if not seen[d]:
                        seen[d] = True
                        touched.append(d)
                    accs[d].add(q * w)
            for d in touched:
                acc[d] = accs[d].result()
        for d in touched:
            result[d] = 0.0 if self.norms[d] == 0.0 else acc[d] / (self.norms[d] * qnorm)
        return result


def shares_term(ref, d, q_indices):
    return not set(ref.rows[d][0]).isdisjoint(int(t) for t in q_indices)
