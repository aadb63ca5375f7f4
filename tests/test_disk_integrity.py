"""Disk graphs hand back what they were given: across a columnar switch,
the switch into disk mode, in-place connection updates, vacuum after a
reload, transactions, subset saves of a reopened directory; reads from
other threads while the graph saves or loads rows; and saved directories
whose files went missing or were damaged fail naming the file.

Each case is checked against the same steps on an in-memory graph, the
oracle that has none of the disk graph's machinery.
"""

import os
import threading

import pandas as pd
import pytest

import ombrix
from older_saves import dir_before_checksums

NODES = "MATCH (n) RETURN labels(n)[0] AS t, n.id AS id, n.title AS title ORDER BY t, toString(id)"
EDGES = ("MATCH (a)-[r]->(b) RETURN type(r) AS r, a.id AS a, b.id AS b, r.q AS q, r.w AS w "
         "ORDER BY r, toString(a), toString(b)")


def rows(g, q):
    return [tuple(r.values()) for r in g.cypher(q).to_list()]


def disk_graph(tmp_path, name="g"):
    return ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / name))


def frame(**cols):
    return pd.DataFrame(cols)


def content(g):
    return rows(g, NODES), rows(g, EDGES)


def against_memory(tmp_path, steps):
    """The same steps on a disk graph and on the in-memory oracle: the disk
    graph and what the oracle reads."""
    oracle = ombrix.KnowledgeGraph()
    steps(oracle)
    g = disk_graph(tmp_path)
    steps(g)
    return g, content(oracle)


# ---- a disk graph keeps its nodes in their type's store ------------------------------------------


def more_nodes(g):
    g.add_nodes(frame(id=[4]), "C", "id")


def placeholders(g):
    g.add_nodes(frame(id=["a"]), "A", "id")
    g.add_connections(frame(s=["a", "a"], t=[4, 5]), "R", "A", "s", "C", "t")


@pytest.mark.parametrize("after", [more_nodes, placeholders], ids=["add_nodes", "placeholders"])
def test_disable_columnar_changes_nothing_on_disk(tmp_path, after):
    """Taking the nodes out of the stores left the slots naming rows that the
    next load handed out again: two nodes read as one, and the directory
    save failed on a slot beyond its store."""
    def steps(g):
        g.add_nodes(frame(id=[2]), "C", "id")
        g.disable_columnar()
        after(g)

    g, want = against_memory(tmp_path, steps)
    assert content(g) == want
    g.save(str(tmp_path / "saved"))
    assert content(ombrix.load(str(tmp_path / "saved"))) == want


def columnar_then_more(g, tmp_path):
    g.add_nodes(frame(id=[1]), "A", "id")
    g.enable_columnar()
    g.add_nodes(frame(id=["b1"]), "B", "id")
    return g


def loaded_then_placeholders(g, tmp_path):
    g.add_nodes(frame(id=[1]), "A", "id")
    g.add_nodes(frame(id=["b1"]), "B", "id")
    g.save(str(tmp_path / "x.obq"))
    g = ombrix.load(str(tmp_path / "x.obq"))
    g.add_connections(frame(s=[1, 7], t=["b1", "b9"]), "R", "A", "s", "B", "t")
    return g


@pytest.mark.parametrize("steps", [columnar_then_more, loaded_then_placeholders],
                         ids=["columnar-then-more", "loaded-then-placeholders"])
def test_enable_disk_mode_keeps_nodes_outside_the_columns(tmp_path, steps):
    """Nodes that were not in a column store when the graph went to disk
    lost their ids and titles, and connections hung on nodes without ids."""
    g = steps(ombrix.KnowledgeGraph(), tmp_path)
    want = content(g)
    assert all(r[1] is not None for r in want[0])
    g.enable_disk_mode()
    assert content(g) == want
    assert g.node("B", "b1") is not None


# ---- writes are seen by the reads that follow --------------------------------------------------


def repeated_rows(g):
    g.add_connections(frame(s=[6, 6], t=["b2", "b2"], q=["first", "last"]), "R", "A", "s", "B", "t",
                      columns=["q"])


