// The Cypher reference texts: the compact overview of the dialect and the
// detailed section of each topic. Every line is stored as written, already
// escaped, indentation included.
#include "graph/introspection/reference_tables.h"
#include "graph/introspection/references.h"
#include "graph/languages/cypher/executor/scalar_functions.h"

namespace ombrix::describe {

namespace {

// Appended whole by cypher_reference_compact and also handed to kCypherTable. The custom
// raw-string delimiter is needed because the text contains a closing parenthesis directly followed
// by a quote, which would end a plain raw literal early. Backslash escapes are not processed here,
// so a line break must be a real one. The topics named in the closing hint have to exist in kKeys,
// and a change to a clause or procedure usually needs the same change in its detailed section
// below.
constexpr const char* kCompact = R"~~(<cypher>
  <clauses>
    <clause name="MATCH">Pattern-match nodes and relationships. OPTIONAL MATCH for left-join semantics.</clause>
    <clause name="WHERE">Filter by predicate (comparison, null check, regex, string predicates).</clause>
    <clause name="RETURN">Project columns. Supports DISTINCT, aliases (AS), aggregations.</clause>
    <clause name="WITH">Intermediate projection, aggregation, and variable scoping.</clause>
    <clause name="ORDER BY">Sort results. Append DESC for descending. Combine with SKIP n, LIMIT n.</clause>
    <clause name="UNWIND">Expand a list into individual rows: UNWIND expr AS var.</clause>
    <clause name="UNION">Combine result sets. UNION ALL keeps duplicates.</clause>
    <clause name="CASE">Conditional expression: CASE WHEN cond THEN val ... ELSE val END.</clause>
    <clause name="CREATE">Create nodes and relationships with properties.</clause>
    <clause name="SET">Set or update node/relationship properties.</clause>
    <clause name="DELETE">Delete nodes/relationships. REMOVE to drop individual properties.</clause>
    <clause name="MERGE">Match existing or create new (upsert pattern).</clause>
    <clause name="HAVING">Post-aggregation filter on RETURN/WITH. Example: RETURN n.type, count(*) AS cnt HAVING cnt > 5</clause>
    <clause name="EXPLAIN">Prefix to show query plan as ResultView [step, operation, estimated_rows] without executing.</clause>
    <clause name="PROFILE">Prefix to execute and collect per-clause stats. Result has .profile with [clause, rows_in, rows_out, elapsed_us].</clause>
  </clauses>
  <operators>
    <group name="math">+ - * /</group>
    <group name="string">|| (concatenation)</group>
    <group name="comparison">= &lt;&gt; &lt; &gt; &lt;= &gt;= IN</group>
    <group name="logical">AND OR NOT XOR</group>
    <group name="null">IS NULL, IS NOT NULL</group>
    <group name="regex">=~ 'pattern'</group>
    <group name="predicates">CONTAINS, STARTS WITH, ENDS WITH</group>
  </operators>
  <functions>
    <group name="math">abs, ceil, floor, round(x [,decimals]), sqrt, sign, log, log10, exp, pow(x,y), pi, rand, toInteger, toFloat</group>
    <group name="string">toString, toUpper, toLower, trim, lTrim, rTrim, replace, substring, left, right, split, reverse</group>
    <group name="aggregate">count, sum, avg, min, max, collect, stDev</group>
    <group name="graph">size, length, id, labels, type, coalesce, range, keys</group>
    <group name="spatial">distance(a,b)→m, contains(a,b), intersects(a,b), centroid(n), area(n)→m², perimeter(n)→m</group>
    <group name="temporal">date(str)/datetime(str), date_diff(d1,d2), date ± N (days), date - date → int, d.year/d.month/d.day, valid_at(...), valid_during(...)</group>
    <group name="window">row_number() OVER (...), rank() OVER (...), dense_rank() OVER (...). OVER (PARTITION BY expr ORDER BY expr [DESC])</group>
  </functions>
  <procedures>
    <proc name="pagerank" yields="node, score">PageRank centrality for all nodes.</proc>
    <proc name="betweenness" yields="node, score">Betweenness centrality for all nodes.</proc>
    <proc name="degree" yields="node, score">Degree centrality for all nodes.</proc>
    <proc name="closeness" yields="node, score">Closeness centrality for all nodes.</proc>
    <proc name="louvain" yields="node, community">Community detection (Louvain algorithm).</proc>
    <proc name="label_propagation" yields="node, community">Community detection (label propagation).</proc>
    <proc name="connected_components" yields="node, component">Weakly connected components.</proc>
    <proc name="cluster" yields="node, cluster">DBSCAN/K-means clustering on spatial or property data.</proc>
  </procedures>
  <patterns>(n:Label), (n {prop: val}), (a)-[:TYPE]-&gt;(b), (a)-[:T*1..3]-&gt;(b), [x IN list WHERE pred | expr], n {.p1, .p2}</patterns>
  <limitations>
    <item feature="FOREACH" workaround="UNWIND list AS x CREATE/SET ... (equivalent result)"/>
    <item feature="CALL {} subqueries" workaround="Use WITH chaining or multiple cypher() calls"/>
    <item feature="LOAD CSV" workaround="Use Python pandas/csv, then CREATE nodes from dicts"/>
    <item feature="CREATE INDEX" note="Type indices are automatic; no manual index management needed"/>
    <item feature="Multi-label nodes" note="Single label per node by design (not a TODO). labels(n) returns a 1-element list; 'X' IN labels(n) works. A node's type is fixed when it is created: SET n.type is refused."/>
    <item feature="SET n:Label / REMOVE n:Label" workaround="CREATE a node of the new type with the same properties and connections, then DETACH DELETE the old one"/>
    <item feature="Variable-length weighted paths" note="Unweighted variable-length paths (*1..3) are supported"/>
  </limitations>
  <hint>Use graph_overview(cypher=['MATCH','cluster','spatial',...]) for detailed docs with examples.</hint>
</cypher>
)~~";

// The pitfall shows why the order of clauses matters. Three independent OPTIONAL MATCH clauses
// with 10, 5 and 3 hits multiply to 150 rows for each node. The good form collects after each
// step, so the next match starts again from one row and the widest stage has 10. The alias as_
// carries an underscore because AS is a keyword. Comparison signs and arrows must stay written as
// entities, since a bare less-than sign would open a tag.
constexpr const char* kMatch = R"~~(  <MATCH>
    <desc>Find nodes and relationships by pattern. Labels, inline property maps and relationship types narrow the match; OPTIONAL MATCH keeps the row with nulls when the pattern has no match (left-join semantics).</desc>
    <syntax>MATCH (n:Label {prop: val})-[r:TYPE]-&gt;(m)</syntax>
    <examples>
      <ex desc="all nodes of type">MATCH (n:Field) RETURN n.name LIMIT 10</ex>
      <ex desc="with relationship">MATCH (p:Person)-[:WORKS_AT]-&gt;(c:Company) RETURN p.name, c.name</ex>
      <ex desc="variable-length path">MATCH (a:Person {name: 'Alice'})-[:KNOWS*1..3]-&gt;(b:Person) RETURN DISTINCT b.name</ex>
      <ex desc="inline property filter">MATCH (n:Field {status: 'active'}) RETURN n.name</ex>
      <ex desc="optional match">MATCH (p:Person) OPTIONAL MATCH (p)-[:WORKS_AT]-&gt;(c:Company) RETURN p.name, c.name</ex>
    </examples>
    <pitfall name="cartesian product from multiple OPTIONAL MATCH">
      Multiple OPTIONAL MATCH clauses create a cross-product of all matched paths.
      If a node connects to 10 prospects × 5 plays × 3 licences = 150 rows per node.
      Fix: break with WITH to collapse dimensions before expanding the next.
      <bad>MATCH (w:Well) OPTIONAL MATCH (w)-[:A]-&gt;(a) OPTIONAL MATCH (w)-[:B]-&gt;(b) OPTIONAL MATCH (w)-[:C]-&gt;(c) RETURN w, collect(a), collect(b), collect(c)</bad>
      <good>MATCH (w:Well) OPTIONAL MATCH (w)-[:A]-&gt;(a) WITH w, collect(DISTINCT a.title) AS as_ OPTIONAL MATCH (w)-[:B]-&gt;(b) WITH w, as_, collect(DISTINCT b.title) AS bs OPTIONAL MATCH (w)-[:C]-&gt;(c) RETURN w.title, as_, bs, collect(DISTINCT c.title) AS cs</good>
    </pitfall>
  </MATCH>
)~~";

