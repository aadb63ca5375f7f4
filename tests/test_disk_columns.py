"""The columnar segment of a saved disk graph: seg_000/columns.bin with its
description seg_000/columns_meta.json, mapped back in place by a load.

Every node type whose columns each hold one kind of value lives in the
segment; a type with a column of mixed kinds keeps its own columns.zst. A
loaded graph serves its types from the mapping and keeps every change made
after the load (new nodes with new and known keys, edits) through reads,
saves and reloads.
"""

import json
import os
import struct

import numpy as np
import pandas as pd
import pytest

import ombrix
from older_saves import dir_before_checksums

PEOPLE = pd.DataFrame({
    "id": [1, 2, 3],
    "name": ["Ann", "Bob", None],
    "age": [31, None, 45],
    "score": [1.5, float("nan"), -2.25],
    "active": [True, None, False],
    "born": pd.to_datetime(["1990-01-02", None, "1980-05-06"]),
    "city": ["Oslo", "Bergen", None],
})
TAGS = pd.DataFrame({"id": ["x", "y"], "v": ["p", "q"]})
MIXED = pd.DataFrame({"id": [7, 8]})


def add_mixed(g):
    # One column holding an integer and a text.
    g.add_nodes(MIXED, "Mixed", "id")
    g.cypher("MATCH (n:Mixed {id: 7}) SET n.m = 1")
    g.cypher("MATCH (n:Mixed {id: 8}) SET n.m = 'two'")


def build(root):
    g = ombrix.KnowledgeGraph(storage="disk", path=str(root / "work"))
    g.add_nodes(PEOPLE, "Person", "id", node_title_field="name")
    g.add_nodes(TAGS, "Tag", "id")
    add_mixed(g)
    g.add_connections(pd.DataFrame({"s": [1, 2], "t": ["x", "y"]}), "HAS", "Person", "s", "Tag", "t")
    return g


@pytest.fixture
def saved(tmp_path):
    g = build(tmp_path)
    g.save(str(tmp_path / "g"))
    return tmp_path / "g"


def frame(g, node_type):
    df = g.select(node_type).to_df()
    return df.sort_values("id", key=lambda s: s.astype(str)).reset_index(drop=True)


def people_rows(g):
    rows = g.cypher("MATCH (p:Person) RETURN p.id AS id, p.title AS title, p.age AS age, p.city AS city, "
                    "p.nick AS nick").to_list()
    return sorted((r["id"], r["title"], r["age"], r["city"], r["nick"]) for r in rows)


def read_segment(d, segment="seg_000"):
    """The segment read with json and numpy alone: {type: {column: values}}."""
    metas = json.loads((d / segment / "columns_meta.json").read_text())
    blob = (d / segment / "columns.bin").read_bytes()
    widths = {"int64": "<i8", "float64": "<f8", "uniqueid": "<u4", "bool": "u1", "date": "<i4"}

    def region(r):
        assert r["offset"] + r["len"] <= len(blob)
        return blob[r["offset"]:r["offset"] + r["len"]]

    def texts(data, offsets, nulls, n):
        ends = np.frombuffer(region(offsets), "<u8")
        flags = np.frombuffer(region(nulls), "u1")
        raw = region(data)
        assert len(ends) == len(flags) == n
        out, start = [], 0
        for end, null in zip(ends, flags):
            out.append(None if null else raw[start:end].decode())
            start = end
        return out

    out = {}
    for m in metas:
        n = m["row_count"]
        cols = {}
        if m["id_is_string"]:
            cols["id"] = texts(m["id_str_data"], m["id_str_offsets"], m["id_nulls"], n)
        elif m["id_nulls"]["len"]:
            dtype = "<i8" if m["id_data"]["len"] == 8 * n else "<u4"
            cols["id"] = np.frombuffer(region(m["id_data"]), dtype).tolist()
        if m["title_nulls"]["len"]:
            cols["title"] = texts(m["title_data"], m["title_offsets"], m["title_nulls"], n)
        for e in m["col_map"]:
            if e["col_type_str"] == "string":
                c = m["str_cols"][e["idx"]]
                cols[e["key_u64"]] = texts(c["data"], c["offsets"], c["nulls"], n)
            else:
                c = m["fixed_cols"][e["idx"]]
                values = np.frombuffer(region(c["data"]), widths[e["col_type_str"]]).tolist()
                flags = np.frombuffer(region(c["nulls"]), "u1")
                cols[e["key_u64"]] = [None if f else v for v, f in zip(values, flags)]
        out[m["type_name"]] = cols
    return metas, out


