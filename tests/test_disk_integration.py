"""One graph, one answer: memory, mapped and disk storage read and write alike.

The same data is put into every storage form (filled with add_*, switched
with enable_disk_mode, reopened from a save) and asked one corpus of reads;
networkx is the independent oracle of reach and degree.
"""

import os
import random
import struct

import networkx as nx
import pandas as pd
import pytest

import ombrix
from older_saves import dir_before_checksums

N_PEOPLE, N_CITIES, N_KNOWS = 60, 6, 180


def frames(seed=11):
    rnd = random.Random(seed)
    people = pd.DataFrame({
        "id": list(range(1, N_PEOPLE + 1)),
        "title": [f"P{i:02d}" for i in range(1, N_PEOPLE + 1)],
        "age": [rnd.randint(18, 80) for _ in range(N_PEOPLE)],
        "group": [rnd.choice(["red", "green", "blue"]) for _ in range(N_PEOPLE)],
    })
    cities = pd.DataFrame({"id": [f"c{i}" for i in range(N_CITIES)], "title": [f"City{i}" for i in range(N_CITIES)],
                           "group": ["red"] * N_CITIES})
    pairs = {(rnd.randint(1, N_PEOPLE), rnd.randint(1, N_PEOPLE)) for _ in range(N_KNOWS)}
    knows = pd.DataFrame(sorted(pairs), columns=["s", "t"])
    knows["w"] = [float(i % 7) for i in range(len(knows))]
    # Some people live nowhere: orphans of LIVES_IN, and 55..60 know nobody
    # they do not already know.
    lives = pd.DataFrame({"s": list(range(1, 41)), "t": [f"c{i % N_CITIES}" for i in range(40)]})
    return people, cities, knows, lives


def fill(g):
    people, cities, knows, lives = frames()
    g.add_nodes(people, "Person", "id", "title")
    g.add_nodes(cities, "City", "id", "title")
    g.add_connections(knows, "KNOWS", "Person", "s", "Person", "t", columns=["w"])
    g.add_connections(lives, "LIVES_IN", "Person", "s", "City", "t")
    return g


def build(form, tmp_path):
    """The graph in one storage form."""
    if form == "memory":
        return fill(ombrix.KnowledgeGraph())
    if form == "mapped":
        return fill(ombrix.KnowledgeGraph(storage="mapped"))
    if form == "disk":
        return fill(ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "disk")))
    if form == "switched":
        g = fill(ombrix.KnowledgeGraph())
        g.enable_disk_mode()
        return g
    assert form == "reopened"
    g = fill(ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "src")))
    g.save(str(tmp_path / "saved"))
    return ombrix.load(str(tmp_path / "saved"))


FORMS = ["mapped", "disk", "switched", "reopened"]

CORPUS = [
    "MATCH (a:Person)-[:KNOWS]->(b) RETURN a.title, b.title",
    "MATCH (a:Person)-[:KNOWS]->()-[:KNOWS]->(c) RETURN a.title, c.title",
    "MATCH (a:Person {title: 'P01'})-[:KNOWS]->()-[:KNOWS]->()-[:LIVES_IN]->(c) RETURN DISTINCT c.title",
    "MATCH (a:Person {title: 'P03'})-[:KNOWS*1..3]->(b) RETURN DISTINCT b.title",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:LIVES_IN]->(c) RETURN a.title, c.title",
    "MATCH (a:Person) WHERE a.age > 50 AND a.group = 'red' RETURN a.title, a.age",
    "MATCH (a:Person)-[k:KNOWS]->(b) WHERE k.w >= 3 RETURN a.title, b.title, k.w",
    "MATCH (a:Person) RETURN a.group, count(*) AS n, avg(a.age) AS mean, max(a.age) AS top",
    "MATCH (a:Person)<-[:KNOWS]-(b) RETURN a.title, count(b) AS indeg ORDER BY indeg DESC, a.title LIMIT 7",
    "MATCH (c:City)<-[:LIVES_IN]-(p) RETURN c.title, collect(p.title) AS who",
    "MATCH (a:Person) RETURN DISTINCT a.group",
    "UNWIND ['P05', 'P07', 'City2'] AS t MATCH (n {title: t}) RETURN t, labels(n), n.id",
    "MATCH (n {group: 'red'}) RETURN n.title",
    "MATCH (n {title: 'P09'}) RETURN n.age",
    "MATCH (n:Person {name: 'P11'}) RETURN n.id",
    "MATCH ()-[r]->() RETURN type(r), count(*) AS n",
    "MATCH (a:Person) WHERE NOT (a)-[:LIVES_IN]->() RETURN a.title ORDER BY a.title",
]