// The regex example writes the dot as [.], a character class that matches a literal dot and so
// avoids a backslash, which readers might have to double when pasting the query into a string. In
// the boolean example the parentheses group the age range, so the NOT applies to the city test
// alone: ages 18 to 64 pass, 65 does not.
constexpr const char* kWhere = R"~~(  <WHERE>
    <desc>Keep only the rows whose predicate is true: comparisons, null checks, list membership, regular expressions and string predicates, combined with AND, OR, NOT and XOR.</desc>
    <examples>
      <ex desc="comparison">MATCH (p:Person) WHERE p.age &gt; 30 RETURN p.name, p.age</ex>
      <ex desc="string contains">MATCH (p:Person) WHERE p.name CONTAINS 'li' RETURN p.name</ex>
      <ex desc="starts/ends with">MATCH (p:Person) WHERE p.name STARTS WITH 'A' OR p.email ENDS WITH '.org' RETURN p.name</ex>
      <ex desc="regex">MATCH (p:Person) WHERE p.email =~ '.*@example[.]com' RETURN p.name, p.email</ex>
      <ex desc="null check">MATCH (p:Person) WHERE p.email IS NULL RETURN p.name</ex>
      <ex desc="IN list">MATCH (p:Person) WHERE p.city IN ['Oslo', 'Bergen'] RETURN p.name, p.city</ex>
      <ex desc="boolean">MATCH (p:Person) WHERE (p.age &gt;= 18 AND p.age &lt; 65) AND NOT p.city = 'Oslo' RETURN p.name</ex>
    </examples>
  </WHERE>
)~~";

// Covers HAVING and window functions briefly as well, because both are attached to RETURN. HAVING
// also has its own section in kHaving, so a change to its syntax belongs in both places. In the
// aggregation example the plain column p.city acts as the grouping key, and in the expression
// example an age of 30 gives 360 months.
constexpr const char* kReturn = R"~~(  <RETURN>
    <desc>Choose the columns of the result: properties, expressions and aliases (AS), DISTINCT rows, aggregations grouped by the other columns, a HAVING filter on the aggregated rows and window functions over the result.</desc>
    <examples>
      <ex desc="basic">MATCH (n:Field) RETURN n.name, n.status</ex>
      <ex desc="alias">MATCH (n:Field) RETURN n.name AS field_name</ex>
      <ex desc="distinct">MATCH (n:Field) RETURN DISTINCT n.status</ex>
      <ex desc="expression">MATCH (p:Person) RETURN p.name, p.age * 12 AS age_months, toUpper(p.city) AS city</ex>
      <ex desc="aggregation">MATCH (p:Person) RETURN p.city, count(*) AS people, avg(p.age) AS mean_age</ex>
      <ex desc="having">MATCH (p:Person) RETURN p.city, count(*) AS people HAVING people &gt; 1</ex>
      <ex desc="window">MATCH (p:Person) RETURN p.name, p.age, row_number() OVER (ORDER BY p.age DESC) AS rn</ex>
      <ex desc="window-partition">MATCH (p:Person) RETURN p.city, p.name, rank() OVER (PARTITION BY p.city ORDER BY p.age DESC) AS rank_in_city</ex>
    </examples>
  </RETURN>
)~~";

// The first example shows the scope rule at work: WITH passes on c and staff, so p is no longer
// available in the RETURN after it. Its WHERE tests the finished count, which a WHERE placed
// before the WITH could not do. In the last example the ORDER BY and LIMIT belong to the WITH, so
// only three rows ever reach RETURN.
constexpr const char* kWith = R"~~(  <WITH>
    <desc>Project, aggregate or limit rows in the middle of a query and pass them on; only the variables named in WITH stay in scope for the clauses after it.</desc>
    <examples>
      <ex desc="filter after aggregation">MATCH (p:Person)-[:WORKS_AT]-&gt;(c:Company) WITH c, count(p) AS staff WHERE staff &gt; 1 RETURN c.name, staff</ex>
      <ex desc="pipe between matches">MATCH (p:Person {name: 'Alice'}) WITH p MATCH (p)-[:KNOWS]-&gt;(f:Person) RETURN f.name</ex>
      <ex desc="limit intermediate">MATCH (p:Person) WITH p ORDER BY p.age DESC LIMIT 3 RETURN p.name, p.age</ex>
    </examples>
  </WITH>
)~~";

// Both examples filter on an alias defined in the same clause, which is the point of the section.
// With cities averaging 28 and 41 years, the second query keeps only the one with 41. The limit is
// written as an entity here too, so the reader of the decoded text sees an ordinary comparison
// sign.
constexpr const char* kHaving = R"~~(  <HAVING>
    <desc>Filter the rows of RETURN or WITH after aggregation, by the aggregated values or their aliases; WHERE filters before aggregation.</desc>
    <syntax>RETURN group_expr, agg_func() AS alias HAVING predicate</syntax>
    <examples>
      <ex desc="filter by count">MATCH (p:Person)-[:WORKS_AT]-&gt;(c:Company) RETURN c.name, count(p) AS staff HAVING staff &gt;= 2</ex>
      <ex desc="with WITH">MATCH (p:Person) WITH p.city AS city, avg(p.age) AS mean_age HAVING mean_age &gt; 30 RETURN city, mean_age</ex>
    </examples>
  </HAVING>
)~~";

// Reached by three keys, ORDER BY, ORDER_BY and ORDERBY, so that the spelling with a space, an
// underscore or neither finds it. The element itself uses the underscore because an XML name
// cannot contain a space. In the pagination example SKIP 2 LIMIT 2 returns the third and fourth
// rows by name, and the multi-key example applies DESC to the age only.
constexpr const char* kOrderBy = R"~~(  <ORDER_BY>
    <desc>Sort the rows by one or more expressions, ascending unless DESC is given; SKIP and LIMIT then page through the sorted rows.</desc>
    <syntax>ORDER BY expr [DESC] [SKIP n] [LIMIT n]</syntax>
    <examples>
      <ex desc="ascending">MATCH (p:Person) RETURN p.name, p.age ORDER BY p.age</ex>
      <ex desc="descending">MATCH (p:Person) RETURN p.name, p.age ORDER BY p.age DESC</ex>
      <ex desc="pagination">MATCH (p:Person) RETURN p.name ORDER BY p.name SKIP 2 LIMIT 2</ex>
      <ex desc="multi-key">MATCH (p:Person) RETURN p.city, p.name, p.age ORDER BY p.city, p.age DESC</ex>
    </examples>
  </ORDER_BY>
)~~";

