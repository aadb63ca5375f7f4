"""A first look at ombrix: build a graph from CSV files, save it, load it
back and ask it questions in Cypher.

The data in examples/data/ (people, companies, cities and who knows whom,
who works where, who lives where) comes from examples/make_sample_data.py.

    python3 examples/quickstart.py
"""
import os
import tempfile

import pandas as pd

import ombrix

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")


def read(name):
    return pd.read_csv(os.path.join(DATA, f"{name}.csv"))


def build_graph():
    g = ombrix.KnowledgeGraph()
    # Nodes: one call per type, with the column that identifies a node and
    # the one that names it; every other column becomes a property.
    g.add_nodes(read("people"), "Person", "id", node_title_field="name")
    g.add_nodes(read("companies"), "Company", "id", node_title_field="name")
    g.add_nodes(read("cities"), "City", "id", node_title_field="name")
    # Connections: type, then the source type and id column, the target type
    # and id column; `columns` become properties of the connection.
    g.add_connections(read("knows"), "KNOWS", "Person", "src", "Person", "dst", columns=["since"])
    g.add_connections(read("works_at"), "WORKS_AT", "Person", "person", "Company", "company",
                      columns=["role", "since"])
    g.add_connections(read("lives_in"), "LIVES_IN", "Person", "person", "City", "city")
    return g


def show(title, result):
    """Prints a query result as a small aligned table."""
    rows = result.to_list()
    cols = list(result["columns"])
    print(f"\n{title} ({len(rows)} rows)")
    cells = [[str(round(row[c], 1) if isinstance(row[c], float) else row[c]) for c in cols] for row in rows]
    widths = [max([len(c)] + [len(r[i]) for r in cells]) for i, c in enumerate(cols)]
    print("  " + "  ".join(c.ljust(w) for c, w in zip(cols, widths)))
    for r in cells:
        print("  " + "  ".join(v.ljust(w) for v, w in zip(r, widths)))


def cypher_queries(g):
    # A match filtered by WHERE, parameters passed apart from the text.
    show("People over 70 in Spain",
         g.cypher("MATCH (p:Person)-[:LIVES_IN]->(c:City) WHERE p.age > $age AND c.country = $country "
                  "RETURN p.name AS name, p.age AS age, c.name AS city ORDER BY age DESC, name",
                  params={"age": 70, "country": "Spain"}))
    # An aggregation, ordered and cut to the top five.
    show("The five biggest employers",
         g.cypher("MATCH (p:Person)-[:WORKS_AT]->(c:Company) "
                  "RETURN c.name AS company, count(*) AS staff, avg(p.age) AS avg_age "
                  "ORDER BY staff DESC, company LIMIT 5"))
    # A two-hop path: people known through someone, and the colleagues of
    # the people someone knows.
    show("Whom Kim Eriksen knows through someone else",
         g.cypher("MATCH (a:Person {name: $name})-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) "
                  "WHERE c.name <> a.name "
                  "RETURN b.name AS through, c.name AS reaches ORDER BY through, reaches LIMIT 8",
                  params={"name": "Kim Eriksen"}))
    show("Cities where Kim Eriksen's contacts' colleagues live",
         g.cypher("MATCH (a:Person {name: $name})-[:KNOWS]->(:Person)-[:WORKS_AT]->(c:Company)"
                  "<-[:WORKS_AT]-(w:Person)-[:LIVES_IN]->(city:City) "
                  "RETURN city.name AS city, count(DISTINCT w) AS colleagues "
                  "ORDER BY colleagues DESC, city LIMIT 5",
                  params={"name": "Kim Eriksen"}))


def fluent_queries(g):
    """The same kind of questions through the fluent selection API: each call
    returns a new object with its own selection; the graph is shared."""
    spain = g.select("City").where({"country": "Spain"})
    print("\nSpanish cities:", ", ".join(sorted(spain.titles())))
    # Who lives there, oldest first: a traversal groups people by city.
    residents = spain.traverse("LIVES_IN", direction="incoming", sort_target=[("age", False)], limit=2)
    print("Two oldest residents per Spanish city:")
    for city, people in sorted(residents.titles().items()):
        print(f"  {city}: {', '.join(people)}")
    # Filter, sort and page, then read out as a DataFrame.
    young = g.select("Person").where({"age": {"<": 25}}).sort([("age", True), ("name", True)]).limit(5)
    print("\nThe five youngest people:")
    print(young.to_df(include_type=False).to_string(index=False))
    # Set operations: people with a job, people over 60, and both.
    employed = g.select("Person").where_connected("WORKS_AT", direction="outgoing")
    over_60 = g.select("Person").where({"age": {">": 60}})
    print(f"\nEmployed people: {employed.len()}; over 60: {over_60.len()}; "
          f"employed and over 60: {employed.intersection(over_60).len()}")
    print("People without any connection:", g.select("Person").where_orphans().len())


def main():
    print(f"ombrix {ombrix.__version__}")
    g = build_graph()
    print(g, "shape (nodes, connections):", g.shape)

    # Save to one file and load it back: the loaded graph answers the queries.
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "sample.obq")
        g.save(path)
        print(f"saved {os.path.getsize(path):,} bytes to {os.path.basename(path)}")
        g = ombrix.load(path)
    print("loaded:", g.shape)

    cypher_queries(g)
    fluent_queries(g)


if __name__ == "__main__":
    main()