def second_call(g):
    g.add_connections(frame(s=[6], t=["b2"], q=["first"]), "R", "A", "s", "B", "t", columns=["q"])
    g.add_connections(frame(s=[6], t=["b2"], q=["last"]), "R", "A", "s", "B", "t", columns=["q"])


def summed(g):
    for w in (1.5, 2.0):
        g.add_connections(frame(s=[6], t=["b2"], w=[w]), "R", "A", "s", "B", "t", columns=["w"],
                          conflict_handling="sum")


def titled(g):
    g.add_connections(frame(s=[6], t=["b2"], st=["six"]), "R", "A", "s", "B", "t", source_title_field="st")
    g.add_connections(frame(s=[6], t=["b2"], st=["six again"]), "R", "A", "s", "B", "t", source_title_field="st")


def node_update(g):
    g.add_nodes(frame(id=[6], title=["renamed"]), "A", "id", "title")


@pytest.mark.parametrize("write", [repeated_rows, second_call, summed, titled, node_update],
                         ids=["repeated-rows", "second-call", "sum", "titles", "node-update"])
def test_updates_in_place_are_read_at_once(tmp_path, write):
    """An update of an existing connection (or node) was held back until some
    later, unrelated write flushed it."""
    def steps(g):
        g.add_nodes(frame(id=[6]), "A", "id")
        g.add_nodes(frame(id=["b2"]), "B", "id")
        write(g)

    g, want = against_memory(tmp_path, steps)
    assert content(g) == want
    g.cypher("MATCH (n:A {id: 999}) SET n.x = 1")
    assert content(g) == want


def test_vacuum_after_a_reload_keeps_properties(tmp_path):
    """A reloaded directory, a new type, a delete and vacuum(): the other
    nodes lost their properties and placeholders their `_provisional`."""
    props = "MATCH (n) RETURN labels(n)[0] AS t, n.id AS id, n.b AS b, n._provisional AS p ORDER BY t, toString(id)"

    def build(g):
        g.add_nodes(frame(id=[1, 2], b=[False, True]), "A", "id")
        g.add_connections(frame(s=[1], t=["x"]), "R", "A", "s", "P", "t")

    def change(g):
        g.add_nodes(frame(id=["c1", "c2"], v=[1.5, 2.5]), "C", "id")
        g.cypher("MATCH (n:C {id: 'c1'}) DELETE n")
        g.vacuum()

    oracle = ombrix.KnowledgeGraph()
    build(oracle)
    change(oracle)
    want = rows(oracle, props)
    assert ("A", 1, False, None) in want and ("P", "x", None, True) in want

    g = disk_graph(tmp_path)
    build(g)
    g.save(str(tmp_path / "d1"))
    g = ombrix.load(str(tmp_path / "d1"))
    change(g)
    assert rows(g, props) == want
    g.save(str(tmp_path / "d2"))
    assert rows(ombrix.load(str(tmp_path / "d2")), props) == want


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_transaction_set_after_an_id_loaded_twice(tmp_path, storage):
    """The second load of an id left a changed record behind that the
    transaction's SET was then written beside and lost."""
    g = disk_graph(tmp_path) if storage == "disk" else ombrix.KnowledgeGraph(
        **({} if storage == "memory" else {"storage": storage}))
    g.add_nodes(frame(id=[4]), "C", "id")
    g.add_nodes(frame(id=[4]), "C", "id")
    with g.begin() as tx:
        tx.cypher("MATCH (n:C {id: 4}) SET n.s = 'v'")
        assert rows(tx, "MATCH (n:C) RETURN n.id, n.s") == [(4, "v")]
    assert rows(g, "MATCH (n:C) RETURN n.id, n.s") == [(4, "v")]


def set_plain(g):
    g.cypher("MATCH (n:A {id: 5}) SET n.i = 0")


def set_in_a_transaction(g):
    with g.begin() as tx:
        tx.cypher("MATCH (n:A {id: 5}) SET n.i = 0")