// The literal example yields three rows, 10, 20 and 30. The range example yields five, from 1 to
// 25, because range includes its end value. The collected-list example goes the other way round
// first: it packs all names into one row and then spreads them out again, which shows that any
// list expression may follow UNWIND.
constexpr const char* kUnwind = R"~~(  <UNWIND>
    <desc>Turn a list into rows, one row per element, bound to the variable after AS.</desc>
    <syntax>UNWIND expression AS variable</syntax>
    <examples>
      <ex desc="literal list">UNWIND [1, 2, 3] AS x RETURN x * 10 AS tens</ex>
      <ex desc="collected list">MATCH (p:Person) WITH collect(p.name) AS names UNWIND names AS name RETURN name</ex>
      <ex desc="range">UNWIND range(1, 5) AS i RETURN i, i * i AS square</ex>
    </examples>
  </UNWIND>
)~~";

// Both queries in each example use the same alias, name or city, because the two halves must agree
// on their column names. Keep that when editing an example. If a person and a company share a
// city, plain UNION would give it once, while the UNION ALL example gives it for every matching
// row on either side.
constexpr const char* kUnion = R"~~(  <UNION>
    <desc>Append the rows of a second query with the same column names; UNION drops duplicate rows, UNION ALL keeps them.</desc>
    <syntax>query1 UNION [ALL] query2</syntax>
    <examples>
      <ex desc="basic union">MATCH (p:Person) RETURN p.name AS name UNION MATCH (c:Company) RETURN c.name AS name</ex>
      <ex desc="union all">MATCH (p:Person) RETURN p.city AS city UNION ALL MATCH (c:Company) RETURN c.city AS city</ex>
    </examples>
  </UNION>
)~~";

// The order of the branches carries the meaning in the generic example. An age of 25 satisfies
// both tests but stops at the first and gives 'young'; 30 fails the first and gives 'middle'; 50
// fails both and gives 'senior'. The simple example compares n.status with each value in turn and
// falls to -1 for anything else.
constexpr const char* kCase = R"~~(  <CASE>
    <desc>Choose a value by conditions: the generic form tests each WHEN predicate in turn, the simple form compares one expression with each WHEN value; without a match the ELSE value, or null.</desc>
    <syntax>CASE WHEN condition THEN value [WHEN ... THEN ...] [ELSE default] END</syntax>
    <examples>
      <ex desc="generic">MATCH (p:Person) RETURN p.name, CASE WHEN p.age &lt; 30 THEN 'young' WHEN p.age &lt; 50 THEN 'middle' ELSE 'senior' END AS band</ex>
      <ex desc="simple">MATCH (n:Field) RETURN n.name, CASE n.status WHEN 'active' THEN 1 WHEN 'SHUT DOWN' THEN 0 ELSE -1 END AS code</ex>
    </examples>
  </CASE>
)~~";

// The two relationship examples start with a MATCH that binds both ends. If either node is
// missing, the MATCH produces no row and CREATE has nothing to do. Naming the ends with full
// patterns inside CREATE would make new nodes instead of linking the existing ones, which is why
// the examples use only the bound variables a, b and c.
constexpr const char* kCreate = R"~~(  <CREATE>
    <desc>Create nodes and relationships with their properties; relationships are created between nodes bound by an earlier MATCH.</desc>
    <examples>
      <ex desc="node">CREATE (n:Person {name: 'Dana', age: 29, city: 'Trondheim'})</ex>
      <ex desc="relationship">MATCH (a:Person {name: 'Alice'}), (b:Person {name: 'Carol'}) CREATE (a)-[:KNOWS]-&gt;(b)</ex>
      <ex desc="with properties">MATCH (a:Person {name: 'Bob'}), (c:Company {name: 'Globex'}) CREATE (a)-[:WORKS_AT {since: 2020, role: 'engineer'}]-&gt;(c)</ex>
    </examples>
  </CREATE>
)~~";

// The second example puts two assignments after one SET, separated by a comma. The examples are
// limited to properties on purpose of the dialect's rules: the compact text lists changing a label
// or n.type among the limitations, so no such example belongs here unless that entry changes too.
constexpr const char* kSet = R"~~(  <SET>
    <desc>Set or update properties on existing nodes/relationships.</desc>
    <examples>
      <ex desc="set property">MATCH (n:Field {name: 'Troll'}) SET n.status = 'SHUT DOWN'</ex>
      <ex desc="set multiple">MATCH (n:Field {name: 'Troll'}) SET n.status = 'SHUT DOWN', n.end_year = 2025</ex>
    </examples>
  </SET>
)~~";

// Serves the keys DELETE and REMOVE, so it must keep explaining both. The node example uses DETACH
// because a node may still have relationships, whereas the relationship example binds only r and
// leaves both people in place. The REMOVE example touches one property and nothing else.
constexpr const char* kDelete = R"~~(  <DELETE>
    <desc>Delete matched nodes or relationships; DETACH DELETE also removes the relationships of a node. REMOVE drops single properties and keeps the node.</desc>
    <examples>
      <ex desc="delete node">MATCH (n:Person {name: 'Eve'}) DETACH DELETE n</ex>
      <ex desc="delete relationship">MATCH (:Person {name: 'Alice'})-[r:KNOWS]-&gt;(:Person {name: 'Bob'}) DELETE r</ex>
      <ex desc="remove property">MATCH (p:Person {name: 'Alice'}) REMOVE p.email</ex>
    </examples>
  </DELETE>
)~~";

// The examples form a sequence of cases: a bare upsert, one that sets a property only when the
// company is new, and one that sets a property only when it already exists. The pattern in MERGE
// carries just the identifying name; a property added to that pattern would become part of the
// match and could lead to a second node.
constexpr const char* kMerge = R"~~(  <MERGE>
    <desc>Match a pattern or create it when it does not exist (upsert); ON CREATE SET runs only on creation, ON MATCH SET only when the pattern was found.</desc>
    <examples>
      <ex desc="basic">MERGE (c:Company {name: 'Acme'})</ex>
      <ex desc="on create">MERGE (c:Company {name: 'Initech'}) ON CREATE SET c.founded = 2024</ex>
      <ex desc="on match">MERGE (c:Company {name: 'Acme'}) ON MATCH SET c.checked = true</ex>
    </examples>
  </MERGE>
)~~";

// The syntax line contains angle brackets as part of its text, so they are stored as entities;
// written bare, they would be read as an element. The three result columns are also listed in the
// compact text and must agree with it. The fused example combines a match, a count, a sort and a
// limit, which gives the plan several clauses to merge.
constexpr const char* kExplain = R"~~(  <EXPLAIN>
    <desc>Show how a query would run, clause by clause, with estimated row counts, without running it.</desc>
    <syntax>EXPLAIN &lt;any Cypher query&gt;</syntax>
    <examples>
      <ex desc="basic plan">EXPLAIN MATCH (p:Person) WHERE p.age &gt; 30 RETURN p.name</ex>
      <ex desc="inspect fused optimization">EXPLAIN MATCH (p:Person)-[:WORKS_AT]-&gt;(c:Company) RETURN c.name, count(p) AS staff ORDER BY staff DESC LIMIT 5</ex>
    </examples>
    <notes>The result is a ResultView of [step, operation, estimated_rows]; nothing is executed, so EXPLAIN of a mutation changes nothing. Fused steps show where several clauses run as one operation.</notes>
  </EXPLAIN>
)~~";

// Differs from kExplain in the one point a reader must not miss: the query really runs, so the
// mutation example does change the node. The four column names also appear in the compact text, in
// the same order, and both places need the same edit if a column is renamed or added.
constexpr const char* kProfile = R"~~(  <PROFILE>
    <desc>Run a query as usual and record, for every clause, the rows it received and produced and the time it took.</desc>
    <syntax>PROFILE &lt;any Cypher query&gt;</syntax>
    <profile_columns>clause (str), rows_in (int), rows_out (int), elapsed_us (int)</profile_columns>
    <examples>
      <ex desc="profile read query">PROFILE MATCH (p:Person)-[:KNOWS]-&gt;(f:Person) RETURN p.name, count(f) AS friends</ex>
      <ex desc="profile mutation">PROFILE MATCH (n:Field {name: 'Troll'}) SET n.checked = true</ex>
    </examples>
    <notes>The rows are returned as without PROFILE; the statistics are in the result's .profile. A profiled mutation is applied.</notes>
  </PROFILE>
)~~";

