"""Whole-graph pictures for comparing a graph with a networkx.MultiDiGraph oracle."""


def picture(g):
    """(nodes, edges) of a graph: nodes keyed (type, id) with title and properties;
    edges as a sorted list of (source, target, type, properties)."""
    nodes = {}
    for r in g.cypher("MATCH (n) RETURN labels(n)[0] AS t, n.id AS id, n.title AS title, properties(n) AS p").to_list():
        props = {k: v for k, v in r["p"].items() if k not in ("id", "title", "type", "name", "label") and v is not None}
        nodes[(r["t"], r["id"])] = dict(title=r["title"], **props)
    edges = sorted(
        (
            (r["st"], r["sid"]),
            (r["tt"], r["tid"]),
            r["ty"],
            tuple(sorted((k, v) for k, v in r["p"].items() if k != "type")),
        )
        for r in g.cypher(
            "MATCH (a)-[k]->(b) RETURN labels(a)[0] AS st, a.id AS sid, labels(b)[0] AS tt, b.id AS tid, "
            "type(k) AS ty, properties(k) AS p"
        ).to_list()
    )
    return nodes, edges


def oracle_picture(m):
    """The same picture of a MultiDiGraph whose nodes are (type, id) with a
    "title" attribute and whose edges carry "type"."""
    nodes = {n: dict(a) for n, a in m.nodes(data=True)}
    edges = sorted(
        (u, v, a["type"], tuple(sorted((k, x) for k, x in a.items() if k != "type")))
        for u, v, a in m.edges(data=True)
    )
    return nodes, edges


def normalise(pic):
    """Numbers compared by value (an int column may read back as float)."""
    nodes, edges = pic

    def fix(v):
        return float(v) if isinstance(v, (int, float)) and not isinstance(v, bool) else v

    return (
        {k: {p: fix(v) for p, v in a.items()} for k, a in nodes.items()},
        [(u, v, t, tuple((k, fix(x)) for k, x in p)) for u, v, t, p in edges],
    )
