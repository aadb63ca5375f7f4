#!/usr/bin/env python3
"""Counting, grouping and top-k queries, the shapes ombrix's optimiser
answers with one fused operator: ombrix against an embedded graph database
peer (kuzu) at its default thread count and at one thread.

Two graphs in one database per system, both from fixed seeds:
- the social network of social_bench.py (--persons Person nodes, 10^5 by
  default, with about 2.5 x 10^6 connections: FOLLOWS, LIVES_IN,
  INTERESTED_IN, IN_STATE, IN_COUNTRY);
- the grouping graph of group_bench.py as Resident nodes (--rows, 10^6 by
  default, each with a city text of 1,000 values and an age), joined by as
  many KNOWS connections between random residents, ten of them self-loops.

Workloads (the text is the same in both dialects unless noted):

  count_typed_nodes   MATCH (p:Person) RETURN count(p)
  count_typed_edges   MATCH ()-[r:FOLLOWS]->() RETURN count(r)
  count_anchored      the FOLLOWS out of one person, anchored by its id
  count_by_type       nodes per node type (labels(n) here, label(n) in the peer)
  topk_most_followed  the 10 persons with the most followers
  topk_node_scan      the 10 oldest persons (one-node scan, ORDER BY a property)
  topk_resident_scan  the 10 oldest of the 10^6 residents (ORDER BY the property)
  topk_alias          the same, ordered by the RETURN alias of the age
  topk_alias_expression  the 10 first by an alias of an expression of the age
  topk_alias_with     the 10 oldest by a WITH alias
  topk_projection     the first 10 (person, city) rows by city name
  agg_city_avg        residents and their average age per city
  agg_followers       the followers of every person
  agg_optional        interests per person through OPTIONAL MATCH
  agg_match_with      followers per person through WITH, then the top 10
  two_hop             two FOLLOWS hops counted (a graph without self-loops)
  two_hop_loops       two KNOWS hops counted (a path takes no connection twice:
                      the self-loops' repeats are left out)
  two_hop_loops_untyped     the same over every connection from a Resident
  two_hop_loops_undirected  two KNOWS hops either way

Answers agree when they equal ombrix's: as sets where the query does not
order its rows; for a top-k, the sort column in order and the rows above the
cut-off value as sets (rows tied at the cut may differ). Each system runs in
fresh child processes (see social_bench.py); the table gives the median of
--repeat runs after --warmup untimed ones and the ratio peer time / ombrix
time (above 1: ombrix is faster). Not a test: the numbers depend on the
machine and on its load.

    python3 bench/fused_bench.py                  # 10^5 persons, 10^6 residents
    python3 bench/fused_bench.py --quick          # a tenth of both
    python3 bench/fused_bench.py --systems ombrix,kuzu-1t --workloads count_anchored,agg_followers --profile
"""
import gc
import sys

import _harness as H
import group_bench
import social_bench

BENCH = "fused"
SYSTEMS = ("ombrix", "kuzu", "kuzu-1t")

TOP_FOLLOWED = ("MATCH (a)-[:FOLLOWS]->(b:Person) RETURN b.id AS id, count(a) AS followers "
                "ORDER BY followers DESC LIMIT 10")
MATCH_WITH = ("MATCH (a)-[:FOLLOWS]->(b:Person) WITH b, count(a) AS followers "
              "RETURN b.id AS id, followers ORDER BY followers DESC LIMIT 10")