// Groups here follow the same names and order as the operators in the compact text, with
// explanations added, so a new operator needs an entry in both. The text contains characters
// outside ASCII, such as the long dash, so the source has to stay in UTF-8. The (?i) prefix in the
// regex example lets 'Alice' match the pattern 'ali.*'.
constexpr const char* kOperators = R"~~(  <operators>
    <desc>Operators of expressions, by group; any operator with a null operand gives null, except the null checks.</desc>
    <group name="math" desc="Arithmetic">+ (add), - (subtract), * (multiply), / (divide)</group>
    <group name="string" desc="String concatenation">|| — null propagates: 'a' || null = null. Auto-converts numbers: 'v' || 42 = 'v42'.</group>
    <group name="comparison" desc="Comparison">= (equal), &lt;&gt; (not equal), &lt;, &gt;, &lt;=, &gt;=, IN (list membership)</group>
    <group name="logical" desc="Boolean">AND, OR, NOT, XOR</group>
    <group name="null" desc="Null checks">IS NULL, IS NOT NULL</group>
    <group name="regex" desc="Regex match">=~ 'pattern' — Java-style regex, case-sensitive by default. Use (?i) for case-insensitive.</group>
    <group name="predicates" desc="String predicates">CONTAINS, STARTS WITH, ENDS WITH — case-sensitive substring checks.</group>
    <examples>
      <ex desc="concat with number">RETURN 'well-' || 42 AS label</ex>
      <ex desc="regex case-insensitive">MATCH (p:Person) WHERE p.name =~ '(?i)ali.*' RETURN p.name</ex>
      <ex desc="IN list">RETURN 3 IN [1, 2, 3] AS found</ex>
    </examples>
  </operators>
)~~";

// The temporal, window and semantic groups come after the examples element, not with the other
// groups, so a search for a group should not stop at the examples. Pairs joined by a slash, such
// as toInteger and toInt, are alternative names. In the string example substring takes 6
// characters from position 0, giving 'ombrix', which toUpper turns into 'OMBRIX'; the split gives
// three parts.
constexpr const char* kFunctions = R"~~(  <functions>
    <desc>Built-in functions, by group; function names are case-insensitive and a null argument gives null unless said otherwise.</desc>
    <group name="math">abs(x), ceil(x)/ceiling(x), floor(x), round(x [,decimals]), sqrt(x), sign(x), log(x)/ln(x), log10(x), exp(x), pow(x,y), pi(), rand(), toInteger(x)/toInt(x), toFloat(x)</group>
    <group name="string">toString(x), toUpper(s), toLower(s), trim(s), lTrim(s), rTrim(s), replace(s,from,to), substring(s,start[,len]), left(s,n), right(s,n), split(s,delim), reverse(s), size(s)</group>
    <group name="text_predicates">text_edit_distance(a,b) — Levenshtein; text_normalize(s) — lowercase + strip punct + collapse whitespace; text_jaccard(a,b[,sep]) — token Jaccard; text_ngrams(s,n) — char n-grams; text_contains_any(s, needles) / text_starts_with_any(s, prefixes) — variadic or list arg</group>
    <group name="geometry">geom_buffer(geom, meters); geom_convex_hull(geoms); geom_union/intersection/difference(g1, g2); geom_is_valid(geom); geom_length(geom). Accept WKT strings, node variables, or Points; return WKT strings.</group>
    <group name="aggregate">count(*)/count(expr), sum(expr), avg(expr), min(expr), max(expr), collect(expr), stDev(expr)/std(expr), variance(expr)/var_samp(expr), median(expr), percentile_cont(expr,p), percentile_disc(expr,p)</group>
    <group name="graph">size(list), length(path), id(node), labels(node), type(rel), coalesce(expr,...) — first non-null, range(start,end[,step]), keys(node), properties(node)/properties(rel) — full property map, start_node(rel)/end_node(rel) — endpoints</group>
    <group name="list">reduce(acc = init, x IN list | body) — fold accumulator over list; any/all/none/single(x IN list WHERE pred); [x IN list WHERE pred | map_expr] — comprehension</group>
    <examples>
      <ex desc="round precision">RETURN round(3.14159, 2) AS r</ex>
      <ex desc="coalesce">MATCH (p:Person) RETURN p.name, coalesce(p.email, 'unknown') AS email</ex>
      <ex desc="string">RETURN toUpper(substring('ombrix graph', 0, 6)) AS head, split('a,b,c', ',') AS parts</ex>
      <ex desc="aggregate">MATCH (p:Person) RETURN count(*) AS n, avg(p.age) AS mean_age, stDev(p.age) AS sd, collect(p.name) AS names</ex>
    </examples>
    <group name="temporal">date(str)/datetime(str), date_diff(d1,d2), date ± N (add/sub days), date - date → days (int), d.year/d.month/d.day</group>
    <group name="window">row_number() OVER (...), rank() OVER (...), dense_rank() OVER (...). Syntax: func() OVER (PARTITION BY expr ORDER BY expr [DESC]). PARTITION BY optional.</group>
    <group name="semantic">text_score(n, 'col', 'query' [, metric]) — similarity score (metrics: 'cosine', 'poincare', 'dot_product', 'euclidean'); embedding_norm(n, 'col') — L2 norm of embedding vector (hierarchy depth in Poincaré space, 0=root, ~1=leaf)</group>
  </functions>
)~~";

// Unlike most sections, the entries here are fragments and not complete queries, so they cannot be
// run as they stand. The variable-length form has inclusive bounds: *1..3 accepts paths of one,
// two or three relationships. The last two entries are expressions used in RETURN or WITH, not
// patterns for MATCH, and are kept here because they share the bracket and brace notation.
constexpr const char* kPatterns = R"~~(  <patterns>
    <desc>Pattern syntax of MATCH, OPTIONAL MATCH, CREATE and MERGE: nodes in parentheses, relationships in brackets with a direction arrow, and the list and map forms of expressions.</desc>
    <examples>
      <ex desc="labeled node">(n:Field)</ex>
      <ex desc="inline properties">(n:Field {status: 'active'})</ex>
      <ex desc="directed relationship">(a)-[:BELONGS_TO]-&gt;(b)</ex>
      <ex desc="variable-length">(a)-[:KNOWS*1..3]-&gt;(b) — path length 1 to 3</ex>
      <ex desc="any relationship">(a)-[]-&gt;(b) or (a)-[r]-&gt;(b)</ex>
      <ex desc="list comprehension">[x IN collect(n.name) WHERE x STARTS WITH '35']</ex>
      <ex desc="map projection">n {.name, .status} — returns {name: ..., status: ...}</ex>
    </examples>
  </patterns>
)~~";

