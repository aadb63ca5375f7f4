"""KnowledgeGraph.load_ntriples against the oracle of ntriples_dump (rdflib's
parse of the same lines, read by the loader's rules)."""

import bz2
import gzip
import math
import os
import signal
import threading

import pytest

import ombrix
from ntriples_dump import (ENT, RDFS_LABEL, WDT, XSD, assert_matches, canon, make_dump, oracle, qid, same_value,
                          snapshot, write_forms)

STORAGES = ["memory", "mapped", "disk"]


def new_graph(storage, tmp_path):
    if storage == "memory":
        return ombrix.KnowledgeGraph()
    if storage == "mapped":
        return ombrix.KnowledgeGraph(storage="mapped")
    return ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "disk_graph"))


@pytest.fixture(scope="module")
def dump(tmp_path_factory):
    d = tmp_path_factory.mktemp("nt")
    text = make_dump(3000)
    return {"text": text, "paths": write_forms(d, text), "want": oracle(text, languages=["en"])}


@pytest.mark.parametrize("storage", STORAGES)
def test_load_matches_oracle(dump, storage, tmp_path):
    g = new_graph(storage, tmp_path)
    result = g.load_ntriples(str(dump["paths"]["plain"]), languages=["en"])
    assert list(result) == ["entities", "edges", "edges_skipped", "triples_scanned", "seconds", "lines_skipped"]
    assert result["lines_skipped"] == 0
    assert_matches(g, result, dump["want"], exact_types=storage == "memory")


@pytest.mark.parametrize("form", ["gz", "zst", "bz2", "bz2_multi"])
def test_compressed_forms_give_the_same_graph(dump, form, tmp_path):
    plain = ombrix.KnowledgeGraph()
    plain.load_ntriples(str(dump["paths"]["plain"]), languages=["en"])
    g = ombrix.KnowledgeGraph()
    result = g.load_ntriples(str(dump["paths"][form]), languages=["en"])
    assert canon(snapshot(g)) == canon(snapshot(plain))
    assert result["triples_scanned"] == dump["want"]["triples_scanned"]


SMALL = "\n".join([
    f'<{ENT}Q1> <{RDFS_LABEL}> "human"@en .',
    f'<{ENT}Q2> <{RDFS_LABEL}> "Ann"@en .',
    f"<{ENT}Q2> <{WDT}P31> <{ENT}Q1> .",
    f"<{ENT}Q2> <{WDT}P40> <{ENT}Q3> .",
    f'<{ENT}Q2> <{WDT}P1082> "5"^^<{XSD}integer> .',
    f'<{ENT}Q3> <{RDFS_LABEL}> "Bob"@fr .',
    f"<{ENT}Q3> <{WDT}P31> <{ENT}Q1> .",
    f"<{ENT}Q3> <{WDT}P40> <{ENT}Q9> .",
    f'<{ENT}Q4> <{RDFS_LABEL}> "Cid"@en .',
    f"<{ENT}Q4> <{WDT}P31> <{ENT}Q8> .",
]) + "\n"


@pytest.mark.parametrize("kwargs", [
    {"predicates": ["P31"]},
    {"predicates": []},
    {"languages": []},
    {"languages": ["fr", "en"]},
    {"node_types": {"Q1": "Person", 5: "x"}},
    {"predicate_labels": {"P40": "child", "P31": "instance_of"}},
    {"max_entities": 2},
    {"max_entities": 0},
    {"max_triples": 5},
    {"max_triples": 0},
])
# The whole dump per option on memory only: the storages share the option code.
@pytest.mark.parametrize("storage, source", [("memory", "small"), ("memory", "dump"), ("mapped", "small"),
                                             ("disk", "small")])
def test_options_match_oracle(kwargs, source, storage, dump, tmp_path):
    if source == "small":
        p = tmp_path / "small.nt"
        p.write_text(SMALL)
        text = SMALL
    else:
        p, text = dump["paths"]["plain"], dump["text"]
    want = oracle(text, **{k: ({a: b for a, b in v.items() if isinstance(a, str)} if isinstance(v, dict) else v)
                           for k, v in kwargs.items()})
    g = new_graph(storage, tmp_path)
    result = g.load_ntriples(str(p), **kwargs)
    assert_matches(g, result, want, exact_types=storage == "memory")