@pytest.mark.parametrize("write", [set_plain, set_in_a_transaction], ids=lambda f: f.__name__)
@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_set_after_an_id_was_deleted_loaded_again_and_vacuumed(tmp_path, storage, write):
    """The deleted node's record and the new one share the id; after vacuum()
    a SET must land on the live node."""
    g = disk_graph(tmp_path) if storage == "disk" else ombrix.KnowledgeGraph(
        **({} if storage == "memory" else {"storage": storage}))
    g.add_nodes(frame(id=[5, 6], i=[3, 3]), "A", "id")
    g.cypher("MATCH (n:A {id: 5}) DELETE n")
    g.add_nodes(frame(id=[5], i=[4]), "A", "id")
    g.vacuum()
    write(g)
    assert rows(g, "MATCH (n:A) RETURN n.id, n.i ORDER BY n.id") == [(5, 0), (6, 3)]


@pytest.mark.parametrize("title", [None, "name"], ids=["titles-are-ids", "text-titles"])
def test_subset_save_of_a_reopened_directory(tmp_path, title):
    """Titles that default to the (integer) ids are kept in the file as a
    column of their own kind; the subset writer took them for text."""
    g = disk_graph(tmp_path)
    g.add_nodes(frame(id=[1, 2, 3], name=["one", "two", "three"]), "A", "id", title)
    g.add_connections(frame(s=[1, 2], t=[2, 3]), "R", "A", "s", "A", "t")
    g.save(str(tmp_path / "d"))
    g = ombrix.load(str(tmp_path / "d"))
    # As reopened (every title in the file), then with a row added after it.
    for step in ("reopened", "added"):
        if step == "added":
            g.add_nodes(frame(id=[4], name=["four"]), "A", "id", title)
        want = rows(g, NODES)
        g.select("A").save_subset(str(tmp_path / ("sub-" + step)))
        assert rows(ombrix.load(str(tmp_path / ("sub-" + step))), NODES) == want
        g._save_subset_filtered_by_edge_type(str(tmp_path / ("by-type-" + step)), ["R"])
        assert rows(ombrix.load(str(tmp_path / ("by-type-" + step))), NODES) == [r for r in want if r[1] != 4]


# ---- reads from other threads while the graph is busy -----------------------------------------


def big_frame(n):
    return frame(id=list(range(n)), name=["n%d" % i for i in range(n)], v=[float(i) for i in range(n)])


def reads_while(busy, g):
    """Runs `busy` on this thread while another reads g over and over; what
    the reader met."""
    met = {"answered": 0, "refused": []}
    started, done = threading.Event(), threading.Event()

    def reader():
        started.set()
        while not done.is_set():
            try:
                g.cypher("MATCH (n:N) RETURN count(n) AS c").to_list()
                met["answered"] += 1
            except RuntimeError as e:
                met["refused"].append(str(e))

    t = threading.Thread(target=reader)
    t.start()
    started.wait()
    try:
        busy()
    finally:
        done.set()
        t.join()
    return met


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_reads_answered_while_saving(tmp_path, storage):
    """A save only reads the graph (the disk form saves a copy of it): reads
    from another thread meanwhile are answered, not refused."""
    g = disk_graph(tmp_path) if storage == "disk" else ombrix.KnowledgeGraph(
        **({} if storage == "memory" else {"storage": storage}))
    g.add_nodes(big_frame(200_000), "N", "id", "name")
    g.add_connections(frame(s=list(range(0, 200_000, 2)), t=list(range(1, 200_000, 2))), "E", "N", "s", "N", "t")
    target = "g%d" if storage == "disk" else "g%d.obq"

    def saves():
        for i in range(3):
            g.save(str(tmp_path / (target % i)))

    met = reads_while(saves, g)
    assert met["refused"] == []
    assert met["answered"] > 0
    back = ombrix.load(str(tmp_path / (target % 2)))
    assert rows(back, "MATCH (n:N) RETURN count(n)") == [(200_000,)]
    assert rows(back, "MATCH ()-[e:E]->() RETURN count(e)") == [(100_000,)]
    # The graph saved as a directory is the object's graph from then on.
    assert rows(g, "MATCH (n:N {id: 7}) RETURN n.title") == [("n7",)]