// The note on coordinate order is the part to preserve. A place at latitude 60 and longitude 5 is
// point(60, 5) but 'POINT(5 60)' in WKT, and swapping them still gives valid numbers, so the
// mistake shows only in wrong distances. Function names with arguments stand in attributes, where
// a parenthesis is followed by a quote; the custom raw-string delimiter keeps that from ending the
// literal.
constexpr const char* kSpatial = R"~~(  <spatial>
    <desc>Spatial functions over nodes whose type has a declared location or geometry; distances and areas are geodesic, in meters and square meters.</desc>
    <setup>Python: g.set_spatial('Field', location=('lat', 'lon')) or g.set_spatial('Area', geometry='wkt')</setup>
    <note>WKT uses (longitude latitude) order per OGC standard. point(lat, lon) uses latitude-first. These conventions differ — be careful when mixing them.</note>
    <functions>
      <fn name="distance(a, b)">Geodesic distance in meters between two spatial nodes. Returns Null if either node has no location.</fn>
      <fn name="contains(a, b)">True if geometry a fully contains geometry b (or point b).</fn>
      <fn name="intersects(a, b)">True if geometries a and b overlap.</fn>
      <fn name="centroid(n)">Returns {lat, lon} centroid of node's geometry.</fn>
      <fn name="area(n)">Area of node's geometry in m².</fn>
      <fn name="perimeter(n)">Perimeter of node's geometry in meters.</fn>
    </functions>
    <examples>
      <ex desc="distance between nodes">MATCH (a:Field {name: 'Troll'}), (b:Field {name: 'Oseberg'}) RETURN distance(a, b) AS meters</ex>
      <ex desc="nearest neighbors">MATCH (a:Field {name: 'Troll'}), (b:Field) WHERE b.name &lt;&gt; 'Troll' RETURN b.name, distance(a, b) AS meters ORDER BY meters LIMIT 3</ex>
      <ex desc="contains check">MATCH (a:Area), (f:Field) WHERE contains(a, f) RETURN a.name, f.name</ex>
      <ex desc="area calculation">MATCH (a:Area) RETURN a.name, area(a) AS m2, perimeter(a) AS perimeter_m</ex>
    </examples>
  </spatial>
)~~";

// In the date example, 30 days after 2024-03-15 is 2024-04-14, and date_diff subtracts its second
// argument from its first, so 2024-12-25 minus 2024-01-01 gives 359; swapped arguments would give
// a negative number. Both ends of a validity range count as inside. The null rules are stated in
// the function entries and again in null_semantics, so the two must be edited together.
constexpr const char* kTemporal = R"~~(  <temporal>
    <desc>Dates: parsing, arithmetic in days, parts of a date, and validity checks of nodes and relationships against their from/to properties.</desc>
    <functions>
      <fn name="date(str) / datetime(str)">Parse date string to DateTime value. Supports 'YYYY-MM-DD' format.</fn>
      <fn name="date_diff(d1, d2)">Days between two dates (d1 - d2). Same as date subtraction.</fn>
      <fn name="date + N / date - N">Add/subtract N days from a date.</fn>
      <fn name="date - date">Days between two dates (returns integer).</fn>
      <fn name="d.year / d.month / d.day">Extract year, month, or day from a DateTime value.</fn>
      <fn name="valid_at(entity, date, 'from_field', 'to_field')">True if entity.from_field &lt;= date &lt;= entity.to_field. NULL from_field = valid since beginning. NULL to_field = still valid.</fn>
      <fn name="valid_during(entity, start, end, 'from_field', 'to_field')">True if entity's validity period overlaps [start, end]. Overlap: entity.from_field &lt;= end AND entity.to_field &gt;= start. NULL = open-ended.</fn>
    </functions>
    <examples>
      <ex desc="node valid at date">MATCH (n:Field) WHERE valid_at(n, date('2020-06-01'), 'valid_from', 'valid_to') RETURN n.name</ex>
      <ex desc="edge valid at date">MATCH (p:Person)-[r:WORKS_AT]-&gt;(c:Company) WHERE valid_at(r, date('2021-01-01'), 'valid_from', 'valid_to') RETURN p.name, c.name</ex>
      <ex desc="range overlap">MATCH (n:Field) WHERE valid_during(n, date('2010-01-01'), date('2015-12-31'), 'valid_from', 'valid_to') RETURN n.name</ex>
      <ex desc="with date()">RETURN date('2024-03-15').year AS year, date('2024-03-15') + 30 AS later, date_diff(date('2024-12-25'), date('2024-01-01')) AS days</ex>
      <ex desc="open-ended">MATCH (n:Field) WHERE n.valid_to IS NULL AND valid_at(n, date('2030-01-01'), 'valid_from', 'valid_to') RETURN n.name</ex>
    </examples>
    <null_semantics>
      <rule>NULL from_field = valid since the beginning (always passes the from check)</rule>
      <rule>NULL to_field = still valid / open-ended (always passes the to check)</rule>
      <rule>Both NULL = always valid (returns true)</rule>
    </null_semantics>
  </temporal>
)~~";

// The parameter defaults are plain text with no link to a constant, so a changed default in the
// procedure has to be copied here by hand. The filtered example passes one connection type as a
// string, and the type attribute string|list says a list is accepted as well. Both examples sort
// by score, since the call itself promises no order.
constexpr const char* kPagerank = R"~~(  <pagerank>
    <desc>Compute PageRank centrality for all nodes. Higher score = more influential.</desc>
    <syntax>CALL pagerank({params}) YIELD node, score</syntax>
    <params>
      <param name="damping_factor" type="float" default="0.85">Probability of following a link vs random jump.</param>
      <param name="max_iterations" type="int" default="100">Convergence iteration limit.</param>
      <param name="tolerance" type="float" default="1e-6">Convergence threshold.</param>
      <param name="connection_types" type="string|list">Filter to specific relationship types.</param>
    </params>
    <examples>
      <ex desc="basic">CALL pagerank() YIELD node, score RETURN node.name, score ORDER BY score DESC LIMIT 10</ex>
      <ex desc="filtered">CALL pagerank({connection_types: 'CITES'}) YIELD node, score RETURN node.name, score ORDER BY score DESC</ex>
    </examples>
  </pagerank>
)~~";

// A parameter marked optional="true" in place of a default has no preset value: leaving out
// sample_size means that all nodes serve as sources. The sampled example limits them to 100, which
// trades accuracy for time, so its scores are estimates and may rank close nodes differently from
// the basic call.
constexpr const char* kBetweenness = R"~~(  <betweenness>
    <desc>Compute betweenness centrality. High score = node lies on many shortest paths (bridge/broker).</desc>
    <syntax>CALL betweenness({params}) YIELD node, score</syntax>
    <params>
      <param name="normalized" type="bool" default="true">Scale scores by the number of node pairs.</param>
      <param name="sample_size" type="int" optional="true">Estimate from this many source nodes instead of all (faster on large graphs).</param>
      <param name="connection_types" type="string|list">Filter to specific relationship types.</param>
    </params>
    <examples>
      <ex desc="basic">CALL betweenness() YIELD node, score RETURN node.name, score ORDER BY score DESC LIMIT 10</ex>
      <ex desc="sampled">CALL betweenness({sample_size: 100}) YIELD node, score RETURN node.name, score ORDER BY score DESC LIMIT 10</ex>
    </examples>
  </betweenness>
)~~";

// With normalized left at true, a node with 4 connections in a graph of 9 nodes scores 4 / 8 =
// 0.5. The single example turns this off, so its scores are the raw connection counts, which are
// easier to check by eye. Anyone copying it for comparisons between graphs of different size has
// to put the scaling back.
constexpr const char* kDegree = R"~~(  <degree>
    <desc>Compute degree centrality (number of connections per node, optionally normalized).</desc>
    <syntax>CALL degree({params}) YIELD node, score</syntax>
    <params>
      <param name="normalized" type="bool" default="true">Divide each degree by the number of other nodes.</param>
      <param name="connection_types" type="string|list">Filter to specific relationship types.</param>
    </params>
    <examples>
      <ex desc="basic">CALL degree({normalized: false}) YIELD node, score RETURN node.name, score ORDER BY score DESC LIMIT 10</ex>
    </examples>
  </degree>
)~~";

