"""add_connections in data mode: endpoints, placeholders, conflict modes, results."""

import collections
import datetime
import warnings

import pandas as pd
import pytest

import ombrix

T = pytest.importorskip("_ombrix_testing")

STORAGES = [None, "mapped"]


def people(storage=None, ids=(1, 2)):
    g = T.connections_new_graph(storage)
    g.add_nodes(pd.DataFrame({"id": list(ids), "name": [f"p{i}" for i in ids]}), "Person", "id",
                node_title_field="name")
    return g


def knows(g, rows, columns=("src", "dst", "w", "tag"), **kwargs):
    frame = pd.DataFrame(rows, columns=list(columns))
    kwargs.setdefault("columns", [c for c in columns if c not in ("src", "dst")])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return g.add_connections(frame, "KNOWS", "Person", "src", "Person", "dst", **kwargs)


def edges(g, type_="KNOWS"):
    return [(s, t, props) for s, t, ty, props in T.connections_edges(g) if ty == type_]


@pytest.mark.parametrize("storage", STORAGES)
def test_karate_club_matches_networkx(storage):
    nx = pytest.importorskip("networkx")
    club = nx.karate_club_graph()
    g = T.connections_new_graph(storage)
    members = pd.DataFrame({"id": list(club.nodes),
                            "club": [club.nodes[n]["club"] for n in club.nodes]})
    g.add_nodes(members, "Member", "id")
    friendships = nx.to_pandas_edgelist(club)
    result = g.add_connections(friendships, "FRIEND", "Member", "source", "Member", "target",
                               columns=["weight"])

    assert result["connections_created"] == club.number_of_edges()
    assert result["stubs_vivified"] == 0
    assert g.shape == (club.number_of_nodes(), club.number_of_edges())
    degree = collections.Counter()
    weights = {}
    for s, t, props in edges(g, "FRIEND"):
        degree[s] += 1
        degree[t] += 1
        weights[frozenset((s, t))] = props["weight"]
    assert dict(degree) == dict(club.degree())
    assert weights == {frozenset((s, t)): w for s, t, w in club.edges(data="weight")}


# A row meeting a connection of the same pair and type, either one already in
# the graph or an earlier row of the same load (the type then being new to
# the graph): the mode decides the same way in both places.
MODE_CASES = [
    # mode, incoming weight, properties after, created by the row
    ("update", 3, {"w": 3, "tag": "a"}, 1),
    ("replace", 3, {"w": 3}, 1),
    ("skip", 3, {"w": 2, "tag": "a"}, 0),
    ("preserve", 3, {"w": 2, "tag": "a"}, 1),
    ("sum", 3, {"w": 5, "tag": "a"}, 1),
    ("sum", 0.5, {"w": 2.5, "tag": "a"}, 1),
]


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("earlier", ["in the graph", "in the same load"])
@pytest.mark.parametrize("mode,incoming,after,created", MODE_CASES)
def test_conflict_modes_on_one_pair(storage, earlier, mode, incoming, after, created):
    g = people(storage)
    if earlier == "in the graph":
        knows(g, [(1, 2, 2, "a")])
        result = knows(g, [(1, 2, incoming, None)], conflict_handling=mode)
    else:
        result = knows(g, [(1, 2, 2, "a"), (1, 2, incoming, None)], conflict_handling=mode)
        created += 1
    assert result["connections_created"] == created
    assert result["connections_skipped"] == 0
    [(s, t, props)] = edges(g)
    assert (s, t) == (1, 2)
    assert props == after
    assert type(props["w"]) is type(after["w"])