def test_reads_answered_while_loading_rows():
    """The frame is read (Python code, so other threads run) before the
    graph is claimed; the reads meanwhile see the graph before the load."""
    g = ombrix.KnowledgeGraph()
    g.add_nodes(big_frame(1000), "N", "id", "name")

    def loads():
        for start in range(1000, 201_000, 50_000):
            f = big_frame(50_000)
            f["id"] += start
            g.add_nodes(f, "N", "id", "name")

    met = reads_while(loads, g)
    assert met["refused"] == []
    assert met["answered"] > 0
    assert rows(g, "MATCH (n:N) RETURN count(n)") == [(201_000,)]


# ---- checksums of a saved directory ------------------------------------------------------------


@pytest.fixture
def saved_dir(tmp_path):
    g = disk_graph(tmp_path, "work")
    g.add_nodes(frame(id=[1, 2, 3], name=["a", "b", "c"], v=[1, 2, 3]), "P", "id", "name")
    g.add_nodes(frame(id=["x"], flag=[True]), "Q", "id")
    g.add_connections(frame(s=[1, 2, 3], t=["x", "x", "x"], w=[0.5, 1.5, 2.5]), "R", "P", "s", "Q", "t",
                      columns=["w"])
    d = tmp_path / "saved"
    g.save(str(d))
    return d, content(g)


def saved_files(d):
    out = []
    for base, _, files in os.walk(d):
        for f in files:
            out.append(os.path.relpath(os.path.join(base, f), d))
    return sorted(out)


def copy_tree(src, dst):
    import shutil
    shutil.copytree(src, dst)
    return dst


def test_an_intact_directory_loads(saved_dir):
    d, want = saved_dir
    assert "file_checksums.bin" in saved_files(d)
    g = ombrix.load(str(d))
    assert content(g) == want


def test_each_missing_file_fails_naming_it(saved_dir, tmp_path):
    d, _ = saved_dir
    for i, name in enumerate(f for f in saved_files(d) if f not in ("file_checksums.bin", "disk_graph_meta.json")):
        c = copy_tree(d, tmp_path / ("m%d" % i))
        os.remove(c / name)
        with pytest.raises(OSError, match=name.replace(".", r"\.")):
            ombrix.load(str(c))


