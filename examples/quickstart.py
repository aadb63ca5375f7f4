"""A first look at ombrix: the module, its version and its error classes.

The example grows with the system; graph building and queries join it as
they land.
"""

import ombrix

print(f"ombrix {ombrix.__version__}")
print("exports:", ", ".join(ombrix.__all__))

try:
    raise ombrix.CypherSyntaxError("Cypher syntax error at line 1, col 8: unexpected token")
except ombrix.CypherError as exc:
    print(f"caught {type(exc).__name__} through its base CypherError: {exc}")