@pytest.mark.parametrize("storage", STORAGES)
def test_non_contiguous_subject_merges_into_one_node(storage, tmp_path):
    p = tmp_path / "split.nt"
    p.write_text("\n".join([
        f'<{ENT}Q5> <{WDT}P1> "a" .',
        f"<{ENT}Q5> <{WDT}P9> <{ENT}Q6> .",
        f'<{ENT}Q6> <{RDFS_LABEL}> "six" .',
        f'<{ENT}Q5> <{WDT}P1> "later" .',
        f'<{ENT}Q5> <{WDT}P2> "b" .',
        f'<{ENT}Q5> <{RDFS_LABEL}> "five" .',
        f"<{ENT}Q5> <{WDT}P8> <{ENT}Q6> .",
    ]) + "\n")
    g = new_graph(storage, tmp_path)
    result = g.load_ntriples(str(p))
    assert result["entities"] == 2
    rows = g.cypher("MATCH (n {id: 'Q5'}) RETURN n.title AS t, n.P1 AS a, n.P2 AS b").to_list()
    assert rows == [{"t": "five", "a": "a", "b": "b"}]
    assert g.cypher("MATCH (a)-[k]->(b) RETURN type(k) AS t ORDER BY t").to_list() == [{"t": "P8"}, {"t": "P9"}]


def test_malformed_lines_are_counted(dump, tmp_path):
    bad = [
        f"<{ENT}Q1> <{WDT}P1> \"bad escape \\q\" .",
        f"<{ENT}Q1> <{WDT}P1> \"unterminated .",
        f"<{ENT}Q1> <{WDT}P1> \"no dot\"",
        f"<{ENT}Q1> <{WDT}P1> \"junk\" . c",
        f"<{ENT}Q1> <{WDT}P1> .",
        f"<{ENT}Q1 <{WDT}P1> \"no gt\" .",
    ]
    lines = dump["text"].splitlines()
    step = len(lines) // (len(bad) + 1)
    for i, b in enumerate(bad):
        lines.insert(step * (i + 1), b)
    p = tmp_path / "bad.nt"
    p.write_text("\n".join(lines) + "\n")
    g = ombrix.KnowledgeGraph()
    result = g.load_ntriples(str(p), languages=["en"])
    assert result["lines_skipped"] == len(bad)
    assert result["triples_scanned"] == dump["want"]["triples_scanned"] + len(bad)


def _truncated(data, form):
    return {"gz": gzip.compress, "bz2": bz2.compress, "zst": _zst}[form](data)[:-40]


def _zst(data):
    import zstandard
    return zstandard.ZstdCompressor().compress(data)


@pytest.mark.parametrize("form", ["gz", "bz2", "zst"])
def test_truncated_input_fails_naming_the_file(form, dump, tmp_path):
    p = tmp_path / f"cut.nt.{form}"
    p.write_bytes(_truncated(dump["text"].encode(), form))
    with pytest.raises(RuntimeError, match=r"^Read error in .*cut\.nt\." + form + ": "):
        ombrix.KnowledgeGraph().load_ntriples(str(p))


def test_truncated_last_bz2_stream_fails(dump, tmp_path):
    data = dump["text"].encode()
    p = tmp_path / "multi.nt.bz2"
    p.write_bytes(bz2.compress(data[:1000]) + bz2.compress(data[1000:])[:-30])
    with pytest.raises(RuntimeError, match="^Read error in "):
        ombrix.KnowledgeGraph().load_ntriples(str(p))


def test_open_errors_are_exact(tmp_path):
    missing = str(tmp_path / "missing.nt")
    with pytest.raises(RuntimeError) as e:
        ombrix.KnowledgeGraph().load_ntriples(missing)
    assert str(e.value) == f"Cannot open {missing}: No such file or directory (os error 2)"
    p = tmp_path / "plain.bz2"
    p.write_bytes(b"not bzip2 at all\n")
    with pytest.raises(RuntimeError) as e:
        ombrix.KnowledgeGraph().load_ntriples(str(p))
    assert str(e.value) == f"Read error in {p}: not a bzip2 stream (no bzip2 header at its start)"


@pytest.mark.parametrize("seed", range(6))
def test_mutated_input_never_crashes(seed, dump, tmp_path):
    import random
    rnd = random.Random(seed)
    data = bytearray(dump["text"][:20000].encode())
    for _ in range(200):
        data[rnd.randrange(len(data))] = rnd.choice(b'<>" .\\@^\n\x00\xff\xc3Qu')
    for suffix, pack in [(".nt", bytes), (".nt.gz", gzip.compress), (".nt.bz2", bz2.compress), (".nt.zst", _zst),
                         (".multi.nt.bz2", lambda b: bz2.compress(b[:5000]) + bz2.compress(b[5000:]))]:
        p = tmp_path / f"m{seed}{suffix}"
        packed = bytearray(pack(bytes(data)))
        if suffix != ".nt":
            for _ in range(3):
                packed[rnd.randrange(10, len(packed))] ^= 0x55
        p.write_bytes(bytes(packed))
        g = ombrix.KnowledgeGraph()
        try:
            r = g.load_ntriples(str(p))
            assert r["entities"] == len(g.cypher("MATCH (n) RETURN n").to_list())
        except RuntimeError as e:
            assert str(p) in str(e)


