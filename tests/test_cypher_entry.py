"""KnowledgeGraph.cypher(): arguments, limits, passes, output forms and
parallel reads; KnowledgeGraph.sample()."""

import csv
import io
import os
import subprocess
import sys
import textwrap
import threading

import pandas as pd
import pytest

import ombrix


@pytest.fixture(scope="module")
def people():
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"pid": list(range(1, 13)),
                              "name": [f"P{i:02d}" for i in range(1, 13)],
                              "age": [20 + i for i in range(1, 13)]}), "Person", "pid", "name")
    g.add_nodes(pd.DataFrame({"cid": [100, 101, 102], "name": ["Acme", "Bolt", "Cog"]}),
                "Company", "cid", "name")
    return g


# ---- arguments ----------------------------------------------------------------

@pytest.mark.parametrize("kwargs,exc,fragment", [
    ({"query": 5}, TypeError, "argument 'query'"),
    ({"query": "RETURN 1", "to_df": 1}, TypeError, "argument 'to_df'"),
    ({"query": "RETURN 1", "params": [1]}, TypeError, "argument 'params'"),
    ({"query": "RETURN 1", "params": {1: 2}}, TypeError, "argument 'params'"),
    ({"query": "RETURN 1", "streaming": "yes"}, TypeError, "argument 'streaming'"),
    ({"query": "RETURN 1", "disable_optimizer": None}, TypeError, "argument 'disable_optimizer'"),
    ({"query": "RETURN 1", "disabled_passes": "fold_or_to_in"}, TypeError, "argument 'disabled_passes'"),
    ({"query": "RETURN 1", "disabled_passes": [3]}, TypeError, "argument 'disabled_passes'"),
    ({"query": "RETURN 1", "timeout_ms": -1}, OverflowError, ""),
    ({"query": "RETURN 1", "max_rows": 2**64}, OverflowError, ""),
    ({"query": "RETURN 1", "timeout_ms": 1.5}, TypeError, "argument 'timeout_ms'"),
    ({"query": "RETURN 1", "query_memory_limit": -1}, OverflowError, "argument 'query_memory_limit'"),
])
def test_argument_errors(people, kwargs, exc, fragment):
    with pytest.raises(exc, match=fragment):
        people.cypher(**kwargs)


def test_keyword_only_and_signature(people):
    with pytest.raises(TypeError):
        people.cypher("RETURN 1", True)
    assert people.cypher.__text_signature__ == (
        "($self, query, *, to_df=False, params=None, timeout_ms=None, max_rows=None, "
        "streaming=True, disable_optimizer=False, disabled_passes=None, query_memory_limit=None)")


def test_syntax_error_is_cypher_syntax_error(people):
    with pytest.raises(ombrix.CypherSyntaxError):
        people.cypher("MATCH (n RETURN n")


def test_unknown_inline_property_is_schema_error(people):
    with pytest.raises(ombrix.SchemaError, match="^Schema error: .*nmae"):
        people.cypher("MATCH (n:Person {nmae: 'x'}) RETURN n.name")


@pytest.mark.parametrize("names,disable_all", [
    (["nope"], False),
    (["nope"], True),
    (["fold_or_to_in", 'no"pe'], False),
])
def test_unknown_pass_names(people, names, disable_all):
    bad = names[-1]
    quoted = '"' + bad.replace("\\", "\\\\").replace('"', '\\"') + '"'
    with pytest.raises(ValueError) as info:
        people.cypher("RETURN 1", disabled_passes=names, disable_optimizer=disable_all)
    assert str(info.value) == (f"Unknown optimizer pass: {quoted}. "
                               "See `ombrix.cypher_pass_names()` for valid names.")


@pytest.mark.parametrize("kwargs", [
    {"disabled_passes": ["fold_or_to_in"]},
    {"disabled_passes": ("fold_or_to_in",)},
    {"disabled_passes": []},
    {"disable_optimizer": True},
])
def test_pass_switches_keep_results(people, kwargs):
    q = "MATCH (n:Person) WHERE n.age = 21 OR n.age = 22 RETURN n.name ORDER BY n.name"
    assert people.cypher(q, **kwargs)["rows"] == people.cypher(q)["rows"]


# ---- limits -------------------------------------------------------------------

