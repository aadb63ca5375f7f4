"""Bad input at the Python boundary: the table of cases and the worker that runs them.

Each row calls one public function or method with input it must refuse (or, for
odd DataFrame cells, accept in a documented way), names the exception class and
a fragment of its message, and expects the graph to look the same afterwards.
test_bad_input.py runs the rows in a worker process started from this file, so
that a crash of the interpreter shows up as a failed row with its signal
instead of ending the test run.

A row's `call` (and optional `setup`) is Python source run in a fresh namespace
holding `g` (a small graph, see `make_graph`), `ombrix`, `pd`, `np`, `math`,
`tmp` (an empty directory of its own) and the helpers below. To add a case,
add one row.

Worker protocol: one case id per line on stdin; one JSON verdict per line on
the file descriptor given as the first argument.
"""

from __future__ import annotations

import contextlib
import dataclasses
import json
import math
import os
import resource
import shutil
import signal
import sys
import tempfile

IS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0

BIG = 10 * 1024 * 1024  # a "huge" string: 10 MB


@dataclasses.dataclass(frozen=True)
class Case:
    id: str
    call: str
    exc: str | None  # "TypeError", "ombrix.ArgumentError", ...; None: the call must succeed
    msg: str = ""  # a fragment of str(exception)
    setup: str = ""
    check: str = ""  # an expression that must be true after the call
    changes: bool = False  # the call may change the graph (only for rows that succeed)
    needs_non_root: bool = False  # file permissions, which root bypasses


# Every public callable with one valid call; the generated rows below add a
# surplus positional argument, an unknown keyword and (where there are any)
# leave out the required arguments.
#   name: (what is called, valid arguments, arguments with a required one missing)
SIGNATURES = {
    "load": ("ombrix.load", "saved()", ""),
    "cypher_pass_names": ("ombrix.cypher_pass_names", "", None),
    "KnowledgeGraph": ("ombrix.KnowledgeGraph", "", None),
    "clear": ("g.clear", "", None),
    "compact": ("g.compact", "", None),
    "rebuild_caches": ("g.rebuild_caches", "", None),
    "get_default_timeout": ("g.get_default_timeout", "", None),
    "set_default_timeout": ("g.set_default_timeout", "5", None),
    "get_default_max_rows": ("g.get_default_max_rows", "", None),
    "set_default_max_rows": ("g.set_default_max_rows", "5", None),
    "copy": ("g.copy", "", None),
    "__copy__": ("g.__copy__", "", None),
    "__deepcopy__": ("g.__deepcopy__", "{}", ""),
    "cypher": ("g.cypher", "'RETURN 1'", ""),
    "sample": ("g.sample", "1", None),
    "begin": ("g.begin", "", None),
    "begin_read": ("g.begin_read", "", None),
    "create_index": ("g.create_index", "'Person', 'age'", "'Person'"),
    "drop_index": ("g.drop_index", "'Person', 'age'", "'Person'"),
    "has_index": ("g.has_index", "'Person', 'age'", "'Person'"),
    "list_indexes": ("g.list_indexes", "", None),
    "index_stats": ("g.index_stats", "'Person', 'age'", "'Person'"),
    "rebuild_indexes": ("g.rebuild_indexes", "", None),
    "create_global_index": ("g.create_global_index", "'name'", ""),
    "search": ("g.search", "'Ann'", ""),
    "create_range_index": ("g.create_range_index", "'Person', 'age'", "'Person'"),
    "drop_range_index": ("g.drop_range_index", "'Person', 'age'", "'Person'"),
    "create_composite_index": ("g.create_composite_index", "'Person', ['age', 'name']", "'Person'"),
    "drop_composite_index": ("g.drop_composite_index", "'Person', ['age', 'name']", "'Person'"),
    "has_composite_index": ("g.has_composite_index", "'Person', ['age', 'name']", "'Person'"),
    "composite_index_stats": ("g.composite_index_stats", "'Person', ['age', 'name']", "'Person'"),
    "list_composite_indexes": ("g.list_composite_indexes", "", None),
    "build_id_indices": ("g.build_id_indices", "", None),
    "reindex": ("g.reindex", "", None),
    "enable_columnar": ("g.enable_columnar", "", None),
    "enable_disk_mode": ("g.enable_disk_mode", "", None),
    "disable_columnar": ("g.disable_columnar", "", None),
    "unspill": ("g.unspill", "", None),
    "save": ("g.save", "tmp + '/s.obq'", ""),
    "vacuum": ("g.vacuum", "", None),
    "purge_provisional": ("g.purge_provisional", "", None),
    "graph_info": ("g.graph_info", "", None),
    "set_auto_vacuum": ("g.set_auto_vacuum", "0.5", ""),
    "set_memory_limit": ("g.set_memory_limit", "None", ""),
    "read_only": ("g.read_only", "", None),
    "lock_schema": ("g.lock_schema", "", None),
    "unlock_schema": ("g.unlock_schema", "", None),
    "set_parent_type": ("g.set_parent_type", "'Person', 'Company'", "'Person'"),
    "add_nodes": ("g.add_nodes", "people(), 'Person', 'id'", "people(), 'Person'"),
    "add_nodes_bulk": ("g.add_nodes_bulk", "[]", ""),
    "add_connections_bulk": ("g.add_connections_bulk", "[]", ""),
    "add_connections_from_source": ("g.add_connections_from_source", "[]", ""),
    "add_connections_internal": ("g.add_connections_internal", "[], False", "[]"),
    "add_connections": ("g.add_connections", "links(), 'KNOWS', 'Person', 's', 'Person', 't'",
                        "links(), 'KNOWS', 'Person', 's', 'Person'"),
    "match_pattern": ("g.match_pattern", "'(a:Person)'", ""),
    "last_report": ("g.last_report", "", None),
    "operation_index": ("g.operation_index", "", None),
    "report_history": ("g.report_history", "", None),
    "define_schema": ("g.define_schema", "{'nodes': {}}", ""),
    "schema_definition": ("g.schema_definition", "", None),
    "has_schema": ("g.has_schema", "", None),
    "clear_schema": ("g.clear_schema", "", None),
    "validate_schema": ("g.validate_schema", "", None),
    "ResultView.head": ("view().head", "", None),
    "ResultView.tail": ("view().tail", "", None),
    "ResultView.to_list": ("view().to_list", "", None),
    "ResultView.to_df": ("view().to_df", "", None),
    "ResultView.to_gdf": ("view().to_gdf", "", None),
    "Transaction.cypher": ("g.begin().cypher", "'RETURN 1'", ""),
    "Transaction.commit": ("g.begin().commit", "", None),
    "Transaction.rollback": ("g.begin().rollback", "", None),
    "Transaction.__enter__": ("g.begin().__enter__", "", None),
    "Transaction.__exit__": ("g.begin().__exit__", "None, None, None", "None, None"),
}