@pytest.mark.parametrize("args, exc, text", [
    ({"progress": 42}, TypeError, "progress must be callable"),
    ({"predicates": "P31"}, TypeError, "argument 'predicates'"),
    ({"languages": [1]}, TypeError, "argument 'languages'"),
    ({"node_types": ["Q1"]}, TypeError, "argument 'node_types'"),
    ({"max_entities": -1}, OverflowError, None),
    ({"max_triples": 2**64}, OverflowError, None),
    ({"verbose": "yes"}, TypeError, "argument 'verbose'"),
])
def test_argument_errors(args, exc, text, tmp_path):
    with pytest.raises(exc, match=text):
        ombrix.KnowledgeGraph().load_ntriples(str(tmp_path / "never_opened.nt"), **args)


def _events(storage, tmp_path, path, **kw):
    seen = []
    g = new_graph(storage, tmp_path)
    g.load_ntriples(str(path), progress=seen.append, **kw)
    return seen


EVENT_PHASES = {
    "memory": ["phase1", "phase1", "phase2", "phase2", "finalising"],
    "mapped": ["phase1", "phase1", "phase1b", "phase1b", "phase2", "phase2", "finalising"],
    "disk": ["phase1", "phase1", "phase1b", "phase1b", "phase2", "phase2", "phase3", "phase3",
             "finalising", "finalising"],
}


@pytest.mark.parametrize("storage", STORAGES)
def test_progress_event_sequence(storage, tmp_path):
    p = tmp_path / "small.nt"
    p.write_text(SMALL)
    ev = _events(storage, tmp_path, p, max_triples=100)
    assert [e["phase"] for e in ev] == EVENT_PHASES[storage]
    assert ev[0] == {"kind": "start", "phase": "phase1", "label": "Phase 1: Streaming N-triples (small.nt)",
                     "unit": "tri", "total": 100}
    done = ev[1]
    assert list(done) == ["kind", "phase", "elapsed_s", "entities", "edges_buffered", "types", "columns",
                          "triples_scanned", "lines_skipped"]
    assert (done["entities"], done["edges_buffered"], done["triples_scanned"]) == (4, 5, 10)
    p2 = [e for e in ev if e["phase"] == "phase2"]
    assert p2[0] == {"kind": "start", "phase": "phase2", "label": "Phase 2: Creating edges", "unit": "edge",
                     "total": 5}
    assert list(p2[1]) == ["kind", "phase", "elapsed_s", "edges_created", "edges_skipped"]
    assert (p2[1]["edges_created"], p2[1]["edges_skipped"]) == (3, 2)
    assert ev[-1]["kind"] == "complete" and ev[-1]["phase"] == "finalising"
    assert [e["kind"] for e in ev].count("start") == len(ev) - [e["kind"] for e in ev].count("complete")


def test_raising_callback_is_harmless(tmp_path):
    p = tmp_path / "small.nt"
    p.write_text(SMALL)
    calls = []

    def cb(e):
        calls.append(e)
        raise ValueError("ignored")

    r = ombrix.KnowledgeGraph().load_ntriples(str(p), progress=cb)
    assert r["entities"] == 4 and len(calls) == 5


def test_interrupt_cancels_a_load_with_a_callback(tmp_path):
    p = tmp_path / "small.nt"
    p.write_text(SMALL)

    def cb(e):
        if e["kind"] == "complete" and e["phase"] == "phase1":
            os.kill(os.getpid(), signal.SIGINT)

    g = ombrix.KnowledgeGraph()
    with pytest.raises(KeyboardInterrupt, match="^load_ntriples cancelled$"):
        g.load_ntriples(str(p), progress=cb)
    # The load stopped before its edges.
    assert g.cypher("MATCH ()-[k]->() RETURN count(k) AS c").to_list() == [{"c": 0}]


def test_transaction_begun_before_a_load_conflicts(tmp_path):
    p = tmp_path / "small.nt"
    p.write_text(SMALL)
    g = ombrix.KnowledgeGraph()
    tx = g.begin()
    tx.cypher("CREATE (:Person {name: 'x'})")
    g.load_ntriples(str(p))
    with pytest.raises(Exception, match="Transaction conflict"):
        tx.commit()
    assert g.cypher("MATCH (n:Person) RETURN count(n) AS c").to_list() == [{"c": 0}]


def test_read_only_graph_is_refused(tmp_path):
    p = tmp_path / "small.nt"
    p.write_text(SMALL)
    g = ombrix.KnowledgeGraph()
    g.read_only(True)
    with pytest.raises(Exception, match="load_ntriples"):
        g.load_ntriples(str(p))


