"""The _sodir_internal surface: signatures, argument rules, the graph-directory
functions, blueprint merging and dataset lists, and the key derivations run
over CSVs placed by hand (no network: the blueprints name no catalog dataset)."""
import copy
import json
import os
import pathlib
import random
import stat
import sys
import time

import pytest

import ombrix

sodir = ombrix._sodir_internal

DOCS = {
    "refresh": ("refresh(workdir, blueprint_json, *, index_cooldown_days=14, dataset_cooldown_days=30, "
                "concurrency=10)",
                "Refresh the CSV cache for every dataset the blueprint references,\n"
                "then run the FK preprocessing. `blueprint_json` is the already-\n"
                "merged blueprint. Returns a flat report dict.\n"
                "The interpreter lock is held for the whole run, network included:\n"
                "an HTTP server in a thread of the same process cannot answer it and\n"
                "the call hangs (run such a server in another process)."),
    "merge_blueprint": ("merge_blueprint(base_json, complement_json=None, complement_overrides=False)",
                        "Deep-merge a base blueprint with an optional complement, returning\n"
                        "the merged blueprint as a JSON string. Base wins on leaf collisions\n"
                        "unless `complement_overrides`."),
    "datasets_for_blueprint": ("datasets_for_blueprint(blueprint_json)",
                               "The dataset stems a blueprint references (CSV filename stems)."),
    "graph_dir": ("graph_dir(workdir)", "Path to the workdir's `graph/` directory."),
    "graph_exists": ("graph_exists(workdir)", "True if a disk-mode graph already exists in the workdir."),
    "disk_graph_age_days": ("disk_graph_age_days(workdir)",
                            "Age in days of the disk-mode graph metadata, or `None` if no graph\n"
                            "has been built. Drives the disk-mode cooldown short-circuit."),
}


def test_module_functions_and_docstrings():
    # Another test initialises the module a second time, which enters its own
    # submodule; so the entry is compared by content, not identity.
    entered = sys.modules["ombrix._sodir_internal"]
    assert entered.__name__ == sodir.__name__ == "_sodir_internal" and entered.__all__ == list(DOCS)
    assert sodir.__all__ == list(DOCS)
    for name, (sig, doc) in DOCS.items():
        fn = getattr(sodir, name)
        assert fn.__doc__ == doc
        assert name + fn.__text_signature__ == sig


@pytest.mark.parametrize("call, exc, message", [
    (lambda t: sodir.refresh(str(t), "{}", 14), TypeError, None),
    (lambda t: sodir.refresh(t, "{}"), TypeError, "argument 'workdir'"),
    (lambda t: sodir.refresh(str(t), b"{}"), TypeError, "argument 'blueprint_json'"),
    (lambda t: sodir.refresh(str(t), "{}", index_cooldown_days=1.5), TypeError, "argument 'index_cooldown_days'"),
    (lambda t: sodir.refresh(str(t), "{}", concurrency=-1), OverflowError, None),
    (lambda t: sodir.refresh(str(t), "{}", dataset_cooldown_days=2 ** 63), OverflowError, None),
    (lambda t: sodir.refresh(str(t), "{x"), ValueError, "^blueprint: "),
    (lambda t: sodir.refresh(str(t), "[" * 129 + "]" * 129), ValueError, "^blueprint: .*128"),
    (lambda t: sodir.merge_blueprint("{", None), ValueError, "^base blueprint: "),
    (lambda t: sodir.merge_blueprint("{}", "{} x"), ValueError, "^complement blueprint: "),
    (lambda t: sodir.merge_blueprint("{}", "{}", 1), TypeError, "argument 'complement_overrides'"),
    (lambda t: sodir.datasets_for_blueprint("nope"), ValueError, "^blueprint: "),
    (lambda t: sodir.graph_exists(pathlib.Path(t)), TypeError, "argument 'workdir'"),
    (lambda t: sodir.graph_dir(None), TypeError, "argument 'workdir'"),
])
def test_argument_errors(tmp_path, call, exc, message):
    with pytest.raises(exc, match=message):
        call(tmp_path)


