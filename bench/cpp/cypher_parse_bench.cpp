// Cypher parsing throughput over a mix of 50 realistic statements (lookups,
// traversals, aggregations, writes, subqueries, CASE, list functions):
// BM_CypherParseUncached tokenizes and parses every text each time;
// BM_CypherParseCached serves them from a warm parse cache, which still
// hashes the text, confirms it against the stored one and deep-copies the
// stored tree. Both report parses per second (items_per_second).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "graph/languages/cypher/parse_cache.h"
#include "graph/languages/cypher/parser/mod.h"

namespace ombrix::cypher {
namespace {

// Both benchmarks take their texts from here, so their rates cover the same mix in the same order.
// The vector is built on the first call and shared by reference afterwards. Its views point into
// string literals, which live as long as the program, so a caller may keep a view without copying
// the text. A text added here joins both benchmarks and the parse check, and the item counts
// follow because they use the vector's size.
const std::vector<std::string_view>& queries() {
  static const std::vector<std::string_view> q = {
      "MATCH (n:Person) RETURN n",
      "MATCH (n:Person {name: 'Alice'}) RETURN n.age",
      "MATCH (n:Person) WHERE n.age > 30 RETURN n.name, n.age ORDER BY n.age DESC LIMIT 10",
      "MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.name, b.name",
      "MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.since >= 2015 RETURN a, r, b",
      "MATCH (p:Person)-[:LIVES_IN]->(c:City {name: $city}) RETURN count(p) AS residents",
      "MATCH (n) RETURN count(n)",
      "MATCH (n:Paper) RETURN n.title ORDER BY n.year DESC LIMIT 5",
      "MATCH (a:Author)-[:WROTE]->(p:Paper)<-[:WROTE]-(b:Author) WHERE a <> b RETURN a.name, b.name, count(p) AS papers ORDER BY papers DESC",
      "MATCH (c:Company)<-[:WORKS_AT]-(e:Employee) RETURN c.name, avg(e.salary) AS avg_salary, max(e.salary) AS top",
      "MATCH (n:Person) WHERE n.email ENDS WITH '@example.com' AND NOT n.blocked RETURN n.email",
      "MATCH (n:Person) WHERE n.name STARTS WITH 'Jo' OR n.name CONTAINS 'ann' RETURN DISTINCT n.name",
      "MATCH (n:Product) WHERE n.category IN ['books', 'music', 'film'] AND n.price < 20.0 RETURN n",
      "MATCH (n:Person) WHERE n.id IN $ids RETURN n.id, n.name",
      "MATCH (n:Person) WITH n, size((n)-[:KNOWS]->()) AS degree RETURN n.name ORDER BY degree DESC LIMIT 20",
      "MATCH (n:Person) WITH n.city AS city, count(*) AS people WHERE people > 100 RETURN city, people ORDER BY people DESC",
      "MATCH (a:Station {name: 'A'}), (b:Station {name: 'B'}) MATCH p = shortestPath((a)-[:LINK*..10]->(b)) RETURN length(p)",
      "MATCH (a:Person)-[:KNOWS*1..3]->(b:Person) WHERE a.name = $name RETURN DISTINCT b.name",
      "MATCH (n:Person) OPTIONAL MATCH (n)-[:OWNS]->(car:Car) RETURN n.name, collect(car.model) AS cars",
      "MATCH (n:Person) RETURN n.name, CASE WHEN n.age < 18 THEN 'minor' WHEN n.age < 65 THEN 'adult' ELSE 'senior' END AS band",
      "MATCH (n:Purchase) RETURN n.status, CASE n.status WHEN 'open' THEN 1 WHEN 'closed' THEN 2 ELSE 0 END AS code",
      "UNWIND $rows AS row MATCH (n:Person) WHERE n.id = row.id SET n.score = row.score",
      "UNWIND range(1, 100) AS i RETURN i, i * i AS square, i % 7 AS rest",
      "CREATE (n:Person {name: 'Bob', age: 42, tags: ['a', 'b']}) RETURN n",
      "MATCH (a:Person {name: 'Alice'}), (b:Person {name: 'Bob'}) CREATE (a)-[:KNOWS {since: 2020}]->(b)",
      "MERGE (c:City {name: $name}) ON CREATE SET c.created = timestamp() ON MATCH SET c.seen = c.seen + 1 RETURN c",
      "MATCH (n:Person) WHERE n.age IS NULL SET n.age = 0",
      "MATCH (n:Temp) DETACH DELETE n",
      "MATCH (n:Person) REMOVE n.tmp, n:Flagged",
      "MATCH (n:Person) WHERE EXISTS { (n)-[:KNOWS]->(:Person {vip: true}) } RETURN n.name",
      "MATCH (n:Person) WHERE COUNT { (n)-[:KNOWS]->() } > 5 RETURN n.name",
      "MATCH (n:Person) RETURN n {.name, .age, friends: COUNT { (n)-[:KNOWS]->() }} AS person",
      "MATCH (n:Person) RETURN [x IN n.scores WHERE x > 50 | x * 2] AS high, reduce(s = 0, x IN n.scores | s + x) AS total",
      "MATCH (n:Person) WHERE any(t IN n.tags WHERE t = 'admin') AND all(s IN n.scores WHERE s >= 0) RETURN n",
      "MATCH (n:Person) RETURN n.name, row_number() OVER (PARTITION BY n.city ORDER BY n.age DESC) AS rk",
      "MATCH (n:Event) WHERE n.date >= date('2024-01-01') AND n.date < date('2025-01-01') RETURN n.name, n.date",
      "MATCH (n:Person) RETURN toUpper(n.name) + ' ' + coalesce(n.surname, '') AS full, substring(n.bio, 0, 40) AS intro",
      "MATCH (n:Doc) WHERE n.title =~ '(?i).*graph.*' RETURN n.title SKIP 20 LIMIT 10",
      "CALL pagerank() YIELD node, score RETURN node.name, score ORDER BY score DESC LIMIT 10",
      "CALL db.labels() YIELD label RETURN label",
      "MATCH (n:Person) RETURN n.name AS name UNION MATCH (c:Company) RETURN c.name AS name",
      "MATCH (n:Person) RETURN n.city AS city UNION ALL MATCH (c:Company) RETURN c.city AS city",
      "EXPLAIN MATCH (n:Person)-[:KNOWS]->(m:Person) WHERE n.age > m.age RETURN n, m",
      "PROFILE MATCH (n:Person) RETURN n.city, count(*) ORDER BY count(*) DESC",
      "MATCH (n:Person) WHERE n.location IS NOT NULL RETURN n.name, distance(n.location, point({latitude: 59.9, longitude: 10.7})) AS d ORDER BY d LIMIT 5",
      "MATCH (a:Area), (s:Site) WHERE contains(a.geometry, s.location) RETURN a.name, count(s)",
      "MATCH (n:Person)-[:KNOWS]->(f)-[:KNOWS]->(fof) WHERE NOT (n)-[:KNOWS]->(fof) AND n <> fof RETURN fof.name, count(*) AS mutual ORDER BY mutual DESC LIMIT 10",
      "MATCH (n:Item) WITH n ORDER BY n.rank LIMIT 100 RETURN collect(n.id)[0..10] AS top_ids",
      "MATCH (n:Person) WHERE n.age > 20 XOR n.student = true RETURN n.name, n.age / 10 AS decade, -n.balance AS debt",
      "MATCH (n:Sensor) WHERE n.reading > $threshold RETURN n.id, n.reading, n.unit ORDER BY n.reading DESC NULLS LAST",
  };
  return q;
}

// Every text must parse; a benchmark of error paths would measure the wrong thing.
void check_all_parse() {
  // The initializer of a function-local static runs once per process, so the check costs one pass
  // over the texts however often the library calls the benchmark functions.
  static const bool ok = [] {
    bool all = true;
    for (std::string_view t : queries()) {
      // Calls the parser directly, with no cache in between, so that a failure reported here comes
      // from the text itself.
      auto q = parse_cypher(t);
      if (!q) {
        // A string_view carries no promise of a terminating zero, so the length is passed as the
        // precision of %.*s, which printf takes as an int.
        std::fprintf(stderr, "benchmark query does not parse: %.*s\n  %s\n", static_cast<int>(t.size()), t.data(),
                     q.error().message().c_str());
        // The loop goes on after a failure, so one run prints every text that does not parse.
        all = false;
      }
    }
    // Ends the whole process, so no benchmark goes on to report a rate that includes failing
    // texts.
    if (!all) std::abort();
    return true;
  }();
  (void)ok;
}

// One iteration is a full pass over the texts, so the reported time is per pass and only the item
// rate is per parse.
void BM_CypherParseUncached(benchmark::State& state) {
  // Stands before the state loop, where the library starts its clock, so the check is not timed.
  check_all_parse();
  const auto& qs = queries();
  for (auto _ : state) {
    for (std::string_view t : qs) {
      auto q = parse_cypher(t);
      // Keeps the unused result from being optimized away. The result is destroyed at the end of
      // each inner step, so freeing the tree is part of the measured time.
      benchmark::DoNotOptimize(q);
    }
  }
  // Items are single parses: 200 iterations over 50 texts count as 10,000. The product is unsigned
  // because size() is, hence the cast back to the signed type the setter takes.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * qs.size()));
}
// No iteration count is fixed, so the library may call the function several times with growing
// counts. Whatever stands before the state loop runs again on each call, apart from the statics.
BENCHMARK(BM_CypherParseUncached);

void BM_CypherParseCached(benchmark::State& state) {
  check_all_parse();
  const auto& qs = queries();
  // Local to the call, so each call starts with an empty cache and has to warm it again.
  ParseCache cache;
  const ParseCache::ParseFn parse = [](std::string_view t) { return parse_cypher(t); };
  // Warms the cache outside the timed loop, so the first parse of each text is not measured. The
  // results can be dropped because check_all_parse has already shown that every text parses. The
  // timed loop measures hits only as long as the cache holds all the texts at once.
  for (std::string_view t : qs) (void)cache.get_or_parse(t, parse);
  for (auto _ : state) {
    for (std::string_view t : qs) {
      // Passes the same parse function as the warming pass, so a text missing from the cache would
      // be parsed inside the timed region and lower the reported rate without any error.
      auto q = cache.get_or_parse(t, parse);
      benchmark::DoNotOptimize(q);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * qs.size()));
}
BENCHMARK(BM_CypherParseCached);

}  // namespace
}  // namespace ombrix::cypher
