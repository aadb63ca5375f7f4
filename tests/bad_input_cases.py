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
import faulthandler
import json
import math
import os
import resource
import shutil
import signal
import sys
import tempfile
import types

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
    "from_blueprint_native": ("ombrix.from_blueprint_native", "write('bp.json', b'{}')", ""),
    "cypher_pass_names": ("ombrix.cypher_pass_names", "", None),
    "KnowledgeGraph": ("ombrix.KnowledgeGraph", "", None),
    "clear": ("g.clear", "", None),
    "compact": ("g.compact", "", None),
    "rebuild_caches": ("g.rebuild_caches", "", None),
    "get_default_timeout": ("g.get_default_timeout", "", None),
    "set_default_timeout": ("g.set_default_timeout", "5", None),
    "get_default_max_rows": ("g.get_default_max_rows", "", None),
    "set_default_max_rows": ("g.set_default_max_rows", "5", None),
    "get_query_memory_limit": ("g.get_query_memory_limit", "", None),
    "set_query_memory_limit": ("g.set_query_memory_limit", "5", None),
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
    "to_subgraph": ("g.select('Person').to_subgraph", "", None),
    "subgraph_stats": ("g.select('Person').subgraph_stats", "", None),
    "save_subset": ("g.select('Person').save_subset", "tmp + '/sub.obq'", ""),
    "load_ntriples": ("g.load_ntriples", "write('d.nt', b'')", ""),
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
    "select": ("g.select", "'Person'", ""),
    "where": ("g.where", "{'age': 31}", ""),
    "where_any": ("g.where_any", "[{'age': 31}]", ""),
    "where_orphans": ("g.where_orphans", "", None),
    "where_connected": ("g.where_connected", "'KNOWS'", ""),
    "sort": ("g.sort", "'age'", ""),
    "limit": ("g.limit", "2", ""),
    "offset": ("g.offset", "1", ""),
    "traverse": ("g.select('Person').traverse", "'KNOWS'", ""),
    "date": ("g.date", "'2020'", None),
    "valid_at": ("g.valid_at", "'2020'", None),
    "valid_during": ("g.valid_during", "'2020', '2021'", "'2020'"),
    "set_temporal": ("g.set_temporal", "'Person', 'f', 't'", "'Person', 'f'"),
    "set_spatial": ("g.set_spatial", "'Person'", ""),
    "spatial": ("g.spatial", "", None),
    "within_bounds": ("g.within_bounds", "0, 1, 0, 1", "0, 1, 0"),
    "near_point": ("g.near_point", "0, 0, 1", "0, 0"),
    "near_point_m": ("g.near_point_m", "0, 0, 1", "0, 0"),
    "contains_point": ("g.contains_point", "0, 0", "0"),
    "intersects_geometry": ("g.intersects_geometry", "'POINT(0 0)'", ""),
    "bounds": ("g.bounds", "", None),
    "centroid": ("g.centroid", "", None),
    "wkt_centroid": ("g.wkt_centroid", "'POINT(0 0)'", ""),
    "union": ("g.union", "g", ""),
    "intersection": ("g.intersection", "g", ""),
    "difference": ("g.difference", "g", ""),
    "symmetric_difference": ("g.symmetric_difference", "g", ""),
    "calculate": ("g.select('Person').calculate", "'age * 2'", ""),
    "count": ("g.select('Person').count", "", None),
    "statistics": ("g.select('Person').statistics", "'age'", ""),
    "unique_values": ("g.select('Person').unique_values", "'age'", ""),
    "collect_children": ("g.select('Person').traverse('KNOWS').collect_children", "", None),
    "update": ("g.select('Person').update", "{'x': 1}", ""),
    "add_properties": ("g.select('Person').add_properties", "{'Person': []}", ""),
    "create_connections": ("g.select('Person').traverse('KNOWS').create_connections", "'X'", ""),
    "compare": ("g.select('Person').compare", "'Person', 'text_score'", "'Person'"),
    "collect": ("g.collect", "", None),
    "collect_grouped": ("g.collect_grouped", "'title'", ""),
    "to_df": ("g.to_df", "", None),
    "to_str": ("g.to_str", "", None),
    "show": ("g.show", "", None),
    "len": ("g.len", "", None),
    "indices": ("g.indices", "", None),
    "ids": ("g.ids", "", None),
    "node": ("g.node", "'Person', 1", "'Person'"),
    "titles": ("g.titles", "", None),
    "get_properties": ("g.get_properties", "['age']", ""),
    "connections": ("g.connections", "", None),
    "export": ("g.export", "tmp + '/g.graphml'", ""),
    "export_string": ("g.export_string", "'d3'", ""),
    "export_csv": ("g.export_csv", "tmp + '/out'", ""),
    "shortest_path": ("g.shortest_path", "'Person', 1, 'Person', 3", "'Person', 1, 'Person'"),
    "shortest_path_ids": ("g.shortest_path_ids", "'Person', 1, 'Person', 3", "'Person', 1, 'Person'"),
    "shortest_path_indices": ("g.shortest_path_indices", "'Person', 1, 'Person', 3", "'Person', 1, 'Person'"),
    "shortest_path_length": ("g.shortest_path_length", "'Person', 1, 'Person', 3", "'Person', 1, 'Person'"),
    "shortest_path_lengths_batch": ("g.shortest_path_lengths_batch", "'Person', [(1, 3)]", "'Person'"),
    "all_paths": ("g.all_paths", "'Person', 1, 'Person', 3", "'Person', 1, 'Person'"),
    "connected_components": ("g.connected_components", "", None),
    "pagerank": ("g.pagerank", "", None),
    "degree_centrality": ("g.degree_centrality", "", None),
    "betweenness_centrality": ("g.betweenness_centrality", "", None),
    "closeness_centrality": ("g.closeness_centrality", "", None),
    "louvain_communities": ("g.louvain_communities", "", None),
    "label_propagation": ("g.label_propagation", "", None),
    "expand": ("g.select('Person').expand", "", None),
    "degrees": ("g.degrees", "", None),
    "are_connected": ("g.are_connected", "'Person', 1, 'Person', 3", "'Person', 1, 'Person'"),
    "set_timeseries": ("g.set_timeseries", "'Person', resolution='month'", "'Person'"),
    "timeseries_config": ("g.timeseries_config", "", None),
    "set_time_index": ("g.set_time_index", "1, ['2020']", "1"),
    "add_ts_channel": ("g.add_ts_channel", "1, 'oil', []", "1, 'oil'"),
    "time_index": ("g.time_index", "1", ""),
    "timeseries": ("g.timeseries", "1", ""),
    "add_timeseries": ("g.add_timeseries", "'Person', data=series(), fk='fk', time_key=['y'], channels=['v']",
                       "'Person', data=series(), fk='fk', time_key=['y']"),
    "set_embedder": ("g.set_embedder", "type('M', (), {'dimension': 2, 'embed': len})()", ""),
    "vector_search": ("g.vector_search", "'name', [1.0]", "'name'"),
    "search_text": ("g.search_text", "'name', 'x'", "'name'"),
    "set_embeddings": ("g.set_embeddings", "'Person', 'name', {}", "'Person', 'name'"),
    "embeddings": ("g.embeddings", "'Person', 'name'", ""),
    "embedding": ("g.embedding", "'Person', 'name', 1", "'Person', 'name'"),
    "list_embeddings": ("g.list_embeddings", "", None),
    "remove_embeddings": ("g.remove_embeddings", "'Person', 'name'", "'Person'"),
    "embedding_diagnostics": ("g.embedding_diagnostics", "", None),
    "embed_texts": ("g.embed_texts", "'Person', 'name'", "'Person'"),
    "export_embeddings": ("g.export_embeddings", "'/nonexistent-dir/x.obqe'", ""),
    "import_embeddings": ("g.import_embeddings", "'/nonexistent-dir/x.obqe'", ""),
    "node_type_counts": ("g.node_type_counts", "", None),
    "label_pair_counts": ("g.label_pair_counts", "", None),
    "explain": ("g.explain", "", None),
    "selection": ("g.selection", "", None),
    "schema_text": ("g.schema_text", "", None),
    "schema": ("g.schema", "", None),
    "properties": ("g.properties", "'Person'", ""),
    "neighbors_schema": ("g.neighbors_schema", "'Person'", ""),
    "connection_types": ("g.connection_types", "", None),
    "indexes": ("g.indexes", "", None),
    "describe": ("g.describe", "", None),
    "explore": ("g.explore", "'Ann'", ""),
    "bug_report": ("g.bug_report", "'q', 'r', 'e', 'd', path=write('bugs.md', b'')", "'q', 'r', 'e'"),
    "explain_mcp": ("ombrix.KnowledgeGraph.explain_mcp", "", None),
    "find": ("g.find", "'Ann'", ""),
    "source": ("g.source", "'Ann'", ""),
    "context": ("g.context", "'Ann'", ""),
    "toc": ("g.toc", "'a.py'", ""),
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
    if name in ("load", "from_blueprint_native", "cypher_pass_names", "KnowledgeGraph"):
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


# A graph whose Person 1 has a timeseries, so that a refusal can be seen to keep it.
TS = ("g.set_timeseries('Person', resolution='month', channels=['oil'], units={'oil': 'MSm3'}); "
      "g.set_time_index(1, ['2020-1', '2020-2']); g.add_ts_channel(1, 'oil', [1.0, float('nan')])")
SAMPLE_FIRST = "sample() first argument must be a node type (str) or count (int)"
RO = "Graph is in read-only mode"
# A disk graph in place of the small graph (the same people, no edges).
DISK = ("g = ombrix.KnowledgeGraph(storage='disk', path=tmp + '/dg'); "
        "g.add_nodes(people(age=[1, 2]), 'Person', 'id', node_title_field='name')")

