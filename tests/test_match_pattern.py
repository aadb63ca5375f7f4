"""match_pattern() over loaded graphs: binding dicts, limits and errors."""

import pandas as pd
import pytest

import ombrix

nx = pytest.importorskip("networkx")


@pytest.fixture(scope="module")
def graph():
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"pid": [1, 2, 3, 4], "name": ["Ann", "Bob", "Cid", "Dee"],
                              "age": [31, 42, 27, 65]}), "Person", "pid", "name")
    g.add_nodes(pd.DataFrame({"cid": [10], "name": ["Acme"]}), "Company", "cid", "name")
    g.add_connections(pd.DataFrame({"s": [1, 2, 3], "t": [2, 3, 4], "since": [2020, 2021, 2022]}),
                      "KNOWS", "Person", "s", "Person", "t", columns=["since"])
    g.add_connections(pd.DataFrame({"s": [4], "t": [10]}), "WORKS_AT", "Person", "s", "Company", "t")
    return g


def test_node_and_edge_bindings(graph):
    out = graph.match_pattern("(a:Person {name: 'Ann'})-[r:KNOWS]->(b:Person)")
    assert len(out) == 1
    m = out[0]
    assert list(m) == ["a", "r", "b"]
    assert m["a"] == {"type": "Person", "title": "Ann", "id": 1, "properties": {"age": 31}}
    assert list(m["r"]) == ["source_idx", "target_idx", "edge_index", "connection_type", "properties"]
    assert m["r"]["connection_type"] == "KNOWS" and m["r"]["properties"] == {"since": 2020}
    assert m["b"]["title"] == "Bob"


def test_variable_length_paths(graph):
    out = graph.match_pattern("(a:Person {name: 'Ann'})-[p:KNOWS*1..3]->(b:Person)")
    assert sorted(m["b"]["title"] for m in out) == ["Bob", "Cid", "Dee"]
    longest = max(out, key=lambda m: m["p"]["hops"])["p"]
    assert list(longest) == ["source_idx", "target_idx", "hops", "path"]
    assert longest["hops"] == 3 and len(longest["path"]) == 3
    assert all(set(step) == {"node_idx", "connection_type"} for step in longest["path"])
    assert graph.match_pattern("(a:Person)-[:KNOWS]->()-[:WORKS_AT]->(c:Company)")[0]["c"]["title"] == "Acme"


@pytest.mark.parametrize("max_matches, expected", [(None, 4), (2, 2), (0, 0), (10, 4)])
def test_max_matches(graph, max_matches, expected):
    assert len(graph.match_pattern("(p:Person)", max_matches=max_matches)) == expected


@pytest.mark.parametrize("args, exc, text", [
    (("(a:Person",), ValueError, "Pattern syntax error: "),
    (("(a)-->(b)",), ValueError, "Pattern syntax error: "),
    ((5,), TypeError, "argument 'pattern'"),
    (("(p)", -1), OverflowError, ""),
    (("(p)", "x"), TypeError, "argument 'max_matches'"),
])
def test_argument_and_syntax_errors(graph, args, exc, text):
    with pytest.raises(exc) as info:
        graph.match_pattern(*args)
    assert str(info.value).startswith(text)


def test_nothing_matches(graph):
    assert graph.match_pattern("(p:Person {name: 'Nobody'})") == []
    assert graph.match_pattern("(c:Company)-[:KNOWS]->(p)") == []


def test_karate_club_pairs_match_networkx():
    karate = nx.karate_club_graph()
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": list(karate.nodes)}), "Member", "id")
    edges = nx.to_pandas_edgelist(karate)
    g.add_connections(edges[["source", "target"]], "KNOWS", "Member", "source", "Member", "target")
    pairs = {(m["a"]["id"], m["b"]["id"]) for m in g.match_pattern("(a:Member)-[:KNOWS]->(b:Member)")}
    assert pairs == {(int(s), int(t)) for s, t in zip(edges["source"], edges["target"])}