def multiset(rows):
    """Rows as a sorted list; collected lists too, since their order is not fixed."""
    def norm(v):
        return sorted(map(repr, v)) if isinstance(v, list) else v
    return sorted(repr(sorted((k, norm(v)) for k, v in r.items())) for r in rows)


def fluent(g):
    people = g.select("Person")
    df = people.to_df()
    return [
        sorted(people.where({"age": {">": 40}}).ids()),
        people.sort("title").limit(5).ids(),
        {k: sorted(map(str, v)) for k, v in people.traverse("KNOWS", direction="outgoing").titles().items()},
        {k: sorted(map(str, v)) for k, v in people.traverse("KNOWS", direction="incoming").titles().items()},
        sorted(people.where_connected("LIVES_IN").ids()),
        sorted(g.where_orphans().ids()),
        sorted(df.sort_values("id").astype(str).itertuples(index=False, name=None)),
        g.node("Person", 7),
        g.node("City", "c2"),
    ]


def reads(g):
    return [multiset(g.cypher(q).to_list()) for q in CORPUS] + [fluent(g)]


@pytest.fixture(scope="module")
def expected():
    return reads(fill(ombrix.KnowledgeGraph()))


@pytest.mark.parametrize("form", FORMS)
def test_one_corpus_one_answer(form, tmp_path, expected):
    got = reads(build(form, tmp_path))
    for i, (want, have) in enumerate(zip(expected, got)):
        assert have == want, CORPUS[i] if i < len(CORPUS) else "fluent read-outs"


def trail_ends(nxg, start, hops):
    """The ends of the walks of `hops` connections that take none twice."""
    ends = set()

    def walk(node, used):
        if len(used) == hops:
            ends.add(node)
            return
        for e in nxg.out_edges(node):
            if e not in used:
                walk(e[1], used | {e})

    walk(start, frozenset())
    return ends


@pytest.mark.parametrize("form", ["memory", "reopened"])
def test_reach_and_in_degree_match_networkx(form, tmp_path):
    g = build(form, tmp_path)
    _, _, knows, _ = frames()
    nxg = nx.DiGraph()
    nxg.add_edges_from(zip(knows.s, knows.t))
    for start in (1, 4, 17):
        for hops in (1, 2, 3):
            rows = g.cypher(f"MATCH (a:Person {{id: {start}}})-[:KNOWS*{hops}..{hops}]->(b) RETURN DISTINCT b.id AS b")
            # The distinct ends of the trails of exactly that many connections.
            assert {r["b"] for r in rows.to_list()} == trail_ends(nxg, start, hops), (start, hops)
    indeg = g.cypher("MATCH (a:Person)<-[:KNOWS]-(b) RETURN a.id AS a, count(b) AS n").to_list()
    assert {r["a"]: r["n"] for r in indeg} == {n: d for n, d in nxg.in_degree() if d}


# ---- writes ----------------------------------------------------------------------------------