def test_result_dict_and_skipped_rows_warning():
    g = people()
    frame = pd.DataFrame({"src": [1, None, 2], "dst": [2, 1, 1]})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = g.add_connections(frame, "KNOWS", "Person", "src", "Person", "dst")
    assert list(result) == ["operation", "timestamp", "connections_created", "connections_skipped",
                            "stubs_vivified", "property_fields_tracked", "processing_time_ms",
                            "errors", "has_errors"]
    assert result["operation"] == "add_connections"
    assert (result["connections_created"], result["connections_skipped"], result["stubs_vivified"],
            result["property_fields_tracked"]) == (2, 1, 0, 0)
    assert result["errors"] == ["Skipped 1 rows: null values in source ID field 'src'"]
    assert result["has_errors"] is True
    datetime.datetime.fromisoformat(result["timestamp"])
    assert [str(w.message) for w in caught if w.category is UserWarning][0].startswith(
        "add_connections('KNOWS'): 1 of 3 rows skipped.")
    stored = g.last_report()
    assert stored["operation"] == "add_connections" and "stubs_vivified" not in stored


@pytest.mark.parametrize("storage", STORAGES)
def test_missing_endpoint_becomes_placeholder(storage):
    g = people(storage, ids=(1,))
    frame = pd.DataFrame({"src": [1, 1, 1], "dst": ["acme", "acme", "initech"]})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = g.add_connections(frame, "WORKS_AT", "Person", "src", "Company", "dst")
    assert result["stubs_vivified"] == 2
    assert result["connections_created"] == 3  # a merged row counts too
    assert sorted((s, t) for s, t, _ in edges(g, "WORKS_AT")) == [(1, "acme"), (1, "initech")]
    assert "errors" not in result and result["has_errors"] is False
    assert T.connections_nodes(g, "Company") == {
        "acme": ("acme", {"_provisional": True}),
        "initech": ("initech", {"_provisional": True}),
    }
    assert [str(w.message) for w in caught if w.category is UserWarning] == [
        "add_connections('WORKS_AT'): 2 stub node(s) vivified for missing endpoints \u2014 "
        "call purge_provisional() to drop any left unpromoted."]
    # A promoted placeholder stays; the rest goes with its connections.
    g.add_nodes(pd.DataFrame({"id": ["acme"], "name": ["Acme"]}), "Company", "id", node_title_field="name")
    assert g.purge_provisional() == {"nodes_purged": 1, "edges_removed": 1}
    assert sorted((s, t) for s, t, _ in edges(g, "WORKS_AT")) == [(1, "acme")]
    assert sorted(T.connections_nodes(g, "Company")) == ["acme"]
    assert g.purge_provisional() == {"nodes_purged": 0, "edges_removed": 0}


def test_titles_come_only_from_applied_rows():
    g = people(ids=(1, 2, 3))
    knows(g, [(1, 2)], columns=("src", "dst"))
    frame = pd.DataFrame({"src": [1, 1], "dst": [2, 3], "d": ["dropped", "kept"]})
    g.add_connections(frame, "KNOWS", "Person", "src", "Person", "dst", target_title_field="d",
                      conflict_handling="skip")
    titles = {i: title for i, (title, _) in T.connections_nodes(g, "Person").items()}
    assert titles == {1: "p1", 2: "p2", 3: "kept"}


@pytest.mark.parametrize("kwargs,props", [
    ({}, {}),
    ({"columns": ["weight"]}, {"weight": 1.5}),
    ({"column_types": {"weight": "float"}}, {"weight": 1.5}),
    ({"columns": ["weight", "note"], "skip_columns": ["note"]}, {"weight": 1.5}),
])
def test_property_columns_are_chosen_explicitly(kwargs, props):
    g = people()
    frame = pd.DataFrame({"src": [1], "dst": [2], "weight": [1.5], "note": ["n"]})
    g.add_connections(frame, "KNOWS", "Person", "src", "Person", "dst", **kwargs)
    assert [p for _, _, p in edges(g)] == [props]