# Where CPython itself words the refusal.
_SURPLUS_MESSAGE = {"cypher_pass_names": "takes no arguments"}
_KEYWORD_MESSAGE = {"cypher_pass_names": "takes no keyword arguments"}


def _callable(name: str):
    import ombrix

    owner, _, attr = name.rpartition(".")
    if owner:
        return getattr(getattr(ombrix, owner), attr)
    if name in ("load", "cypher_pass_names", "KnowledgeGraph"):
        return getattr(ombrix, name)
    return getattr(ombrix.KnowledgeGraph, name)


def _positional_count(name: str) -> int:
    """How many positional arguments the documented signature takes."""
    sig = _callable(name).__text_signature__
    return _parse_text_signature(sig) if sig else 0


def _parse_text_signature(sig: str) -> int:
    inner = sig.strip()[1:-1]
    count = 0
    for part in (p.strip() for p in inner.split(",")):
        if part in ("", "/", "$self", "$type") or part.startswith("$"):
            continue
        if part == "*" or part.startswith("*"):
            break
        count += 1
    return count


def _generated_cases() -> list[Case]:
    rows = []
    for name, (target, valid, missing) in SIGNATURES.items():
        surplus = ", ".join(["None"] * (_positional_count(name) + 1))
        rows.append(Case(f"{name}/surplus-positional", f"{target}({surplus})", "TypeError",
                         _SURPLUS_MESSAGE.get(name, "positional argument")))
        keyword = f"{valid}, bogus_kw=1" if valid else "bogus_kw=1"
        rows.append(Case(f"{name}/unknown-keyword", f"{target}({keyword})", "TypeError",
                         _KEYWORD_MESSAGE.get(name, "unexpected keyword argument 'bogus_kw'")))
        if missing is not None:
            rows.append(Case(f"{name}/missing-argument", f"{target}({missing})", "TypeError",
                             "missing required argument"))
    return rows