def test_build_dirs_are_private_and_foreign_dirs_untouched(tmp_path):
    spill = tmp_path / "spill"
    spill.mkdir()
    p = tmp_path / "small.nt"
    p.write_text(SMALL)
    foreign = spill / "ombrix_build_1_abcdef"   # no marker: not ours
    foreign.mkdir()
    (foreign / "keep.txt").write_text("x")
    target = tmp_path / "target"
    target.mkdir()
    (target / "victim").write_text("v")
    link = spill / "ombrix_build_2_linkxx"
    link.symlink_to(target)
    dead = spill / "ombrix_build_999999999_zzzzzz"  # ours, owner gone
    dead.mkdir()
    (dead / ".ombrix_build_owner").write_text("999999999\n")
    seen_modes = []
    g = ombrix.KnowledgeGraph()
    g.set_memory_limit(None, spill_dir=str(spill))

    def cb(e):
        for d in spill.iterdir():
            if d.name.startswith(f"ombrix_build_{os.getpid()}_"):
                seen_modes.append(os.stat(d).st_mode & 0o777)

    g.load_ntriples(str(p), progress=cb)
    assert seen_modes and set(seen_modes) == {0o700}
    assert (foreign / "keep.txt").exists() and (target / "victim").exists() and link.is_symlink()


def test_dense_column_keeps_values_of_another_type(tmp_path):
    # P1 is an integer column by its first value; a later decimal widens it,
    # a later text goes to the row's overflow bag. P2 is sparse (1 in 40).
    lines = []
    for q in range(1, 41):
        v = {1: "+5", 2: "+1.5"}.get(q, str(q))
        lines.append(f'<{ENT}Q{q}> <{WDT}P1> "{v}"^^<{XSD}decimal> .')
    lines.append(f'<{ENT}Q3> <{WDT}P2> "sparse" .')
    lines.append(f'<{ENT}Q41> <{WDT}P1> "text" .')
    p = tmp_path / "mixed.nt"
    p.write_text("\n".join(lines) + "\n")
    g = ombrix.KnowledgeGraph(storage="mapped")
    g.load_ntriples(str(p))
    rows = {r["id"]: (r["a"], r["b"]) for r in g.cypher("MATCH (n) RETURN n.id AS id, n.P1 AS a, n.P2 AS b").to_list()}
    assert rows["Q1"] == (5.0, None) and rows["Q2"] == (1.5, None)
    assert rows["Q3"] == (3.0, "sparse") and rows["Q41"] == ("text", None)


def test_two_mapped_loads_in_one_process_keep_both_graphs(dump, tmp_path):
    first = ombrix.KnowledgeGraph(storage="mapped")
    first.load_ntriples(str(dump["paths"]["plain"]), languages=["en"])
    before = canon(snapshot(first))
    p = tmp_path / "small.nt"
    p.write_text(SMALL)
    second = ombrix.KnowledgeGraph(storage="mapped")
    second.load_ntriples(str(p))
    assert canon(snapshot(first)) == before
    assert len(snapshot(second)[0]) == 4


def test_mapped_load_sweeps_only_dead_marked_dirs(tmp_path):
    spill = tmp_path / "spill"
    spill.mkdir()
    dead = spill / "ombrix_build_999999999_zzzzzz"
    dead.mkdir()
    (dead / ".ombrix_build_owner").write_text("999999999\n")
    alive = spill / f"ombrix_build_{os.getppid()}_yyyyyy"
    alive.mkdir()
    (alive / ".ombrix_build_owner").write_text("x\n")
    unmarked = spill / "ombrix_build_999999998_xxxxxx"
    unmarked.mkdir()
    p = tmp_path / "small.nt"
    p.write_text(SMALL)
    g = ombrix.KnowledgeGraph(storage="mapped")
    g.set_memory_limit(None, spill_dir=str(spill))
    g.load_ntriples(str(p))
    assert not dead.exists() and alive.exists() and unmarked.exists()
    mine = [d for d in spill.iterdir() if d.name.startswith(f"ombrix_build_{os.getpid()}_")]
    assert len(mine) == 1 and os.stat(mine[0]).st_mode & 0o777 == 0o700
    assert (mine[0] / "columns.bin").exists()


