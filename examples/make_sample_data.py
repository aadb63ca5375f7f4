#!/usr/bin/env python3
"""Writes the small sample data set of the example program into
examples/data/: people, companies and cities, and who knows whom, who
works where and who lives where, as CSV files. The seed is fixed, so the
files come out byte for byte the same on every run.

    python3 examples/make_sample_data.py            # rewrites examples/data/*.csv
    python3 examples/make_sample_data.py --out DIR  # writes them into DIR instead
"""
import argparse
import csv
import os
import random
import sys

SEED = 7
PEOPLE = 300
HERE = os.path.dirname(os.path.abspath(__file__))

FIRST = ["Ada", "Ben", "Cleo", "Dev", "Eva", "Finn", "Gus", "Hana", "Ivo", "Jun", "Kim", "Lea", "Max",
         "Nia", "Oli", "Pia", "Quin", "Rosa", "Sam", "Tea", "Uma", "Vik", "Wen", "Xia", "Yara", "Zed"]
LAST = ["Adler", "Brandt", "Costa", "Dahl", "Eriksen", "Fischer", "Garcia", "Horvat", "Ito", "Jansen",
        "Kowal", "Lindqvist", "Moreau", "Novak", "Okafor", "Petrov", "Rossi", "Silva", "Tanaka", "Weber"]
CITIES = [  # name, country, population in thousands
    ("Lisbon", "Portugal", 545), ("Porto", "Portugal", 232), ("Madrid", "Spain", 3280),
    ("Valencia", "Spain", 792), ("Lyon", "France", 522), ("Paris", "France", 2102),
    ("Hamburg", "Germany", 1853), ("Leipzig", "Germany", 601), ("Turin", "Italy", 848),
    ("Bologna", "Italy", 390), ("Utrecht", "Netherlands", 361), ("Gdansk", "Poland", 486),
]
COMPANIES = [  # name, industry, founded
    ("Acorn Analytics", "software", 2009), ("Blue Harbour", "logistics", 1994),
    ("Cobalt Works", "manufacturing", 1978), ("Dune Foods", "food", 2001),
    ("Ember Energy", "energy", 2012), ("Fjord Health", "health", 1999),
    ("Granite Bank", "finance", 1962), ("Helix Labs", "biotech", 2015),
    ("Iris Media", "media", 2005), ("Juniper Travel", "travel", 1988),
]
ROLES = ["engineer", "analyst", "manager", "designer", "sales", "support"]


def write(out, name, header, rows):
    with open(os.path.join(out, name), "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(header)
        w.writerows(rows)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default=os.path.join(HERE, "data"),
                    help="directory to write (default examples/data)")
    out = ap.parse_args().out
    rng = random.Random(SEED)
    os.makedirs(out, exist_ok=True)
    people = []
    for i in range(PEOPLE):
        people.append((i + 1, f"{rng.choice(FIRST)} {rng.choice(LAST)}", rng.randint(19, 78)))
    write(out, "people.csv", ["id", "name", "age"], people)
    write(out, "companies.csv", ["id", "name", "industry", "founded"],
          [(101 + k, *c) for k, c in enumerate(COMPANIES)])
    write(out, "cities.csv", ["id", "name", "country", "population_k"],
          [(201 + k, *c) for k, c in enumerate(CITIES)])

    knows = set()
    while len(knows) < PEOPLE * 3:
        a, b = rng.randint(1, PEOPLE), rng.randint(1, PEOPLE)
        if a != b:
            knows.add((a, b))
    write(out, "knows.csv", ["src", "dst", "since"],
          [(a, b, rng.randint(2005, 2025)) for a, b in sorted(knows)])
    # Most people work at one company; a few have none.
    works = [(p, 101 + rng.randrange(len(COMPANIES)), rng.choice(ROLES), rng.randint(2010, 2025))
             for p, _, age in people if age < 67 and rng.random() < 0.9]
    write(out, "works_at.csv", ["person", "company", "role", "since"], works)
    # Bigger cities draw more people.
    weights = [pop for _, _, pop in CITIES]
    write(out, "lives_in.csv", ["person", "city"],
          [(p, 201 + rng.choices(range(len(CITIES)), weights)[0]) for p, _, _ in people])
    return 0


if __name__ == "__main__":
    sys.exit(main())