WRITES = [
    "MATCH (n:Person) WHERE n.age > 60 SET n.senior = true, n.age = n.age + 1",
    "MATCH (n:Person {title: 'P02'}) SET n.title = 'Renamed'",
    "MATCH (n:Person {title: 'P04'}) SET n.name = 'Named'",
    "MATCH (n:Person) WHERE n.group = 'blue' REMOVE n.group",
    "MATCH (:Person {title: 'P05'})-[r:KNOWS]->() DELETE r",
    "MATCH (n:Person {title: 'P06'}) DETACH DELETE n",
    "MATCH (n:Person {title: 'P08'})-[r:LIVES_IN]->() DELETE r",
]

AFTER_WRITES = CORPUS + [
    "MATCH (n:Person) WHERE n.senior RETURN n.title, n.age",
    "MATCH (n:Person) RETURN n.title, n.name, n.group",
    "MATCH (n {title: 'Renamed'}) RETURN n.id",
    "MATCH (n:Person {name: 'Named'}) RETURN n.id, n.title",
    "MATCH (n:Person {title: 'P06'}) RETURN n",
]


def write_and_read(g):
    stats = [g.cypher(q).stats for q in WRITES]
    return stats, [multiset(g.cypher(q).to_list()) for q in AFTER_WRITES] + [fluent(g)]


@pytest.mark.parametrize("form", ["disk", "switched", "reopened"])
def test_write_script_gives_the_memory_answers_also_after_a_reload(form, tmp_path):
    want_stats, want = write_and_read(fill(ombrix.KnowledgeGraph()))
    g = build(form, tmp_path)
    stats, got = write_and_read(g)
    assert stats == want_stats
    assert got == want
    g.save(str(tmp_path / "after"))
    again = ombrix.load(str(tmp_path / "after"))
    assert [multiset(again.cypher(q).to_list()) for q in AFTER_WRITES] + [fluent(again)] == want


def test_purge_provisional_on_disk_matches_memory(tmp_path):
    def run(g):
        g.add_connections(pd.DataFrame({"s": [1, 2, 3], "t": ["x1", "x2", "c1"]}), "VISITS", "Person", "s", "City", "t")
        purged = g.purge_provisional()
        return purged, [multiset(g.cypher(q).to_list()) for q in CORPUS]

    want = run(fill(ombrix.KnowledgeGraph()))
    assert want[0] == {"nodes_purged": 2, "edges_removed": 2}
    g = build("disk", tmp_path)
    assert run(g) == want
    g.save(str(tmp_path / "after"))
    assert [multiset(ombrix.load(str(tmp_path / "after")).cypher(q).to_list()) for q in CORPUS] == want[1]


@pytest.mark.parametrize("query, start", [
    ("CREATE (:Person {title: 'New'})", "Cypher CREATE is not supported"),
    ("MATCH (a:Person {title: 'P01'}) CREATE (a)-[:KNOWS]->(:Person {title: 'New'})", "Cypher CREATE is not supported"),
    ("MERGE (:Person {title: 'P01'})", "Cypher MERGE is not supported"),
    ("MATCH (a:Person {title: 'P01'}) SET a.age = 1 MERGE (:City {title: 'X'})", "Cypher MERGE is not supported"),
])
def test_create_and_merge_on_disk_are_refused_with_the_mended_text(query, start, tmp_path):
    g = build("switched", tmp_path)
    before = reads(g)
    with pytest.raises(ombrix.CypherExecutionError) as err:
        g.cypher(query)
    text = str(err.value)
    assert start in text and "graph.enable_disk_mode()" in text and "ombrix.load" in text
    assert "to_disk" not in text and "0.9" not in text
    if "SET" not in query:
        assert reads(g) == before


def test_failed_write_on_disk_keeps_its_changes_for_reads_and_the_save(tmp_path):
    g = build("disk", tmp_path)
    with pytest.raises(ombrix.CypherExecutionError, match="immutable"):
        g.cypher("MATCH (n:Person {title: 'P01'}) SET n.age = 999 SET n.id = 5")
    assert g.cypher("MATCH (n:Person {title: 'P01'}) RETURN n.age").to_list() == [{"n.age": 999}]
    g.save(str(tmp_path / "after"))
    again = ombrix.load(str(tmp_path / "after"))
    assert again.cypher("MATCH (n:Person {title: 'P01'}) RETURN n.age").to_list() == [{"n.age": 999}]


