"""One property name read over nodes of several types: each type maps the
name on its own (its id field, or a stored property of that name; `name`
reads the title whatever is stored under it), so a projection or a grouping key that resolves the name once
per type must still read each node by its own type's mapping. Enough rows
for the projection to run in ranges on the worker pool; memory, mapped and
disk graphs; some nodes deleted; checked against a plain-Python model."""

import collections

import pandas as pd
import pytest

from test_cypher_fusions import make_graph
from test_cypher_optimizer import rows_of, sort_key

N = 900


def frames():
    # A: id field pid, title name. B: id field code, title label, and
    # stored properties called pid (an Int apart from every A's id, or
    # nothing) and name.
    a = pd.DataFrame({"pid": range(N), "name": [f"a{i % 37}" for i in range(N)]})
    b = pd.DataFrame({"code": range(10_000, 10_000 + N), "label": [f"b{i % 11}" for i in range(N)],
                      "pid": pd.array([-3 * i if i % 4 else None for i in range(N)], dtype="Int64"),
                      "name": [f"a{i % 37}" if i % 5 else None for i in range(N)]})
    links = pd.DataFrame({"s": range(N), "t": [10_000 + (i * 7) % N for i in range(N)]})
    return a, b, links


def gone(i):
    return i % 13 == 5


@pytest.fixture(scope="module", params=["memory", "mapped", "disk"])
def graph(request, tmp_path_factory):
    a, b, links = frames()
    g = make_graph(request.param, tmp_path_factory)()
    g.add_nodes(a, "A", "pid", "name")
    g.add_nodes(b, "B", "code", "label")
    g.add_connections(links, "R", "A", "s", "B", "t")
    g.add_connections(links.rename(columns={"s": "t", "t": "s"}), "R", "B", "s", "A", "t")
    g.cypher("MATCH (n:A) WHERE n.pid % 13 = 5 DETACH DELETE n")
    g.cypher("MATCH (n:B) WHERE (n.code - 10000) % 13 = 5 DETACH DELETE n")
    return g


def model():
    """Per live node: (type, pid, name, code) as each type maps the names."""
    a, b, links = frames()
    nodes = {}
    for r in a.itertuples():
        if not gone(r.pid):
            nodes[("A", r.pid)] = {"pid": r.pid, "name": r.name, "code": None}
    for r in b.itertuples():
        if not gone(r.code - 10_000):
            nodes[("B", r.code)] = {"pid": None if pd.isna(r.pid) else int(r.pid), "name": r.label, "code": r.code}
    pairs = [(("A", s), ("B", t)) for s, t in zip(links.s, links.t)]
    pairs += [(("B", t), ("A", s)) for s, t in zip(links.s, links.t)]
    return nodes, [(x, y) for x, y in pairs if x in nodes and y in nodes]


def bag(rows):
    return sorted(rows, key=sort_key)


SETTINGS = ({}, {"disable_optimizer": True}, {"streaming": False})


def test_projected_names_follow_each_nodes_type(graph):
    nodes, _ = model()
    want = bag([(v["pid"], v["name"], v["code"]) for v in nodes.values()])
    for kwargs in SETTINGS:
        got = rows_of(graph.cypher("MATCH (n) RETURN n.pid AS pid, n.name AS name, n.code AS code", **kwargs))
        assert bag(got) == want, kwargs


def test_projection_over_connections_reads_both_ends_by_their_types(graph):
    nodes, pairs = model()
    want = bag([(nodes[x]["pid"], nodes[y]["name"]) for x, y in pairs])
    for kwargs in SETTINGS:
        got = rows_of(graph.cypher("MATCH (x)-[:R]->(y) RETURN x.pid AS pid, y.name AS name", **kwargs))
        assert bag(got) == want, kwargs


@pytest.mark.parametrize("key", ["name", "pid"])
def test_grouped_far_end_key_follows_each_nodes_type(graph, key):
    nodes, pairs = model()
    want = bag(collections.Counter(nodes[y][key] for _, y in pairs).items())
    for kwargs in SETTINGS:
        got = rows_of(graph.cypher(f"MATCH (x)-[:R]->(y) RETURN y.{key} AS k, count(*) AS c", **kwargs))
        assert bag(got) == want, kwargs


@pytest.mark.xfail(strict=True, reason="a node's integer id and an equal stored integer make two groups")
def test_an_id_and_an_equal_stored_integer_group_together():
    import ombrix

    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"pid": [3], "name": ["a"]}), "A", "pid", "name")
    g.add_nodes(pd.DataFrame({"code": [7], "label": ["b"], "pid": [3]}), "B", "code", "label")
    assert rows_of(g.cypher("MATCH (n) RETURN n.pid AS k, count(*) AS c", disable_optimizer=True)) == [(3, 2)]