SAMPLE_FIRST = "sample() first argument must be a node type (str) or count (int)"
RO = "Graph is in read-only mode"

HANDWRITTEN: list[Case] = [
    # --- ombrix.load: paths and file contents ---------------------------------------------
    Case("load/int", "ombrix.load(42)", "TypeError", "argument 'path'"),
    Case("load/none", "ombrix.load(None)", "TypeError", "argument 'path'"),
    Case("load/missing-file", "ombrix.load(tmp + '/nope.obq')", "OSError", "No such file or directory (os error 2)"),
    Case("load/directory", "ombrix.load(tmp)", "OSError", "is a directory"),
    Case("load/empty-file", "ombrix.load(write('e.obq', b''))", "OSError", "File is too small"),
    Case("load/non-utf8-bytes", "ombrix.load(write('b.obq', bytes(range(255, 127, -1)) * 64))", "OSError",
         "Unrecognized file format"),
    Case("load/non-utf8-after-magic", r"ombrix.load(write('m.obq', b'RGF\x04' + b'\xff\xfe\xc3\x28' * 64))",
         "OSError", ""),
    Case("load/text-file", r"ombrix.load(write('t.obq', 'héllo wörld\n'.encode() * 100))", "OSError",
         "Unrecognized file format"),
    Case("load/truncated-save", "p = saved(); d = open(p, 'rb').read(); ombrix.load(write('c.obq', d[: len(d) // 2]))",
         "OSError", ""),
    Case("load/no-permission", "ombrix.load(write('p.obq', open(saved(), 'rb').read(), mode=0))", "OSError",
         "Permission denied (os error 13)", needs_non_root=True),
    Case("load/too-many-open-files", "p = saved()\nwith nofile_limit(): ombrix.load(p)", "OSError",
         "Too many open files (os error 24)"),
    Case("load/nul-in-path", r"ombrix.load(saved() + '\x00junk')", "ValueError", "null"),
    Case("load/huge-path", "ombrix.load('x' * BIG)", "OSError", "File name too long"),
    Case("load/non-utf8-bytes-path", r"ombrix.load(os.fsencode(tmp) + b'/\xff.obq')", "OSError",
         "No such file or directory"),
    Case("load/lone-surrogate-path", r"ombrix.load(tmp + '/\ud800.obq')", "UnicodeEncodeError", "surrogate"),
    Case("load/file-as-directory", "ombrix.load(saved() + '/x.obq')", "OSError", "Not a directory (os error 20)"),

    # --- KnowledgeGraph(...) --------------------------------------------------------------
    Case("KnowledgeGraph/storage-int", "ombrix.KnowledgeGraph(storage=5)", "TypeError", "argument 'storage'"),
    Case("KnowledgeGraph/storage-unknown", "ombrix.KnowledgeGraph(storage='memory')", "ombrix.ArgumentError",
         "Invalid argument: Unknown storage mode 'memory'. Expected 'mapped', 'disk', or None."),
    Case("KnowledgeGraph/storage-empty", "ombrix.KnowledgeGraph(storage='')", "ombrix.ArgumentError",
         "Unknown storage mode ''"),
    Case("KnowledgeGraph/storage-huge", "ombrix.KnowledgeGraph(storage='m' * BIG)", "ombrix.ArgumentError",
         "Unknown storage mode 'mmm"),
    Case("KnowledgeGraph/disk-without-path", "ombrix.KnowledgeGraph(storage='disk')", "ValueError",
         "storage='disk' requires a path parameter"),
    Case("KnowledgeGraph/disk-path-int", "ombrix.KnowledgeGraph(storage='disk', path=7)", "TypeError",
         "argument 'path'"),
    # disk storage is not built yet; it is refused whatever the path
    Case("KnowledgeGraph/disk-path-is-file", "ombrix.KnowledgeGraph(storage='disk', path=saved())",
         "ombrix.ArgumentError", "storage 'disk' is not available"),

    # --- defaults: timeout and row limit ----------------------------------------------
    Case("set_default_timeout/negative", "g.set_default_timeout(-1)", "OverflowError", "argument 'timeout_ms'",
         check="g.get_default_timeout() is None"),
    Case("set_default_timeout/2**64", "g.set_default_timeout(2**64)", "OverflowError", "argument 'timeout_ms'"),
    Case("set_default_timeout/float", "g.set_default_timeout(1.5)", "TypeError", "argument 'timeout_ms'"),
    Case("set_default_timeout/nan", "g.set_default_timeout(math.nan)", "TypeError", "argument 'timeout_ms'"),
    Case("set_default_timeout/inf", "g.set_default_timeout(math.inf)", "TypeError", "argument 'timeout_ms'"),
    Case("set_default_timeout/bool", "g.set_default_timeout(True)", "TypeError", "argument 'timeout_ms'"),
    Case("set_default_timeout/str", "g.set_default_timeout('5')", "TypeError", "argument 'timeout_ms'"),
    Case("set_default_timeout/keeps-old", "g.set_default_timeout(7); g.set_default_timeout(-5)", "OverflowError",
         "timeout_ms", check="g.get_default_timeout() == 7"),
    Case("set_default_max_rows/negative", "g.set_default_max_rows(-1)", "OverflowError", "argument 'max_rows'",
         check="g.get_default_max_rows() is None"),
    Case("set_default_max_rows/2**64", "g.set_default_max_rows(2**64)", "OverflowError", "argument 'max_rows'"),
    Case("set_default_max_rows/nan", "g.set_default_max_rows(math.nan)", "TypeError", "argument 'max_rows'"),

    # --- cypher -------------------------------------------------------------------------
    Case("cypher/query-int", "g.cypher(5)", "TypeError", "argument 'query'"),
    Case("cypher/query-bytes", "g.cypher(b'RETURN 1')", "TypeError", "argument 'query'"),
    Case("cypher/query-empty", "g.cypher('')", "ombrix.CypherSyntaxError", "Cypher syntax error"),
    Case("cypher/query-blank", r"g.cypher('   \n\t ')", "ombrix.CypherSyntaxError", "Cypher syntax error"),
    Case("cypher/query-huge-garbage", "g.cypher('(' * BIG)", "ombrix.CypherSyntaxError", "Cypher syntax error"),
    Case("cypher/query-huge-nesting", "g.cypher('RETURN ' + '[' * 100000 + ']' * 100000)",
         "ombrix.CypherSyntaxError", ""),
    Case("cypher/query-huge-string-literal", "r = g.cypher('RETURN \"' + 'x' * BIG + '\" AS s')", None,
         check="len(r[0]['s']) == BIG"),
    Case("cypher/query-nul", r"g.cypher('RETURN 1\x00')", "ombrix.CypherSyntaxError", ""),
    Case("cypher/query-lone-surrogate", r"g.cypher('RETURN \"\ud800\"')", "UnicodeEncodeError", ""),
    Case("cypher/write-with-syntax-error", "g.cypher('CREATE (n:Person {id: 99}) RETURN')",
         "ombrix.CypherSyntaxError", ""),
    Case("cypher/write-unknown-function", "g.cypher('CREATE (n:Person {id: nosuchfn(1)})')",
         "ombrix.CypherExecutionError", ""),
    Case("cypher/params-list", "g.cypher('RETURN $x', params=[1])", "TypeError", "argument 'params'"),
    Case("cypher/params-key-int", "g.cypher('RETURN 1', params={1: 2})", "TypeError", ""),
    Case("cypher/params-object-is-null", "r = g.cypher('RETURN $x AS x', params={'x': object()})", None,
         check="r[0]['x'] is None"),
    Case("cypher/params-nan", "r = g.cypher('RETURN $x AS x', params={'x': math.nan})", None,
         check="math.isnan(r[0]['x'])"),
    Case("cypher/params-2**64", "r = g.cypher('RETURN $x AS x', params={'x': 2**64})", None,
         check="r[0]['x'] == float(2**64)"),
    Case("cypher/params-10**400", "r = g.cypher('RETURN $x AS x', params={'x': 10**400})", None,
         check="r[0]['x'] is None"),
    Case("cypher/missing-param", "g.cypher('CREATE (n:Person {id: $nope})')", "ombrix.CypherExecutionError",
         "nope"),
    Case("cypher/timeout-negative", "g.cypher('RETURN 1', timeout_ms=-1)", "OverflowError", "argument 'timeout_ms'"),
    Case("cypher/timeout-2**64", "g.cypher('RETURN 1', timeout_ms=2**64)", "OverflowError", "argument 'timeout_ms'"),
    Case("cypher/timeout-nan", "g.cypher('RETURN 1', timeout_ms=math.nan)", "TypeError", "argument 'timeout_ms'"),
    # a timeout beyond what the clock can hold means no limit, not "already expired"
    Case("cypher/timeout-2**63", "g.cypher('RETURN 1', timeout_ms=2**63)", None),
    Case("cypher/timeout-2**64-1", "g.cypher('CREATE (:Tmp)', timeout_ms=2**64 - 1)", None, changes=True),
    Case("cypher/default-timeout-2**63", "g.set_default_timeout(2**63); g.cypher('RETURN 1')", None),
    Case("cypher/max-rows-negative", "g.cypher('RETURN 1', max_rows=-1)", "OverflowError", "argument 'max_rows'"),
    Case("cypher/max-rows-float", "g.cypher('RETURN 1', max_rows=1.0)", "TypeError", "argument 'max_rows'"),
    Case("cypher/to-df-int", "g.cypher('RETURN 1', to_df=1)", "TypeError", "argument 'to_df'"),
    Case("cypher/streaming-str", "g.cypher('RETURN 1', streaming='yes')", "TypeError", "argument 'streaming'"),
    Case("cypher/disable-optimizer-none", "g.cypher('RETURN 1', disable_optimizer=None)", "TypeError",
         "argument 'disable_optimizer'"),
    Case("cypher/disabled-passes-str", "g.cypher('RETURN 1', disabled_passes='fold_or_to_in')", "TypeError",
         "argument 'disabled_passes'"),
    Case("cypher/disabled-passes-int-item", "g.cypher('RETURN 1', disabled_passes=[1])", "TypeError",
         "disabled_passes"),
    Case("cypher/disabled-passes-unknown", "g.cypher('CREATE (:Person {id: 9})', disabled_passes=['nope'])",
         "ValueError", 'Unknown optimizer pass: "nope"'),
    Case("cypher/read-only-write", "g.read_only(True); g.cypher('CREATE (:Person {id: 9})')",
         "ombrix.CypherExecutionError", "read-only mode", setup="", changes=True),

    # --- sample ----------------------------------------------------------------------------
    Case("sample/negative", "g.sample(-1)", "ombrix.ArgumentError", SAMPLE_FIRST),
    Case("sample/2**64", "g.sample(2**64)", "ombrix.ArgumentError", SAMPLE_FIRST),
    Case("sample/float", "g.sample(1.5)", "ombrix.ArgumentError", SAMPLE_FIRST),
    Case("sample/nan", "g.sample(math.nan)", "ombrix.ArgumentError", SAMPLE_FIRST),
    Case("sample/list", "g.sample(['Person'])", "ombrix.ArgumentError", SAMPLE_FIRST),
    Case("sample/unknown-type", "g.sample('Nope')", "ombrix.ArgumentError", "Node type 'Nope' not found"),
    Case("sample/type-and-bad-n", "g.sample('Person', -2)", "OverflowError", "argument 'n'"),
    Case("sample/type-and-float-n", "g.sample('Person', 2.0)", "TypeError", "argument 'n'"),
    Case("sample/huge-type", "g.sample('P' * BIG)", "ombrix.ArgumentError", "Node type 'PPP"),
]