HANDWRITTEN: list[Case] = [
    # --- schema overviews and describe: unknown names fail with the message, nothing changes --
    Case("properties/unknown-type", "g.properties('Nope')", "KeyError", "Node type 'Nope' not found"),
    Case("properties/max-values-none", "g.properties('Person', max_values=None)", "TypeError", "argument 'max_values'"),
    Case("properties/negative-max-values", "g.properties('Person', -1)", "OverflowError"),
    Case("properties/int-type", "g.properties(1)", "TypeError", "argument 'node_type'"),
    Case("neighbors_schema/unknown-type", "g.neighbors_schema('Nope')", "KeyError", "Node type 'Nope' not found"),
    Case("describe/unknown-type", "g.describe(types=['Nope'])", "ombrix.ArgumentError",
         "Invalid argument: Node type 'Nope' not found. Available: Company, Person"),
    Case("describe/unknown-connection", "g.describe(connections=['NOPE'])", "ombrix.ArgumentError",
         "Connection type 'NOPE' not found. Available: KNOWS, WORKS_AT"),
    Case("describe/connections-str", "g.describe(connections='x')", "TypeError",
         "connections must be bool or list of strings"),
    Case("describe/cypher-int", "g.describe(cypher=1)", "TypeError", "cypher must be bool or list of strings"),
    Case("describe/fluent-mixed-list", "g.describe(fluent=['a', 1])", "TypeError",
         "fluent must be bool or list of strings"),
    Case("describe/types-str", "g.describe(types='Person')", "TypeError", "argument 'types'"),
    Case("describe/negative-max-pairs", "g.describe(connections=['KNOWS'], max_pairs=-1)", "OverflowError"),
    Case("explore/none-max-entities", "g.explore('x', max_entities=None)", "TypeError", "argument 'max_entities'"),
    Case("explore/int-root", "g.explore('x', source_roots=['a', 1])", "TypeError", "argument 'source_roots'"),
    Case("bug_report/int-description", "g.bug_report('q', 'r', 'e', 5)", "TypeError", "argument 'description'"),
    Case("bug_report/missing-dir", "g.bug_report('q', 'r', 'e', 'd', path=write('x', b'') + '/no/bugs.md')",
         "OSError", "Failed to write bug report: "),
    Case("describe/float-truncate", "g.describe(sample_truncate=1.5)", "TypeError", "argument 'sample_truncate'"),
    # --- code-entity lookups: wrong types raise, unknown names answer in the dict --------------
    Case("find/int-name", "g.find(1)", "TypeError", "argument 'name'"),
    Case("find/list-match-type", "g.find('Ann', match_type=['contains'])", "TypeError", "argument 'match_type'"),
    Case("source/tuple-of-names", "g.source(('Ann', 'Bob'))", "TypeError", "argument 'name'"),
    Case("source/non-str-in-list", "g.source(['Ann', 2])", "TypeError", "argument 'name'"),
    Case("source/unknown-name", "r = g.source('nobody')", None, check="r == {'name': 'nobody', 'error': 'Node not found: nobody'}"),
    Case("context/negative-hops", "g.context('Ann', hops=-1)", "OverflowError", "argument 'hops'"),
    Case("context/str-hops", "g.context('Ann', hops='2')", "TypeError", "argument 'hops'"),
    Case("toc/none-path", "g.toc(None)", "TypeError", "argument 'file_path'"),
    Case("toc/unknown-path", "r = g.toc('x.py')", None, check="r == {'error': 'File not found: x.py'}"),
    # --- ombrix.from_blueprint_native: arguments and blueprint files ------------------------
    Case("from_blueprint_native/int", "ombrix.from_blueprint_native(42)", "TypeError", "argument 'blueprint_path'"),
    Case("from_blueprint_native/verbose-text", "ombrix.from_blueprint_native(write('bp.json', b'{}'), verbose='yes')",
         "TypeError", "argument 'verbose'"),
    Case("from_blueprint_native/missing-file", "ombrix.from_blueprint_native(tmp + '/nope.json')",
         "FileNotFoundError", "Blueprint file not found: "),
    Case("from_blueprint_native/non-utf8", "ombrix.from_blueprint_native(write('bp.json', b'{\\xff}'))",
         "ValueError", "Blueprint file is not valid UTF-8: "),
    Case("from_blueprint_native/storage", "ombrix.from_blueprint_native(write('bp.json', b'{}'), storage='Disk')",
         "ValueError", "Unknown storage mode 'Disk'"),
    # --- load_ntriples: arguments and input files -------------------------------------------
    Case("load_ntriples/progress-int", "g.load_ntriples(write('d.nt', b''), progress=42)", "TypeError",
         "progress must be callable"),
    Case("load_ntriples/missing-file", "g.load_ntriples(tmp + '/nope.nt')", "RuntimeError",
         "No such file or directory (os error 2)"),
    Case("load_ntriples/garbage-gz", "g.load_ntriples(write('d.nt.gz', b'\\x1f\\x8b garbage'))", "RuntimeError",
         "Read error in "),
    # --- ombrix.load: paths and file contents ---------------------------------------------
    Case("load/int", "ombrix.load(42)", "TypeError", "argument 'path'"),
    Case("load/none", "ombrix.load(None)", "TypeError", "argument 'path'"),
    Case("load/missing-file", "ombrix.load(tmp + '/nope.obq')", "OSError", "No such file or directory (os error 2)"),
    Case("load/directory", "ombrix.load(tmp)", "OSError", "missing disk_graph_meta.json"),
    Case("load/empty-file", "ombrix.load(write('e.obq', b''))", "OSError", "File is too small"),
    Case("load/non-utf8-bytes", "ombrix.load(write('b.obq', bytes(range(255, 127, -1)) * 64))", "OSError",
         "Unrecognized file format"),
    Case("load/non-utf8-after-magic", r"ombrix.load(write('m.obq', b'RGF\x04' + b'\xff\xfe\xc3\x28' * 64))",
         "OSError", "File uses core data version"),
    Case("load/text-file", r"ombrix.load(write('t.obq', 'héllo wörld\n'.encode() * 100))", "OSError",
         "Unrecognized file format"),
    Case("load/truncated-save", "p = saved(); d = open(p, 'rb').read(); ombrix.load(write('c.obq', d[: len(d) // 2]))",
         "OSError", "v4 file is truncated"),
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

    # --- fluent selections: conversions and the engine's refusals ---------------------------
    Case("select/int-type", "g.select(5)", "TypeError", "argument 'node_type'"),
    Case("select/negative-limit", "g.select('Person', limit=-1)", "OverflowError", ""),
    Case("select/huge-limit", "g.select('Person', limit=2**64)", "OverflowError", ""),
    Case("select/huge-type-name", "g.select('x' * BIG).len()", None, check="True"),
    Case("select/empty-sort-list", "g.select('Person', sort=[])", "ValueError", "Sort specification cannot be empty"),
    Case("where/list", "g.where([1])", "TypeError", "argument 'conditions'"),
    Case("where/nan-value", "g.select('Person').where({'age': float('nan')}).ids()", None, check="True"),
    Case("where/inf-bound", "g.select('Person').where({'age': {'<': float('inf')}}).len()", None, check="True"),
    Case("where/bad-regex", "g.where({'name': {'regex': '('}})", "ombrix.ArgumentError", "Invalid regex pattern"),
    Case("where/unknown-operator", "g.where({'age': {'~~': 1}})", "ValueError", ""),
    Case("where_any/empty", "g.where_any([])", "ombrix.ArgumentError", "where_any requires at least one condition set"),
    Case("where_any/non-dict-item", "g.where_any([{'a': 1}, 5])", "ombrix.ArgumentError",
         "where_any expects a list of condition dicts"),
    Case("where_connected/bad-direction", "g.where_connected('KNOWS', direction='OUT')", "ombrix.ArgumentError",
         "Invalid direction 'OUT'"),
    Case("sort/list-with-ascending", "g.sort(['age'], ascending=True)", "TypeError", ""),
    Case("limit/float", "g.limit(1.5)", "TypeError", "argument 'max_per_group'"),
    Case("offset/negative", "g.offset(-1)", "OverflowError", ""),
    Case("traverse/unknown-type", "g.select('Person').traverse('NOPE')", "ombrix.ArgumentError",
         "Connection type 'NOPE' does not exist in graph"),
    Case("traverse/nothing-selected", "g.traverse('KNOWS')", "ombrix.ArgumentError",
         "No source nodes available for traversal"),
    Case("traverse/level-out-of-range", "g.select('Person').traverse('KNOWS', level_index=2**63)",
         "ombrix.ArgumentError", "No valid source level found for traversal"),
    Case("traverse/during-list", "g.select('Person').traverse('KNOWS', during=['2000', '2001'])", "TypeError",
         "argument 'during'"),
    Case("traverse/bad-date", "g.select('Person').traverse('KNOWS', at='20-x')", "ombrix.ArgumentError",
         "in date string '20-x'"),
    Case("date/end-without-start", "g.date(end_str='2015')", "ombrix.ArgumentError",
         "date() end_str requires a start date_str"),
    Case("date/huge-year", "g.date('99999999999')", "ombrix.ArgumentError", "Invalid year '99999999999'"),
    Case("valid_during/bad-end", "g.valid_during('2020', 'soon')", "ombrix.ArgumentError", "in date string 'soon'"),
    Case("set_spatial/location-list", "g.set_spatial('Person', location=['a', 'b'])", "TypeError", "location"),
    Case("set_spatial/points-not-dict", "g.set_spatial('Person', points=[('a', 'b')])", "TypeError", "points"),
    Case("within_bounds/text-bound", "g.within_bounds('a', 1, 0, 1)", "TypeError", "min_lat"),
    Case("intersects_geometry/bad-wkt", "g.intersects_geometry('POLYGON((0 0')", "ValueError", "Invalid WKT"),
    Case("wkt_centroid/int", "g.wkt_centroid(5)", "TypeError", "Expected a WKT string"),
    Case("set_temporal/unknown-type", "g.set_temporal('Nope', 'f', 't')", "ombrix.ArgumentError",
         "'Nope' is not a known node type or connection type"),
    Case("union/int", "g.union(5)", "TypeError", "argument 'other'"),
    Case("union/other-graph", "g.union(ombrix.KnowledgeGraph())", "ValueError", "same graph"),
    Case("node/unhashable-id", "g.node('Person', {'a': 1})", None, check="True"),
    Case("get_properties/str", "g.get_properties('age')", "TypeError", "argument 'properties'"),
    Case("titles/negative-index", "g.titles(indices=[-1])", "OverflowError", ""),
    Case("show/columns-str", "g.show(columns='id')", "TypeError", "argument 'columns'"),
    Case("collect_grouped/negative-limit", "g.collect_grouped('title', limit=-1)", "OverflowError", ""),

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
    Case("KnowledgeGraph/disk-path-nul", "ombrix.KnowledgeGraph(storage='disk', path=tmp + '/a\\0b')", "ValueError",
         "argument 'path': embedded null byte"),
    # a disk graph needs a directory: a file in its place is refused, untouched
    Case("KnowledgeGraph/disk-path-is-file", "ombrix.KnowledgeGraph(storage='disk', path=saved())",
         "ombrix.FileFormatError", "Failed to create disk graph at '"),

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
    Case("set_query_memory_limit/negative", "g.set_query_memory_limit(-1)", "OverflowError",
         "argument 'limit_bytes'", check="g.get_query_memory_limit() is None"),
    Case("set_query_memory_limit/str", "g.set_query_memory_limit('1GB')", "TypeError", "argument 'limit_bytes'"),

    # --- cypher -------------------------------------------------------------------------
    Case("cypher/query-int", "g.cypher(5)", "TypeError", "argument 'query'"),
    Case("cypher/query-bytes", "g.cypher(b'RETURN 1')", "TypeError", "argument 'query'"),
    Case("cypher/query_memory_limit-str", "g.cypher('RETURN 1', query_memory_limit='1GB')", "TypeError",
         "argument 'query_memory_limit'"),
    Case("cypher/query-empty", "g.cypher('')", "ombrix.CypherSyntaxError", "Cypher syntax error"),
    Case("cypher/query-blank", r"g.cypher('   \n\t ')", "ombrix.CypherSyntaxError", "Cypher syntax error"),
    Case("cypher/query-huge-garbage", "g.cypher('(' * BIG)", "ombrix.CypherSyntaxError", "Cypher syntax error"),
    Case("cypher/query-huge-nesting", "g.cypher('RETURN ' + '[' * 100000 + ']' * 100000)",
         "ombrix.CypherSyntaxError", "Query is nested too deeply"),
    Case("cypher/query-huge-string-literal", "r = g.cypher('RETURN \"' + 'x' * BIG + '\" AS s')", None,
         check="len(r[0]['s']) == BIG"),
    Case("cypher/query-nul", r"g.cypher('RETURN 1\x00')", "ombrix.CypherSyntaxError",
         "Unexpected character '\x00' at position 8"),
    Case("cypher/query-lone-surrogate", r"g.cypher('RETURN \"\ud800\"')", "UnicodeEncodeError", "surrogates not allowed"),
    Case("cypher/write-with-syntax-error", "g.cypher('CREATE (n:Person {id: 99}) RETURN')",
         "ombrix.CypherSyntaxError", "Unexpected end of query in expression"),
    Case("cypher/write-unknown-function", "g.cypher('CREATE (n:Person {id: nosuchfn(1)})')",
         "ombrix.CypherExecutionError", "Cypher execution error: Unknown function: nosuchfn"),
    Case("cypher/params-list", "g.cypher('RETURN $x', params=[1])", "TypeError", "argument 'params'"),
    Case("cypher/params-key-int", "g.cypher('RETURN 1', params={1: 2})", "TypeError", "argument 'params': 'int' object is not an instance of 'str'"),
    # A parameter that cannot be represented used to become Null silently.
    Case("cypher/params-object", "g.cypher('RETURN $x AS x', params={'x': object()})", "TypeError",
         "Cypher parameter 'x' holds a value of type 'object'"),
    Case("cypher/params-nan", "r = g.cypher('RETURN $x AS x', params={'x': math.nan})", None,
         check="math.isnan(r[0]['x'])"),
    Case("cypher/params-2**64", "r = g.cypher('RETURN $x AS x', params={'x': 2**64})", None,
         check="r[0]['x'] == float(2**64)"),
    Case("cypher/params-10**400", "g.cypher('RETURN $x AS x', params={'x': 10**400})", "TypeError",
         "Cypher parameter 'x' holds an integer beyond the Float64 range"),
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

    # --- save: paths the system refuses, root included --------------------------------
    Case("save/int", "g.save(5)", "TypeError", "argument 'path'"),
    Case("save/pathlike", "import pathlib; g.save(pathlib.Path(tmp) / 'x.obq')", "TypeError", "argument 'path'"),
    Case("save/missing-directory", "g.save(tmp + '/no/such/dir/x.obq')", "OSError", "No such file or directory"),
    Case("save/onto-directory", "os.mkdir(tmp + '/d'); g.save(tmp + '/d')", "OSError", "Is a directory"),
    Case("save/under-a-file", "g.save(saved() + '/x.obq')", "OSError", "Not a directory"),
    Case("save/empty-path", "g.save('')", "OSError", "No such file or directory"),
    Case("save/huge-path", "g.save(tmp + '/' + 'x' * BIG)", "OSError", "File name too long"),
    Case("save/nul-in-path", r"g.save(tmp + '/x\x00.obq')", "ValueError", "embedded null byte",
         check="not os.path.exists(tmp + '/x')"),
    Case("save/lone-surrogate", r"g.save(tmp + '/\ud800.obq')", "UnicodeEncodeError", "surrogates not allowed"),
    Case("save/no-permission", "os.mkdir(tmp + '/ro', 0o500); g.save(tmp + '/ro/x.obq')", "OSError",
         "Permission denied", needs_non_root=True),
    Case("save/file-size-limit", "p = saved(); old = open(p, 'rb').read()\nwith fsize_limit(64): g.save(p)",
         "OSError", "File too large", check="open(p, 'rb').read() == old"),
    Case("save/read-only-filesystem", "g.save('/proc/x.obq')", "OSError", "os error"),

    # --- exports: arguments, formats, files the system refuses ---------------------------
    Case("export/int-path", "g.export(5)", "TypeError", "argument 'path'"),
    Case("export/int-format", "g.export(tmp + '/g.xml', format=5)", "TypeError", "argument 'format'"),
    Case("export/str-selection-only", "g.export(tmp + '/g.xml', selection_only='yes')", "TypeError",
         "argument 'selection_only'"),
    Case("export/upper-case-format", "g.export(tmp + '/g.gexf', format='GEXF')", "ValueError",
         "Unknown export format: 'GEXF'. Supported: graphml, gexf, d3, json, csv",
         check="os.listdir(tmp) == []"),
    Case("export/nul-in-path", r"g.export(tmp + '/x\x00.graphml')", "ValueError", "embedded null byte"),
    Case("export/missing-directory", "g.export(tmp + '/no/g.graphml')", "OSError",
         "No such file or directory (os error 2)"),
    Case("export/onto-directory", "os.mkdir(tmp + '/d'); g.export(tmp + '/d', format='d3')", "OSError",
         "Is a directory", check="os.path.isdir(tmp + '/d')"),
    Case("export/file-size-limit-keeps-the-old-file",
         "with fsize_limit(64): g.export(p)", "OSError", "File too large",
         setup="p = tmp + '/g.graphml'; open(p, 'w').write('old')",
         check="open(p).read() == 'old' and os.listdir(tmp) == ['g.graphml']"),
    Case("export/csv-pair-missing-directory", "g.export(tmp + '/no/out.csv')", "OSError",
         "No such file or directory (os error 2)"),
    Case("export_string/int-format", "g.export_string(3)", "TypeError", "argument 'format'"),
    Case("export_string/csv", "g.export_string('csv')", "ValueError",
         "Unknown export format: 'csv'. Supported: graphml, gexf, d3, json"),
    Case("export_string/float-selection-only", "g.export_string('d3', selection_only=1.0)", "TypeError",
         "argument 'selection_only'"),
    Case("export_csv/int-path", "g.export_csv(b'x')", "TypeError", "argument 'path'"),
    Case("export_csv/str-verbose", "g.export_csv(tmp + '/o', verbose='yes')", "TypeError", "argument 'verbose'"),
    Case("export_csv/under-a-file", "g.export_csv(saved() + '/out')", "OSError",
         "Failed to create nodes directory: Not a directory (os error 20)"),
    Case("export_csv/file-size-limit", "with fsize_limit(16): g.export_csv(tmp + '/o')", "OSError",
         "Failed to write nodes/Company.csv: File too large (os error 27)"),

    # --- maintenance settings ------------------------------------------------------------
    Case("set_auto_vacuum/str", "g.set_auto_vacuum('0.5')", "TypeError", "argument 'threshold'"),
    Case("set_auto_vacuum/nan", "g.set_auto_vacuum(math.nan)", "ValueError", "threshold"),
    Case("set_auto_vacuum/inf", "g.set_auto_vacuum(math.inf)", "ValueError", "threshold"),
    Case("set_auto_vacuum/negative", "g.set_auto_vacuum(-0.1)", "ValueError", "threshold"),
    Case("set_auto_vacuum/above-one", "g.set_auto_vacuum(1.5)", "ValueError", "threshold"),
    Case("set_auto_vacuum/10**400", "g.set_auto_vacuum(10**400)", "OverflowError", "argument 'threshold'"),
    Case("set_memory_limit/negative", "g.set_memory_limit(-1)", "OverflowError", "argument 'limit_bytes'"),
    Case("set_memory_limit/2**64", "g.set_memory_limit(2**64)", "OverflowError", "argument 'limit_bytes'"),
    Case("set_memory_limit/float", "g.set_memory_limit(1e9)", "TypeError", "argument 'limit_bytes'"),
    Case("set_memory_limit/spill-dir-int", "g.set_memory_limit(10, spill_dir=3)", "TypeError",
         "argument 'spill_dir'"),
    Case("set_memory_limit/spill-dir-nul", r"g.set_memory_limit(10, spill_dir=tmp + '/s\x00x')", "ValueError",
         "argument 'spill_dir': embedded null byte"),
    Case("read_only/int", "g.read_only(1)", "TypeError", "argument 'enabled'"),
    Case("read_only/str", "g.read_only('yes')", "TypeError", "argument 'enabled'"),
    Case("validate_schema/int", "g.validate_schema(strict=1)", "TypeError", "argument 'strict'"),
    Case("build_id_indices/str", "g.build_id_indices('Person')", "TypeError", "argument 'node_types'"),
    Case("build_id_indices/int-item", "g.build_id_indices([1])", "TypeError", "node_types"),
    Case("set_parent_type/int", "g.set_parent_type(1, 'Company')", "TypeError", "argument 'node_type'"),
    Case("set_parent_type/unknown-type", "g.set_parent_type('Nope', 'Company')", "ombrix.ArgumentError", "Nope"),
    Case("set_parent_type/unknown-parent", "g.set_parent_type('Person', 'Nope')", "ombrix.ArgumentError", "Nope"),

    # --- indexes ----------------------------------------------------------------------------
    Case("create_index/int-type", "g.create_index(1, 'age')", "TypeError", "argument 'node_type'"),
    Case("create_index/none-property", "g.create_index('Person', None)", "TypeError", "argument 'property'"),
    # unknown types and properties are accepted: an empty index
    Case("create_index/unknown-type", "g.create_index('Nope', 'age')", None, changes=True,
         check="g.has_index('Nope', 'age')"),
    Case("create_index/huge-names", "r = g.create_index('P' * BIG, 'a' * BIG)", None, changes=True,
         check="r['unique_values'] == 0"),
    Case("drop_index/absent", "r = g.drop_index('Person', 'age')", None, check="r is False"),
    Case("index_stats/absent", "r = g.index_stats('Person', 'age')", None, check="r is None"),
    Case("create_composite_index/str", "g.create_composite_index('Person', 'age')", "TypeError", "argument 'properties'"),
    Case("create_composite_index/empty", "r = g.create_composite_index('Person', [])", None, changes=True,
         check="r['unique_combinations'] == 0"),
    Case("create_composite_index/int-item", "g.create_composite_index('Person', ['age', 1])", "TypeError",
         "properties"),
    Case("create_composite_index/tuple", "g.create_composite_index('Person', ('age', 'name'))", None,
         changes=True),
    Case("create_global_index/int", "g.create_global_index(1)", "TypeError", "argument 'property'"),
    Case("search/int", "g.search(1)", "TypeError", "argument 'text'"),
    Case("search/limit-negative", "g.search('Ann', limit=-1)", "OverflowError", "argument 'limit'"),
    Case("search/limit-2**64", "g.search('Ann', limit=2**64)", "OverflowError", "argument 'limit'"),
    Case("search/limit-nan", "g.search('Ann', limit=math.nan)", "TypeError", "argument 'limit'"),
    Case("search/property-int", "g.search('Ann', property=1)", "TypeError", "argument 'property'"),
    Case("search/huge-text", "r = g.search('A' * BIG)", None, check="r == []"),

    # --- schema -------------------------------------------------------------------------------
    Case("define_schema/list", "g.define_schema([])", "TypeError", "argument 'schema_dict'"),
    Case("define_schema/node-schema-list", "g.define_schema({'nodes': {'Person': ['name']}})", "TypeError",
         "Schema for node type 'Person' must be a dictionary"),
    Case("define_schema/required-str", "g.define_schema({'nodes': {'Person': {'required': 'name'}}})",
         "TypeError", "'required' must be a sequence of str"),
    Case("define_schema/types-list", "g.define_schema({'nodes': {'Person': {'types': ['age']}}})",
         "TypeError", "types must be a dictionary"),
    Case("define_schema/type-int", "g.define_schema({'nodes': {'Person': {'types': {'age': 5}}}})",
         "TypeError", "'int' object is not an instance of 'str'"),
    Case("define_schema/connection-without-source",
         "g.define_schema({'connections': {'KNOWS': {'target': 'Person'}}})", "KeyError",
         "Connection 'KNOWS' missing required 'source' field"),
    Case("define_schema/connection-source-int",
         "g.define_schema({'connections': {'KNOWS': {'source': 1, 'target': 'Person'}}})", "TypeError",
         "'int' object is not an instance of 'str'"),
    Case("define_schema/keeps-old-schema",
         "g.define_schema({'nodes': {'Person': {}}}); g.define_schema({'connections': {'K': {'source': 'P'}}})",
         "KeyError", "missing required 'target' field", changes=True,
         check="list(g.schema_definition()['nodes']) == ['Person']"),

    # --- pattern matching -----------------------------------------------------------------------
    Case("match_pattern/int", "g.match_pattern(5)", "TypeError", "argument 'pattern'"),
    Case("match_pattern/empty", "g.match_pattern('')", "ValueError", "Pattern syntax error: "),
    Case("match_pattern/garbage", "g.match_pattern('(a:Person')", "ValueError", "Pattern syntax error: "),
    Case("match_pattern/huge", "g.match_pattern('(' * BIG)", "ValueError", "Pattern syntax error: "),
    Case("match_pattern/huge-nesting", "g.match_pattern('(a)' + '-[:K]->(b)' * 200000)", None,
         check="True"),
    Case("match_pattern/max-negative", "g.match_pattern('(a:Person)', max_matches=-1)", "OverflowError",
         "argument 'max_matches'"),
    Case("match_pattern/max-2**64", "g.match_pattern('(a:Person)', max_matches=2**64)", "OverflowError",
         "argument 'max_matches'"),
    Case("match_pattern/max-float", "g.match_pattern('(a:Person)', max_matches=1.0)", "TypeError",
         "argument 'max_matches'"),

    # --- begin / Transaction --------------------------------------------------------------------
    Case("begin/timeout-negative", "g.begin(timeout_ms=-1)", "OverflowError", "argument 'timeout_ms'"),
    Case("begin/timeout-2**64", "g.begin(timeout_ms=2**64)", "OverflowError", "argument 'timeout_ms'"),
    Case("begin/timeout-nan", "g.begin(timeout_ms=math.nan)", "TypeError", "argument 'timeout_ms'"),
    Case("begin/timeout-2**63", "g.begin(timeout_ms=2**63).cypher('RETURN 1')", None),
    Case("begin_read/timeout-negative", "g.begin_read(timeout_ms=-1)", "OverflowError", "argument 'timeout_ms'"),
    Case("Transaction/not-constructible", "ombrix.Transaction()", "TypeError", "cannot create 'ombrix.Transaction' instances"),
    Case("Transaction.cypher/query-int", "g.begin().cypher(5)", "TypeError", "argument 'query'"),
    Case("Transaction.cypher/params-list", "g.begin().cypher('RETURN 1', params=[1])", "TypeError",
         "argument 'params'"),
    Case("Transaction.cypher/to-df-int", "g.begin().cypher('RETURN 1', to_df=1)", "TypeError", "argument 'to_df'"),
    Case("Transaction.cypher/timeout-negative", "g.begin().cypher('RETURN 1', timeout_ms=-1)", "OverflowError",
         "argument 'timeout_ms'"),
    Case("Transaction.cypher/timeout-2**63", "g.begin().cypher('RETURN 1', timeout_ms=2**63)", None),
    Case("Transaction.cypher/huge-garbage", "g.begin().cypher(')' * BIG)", "ombrix.CypherSyntaxError", "Unexpected token at start of clause: RParen"),
    Case("Transaction.cypher/after-commit", "t = g.begin(); t.commit(); t.cypher('RETURN 1')",
         "ombrix.ArgumentError", "Transaction already committed or rolled back"),
    Case("Transaction.commit/twice", "t = g.begin(); t.cypher('CREATE (:Tmp)'); t.rollback(); t.commit()",
         "ombrix.ArgumentError", "Transaction already committed or rolled back"),
    Case("Transaction.cypher/read-only-write", "g.begin_read().cypher('CREATE (:Tmp)')", "ombrix.ArgumentError",
         "Read-only transaction does not support mutations"),
    Case("Transaction.cypher/failing-write-not-committed",
         "with g.begin() as t:\n    t.cypher('CREATE (:Person {id: 77})')\n    t.cypher('RETURN nosuchfn(1)')",
         "ombrix.CypherExecutionError", "Unknown function: nosuchfn"),
    # any exc_type other than None counts as "the block raised": roll back, do not swallow
    Case("Transaction.__exit__/odd-exc-type",
         "t = g.begin(); t.cypher('CREATE (:Tmp)'); r = t.__exit__(1, 2, 3)", None, check="r is False"),

    # --- ResultView -------------------------------------------------------------------------------
    Case("ResultView/not-constructible", "ombrix.ResultView()", "TypeError", "cannot create 'ombrix.ResultView' instances"),
    Case("ResultIter/not-constructible", "type(iter(view()))()", "TypeError", "cannot create 'ombrix.ResultIter' instances"),
    Case("ResultView.head/negative", "view().head(-1)", "OverflowError", "argument 'n'"),
    Case("ResultView.head/2**64", "view().head(2**64)", "OverflowError", "argument 'n'"),
    Case("ResultView.head/float", "view().head(1.0)", "TypeError", "argument 'n'"),
    Case("ResultView.head/nan", "view().head(math.nan)", "TypeError", "argument 'n'"),
    Case("ResultView.tail/negative", "view().tail(-1)", "OverflowError", "argument 'n'"),
    Case("ResultView.tail/str", "view().tail('2')", "TypeError", "argument 'n'"),
    Case("ResultView.to_gdf/geometry-int", "view().to_gdf(geometry_column=1)", "TypeError",
         "argument 'geometry_column'"),
    Case("ResultView.to_gdf/crs-int", "view().to_gdf(crs=1)", "TypeError", "argument 'crs'"),
    Case("ResultView.to_gdf/missing-column", "view().to_gdf()", "KeyError", "geometry"),
    Case("ResultView.to_gdf/not-wkt", "g.cypher('RETURN \"nope\" AS geometry').to_gdf()",
         "shapely.errors.GEOSException", "NOPE"),
    Case("ResultView[]/index-out-of-range", "view()[3]", "IndexError",
         "index 3 out of range for ResultView with 3 rows"),
    Case("ResultView[]/negative-out-of-range", "view()[-4]", "IndexError",
         "index -4 out of range for ResultView with 3 rows"),
    Case("ResultView[]/2**63", "view()[2**63]", "IndexError", "out of range"),
    Case("ResultView[]/2**64", "view()[2**64]", "IndexError", "out of range"),
    Case("ResultView[]/-2**64", "view()[-2**64]", "IndexError", "out of range"),
    Case("ResultView[]/float", "view()[1.5]", "TypeError",
         "indices must be integers, slices, or string keys ('columns', 'rows')"),
    Case("ResultView[]/nan", "view()[math.nan]", "TypeError", "indices must be integers"),
    Case("ResultView[]/none", "view()[None]", "TypeError", "indices must be integers"),
    Case("ResultView[]/unknown-key", "view()['cols']", "KeyError", "cols"),
    Case("ResultView[]/huge-key", "view()['k' * BIG]", "KeyError", "kkk"),
    Case("ResultView[]/slice-step-zero", "view()[::0]", "ValueError", "slice step cannot be zero"),
    Case("ResultView[]/slice-huge-bounds", "r = view()[-2**70:2**70:2**70]", None, check="len(r) == 1"),
    Case("ResultView[]/slice-float", "view()[0.5:2]", "TypeError", "slice indices must be integers"),

    # --- add_nodes: arguments --------------------------------------------------------------------
    Case("add_nodes/data-list-of-dicts", "g.add_nodes([{'id': 9}], 'Person', 'id')", "TypeError",
         "argument 'data': 'list' object is not an instance of 'DataFrame'"),
    Case("add_nodes/data-none", "g.add_nodes(None, 'Person', 'id')", "TypeError",
         "argument 'data': 'NoneType' object is not an instance of 'DataFrame'"),
    Case("add_nodes/node-type-int", "g.add_nodes(people(), 5, 'id')", "TypeError", "argument 'node_type'"),
    Case("add_nodes/id-field-none", "g.add_nodes(people(), 'Person', None)", "TypeError",
         "argument 'unique_id_field'"),
    Case("add_nodes/columns-tuple", "g.add_nodes(people(), 'Person', 'id', columns=('name',))", "TypeError",
         "argument 'columns'"),
    Case("add_nodes/columns-int-item", "g.add_nodes(people(), 'Person', 'id', columns=['name', 3])", "TypeError",
         "columns"),
    Case("add_nodes/column-types-list", "g.add_nodes(people(), 'Person', 'id', column_types=['int'])", "TypeError",
         "argument 'column_types'"),
    Case("add_nodes/column-type-unknown", "g.add_nodes(people(), 'Person', 'id', column_types={'name': 'time'})",
         "ValueError", "Unsupported column type 'time' specified for column 'name'"),
    Case("add_nodes/column-type-int", "g.add_nodes(people(), 'Person', 'id', column_types={'name': 5})",
         "TypeError", "argument 'column_types': 'int' object is not an instance of 'str'"),
    Case("add_nodes/conflict-unknown", "g.add_nodes(people(), 'Person', 'id', conflict_handling='merge')",
         "ombrix.ArgumentError", "merge"),
    Case("add_nodes/conflict-int", "g.add_nodes(people(), 'Person', 'id', conflict_handling=1)", "TypeError",
         "argument 'conflict_handling'"),
    Case("add_nodes/downcast-int", "g.add_nodes(people(), 'Person', 'id', nullable_int_downcast=1)", "TypeError",
         "argument 'nullable_int_downcast'"),
    Case("add_nodes/id-field-absent", "g.add_nodes(people(), 'Person', 'nope')", "ombrix.ArgumentError", "nope"),
    Case("add_nodes/duplicate-columns", "g.add_nodes(people(), 'Person', 'id', columns=['name', 'name'])",
         "ValueError", "Column name already exists"),
    Case("add_nodes/uint64-column", "g.add_nodes(people(n=np.array([1, 2], dtype=np.uint64)), 'Person', 'id')",
         "ValueError", "Unsupported column type 'uint64' for column 'n'"),
    Case("add_nodes/category-column", "g.add_nodes(people(c=pd.Categorical(['a', 'b'])), 'Person', 'id')",
         "ValueError", "Unsupported column type 'category' for column 'c'"),
    Case("add_nodes/timedelta-column", "g.add_nodes(people(d=pd.to_timedelta([1, 2], unit='s')), 'Person', 'id')",
         "ValueError", "Unsupported column type 'timedelta64"),
    Case("add_nodes/non-str-label", "g.add_nodes(pd.DataFrame({'id': [9], 5: ['x']}), 'Person', 'id')",
         "TypeError", "argument 'data': column names must be str, not 'int'"),
    Case("add_nodes/reserved-column-name", "g.add_nodes(people(shape=[1, 2]), 'Person', 'id')", None,
         changes=True),
    Case("add_nodes/timeseries-without-time", "g.add_nodes(people(), 'Person', 'id', timeseries={'channels': ['x']})",
         "ValueError", "timeseries dict requires a 'time' key"),
    Case("add_nodes/timeseries-empty-channels",
         "g.add_nodes(people(t=['2020', '2021']), 'Person', 'id', timeseries={'time': 't', 'channels': []})",
         "ValueError", "timeseries 'channels' must not be empty"),
    Case("add_nodes/timeseries-bad-resolution",
         "g.add_nodes(people(t=['2020', '2021'], v=[1.0, 2.0]), 'Person', 'id', "
         "timeseries={'time': 't', 'channels': ['v'], 'resolution': 'week'})",
         "ValueError", "Unknown timeseries resolution 'week'. Expected: year, month, or day"),
    Case("add_nodes/timeseries-bad-date",
         "g.add_nodes(people(t=['20x0', '2021'], v=[1.0, 2.0]), 'Person', 'id', "
         "timeseries={'time': 't', 'channels': ['v']})", "ombrix.ArgumentError", "20x0", changes=True),
    Case("add_nodes/embedding-not-sequence",
         "g.add_nodes(people(e=[1, 2]), 'Person', 'id', column_types={'e': 'embedding'})", "TypeError", "embedding column 'e' holds 'int64', not a sequence of numbers"),
    Case("add_nodes/embedding-str-items",
         "g.add_nodes(people(e=[['a'], ['b']]), 'Person', 'id', column_types={'e': 'embedding'})", "TypeError", "embedding column 'e' holds a str item"),
    Case("add_nodes/huge-node-type", "r = g.add_nodes(people(), 'T' * BIG, 'id')", None, changes=True,
         check="r['nodes_created'] == 2"),

    # --- add_nodes: odd values inside the frame (documented conversions, never an error) ------
    Case("add_nodes/nan-ids", "r = g.add_nodes(pd.DataFrame({'id': [math.nan, math.nan]}), 'Person', 'id')",
         None, check="r['nodes_created'] == 0"),
    Case("add_nodes/none-ids", "r = g.add_nodes(pd.DataFrame({'id': [None, 'x']}), 'Ghost', 'id')", None,
         changes=True, check="r['nodes_created'] == 1 and r['nodes_skipped'] == 1"),
    # Ids of the whole signed 64-bit range load.
    Case("add_nodes/out-of-range-ids",
         "r = g.add_nodes(pd.DataFrame({'id': [-5, 2**32, 2**63 - 1]}), 'Ghost', 'id')", None, changes=True,
         check="r['nodes_created'] == 3 and g.node('Ghost', -5) is not None"),
    Case("add_nodes/duplicate-ids", "r = g.add_nodes(pd.DataFrame({'id': [7, 7], 'v': [1, 2]}), 'Dup', 'id')",
         None, changes=True,
         check="g.cypher('MATCH (n:Dup) RETURN count(n) AS c, max(n.v) AS v')[0] == {'c': 1, 'v': 2}"),
    Case("add_nodes/huge-ints-object-column",
         "r = g.add_nodes(pd.DataFrame({'id': [1], 'big': pd.Series([2**70], dtype=object)}), 'Big', 'id')",
         None, changes=True, check="g.cypher('MATCH (n:Big) RETURN n.big AS b')[0]['b'] == str(2**70)"),
    Case("add_nodes/huge-ints-int64-type",
         "r = g.add_nodes(pd.DataFrame({'id': [1, 2], 'big': pd.Series([2**70, 5], dtype=object)}), 'Big', 'id', "
         "column_types={'big': 'int'})", None, changes=True,
         check="g.cypher('MATCH (n:Big) RETURN n.big AS b ORDER BY n.id').to_list() == [{'b': None}, {'b': 5}]"),
    Case("add_nodes/mixed-object-column",
         "g.add_nodes(pd.DataFrame({'id': [1, 2, 3, 4], 'm': [1, 'x', 2.5, None]}), 'Mix', 'id')", None,
         changes=True,
         check="[r['m'] for r in g.cypher('MATCH (n:Mix) RETURN n.m AS m ORDER BY n.id')] == ['1', 'x', '2.5', None]"),
    Case("add_nodes/nested-object-cells",
         "g.add_nodes(pd.DataFrame({'id': [1, 2], 'm': [{'a': 1}, [1, 2]]}), 'Mix', 'id')", None, changes=True,
         check="[r['m'] for r in g.cypher('MATCH (n:Mix) RETURN n.m AS m ORDER BY n.id')] == ['{\\'a\\': 1}', '[1, 2]']"),
    Case("add_nodes/inf-floats", "g.add_nodes(pd.DataFrame({'id': [1], 'f': [math.inf]}), 'Inf', 'id')", None,
         changes=True, check="g.cypher('MATCH (n:Inf) RETURN n.f AS f')[0]['f'] == math.inf"),
    Case("add_nodes/huge-cell", "g.add_nodes(pd.DataFrame({'id': [1], 's': ['x' * BIG]}), 'Huge', 'id')", None,
         changes=True, check="len(g.cypher('MATCH (n:Huge) RETURN n.s AS s')[0]['s']) == BIG"),
    Case("add_nodes/surrogate-cell", r"g.add_nodes(pd.DataFrame({'id': [1], 's': ['\ud800']}), 'Sur', 'id')",
         "TypeError", "column 's', row 0: the text holds a lone surrogate"),
    Case("add_nodes/bytes-cell", "g.add_nodes(pd.DataFrame({'id': [1, 2], 's': ['a', b'x']}), 'Byt', 'id')",
         "TypeError", "column 's', row 1: a bytes value cannot be stored as text"),
    Case("add_nodes/empty-frame", "r = g.add_nodes(pd.DataFrame({'id': []}), 'Person', 'id')", None,
         check="r['nodes_created'] == 0"),

    # --- add_nodes: frames whose pandas calls answer oddly -------------------------------------
    Case("add_nodes/fake-frame-loads", "r = g.add_nodes(frame(v=FakeSeries([1, 'a'])), 'Fake', 'id')", None,
         changes=True, check="r['nodes_created'] == 2"),
    Case("add_nodes/values-shorter-than-mask", "g.add_nodes(frame(v=FakeSeries([1], mask=[False, False])), 'Fake', 'id')",
         "IndexError", "list index out of range"),
    Case("add_nodes/values-not-list", "g.add_nodes(frame(v=FakeSeries((1, 2))), 'Fake', 'id')", "TypeError",
         "column 'v': tolist() gave 'tuple' object is not an instance of 'list'"),
    Case("add_nodes/mask-str", "g.add_nodes(frame(v=FakeSeries([1, 2], mask='ab')), 'Fake', 'id')", "TypeError",
         "column 'v': isna().tolist() gave 'str' object is not an instance of 'list'"),
    Case("add_nodes/mask-int-items", "g.add_nodes(frame(v=FakeSeries([1, 2], mask=[0, 1])), 'Fake', 'id')",
         "TypeError", "column 'v': an item of isna().tolist() gave 'int' object is not an instance of 'bool'"),
    Case("add_nodes/mask-none", "g.add_nodes(frame(v=FakeSeries([1, 2], mask=None)), 'Fake', 'id')", "TypeError",
         "column 'v': isna().tolist() gave 'NoneType'"),
    Case("add_nodes/dtype-raises", "g.add_nodes(frame(v=FakeSeries([1, 2], dtype=RuntimeError('no'))), 'Fake', 'id')",
         "ValueError", "Could not determine type for column 'v'"),
    Case("add_nodes/dtype-unknown-text", "g.add_nodes(frame(v=FakeSeries([1, 2], dtype='complex128')), 'Fake', 'id')",
         "ValueError", "Unsupported column type 'complex128' for column 'v'"),
    Case("add_nodes/item-access-raises", "g.add_nodes(frame(v=KeyError('v')), 'Fake', 'id')", "ValueError",
         "Failed to access column 'v': KeyError"),
    Case("add_nodes/len-negative", "g.add_nodes(frame(v=FakeSeries([1, 2], length=-1)), 'Fake', 'id')", "ValueError",
         "__len__() should return >= 0"),
    Case("add_nodes/int-dtype-with-text-values",
         "g.add_nodes(frame(v=FakeSeries(['x', 2**80], dtype='int64')), 'Fake', 'id')", None, changes=True,
         check="[r['v'] for r in g.cypher('MATCH (n:Fake) RETURN n.v AS v ORDER BY n.id')] == [None, None]"),
    Case("add_nodes/columns-not-list", "g.add_nodes(types.SimpleNamespace(columns=5), 'Fake', 'id')", "TypeError",
         "not iterable"),
    Case("add_nodes/reenters-graph",
         "class Evil:\n    def __str__(self):\n        g.set_default_timeout(1)\n        return 'evil'\n"
         "g.add_nodes(pd.DataFrame({'id': [30], 'e': pd.Series([Evil()], dtype=object)}), 'Evil', 'id')",
         # The frame is read before the graph is claimed for the write: the
         # call made meanwhile takes effect, and the load then sees it.
         None, changes=True,
         # The reading query names its own deadline: 1 ms is no time on a
         # loaded machine.
         check="g.get_default_timeout() == 1 and "
               "g.cypher('MATCH (n:Evil) RETURN n.e AS e', timeout_ms=0)[0]['e'] == 'evil'"),
    Case("cypher/param-reenters-graph",
         "class Evil:\n    def __index__(self):\n        g.cypher('CREATE (:Evil)')\n        return 1\n"
         "g.cypher('CREATE (:Tmp {v: $x})', params={'x': Evil()})", None, changes=True,
         check="g.cypher('MATCH (n:Evil) RETURN count(n) AS c')[0]['c'] == 1"),

    # --- timeseries: configuration, per-node records, bulk loading -----------------------------------
    *[Case(f"set_timeseries/resolution-{word!r}", f"g.set_timeseries('Person', resolution={word!r})", "ValueError",
           f"Unknown timeseries resolution '{word}'. Expected: year, month, or day", setup=TS)
      for word in ("Month", "MONTH", " month", "week")],
    Case("set_timeseries/resolution-positional", "g.set_timeseries('Person', 'month')", "TypeError",
         "positional argument", setup=TS),
    Case("set_timeseries/channels-str", "g.set_timeseries('Person', resolution='day', channels='oil')", "TypeError",
         "argument 'channels'", setup=TS),
    Case("set_timeseries/units-non-str", "g.set_timeseries('Person', resolution='day', units={'oil': 5})",
         "TypeError", "argument 'units'", setup=TS),
    *[Case(f"set_time_index/keys-{name}", f"g.set_time_index(2, {keys})", "TypeError",
           "keys must be a list of date strings or a list of integer lists", setup=TS)
      for name, keys in [("plain-str", "'2020'"), ("none", "None"), ("mixed", "['2020', [2020]]"),
                         ("float-item", "[(2020.0,)]"), ("bare-number", "[2020]"), ("str-in-list", "[['2020']]")]],
    *[Case(f"set_time_index/{name}", f"g.set_time_index(1, {keys})", "ValueError", msg, setup=TS)
      for name, keys, msg in [
          ("month-13", "[[2020, 13]]", "Invalid date: 2020-13-1"),
          ("feb-29", "[[2021, 2, 29]]", "Invalid date: 2021-2-29"),
          ("bad-month-text", "['2020-x']", "Invalid month 'x' in date string '2020-x'"),
          ("bad-shape-text", "['2020-1-2-3']", "Invalid date string '2020-1-2-3'. Expected: 'YYYY', 'YYYY-M', or 'YYYY-M-D'"),
          ("same-period", "['2020', '2020-01']", "Time index keys are not strictly sorted: 2020-01-01 >= 2020-01-01"),
          ("decreasing", "[[2020, 2], [2020, 1]]", "Time index keys are not strictly sorted: 2020-02-01 >= 2020-01-01"),
      ]],
    Case("set_time_index/unknown-id", "g.set_time_index(99, ['2020'])", "KeyError", "No node found with id Int64(99)",
         setup=TS),
    Case("add_ts_channel/no-time-index", "g.add_ts_channel(2, 'oil', [])", "ValueError",
         "Node has no time index. Call set_time_index() first.", setup=TS),
    Case("add_ts_channel/length", "g.add_ts_channel(1, 'oil', [1.0])", "ValueError",
         "Channel 'oil' has 1 values but time index has 2 keys", setup=TS),
    Case("add_ts_channel/none-value", "g.add_ts_channel(1, 'oil', [1.0, None])", "TypeError", "must be real number",
         setup=TS),
    Case("add_ts_channel/str-value", "g.add_ts_channel(1, 'oil', ['1', '2'])", "TypeError", "must be real number",
         setup=TS),
    Case("timeseries/unknown-channel", "g.timeseries(1, 'gas')", "KeyError", "Channel 'gas' not found", setup=TS),
    Case("timeseries/bad-start", "g.timeseries(1, start='20x0')", "ValueError",
         "Invalid year '20x0' in date string '20x0'", setup=TS),
    Case("timeseries/unknown-id", "g.timeseries('nope')", "KeyError", 'No node found with id String("nope")',
         setup=TS),
    Case("time_index/unknown-id", "g.time_index(99)", "KeyError", "No node found with id Int64(99)", setup=TS),
    Case("add_timeseries/four-columns",
         "g.add_timeseries('Person', data=series(), fk='fk', time_key=['y', 'm', 'd', 'h'], channels=['v'])",
         "ValueError", "Cannot auto-detect resolution. Pass resolution= or call set_timeseries() first."),
    Case("add_timeseries/unknown-resolution",
         "g.add_timeseries('Person', data=series(), fk='fk', time_key=['y'], channels=['v'], resolution='Day')",
         "ValueError", "Unknown timeseries resolution 'Day'", setup=TS),
    Case("add_timeseries/empty-time-key",
         "g.add_timeseries('Person', data=series(), fk='fk', time_key=[], channels=['v'], resolution='day')",
         "ValueError", "time_key must name at least one column", setup=TS),
    Case("add_timeseries/time-key-str",
         "g.add_timeseries('Person', data=series(), fk='fk', time_key='y', channels=['v'])", "TypeError",
         "argument 'time_key'", setup=TS),
    Case("add_timeseries/channels-str",
         "g.add_timeseries('Person', data=series(), fk='fk', time_key=['y'], channels='v')", "TypeError",
         "argument 'channels'", setup=TS),
    Case("add_timeseries/channels-dict-non-str",
         "g.add_timeseries('Person', data=series(), fk='fk', time_key=['y'], channels={'oil': 3})", "TypeError",
         "argument 'channels'", setup=TS),
    Case("add_timeseries/missing-column",
         "g.add_timeseries('Person', data=series(), fk='nope', time_key=['y'], channels=['v'])", "KeyError", "nope",
         setup=TS),
    Case("add_timeseries/invalid-date-on-unmatched-row",
         "g.add_timeseries('Person', data=series(fk=[1, 99], y=[2020, 2020], m=[1, 13]), fk='fk', time_key=['y', 'm'], "
         "channels=['v'])", "ValueError", "Invalid date: 2020-13-1", setup=TS),
    Case("add_timeseries/bad-date-text",
         "g.add_timeseries('Person', data=series(y=['2020-1', '2020-q']), fk='fk', time_key=['y'], channels=['v'])",
         "ValueError", "Invalid month 'q' in date string '2020-q'", setup=TS),
    Case("add_timeseries/float-year",
         "g.add_timeseries('Person', data=series(y=[2020.0, 2021.0], m=[1, 2]), fk='fk', time_key=['y', 'm'], "
         "channels=['v'])", "TypeError", "argument 'time_key'", setup=TS),
    Case("add_timeseries/none-in-channel",
         "g.add_timeseries('Person', data=series(v=pd.Series([1.0, None], dtype=object)), fk='fk', time_key=['y'], "
         "channels=['v'])", "TypeError", "argument 'channels'", setup=TS),
    Case("add_timeseries/unequal-columns",
         "g.add_timeseries('Person', data=FakeFrame(fk=FakeSeries([1, 2]), y=FakeSeries([2020]), "
         "m=FakeSeries([1, 2]), v=FakeSeries([1.0, 2.0])), fk='fk', time_key=['y', 'm'], channels=['v'])",
         "ValueError", "Column 'y' has 1 rows but column 'fk' has 2", setup=TS),
    *[Case(f"{method}/read-only-graph", call, "ombrix.ArgumentError",
           f"{method}: the graph is in read-only mode", setup=TS + "; g.read_only(True)")
      for method, call in [
          ("set_timeseries", "g.set_timeseries('Person', resolution='day')"),
          ("set_time_index", "g.set_time_index(1, ['2021'])"),
          ("add_ts_channel", "g.add_ts_channel(1, 'gas', [3.0, 4.0])"),
          ("add_timeseries", "g.add_timeseries('Person', data=series(), fk='fk', time_key=['y'], channels=['v'])"),
      ]],

    # --- the same refusals on graphs in other states ------------------------------------------------
    Case("add_nodes/read-only-graph", "g.add_nodes(people(), 'Person', 'id')", "ombrix.ArgumentError",
         "add_nodes: the graph is in read-only mode", setup="g.read_only(True)"),
    Case("add_connections/read-only-graph", "g.add_connections(links(), 'KNOWS', 'Person', 's', 'Person', 't')",
         "ombrix.ArgumentError", "add_connections: the graph is in read-only mode", setup="g.read_only(True)"),
    Case("add_nodes/mapped-graph-bad-type", "g.add_nodes(people(c=pd.Categorical(['a', 'b'])), 'Person', 'id')",
         "ValueError", "Unsupported column type 'category'",
         setup="g2 = ombrix.KnowledgeGraph(storage='mapped'); g2.add_nodes(people(), 'Person', 'id'); g = g2"),
    Case("add_nodes/columnar-graph-bad-conflict",
         "g.add_nodes(people(), 'Person', 'id', conflict_handling='nope')", "ombrix.ArgumentError", "nope",
         setup="g.enable_columnar()"),
    Case("cypher/locked-schema-unknown-property", "g.cypher(\"CREATE (:Person {id: 9, nosuch: 1})\")",
         "ombrix.CypherExecutionError", "Schema violation: Unknown property 'nosuch' on Person",
         setup="g = g.lock_schema()"),

    # --- add_connections ---------------------------------------------------------------------------
    Case("add_connections/both-modes", "g.add_connections(links(), 'K', 'Person', 's', 'Person', 't', query='MATCH (n) RETURN n')",
         "ValueError", "Cannot specify both 'data' and 'query'. Use one or the other."),
    Case("add_connections/neither-mode", "g.add_connections(None, 'K', 'Person', 's', 'Person', 't')",
         "ValueError", "Must specify either 'data' (DataFrame) or 'query' (Cypher query string)."),
    Case("add_connections/extra-in-data-mode",
         "g.add_connections(links(), 'K', 'Person', 's', 'Person', 't', extra_properties={'a': 1})",
         "ValueError", "extra_properties is only supported with query mode, not data mode."),
    Case("add_connections/columns-in-query-mode",
         "g.add_connections(None, 'K', 'Person', 's', 'Person', 't', query='RETURN 1 AS s, 2 AS t', columns=['x'])",
         "ValueError", "'columns' is only supported with data mode, not query mode."),
    Case("add_connections/query-syntax",
         "g.add_connections(None, 'K', 'Person', 's', 'Person', 't', query='MATCH (')", "ombrix.ArgumentError",
         "Invalid argument: Cypher syntax error in query: "),
    Case("add_connections/query-writes",
         "g.add_connections(None, 'K', 'Person', 's', 'Person', 't', query='MATCH (n) DELETE n RETURN 1 AS s')",
         "ValueError", "The 'query' parameter must be a read-only query"),
    Case("add_connections/query-fails",
         "g.add_connections(None, 'K', 'Person', 's', 'Person', 't', query='RETURN nosuchfn(1) AS s, 1 AS t')",
         "ombrix.CypherExecutionError", "Cypher execution error in add_connections query: "),
    Case("add_connections/extra-none",
         "g.add_connections(None, 'K', 'Person', 's', 'Person', 't', query='RETURN 1 AS s, 2 AS t', "
         "extra_properties={'hc': None})", "ombrix.ArgumentError",
         "Failed to add extra_property 'hc': Cannot add a constant column with Null value"),
    Case("add_connections/extra-key-int",
         "g.add_connections(None, 'K', 'Person', 's', 'Person', 't', query='RETURN 1 AS s, 2 AS t', "
         "extra_properties={1: 2})", "TypeError", "argument 'extra_properties': 'int' object is not an instance of 'str'"),
    Case("add_connections/query-int", "g.add_connections(None, 'K', 'Person', 's', 'Person', 't', query=5)",
         "TypeError", "argument 'query'"),
    Case("add_connections/huge-query", "g.add_connections(None, 'K', 'Person', 's', 'Person', 't', query='(' * BIG)",
         "ombrix.ArgumentError", "Cypher syntax error in query"),
    Case("add_connections/type-int", "g.add_connections(links(), 5, 'Person', 's', 'Person', 't')", "TypeError",
         "argument 'connection_type'"),
    Case("add_connections/source-type-none", "g.add_connections(links(), 'K', None, 's', 'Person', 't')",
         "TypeError", "argument 'source_type'"),
    Case("add_connections/data-list", "g.add_connections([{'s': 1, 't': 2}], 'K', 'Person', 's', 'Person', 't')",
         "TypeError", "argument 'data': 'list' object is not an instance of 'DataFrame'"),
    Case("add_connections/id-field-absent", "g.add_connections(links(), 'K', 'Person', 'nope', 'Person', 't')",
         "ombrix.ArgumentError", "nope"),
    Case("add_connections/conflict-unknown",
         "g.add_connections(links(), 'K', 'Person', 's', 'Person', 't', conflict_handling='merge')",
         "ombrix.ArgumentError", "merge"),
    Case("add_connections/column-type-unknown",
         "g.add_connections(links(w=[1, 2]), 'K', 'Person', 's', 'Person', 't', column_types={'w': 'time'})",
         "ValueError", "Unsupported column type 'time' specified for column 'w'"),
    Case("add_connections/nan-ids",
         "r = g.add_connections(links(s=[math.nan, math.nan]), 'K', 'Person', 's', 'Person', 't')", None,
         check="r['connections_created'] == 0"),
    # 64-bit ids are ids: unknown ones become placeholders, as any unknown id does.
    Case("add_connections/huge-int-ids",
         "r = g.add_connections(links(s=[2**63 - 1, -1]), 'K', 'Person', 's', 'Person', 't')", None, changes=True,
         check="r['connections_created'] == 2 and r['stubs_vivified'] == 2"),
    Case("add_connections/mixed-object-ids",
         "r = g.add_connections(links(s=pd.Series([1, 'x'], dtype=object)), 'K', 'Person', 's', 'Person', 't')",
         None, changes=True),

    # --- bulk loaders -------------------------------------------------------------------------------
    Case("add_nodes_bulk/dict", "g.add_nodes_bulk({'node_type': 'P'})", "TypeError", "argument 'nodes'"),
    Case("add_nodes_bulk/item-not-dict", "g.add_nodes_bulk([1])", "TypeError",
         "argument 'nodes': item 0: 'int' object is not an instance of 'dict'"),
    Case("add_nodes_bulk/key-not-str",
         "g.add_nodes_bulk([{'node_type': 5, 'unique_id_field': 'id', 'node_title_field': 'name', 'data': people()}])",
         "TypeError", "'node_type' in node spec: 'int' object is not an instance of 'str'"),
    Case("add_nodes_bulk/second-spec-fails",
         "g.add_nodes_bulk([{'node_type': 'P2', 'unique_id_field': 'id', 'node_title_field': 'name', "
         "'data': people()}, {'node_type': 'P3'}])", "KeyError", "Missing 'unique_id_field' in node spec",
         changes=True, check="'P2' in g.node_types"),
    Case("add_nodes_bulk/missing-key", "g.add_nodes_bulk([{'node_type': 'P', 'data': people()}])", "KeyError",
         "unique_id_field"),
    Case("add_nodes_bulk/data-not-frame",
         "g.add_nodes_bulk([{'node_type': 'P', 'unique_id_field': 'id', 'node_title_field': 'name', 'data': 5}])",
         "TypeError", "argument 'data': 'int' object is not an instance of 'DataFrame'"),
    Case("add_connections_bulk/missing-key", "g.add_connections_bulk([{'source_type': 'Person'}])", "KeyError", "Missing 'target_type' in connection spec"),
    Case("add_connections_bulk/item-not-dict", "g.add_connections_bulk([{}, 'x'])", "KeyError",
         "Missing 'source_type' in connection spec"),
    Case("add_connections_bulk/second-item-not-dict",
         "g.add_connections_bulk([{'source_type': 'Person', 'target_type': 'Person', 'connection_name': 'K', "
         "'data': pd.DataFrame({'source_id': [1], 'target_id': [3]})}, 'x'])", "TypeError",
         "argument 'connections': item 1: 'str' object is not an instance of 'dict'", changes=True),
    Case("add_connections_bulk/missing-id-column",
         "g.add_connections_bulk([{'source_type': 'Person', 'target_type': 'Person', 'connection_name': 'K', "
         "'data': links()}])", "ombrix.ArgumentError", "Connection spec for 'K' missing required 'source_id' column"),
    Case("add_connections_from_source/dict", "g.add_connections_from_source({})", "TypeError",
         "argument 'connections'"),
    Case("add_connections_internal/flag-int", "g.add_connections_internal([], 1)", "TypeError",
         "argument 'filter_to_loaded'"),

    # --- disk graphs: saves, indexes and search refuse like the in-memory graph ----------------------
    Case("save/disk-graph-int-path", "g.save(5)", "TypeError", "argument 'path'", setup=DISK),
    Case("save/disk-graph-into-foreign-directory", "g.save(tmp + '/other')", "OSError",
         "is not empty and holds no disk graph; choose another directory",
         setup=DISK + "; os.mkdir(tmp + '/other'); open(tmp + '/other/keep.txt', 'w').close()"),
    Case("save/disk-graph-nul-in-path", r"g.save(tmp + '/x\x00')", "ValueError", "embedded null byte", setup=DISK),
    Case("save/disk-graph-huge-path", "g.save(tmp + '/' + 'x' * 5000)", "OSError", "File name too long", setup=DISK),
    Case("create_index/disk-graph-int-type", "g.create_index(1, 'age')", "TypeError", "argument 'node_type'",
         setup=DISK),
    Case("create_global_index/disk-graph-int", "g.create_global_index(5)", "TypeError", "argument 'property'",
         setup=DISK),
    Case("search/disk-graph-int", "g.search(5)", "TypeError", "argument 'text'", setup=DISK),
    Case("search/disk-graph-limit-negative", "g.search('Dan', limit=-1)", "OverflowError", "argument 'limit'",
         setup=DISK),
    Case("load_ntriples/disk-graph-read-only", "g.load_ntriples(write('d.nt', b'<a> <b> <c> .\\n'))",
         "ombrix.ArgumentError", "load_ntriples: the graph is in read-only mode", setup=DISK + "; g.read_only(True)"),

    # --- subgraphs and subset saves ----------------------------------------------------------------------
    Case("save_subset/int-path", "g.select('Person').save_subset(5)", "TypeError", "argument 'path'"),
    Case("save_subset/onto-directory", "g.select('Person').save_subset(tmp)", "OSError", "Is a directory (os error 21)"),
    Case("save_subset/missing-directory", "g.select('Person').save_subset(tmp + '/no/x.obq')", "OSError",
         "No such file or directory (os error 2)"),
    Case("save_subset/nul-in-path", r"g.select('Person').save_subset(tmp + '/x\x00.obq')", "ValueError",
         "embedded null byte"),
    Case("save_subset/huge-path", "g.select('Person').save_subset(tmp + '/' + 'x' * 5000)", "OSError",
         "File name too long"),
    Case("to_subgraph/positional", "g.select('Person').to_subgraph(5)", "TypeError",
         "takes 0 positional arguments but 1 was given"),

    # --- N-Triples input paths ----------------------------------------------------------------------------
    Case("load_ntriples/int-path", "g.load_ntriples(5)", "TypeError", "argument 'path'"),
    Case("load_ntriples/directory", "g.load_ntriples(tmp)", "RuntimeError", "Is a directory (os error 21)"),
    Case("load_ntriples/nul-in-path", r"g.load_ntriples(tmp + '/a\x00b')", "ValueError", "embedded null byte"),
    Case("load_ntriples/huge-path", "g.load_ntriples(tmp + '/' + 'x' * 5000)", "RuntimeError", "Cannot open "),
    Case("load_ntriples/read-only-graph", "g.load_ntriples(write('d.nt', b'<a> <b> <c> .\\n'))",
         "ombrix.ArgumentError", "load_ntriples: the graph is in read-only mode", setup="g.read_only(True)"),

    # --- fluent calculations, counts, statistics, updates, comparisons -----------------------------------
    Case("calculate/int-expression", "g.select('Person').calculate(5)", "TypeError", "argument 'expression'"),
    Case("calculate/syntax-error", "g.select('Person').calculate('age +')", "ombrix.ArgumentError",
         "Error evaluating expression 'age +': Failed to parse expression: Unexpected end of expression"),
    Case("calculate/unknown-type", "g.select('Nope').calculate('age * 2')", "ombrix.ArgumentError",
         "No nodes found at level 0"),
    Case("calculate/store-as-int", "g.select('Person').calculate('age * 2', store_as=5)", "TypeError",
         "argument 'store_as'"),
    Case("calculate/read-only-graph", "g.select('Person').calculate('age * 2', store_as='a2')",
         "ombrix.ArgumentError", "calculate: the graph is in read-only mode", setup="g.read_only(True)"),
    Case("count/group-by-int", "g.select('Person').count(group_by=5)", "TypeError", "argument 'group_by'"),
    Case("statistics/int-property", "g.select('Person').statistics(5)", "TypeError", "argument 'property'"),
    Case("update/int", "g.select('Person').update(5)", "TypeError", "argument 'properties'"),
    Case("update/int-key", "g.select('Person').update({1: 2})", "ombrix.ArgumentError",
         "Property names must be strings"),
    Case("update/unstorable-value", "g.select('Person').update({'x': object()})", "TypeError",
         "update(): property 'x' has a value of type 'object' that cannot be stored"),
    Case("update/read-only-graph", "g.select('Person').update({'x': 1})", "ombrix.ArgumentError",
         "update: the graph is in read-only mode", setup="g.read_only(True)"),
    Case("add_properties/int", "g.select('Person').add_properties(5)", "TypeError", "argument 'properties'"),
    Case("add_properties/unknown-type", "g.select('Person').add_properties({'Nope': ['x']})",
         "ombrix.ArgumentError", "Source type 'Nope' not found in traversal chain. Available: [\"Person\"]"),
    Case("add_properties/int-in-list", "g.select('Person').add_properties({'Person': [5]})", "ombrix.ArgumentError",
         "must be a list (copy) or dict (rename/aggregate). Got: list"),
    Case("add_properties/int-value", "g.select('Person').add_properties({'Person': 5})", "ombrix.ArgumentError",
         "must be a list (copy) or dict (rename/aggregate). Got: int"),
    Case("add_properties/read-only-graph", "g.select('Person').add_properties({'Person': ['age']})",
         "ombrix.ArgumentError", "add_properties: the graph is in read-only mode", setup="g.read_only(True)"),
    Case("create_connections/int-type", "g.select('Person').traverse('KNOWS').create_connections(5)", "TypeError",
         "argument 'connection_type'"),
    Case("create_connections/one-level", "g.select('Person').create_connections('X')", "ombrix.ArgumentError",
         "source level (0) must be before target level (0)"),
    Case("create_connections/read-only-graph", "g.select('Person').traverse('KNOWS').create_connections('X')",
         "ombrix.ArgumentError", "create_connections: the graph is in read-only mode", setup="g.read_only(True)"),
    Case("compare/unknown-method", "g.select('Person').compare('Person', 'bogus')", "ValueError",
         "Unknown traversal method: 'bogus'. Valid: 'contains', 'intersects', 'distance', 'text_score', 'cluster'"),
    Case("compare/text-score-without-property", "g.select('Person').compare('Nope', 'text_score')", "ValueError",
         "method 'text_score' requires 'property'"),
    Case("compare/int-type", "g.select('Person').compare(5, 'text_score')", "ombrix.ArgumentError",
         "target_type must be a string or list of strings"),

    # --- blueprints ---------------------------------------------------------------------------------------
    Case("from_blueprint_native/directory", "ombrix.from_blueprint_native(tmp)", "ValueError",
         "Is a directory (os error 21)"),
    Case("from_blueprint_native/not-an-object", "ombrix.from_blueprint_native(write('bp.json', b'[1, 2]'))",
         "ValueError", "Invalid blueprint JSON: invalid type: integer `1`, expected struct Settings"),
    Case("_read_blueprint/int", "ombrix._read_blueprint(5)", "TypeError", "argument 'text'"),
    Case("_read_blueprint/not-json", "ombrix._read_blueprint('{')", "ValueError", "Invalid blueprint JSON: "),
    Case("_eval_blueprint_expr/int", "ombrix._eval_blueprint_expr(5)", "TypeError", "argument 'text'"),
    Case("_eval_blueprint_expr/deep-nesting", "ombrix._eval_blueprint_expr('(' * 100000)", "ValueError",
         "parse: expression nested too deeply"),

    # --- code tree -----------------------------------------------------------------------------------------
    Case("code_tree.build/int", "ombrix._ombrix_code_tree.build(5)", "TypeError", "argument 'src_dir'"),
    Case("code_tree.build/missing-path", "ombrix._ombrix_code_tree.build(tmp + '/nope')", "RuntimeError",
         "Not a file or directory: "),
    Case("code_tree.build/not-a-manifest", "ombrix._ombrix_code_tree.build(write('f.py', b'x = 1'))", "RuntimeError",
         "Not a recognised manifest file: f.py"),
    Case("code_tree.build/nul-in-path", r"ombrix._ombrix_code_tree.build(tmp + '/a\x00')", "ValueError",
         "embedded null byte"),
    Case("code_tree.build/negative-max-loc", "ombrix._ombrix_code_tree.build(tmp, max_loc_per_file=-1)",
         "OverflowError", "argument 'max_loc_per_file'"),
    Case("code_tree.build/save-to-missing-directory",
         "ombrix._ombrix_code_tree.build(tmp + '/src', save_to=tmp + '/no/such/x.obq')", "RuntimeError",
         "No such file or directory (os error 2)", setup="os.mkdir(tmp + '/src'); write('src/a.py', b'x = 1')"),
    Case("code_tree.repo_tree/int", "ombrix._ombrix_code_tree.repo_tree(5)", "TypeError", "argument 'repo'"),
    *[Case(f"code_tree.repo_tree/{kind}", f"ombrix._ombrix_code_tree.repo_tree({repo!r}, clone_to=tmp)",
           "RuntimeError", "repo must be in 'org/repo' format")
      for kind, repo in [("no-slash", "not a repo"), ("dot-dot", "../../etc"), ("absolute", "/etc/x"),
                         ("three-parts", "a/b/c"), ("nul", "a/b\x00c"), ("4096-byte-name", "a/" + "x" * 4096)]],
    Case("code_tree.repo_tree/token-int", "ombrix._ombrix_code_tree.repo_tree('a/b', token=5)", "TypeError",
         "argument 'token'"),
    Case("code_tree.read_manifest/int", "ombrix._ombrix_code_tree.read_manifest(5)", "TypeError",
         "argument 'project_root'"),
    Case("code_tree.read_manifest/nul-in-path", r"ombrix._ombrix_code_tree.read_manifest(tmp + '/a\x00')",
         "ValueError", "embedded null byte"),
    Case("code_tree._syntax_tree/unknown-language", "ombrix._ombrix_code_tree._syntax_tree('bogus', 'x')",
         "ValueError", "no grammar for 'bogus'"),

    # --- data-set entry points: refused before any download -------------------------------------------------
    Case("_sec_internal.graph_dir/unknown-mode", "ombrix._sec_internal.graph_dir(tmp, 'bogus')", "ValueError",
         "unknown storage mode 'bogus'; expected memory|mapped|disk"),
    Case("_sec_internal.graph_exists/int-mode", "ombrix._sec_internal.graph_exists(tmp, 5)", "TypeError",
         "argument 'mode'"),
    Case("_sec_internal.predict_graph_size_gb/negative", "ombrix._sec_internal.predict_graph_size_gb(-5, True)",
         "OverflowError", "argument 'years'"),
    Case("_sec_internal._parse_filing/unknown-kind", "ombrix._sec_internal._parse_filing('bogus', 'x')",
         "ValueError", "unknown filing kind 'bogus'; known: html_to_text"),
    Case("_sec_internal.fetch_raw/missing-user-agent", "ombrix._sec_internal.fetch_raw(tmp)", "TypeError",
         "missing required argument 'user_agent'"),
    Case("_sec_internal.fetch_filing_batch/batch-int",
         "ombrix._sec_internal.fetch_filing_batch(tmp, user_agent='a b@c.d', batch=5)", "TypeError",
         "argument 'batch': 'int' object is not a sequence of tuples"),
    Case("_sec_internal.fetch_filing_batch/item-dict",
         "ombrix._sec_internal.fetch_filing_batch(tmp, user_agent='a b@c.d', batch=[{'accession': '../../x'}])",
         "TypeError", "argument 'batch': item 0 must be a tuple (cik, accession, primary_document), got 'dict'"),
    Case("_sec_internal.fetch_company_facts_batch/cik-str",
         "ombrix._sec_internal.fetch_company_facts_batch(tmp, user_agent='a b@c.d', ciks=['abc'])", "TypeError",
         "argument 'ciks'"),
    Case("_sec_internal.extract_all_py/year-range-list",
         "ombrix._sec_internal.extract_all_py(tmp, year_range=[2020, 2021])", "TypeError", "argument 'year_range'"),
    Case("_sec_internal.extract_all_py/year-range-three",
         "ombrix._sec_internal.extract_all_py(tmp, year_range=(2020, 2021, 2022))", "ValueError",
         "expected tuple of length 2, but got tuple of length 3"),
    Case("_sodir_internal.graph_dir/int", "ombrix._sodir_internal.graph_dir(5)", "TypeError", "argument 'workdir'"),
    Case("_sodir_internal.graph_exists/nul", r"ombrix._sodir_internal.graph_exists(tmp + '/a\x00')", "ValueError",
         "embedded null byte"),
    Case("_sodir_internal.refresh/bad-blueprint", "ombrix._sodir_internal.refresh(tmp, '{')", "ValueError",
         "blueprint: [json.exception.parse_error.101] parse error at line 1, column 2"),
    Case("_sodir_internal.datasets_for_blueprint/bad-json", "ombrix._sodir_internal.datasets_for_blueprint('{')",
         "ValueError", "blueprint: [json.exception.parse_error.101]"),
    Case("_sodir_internal.merge_blueprint/bad-base", "ombrix._sodir_internal.merge_blueprint('{')", "ValueError",
         "base blueprint: [json.exception.parse_error.101]"),
    Case("_wikidata_internal.ensure_dump/int", "ombrix._wikidata_internal.ensure_dump(5)", "TypeError",
         "argument 'workdir'"),
    Case("_wikidata_internal.ensure_dump/workdir-is-file", "ombrix._wikidata_internal.ensure_dump(write('f', b''))",
         "OSError", "Not a directory (os error 20)"),
    Case("_wikidata_internal.remote_last_modified/argument", "ombrix._wikidata_internal.remote_last_modified(5)",
         "TypeError", "takes no arguments (1 given)"),

    # --- MCP server entry points ------------------------------------------------------------------------------
    Case("_mcp_internal.Manifest.load/int", "ombrix._mcp_internal.Manifest.load(5)", "TypeError", "argument 'path'"),
    Case("_mcp_internal.Manifest.load/missing", "ombrix._mcp_internal.Manifest.load(tmp + '/nope.yaml')",
         "ValueError", "nope.yaml: read error: No such file or directory (os error 2)"),
    Case("_mcp_internal.Manifest.load/directory", "ombrix._mcp_internal.Manifest.load(tmp)", "ValueError",
         "read error: Is a directory (os error 21)"),
    Case("_mcp_internal.Manifest.load/bad-yaml", "ombrix._mcp_internal.Manifest.load(write('m.yaml', b'name: [x'))",
         "ValueError", "m.yaml: YAML parse error: "),
    Case("_mcp_internal.Manifest/constructor", "ombrix._mcp_internal.Manifest()", "TypeError",
         "cannot create 'ombrix._mcp_internal.Manifest' instances"),
    Case("_mcp_internal.SkillRegistry.from_manifest/int", "ombrix._mcp_internal.SkillRegistry.from_manifest(5)",
         "TypeError", "argument 'manifest_path'"),
    Case("_mcp_internal.Workspace.open/missing-argument", "ombrix._mcp_internal.Workspace.open(tmp)", "TypeError",
         "missing required argument 'stale_after_days'"),
    Case("_mcp_internal.load_env_walk/int", "ombrix._mcp_internal.load_env_walk(5)", "TypeError",
         "argument 'start_path'"),
    Case("_mcp_internal.read_source/missing-roots", "ombrix._mcp_internal.read_source('a.py')", "TypeError",
         "missing required argument 'source_roots'"),
    Case("_mcp_internal.read_source/negative-start", "ombrix._mcp_internal.read_source('a.py', [tmp], start_line=-1)",
         "OverflowError", "argument 'start_line'"),
    Case("_mcp_internal.list_source/roots-int", "ombrix._mcp_internal.list_source(5)", "TypeError",
         "argument 'source_roots': expected a sequence of str, not int"),
    Case("_mcp_internal.list_source/negative-depth", "ombrix._mcp_internal.list_source([tmp], depth=-1)",
         "OverflowError", "argument 'depth'"),
    Case("_mcp_internal.grep/negative-max-results", "ombrix._mcp_internal.grep('x', [tmp], max_results=-1)",
         "OverflowError", "argument 'max_results'"),
    Case("_mcp_internal.start_watch/missing-directory", "ombrix._mcp_internal.start_watch(tmp + '/nope')",
         "RuntimeError", "--watch path is not a directory: "),
    Case("_mcp_internal.start_watch/callback-not-callable", "ombrix._mcp_internal.start_watch(tmp, callback=5)",
         "TypeError", "argument 'callback': 'int' object is not callable"),
    Case("_mcp_internal.start_watch/negative-debounce", "ombrix._mcp_internal.start_watch(tmp, debounce_ms=-1)",
         "OverflowError", "argument 'debounce_ms'"),
    # paths the user passes are opened as given, but a NUL byte never cuts them short
    *[Case(f"{name}/nul-in-path", call.replace("P", r"tmp + '/x\x00y'"), "ValueError", f"argument '{arg}': embedded null byte")
      for name, call, arg in [
          ("from_blueprint_native", "ombrix.from_blueprint_native(P)", "blueprint_path"),
          ("from_blueprint_native/storage-path", "ombrix.from_blueprint_native(write('bp.json', b'{}'), storage='disk', path=P)", "path"),
          ("code_tree.build/save-to", "ombrix._ombrix_code_tree.build(tmp, save_to=P)", "save_to"),
          ("code_tree.repo_tree/clone-to", "ombrix._ombrix_code_tree.repo_tree('a/b', clone_to=P)", "clone_to"),
          ("_sec_internal.fetch_raw", "ombrix._sec_internal.fetch_raw(P, user_agent='a b@c.d', years=1, "
           "current_year=2024, current_quarter=1)", "workdir"),
          ("_sec_internal.extract_all_py", "ombrix._sec_internal.extract_all_py(P)", "workdir"),
          ("_sodir_internal.refresh", "ombrix._sodir_internal.refresh(P, '{}')", "workdir"),
          ("_wikidata_internal.ensure_dump", "ombrix._wikidata_internal.ensure_dump(P)", "workdir"),
          ("_mcp_internal.Manifest.load", "ombrix._mcp_internal.Manifest.load(P)", "path"),
          ("_mcp_internal.load_env_walk", "ombrix._mcp_internal.load_env_walk(P)", "start_path"),
          ("_mcp_internal.start_watch", "ombrix._mcp_internal.start_watch(P)", "dir"),
          ("_mcp_internal.SkillRegistry.from_manifest", "ombrix._mcp_internal.SkillRegistry.from_manifest(P)",
           "manifest_path"),
      ]],
    Case("from_blueprint_native/huge-path", "ombrix.from_blueprint_native(tmp + '/' + 'x' * 5000)",
         "FileNotFoundError", "Blueprint file not found: "),
    Case("_mcp_internal.Manifest.load/huge-path", "ombrix._mcp_internal.Manifest.load(tmp + '/' + 'x' * 300)",
         "ValueError", "read error: File name too long (os error 36)"),
    Case("_sodir_internal.refresh/huge-workdir", "ombrix._sodir_internal.refresh(tmp + '/' + 'x' * 5000, '{}')",
         "OSError", "File name too long"),
    # an agent's repository name never leaves the workspace's repos/ and runs no git when refused
    *[Case(f"_mcp_internal.Workspace.repo_management/{kind}",
           f"path = os.environ['PATH']; os.environ['PATH'] = tmp  # no git to run\n"
           f"try: r = ws.repo_management({name})\nfinally: os.environ['PATH'] = path", None,
           setup="ws = ombrix._mcp_internal.Workspace.open(tmp + '/ws', 7)",
           check=f"r.startswith('Invalid repo name ') and {fragment!r} in r and os.listdir(tmp + '/ws/repos') == []")
      for kind, name, fragment in [
          ("dot-dot", "'../x'", "'.' and '..' are not allowed"), ("absolute", "'/etc/x'", "exactly one slash"),
          ("dot-dot-repo", "'a/..'", "'.' and '..' are not allowed"), ("nul", r"'a/b\x00c'", "Letters/digits"),
          ("4096-byte-name", "'a/' + 'x' * 4096", "at most 255 bytes each")]],
    # names from an agent request stay inside the source roots: answered with an error text, nothing read
    *[Case(f"_mcp_internal.read_source/{kind}", f"r = ombrix._mcp_internal.read_source({path}, [tmp + '/root'])",
           None, setup="os.mkdir(tmp + '/root'); os.symlink('/etc', tmp + '/root/out')",
           check="r.startswith('Error: file not found or access denied: ') and 'root:' not in r")
      for kind, path in [("dot-dot", "'../../../etc/passwd'"), ("absolute", "'/etc/passwd'"),
                         ("symlink-out", "'out/passwd'"), ("nul", r"'a\x00b'"), ("4096-byte-name", "'x' * 4096")]],
    *[Case(f"_mcp_internal.list_source/{kind}", f"r = ombrix._mcp_internal.list_source([tmp + '/root'], path={path})",
           None, setup="os.mkdir(tmp + '/root'); os.symlink('/etc', tmp + '/root/out')",
           check="r.startswith('Error: path ') and 'passwd' not in r")
      for kind, path in [("dot-dot", "'../..'"), ("absolute", "'/etc'"), ("symlink-out", "'out'"),
                         ("4096-byte-name", "'x' * 4096")]],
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
    """What a refused call must leave as it was: counts, every id and property, indexes, schema,
    the reports recorded.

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
        "timeseries": _timeseries_state(g),
        "reports": g.operation_index(),  # a refused call records no report
    }


def _timeseries_state(g) -> str:
    out = [g.timeseries_config()]
    for node_id in (1, 2, 3):
        try:
            out.append(g.timeseries(node_id))
        except Exception as e:  # a graph a row replaced may lack the nodes
            out.append(type(e).__name__)
    return repr(out)


def _namespace(tmp: str) -> dict:
    import numpy as np
    import ombrix
    import pandas as pd

    g = make_graph()
    made: set[str] = set()  # files the row's own helpers wrote

    def write(name: str, data: bytes, mode: int | None = None) -> str:
        path = os.path.join(tmp, name)
        made.add(path)
        with open(path, "wb") as f:
            f.write(data)
        if mode is not None:
            os.chmod(path, mode)
        return path

    def saved() -> str:
        path = os.path.join(tmp, "saved.obq")
        made.add(path)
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

    def series(**cols):
        """A small timeseries frame: two rows of Person 1."""
        base = {"fk": [1, 1], "y": ["2021-3", "2021-1"], "v": [1.5, 2.5]}
        base.update(cols)
        return pd.DataFrame(base)

    def view():
        return g.cypher("MATCH (n:Person) RETURN n.id AS id, n.name AS name ORDER BY id")

    class FakeSeries:
        """A column that answers the calls the loader makes with whatever a row asks for."""

        def __init__(self, values, dtype="object", mask="none missing", length=None):
            self.values, self._dtype = values, dtype
            self.mask = [False] * len(values) if mask == "none missing" else mask
            self.length = len(values) if length is None else length

        @property
        def dtype(self):
            if isinstance(self._dtype, BaseException):
                raise self._dtype
            return self._dtype

        def __len__(self):
            return self.length

        def isna(self):
            return types.SimpleNamespace(tolist=lambda: self.mask)

        def tolist(self):
            return self.values

    class FakeFrame:
        """An object with the shape of a DataFrame: columns, item access, reset_index."""

        def __init__(self, **cols):
            self.cols = cols

        @property
        def columns(self):
            return list(self.cols)

        @property
        def shape(self):
            return (len(next(iter(self.cols.values()))), len(self.cols))

        def reset_index(self, drop=True):
            return self

        def __getitem__(self, key):
            col = self.cols[key]
            if isinstance(col, BaseException):
                raise col
            return col

    def frame(**cols):
        return FakeFrame(id=FakeSeries([21, 22], dtype="int64"), **cols)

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

    return dict(made=made, g=g, ombrix=ombrix, types=types, pd=pd, np=np, math=math, os=os, tmp=tmp, BIG=BIG, write=write,
                saved=saved, people=people, links=links, view=view, fsize_limit=fsize_limit,
                nofile_limit=nofile_limit, FakeSeries=FakeSeries, frame=frame, series=series, FakeFrame=FakeFrame)


def _qualname(exc: BaseException) -> str:
    cls = type(exc)
    return cls.__name__ if cls.__module__ == "builtins" else f"{cls.__module__}.{cls.__qualname__}"


def _files(root: str) -> set[str]:
    """Every file and symlink below `root` (directories alone are not counted)."""
    out = set()
    for base, dirs, names in os.walk(root):
        out.update(os.path.join(base, n) for n in names)
        out.update(os.path.join(base, d) for d in dirs if os.path.islink(os.path.join(base, d)))
    return out


def run_case(case: Case) -> dict:
    tmp = tempfile.mkdtemp(prefix="badin-")
    try:
        ns = _namespace(tmp)
        if case.setup:
            exec(compile(case.setup, f"<setup {case.id}>", "exec"), ns)
        before = fingerprint(ns["g"])
        files_before = _files(tmp)
        verdict = {"exc": None, "msg": None}
        try:
            exec(compile(case.call, f"<case {case.id}>", "exec"), ns)
        except Exception as e:  # the verdict is what was raised
            verdict = {"exc": _qualname(e), "msg": str(e)[:2000]}
        if case.check:
            verdict["check"] = bool(eval(case.check, ns))
        after = fingerprint(ns["g"])
        verdict["changed"] = sorted(k for k in before if before[k] != after.get(k)
                                    and not (k == "reports" and verdict["exc"] is None))  # accepted calls report
        # a refused call must not leave partial files behind
        verdict["left"] = sorted(os.path.relpath(p, tmp) for p in _files(tmp) - files_before - ns["made"])
        return verdict
    finally:
        for root, dirs, _ in os.walk(tmp):  # undo chmod of permission cases
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o700)
        shutil.rmtree(tmp, ignore_errors=True)


def _serve(out_fd: int) -> None:
    out = os.fdopen(out_fd, "w", buffering=1)
    faulthandler.enable()  # a crash leaves the Python stack of the row on stderr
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
