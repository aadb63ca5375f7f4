"""A first look at ombrix: build a small graph from pandas and query it.

Cypher arrives in a later release of this example; for now the graph is
queried through the pattern language that Cypher's MATCH also uses.
"""

import warnings

import pandas as pd

import ombrix

print(f"ombrix {ombrix.__version__}")

people = pd.DataFrame({
    "pid": [1, 2, 3, 4],
    "name": ["Ann", "Bob", "Cid", "Dee"],
    "age": [31, 42, 27, 65],
})
companies = pd.DataFrame({"cid": [10, 11], "name": ["Acme", "Globex"]})
knows = pd.DataFrame({"src": [1, 2, 3, 1], "dst": [2, 3, 4, 4], "since": [2019, 2020, 2021, 2022]})
works = pd.DataFrame({"person": [1, 2, 3, 4, 5], "company": [10, 10, 11, 11, 12]})

g = ombrix.KnowledgeGraph()
print(g.add_nodes(people, "Person", "pid", "name"))
g.add_nodes(companies, "Company", "cid", "name")
g.add_connections(knows, "KNOWS", "Person", "src", "Person", "dst", columns=["since"])
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    # Person 5 and company 12 do not exist yet: placeholder nodes stand in.
    g.add_connections(works, "WORKS_AT", "Person", "person", "Company", "company")
for w in caught:
    print("warning:", w.message)
print(g, "shape:", g.shape)

g.create_index("Person", "age")
print("people aged 42:", [m["p"]["title"] for m in g.match_pattern("(p:Person {age: 42})")])
for m in g.match_pattern("(a:Person)-[k:KNOWS]->(b:Person)-[:WORKS_AT]->(c:Company)"):
    print(f"{m['a']['title']} knows {m['b']['title']} (since {m['k']['properties']['since']}),"
          f" who works at {m['c']['title']}")
reach = g.match_pattern("(a:Person {name: 'Ann'})-[:KNOWS*1..3]->(b:Person)")
print("Ann reaches:", sorted({m["b"]["title"] for m in reach}))

print("last report:", g.last_report())
g.read_only(True)
try:
    g.add_nodes(people, "Person", "pid", "name")
except ombrix.ArgumentError as exc:
    print(f"caught {type(exc).__name__}: {exc}")