def test_validity_columns_replace_the_types_entry():
    g = people()
    frame = pd.DataFrame({"src": [1], "dst": [2], "a": ["2020-01-01"], "b": ["2021-01-01"],
                          "c": ["2022-01-01"], "d": ["2023-01-01"]})
    load = lambda types: g.add_connections(frame, "KNOWS", "Person", "src", "Person", "dst",
                                           column_types=types)
    load({"a": "validFrom", "b": "validTo"})
    assert T.connections_temporal(g) == {"KNOWS": [("a", "b")]}
    load({"c": "validFrom", "d": "validTo"})
    assert T.connections_temporal(g) == {"KNOWS": [("c", "d")]}
    [(_, _, _, kinds)] = T.connections_edges(g, kinds=True)
    assert kinds == {"a": "DateTime", "b": "DateTime", "c": "DateTime", "d": "DateTime"}

    with pytest.raises(ValueError):
        load({"c": "validFrom"})
    assert T.connections_temporal(g) == {"KNOWS": [("c", "d")]}


FRAME = pd.DataFrame({"src": [1], "dst": [2]})


@pytest.mark.parametrize("kwargs,exc,message", [
    ({"query": "MATCH (n) RETURN n"}, ValueError,
     "Cannot specify both 'data' and 'query'. Use one or the other."),
    ({"extra_properties": {"k": 1}}, ValueError,
     "extra_properties is only supported with query mode, not data mode."),
    ({"data": None}, ValueError,
     "Must specify either 'data' (DataFrame) or 'query' (Cypher query string)."),
    ({"data": None, "query": "MATCH (n) RETURN n", "columns": ["w"]}, ValueError,
     "'columns' is only supported with data mode, not query mode."),
    ({"data": None, "query": "MATCH (n) RETURN n", "skip_columns": ["w"]}, ValueError,
     "'skip_columns' is only supported with data mode, not query mode."),
    ({"data": None, "query": "MATCH (n) RETURN n", "column_types": {"w": "int"}}, ValueError,
     "'column_types' is only supported with data mode, not query mode."),
    ({"conflict_handling": "Update"}, ombrix.ArgumentError,
     "Invalid argument: Unknown conflict handling mode: 'Update'. Valid options: 'update' (default), "
     "'replace', 'skip', 'preserve', 'sum'"),
    ({"source_id_field": "from"}, ombrix.ArgumentError,
     "Invalid argument: Source ID column 'from' not found in DataFrame. Available columns: [dst]"),
    ({"connection_type": 7}, TypeError, "argument 'connection_type': 'int' object is not an instance of 'str'"),
])
def test_refusals_change_nothing(kwargs, exc, message):
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2]}), "Person", "id")
    args = {"data": FRAME, "connection_type": "KNOWS", "source_type": "Person",
            "source_id_field": "src", "target_type": "Person", "target_id_field": "dst"}
    args.update(kwargs)
    before = g.operation_index()
    with pytest.raises(exc) as info:
        g.add_connections(**args)
    assert str(info.value) == message
    assert g.shape == (2, 0)
    assert g.operation_index() == before


@pytest.fixture
def shops():
    frame = pd.DataFrame({
        "id": list(range(1, 13)),
        "name": [f"s{i}" for i in range(1, 13)],
        "zip": ["0150", "0150", "5003", "0150", "5003", "9008", "7010", "5003", "0150", "9008", "3011", None],
    })
    g = ombrix.KnowledgeGraph()
    g.add_nodes(frame, "Shop", "id", node_title_field="name")
    return g, frame


def test_query_mode_makes_the_connections_of_a_self_merge(shops):
    g, frame = shops
    pairs = frame.merge(frame, on="zip", suffixes=("_a", "_b"))
    pairs = pairs[pairs.id_a < pairs.id_b]
    expected = sorted(zip(pairs.id_a, pairs.id_b, pairs.zip))
    result = g.add_connections(
        None, "SAME_ZIP", "Shop", "a", "Shop", "b",
        query="MATCH (a:Shop), (b:Shop) WHERE a.zip = b.zip AND a.id < b.id RETURN a, b, a.zip AS zip",
        extra_properties={"hc_rank": 1})
    assert result["connections_created"] == len(expected)
    got = g.cypher("MATCH (a:Shop)-[r:SAME_ZIP]->(b:Shop) RETURN a.id AS a, b.id AS b, r.zip AS zip, "
                   "r.hc_rank AS rank").to_list()
    assert sorted((r["a"], r["b"], r["zip"]) for r in got) == expected
    assert {r["rank"] for r in got} == {1}