# name: (ombrix text, peer text, kind, sort column). kind: "set" (rows in
# any order), "top" (ordered on the sort column, ties at the cut open) or
# "types" (count_by_type: the type name is a list in ombrix, a text in the peer).
WORKLOADS = {
    "count_typed_nodes": ("MATCH (p:Person) RETURN count(p)", None, "set", None),
    "count_typed_edges": ("MATCH ()-[r:FOLLOWS]->() RETURN count(r)", None, "set", None),
    "count_anchored": ("MATCH ({id: %(anchor)d})-[:FOLLOWS]->(m) RETURN count(m)",
                       "MATCH (a:Person {id: %(anchor)d})-[:FOLLOWS]->(m) RETURN count(m)", "set", None),
    "count_by_type": ("MATCH (n) RETURN labels(n), count(*)", "MATCH (n) RETURN label(n), count(*)", "types", None),
    "topk_most_followed": (TOP_FOLLOWED, None, "top", 1),
    "topk_node_scan": ("MATCH (p:Person) RETURN p.id AS id, p.age AS age ORDER BY p.age DESC LIMIT 10", None,
                       "top", 1),
    "topk_resident_scan": ("MATCH (r:Resident) RETURN r.id AS id, r.age AS age ORDER BY r.age DESC LIMIT 10", None,
                           "top", 1),
    "topk_alias": ("MATCH (r:Resident) RETURN r.id AS id, r.age AS age ORDER BY age DESC LIMIT 10", None, "top", 1),
    "topk_alias_expression": ("MATCH (r:Resident) RETURN r.id AS id, r.age * 2 + 1 AS s ORDER BY s LIMIT 10", None,
                              "top", 1),
    "topk_alias_with": ("MATCH (r:Resident) WITH r.id AS id, r.age AS age ORDER BY age DESC LIMIT 10 "
                        "RETURN id, age", None, "top", 1),
    "topk_projection": ("MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN p.id AS id, c.name AS city "
                        "ORDER BY city LIMIT 10", None, "top", 1),
    "agg_city_avg": ("MATCH (r:Resident) RETURN r.city AS city, count(*) AS n, avg(r.age) AS age", None, "set", None),
    "agg_followers": ("MATCH (a)-[:FOLLOWS]->(b:Person) RETURN b.id AS id, count(a) AS n", None, "set", None),
    "agg_optional": ("MATCH (p:Person) OPTIONAL MATCH (p)-[:INTERESTED_IN]->(i) RETURN p.id AS id, count(i) AS n",
                     None, "set", None),
    "agg_match_with": (MATCH_WITH, None, "top", 1),
    "two_hop": ("MATCH (a)-[:FOLLOWS]->(b)-[:FOLLOWS]->(c) RETURN count(*)", None, "set", None),
    "two_hop_loops": ("MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN count(*)", None, "set", None),
    "two_hop_loops_untyped": ("MATCH (a:Resident)-[]->(b)-[]->(c) RETURN count(*)", None, "set", None),
    "two_hop_loops_undirected": ("MATCH (a)-[:KNOWS]-(b)-[:KNOWS]-(c) RETURN count(*)", None, "set", None),
}
KNOWS_SEED = 20261219
KNOWS_LOOPS = 10


def make_knows(residents):
    """As many KNOWS pairs as residents, between random residents (fixed
    seed), the first KNOWS_LOOPS of them self-loops, no pair twice."""
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(KNOWS_SEED)
    ids = residents["id"].to_numpy()
    src = rng.choice(ids, len(ids))
    dst = rng.choice(ids, len(ids))
    loop = src == dst
    src, dst = src[~loop], dst[~loop]
    src = np.concatenate([ids[:KNOWS_LOOPS], src])
    dst = np.concatenate([ids[:KNOWS_LOOPS], dst])
    return pd.DataFrame({"src": src, "dst": dst}).drop_duplicates(ignore_index=True)


# ---------------------------------------------------------------- the systems

def load_ombrix(nodes, connections, residents, knows):
    import warnings

    import ombrix

    g = ombrix.KnowledgeGraph()
    social_bench.add_network(g, nodes, connections)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        g.add_nodes(residents, "Resident", "id")
        g.add_connections(knows, "KNOWS", "Resident", "src", "Resident", "dst")
    return g


def ombrix_runner(g, timeout_s):
    def run(text, params, profile=False):
        if profile:
            return g.cypher("PROFILE " + text, params=params, timeout_ms=int(timeout_s * 1000)).profile
        r = g.cypher(text, params=params, timeout_ms=int(timeout_s * 1000))
        cols = r["columns"]
        return [[row[c] for c in cols] for row in r["rows"]]
    return run