// The parameter list mirrors the one of kBetweenness, but normalized means something else here: it
// scales by the share of nodes that a node can reach, not by node pairs. Without it, a node in a
// tiny separate group would look very central, because its few neighbours are all close.
constexpr const char* kCloseness = R"~~(  <closeness>
    <desc>Compute closeness centrality (inverse of average shortest path distance). High = close to all others.</desc>
    <syntax>CALL closeness({params}) YIELD node, score</syntax>
    <params>
      <param name="normalized" type="bool" default="true">Scale by the share of nodes each node can reach.</param>
      <param name="sample_size" type="int" optional="true">Estimate from this many source nodes instead of all (faster on large graphs).</param>
      <param name="connection_types" type="string|list">Filter to specific relationship types.</param>
    </params>
    <examples>
      <ex desc="basic">CALL closeness() YIELD node, score RETURN node.name, score ORDER BY score DESC LIMIT 10</ex>
      <ex desc="sampled">CALL closeness({sample_size: 50}) YIELD node, score RETURN node.name, score ORDER BY score DESC LIMIT 10</ex>
    </examples>
  </closeness>
)~~";

// Raising resolution above the default of 1.0 splits the graph more finely, which the second
// example does with 2.0. The community value is only an identifier, so the examples group by it
// and count or collect the members; its size says nothing about the community. Without
// weight_property each edge counts as 1.
constexpr const char* kLouvain = R"~~(  <louvain>
    <desc>Community detection using the Louvain algorithm. Assigns each node a community ID.</desc>
    <syntax>CALL louvain({params}) YIELD node, community</syntax>
    <params>
      <param name="resolution" type="float" default="1.0">Higher values give more, smaller communities.</param>
      <param name="weight_property" type="string" optional="true">Relationship property used as edge weight (default: every edge weighs 1).</param>
      <param name="connection_types" type="string|list">Filter to specific relationship types.</param>
    </params>
    <examples>
      <ex desc="basic">CALL louvain() YIELD node, community RETURN community, count(*) AS size ORDER BY size DESC</ex>
      <ex desc="high resolution">CALL louvain({resolution: 2.0}) YIELD node, community RETURN community, collect(node.name) AS members</ex>
    </examples>
  </louvain>
)~~";

// Found under LABEL_PROPAGATION and under LABELPROPAGATION without the underscore. The limit on
// rounds matters because labels can go on changing; the example lowers it from 100 to 50, which
// bounds the time but may stop before the labels settle. The result has the same columns as
// kLouvain, so queries on one can be reused for the other.
constexpr const char* kLabelPropagation = R"~~(  <label_propagation>
    <desc>Community detection using label propagation. Fast and deterministic: each node in turn adopts its neighbors' majority label.</desc>
    <syntax>CALL label_propagation({params}) YIELD node, community</syntax>
    <params>
      <param name="max_iterations" type="int" default="100">Stop after this many rounds even if labels still change.</param>
      <param name="connection_types" type="string|list">Filter to specific relationship types.</param>
    </params>
    <examples>
      <ex desc="basic">CALL label_propagation({max_iterations: 50}) YIELD node, community RETURN community, count(*) AS size ORDER BY size DESC</ex>
    </examples>
  </label_propagation>
)~~";

// Also reached by the key without the underscore. The second example needs the WITH in the middle,
// because the size of a component is known only after its members are collected; the WHERE then
// keeps lists of length one. For components of 5, 1 and 1 nodes it returns two rows.
constexpr const char* kConnectedComponents = R"~~(  <connected_components>
    <desc>Find weakly connected components. Nodes in the same component can reach each other ignoring edge direction.</desc>
    <syntax>CALL connected_components() YIELD node, component</syntax>
    <examples>
      <ex desc="basic">CALL connected_components() YIELD node, component RETURN component, count(*) AS size ORDER BY size DESC</ex>
      <ex desc="find isolated">CALL connected_components() YIELD node, component WITH component, collect(node.name) AS members WHERE size(members) = 1 RETURN component, members</ex>
    </examples>
  </connected_components>
)~~";

// Unlike the other algorithm sections, this call works on the rows of the MATCH before it, so
// every example starts with one. The presence of properties selects the mode, and with it the
// meaning of eps: the spatial example passes 50000, which is 50 km, while in property mode eps is
// a distance between values. With normalize, ages from 20 to 70 map to 0 to 1, so 45 becomes 0.5.
constexpr const char* kCluster = R"~~(  <cluster>
    <desc>Cluster nodes using DBSCAN or K-means. Reads nodes from preceding MATCH clause.</desc>
    <syntax>MATCH (n:Type) CALL cluster({params}) YIELD node, cluster RETURN ...</syntax>
    <modes>
      <spatial>Omit 'properties' — auto-detects lat/lon from set_spatial() config. Uses haversine distance. eps is in meters. Geometry centroids used as fallback for WKT types.</spatial>
      <property>Specify properties: ['col1','col2'] — euclidean distance on numeric values. Use normalize: true when feature scales differ.</property>
    </modes>
    <params>
      <param name="method" type="string" default="dbscan">'dbscan' (density-based, finds noise) or 'kmeans' (fixed number of clusters).</param>
      <param name="eps" type="float" default="0.5">DBSCAN neighbourhood radius (meters in spatial mode).</param>
      <param name="min_points" type="int" default="3">DBSCAN: neighbours needed to form a dense core.</param>
      <param name="k" type="int" default="5">K-means: number of clusters.</param>
      <param name="max_iterations" type="int" default="100">K-means iteration limit.</param>
      <param name="normalize" type="bool" default="false">Scale each property to [0, 1] before measuring distances.</param>
      <param name="properties" type="list" optional="true">Numeric properties to cluster on; omit for spatial mode.</param>
    </params>
    <yields>node (the matched node), cluster (int — cluster ID; -1 = noise for DBSCAN)</yields>
    <examples>
      <ex desc="spatial DBSCAN">MATCH (f:Field) CALL cluster({method: 'dbscan', eps: 50000, min_points: 2}) YIELD node, cluster RETURN cluster, collect(node.name) AS fields</ex>
      <ex desc="property K-means">MATCH (p:Person) CALL cluster({method: 'kmeans', k: 2, properties: ['age'], normalize: true}) YIELD node, cluster RETURN cluster, count(*) AS size</ex>
      <ex desc="spatial K-means">MATCH (f:Field) CALL cluster({method: 'kmeans', k: 2}) YIELD node, cluster RETURN node.name, cluster</ex>
    </examples>
  </cluster>
)~~";

// Opens the group of rule procedures that look for structural problems in the data. Names in
// braces, such as {type}, stand for the entries of the parameter map in the call; they are
// ordinary text and not placeholders to be filled in. The second example sorts before its LIMIT,
// so the five ids it returns are the lowest and stay the same between runs.
constexpr const char* kOrphanNode = R"~~(  <orphan_node>
    <desc>Yields nodes of {type} that have zero edges in any direction. Almost always ingest artifacts.</desc>
    <syntax>CALL orphan_node({type: 'Wellbore'}) YIELD node</syntax>
    <yield>node — bound to the orphaned NodeIndex (use node.id, node.title, etc.)</yield>
    <examples>
      <ex desc="count orphans">CALL orphan_node({type: 'Wellbore'}) YIELD node RETURN count(node) AS orphans</ex>
      <ex desc="top-5 orphan ids">CALL orphan_node({type: 'Wellbore'}) YIELD node RETURN node.id, node.title ORDER BY node.id LIMIT 5</ex>
    </examples>
  </orphan_node>
)~~";