def test_deleting_a_type_of_connection_from_nodes_updates_every_read(tmp_path):
    g = build("switched", tmp_path)
    g.cypher("MATCH (a:Person)-[r:LIVES_IN]->() WHERE a.id <= 10 DELETE r")
    for view in (g, g.copy()):
        assert sorted(view.select("Person").where_connected("LIVES_IN").ids()) == list(range(11, 41))
        rows = view.cypher("MATCH (a:Person)-[:LIVES_IN]->(c) RETURN count(DISTINCT a) AS n").to_list()
        assert rows == [{"n": 30}]
        grouped = view.cypher("MATCH (c:City)<-[:LIVES_IN]-(p) RETURN c.title, count(p) AS n").to_list()
        assert sum(r["n"] for r in grouped) == 30
    g.cypher("MATCH (n:Person {id: 20}) DETACH DELETE n")
    assert 20 not in g.select("Person").ids()
    assert g.node("Person", 20) is None
    assert g.cypher("MATCH (n {title: 'P20'}) RETURN n").to_list() == []
    assert g.cypher("MATCH ()-[:KNOWS]->(n:Person {id: 20}) RETURN n").to_list() == []
    assert 20 not in g.select("Person").where_connected("LIVES_IN").ids()


# ---- persistent and global indexes -----------------------------------------------------------

INDEXED_READS = [
    "MATCH (n:Person {group: 'red'}) RETURN n.title",
    "MATCH (n:Person {group: 'green'}) RETURN n.title",
    "MATCH (n {group: 'red'}) RETURN n.title",
    "MATCH (n:Person {title: 'P10'}) RETURN n.id",
    "MATCH (n:Person {name: 'P12'}) RETURN n.id",
    "MATCH (n:Person) WHERE n.group STARTS WITH 'gr' RETURN n.title",
]


def indexed(g):
    return [multiset(g.cypher(q).to_list()) for q in INDEXED_READS]


def searched(g):
    return [sorted((h["type"], h["title"]) for h in g.search(t, property=p)) for t, p in
            (("P1", "title"), ("City3", "title"), ("red", "group"), ("gre", "group"))]


INDEX_WRITES = [
    "MATCH (n:Person {title: 'P01'}) SET n.group = 'green'",
    "MATCH (n:Person {title: 'P14'}) REMOVE n.group",
    "MATCH (n:Person {title: 'P12'}) SET n.name = 'Twelve'",
    "MATCH (n:Person {title: 'P15'}) DETACH DELETE n",
]


def test_indexes_on_disk_answer_as_memory_before_and_after_writes_and_a_reopen(tmp_path):
    mem = fill(ombrix.KnowledgeGraph())
    mapped = fill(ombrix.KnowledgeGraph(storage="mapped"))
    g = build("disk", tmp_path)
    people = sum(1 for _ in g.select("Person").ids())
    reds = sum(1 for x in frames()[0].group if x == "red")
    assert g.create_index("Person", "group") == {"node_type": "Person", "property": "group",
                                                 "unique_values": people, "persistent": True, "created": True}
    assert g.has_index("Person", "group") is False
    assert g.create_index("Person", "name")["unique_values"] == people
    assert g.create_global_index("group") == {"property": "group", "unique_values": people + N_CITIES,
                                              "created": True}
    assert reds < people
    assert g.create_global_index("title")["unique_values"] == people + N_CITIES
    assert indexed(g) == indexed(mem)
    assert searched(g) == searched(mapped)
    for q in INDEX_WRITES:
        mem.cypher(q), mapped.cypher(q), g.cypher(q)
    # A load of new nodes and an update of old ones through add_nodes.
    extra = pd.DataFrame({"id": [5, 200], "title": ["P05", "P200"], "group": ["green", "red"]})
    for x in (mem, mapped, g):
        x.add_nodes(extra, "Person", "id", "title")
    assert indexed(g) == indexed(mem)
    assert searched(g) == searched(mapped)
    g.save(str(tmp_path / "saved"))
    again = ombrix.load(str(tmp_path / "saved"))
    assert indexed(again) == indexed(mem)
    assert searched(again) == searched(mapped)
    names = sorted(os.listdir(tmp_path / "saved" / "seg_000"))
    assert "property_index_Person_group_meta.bin" in names and "global_index_title_meta.bin" in names
    again.cypher("MATCH (n:Person {title: 'P20'}) SET n.group = 'none'")
    mem.cypher("MATCH (n:Person {title: 'P20'}) SET n.group = 'none'")
    assert indexed(again) == indexed(mem)


