"""Behaviour a user reads in the method texts and meets in the module: id
lookups that take text or numbers, Cypher names and functions, fluent
counts, read-only mode, date columns, and the messages of failed file work.
Each table holds the cases of one area; every case names what it shows."""
import collections
import datetime as dt
import random
import re
import struct

import numpy as np
import pandas as pd
import pytest
import zstandard

import ombrix
from older_saves import dir_before_checksums

# ---- identity and lookup ---------------------------------------------------------------------


def lookup_graph():
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [7, 8, 9], "summary": ["a", "b", "c"]}), "S", "id")
    g.add_connections(pd.DataFrame({"s": [7, 8], "t": [8, 9]}), "L", "S", "s", "S", "t")
    g.add_nodes(pd.DataFrame({"id": [1, 2], "summary": ["x", "y"]}), "Doc", "id")
    g.add_nodes(pd.DataFrame({"id": ["10", "11"], "summary": ["p", "q"]}), "T", "id")
    return g


def stored(report):
    return report["embeddings_stored"], report["skipped"]


def time_index_of(g, node_id):
    g.set_time_index(node_id, ["2020-01-01", "2020-02-01"])
    return g.time_index(node_id)


LOOKUPS = {
    # text for an integer id, and the other way round
    "are_connected-text-for-int": (lambda g: g.are_connected("S", "7", "S", 8), True),
    "shortest_path_length-text": (lambda g: g.shortest_path_length("S", "7", "S", "9"), 2),
    "shortest_path-text-ids": (lambda g: [n["id"] for n in g.shortest_path("S", "7", "S", "9")["path"]], [7, 8, 9]),
    "set_embeddings-text-keys": (lambda g: stored(g.set_embeddings("S", "summary", {"7": [1.0, 0.0], 8: [0.0, 1.0]})),
                                 (2, 0)),
    "set_embeddings-int-key-for-text-id": (lambda g: stored(g.set_embeddings("T", "summary", {10: [1.0]})), (1, 0)),
    "embedding-text-id": (lambda g: (g.set_embeddings("Doc", "summary", {1: [1.0, 2.0], 2: [3.0, 4.0]}),
                                     g.embedding("Doc", "summary", "2"))[1], [3.0, 4.0]),
    "time_index-text-id": (lambda g: (time_index_of(g, 1), g.time_index("1"))[1], ["2020-01-01", "2020-02-01"]),
    "time_index-int-for-text-id": (lambda g: time_index_of(g, 10), ["2020-01-01", "2020-02-01"]),
    # the id as given beats a converted one: "7" is no text id of any type
    "exact-id-unaffected": (lambda g: g.are_connected("S", 7, "S", 8), True),
}


@pytest.mark.parametrize("case", list(LOOKUPS))
def test_ids_given_as_text_or_number_find_the_node(case):
    call, want = LOOKUPS[case]
    assert call(lookup_graph()) == want


def timeseries_graph():
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": ["F1", "F2"]}), "Field", "id")
    g.add_nodes(pd.DataFrame({"id": [1, 2]}), "Well", "id")
    g.add_nodes(pd.DataFrame({"id": [1, 5]}), "Rig", "id")
    for t in ("Field", "Well", "Rig"):
        g.set_timeseries(t, resolution="month")
    return g


def test_an_exact_id_wins_over_a_converted_one_across_types():
    g = timeseries_graph()
    g.set_time_index("F1", [[2020, 1], [2020, 2]])
    g.add_ts_channel("F1", "oil", [1.0, 2.0])
    assert g.timeseries("F1", "oil") == {"keys": ["2020-01-01", "2020-02-01"], "values": [1.0, 2.0]}
    # Well 1 and Rig 1 both hold the integer 1 as given: that stays ambiguous.
    with pytest.raises(ValueError, match="ambiguous"):
        g.time_index(1)
    # "5" converts to the integer of Rig 5 alone.
    g.set_time_index("5", ["2021-01-01"])
    assert g.time_index(5) == ["2021-01-01"]