@pytest.mark.parametrize("obj, want", [
    (r'"a\tb"', "a\tb"),
    (r'"a\bb\fc\'d"', "a\bb\fc'd"),
    (r'"caf\u00e9"', "café"),
    (r'"\U0001F600!"', "\U0001F600!"),
    ('"fr"@fr', "fr"),
    (f'"+7"^^<{XSD}integer>', 7),
    (f'"9223372036854775808"^^<{XSD}integer>', "9223372036854775808"),
    (f'"++7"^^<{XSD}decimal>', 7),
    (f'"1e3"^^<{XSD}decimal>', 1000.0),
    (f'"TRUE"^^<{XSD}boolean>', "TRUE"),
    (f'"0"^^<{XSD}boolean>', False),
    (f'"2.5"^^<{XSD}double>', 2.5),
    (f'"2.5"^^<{XSD}Double>', "2.5"),
    (f"<{ENT}P31>", None),
    (f"<{ENT}L5>", None),
    ("_:blank", None),
])
def test_literal_forms(obj, want, tmp_path):
    p = tmp_path / "lit.nt"
    p.write_bytes(f"<{ENT}Q1> <{WDT}P1> {obj} .\r\n".encode())
    g = ombrix.KnowledgeGraph()
    r = g.load_ntriples(str(p))
    assert r["lines_skipped"] == 0 and r["entities"] == 1
    got = g.cypher("MATCH (n) RETURN n.P1 AS v").to_list()[0]["v"]
    assert same_value(got, want) if want is not None else got is None


def test_verbose_and_debug_lines(tmp_path, capfd, monkeypatch):
    p = tmp_path / "small.nt"
    p.write_text(SMALL + f"<{ENT}Q9> broken\n")
    monkeypatch.setenv("OMBRIX_BUILD_DEBUG", "")
    ombrix.KnowledgeGraph().load_ntriples(str(p), verbose=True)
    err = capfd.readouterr().err
    import re
    stamped = [l for l in err.splitlines() if l]
    assert all(re.match(r"^\[\d\d:\d\d:\d\d\] ", l) for l in stamped)
    text = "\n".join(l[11:] for l in stamped)
    assert f"[Phase 1] Streaming and parsing N-triples ({p})" in text
    assert "[Phase 1] Complete: 4 entities, 0 types (0 columns), 5 edges buffered in " in text
    assert "[Phase 1] 1 malformed lines skipped" in text
    assert "[Phase 2] Complete: 3 edges created (2 skipped) in " in text
    assert "  Label journal: " in text and "  Resolving 1 Q-code type names to labels..." in text
    assert re.search(r"\[Build\] Total elapsed: \d+\.\ds", text)
    capfd.readouterr()
    ombrix.KnowledgeGraph(storage="mapped").load_ntriples(str(p), verbose=True)
    text = capfd.readouterr().err
    for line in ["[Phase 1b] Phase 1b: Building columnar storage (4 entities, 3 types)", "Phase 1b: layout computed",
                 "Phase 1b: flushed human (2 entries, final)", "Phase 1b: write pass done",
                 "Phase 1b: linked 4 mapped nodes to column stores", "Phase 1b: saved columns metadata (3 types)"]:
        assert line in text, line
    disk = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    disk.load_ntriples(str(p), verbose=True)
    text = capfd.readouterr().err
    for pattern in [r"\[Phase 3\] Complete in ", r"\[Finalising\] Building auxiliary indexes \+ saving metadata",
                    r"   Rebuilt 3 type indices \(\d+\.\ds\)", r"   Built 3 id indices \(\d+\.\ds\)",
                    r"   Cached 2 edge type counts from CSR build", r"\[Finalising\] Complete in "]:
        assert re.search(pattern, text), pattern
    # The counts kept from the CSR build are the graph's edge counts.
    counts = {c: v["count"] for c, v in disk.schema()["connection_types"].items()}
    assert counts == {"P31": 2, "P40": 1}


def test_disk_keeps_edges_of_large_q_numbers_and_reopens(tmp_path):
    big = 200_000_000
    p = tmp_path / "big.nt"
    p.write_text(SMALL + "\n".join([
        f'<{ENT}Q{big}> <{RDFS_LABEL}> "Big"@en .',
        f"<{ENT}Q{big}> <{WDT}P31> <{ENT}Q1> .",
        f"<{ENT}Q{big}> <{WDT}P40> <{ENT}Q2> .",
        f"<{ENT}Q5> <{WDT}P40> <{ENT}Q{big}> .",
        f'<{ENT}Q5> <{RDFS_LABEL}> "Five"@en .',
    ]) + "\n")
    path = tmp_path / "g"
    g = ombrix.KnowledgeGraph(storage="disk", path=str(path))
    r = g.load_ntriples(str(p))
    assert (r["entities"], r["edges"], r["edges_skipped"]) == (6, 6, 2)
    nodes, edges = snapshot(g)
    assert (f"Q{big}", "P40", "Q2") in edges and ("Q5", "P40", f"Q{big}") in edges
    assert nodes[f"Q{big}"][:2] == ("human", "Big")
    del g
    again = ombrix.load(str(path))
    assert canon(snapshot(again)) == canon((nodes, edges))