def test_search_finds_nodes_after_a_reopen_without_any_index_built(tmp_path):
    g = build("reopened", tmp_path)
    assert [h["title"] for h in g.search("City4")] == ["City4"]
    assert sorted(h["title"] for h in g.search("P0", limit=3)) == ["P01", "P02", "P03"]


@pytest.fixture
def mixed_tags(tmp_path):
    """Type A has a text column tag (one cell empty, one null), B has none
    (one title empty, one missing), C has integer ids and no titles."""
    g = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    g.add_nodes(pd.DataFrame({"id": ["a1", "a2", "a3", "a4"], "title": ["T1", "T2", "T3", None],
                              "tag": ["x", "", None, "y"]}), "A", "id", "title")
    g.add_nodes(pd.DataFrame({"id": ["b1", "b2", "b3"], "title": ["B1", "", None]}), "B", "id", "title")
    g.add_nodes(pd.DataFrame({"id": [1, 2]}), "C", "id")
    return g


@pytest.mark.parametrize("prop, count, text, hits", [
    # A reads its column (an empty or null cell gives nothing, even with a
    # title); B falls back to the title, then to the id; C gives nothing.
    ("tag", 5, "x", [("A", "a1")]),
    ("tag", 5, "T2", []),
    ("tag", 5, "b", [("B", "b2"), ("B", "b3")]),
    ("tag", 5, "y", [("A", "a4")]),
    # No type has the column: titles, else ids, of every type with text.
    ("other", 7, "T", [("A", "a1"), ("A", "a2"), ("A", "a3")]),
    ("other", 7, "a4", [("A", "a4")]),
])
def test_global_index_key_rule(mixed_tags, prop, count, text, hits):
    g = mixed_tags
    assert g.create_global_index(prop)["unique_values"] == count
    assert g.create_global_index(prop)["unique_values"] == count
    assert sorted((h["type"], h["id_value"]) for h in g.search(text, property=prop)) == hits


def fill_file(path, value, fmt):
    n = path.stat().st_size // struct.calcsize(fmt)
    path.write_bytes(struct.pack("<%d%s" % (n, fmt), *([value] * n)))


def contained(part, whole):
    from collections import Counter
    return not (Counter(part) - Counter(whole))


# (damage of the four files at a prefix, whether the index still opens)
INDEX_DAMAGE = {
    "short-meta": (lambda p: p("_meta.bin").write_bytes(p("_meta.bin").read_bytes()[:15]), False),
    "no-ids": (lambda p: p("_ids.bin").unlink(), False),
    "counts-past-files": (lambda p: p("_meta.bin").write_bytes(struct.pack("<QQ", 1 << 40, 1 << 40)), False),
    "ids-past-nodes": (lambda p: fill_file(p("_ids.bin"), 10 ** 6, "I"), True),
    "ids-wrong-node": (lambda p: fill_file(p("_ids.bin"), 0, "I"), True),
    "offsets-reversed": (lambda p: p("_offsets.bin").write_bytes(p("_offsets.bin").read_bytes()[::-1]), True),
    "offsets-past-keys": (lambda p: fill_file(p("_offsets.bin"), 1 << 40, "Q"), True),
    "keys-garbled": (lambda p: p("_keys.bin").write_bytes(b"\xff" * p("_keys.bin").stat().st_size), True),
}