def test_query_mode_with_no_rows_still_reports(shops):
    g, _ = shops
    before = g.operation_index()
    result = g.add_connections(None, "NONE", "Shop", "a", "Shop", "b",
                               query="MATCH (a:Shop), (b:Shop) WHERE a.zip = 'x' RETURN a, b")
    assert result["connections_created"] == 0
    assert g.operation_index() == before + 1


@pytest.mark.parametrize("query, extra, exc, message", [
    ("MATCH (a:Shop) DETACH DELETE a", None, ValueError,
     "The 'query' parameter must be a read-only query (MATCH...RETURN). CREATE/SET/DELETE/MERGE are not "
     "allowed here."),
    ("MATCH (a:Shop RETURN a", None, ombrix.ArgumentError, "Invalid argument: Cypher syntax error in query: "),
    ("MATCH (a:Shop) RETURN a, range(1, 3, 0) AS b", None, ombrix.CypherExecutionError,
     "Cypher execution error: Cypher execution error in add_connections query: range() step must not be zero"),
    ("MATCH (a:Shop), (b:Shop) RETURN a, b", {"hc_rank": None}, ombrix.ArgumentError,
     "Invalid argument: Failed to add extra_property 'hc_rank': Cannot add a constant column with Null value"),
])
def test_query_mode_refusals_change_nothing(shops, query, extra, exc, message):
    g, _ = shops
    before = g.operation_index()
    with pytest.raises(exc) as info:
        g.add_connections(None, "R", "Shop", "a", "Shop", "b", query=query, extra_properties=extra)
    assert str(info.value).startswith(message)
    assert g.shape == (12, 0)
    assert g.operation_index() == before


def test_read_only_graph_refuses_and_changes_nothing():
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1]}), "Person", "id")
    g.read_only(True)
    before = g.operation_index()
    with pytest.raises(ombrix.ArgumentError) as info:
        g.add_connections(pd.DataFrame({"src": [1], "dst": [9]}), "KNOWS", "Person", "src",
                          "Person", "dst")
    assert str(info.value) == (
        "Invalid argument: add_connections: the graph is in read-only mode, so methods that change "
        "graph data are disabled. Use ob.read_only(False) to re-enable mutations.")
    assert g.shape == (1, 0)  # no placeholder either
    assert g.operation_index() == before


# ---- a new type's rows made at once against the row-by-row rule ----
# A type the graph has never seen, whose rows join distinct pairs, is loaded
# in one step (split over threads for large frames). The same frame loaded
# into a graph that already knows the type (from an empty load) takes the
# row-by-row rule; both graphs must end alike: the same connection slots in
# the same order, the same neighbour order per node, titles, placeholders
# and report.

def _bulk_frame(n, seed, *, nan_every=0, dup=False, self_loops=False, missing=False, null_ids=False):
    import numpy as np
    rng = np.random.default_rng(seed)
    src = rng.integers(0, 300, n)
    dst = (src + 1 + rng.integers(0, 299, n)) % 300
    if self_loops:
        dst[::7] = src[::7]
    # Distinct pairs unless asked otherwise: keep each pair's first row.
    pairs = pd.DataFrame({"src": src, "dst": dst})
    if not dup:
        pairs = pairs.drop_duplicates().reset_index(drop=True)
    m = len(pairs)
    weight = rng.random(m)
    if nan_every:
        weight[::nan_every] = np.nan
    frame = pd.DataFrame({"src": pairs["src"].astype(object), "dst": pairs["dst"].astype(object),
                          "w": weight, "tag": [f"t{i % 5}" for i in range(m)],
                          "st": [f"s{i}" for i in range(m)]})
    if missing:
        frame.loc[frame.index[::11], "dst"] = 1000 + frame.index[::11] % 13
    if null_ids:
        frame.loc[frame.index[::17], "src"] = None
        frame.loc[frame.index[5::19], "dst"] = None
    if not missing and not null_ids:
        frame["src"] = frame["src"].astype("int64")
        frame["dst"] = frame["dst"].astype("int64")
    return frame