# search() answers from the storage's cross-type index, which the mapped and
# disk forms keep; the disk form stores integer ids as UniqueId.
@pytest.mark.parametrize("storage", ["mapped", "disk"])
def test_search_gives_the_id_as_its_python_value(tmp_path, storage):
    g = (ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g")) if storage == "disk"
         else ombrix.KnowledgeGraph(storage=storage))
    g.add_nodes(pd.DataFrame({"id": [41, 42], "title": ["Ann", "Bob"]}), "P", "id", "title")
    g.add_nodes(pd.DataFrame({"id": ["q1"], "title": ["Ann"]}), "Q", "id", "title")
    g.create_global_index("title")
    hits = sorted((h["type"], h["id_value"]) for h in g.search("Ann"))
    assert hits == [("P", 41), ("Q", "q1")]
    # The value goes back into the lookups as it came out.
    assert [n["id"] for n in g.shortest_path("P", hits[0][1], "P", hits[0][1])["path"]] == [41]


# ---- Cypher and procedures -------------------------------------------------------------------


def random_graph(seed, n=40, m=110, types=("X", "Y")):
    rng = random.Random(seed)
    edges = []
    while len(edges) < m:
        a, b = rng.randrange(n), rng.randrange(n)
        if a != b:
            edges.append((a, b, rng.choice(types)))
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": list(range(n)), "name": [f"n{i}" for i in range(n)]}), "N", "id", "name")
    for t in types:
        sel = [(a, b) for a, b, tt in edges if tt == t]
        g.add_connections(pd.DataFrame({"s": [a for a, _ in sel], "t": [b for _, b in sel]}), t, "N", "s", "N", "t")
    return g, edges


def first_met_outgoing(edges, source, target, type_):
    """Breadth-first search along outgoing connections of one type, the first
    path to reach the target. The memory storage lists a node's connections
    newest first, the order the search takes them in."""
    out = collections.defaultdict(list)
    for a, b, t in reversed(edges):
        if t == type_:
            out[a].append(b)
    parent, frontier = {source: None}, [source]
    while frontier:
        nxt = []
        for v in frontier:
            for w in out[v]:
                if w in parent:
                    continue
                parent[w] = v
                if w == target:
                    path = [w]
                    while parent[path[-1]] is not None:
                        path.append(parent[path[-1]])
                    return path[::-1]
                nxt.append(w)
        frontier = nxt
    return None


def cypher_path(g, query):
    rows = g.cypher(query).to_list()
    assert len(rows) <= 1
    return rows[0]["ids"] if rows else None


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_shortest_path_among_equal_lengths_is_the_path_methods_path(seed):
    g, edges = random_graph(seed)
    undirected = directed = multi_hop = 0
    for s in range(0, 40, 3):
        for t in range(1, 40, 4):
            if s == t:
                continue
            want = g.shortest_path("N", s, "N", t, connection_types=["X"])
            got = cypher_path(g, f"MATCH p = shortestPath((a:N {{id: {s}}})-[:X*]-(b:N {{id: {t}}})) "
                                 "RETURN [x IN nodes(p) | x.id] AS ids")
            assert got == (None if want is None else [n["id"] for n in want["path"]]), (s, t)
            undirected += want is not None
            want = first_met_outgoing(edges, s, t, "X")
            got = cypher_path(g, f"MATCH p = shortestPath((a:N {{id: {s}}})-[:X*]->(b:N {{id: {t}}})) "
                                 "RETURN [x IN nodes(p) | x.id] AS ids")
            assert got == want, (s, t)
            # Against the direction: the search from the far end, read back.
            back = first_met_outgoing(edges, t, s, "X")
            got = cypher_path(g, f"MATCH p = shortestPath((a:N {{id: {s}}})<-[:X*]-(b:N {{id: {t}}})) "
                                 "RETURN [x IN nodes(p) | x.id] AS ids")
            assert got == (None if back is None else back[::-1]), (s, t)
            directed += want is not None
            multi_hop += want is not None and len(want) > 3
    # The graphs hold paths long enough for several of equal length to meet.
    assert undirected > 20 and directed > 10 and multi_hop > 5