@pytest.mark.parametrize("damage", list(INDEX_DAMAGE))
@pytest.mark.parametrize("prefix", ["property_index_Person_group", "global_index_group", "global_index_title"])
def test_damaged_index_files_never_give_a_wrong_node(tmp_path, damage, prefix):
    """Index files are trusted for speed, not for truth: a damaged index that
    opens may miss nodes, but every hit is checked against the node, so no
    answer names a node that does not hold the value. One that cannot be
    opened is no index: typed matches read the nodes. The next save writes
    every index from the nodes again."""
    mem, mapped = fill(ombrix.KnowledgeGraph()), fill(ombrix.KnowledgeGraph(storage="mapped"))
    g = build("disk", tmp_path)
    g.create_index("Person", "group")
    g.create_global_index("group")
    saved = tmp_path / "saved"
    g.save(str(saved))
    # Without the checksum list (as saved before it was kept), the damage
    # reaches the index readers.
    dir_before_checksums(saved)
    spoil, opens = INDEX_DAMAGE[damage]
    spoil(lambda suffix: saved / "seg_000" / (prefix + suffix))
    again = ombrix.load(str(saved))
    got, want = indexed(again), indexed(mem)
    assert all(contained(a, b) for a, b in zip(got, want))
    assert all(contained(a, b) for a, b in zip(searched(again), searched(mapped)))
    if not opens and prefix.startswith("property_index_"):
        assert got == want
    again.save(str(tmp_path / "healed"))
    healed = ombrix.load(str(tmp_path / "healed"))
    assert indexed(healed) == want and searched(healed) == searched(mapped)


def test_index_files_of_different_names_never_collide(tmp_path):
    g = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    for t, col, vals in (("A b", "c", ["x1", "x2"]), ("A_b", "c", ["y1"]), ("A_b", "c_d", ["z1"]),
                         ("A", "b_c", ["w1", "w2", "w3"])):
        frame = pd.DataFrame({"id": [f"{t}{col}{i}" for i in range(len(vals))], col: vals})
        g.add_nodes(frame, t, "id")
    counts = {(t, p): g.create_index(t, p)["unique_values"] for t, p in
              (("A b", "c"), ("A_b", "c"), ("A_b", "c_d"), ("A", "b_c"))}
    assert counts == {("A b", "c"): 2, ("A_b", "c"): 1, ("A_b", "c_d"): 1, ("A", "b_c"): 3}
    g.save(str(tmp_path / "saved"))
    files = sorted(f for f in os.listdir(tmp_path / "saved" / "seg_000") if f.startswith("property_index_") and
                   f.endswith("_meta.bin"))
    assert files == ["property_index_A%20b_c_meta.bin", "property_index_A%5Fb_c%5Fd_meta.bin",
                     "property_index_A%5Fb_c_meta.bin", "property_index_A_b%5Fc_meta.bin"]
    again = ombrix.load(str(tmp_path / "saved"))
    assert again.cypher("MATCH (n:`A_b` {c: 'y1'}) RETURN n.id").to_list() == [{"n.id": "A_bc0"}]
    assert again.cypher("MATCH (n:`A b` {c: 'x2'}) RETURN n.id").to_list() == [{"n.id": "A bc1"}]
    assert again.cypher("MATCH (n:A {b_c: 'w3'}) RETURN n.id").to_list() == [{"n.id": "Ab_c2"}]