def test_str_subclasses_and_nesting_up_to_128_are_accepted(tmp_path):
    class S(str):
        pass
    assert sodir.graph_dir(S("/data/x")) == "/data/x/graph"
    deep = "[" * 128 + "]" * 128
    assert sodir.merge_blueprint(deep) == deep
    r = sodir.refresh(str(tmp_path), '{"nodes": {}}', index_cooldown_days=0, dataset_cooldown_days=0,
                      concurrency=2 ** 64 - 1)
    assert r["fetched"] == []


def test_graph_exists_and_age(tmp_path):
    meta = tmp_path / "graph" / "disk_graph_meta.json"
    assert sodir.graph_dir(str(tmp_path / "nowhere")) == str(tmp_path / "nowhere" / "graph")
    assert sodir.graph_exists(str(tmp_path)) is False and sodir.disk_graph_age_days(str(tmp_path)) is None
    meta.parent.mkdir()
    assert sodir.graph_exists(str(tmp_path)) is False
    meta.mkdir()
    assert sodir.graph_exists(str(tmp_path)) is False  # a directory is no marker
    meta.rmdir()
    meta.write_text("{}")
    assert sodir.graph_exists(str(tmp_path)) is True
    assert 0 <= sodir.disk_graph_age_days(str(tmp_path)) < 0.01
    two_days_ago = time.time() - 2 * 86400
    os.utime(meta, (two_days_ago, two_days_ago))
    assert sodir.disk_graph_age_days(str(tmp_path)) == pytest.approx(2.0, abs=1e-3)
    os.utime(meta, (time.time() + 3600, time.time() + 3600))
    assert sodir.disk_graph_age_days(str(tmp_path)) is None
    meta.unlink()
    os.symlink(tmp_path / "elsewhere.json", meta)
    assert sodir.graph_exists(str(tmp_path)) is False
    (tmp_path / "elsewhere.json").write_text("{}")
    assert sodir.graph_exists(str(tmp_path)) is True


def deep_merge(base, comp, overrides):
    if not (isinstance(base, dict) and isinstance(comp, dict)):
        return copy.deepcopy(base)
    out = copy.deepcopy(base)
    for k, c in comp.items():
        if k not in out:
            out[k] = copy.deepcopy(c)
        elif isinstance(out[k], dict) and isinstance(c, dict):
            out[k] = deep_merge(out[k], c, overrides)
        elif overrides:
            out[k] = copy.deepcopy(c)
    return out


def random_doc(rng, depth=0):
    r = rng.random()
    if depth < 4 and r < 0.5:
        return {rng.choice("abcdeB_é"): random_doc(rng, depth + 1) for _ in range(rng.randint(0, 4))}
    if depth < 4 and r < 0.6:
        return [random_doc(rng, depth + 1) for _ in range(rng.randint(0, 3))]
    return rng.choice([None, True, False, 0, -7, 2 ** 40, 1.5, "x", "", "ü\"\\"])


def test_merge_equals_a_python_deep_merge():
    rng = random.Random(63)
    for _ in range(300):
        base, comp, overrides = random_doc(rng), random_doc(rng), rng.random() < 0.5
        got = sodir.merge_blueprint(json.dumps(base), json.dumps(comp), overrides)
        want = json.dumps(deep_merge(base, comp, overrides), sort_keys=True, separators=(",", ":"),
                          ensure_ascii=False)
        assert got == want
    assert sodir.merge_blueprint('{"nodes": {}, "connections": 1}') == '{"connections":1,"nodes":{}}'