def test_shortest_path_rows_alike_whether_the_start_is_bound_before_or_in_the_pattern():
    g, edges = random_graph(4)
    start = collections.Counter(a for a, _, t in edges if t == "X").most_common(1)[0][0]
    tail = "-[:X*..5]->(b:N)) RETURN b.id AS b, [x IN nodes(p) | x.id] AS ids ORDER BY b"
    before = g.cypher(f"MATCH (a:N {{name: 'n{start}'}}) MATCH p = shortestPath((a)" + tail).to_list()
    inside = g.cypher(f"MATCH p = shortestPath((a:N {{name: 'n{start}'}})" + tail).to_list()
    assert before == inside and len(before) > 5
    # The end written as the start's own variable binds it anew to each end.
    loop = "-[:X*..5]->(a)) RETURN a.id AS a ORDER BY a"
    before = g.cypher(f"MATCH (a:N {{name: 'n{start}'}}) MATCH p = shortestPath((a)" + loop).to_list()
    inside = g.cypher(f"MATCH p = shortestPath((a:N {{name: 'n{start}'}})" + loop).to_list()
    assert before == inside and [r["a"] for r in before] == [r["b"] for r in g.cypher(
        f"MATCH p = shortestPath((a:N {{name: 'n{start}'}})" + tail).to_list()]


COLUMN_NAMES = [
    "CASE WHEN true THEN 1 END",
    "CASE WHEN false THEN 1 ELSE 2 END",
    "CASE WHEN 1 < 2 THEN 'a' END",
    "CASE WHEN true AND false THEN 1 END",
    "CASE 1 WHEN 1 THEN 'one' END",
]


@pytest.mark.parametrize("expr", COLUMN_NAMES)
def test_unaliased_case_column_is_named_as_written(expr):
    assert list(ombrix.KnowledgeGraph().cypher("RETURN " + expr).to_list()[0]) == [expr]


# A missing coordinate is an error of the spatial functions, never a quiet
# Null that a WHERE would read as "no row"; the distance fast path of a WHERE
# hands such a row to the general evaluator, so both forms fail alike.
SPATIAL_NULLS = [
    ("RETURN point(null, 1) AS v", "point(): lat must be numeric"),
    ("RETURN point(1, null) AS v", "point(): lon must be numeric"),
    ("RETURN point(null, null) AS v", "point(): lat must be numeric"),
    ("RETURN distance(0, 0, null, 1) AS v", "distance(): args must be numeric"),
    ("RETURN distance(null, 0, 0, 1) AS v", "distance(): args must be numeric"),
    ("RETURN distance(0, 0, 1, null) AS v", "distance(): args must be numeric"),
    ("MATCH (p:P) RETURN point(p.lat, p.lon) AS v", "point(): lat must be numeric"),
    ("MATCH (p:P) WHERE distance(p.lat, p.lon, 59.9, 10.7) < 1e7 RETURN p.id AS v",
     "distance(): args must be numeric"),
    ("MATCH (p:P) WHERE distance(p.lat, p.lon, 59.9, 10.7) + 0 < 1e7 RETURN p.id AS v",
     "distance(): args must be numeric"),
    ("MATCH (p:P) WITH p WHERE distance(p.lat, p.lon, 59.9, 10.7) < 1e7 RETURN p.id AS v",
     "distance(): args must be numeric"),
]


@pytest.mark.parametrize("query,message", SPATIAL_NULLS)
def test_spatial_functions_refuse_a_null_coordinate(query, message):
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2], "lat": [59.9, None], "lon": [10.7, 10.8]}), "P", "id")
    with pytest.raises(ombrix.CypherExecutionError, match=re.escape(message)):
        g.cypher(query).to_list()


# ---- fluent and maintenance methods ---------------------------------------------------------


def five():
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3], "x": ["a", "b", "a"]}), "T", "id")
    g.add_nodes(pd.DataFrame({"id": [4, 5], "x": ["c", "d"]}), "U", "id")
    return g


LENGTHS = {
    "limit-alone": (lambda g: g.limit(3), 5),
    "offset-alone": (lambda g: g.offset(1), 5),
    "limit-then-offset": (lambda g: g.limit(3).offset(1), 5),
    "select-then-limit": (lambda g: g.select("T").limit(2), 2),
    "select-then-offset": (lambda g: g.select("T").offset(2), 1),
    "limit-then-where": (lambda g: g.limit(4).where({"x": "a"}), 2),
}


@pytest.mark.parametrize("case", list(LENGTHS))
def test_len_after_only_limit_or_offset_counts_the_whole_graph(case):
    make, want = LENGTHS[case]
    sel = make(five())
    assert sel.len() == len(sel) == want