def fnv1a(name):
    h = 0xCBF29CE484222325
    for b in name.encode():
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


# ---- what a save writes ---------------------------------------------------------------------


def test_segment_holds_every_single_kind_type_in_name_order(saved):
    metas, cols = read_segment(saved)
    assert [m["type_name"] for m in metas] == ["Person", "Tag"]
    # Regions follow each other from 0 across types, without gaps.
    regions = []
    for m in metas:
        for k in ("id_data", "id_nulls", "id_str_data", "id_str_offsets", "title_data", "title_offsets",
                  "title_nulls", "overflow_offsets", "overflow_data"):
            regions.append(m[k])
        for c in m["fixed_cols"]:
            regions += [c["data"], c["nulls"]]
        for c in m["str_cols"]:
            regions += [c["data"], c["offsets"], c["nulls"]]
    used = sorted((r["offset"], r["len"]) for r in regions if r["len"])
    assert used[0][0] == 0
    assert all(a + la == b for (a, la), (b, _) in zip(used, used[1:]))
    assert used[-1][0] + used[-1][1] == (saved / "seg_000" / "columns.bin").stat().st_size

    person = cols["Person"]
    assert person["id"] == [1, 2, 3] and person["title"] == ["Ann", "Bob", None]
    assert person[fnv1a("age")] == [31, None, 45]
    assert person[fnv1a("city")] == ["Oslo", "Bergen", None]
    assert person[fnv1a("active")] == [1, None, 0]
    assert person[fnv1a("born")][1] is None and person[fnv1a("born")][0] == 7306  # 1990-01-02
    assert cols["Tag"]["id"] == ["x", "y"] and cols["Tag"][fnv1a("v")] == ["p", "q"]
    # The type with a column of two kinds keeps a file of its own; the
    # others have none.
    assert sorted(os.listdir(saved / "columns")) == ["Mixed"]


def test_graph_without_single_kind_types_writes_no_segment(tmp_path):
    g = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "work"))
    add_mixed(g)
    g.save(str(tmp_path / "g"))
    assert not (tmp_path / "g" / "seg_000" / "columns.bin").exists()
    assert not (tmp_path / "g" / "seg_000" / "columns_meta.json").exists()
    assert frame(ombrix.load(str(tmp_path / "g")), "Mixed")["m"].tolist() == [1, "two"]


def test_integer_titles_come_back_as_titles_not_properties(tmp_path):
    # Without a title field a node's title is its integer id: not text, so
    # kept as the column under the title key.
    g = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "work"))
    g.add_nodes(pd.DataFrame({"id": [10, 11], "n": [1, 2]}), "Count", "id")
    g.save(str(tmp_path / "g"))
    (m,), cols = read_segment(tmp_path / "g")
    assert m["title_nulls"]["len"] == 0 and cols["Count"][fnv1a("__title__")] == [10, 11]
    h = ombrix.load(str(tmp_path / "g"))
    query = "MATCH (c:Count) RETURN c.id AS i, c.title AS t, c.n AS n ORDER BY i"
    assert h.cypher(query).to_list() == g.cypher(query).to_list() == [{"i": 10, "t": 10, "n": 1},
                                                                      {"i": 11, "t": 11, "n": 2}]
    pd.testing.assert_frame_equal(frame(h, "Count"), frame(g, "Count"))


# ---- a loaded graph keeps what is done to it ------------------------------------------------