def test_index_files_hold_sorted_keys_and_their_nodes(tmp_path):
    import numpy as np

    g = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3, 4], "k": ["b", "a", "ab", "a"], "n": [1, 2, 3, 4]}), "T", "id")
    assert g.create_index("T", "k")["unique_values"] == 4
    assert g.create_index("T", "n")["unique_values"] == 0  # numbers are never keys
    g.save(str(tmp_path / "s"))
    d = tmp_path / "s" / "seg_000"  # the index files lie beside the arrays
    n, k = np.fromfile(d / "property_index_T_k_meta.bin", dtype="<u8")
    assert (n, k) == (4, 5)
    keys = (d / "property_index_T_k_keys.bin").read_bytes()
    assert len(keys) >= 4096 and keys[:5] == b"aaabb" and not keys[5:].strip(b"\0")
    offsets = np.fromfile(d / "property_index_T_k_offsets.bin", dtype="<u8")
    assert len(offsets) >= 64 and offsets[:5].tolist() == [0, 1, 2, 4, 5]
    ids = np.fromfile(d / "property_index_T_k_ids.bin", dtype="<u4")
    # Nodes take slots in load order: id i sits in slot i - 1.
    assert ids[:4].tolist() == [1, 3, 2, 0]
    assert np.fromfile(d / "property_index_T_n_meta.bin", dtype="<u8").tolist() == [0, 0]
    # No entries: the data files at their least sizes, zero-filled.
    assert {f: (d / f"property_index_T_n_{f}.bin").read_bytes() for f in ("keys", "offsets", "ids")} == \
        {"keys": bytes(4096), "offsets": bytes(512), "ids": bytes(256)}
    again = ombrix.load(str(d.parent))
    assert sorted(r["id"] for r in again.cypher("MATCH (t:T {k: 'a'}) RETURN t.id AS id").to_list()) == [2, 4]
    assert again.cypher("MATCH (t:T) WHERE t.k STARTS WITH 'a' RETURN count(*) AS c").to_list() == [{"c": 3}]


def test_index_files_order_keys_bytewise_past_their_first_eight_bytes(tmp_path):
    """Keys sharing long beginnings, keys that begin other keys, zero bytes
    and bytes above 0x7f: the files hold them in byte order (a key before
    the keys it begins), equal keys by node; every key is found again."""
    import random

    import numpy as np

    rng = random.Random(87)
    stems = ["", "abcdefgh", "abcdefg", "abcdefghij", "\x00", "abc\x00\x00\x00\x00\x00", "ø", "\x7f"]
    keys = [rng.choice(stems) + "".join(rng.choice("a\x00\x7fø") for _ in range(rng.randrange(4)))
            for _ in range(400)]
    keys = [k or "z" for k in keys]  # empty texts are no keys
    g = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    g.add_nodes(pd.DataFrame({"id": range(len(keys)), "k": keys}), "T", "id")
    assert g.create_index("T", "k")["unique_values"] == len(keys)
    g.save(str(tmp_path / "s"))
    d = tmp_path / "s" / "seg_000"
    blob = (d / "property_index_T_k_keys.bin").read_bytes()
    offsets = np.fromfile(d / "property_index_T_k_offsets.bin", dtype="<u8")[: len(keys) + 1]
    ids = np.fromfile(d / "property_index_T_k_ids.bin", dtype="<u4")[: len(keys)].tolist()
    stored = [(blob[a:b], n) for a, b, n in zip(offsets[:-1], offsets[1:], ids)]
    # Node i sits in slot i.
    assert stored == sorted((k.encode(), i) for i, k in enumerate(keys))
    again = ombrix.load(str(tmp_path / "s"))
    for k in sorted(set(keys))[::7]:
        got = again.cypher("MATCH (t:T {k: $k}) RETURN t.id AS id", params={"k": k}).to_list()
        assert sorted(r["id"] for r in got) == [i for i, x in enumerate(keys) if x == k]
