"""Trails of a networkx graph, the oracle of the hop-range tests: every
walk that takes no connection twice."""


def walk_levels(g, start, lo, hi, reverse=False):
    """(target, hops) for every trail (a walk that takes no connection twice)
    of lo..hi steps from start, one entry per trail."""
    keys = {"keys": True} if g.is_multigraph() else {}
    out = []

    def walk(node, used):
        if len(used) == hi:
            return
        steps = ([(e, e[0]) for e in g.in_edges(node, **keys)] if reverse else
                 [(e, e[1]) for e in g.out_edges(node, **keys)])
        for e, peer in steps:
            if e in used:
                continue
            used.add(e)
            if len(used) >= lo:
                out.append((peer, len(used)))
            walk(peer, used)
            used.discard(e)

    walk(start, set())
    return out
