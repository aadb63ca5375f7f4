"""A traversal that tests no connection reads the kept per-type connection
lists when it starts from many sources; the same traversal with a
connection test that every connection passes walks each source's
connections. Both must give the same groups in the same order.

The graph has what a list could get wrong: repeated connections to one
target, self-loops, connections of another type between the same nodes,
connections removed after loading, both directions, targets of several
types, and enough sources for the walk to run on the pool."""

import numpy as np
import pandas as pd
import pytest

import ombrix

# A connection test every connection passes (no connection has `absent`).
ALWAYS = {"absent": {"is_null": True}}


def build(sources, seed):
    rng = np.random.default_rng(seed)
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": np.arange(sources), "age": rng.integers(0, 100, sources)}), "S", "id")
    g.add_nodes(pd.DataFrame({"id": np.arange(40) + 10**6}), "T", "id")
    n = sources * 2
    s = rng.integers(0, sources, n)
    to_t = rng.random(n) < 0.7
    to_t[:50] = False
    t = np.where(to_t, rng.integers(0, 40, n) + 10**6, rng.integers(0, sources, n))
    t[:50] = s[:50]  # self-loops
    frame = pd.DataFrame({"s": s, "t": t, "k": np.arange(n)})
    g.add_connections(frame[to_t], "E", "S", "s", "T", "t")
    g.add_connections(frame[~to_t], "E", "S", "s", "S", "t")
    for _ in range(2):  # repeated connections (a load would merge them)
        g.cypher("MATCH (a:S), (b:T) WHERE a.id % 9 = 0 AND b.id = 1000000 + a.id % 40 CREATE (a)-[:E {k: 1}]->(b)")
    g.add_connections(frame[~to_t][::5], "F", "S", "s", "S", "t")
    g.cypher("MATCH ()-[r:E]->() WHERE r.k % 11 = 0 DELETE r")
    return g


def groups(sel):
    return sel.titles(flatten_single_parent=False), sel.ids()


@pytest.mark.parametrize("sources", [300, 20_000])
@pytest.mark.parametrize("direction", ["outgoing", "incoming", None])
@pytest.mark.parametrize("target_type", [None, ["T"]])
def test_listed_and_walked_traversals_agree(sources, direction, target_type):
    g = build(sources, seed=sources)
    base = g.select("S").where({"age": {">": 30}})
    kw = {"direction": direction, "target_type": target_type}
    listed = base.traverse("E", **kw)
    walked = base.traverse("E", where_connection=ALWAYS, **kw)
    assert groups(listed) == groups(walked)
    pd.testing.assert_frame_equal(listed.to_df(), walked.to_df())
    # After a change the lists describe the changed graph.
    g.cypher("MATCH (a:S)-[r:E]->(b) WHERE a.id % 4 = 1 DELETE r")
    base = g.select("S").where({"age": {">": 30}})
    assert groups(base.traverse("E", **kw)) == groups(base.traverse("E", where_connection=ALWAYS, **kw))