def add_after_load(g):
    # Known keys (age, city), a key the segment never had (nick), a title.
    g.add_nodes(pd.DataFrame({"id": [4, 5], "name": ["Dag", "Eva"], "age": [28, None], "city": [None, "Rome"],
                              "nick": ["d", "e"]}), "Person", "id", node_title_field="name")
    g.add_nodes(pd.DataFrame({"id": ["z"], "v": ["r"], "w": [3]}), "Tag", "id")
    g.cypher("MATCH (p:Person {id: 1}) SET p.age = 99, p.nick = 'a'")
    g.cypher("MATCH (p:Person {id: 2}) SET p.city = null")
    g.add_connections(pd.DataFrame({"s": [5], "t": ["z"]}), "HAS", "Person", "s", "Tag", "t")


EXPECTED_PEOPLE = [
    (1, "Ann", 99, "Oslo", "a"), (2, "Bob", None, None, None), (3, None, 45, None, None),
    (4, "Dag", 28, None, "d"), (5, "Eva", None, "Rome", "e"),
]


def check_edited(g):
    assert people_rows(g) == EXPECTED_PEOPLE
    df = frame(g, "Person")
    assert df["id"].tolist() == [1, 2, 3, 4, 5]
    assert df["nick"].tolist()[3:] == ["d", "e"]
    assert g.node("Person", 5)["city"] == "Rome"
    assert g.node("Person", 4)["title"] == "Dag"
    assert g.node("Tag", "z")["w"] == 3
    assert sorted(frame(g, "Tag")["id"]) == ["x", "y", "z"]
    rows = g.cypher("MATCH (p:Person)-[:HAS]->(t:Tag) RETURN p.id AS p, t.id AS t").to_list()
    assert sorted((r["p"], r["t"]) for r in rows) == [(1, "x"), (2, "y"), (5, "z")]


@pytest.mark.parametrize("where", ["in_place", "elsewhere"])
def test_nodes_added_and_edited_after_a_load_survive_saves(saved, tmp_path, where):
    g = ombrix.load(str(saved))
    add_after_load(g)
    check_edited(g)
    target = saved if where == "in_place" else tmp_path / "other"
    g.save(str(target))
    check_edited(g)
    again = ombrix.load(str(target))
    check_edited(again)
    # A second round over the reloaded segment.
    again.add_nodes(pd.DataFrame({"id": [6], "name": ["Fay"], "nick": ["f"]}), "Person", "id",
                    node_title_field="name")
    again.save(str(target))
    third = ombrix.load(str(target))
    assert people_rows(third) == EXPECTED_PEOPLE + [(6, "Fay", None, None, "f")]


def test_a_value_of_another_kind_moves_the_type_out_of_the_segment(saved):
    g = ombrix.load(str(saved))
    g.cypher("MATCH (p:Person {id: 3}) SET p.age = 'old'")
    g.save(str(saved))
    metas, _ = read_segment(saved)
    assert [m["type_name"] for m in metas] == ["Tag"]
    h = ombrix.load(str(saved))
    assert frame(h, "Person")["age"].tolist() == [31, None, "old"]


def test_unchanged_segment_is_linked_and_a_changed_one_written(saved, tmp_path):
    seg = saved / "seg_000" / "columns.bin"
    g = ombrix.load(str(saved))
    g.save(str(tmp_path / "copy"))
    assert os.stat(tmp_path / "copy" / "seg_000" / "columns.bin").st_ino == os.stat(seg).st_ino
    g.cypher("MATCH (t:Tag {id: 'x'}) SET t.v = 'changed'")
    g.save(str(tmp_path / "copy2"))
    assert os.stat(tmp_path / "copy2" / "seg_000" / "columns.bin").st_ino != os.stat(seg).st_ino
    assert read_segment(tmp_path / "copy2")[1]["Tag"][fnv1a("v")] == ["changed", "q"]
    assert read_segment(saved)[1]["Tag"][fnv1a("v")] == ["p", "q"]