@pytest.mark.parametrize("base, comp, overrides, want", [
    ({"a": 1, "b": {"x": 1}}, {"b": {"x": 2, "y": 3}, "c": 4}, False, {"a": 1, "b": {"x": 1, "y": 3}, "c": 4}),
    ({"a": 1, "b": {"x": 1}}, {"b": {"x": 2, "y": 3}, "c": 4}, True, {"a": 1, "b": {"x": 2, "y": 3}, "c": 4}),
    ({"k": [1, 2]}, {"k": [3]}, False, {"k": [1, 2]}),
    ({"k": [1, 2]}, {"k": [3]}, True, {"k": [3]}),
    ({"k": {"o": 1}}, {"k": "s"}, False, {"k": {"o": 1}}),
    ({"k": 1}, {"k": None}, True, {"k": None}),
    ([1], {"a": 1}, True, [1]),
])
def test_merge_cases(base, comp, overrides, want):
    assert json.loads(sodir.merge_blueprint(json.dumps(base), json.dumps(comp), overrides)) == want


def test_numpy_booleans_choose_overrides():
    np = pytest.importorskip("numpy")
    assert sodir.merge_blueprint('{"a": 1}', '{"a": 2}', np.bool_(True)) == '{"a":2}'


def stems_reference(bp):
    out = set()

    def take(node):
        v = node.get("csv")
        if isinstance(v, str):
            s = v.replace("\\", "/").rsplit("/", 1)[-1]
            out.add(s[:-4] if len(s) >= 4 and s.endswith(".csv") else s)

    nodes = bp.get("nodes") if isinstance(bp, dict) else None
    for node in (nodes.values() if isinstance(nodes, dict) else []):
        if not isinstance(node, dict):
            continue
        take(node)
        conn = node.get("connections")
        junctions = conn.get("junction_edges") if isinstance(conn, dict) else None
        for group in [junctions, node.get("sub_nodes")]:
            if isinstance(group, dict):
                for child in group.values():
                    if isinstance(child, dict):
                        take(child)
    return sorted(out, key=lambda s: s.encode())


@pytest.mark.parametrize("bp, want", [
    ({"nodes": {"A": {"csv": "data/Wellbore.csv"}, "B": {"csv": "data\\wellbore_core.csv"}, "C": {"csv": "field"}}},
     ["Wellbore", "field", "wellbore_core"]),
    ({"nodes": {"A": {"csv": "x.csv", "connections": {"junction_edges": {"J": {"csv": "dir/x.csv"},
                                                                         "K": {"csv": "j.csv"}}}}}}, ["j", "x"]),
    ({"nodes": {"A": {"csv": "x.CSV"}, "B": {"csv": ".csv"}, "C": {"csv": "d/"}, "D": {"csv": 5}}}, ["", "x.CSV"]),
    ({"nodes": {"A": {"sub_nodes": {"S": {"csv": "s.csv", "sub_nodes": {"T": {"csv": "t.csv"}},
                                          "connections": {"junction_edges": {"U": {"csv": "u.csv"}}}}}}}}, ["s"]),
    ({"nodes": [1]}, []),
    ([], []),
])
def test_datasets_for_blueprint(bp, want):
    assert sodir.datasets_for_blueprint(json.dumps(bp)) == want == stems_reference(bp)


def test_datasets_for_random_blueprints_match_the_reference():
    rng = random.Random(7)
    names = ["a.csv", "b/c.csv", "C.csv", "d\\e", 3, None]
    for _ in range(200):
        def node(level):
            s = {"csv": rng.choice(names)}
            if level < 2 and rng.random() < 0.4:
                s["sub_nodes"] = {str(i): node(level + 1) for i in range(rng.randint(0, 2))}
            if rng.random() < 0.4:
                s["connections"] = {"junction_edges": {str(i): {"csv": rng.choice(names)} for i in range(2)}}
            return s
        bp = {"nodes": {str(i): node(0) for i in range(rng.randint(0, 4))}}
        assert sodir.datasets_for_blueprint(json.dumps(bp)) == stems_reference(bp)


def run_preprocess(workdir, files):
    (workdir / "csv").mkdir(parents=True, exist_ok=True)
    for name, text in files.items():
        (workdir / "csv" / name).write_text(text)
    return sodir.refresh(str(workdir), '{"nodes": {}}')["preprocess"]