BULK_CASES = [
    ("small", dict(n=40, seed=1), {}),
    ("many rows, null weights", dict(n=30000, seed=2, nan_every=3), {}),
    ("repeated pairs", dict(n=30000, seed=3, dup=True), dict(conflict_handling="sum")),
    ("self loops and titles", dict(n=20000, seed=4, self_loops=True), dict(source_title_field="st")),
    ("placeholders", dict(n=20000, seed=5, missing=True), {}),
    ("null ids", dict(n=20000, seed=6, null_ids=True), dict(target_title_field="tag")),
]


def _bulk_graph(storage, pre_delete):
    g = T.connections_new_graph(storage)
    g.add_nodes(pd.DataFrame({"id": range(300), "name": [f"p{i}" for i in range(300)]}), "Person", "id",
                node_title_field="name")
    if pre_delete:
        # Vacated connection slots, which the load fills first (newest vacated first).
        g.add_connections(pd.DataFrame({"src": range(0, 60), "dst": range(1, 61)}), "OLD", "Person", "src",
                          "Person", "dst")
        g.cypher("MATCH (a:Person)-[r:OLD]->(b:Person) WHERE a.id % 2 = 0 DELETE r")
    return g


def _state(g):
    def adjacency(direction):
        rows = g.cypher(f"MATCH (a:Person){direction}(b) RETURN a.id AS a, b.id AS b, r.w AS w")
        return [tuple(r.values()) for r in rows]
    return T.connections_edges(g), adjacency("-[r]->"), adjacency("<-[r]-"), T.connections_nodes(g, "Person")


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("pre_delete", [False, True])
@pytest.mark.parametrize("name,frame_args,kwargs", BULK_CASES, ids=[c[0] for c in BULK_CASES])
def test_new_type_at_once_matches_row_by_row(storage, pre_delete, name, frame_args, kwargs):
    frame = _bulk_frame(**frame_args)
    results = []
    states = []
    for known_type in (False, True):
        g = _bulk_graph(storage, pre_delete)
        if known_type:
            g.add_connections(frame.iloc[:0], "KNOWS", "Person", "src", "Person", "dst", columns=["w", "tag"])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            r = g.add_connections(frame, "KNOWS", "Person", "src", "Person", "dst", columns=["w", "tag"], **kwargs)
        results.append({k: v for k, v in r.items() if k not in ("timestamp", "processing_time_ms")})
        states.append(_state(g))
    assert results[0] == results[1]
    assert states[0] == states[1]
    assert results[0]["connections_created"] > 0


# Under update, a load whose rows repeat pairs makes each pair's connection
# from its first row and folds the later rows into it (a null cell leaves the
# value before it); the same rows loaded one call each are the row-by-row rule.
@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("kwargs", [{}, dict(conflict_handling="update", source_title_field="st")],
                         ids=["default mode", "update with titles"])