def test_appended_save_keeps_the_segment_current(saved):
    g = ombrix.load(str(saved))
    g.add_nodes(pd.DataFrame({"id": ["n"], "v": ["new"]}), "Tag", "id")
    g.save(str(saved))
    assert (saved / "seg_001").is_dir()
    assert read_segment(saved)[1]["Tag"][fnv1a("v")] == ["p", "q", "new"]
    assert frame(ombrix.load(str(saved)), "Tag")["v"].tolist() == ["new", "p", "q"]  # ids n, x, y


# ---- damage ------------------------------------------------------------------------------------


def edit_metas(d, change):
    p = d / "seg_000" / "columns_meta.json"
    metas = json.loads(p.read_text())
    change(metas)
    p.write_text(json.dumps(metas, indent=2))


def person(metas):
    return next(m for m in metas if m["type_name"] == "Person")


def truncate(p, keep):
    p.write_bytes(p.read_bytes()[:keep])


@pytest.mark.parametrize("damage, message", [
    (lambda d: truncate(d / "seg_000" / "columns.bin", 10), r"seg_000/columns\.bin: .*outside the blob"),
    (lambda d: edit_metas(d, lambda m: person(m)["str_cols"][0]["data"].update(offset=10 ** 9)),
     r"seg_000/columns\.bin: .*lies outside the blob"),
    (lambda d: edit_metas(d, lambda m: person(m).update(row_count=person(m)["row_count"] + 100)),
     r"seg_000/columns\.bin: .*needed for \d+ rows"),
    (lambda d: edit_metas(d, lambda m: person(m).update(row_count=1)), r"seg_000/columns\.bin: node_slots\.bin: node"),
    (lambda d: edit_metas(d, lambda m: person(m)["col_map"][0].update(idx=40)), r"seg_000/columns\.bin: .*col_map"),
    (lambda d: edit_metas(d, lambda m: person(m).pop("has_overflow")),
     r"seg_000/columns_meta\.json: missing field `has_overflow`"),
    (lambda d: truncate(d / "seg_000" / "columns_meta.json", 40), r"seg_000/columns_meta\.json: "),
], ids=["short-blob", "region-outside", "rows-beyond-regions", "rows-below-nodes", "col-map-index", "missing-field",
        "short-meta"])
def test_damaged_segment_fails_naming_the_file(saved, damage, message):
    # Without the checksum list (as saved before it was kept), the damage
    # reaches the segment reader's own checks.
    dir_before_checksums(saved)
    damage(saved)
    with pytest.raises(IOError, match=message):
        ombrix.load(str(saved))


def test_text_offsets_flipped_inside_the_file_read_cleanly(saved):
    metas, _ = read_segment(saved)
    offsets = person(metas)["str_cols"][0]["offsets"]
    p = saved / "seg_000" / "columns.bin"
    raw = bytearray(p.read_bytes())
    raw[offsets["offset"]:offsets["offset"] + 8] = struct.pack("<Q", 2 ** 40)
    p.write_bytes(bytes(raw))
    try:
        g = ombrix.load(str(saved))
    except OSError as e:
        assert "seg_000/columns.bin" in str(e)
    else:
        frame(g, "Person")


def test_segment_kept_in_a_renamed_first_segment_directory(saved):
    # The checksum list names the files as saved: renamed, the directory is
    # one of the kind saved before the list was kept.
    dir_before_checksums(saved)
    (saved / "seg_000").rename(saved / "seg_5")
    g = ombrix.load(str(saved))
    assert frame(g, "Tag")["v"].tolist() == ["p", "q"]
    g.add_nodes(pd.DataFrame({"id": ["n"], "v": ["new"]}), "Tag", "id")
    g.save(str(saved))  # appended: the first segment keeps its name and the columns
    assert not (saved / "seg_000").exists()
    assert read_segment(saved, "seg_5")[1]["Tag"][fnv1a("v")] == ["p", "q", "new"]
    assert frame(ombrix.load(str(saved)), "Tag")["v"].tolist() == ["new", "p", "q"]