def test_unique_values_store_without_parents_writes_nothing_and_clears_the_selection():
    g = five()
    sel = g.select("T")
    assert sel.unique_values("x", group_by_parent=False) == {"All": ["a", "b"]}
    out = sel.unique_values("x", group_by_parent=False, store_as="xs")
    assert isinstance(out, ombrix.KnowledgeGraph)
    assert g.cypher("MATCH (n) WHERE n.xs IS NOT NULL RETURN count(n) AS c").to_list() == [{"c": 0}]
    # Both the receiver and the result start again from the whole graph.
    assert sel.len() == out.len() == 5
    # Still refused where there is no level at all to read.
    with pytest.raises(ombrix.ArgumentError, match="No nodes to update"):
        g.select("T").unique_values("x", level_index=5, store_as="xs")


CHANGING = {
    "vacuum": lambda g: g.vacuum(),
    "reindex": lambda g: g.reindex(),
    "enable_columnar": lambda g: g.enable_columnar(),
    "disable_columnar": lambda g: g.disable_columnar(),
    "set_parent_type": lambda g: g.set_parent_type("T", "U"),
    "purge_provisional": lambda g: g.purge_provisional(),
    "enable_disk_mode": lambda g: g.enable_disk_mode(),
}


@pytest.mark.parametrize("method", list(CHANGING))
def test_read_only_refuses_every_method_that_changes_the_graph(method):
    g = five()
    g.read_only(True)
    with pytest.raises(ombrix.ArgumentError, match=f"{method}: the graph is in read-only mode"):
        CHANGING[method](g)
    g.read_only(False)
    CHANGING[method](g)


def test_object_column_of_dates_loads_as_dates():
    starts = [dt.date(2020, 1, 1), dt.date(2020, 6, 1), dt.date(2019, 1, 1), dt.date(2021, 1, 1)]
    ends = [dt.datetime(2020, 12, 31, 8), dt.datetime(2020, 6, 30), dt.datetime(2020, 1, 1), dt.datetime(2021, 2, 1)]
    frame = pd.DataFrame({"id": [1, 2, 3, 4], "start": pd.Series(starts, dtype=object),
                          "stop": pd.Series(ends, dtype=object)})
    assert [pd.api.types.infer_dtype(frame[c], skipna=True) for c in ("start", "stop")] == ["date", "datetime"]
    g = ombrix.KnowledgeGraph()
    g.add_nodes(frame, "E", "id")
    props = g.properties("E")
    assert props["start"]["type"] == props["stop"]["type"] == "DateTime"
    rows = g.cypher("MATCH (n:E) RETURN n.id AS id, n.start AS s, n.stop AS e ORDER BY id").to_list()
    assert [(r["s"], r["e"]) for r in rows] == [(s.isoformat(), e.date().isoformat()) for s, e in zip(starts, ends)]
    g.set_temporal("E", "start", "stop")
    for day in (dt.date(2020, 6, 15), dt.date(2019, 6, 1), dt.date(2021, 1, 15)):
        want = sorted(i for i, s, e in zip(frame["id"], starts, ends) if s <= day <= e.date())
        assert sorted(g.date(day.isoformat()).select("E").ids()) == want, day
        assert want


# ---- files and messages ---------------------------------------------------------------------


def disk_graph(tmp_path):
    g = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "w"))
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3], "city": ["Oslo", "Bergen", "Oslo"]}), "P", "id")
    g.save(str(tmp_path / "s"))
    return tmp_path / "s"


def index_files(d):
    return sorted(f.name for f in d.iterdir() if f.name.startswith(("property_index_", "global_index_")))


def indexed_graph(tmp_path):
    g = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "w"))
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3], "title": ["Oslo", "Bergen", "Oslo"],
                              "city": ["Oslo", "Bergen", "Oslo"]}), "P", "id", "title")
    g.create_index("P", "city")
    g.create_global_index("city")
    g.save(str(tmp_path / "s"))
    return tmp_path / "s"


def renamed_then_appended(s):
    # The first segment renamed (a directory of the kind saved before the
    # checksum list), then a save that appends a segment to it.
    dir_before_checksums(s)
    (s / "seg_000").rename(s / "seg_5")
    g = ombrix.load(str(s))
    g.add_nodes(pd.DataFrame({"id": [4], "title": ["Oslo"], "city": ["Oslo"]}), "P", "id", "title")
    g.save(str(s))
    return "seg_5", [1, 3, 4]


def old_layout(s):
    # Written before the index files moved beside the arrays: they lie at
    # the top level, and the directory has no checksum list.
    dir_before_checksums(s)
    for name in index_files(s / "seg_000"):
        (s / "seg_000" / name).rename(s / name)
    return None, [1, 3]