// Needs both a type and an edge, in contrast to kOrphanNode, which looks at edges of every kind.
// Only one node is returned for a hit, because source and target are the same. The description
// warns that some hits are legitimate, so results from this rule call for judgement before
// anything is deleted.
constexpr const char* kSelfLoop = R"~~(  <self_loop>
    <desc>Yields nodes of {type} that have an outgoing {edge} whose target is themselves. Always a data error in tree-shaped hierarchies; sometimes legitimate for self-referential domain edges.</desc>
    <syntax>CALL self_loop({type: 'Person', edge: 'KNOWS'}) YIELD node</syntax>
    <yield>node — bound to the self-looping NodeIndex</yield>
    <examples>
      <ex desc="find self-citations">CALL self_loop({type: 'Paper', edge: 'CITES'}) YIELD node RETURN node.id, node.title</ex>
    </examples>
  </self_loop>
)~~";

// The condition id(a) < id(b) does two jobs. Nodes with ids 4 and 9 that point at each other
// appear once, as (4, 9), and not again as (9, 4); a node that points at itself is excluded, since
// its id is not less than itself, and belongs to kSelfLoop. The less-than sign is stored as an
// entity.
constexpr const char* kCycle2Step = R"~~(  <cycle_2step>
    <desc>Yields (node_a, node_b) pairs where a -[edge]-&gt; b -[edge]-&gt; a, both nodes of {type}, with id(a) &lt; id(b) (deduplicated).</desc>
    <syntax>CALL cycle_2step({type: 'Person', edge: 'KNOWS'}) YIELD node_a, node_b</syntax>
    <yield>node_a, node_b — two NodeIndex bindings (named to avoid CASE's reserved END keyword)</yield>
    <examples>
      <ex desc="find reciprocal pairs">CALL cycle_2step({type: 'Person', edge: 'KNOWS'}) YIELD node_a, node_b RETURN node_a.name, node_b.name</ex>
    </examples>
  </cycle_2step>
)~~";

// The direction check guards against a misleading answer: if the type only receives the edge,
// every one of its nodes would lack an outgoing one and be reported. The second example shows that
// a rule's result can feed a further MATCH, which narrows the wellbores to a single licence. The
// alternative it suggests is described in kMissingInboundEdge.
constexpr const char* kMissingRequiredEdge = R"~~(  <missing_required_edge>
    <desc>Yields nodes of {type} that have NO outgoing {edge}. Direction-validated: refuses to execute when {type} is on the target side of {edge} in the graph's actual schema, suggesting missing_inbound_edge instead.</desc>
    <syntax>CALL missing_required_edge({type: 'Wellbore', edge: 'IN_LICENCE'}) YIELD node</syntax>
    <yield>node — bound to the violating NodeIndex</yield>
    <examples>
      <ex desc="wellbores missing licence link">CALL missing_required_edge({type: 'Wellbore', edge: 'IN_LICENCE'}) YIELD node RETURN node.id, node.title</ex>
      <ex desc="composed: PL057 wellbores missing DRILLED_BY">CALL missing_required_edge({type: 'Wellbore', edge: 'DRILLED_BY'}) YIELD node MATCH (node)-[:IN_LICENCE]-&gt;(l:Licence {title: 'PL057'}) RETURN node.title</ex>
    </examples>
  </missing_required_edge>
)~~";

// Kept short because it leans on kMissingRequiredEdge for the explanation of the direction check;
// a change to that explanation affects this section as well. The type given here is the one the
// edge points to, so in the example Discovery is the target of IN_DISCOVERY and not its source.
constexpr const char* kMissingInboundEdge = R"~~(  <missing_inbound_edge>
    <desc>Yields nodes of {type} that have NO incoming {edge}. Mirror of missing_required_edge with the same direction validation in reverse.</desc>
    <syntax>CALL missing_inbound_edge({type: 'Discovery', edge: 'IN_DISCOVERY'}) YIELD node</syntax>
    <yield>node — bound to the violating NodeIndex</yield>
    <examples>
      <ex desc="discoveries with no source wellbore">CALL missing_inbound_edge({type: 'Discovery', edge: 'IN_DISCOVERY'}) YIELD node RETURN node.id, node.title</ex>
    </examples>
  </missing_inbound_edge>
)~~";

// Returns nodes, not groups. For titles A, A and B the call yields two rows, both for A, and none
// for B. The second example turns those rows into one per title, with copies = 2 for A, and sorts
// the most repeated titles to the top.
constexpr const char* kDuplicateTitle = R"~~(  <duplicate_title>
    <desc>Yields one row per node of {type} whose title is shared with at least one other node of the same type. Aggregate downstream to get per-group rollups.</desc>
    <syntax>CALL duplicate_title({type: 'Prospect'}) YIELD node</syntax>
    <yield>node — bound to a NodeIndex whose title appears more than once</yield>
    <examples>
      <ex desc="all duplicates">CALL duplicate_title({type: 'Prospect'}) YIELD node RETURN node.title, node.id ORDER BY node.title</ex>
      <ex desc="group + count">CALL duplicate_title({type: 'Prospect'}) YIELD node RETURN node.title AS title, count(*) AS copies ORDER BY copies DESC</ex>
    </examples>
  </duplicate_title>
)~~";

// Treats three states alike: the property is absent, holds null, or holds an empty string. A plain
// IS NULL test in WHERE would miss the last of these, which is the reason to use the procedure.
// The section has no yield element, so the syntax line is the only place that names the result
// column.
constexpr const char* kNullProperty = R"~~(  <null_property>
    <desc>Yields nodes of {type} where {property} is missing, null, or empty string.</desc>
    <syntax>CALL null_property({type: 'Person', property: 'email'}) YIELD node</syntax>
    <examples>
      <ex desc="count missing emails">CALL null_property({type: 'Person', property: 'email'}) YIELD node RETURN count(node) AS missing</ex>
    </examples>
  </null_property>
)~~";

// The check runs in one direction only. Edges of rel_a without their inverse are reported, but an
// edge of rel_b that lacks its rel_a partner is not; finding those takes a second call with the
// two names exchanged. The parameters name relationship types and no node type, so pairs of every
// type are considered.
constexpr const char* kInverseViolation = R"~~(  <inverse_violation>
    <desc>Yields (a, b) pairs where (a)-[rel_a]-&gt;(b) exists but the inverse (b)-[rel_b]-&gt;(a) does not. Use when two relations are declared inverse (parent_of/child_of, manages/works_for, cites/cited_by).</desc>
    <syntax>CALL inverse_violation({rel_a: 'parent_of', rel_b: 'child_of'}) YIELD a, b</syntax>
    <examples>
      <ex desc="unidirectional citations">CALL inverse_violation({rel_a: 'CITES', rel_b: 'CITED_BY'}) YIELD a, b RETURN a.title, b.title</ex>
    </examples>
  </inverse_violation>
)~~";

// Each result is one missing shortcut. In a chain 1, 2, 3, 4 without direct links, the two-step
// paths give (1, 2, 3) and (2, 3, 4); the gap between 1 and 4 is not listed, because no two-step
// path joins them yet. The example has a LIMIT, since deep hierarchies can produce many triples.
constexpr const char* kTransitivityViolation = R"~~(  <transitivity_violation>
    <desc>Yields (a, b, c) triples where (a)-[rel]-&gt;(b)-[rel]-&gt;(c) exists but the direct (a)-[rel]-&gt;(c) edge does not. Use for taxonomy / call-graph / citation-chain hygiene.</desc>
    <syntax>CALL transitivity_violation({rel: 'subClassOf'}) YIELD a, b, c</syntax>
    <examples>
      <ex desc="taxonomy fold">CALL transitivity_violation({rel: 'subClassOf'}) YIELD a, b, c RETURN a.title, b.title, c.title LIMIT 20</ex>
    </examples>
  </transitivity_violation>
)~~";