def test_preprocessing_of_hand_placed_csvs(tmp_path):
    pre = run_preprocess(tmp_path, {
        "petreg_licence.csv": "ptlPetregLicenceID,name\nA,x\nB,y\nA,z\n",
        "petreg_licence_operator.csv": "ptlPetregLicenceID,op\nA,1\n,2\nC,3\n",
        "petreg_licence_message.csv": "ptlPetregLicenceID,ptl_id\nA,77\n",
        "seismic_acquisition.csv": "seaName\nS\n",
    })
    assert pre == {"petreg_licence_pk": 2, "seismic_progress_fk": None, "chrono_parent_fk": None,
                   "announced_block_fk": None}
    csv = tmp_path / "csv"
    assert (csv / "petreg_licence.csv").read_text() == "ptlPetregLicenceID,name,ptl_id\nA,x,1\nB,y,2\nA,z,3\n"
    assert (csv / "petreg_licence_operator.csv").read_text() == "ptlPetregLicenceID,op,ptl_id\nA,1,3\n,2,\nC,3,\n"
    assert (csv / "petreg_licence_message.csv").read_text() == "ptlPetregLicenceID,ptl_id\nA,77\n"
    # A second run changes nothing.
    before = {p.name: (p.read_bytes(), p.stat().st_ino) for p in csv.iterdir()}
    assert run_preprocess(tmp_path, {})["petreg_licence_pk"] == 0
    assert {p.name: (p.read_bytes(), p.stat().st_ino) for p in csv.iterdir()} == before


def test_a_chrono_column_left_empty_derives_again(tmp_path):
    files = {"strat_chrono.csv": "strat_chrono_name,NPDID_strat_chrono,strat_chrono_parent_name\na,1,zz\n"}
    assert run_preprocess(tmp_path, files)["chrono_parent_fk"] == 1
    assert run_preprocess(tmp_path, {})["chrono_parent_fk"] == 1
    assert (tmp_path / "csv" / "strat_chrono.csv").read_text() == (
        "strat_chrono_name,NPDID_strat_chrono,strat_chrono_parent_name,strat_chrono_parent_npdid\na,1,zz,\n")


@pytest.mark.parametrize("name, text, message", [
    ("announced_history.csv", "block,x\n1/1,2,3\n", "^csv error: row .*announced_history.csv"),
    ("announced_history.csv", "block,x\n1/1\n", "^csv error: row .*announced_history.csv"),
    ("block.csv", b"blcName,blcNpdidBlock\n\xff,1\n", "^csv error: row .*block.csv"),
])
def test_a_bad_csv_fails_the_refresh(tmp_path, name, text, message):
    files = {"block.csv": "blcName,blcNpdidBlock\n1/1,11\n", "announced_history.csv": "block\n1/1\n"}
    (tmp_path / "csv").mkdir()
    for n, t in files.items():
        (tmp_path / "csv" / n).write_text(t)
    p = tmp_path / "csv" / name
    p.write_bytes(text if isinstance(text, bytes) else text.encode())
    with pytest.raises(RuntimeError, match=message):
        sodir.refresh(str(tmp_path), '{"nodes": {}}')
    assert (tmp_path / "sodir_index.json").exists()  # saved before the preprocessing


def test_user_supplied_and_unfetchable_names(tmp_path):
    (tmp_path / "csv").mkdir()
    (tmp_path / "csv" / "mine.csv").write_text("a\n1\n\n2")
    bp = json.dumps({"nodes": {"A": {"csv": "mine.csv"}, "B": {"csv": "absent.csv"}, "C": {"csv": "mine"}}})
    r = sodir.refresh(str(tmp_path), bp)
    assert (r["user_supplied"], r["unfetchable"]) == (["mine"], ["absent"])
    (tmp_path / "csv" / "mine.csv").write_text("a\n")
    assert sodir.refresh(str(tmp_path), bp)["user_supplied"] == ["mine"]
    doc = json.loads((tmp_path / "sodir_index.json").read_text())
    assert list(doc["datasets"]) == ["mine"] and doc["datasets"]["mine"]["row_count"] == 3