def test_timeouts_in_diagnostics():
    g = ombrix.KnowledgeGraph()
    assert g.cypher("RETURN 1 AS x").diagnostics["timeout_ms"] == 180000
    g.set_default_timeout(5000)
    assert g.cypher("RETURN 1 AS x").diagnostics["timeout_ms"] == 5000
    assert g.cypher("RETURN 1 AS x", timeout_ms=7000).diagnostics["timeout_ms"] == 7000
    d = g.cypher("RETURN 1 AS x", timeout_ms=0).diagnostics
    assert d["timed_out"] is False and d.get("timeout_ms") is None


def test_zero_timeout_overrides_a_tiny_default(people):
    g = people.copy()
    g.set_default_timeout(5)
    assert len(g.cypher("MATCH (n) RETURN n.name", timeout_ms=0)) == 15


def test_deadline_passes():
    items = ", ".join(str(i) for i in range(2000))
    q = f"UNWIND [{items}] AS a UNWIND [{items}] AS b RETURN count(*) AS c"
    g = ombrix.KnowledgeGraph()
    with pytest.raises(ombrix.CypherTimeoutError, match="^Query timed out"):
        g.cypher(q, timeout_ms=1)


def test_max_rows_default_and_override(people):
    g = people.copy()
    g.set_default_max_rows(10)
    with pytest.raises(ombrix.CypherExecutionError):
        g.cypher("MATCH (n:Person) RETURN n.name")
    assert len(g.cypher("MATCH (n:Person) RETURN n.name", max_rows=1000)) == 12


# ---- writes and EXPLAIN ---------------------------------------------------------

def test_explain_never_executes_and_read_only_refuses_writes():
    g = ombrix.KnowledgeGraph()
    g.read_only(True)
    plan = g.cypher("EXPLAIN CREATE (n:X)")
    assert plan["columns"] == ["step", "operation", "estimated_rows"]
    with pytest.raises(ombrix.CypherExecutionError) as info:
        g.cypher("CREATE (n:X)")
    assert str(info.value) == (
        "Cypher execution error: Graph is in read-only mode — CREATE, SET, DELETE, REMOVE, and MERGE "
        "are disabled. Use ob.read_only(False) to re-enable mutations.")


def test_writes_answer_in_every_output_form_and_leave_copies_alone():
    g = ombrix.KnowledgeGraph()
    frame = g.cypher("CREATE (n:X {a: 1}) RETURN n.a AS a", to_df=True)
    assert frame.to_dict("records") == [{"a": 1}]
    text = g.cypher("CREATE (n:X {a: 2}) RETURN n.a AS a FORMAT CSV")
    assert text.split() == ["a", "2"]
    before = g.cypher("MATCH (n:X) RETURN n.a AS a ORDER BY a")
    copy = g.copy()
    g.cypher("CREATE (:X {a: 3})")
    assert copy.shape == (2, 0) and g.shape == (3, 0)
    assert before.to_list() == [{"a": 1}, {"a": 2}]


def test_text_score_fails_only_when_executed(people):
    q = "MATCH (n:Person) RETURN text_score(n, 'name', 'hello') AS s"
    assert len(people.cypher("EXPLAIN " + q)) >= 1
    with pytest.raises(ombrix.CypherExecutionError, match="text_score"):
        people.cypher(q)


# ---- output forms ---------------------------------------------------------------

@pytest.mark.parametrize("query", [
    "MATCH (n:Person) RETURN n.name LIMIT 3",  # lazy
    "MATCH (n:Person) RETURN DISTINCT n.name",
    "MATCH (n:Person) RETURN n.name ORDER BY n.name",
    "MATCH (n:Person) WITH n RETURN n.name",
])
def test_views_and_frames_agree(people, query):
    view = people.cypher(query)
    assert [list(r.values()) for r in view["rows"]] == people.cypher(query, to_df=True).values.tolist()


def test_csv_wins_over_to_df_and_matches_the_frame(people):
    q = "MATCH (n:Person) RETURN n.name AS name, n.age AS age ORDER BY age"
    text = people.cypher(q + " FORMAT CSV", to_df=True)
    assert isinstance(text, str)
    rows = list(csv.DictReader(io.StringIO(text)))
    df = people.cypher(q, to_df=True)
    assert [r["name"] for r in rows] == df["name"].tolist()
    assert [int(r["age"]) for r in rows] == df["age"].tolist()


def test_lazy_csv_is_materialised(people):
    text = people.cypher("MATCH (n:Company) RETURN n.name FORMAT CSV")
    assert text.splitlines()[0] == "n.name"
    assert sorted(text.splitlines()[1:]) == ["Acme", "Bolt", "Cog"]