def load_peer(system, nodes, connections, residents, knows, timeout_s):
    db, conn = H.open_graph_db(system)
    conn.set_query_timeout(int(timeout_s * 1000))
    social_bench.create_peer_tables(conn, nodes, connections)
    conn.execute("CREATE NODE TABLE Resident(id INT64, city STRING, age INT64, PRIMARY KEY(id))")
    social_bench.copy_peer_frames(conn, nodes, connections)
    df = residents
    conn.execute("COPY Resident FROM df")
    conn.execute("CREATE REL TABLE KNOWS(FROM Resident TO Resident)")
    df = knows
    conn.execute("COPY KNOWS FROM df")
    return db, conn


def run_worker(args):
    nodes, connections, _ = social_bench.make_frames(args.persons, args.follows)
    residents = group_bench.make_frame(args.rows, 1000)
    # Ids of their own: an untyped anchor then names one node.
    residents["id"] += 1_000_000_000
    knows = make_knows(residents)
    anchor = int(connections["FOLLOWS"][2].src.iloc[0])
    gc.collect()
    if args.worker == "ombrix":
        import ombrix
        load_s, g = H.clock(load_ombrix, nodes, connections, residents, knows)
        run, origin, keep = ombrix_runner(g, args.timeout), ombrix.__file__, g
    else:
        load_s, (db, conn) = H.clock(load_peer, args.worker, nodes, connections, residents, knows, args.timeout)
        run = lambda text, params, profile=False: conn.execute(text, params).get_all()  # noqa: E731
        origin, keep = None, (db, conn)
    H.emit_load(args.worker, load_s, [len(residents) + sum(len(df) for df in nodes.values()),
                                      len(knows) + sum(len(df) for _, _, df in connections.values())], origin)
    del nodes, connections, residents, knows
    gc.collect()
    for name in args.workloads.split(","):
        text, peer_text, _, _ = WORKLOADS[name]
        if args.worker != "ombrix" and peer_text:
            text = peer_text
        # The anchor is written into the text: the planner resolves it.
        if "%(anchor)d" in text:
            text = text % {"anchor": anchor}
        params = {}
        H.emit_measured(name, lambda: run(text, params), args,
                        profile=(lambda: run(text, params, profile=True))
                        if args.worker == "ombrix" and args.profile else None)
    del keep
    return 0


# ---------------------------------------------------------------- the table

def agree(name, mine, theirs):
    _, _, kind, col = WORKLOADS[name]
    if kind == "types":
        mine = [[t[0] if isinstance(t, list) else t, n] for t, n in mine]
        return H.canonical_rows(mine) == H.canonical_rows(theirs)
    if kind == "set":
        return social_bench.same_rows(mine, theirs, False)
    return H.top_rows_agree(mine, theirs, col)


def run_child(system, args):
    return H.run_named_children(__file__, args, system, args.workloads.split(","), "--workloads",
                                mem_limit_gb=args.mem_limit_gb if system == "ombrix" else 0)


def to_records(results, names):
    return H.named_records(BENCH, results, names, agree)


def main():
    ap = H.parser(__doc__, SYSTEMS, repeat=3)
    social_bench.add_network_options(ap, WORKLOADS, option="--workloads", what="workload")
    ap.add_argument("--rows", type=int, help="Resident nodes (default 10^6 times --scale)")
    ap.add_argument("--profile", action="store_true", help="print ombrix's PROFILE of every workload")
    args = H.parse(ap)
    social_bench.check_network_options(ap, args, WORKLOADS, args.workloads, what="workloads")
    args.rows = H.scaled(args, args.rows, 1_000_000, minimum=1000)
    if args.worker:
        return run_worker(args)
    records = social_bench.run_systems(args, run_child, to_records, args.workloads)
    print(f"{args.persons:,} persons, {args.follows} follows per person, {args.rows:,} residents; median of "
          f"{args.repeat} after {args.warmup} warm-up; ratio = peer time / ombrix time (above 1: ombrix is faster)")
    H.print_results(records)
    return 0


if __name__ == "__main__":
    sys.exit(main())