@pytest.mark.parametrize("storage, phase", [
    ("memory", "phase1"), ("memory", "phase2"),
    ("mapped", "phase1"), ("mapped", "phase1b"), ("mapped", "phase2"),
    ("disk", "phase1b"), ("disk", "phase3"),
])
def test_interrupt_in_any_phase(storage, phase, tmp_path):
    p = tmp_path / "small.nt"
    p.write_text(SMALL)

    def cb(e):
        if e["kind"] == "start" and e["phase"] == phase:
            os.kill(os.getpid(), signal.SIGINT)

    g = new_graph(storage, tmp_path)
    with pytest.raises(KeyboardInterrupt, match="^load_ntriples cancelled$"):
        g.load_ntriples(str(p), progress=cb)
    # The object stays usable.
    assert g.cypher("MATCH (n) RETURN count(n) AS c").to_list()[0]["c"] >= 0


@pytest.mark.parametrize("storage", STORAGES)
def test_class_labelled_in_a_later_block_names_its_type(storage, tmp_path):
    p = tmp_path / "late.nt"
    p.write_text("\n".join([
        f"<{ENT}Q1> <{WDT}P1> \"first block, no label\" .",
        f"<{ENT}Q2> <{WDT}P31> <{ENT}Q1> .",
        f'<{ENT}Q1> <{RDFS_LABEL}> "human" .',
        f'<{ENT}Q3> <{RDFS_LABEL}> "x" .',
        f'<{ENT}Q1> <{RDFS_LABEL}> "a later block keeps the first label" .',
    ]) + "\n")
    g = new_graph(storage, tmp_path)
    g.load_ntriples(str(p))
    nodes, _ = snapshot(g)
    assert (nodes["Q1"][1], nodes["Q2"][0]) == ("human", "human")


@pytest.mark.parametrize("storage", STORAGES)
def test_class_label_too_long_for_the_journal_names_its_type_by_whole_characters(storage, tmp_path):
    # 35000 two-byte letters: the journal keeps 65535 bytes at most, which
    # would end inside a letter.
    label = "\u00e9" * 35000
    p = tmp_path / "long.nt"
    p.write_text(f"<{ENT}Q2> <{WDT}P31> <{ENT}Q1> .\n<{ENT}Q1> <{RDFS_LABEL}> \"{label}\" .\n", encoding="utf-8")
    g = new_graph(storage, tmp_path)
    g.load_ntriples(str(p))
    nodes, _ = snapshot(g)
    assert nodes["Q2"][0] == "\u00e9" * 32767
    assert nodes["Q1"][1] == label


# ---- parse paths ---------------------------------------------------------
# The loader parses batches on worker threads and folds each batch into
# subject blocks; a block cut by a batch boundary is joined to its other
# part. A batch is either item lines cut by the reader thread (batch_bytes 0)
# or the bytes of one read, cut into lines by the worker (a line that a read
# ends in goes to the next batch). The test module sets the tuning: the
# reference parses item lines on the loading thread in one batch, the others
# cut the dump every few lines or bytes (inside blocks and lines, next to
# refused lines) on one or more workers. Every answer (counts, graph, Phase 1
# updates) must be the reference's.
def _testing_module():
    return pytest.importorskip("_ombrix_testing")

REFERENCE = {"parse_workers": 0, "batch_bytes": 0}
CUTS = [
    {"parse_workers": 1, "batch_bytes": 0, "batch_lines": 1},
    {"parse_workers": 3, "batch_bytes": 0, "batch_lines": 7},
    {"parse_workers": 0, "batch_bytes": 0, "batch_lines": 5},
    {"parse_workers": 2, "batch_bytes": 1},
    {"parse_workers": 3, "batch_bytes": 37},
    {"parse_workers": 0, "batch_bytes": 500},
    {"parse_workers": 2},
]


def tuned_graph(storage, path):
    cls = type(_testing_module().bulk_graph())
    if storage == "disk":
        return cls(storage="disk", path=str(path))
    return cls(storage=storage) if storage != "memory" else cls()


def tuned_load(storage, dump_path, graph_path, tuning, **kw):
    """(result without seconds, snapshot, events without elapsed times)."""
    events = []
    g = tuned_graph(storage, graph_path)
    r = _testing_module().ntriples_load(g, tuning, str(dump_path), progress=events.append, **kw)
    r.pop("seconds")
    for e in events:
        e.pop("elapsed_s", None)
    return r, canon(snapshot(g)), events


