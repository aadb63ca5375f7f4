"""A first look at ombrix: the module, a graph object and the error classes.

The example grows with the system; loading data and queries join it as
they land.
"""

import copy

import ombrix

print(f"ombrix {ombrix.__version__}")
print("exports:", ", ".join(ombrix.__all__))

g = ombrix.KnowledgeGraph()
g.set_default_timeout(5_000)
print(g, "shape:", g.shape, "default timeout:", g.get_default_timeout(), "ms")
mapped = ombrix.KnowledgeGraph(storage="mapped")
print("mapped:", mapped, "| independent copy:", copy.deepcopy(g))

try:
    ombrix.KnowledgeGraph(storage="memory")
except ombrix.ObError as exc:
    print(f"caught {type(exc).__name__}: {exc}")
