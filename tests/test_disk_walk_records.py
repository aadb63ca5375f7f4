"""A walk over every node of a disk graph holds a bounded number of node
and edge records at once.

A disk graph builds a record for each node or edge a read asks for; reads
that walk the whole graph free each one as they move on. The count of
records alive at once comes from the test-only module, whose own graph
class (disk_graph) the walks run on; the answers are checked against pandas.
"""

import numpy as np
import pandas as pd
import pytest

t = pytest.importorskip("_ombrix_testing")

N = 3000
# Far fewer than the nodes walked: a walk that keeps its records fails it.
BOUND = 64


@pytest.fixture(scope="module")
def frames():
    ids = np.arange(N)
    nodes = pd.DataFrame({"id": ids, "name": [f"n{i}" for i in ids], "x": ids % 97})
    conns = pd.DataFrame({"s": ids, "t": (ids * 7 + 1) % N, "w": ids % 13})
    return nodes, conns


@pytest.fixture(scope="module")
def graph(frames, tmp_path_factory):
    nodes, conns = frames
    g = t.disk_graph(str(tmp_path_factory.mktemp("walk") / "g"))
    g.add_nodes(nodes, "P", "id", node_title_field="name")
    g.add_connections(conns, "K", "P", "s", "P", "t", columns=["w"])
    return g


def peak_records(run):
    t.reset_disk_records_held_peak()
    base = t.disk_records_held()
    out = run()
    return out, t.disk_records_held_peak() - base


def test_loading_connections_by_id_holds_few_records(frames, tmp_path):
    nodes, conns = frames
    g = t.disk_graph(str(tmp_path / "g"))
    g.add_nodes(nodes, "P", "id", node_title_field="name")
    # The endpoints are found through the type's id index, built by a walk.
    _, peak = peak_records(lambda: g.add_connections(conns, "K", "P", "s", "P", "t"))
    assert peak < BOUND
    assert g.cypher("MATCH ()-[k:K]->() RETURN count(k) AS c").to_list() == [{"c": N}]


@pytest.mark.parametrize(
    "read, expected",
    [
        pytest.param(
            lambda g: sorted((r["i"], r["x"]) for r in g.cypher("MATCH (n:P) WHERE n.x > 90 RETURN n.id AS i, n.x AS x").to_list()),
            lambda n, c: sorted(zip(n.id[n.x > 90].tolist(), n.x[n.x > 90].tolist())),
            id="cypher-where-return-properties",
        ),
        pytest.param(
            lambda g: sorted(r["n"]["id"] for r in g.cypher("MATCH (n:P) RETURN n").to_list()),
            lambda n, c: n.id.tolist(),
            id="cypher-return-nodes",
        ),
        pytest.param(
            lambda g: sorted(r["w"] for r in g.cypher("MATCH ()-[k:K]->() RETURN k.w AS w").to_list()),
            lambda n, c: sorted(c.w.tolist()),
            id="cypher-return-connection-property",
        ),
        pytest.param(lambda g: sorted(g.select("P").ids()), lambda n, c: n.id.tolist(), id="fluent-ids"),
        pytest.param(
            lambda g: sorted(g.select("P").traverse("K", direction="outgoing").ids()),
            lambda n, c: sorted(c.t.tolist()),
            id="fluent-traverse",
        ),
        pytest.param(
            lambda g: g.select("P").where({"x": {">": 90}}).len(), lambda n, c: int((n.x > 90).sum()), id="fluent-where"
        ),
        pytest.param(
            lambda g: g.select("P").where({"id": {"in": list(range(0, 2 * N, 3))}}).len(),
            lambda n, c: int((n.id % 3 == 0).sum()),
            id="fluent-where-id-in",
        ),
    ],
)
def test_a_walk_over_every_node_holds_few_records(graph, frames, read, expected):
    out, peak = peak_records(lambda: read(graph))
    assert out == expected(*frames)
    assert peak < BOUND