def cases() -> list[Case]:
    return _generated_cases() + HANDWRITTEN


# ---------------------------------------------------------------------------
# Worker side


def make_graph():
    import ombrix
    import pandas as pd

    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3], "name": ["Ann", "Bob", "Cid"], "age": [31, 42, 53]}),
                "Person", "id", node_title_field="name")
    g.add_nodes(pd.DataFrame({"id": ["c1"], "name": ["Acme"]}), "Company", "id", node_title_field="name")
    g.add_connections(pd.DataFrame({"s": [1, 2], "t": [2, 3], "w": [0.5, 1.5]}), "KNOWS", "Person", "s",
                      "Person", "t", columns=["w"])
    g.add_connections(pd.DataFrame({"s": [1], "t": ["c1"]}), "WORKS_AT", "Person", "s", "Company", "t")
    return g


def fingerprint(g) -> dict:
    """What a refused call must leave as it was: counts, every id and property, indexes, schema.

    The graph's version counter is not reachable from Python.
    """
    return {
        "shape": list(g.shape),
        "nodes": repr(g.cypher("MATCH (n) RETURN labels(n) AS l, n.id AS id, properties(n) AS p "
                               "ORDER BY l, toString(id)").to_list()),
        "edges": repr(g.cypher("MATCH (a)-[r]->(b) RETURN a.id, type(r) AS t, b.id, properties(r) AS p "
                               "ORDER BY t, toString(a.id), toString(b.id)").to_list()),
        "indexes": repr(g.list_indexes()),
        "schema": repr(g.schema_definition()),
        "read_only": g.read_only(),
        "schema_locked": g.schema_locked,
    }