// With min and max both 1, a country with no capital and one with two are both reported, with
// counts 0 and 2. The example therefore adds a test for a count above 1, to leave only the
// multiple capitals. The WITH before it is required, because WHERE has to attach to a clause that
// carries the count.
constexpr const char* kCardinalityViolation = R"~~(  <cardinality_violation>
    <desc>Yields nodes of {type} whose outgoing-{edge} count is outside [min, max]. Setting max=1 catches functional-property violations; min=1 catches missing-required-edge.</desc>
    <syntax>CALL cardinality_violation({type: 'Country', edge: 'HAS_CAPITAL', min: 1, max: 1}) YIELD node, count</syntax>
    <examples>
      <ex desc="countries with multiple capitals">CALL cardinality_violation({type: 'Country', edge: 'HAS_CAPITAL', min: 1, max: 1}) YIELD node, count WITH node, count WHERE count &gt; 1 RETURN node.title, count</ex>
    </examples>
  </cardinality_violation>
)~~";

// Returns both ends of each offending edge so that the reader can see which node has the wrong
// type. Only the source is tested: a citation from a Case to something else passes here and is the
// business of kTypeRangeViolation. The syntax line has to keep the parameter name expected_source,
// which differs from the one used there.
constexpr const char* kTypeDomainViolation = R"~~(  <type_domain_violation>
    <desc>Yields edges of {edge} whose source node is not of {expected_source} type. Schema integrity check.</desc>
    <syntax>CALL type_domain_violation({edge: 'CITES', expected_source: 'Case'}) YIELD source, target</syntax>
    <examples>
      <ex desc="non-case citations">CALL type_domain_violation({edge: 'CITES', expected_source: 'Case'}) YIELD source, target RETURN source.title, target.title</ex>
    </examples>
  </type_domain_violation>
)~~";

// Has no examples of its own and relies on the mirror section for them, so kTypeDomainViolation
// should keep at least one that carries over. The parameter is expected_target here, and the
// result columns source and target are the same in both.
constexpr const char* kTypeRangeViolation = R"~~(  <type_range_violation>
    <desc>Yields edges of {edge} whose target node is not of {expected_target} type. Schema integrity check (mirror of type_domain_violation).</desc>
    <syntax>CALL type_range_violation({edge: 'CITES', expected_target: 'Case'}) YIELD source, target</syntax>
  </type_range_violation>
)~~";

// Yields one row for each pair and not one for each surplus edge: three CITES edges from a to b
// give a single row with count 3. The example sorts by that count, so the pairs with the most
// repeated edges come first.
constexpr const char* kParallelEdges = R"~~(  <parallel_edges>
    <desc>Yields (a, b) pairs connected by more than one edge of {edge}. Almost always a load-time bug (duplicate CSV rows, non-deduping upsert path).</desc>
    <syntax>CALL parallel_edges({edge: 'CITES'}) YIELD a, b, count</syntax>
    <examples>
      <ex desc="top duplicates">CALL parallel_edges({edge: 'CITES'}) YIELD a, b, count RETURN a.title, b.title, count ORDER BY count DESC LIMIT 10</ex>
    </examples>
  </parallel_edges>
)~~";

// Upper-cased keys, in the order of the available list; aliases share a
// section.
constexpr ReferenceKey kKeys[] = {
    {"MATCH", kMatch},
    {"WHERE", kWhere},
    {"RETURN", kReturn},
    {"WITH", kWith},
    {"HAVING", kHaving},
    {"ORDER BY", kOrderBy},
    {"ORDER_BY", kOrderBy},
    {"ORDERBY", kOrderBy},
    {"UNWIND", kUnwind},
    {"UNION", kUnion},
    {"CASE", kCase},
    {"CREATE", kCreate},
    {"SET", kSet},
    {"DELETE", kDelete},
    {"REMOVE", kDelete},
    {"MERGE", kMerge},
    {"EXPLAIN", kExplain},
    {"PROFILE", kProfile},
    {"OPERATORS", kOperators},
    {"FUNCTIONS", kFunctions},
    {"PATTERNS", kPatterns},
    {"SPATIAL", kSpatial},
    {"TEMPORAL", kTemporal},
    {"PAGERANK", kPagerank},
    {"BETWEENNESS", kBetweenness},
    {"DEGREE", kDegree},
    {"CLOSENESS", kCloseness},
    {"LOUVAIN", kLouvain},
    {"LABEL_PROPAGATION", kLabelPropagation},
    {"LABELPROPAGATION", kLabelPropagation},
    {"CONNECTED_COMPONENTS", kConnectedComponents},
    {"CONNECTEDCOMPONENTS", kConnectedComponents},
    {"CLUSTER", kCluster},
    {"ORPHAN_NODE", kOrphanNode},
    {"SELF_LOOP", kSelfLoop},
    {"CYCLE_2STEP", kCycle2Step},
    {"MISSING_REQUIRED_EDGE", kMissingRequiredEdge},
    {"MISSING_INBOUND_EDGE", kMissingInboundEdge},
    {"DUPLICATE_TITLE", kDuplicateTitle},
    {"NULL_PROPERTY", kNullProperty},
    {"INVERSE_VIOLATION", kInverseViolation},
    {"TRANSITIVITY_VIOLATION", kTransitivityViolation},
    {"CARDINALITY_VIOLATION", kCardinalityViolation},
    {"TYPE_DOMAIN_VIOLATION", kTypeDomainViolation},
    {"TYPE_RANGE_VIOLATION", kTypeRangeViolation},
    {"PARALLEL_EDGES", kParallelEdges},
};

// Filled by position, so the order of these entries must follow the fields of ReferenceTable. The
// long text is the list of topics for readers and is separate from kKeys: it leaves out the
// aliases ORDER_BY, ORDERBY, REMOVE, LABELPROPAGATION and CONNECTEDCOMPONENTS. A new topic needs
// three edits: its section, its key and its name in this list. Adjacent literals are joined
// without a separator, so each part but the last has to end in a comma and a space.
constexpr ReferenceTable kCypherTable = {
    "cypher",
    "Unknown Cypher topic '",
    "MATCH, WHERE, RETURN, WITH, HAVING, ORDER BY, UNWIND, UNION, CASE, CREATE, SET, DELETE, MERGE, EXPLAIN, PROFILE, "
    "operators, functions, patterns, spatial, temporal, pagerank, betweenness, degree, closeness, louvain, "
    "label_propagation, connected_components, cluster, orphan_node, self_loop, cycle_2step, missing_required_edge, "
    "missing_inbound_edge, duplicate_title, null_property, inverse_violation, transitivity_violation, "
    "cardinality_violation, type_domain_violation, type_range_violation, parallel_edges",
    kCompact,
    kKeys,
};

}  // namespace

// Appends to out without clearing it, so a caller can build a larger text around the reference.
// The constant already ends in a newline, and none is added here.
void cypher_reference_compact(std::string& out) { out += kCompact; }

// Leaves the selection and writing of sections to write_reference_topics and passes its result on,
// including any error text. The lambda supplies the normalisation for this table: 'louvain'
// becomes 'LOUVAIN' and 'order by' becomes 'ORDER BY', which is why every key in kKeys must be
// stored in upper case. A key with a lower-case letter could not equal any normalised topic.
Expected<void, std::string> cypher_reference_full(std::string& out, const std::vector<std::string>& topics) {
  return write_reference_topics(out, kCypherTable, topics,
                                [](const std::string& t) { return cypher::unicode_upper(t); });
}

}  // namespace ombrix::describe