# (how the saved directory is changed, then where its index files lie and
# the ids a query through the index finds)
INDEX_PLACES = {
    "as saved": lambda s: ("seg_000", [1, 3]),
    "renamed first segment, appended save": renamed_then_appended,
    "older directory, files at the top": old_layout,
}


@pytest.mark.parametrize("case", list(INDEX_PLACES))
def test_index_files_lie_beside_the_arrays_of_the_first_segment(tmp_path, case):
    s = indexed_graph(tmp_path)
    place, want = INDEX_PLACES[case](s)
    expected = ["global_index_city", "global_index_title", "property_index_P_city"]
    if place:
        assert [n[:-len("_meta.bin")] for n in index_files(s / place) if n.endswith("_meta.bin")] == expected
        assert index_files(s) == [] and (place == "seg_000" or not (s / "seg_000").exists())
    g = ombrix.load(str(s))
    assert sorted(r["p.id"] for r in g.cypher("MATCH (p:P {city: 'Oslo'}) RETURN p.id").to_list()) == want
    assert sorted(h["id_value"] for h in g.search("Oslo", property="city")) == want
    # The next save writes every index the directory holds, wherever it
    # found them, beside the new arrays; the checksum list names them there.
    g.save(str(tmp_path / "again"))
    again = tmp_path / "again"
    assert [n[:-len("_meta.bin")] for n in index_files(again / "seg_000") if n.endswith("_meta.bin")] == expected
    assert index_files(again) == []
    h = ombrix.load(str(again))
    assert sorted(r["p.id"] for r in h.cypher("MATCH (p:P {city: 'Oslo'}) RETURN p.id").to_list()) == want


def sidecar(count, body):
    return zstandard.ZstdCompressor().compress(b"OBQNTM1\0" + struct.pack("<II", 1, count) + body)


SIDECARS = {
    "type name past the end": (sidecar(1, struct.pack("<I", 100) + b"abc"), "metadata sidecar string truncated"),
    "property name past the end": (sidecar(1, struct.pack("<I", 1) + b"P" + struct.pack("<II", 1, 50) + b"x"),
                                   "metadata sidecar string truncated"),
    "length cut short": (sidecar(1, b"\x01\x00"), "metadata sidecar truncated"),
    "count cut short": (sidecar(1, struct.pack("<I", 1) + b"P" + b"\x01"), "metadata sidecar truncated"),
}


@pytest.mark.parametrize("case", list(SIDECARS))
def test_cut_metadata_sidecar_names_what_is_missing(tmp_path, case):
    raw, message = SIDECARS[case]
    d = disk_graph(tmp_path)
    # The sidecar reader's own checks: a directory of the kind saved before
    # the checksum list, which would otherwise name the file damaged first.
    dir_before_checksums(d)
    (d / "node_type_metadata.bin.zst").write_bytes(raw)
    with pytest.raises(OSError) as err:
        ombrix.load(str(d))
    assert str(err.value).endswith("node_type_metadata.bin.zst: " + message)


def message_of(call, kind):
    with pytest.raises(kind) as err:
        call()
    return str(err.value)


def test_failure_messages_carry_their_prefix_once(tmp_path):
    g = five()
    missing = tmp_path / "no" / "such"
    text = message_of(lambda: g.save(str(missing / "g.obq")), OSError)
    assert "No such file or directory" in text and "File I/O error" not in text
    text = message_of(lambda: g.bug_report("q", "r", "e", "d", path=str(missing / "bugs.md")), OSError)
    assert text.startswith("Failed to write bug report: ") and "File I/O error" not in text
    assert "No such file or directory" in text
    wide = pd.DataFrame(np.zeros((1, 65537)), columns=[f"c{i}" for i in range(65537)])
    wide.insert(0, "id", [1])
    text = message_of(lambda: ombrix.KnowledgeGraph().add_nodes(wide, "W", "id"), ombrix.ArgumentError)
    assert text.startswith("Invalid argument: a node type can hold at most 65536 distinct property names")
    text = message_of(lambda: g.cypher("RETURN 1", disabled_passes="fold_or_to_in"), TypeError)
    assert text.startswith("argument 'disabled_passes': ") and "'str'" in text
    assert "Vec" not in text and "extract" not in text