def _namespace(tmp: str) -> dict:
    import numpy as np
    import ombrix
    import pandas as pd

    g = make_graph()

    def write(name: str, data: bytes, mode: int | None = None) -> str:
        path = os.path.join(tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        if mode is not None:
            os.chmod(path, mode)
        return path

    def saved() -> str:
        path = os.path.join(tmp, "saved.obq")
        if not os.path.exists(path):
            make_graph().save(path)
        return path

    def people(**cols):
        base = {"id": [10, 11], "name": ["Dan", "Eve"]}
        base.update(cols)
        return pd.DataFrame(base)

    def links(**cols):
        base = {"s": [1, 3], "t": [3, 1]}
        base.update(cols)
        return pd.DataFrame(base)

    def view():
        return g.cypher("MATCH (n:Person) RETURN n.id AS id, n.name AS name ORDER BY id")

    # Limits that make the system refuse even root.
    @contextlib.contextmanager
    def fsize_limit(limit: int):
        """Writes past `limit` bytes fail with EFBIG."""
        old_handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        old = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, old[1]))
        try:
            yield
        finally:
            resource.setrlimit(resource.RLIMIT_FSIZE, old)
            signal.signal(signal.SIGXFSZ, old_handler)

    @contextlib.contextmanager
    def nofile_limit():
        """Every further open() fails with EMFILE."""
        old = resource.getrlimit(resource.RLIMIT_NOFILE)
        lowest_free = os.open(os.devnull, os.O_RDONLY)
        os.close(lowest_free)
        resource.setrlimit(resource.RLIMIT_NOFILE, (lowest_free, old[1]))
        try:
            yield
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, old)

    return dict(g=g, ombrix=ombrix, pd=pd, np=np, math=math, os=os, tmp=tmp, BIG=BIG, write=write,
                saved=saved, people=people, links=links, view=view, fsize_limit=fsize_limit,
                nofile_limit=nofile_limit)