@pytest.fixture(scope="module")
def paths_dump(tmp_path_factory):
    lines = make_dump(400, seed=3).splitlines()
    extra = [
        f"<{ENT}Q1> <{WDT}P1> \"refused: no dot\"",
        f'<{ENT}Q007> <{RDFS_LABEL}> "seven, spelled long"@en .',
        f'<{ENT}Q7> <{WDT}P1> "plain seven" .',
        f'<{ENT}Q+7> <{WDT}P1> "plus seven" .',
        f"<{ENT}Q007> <{WDT}P9> <{ENT}Q7> .",
        f"<{ENT}Q8> <{WDT}P9> <{ENT}Q007> .",
        f"<{ENT}Q8> <{WDT}P9> <{ENT}Q+7> .",
        f"<{ENT}Q8> <{WDT}P9> <{ENT}Q4294967295> .",
        f'<{ENT}Q4294967295> <{RDFS_LABEL}> "the largest" .',
        f'<{ENT}Q3> <{WDT}P2> "a later block of Q3" .',
        f"<{ENT}Q3> <{WDT}P2> \"refused: bad escape \\z\" .",
        f"_:b <{WDT}P1> \"refused: no item, bad escape \\q\" .",
        f"<http://example.org/x> <{WDT}P1> \"no item, valid\" .",
        f" \t<{ENT}Q5> <{WDT}P3> \"white space before the subject\" .",
        f"@prefix refused: <http://example.org/> .",
    ]
    step = len(lines) // (len(extra) + 1)
    for i, x in enumerate(extra):
        lines.insert(step * (i + 1) + i, x)
    # A refused line inside a block: the lines around it stay one block.
    block_line = next(i for i, l in enumerate(lines) if l.startswith(f"<{ENT}Q20> "))
    lines.insert(block_line + 1, f"<{ENT}Q20> <{WDT}P1> \"refused: unterminated .")
    p = tmp_path_factory.mktemp("paths") / "paths.nt"
    text = "\n".join(lines) + "\n"
    p.write_text(text)
    return p, text


@pytest.mark.parametrize("kwargs", [
    {},
    {"max_entities": 37},
    {"max_triples": 1001},
    {"languages": ["en"], "predicates": ["P31", "P17", "P1", "P9"]},
])
@pytest.mark.parametrize("storage", STORAGES)
def test_batch_cuts_and_workers_give_the_reference_answers(storage, kwargs, paths_dump, tmp_path):
    path, text = paths_dump
    every = {"progress_every_lines": 50}
    want = tuned_load(storage, path, tmp_path / "ref", {**REFERENCE, **every}, **kwargs)
    assert [e["current"] for e in want[2] if e["kind"] == "update" and e["phase"] == "phase1"][:2] == [50, 100]
    if not kwargs:
        # Every "refused:" line, item line or not.
        assert want[0]["lines_skipped"] == text.count("refused:")
    if storage == "memory":
        # Against rdflib too, without the refused lines (which it rejects) and
        # the other spellings of Q7 (a class is named by the label of any
        # spelling of its number, which the oracle does not model).
        clean = "".join(l for l in text.splitlines(keepends=True)
                        if "refused:" not in l and f"{ENT}Q007" not in l and f"{ENT}Q+7" not in l)
        (tmp_path / "clean.nt").write_text(clean)
        g = tuned_graph(storage, None)
        r = _testing_module().ntriples_load(g, {"parse_workers": 2, "batch_bytes": 300}, str(tmp_path / "clean.nt"),
                                            **kwargs)
        assert_matches(g, r, oracle(clean, **kwargs))
    for i, cut in enumerate(CUTS):
        got = tuned_load(storage, path, tmp_path / f"cut{i}", {**cut, **every}, **kwargs)
        assert got[0] == want[0], cut
        assert got[1] == want[1], cut
        assert got[2] == want[2], cut


@pytest.mark.parametrize("cut", [REFERENCE] + CUTS)
def test_phase1_updates_count_what_came_before_their_line(cut, tmp_path):
    # SMALL: Q1 on line 1, Q2 on lines 2-5, Q3 on 6-8, Q4 on 9-10. An update
    # at line n comes before line n: the block that line n ends is still open.
    p = tmp_path / "small.nt"
    p.write_text(SMALL)
    _, _, events = tuned_load("memory", p, None, {**cut, "progress_every_lines": 3})
    updates = [(e["current"], e["entities"], e["edges_buffered"]) for e in events
               if e["kind"] == "update" and e["phase"] == "phase1"]
    assert updates == [(3, 1, 0), (6, 1, 0), (9, 2, 2)]