def test_repeated_pairs_at_once_match_one_row_at_a_time(storage, kwargs):
    base = _bulk_frame(n=600, seed=7, nan_every=4, self_loops=True)
    again = base.sample(frac=1.0, random_state=1).reset_index(drop=True)
    again["w"] = again["w"] * 2
    again["tag"] = "u"
    frame = pd.concat([base, again.iloc[:400], base.iloc[::3]]).reset_index(drop=True)
    frame["st"] = [f"s{i}" for i in range(len(frame))]
    at_once, one_by_one = _bulk_graph(storage, True), _bulk_graph(storage, True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r = at_once.add_connections(frame, "KNOWS", "Person", "src", "Person", "dst", columns=["w", "tag"],
                                    **kwargs)
        for i in range(len(frame)):
            one_by_one.add_connections(frame.iloc[i:i + 1], "KNOWS", "Person", "src", "Person", "dst",
                                       columns=["w", "tag"], **kwargs)
    assert r["connections_created"] == len(frame)
    assert _state(at_once) == _state(one_by_one)
    assert at_once.cypher("MATCH ()-[r:KNOWS]->() RETURN count(r) AS n").to_list()[0]["n"] < len(frame)


# Without built id indexes the endpoints are looked up in maps filled by one
# scan of integer ids; with built indexes, through the indexes. Every kind
# of frame id must find (or miss) the same nodes either way.
ID_KIND_CASES = [
    ("ints", {"src": [1, 2, 3], "dst": [2, 3, 4]}, {}),
    ("Int64 column", {"src": [1, 2, 3], "dst": [2, 3, 4]}, {"src": "int", "dst": "int"}),
    ("floats with NaN", {"src": [1.0, float("nan"), 3.0], "dst": [2.0, 3.0, 4.0]}, {}),
    ("float column", {"src": [1.0, 2.5, 3.0], "dst": [2.0, 3.0, 4.0]}, {"src": "float"}),
    ("text ids", {"src": ["1", "2", "x"], "dst": [2, 3, 4]}, {"src": "string"}),
    ("beyond 32 bits", {"src": [1, 2, 2 ** 40], "dst": [2, 2 ** 33, 4]}, {"src": "int", "dst": "int"}),
]


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("node_ids", [[1, 2, 3, 4], ["1", "2", "3", 4]], ids=["int nodes", "mixed nodes"])
@pytest.mark.parametrize("name,columns,types", ID_KIND_CASES, ids=[c[0] for c in ID_KIND_CASES])
def test_endpoint_lookup_with_and_without_id_indexes(storage, node_ids, name, columns, types):
    outcomes = []
    for indexed in (False, True):
        g = T.connections_new_graph(storage)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for i in node_ids:  # one load per id so that mixed kinds keep their own
                g.add_nodes(pd.DataFrame({"id": [i], "name": [f"p{i}"]}), "Person", "id", node_title_field="name")
            if indexed:
                g.build_id_indices()
            r = g.add_connections(pd.DataFrame(columns), "KNOWS", "Person", "src", "Person", "dst",
                                  column_types=types or None)
        outcomes.append(({k: v for k, v in r.items() if k not in ("timestamp", "processing_time_ms")},
                         edges(g), T.connections_nodes(g, "Person")))
    assert outcomes[0] == outcomes[1]


@pytest.mark.parametrize("storage", STORAGES + ["disk"])
def test_connections_reach_ids_of_the_whole_signed_64_bit_range(storage, tmp_path):
    ids = [-1, 4294967296, -(2 ** 63), 2 ** 63 - 1, 5]
    g = (ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g")) if storage == "disk"
         else ombrix.KnowledgeGraph(storage=storage))
    g.add_nodes(pd.DataFrame({"id": ids}), "P", "id")
    frame = pd.DataFrame({"s": ids, "t": ids[1:] + ids[:1]})
    report = g.add_connections(frame, "NEXT", "P", "s", "P", "t")
    assert report["connections_created"] == len(ids) and "errors" not in report
    got = g.cypher("MATCH (a:P)-[:NEXT]->(b:P) RETURN a.id AS a, b.id AS b").to_list()
    assert sorted((r["a"], r["b"]) for r in got) == sorted(zip(ids, ids[1:] + ids[:1]))
    assert g.shape[0] == len(ids)  # no placeholder was made for any of them