def _qualname(exc: BaseException) -> str:
    cls = type(exc)
    return cls.__name__ if cls.__module__ == "builtins" else f"{cls.__module__}.{cls.__qualname__}"


def run_case(case: Case) -> dict:
    tmp = tempfile.mkdtemp(prefix="badin-")
    try:
        ns = _namespace(tmp)
        if case.setup:
            exec(compile(case.setup, f"<setup {case.id}>", "exec"), ns)
        before = fingerprint(ns["g"])
        verdict = {"exc": None, "msg": None}
        try:
            exec(compile(case.call, f"<case {case.id}>", "exec"), ns)
        except Exception as e:  # the verdict is what was raised
            verdict = {"exc": _qualname(e), "msg": str(e)[:2000]}
        if case.check:
            verdict["check"] = bool(eval(case.check, ns))
        after = fingerprint(ns["g"])
        verdict["changed"] = sorted(k for k in before if before[k] != after.get(k))
        return verdict
    finally:
        for root, dirs, _ in os.walk(tmp):  # undo chmod of permission cases
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o700)
        shutil.rmtree(tmp, ignore_errors=True)


def _serve(out_fd: int) -> None:
    out = os.fdopen(out_fd, "w", buffering=1)
    # Anything the engine or a case prints goes to stderr, never into the verdicts.
    os.dup2(2, 1)
    table = {c.id: c for c in cases()}
    for line in sys.stdin:
        case_id = line.strip()
        if not case_id:
            continue
        try:
            verdict = run_case(table[case_id])
        except BaseException as e:  # a broken row or fixture: report it, keep serving
            verdict = {"error": f"{_qualname(e)}: {e}"}
        out.write(json.dumps(verdict) + "\n")


if __name__ == "__main__":
    _serve(int(sys.argv[1]))