@pytest.mark.parametrize("storage, want", [
    ("memory", [("Q007", "P9", "Q8"), ("Q8", "P9", "Q+7"), ("Q8", "P9", "Q007"), ("Q8", "P9", "Q7")]),
    # A mapped graph keeps a node per spelling but finds edge ends by number:
    # always the first node of that number.
    ("mapped", [("Q7", "P9", "Q8"), ("Q8", "P9", "Q7"), ("Q8", "P9", "Q7"), ("Q8", "P9", "Q7")]),
])
def test_edges_of_other_spellings_of_a_q_number(storage, want, tmp_path):
    p = tmp_path / "spellings.nt"
    p.write_text("\n".join([
        f'<{ENT}Q7> <{RDFS_LABEL}> "seven" .',
        f'<{ENT}Q+7> <{RDFS_LABEL}> "plus seven" .',
        f'<{ENT}Q007> <{RDFS_LABEL}> "long seven" .',
        f'<{ENT}Q07> <{RDFS_LABEL}> "seven again" .',
        f'<{ENT}Q0007> <{RDFS_LABEL}> "seven once more" .',
        f"<{ENT}Q007> <{WDT}P9> <{ENT}Q8> .",
        f"<{ENT}Q8> <{WDT}P9> <{ENT}Q7> .",
        f"<{ENT}Q8> <{WDT}P9> <{ENT}Q+7> .",
        f"<{ENT}Q8> <{WDT}P9> <{ENT}Q007> .",
    ]) + "\n")
    for _ in range(3):
        g = new_graph(storage, tmp_path)
        g.load_ntriples(str(p))
        assert sorted(snapshot(g)[1]) == want


@pytest.mark.parametrize("far", [False, True])
def test_edges_into_a_graph_with_nodes_match_an_empty_graph(far, paths_dump, tmp_path):
    # Into an empty graph the loader finds edge targets among its own nodes
    # (by a table of Q-numbers, or by a hash when one number is far above the
    # rest); into one with nodes it looks every id up in the id indices. Both
    # give the same connections and connection-type metadata.
    path, text = paths_dump
    if far:
        path = tmp_path / "far.nt"
        path.write_text(text + "\n".join([
            f'<{ENT}Q300000000> <{RDFS_LABEL}> "far"@en .',
            f"<{ENT}Q300000000> <{WDT}P9> <{ENT}Q8> .",
            f"<{ENT}Q8> <{WDT}P9> <{ENT}Q300000000> .",
        ]) + "\n")
    empty = ombrix.KnowledgeGraph()
    r1 = empty.load_ntriples(str(path), languages=["en"])
    held = ombrix.KnowledgeGraph()
    held.cypher("CREATE (:Shelf {id: 'shelf-1', title: 'not an item'})")
    r2 = held.load_ntriples(str(path), languages=["en"])
    for r in (r1, r2):
        r.pop("seconds")
    assert r1 == r2
    nodes1, edges1 = canon(snapshot(empty))
    nodes2, edges2 = canon(snapshot(held))
    assert nodes2.pop("shelf-1")[0] == "Shelf"
    assert (nodes1, edges1) == (nodes2, edges2)
    assert ("Q8", "P9", "Q007") in edges1 and ("Q8", "P9", "Q+7") in edges1 and ("Q007", "P9", "Q7") in edges1
    assert (("Q8", "P9", "Q300000000") in edges1) == far
    conn = lambda g: {k: (sorted(v["source_types"]), sorted(v["target_types"]))
                      for k, v in g.schema()["connection_types"].items()}
    assert conn(empty) == conn(held)


@pytest.mark.parametrize("tuning", [REFERENCE, {"batch_bytes": 4096}, {"batch_bytes": 1 << 20, "parse_workers": 2}])
def test_line_limits_hold_in_every_batch_form(tuning, tmp_path):
    # A line that is no item line streams by however long; an item line past
    # 16 MiB ends the load naming its first byte.
    item = f'<{ENT}Q1> <{RDFS_LABEL}> "one"@en .\n'
    p = tmp_path / "long_other.nt"
    p.write_text(item + "<http://example.org/" + "a" * (17 << 20) + "> <p> <o> .\n" + item)
    g = tuned_graph("memory", None)
    r = _testing_module().ntriples_load(g, tuning, str(p))
    assert (r["entities"], r["triples_scanned"], r["lines_skipped"]) == (1, 2, 0)
    p = tmp_path / "long_item.nt"
    p.write_text(item + item + f'<{ENT}Q2> <{WDT}P1> "' + "b" * (17 << 20) + '" .\n' + item)
    with pytest.raises(RuntimeError) as e:
        _testing_module().ntriples_load(tuned_graph("memory", None), tuning, str(p))
    assert str(e.value) == (f"Read error in {p}: the line at byte {2 * len(item)} is longer than 16 MiB, "
                            "the longest line the loader reads")