@pytest.mark.parametrize("query, want", [
    ("RETURN $v AS v", [1, "a", None, [2.5], {"k": [True]}]),
    ("RETURN $v = [1, 'a', null, [2.5], {k: [true]}] AS v", True),
    ("RETURN $v[0..2] = [1, 'a'] AS v", True),
    ("RETURN $v[3] = [2.5] AS v", True),
    ("RETURN size($v) AS v", 5),
    ("RETURN [x IN $v WHERE x IS NOT NULL | 0] AS v", [0, 0, 0, 0]),
])
def test_params_list_is_the_list_it_spells(people, query, want):
    # A Python list arrives as the list value a literal of the same items gives, nested lists and
    # dicts included, so it prints as a list and compares equal to that literal.
    assert people.cypher(query, params={"v": [1, "a", None, [2.5], {"k": [True]}]})["rows"][0]["v"] == want


def test_list_param_stored_as_a_property_is_found_by_the_literal():
    g = ombrix.KnowledgeGraph()
    g.cypher("CREATE (:T {id: 1, tags: $tags})", params={"tags": ["x", "y"]})
    assert g.cypher("MATCH (n:T) WHERE n.tags = ['x', 'y'] RETURN n.tags AS t").to_list() == [{"t": ["x", "y"]}]
    assert g.cypher("MATCH (n:T) WHERE n.tags = $tags RETURN n.id AS i", params={"tags": ["x", "y"]}).to_list() == [
        {"i": 1}]


def test_params_dict_changed_while_converting(people):
    params = {}

    class Sneaky:
        def __index__(self):
            params["added"] = 1
            return 1

    params["x"] = Sneaky()
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        people.cypher("RETURN $x AS x", params=params)


def test_parallel_reads_give_correct_results(people):
    expected = sorted(f"P{i:02d}" for i in range(1, 13))
    errors, results = [], []

    def run():
        try:
            for _ in range(20):
                df = people.cypher("MATCH (n:Person) RETURN n.name AS name", to_df=True)
                results.append(sorted(df["name"].tolist()))
        except Exception as e:  # reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(results) == 80 and all(r == expected for r in results)


# ---- sample ---------------------------------------------------------------------

@pytest.mark.parametrize("args,expected", [
    (("Company",), ["Acme", "Bolt", "Cog"]),
    (("Person",), ["P01", "P02", "P03", "P04", "P05"]),
    (("Person", 2), ["P01", "P02"]),
    (("Person", 0), []),
    ((0,), []),
    ((), []),
    ((3, 7), []),
])
def test_sample_forms(people, args, expected):
    titles = [row["title"] for row in people.sample(*args)]
    assert titles == expected
    assert titles == [row["title"] for row in people.sample(*args)]


@pytest.mark.parametrize("arg,message", [
    ("Robot", "Invalid argument: Node type 'Robot' not found"),
    (-1, "Invalid argument: sample() first argument must be a node type (str) or count (int)"),
    (1.5, "Invalid argument: sample() first argument must be a node type (str) or count (int)"),
    ([1], "Invalid argument: sample() first argument must be a node type (str) or count (int)"),
])
def test_sample_errors(people, arg, message):
    with pytest.raises(ombrix.ArgumentError) as info:
        people.sample(arg)
    assert str(info.value) == message


def test_sample_count_conversion_errors(people):
    with pytest.raises(OverflowError):
        people.sample("Person", -1)
    with pytest.raises(TypeError, match="argument 'n'"):
        people.sample("Person", "2")


@pytest.mark.skipif(os.environ.get("OMBRIX_SANITIZED") == "1",
                    reason="AddressSanitizer reserves terabytes of address space at start, so no allocation "
                           "succeeds under a 1 GiB RLIMIT_AS")
def test_a_query_that_runs_out_of_memory_raises_memory_error():
    # In a child with a small address space, so the allocation really fails.
    script = textwrap.dedent("""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        import ombrix
        g = ombrix.KnowledgeGraph()
        for q in ["UNWIND range(1, 100000000) AS x RETURN x",
                  "UNWIND range(1, 100000000) AS x WITH collect(x) AS xs CREATE (:N {v: size(xs)})"]:
            try:
                g.cypher(q)
                print("no error")
            except MemoryError as e:
                print("MemoryError", str(e).startswith("out of memory"))
        print(g.cypher("RETURN 1 AS x").to_list())
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:3] == ["MemoryError True", "MemoryError True", "[{'x': 1}]"]