def test_a_flipped_byte_in_each_file_fails_naming_it(saved_dir, tmp_path):
    """At the open or at the first read that needs the file (the open only
    maps the arrays)."""
    d, _ = saved_dir
    names = [f for f in saved_files(d) if f != "file_checksums.bin" and os.path.getsize(d / f) > 0]
    assert any(n.endswith("node_slots.bin") for n in names) and any(n.endswith("columns.bin") for n in names)
    for i, name in enumerate(names):
        for at in sorted({0, os.path.getsize(d / name) // 2, os.path.getsize(d / name) - 1}):
            c = copy_tree(d, tmp_path / ("f%d_%d" % (i, at)))
            raw = bytearray((c / name).read_bytes())
            raw[at] ^= 0x10
            (c / name).write_bytes(bytes(raw))
            with pytest.raises(OSError, match=name.replace(".", r"\.")):
                content(ombrix.load(str(c)))


def test_a_damaged_checksum_list_fails_naming_it(saved_dir, tmp_path):
    d, _ = saved_dir
    for i, change in enumerate([lambda b: b[:-1], lambda b: b[:8] + bytes([b[8] ^ 1]) + b[9:], lambda b: b"x"]):
        c = copy_tree(d, tmp_path / ("l%d" % i))
        p = c / "file_checksums.bin"
        p.write_bytes(change(p.read_bytes()))
        with pytest.raises(OSError, match=r"file_checksums\.bin"):
            ombrix.load(str(c))


def test_a_directory_without_the_list_loads_as_before(saved_dir, tmp_path):
    """Directories written before the list was kept load unchecked."""
    d, want = saved_dir
    c = copy_tree(d, tmp_path / "old")
    dir_before_checksums(c)
    g = ombrix.load(str(c))
    assert content(g) == want


def test_a_directory_of_this_version_without_the_list_fails(saved_dir, tmp_path):
    """A list gone from a directory whose version keeps one is damage, not
    a directory from before the list (which would load unchecked)."""
    d, _ = saved_dir
    c = copy_tree(d, tmp_path / "cut")
    os.remove(c / "file_checksums.bin")
    with pytest.raises(OSError, match=r"file_checksums\.bin: .*checksums missing"):
        ombrix.load(str(c))


def test_a_save_over_a_loaded_directory_lists_its_files_again(saved_dir, tmp_path):
    """Saving back into the directory a graph was loaded from (an appended
    segment, linked files) writes a list that holds for the new tree."""
    d, _ = saved_dir
    g = ombrix.load(str(d))
    g.add_nodes(frame(id=[9], name=["z"], v=[9]), "P", "id", "name")
    g.add_connections(frame(s=[9], t=["x"], w=[9.5]), "R", "P", "s", "Q", "t", columns=["w"])
    want = content(g)
    g.save(str(d))
    del g
    assert content(ombrix.load(str(d))) == want


@pytest.fixture(scope="module")
def large_dir(tmp_path_factory):
    """A directory whose arrays are too large for the open to read them
    whole: it maps them and leaves their checksums to the first call."""
    root = tmp_path_factory.mktemp("large")
    n = 20000
    g = ombrix.KnowledgeGraph(storage="disk", path=str(root / "work"))
    g.add_nodes(frame(id=list(range(n)), name=["p%d" % i for i in range(n)], v=list(range(n))), "P", "id", "name")
    g.add_connections(frame(s=list(range(n)), t=[(i * 7 + 1) % n for i in range(n)], w=[i * 0.5 for i in range(n)]),
                      "R", "P", "s", "P", "t", columns=["w"])
    d = root / "saved"
    g.save(str(d))
    return d, content(g)


HOP = "MATCH (a:P {id: 3})-[r]->(b) RETURN b.id AS b"


@pytest.mark.parametrize("name, at_open", [
    # The open reads the slots, the node lists and the column headers itself.
    ("seg_000/node_slots.bin", True),
    ("seg_000/columns.bin", True),
    ("type_indices.bin", True),
    ("id_indices.bin", False),
    ("seg_000/out_edges.bin", False),
    ("seg_000/in_edges.bin", False),
    ("seg_000/peer_count_entries.bin", False),
    ("seg_000/edge_prop_columns.bin", False),
])
def test_a_mapped_file_damaged_fails_the_first_call_and_every_later_one(large_dir, tmp_path, name, at_open):
    d, want = large_dir
    assert os.path.getsize(d / name) > 64 << 10, name  # beyond what the open reads whole
    c = copy_tree(d, tmp_path / "c")
    raw = bytearray((c / name).read_bytes())
    raw[len(raw) // 2 + 3] ^= 0x01
    (c / name).write_bytes(bytes(raw))
    named = name.replace(".", r"\.")
    if at_open:
        with pytest.raises(OSError, match=named):
            ombrix.load(str(c))
        return
    g = ombrix.load(str(c))
    # Never an answer from the damaged tree, nor a save of it: the first
    # call and every later one fail naming the file.
    for call in (lambda: rows(g, "MATCH (n:P) RETURN count(n)"), lambda: rows(g, HOP), lambda: content(g),
                 lambda: g.save(str(tmp_path / "again"))):
        with pytest.raises(OSError, match=named):
            call()
    assert not (tmp_path / "again").exists()


def test_an_intact_large_directory_answers_after_its_first_call_checks(large_dir, tmp_path):
    d, want = large_dir
    g = ombrix.load(str(d))
    assert rows(g, HOP) == [(22,)]
    assert content(g) == want
    g.save(str(tmp_path / "again"))
    assert content(ombrix.load(str(tmp_path / "again"))) == want


def test_a_loaded_directory_answers_from_its_own_files_after_another_save_replaced_them(large_dir, tmp_path):
    """The checks left to the first call read the files the graph mapped,
    not what a later save put at the path."""
    d, want = large_dir
    c = copy_tree(d, tmp_path / "c")
    g = ombrix.load(str(c))
    other = disk_graph(tmp_path, "other")
    other.add_nodes(frame(id=[1, 2], name=["x", "y"], v=[5, 6]), "P", "id", "name")
    other.add_connections(frame(s=[1], t=[2]), "R", "P", "s", "P", "t")
    other.save(str(c))
    assert rows(g, HOP) == [(22,)]
    assert content(g) == want
    g.save(str(tmp_path / "again"))
    assert content(ombrix.load(str(tmp_path / "again"))) == want
    assert rows(ombrix.load(str(c)), "MATCH (n:P) RETURN count(n)") == [(2,)]


@pytest.mark.parametrize("reloaded", [False, True], ids=["made", "loaded"])
def test_vacuum_keeps_a_disk_graph_on_disk(tmp_path, reloaded):
    def steps(g):
        g.add_nodes(frame(id=[1, 2, 3, 4], name=["a", "b", "c", "d"], v=[1, 2, 3, 4]), "P", "id", "name")
        g.add_connections(frame(s=[1, 3, 4], t=[3, 4, 1], w=[0.5, 1.5, 2.5]), "R", "P", "s", "P", "t",
                          columns=["w"])
        g.cypher("MATCH (n:P {id: 2}) DETACH DELETE n")

    g, want = against_memory(tmp_path, steps)
    if reloaded:
        g.save(str(tmp_path / "first"))
        g = ombrix.load(str(tmp_path / "first"))
    report = g.vacuum()
    assert report["tombstones_removed"] >= 1
    assert content(g) == want
    with pytest.raises(ombrix.CypherExecutionError, match='not supported on storage="disk"'):
        g.cypher("CREATE (:P {id: 9})")
    g.save(str(tmp_path / "saved"))
    assert (tmp_path / "saved").is_dir()
    assert content(ombrix.load(str(tmp_path / "saved"))) == want


# ---- the names file ----------------------------------------------------------------------------


def rewrite_names(path, change):
    """interner.bin.zst with its names passed through `change` (a count,
    then length-prefixed names), written whole and well-formed."""
    import struct

    import zstandard

    raw = zstandard.ZstdDecompressor().decompress(path.read_bytes())
    (n,), at, names = struct.unpack_from("<Q", raw), 8, []
    for _ in range(n):
        (size,) = struct.unpack_from("<Q", raw, at)
        names.append(raw[at + 8:at + 8 + size].decode())
        at += 8 + size
    names = change(names)
    out = struct.pack("<Q", len(names)) + b"".join(struct.pack("<Q", len(x.encode())) + x.encode() for x in names)
    path.write_bytes(zstandard.ZstdCompressor().compress(out))


@pytest.mark.parametrize("name", ["P", "Q", "R", "v", "flag", "w"])
@pytest.mark.parametrize("how", ["dropped", "renamed"])
def test_a_names_file_without_a_name_in_use_fails_naming_it(saved_dir, tmp_path, capfd, name, how):
    """A well-formed names file that lost a node type, connection type or
    property name (no checksum list to catch it, as in a directory written
    before the list was kept): the open fails naming the file, and nothing
    reads as "<unknown>" or loses a property quietly."""
    d, _ = saved_dir
    c = copy_tree(d, tmp_path / "n")
    dir_before_checksums(c)
    if how == "dropped":
        rewrite_names(c / "interner.bin.zst", lambda names: [x for x in names if x != name])
    else:
        rewrite_names(c / "interner.bin.zst", lambda names: [x + "_" if x == name else x for x in names])
    with pytest.raises(OSError, match=r"interner\.bin\.zst: damaged: .*is missing"):
        content(ombrix.load(str(c)))
    assert "InternedKey" not in capfd.readouterr().err
