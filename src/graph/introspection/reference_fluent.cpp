// The fluent API reference texts: the compact overview of the method-chaining
// API and the detailed section of each topic. Every line is stored as
// written, already escaped, indentation included. The signatures are
// documentation and stay as written even where a method's own parameter
// list differs.
#include "graph/introspection/reference_tables.h"
#include "graph/introspection/references.h"
#include "graph/languages/cypher/executor/scalar_functions.h"

namespace ombrix::describe {

namespace {

// Holds the fluent API help as constant text and hands it out in two forms. A compact request
// appends kCompact to the caller's string unchanged. A topic request goes through kFluentTable,
// whose kKeys array maps each accepted topic name to one of the section constants below, and
// write_reference_topics does the lookup and the output. The tables are constexpr, so the caller's
// string is the only thing these functions pass on to be changed. A new topic takes three edits
// that the compiler does not tie together: the section text, its entries in kKeys, and its name in
// the available list of kFluentTable.
constexpr const char* kCompact = R"~~(<fluent_api>
  <note>Selection model: most methods return a new KnowledgeGraph with updated selection. Data is materialised only on retrieval (collect, to_df, etc.).</note>
  <group name="selection">
    <method sig="select(type, sort=None, limit=None)">Select all nodes of a type. Returns lazy selection.</method>
    <method sig="where({prop: value})">Filter by property: exact, comparison (&gt;,&lt;,&gt;=,&lt;=), string (contains, starts_with, ends_with, regex), in, is_null, is_not_null, negated variants.</method>
    <method sig="where_any([{...}, {...}])">OR logic across condition sets.</method>
    <method sig="where_connected(conn_type, direction='any')">Keep nodes that have a specific connection.</method>
    <method sig="where_orphans(include_orphans=True)">Filter by connectivity: orphans only or connected only.</method>
    <method sig="sort(prop, ascending=True)">Sort selection. Multi-col: sort([('a', True), ('b', False)]).</method>
    <method sig="limit(n)">Limit to first n results.</method>
    <method sig="offset(n)">Skip first n results (for pagination).</method>
    <method sig="expand(hops=1)">BFS expansion — include all nodes within n hops.</method>
  </group>
  <group name="traversal">
    <method sig="traverse(conn_type, direction=None, target_type=None, where=None, where_connection=None, sort=None, limit=None)">Follow graph edges. Returns target nodes as new selection level.</method>
    <method sig="compare(target_type, method, filter=None, sort=None, limit=None)">Spatial, semantic, or clustering comparison against a target type.</method>
    <method sig="add_properties({Type: [props]})">Enrich leaf nodes with properties from ancestor levels (copy, rename, aggregate, spatial).</method>
    <method sig="create_connections(conn_type)">Materialise direct edges from traversal chain.</method>
  </group>
  <group name="spatial">
    <method sig="set_spatial(type, lat_field, lon_field, geometry_field=None)">Declare spatial fields for a node type.</method>
    <method sig="near_point(lat, lon, max_distance_deg)">Filter by distance in degrees (fast, approximate).</method>
    <method sig="near_point_m(lat, lon, max_distance_m)">Filter by geodesic distance in meters (WGS84).</method>
    <method sig="within_bounds(min_lat, min_lon, max_lat, max_lon)">Bounding-box filter.</method>
    <method sig="contains_point(lat, lon)">Point-in-polygon test (requires WKT geometry).</method>
    <method sig="intersects_geometry(wkt)">Geometry overlap test.</method>
    <method sig="bounds()">Geographic bounding box of selection.</method>
    <method sig="centroid()">Average lat/lon of selection.</method>
  </group>
  <group name="temporal">
    <method sig="valid_at(date, from_col='valid_from', to_col='valid_to')">Point-in-time filter: keep nodes valid at a specific date.</method>
    <method sig="valid_during(start, end, from_col='valid_from', to_col='valid_to')">Range overlap filter: keep nodes valid during a period.</method>
  </group>
  <group name="retrieval">
    <method sig="collect(limit=None)">Materialise selected nodes as a flat ResultView.</method>
    <method sig="collect_grouped(group_by, parent_info=False)">Materialise nodes grouped by parent type as dict.</method>
    <method sig="to_df()">Export selection as pandas DataFrame.</method>
    <method sig="to_gdf()">Export as GeoDataFrame (requires WKT geometry).</method>
    <method sig="ids()">Lightweight retrieval: id + type + title only.</method>
    <method sig="node(type, id)">O(1) lookup by type + id. Returns dict or None.</method>
    <method sig="count(group_by=None)">Count nodes, optionally grouped by property.</method>
    <method sig="len()">O(1) count of selected nodes.</method>
    <method sig="sample(n)">Random sample as ResultView.</method>
    <method sig="titles()">Title-only retrieval.</method>
    <method sig="get_properties(props)">Specific properties as list of tuples.</method>
  </group>
  <group name="statistics">
    <method sig="statistics(properties=None, group_by=None)">Descriptive stats: count, mean, std, min, max, sum.</method>
    <method sig="calculate(expression, store_as=None)">Math expressions on properties. store_as saves result as new property.</method>
    <method sig="unique_values(property, store_as=None)">Distinct values for a property.</method>
    <method sig="degrees(connection_type=None)">Node degree counts.</method>
  </group>
  <group name="algorithms">
    <method sig="shortest_path(source_type, source_id, target_type, target_id, connection_type=None, directed=True)">Full path with node details.</method>
    <method sig="shortest_path_length(...)">Hop count only.</method>
    <method sig="all_paths(source_type, source_id, target_type, target_id, max_hops=5)">Enumerate all paths.</method>
    <method sig="pagerank(damping_factor=0.85, connection_type=None)">PageRank centrality.</method>
    <method sig="betweenness_centrality(connection_type=None)">Betweenness centrality.</method>
    <method sig="louvain_communities(resolution=1.0, connection_type=None)">Community detection (Louvain).</method>
    <method sig="connected_components(mode='weak', connection_type=None)">Connected component analysis.</method>
  </group>
  <group name="vectors">
    <method sig="set_embedder(model_name_or_callable)">Register embedding model for text search.</method>
    <method sig="embed_texts(type, column)">Compute and store embeddings for a text column.</method>
    <method sig="search_text(query, type, column=None, top_k=10, min_score=None)">Semantic text search (auto-embeds query).</method>
    <method sig="vector(vector, type, column=None, top_k=10, min_score=None)">Search with pre-computed query vector.</method>
  </group>
  <group name="timeseries">
    <method sig="set_timeseries(type, resolution, channels, units=None)">Declare timeseries schema for a node type.</method>
    <method sig="add_timeseries(df, type, fk_field, time_key, channels)">Bulk load timeseries data from DataFrame.</method>
    <method sig="timeseries(type, id, channel=None)">Retrieve timeseries for a node (all channels or specific).</method>
  </group>
  <group name="mutation">
    <method sig="update({prop: value}, conflict_handling='update')">Batch property update on selected nodes.</method>
  </group>
  <group name="loading">
    <method sig="add_nodes(df, type, id_field, title_field, columns=None, column_types=None, timeseries=None)">Load nodes from DataFrame.</method>
    <method sig="add_connections(df, conn_type, source_type, source_id, target_type, target_id)">Load edges from DataFrame.</method>
    <method sig="ombrix.from_blueprint(path, verbose=False)">Build graph from JSON blueprint + CSVs.</method>
  </group>
  <group name="export">
    <method sig="export(path, format='graphml')">Export as GraphML, GEXF, JSON (D3), or CSV.</method>
    <method sig="export_csv(directory)">CSV tree + blueprint.json (round-trips with from_blueprint).</method>
    <method sig="save(path)">Binary .obq v3 file (auto-columnar, supports larger-than-RAM loading).</method>
    <method sig="ombrix.load(path)">Restore from .obq file.</method>
  </group>
  <group name="columnar">
    <method sig="enable_columnar()">Convert properties to per-type columnar stores (lower memory).</method>
    <method sig="disable_columnar()">Convert back to compact per-node storage.</method>
    <method sig="is_columnar">Property: True if columnar storage is active.</method>
  </group>
  <group name="set_ops">
    <method sig="union(other)">Nodes in either selection.</method>
    <method sig="intersection(other)">Nodes in both selections.</method>
    <method sig="difference(other)">Nodes in first but not second.</method>
  </group>
  <group name="indexes">
    <method sig="create_index(type, property)">Equality index for fast lookup.</method>
    <method sig="create_range_index(type, property)">B-tree for range queries.</method>
    <method sig="create_composite_index(type, [prop1, prop2])">Multi-column index.</method>
  </group>
  <group name="transactions">
    <method sig="begin()">Read-write transaction (context manager).</method>
    <method sig="begin_read()">Read-only transaction, O(1) cost (context manager).</method>
  </group>
  <hint>Use graph_overview(fluent=['traverse','where','spatial',...]) for detailed docs with examples.</hint>
</fluent_api>
)~~";

// Reached by four keys: select, where, filtering and selection. Comparison operators have to stay
// as entities even inside the examples: the filter on age reads {'>=': 30} once the markup is
// parsed, and a bare less-than sign would break the element. The regex example writes the dot as
// [.], which matches a literal dot without needing a backslash. In the pagination example the sort
// comes first so that pages have a fixed order; offset(20) then skips names 1 to 20 and limit(10)
// leaves names 21 to 30.
constexpr const char* kSelection = R"~~(  <selection>
    <desc>Start a lazy selection of one node type and narrow it by property filters, connectivity, sorting and pagination.</desc>
    <methods>
      <m sig="select(type, sort=None, limit=None)">Start a selection on a node type.</m>
      <m sig="where({prop: value})">Exact match, comparison (&gt;, &lt;, &gt;=, &lt;=), string predicates (contains, starts_with, ends_with, regex), in-list, null checks, negated variants (not_in, not_contains).</m>
      <m sig="where_any([{...}, {...}])">OR logic: keep nodes matching any condition set.</m>
      <m sig="where_connected(conn_type, direction='any')">Keep only nodes that have a specific connection.</m>
      <m sig="where_orphans(include_orphans=True)">Filter by connectivity.</m>
      <m sig="sort(prop, ascending=True)">Sort by property. Multi-col: sort([('a', True), ('b', False)]).</m>
      <m sig="limit(n) / offset(n)">Pagination.</m>
    </methods>
    <examples>
      <ex desc="exact match">graph.select('Person').where({'city': 'Oslo'}).collect()</ex>
      <ex desc="comparison">graph.select('Person').where({'age': {'&gt;=': 30}}).collect()</ex>
      <ex desc="string search">graph.select('Person').where({'name': {'contains': 'son'}}).titles()</ex>
      <ex desc="IN list">graph.select('Person').where({'city': {'in': ['Oslo', 'Bergen']}}).collect()</ex>
      <ex desc="null check">graph.select('Person').where({'email': {'is_null': True}}).ids()</ex>
      <ex desc="regex">graph.select('Person').where({'email': {'regex': '.*@example[.]com'}}).collect()</ex>
      <ex desc="OR logic">graph.select('Person').where_any([{'city': 'Oslo'}, {'age': {'&lt;': 25}}]).collect()</ex>
      <ex desc="pagination">graph.select('Person').sort('name').offset(20).limit(10).collect()</ex>
    </examples>
  </selection>
)~~";

// Reached by the keys traverse and traversal. The examples build on levels: each traverse call
// makes its targets the new current level and keeps the earlier ones as ancestors. In the
// multi-hop chain, Person is the first level, the WORKS_AT targets the second and the LOCATED_IN
// targets the leaves, so add_properties copies the name from two levels up. In the incoming
// example the walk starts at Company, so the where filter on age applies to the people reached and
// not to the companies.
constexpr const char* kTraversal = R"~~(  <traversal>
    <desc>Follow connections from the current selection to a new level of nodes, carry properties down the levels, and turn a traversal chain into direct edges.</desc>
    <methods>
      <m sig="traverse(conn_type, direction=None, target_type=None, where=None, where_connection=None, sort=None, limit=None)">Follow edges. direction: 'outgoing', 'incoming', or None (both).</m>
      <m sig="add_properties({Type: [props]})">Enrich leaf nodes with properties from ancestor levels. Supports copy, rename, Agg helpers (count, sum, mean, min, max, std, collect), and Spatial helpers (distance, area, perimeter, centroid_lat, centroid_lon).</m>
      <m sig="create_connections(conn_type)">Materialise direct edges from a traversal chain.</m>
    </methods>
    <examples>
      <ex desc="basic outgoing">graph.select('Person').traverse('WORKS_AT', direction='outgoing').collect()</ex>
      <ex desc="incoming with filter">graph.select('Company').traverse('WORKS_AT', direction='incoming', where={'age': {'&gt;': 30}}).collect()</ex>
      <ex desc="target type filter">graph.select('Person').traverse('KNOWS', target_type='Person').titles()</ex>
      <ex desc="multi-hop chain">graph.select('Person').traverse('WORKS_AT').traverse('LOCATED_IN').add_properties({'Person': ['name']}).collect()</ex>
    </examples>
  </traversal>
)~~";

// Reached by the keys compare and comparison. One method is listed five times because its second
// argument decides the mode: a plain string for contains and intersects, a dict with a type entry
// where the mode takes settings. Distances are in meters, so max_m of 5000 keeps targets within 5
// km of the source. The sig attributes are enclosed in double quotes, which is why the Python
// strings inside them use single quotes; a double quote there would have to be written as an
// entity.
constexpr const char* kCompare = R"~~(  <compare>
    <desc>Compare each selected node with the nodes of a target type, spatially, by embedding similarity or by clustering, and keep or rank the targets.</desc>
    <methods>
      <m sig="compare(target_type, 'contains')">Spatial: keep targets whose geometry contains the source point.</m>
      <m sig="compare(target_type, 'intersects')">Spatial: keep targets whose geometry intersects the source.</m>
      <m sig="compare(target_type, {'type': 'distance', 'max_m': N})">Spatial: keep targets within N meters.</m>
      <m sig="compare(target_type, {'type': 'text_score', 'property': 'col', 'metric': 'cosine'|'poincare'})">Semantic: rank by embedding similarity (default cosine; use 'poincare' for hierarchical data).</m>
      <m sig="compare(target_type, {'type': 'cluster', 'k': N})">Cluster targets by features (K-means or DBSCAN).</m>
    </methods>
    <examples>
      <ex desc="spatial containment">graph.select('Well').compare('Area', 'contains').collect()</ex>
      <ex desc="distance">graph.select('Well').compare('Field', {'type': 'distance', 'max_m': 5000}).collect()</ex>
      <ex desc="semantic">graph.select('Query').compare('Document', {'type': 'text_score', 'property': 'summary', 'metric': 'cosine'}, limit=5).collect()</ex>
      <ex desc="clustering">graph.select('Region').compare('Well', {'type': 'cluster', 'k': 4}).collect()</ex>
    </examples>
  </compare>
)~~";

// The only key is spatial. Coordinates are given latitude first throughout, and the box example
// reads as latitude 58 to 62 and longitude 1 to 5. The two distance filters differ in unit as well
// as in accuracy: 0.5 degrees is about 55 km along a meridian, but at latitude 60.5 half a degree
// of longitude spans only about 27 km, while near_point_m with 25000 means 25 km in every
// direction. Keep the unit in both descriptions, since the method names differ by a single suffix.
constexpr const char* kSpatial = R"~~(  <spatial>
    <desc>Declare the location or geometry fields of a node type, filter a selection by distance, box, containment or overlap, and summarise its extent.</desc>
    <methods>
      <m sig="set_spatial(type, lat_field, lon_field, geometry_field=None)">Declare spatial fields for a node type.</m>
      <m sig="near_point(lat, lon, max_distance_deg)">Filter by distance in degrees (fast, approximate). ~111km per degree at equator.</m>
      <m sig="near_point_m(lat, lon, max_distance_m)">Geodesic distance filter in meters (WGS84, Vincenty).</m>
      <m sig="within_bounds(min_lat, min_lon, max_lat, max_lon)">Bounding-box filter.</m>
      <m sig="contains_point(lat, lon)">Point-in-polygon test (requires WKT geometry).</m>
      <m sig="intersects_geometry(wkt)">Geometry overlap test.</m>
      <m sig="bounds()">Bounding box of current selection: {min_lat, min_lon, max_lat, max_lon}.</m>
      <m sig="centroid()">Average lat/lon: {lat, lon}.</m>
    </methods>
    <examples>
      <ex desc="setup">graph.set_spatial('Field', location=('lat', 'lon'))</ex>
      <ex desc="near point (degrees)">graph.select('Field').near_point(60.5, 3.0, 0.5).collect()</ex>
      <ex desc="near point (meters)">graph.select('Field').near_point_m(60.5, 3.0, 25000).collect()</ex>
      <ex desc="bounding box">graph.select('Field').within_bounds(58.0, 1.0, 62.0, 5.0).collect()</ex>
      <ex desc="point in polygon">graph.select('Area').contains_point(60.6, 3.7).titles()</ex>
    </examples>
  </spatial>
)~~";

// The only key is temporal. The rule in the description about missing bounds affects both methods:
// a licence with a start in 2018 and no end date counts as valid on 2020-06-01. Overlap does not
// require the period to lie inside the range: a licence valid from 2010-01-01 to 2016-12-31 is
// kept for the range 2015-01-01 to 2019-12-31, because the two share 2015 and 2016. The custom
// column example shows that the defaults valid_from and valid_to are just property names that a
// call can replace.
constexpr const char* kTemporal = R"~~(  <temporal>
    <desc>Keep the nodes whose validity period, given by a from and a to property, covers a date or overlaps a date range; a missing bound is open-ended.</desc>
    <methods>
      <m sig="valid_at(date, from_col='valid_from', to_col='valid_to')">Keep nodes valid at a specific date. date can be 'YYYY-MM-DD' string or datetime.</m>
      <m sig="valid_during(start, end, from_col='valid_from', to_col='valid_to')">Keep nodes whose validity overlaps a date range.</m>
    </methods>
    <examples>
      <ex desc="point in time">graph.select('Licence').valid_at('2020-06-01').collect()</ex>
      <ex desc="range overlap">graph.select('Licence').valid_during('2015-01-01', '2019-12-31').collect()</ex>
      <ex desc="custom columns">graph.select('Contract').valid_at('2021-03-01', from_col='start_date', to_col='end_date').collect()</ex>
    </examples>
  </temporal>
)~~";

// Reached by the keys retrieval and collect. These calls end a lazy chain, so in the examples they
// come last, after select and where. The exception is node, which is called on the graph itself
// because it finds one node by type and id and needs no selection; its None result for an unknown
// id is part of the documented contract. The ids method returns type and title along with the id,
// so its description has to spell that out against what the name suggests.
constexpr const char* kRetrieval = R"~~(  <retrieval>
    <desc>Materialise a selection: result views, data frames, light id lists, single-node lookups, counts and samples.</desc>
    <methods>
      <m sig="collect(limit=None)">Flat ResultView (iterable, indexable, .to_list(), .to_df()).</m>
      <m sig="collect_grouped(group_by, parent_info=False)">Nodes grouped by parent type as dict.</m>
      <m sig="to_df()">Pandas DataFrame with all properties as columns.</m>
      <m sig="to_gdf()">GeoDataFrame with geometry column (requires spatial config).</m>
      <m sig="ids()">Lightweight: id + type + title only.</m>
      <m sig="node(type, id)">O(1) single-node lookup. Returns dict or None.</m>
      <m sig="count(group_by=None)">Count, optionally grouped by property.</m>
      <m sig="len()">O(1) selection size.</m>
      <m sig="sample(n)">Random n nodes as ResultView.</m>
      <m sig="titles()">Title-only list.</m>
      <m sig="get_properties(props)">Specific properties as tuples.</m>
    </methods>
    <examples>
      <ex desc="collect all">graph.select('Person').collect()</ex>
      <ex desc="to dataframe">graph.select('Person').where({'city': 'Oslo'}).to_df()</ex>
      <ex desc="single lookup">graph.node('Person', 42)</ex>
      <ex desc="count by group">graph.select('Person').count(group_by='city')</ex>
      <ex desc="random sample">graph.select('Person').sample(5)</ex>
    </examples>
  </retrieval>
)~~";

// Reached by the keys statistics and calculate. Without store_as, calculate only returns its
// result; with it, the result is also written to the nodes as a property. In the example a node
// whose oil_reserves is 100 gets an oil_barrels value of 629. The expression is a string that
// names properties directly, and one that contained a less-than sign would need the entity form
// here, as in the filters of the selection section.
constexpr const char* kStatistics = R"~~(  <statistics>
    <desc>Summarise the numeric properties of a selection, compute and store derived properties, list distinct values and count degrees.</desc>
    <methods>
      <m sig="statistics(properties=None, group_by=None)">Count, mean, std, min, max, sum for numeric properties.</m>
      <m sig="calculate(expression, store_as=None)">Math expression on properties. store_as persists result.</m>
      <m sig="unique_values(property, store_as=None)">Distinct values for a property.</m>
      <m sig="degrees(connection_type=None)">In/out/total degree counts per node.</m>
    </methods>
    <examples>
      <ex desc="basic stats">graph.select('Person').statistics(properties=['age'])</ex>
      <ex desc="grouped stats">graph.select('Person').statistics(properties=['age'], group_by='city')</ex>
      <ex desc="calculate">graph.select('Field').calculate('oil_reserves * 6.29', store_as='oil_barrels')</ex>
      <ex desc="unique">graph.select('Person').unique_values('city')</ex>
    </examples>
  </statistics>
)~~";

// Reached by the keys algorithms and graph_algorithms. The arrows before the return types are not
// ASCII, so this source must be saved and compiled as UTF-8 for the output to be valid UTF-8, and
// the byte length of the text is larger than its character count. The return types are worth
// keeping exact, because degree_centrality is listed as giving a dict while the other centralities
// give a ResultView. Path lengths count edges: if 1 knows 4 and 4 knows 7, the length from 1 to 7
// is 2, and max_hops=5 leaves out a path of six edges.
constexpr const char* kAlgorithms = R"~~(  <algorithms>
    <desc>Graph algorithms over the whole graph or one connection type: shortest paths, centralities, communities and connected components.</desc>
    <methods>
      <m sig="shortest_path(src_type, src_id, tgt_type, tgt_id, connection_type=None, directed=True)">Full path with node details.</m>
      <m sig="shortest_path_length(src_type, src_id, tgt_type, tgt_id, ...)">Hop count only (integer).</m>
      <m sig="shortest_path_ids(src_type, src_id, tgt_type, tgt_id, ...)">Path as list of (type, id) tuples.</m>
      <m sig="all_paths(src_type, src_id, tgt_type, tgt_id, max_hops=5)">All paths up to max_hops.</m>
      <m sig="pagerank(damping_factor=0.85, connection_type=None)">PageRank centrality → ResultView.</m>
      <m sig="betweenness_centrality(connection_type=None)">Betweenness centrality → ResultView.</m>
      <m sig="degree_centrality(connection_type=None, normalized=True)">Degree centrality → dict.</m>
      <m sig="closeness_centrality(connection_type=None)">Closeness centrality → ResultView.</m>
      <m sig="louvain_communities(resolution=1.0, connection_type=None)">Community detection → ResultView.</m>
      <m sig="label_propagation(max_iterations=100)">Label propagation communities → ResultView.</m>
      <m sig="connected_components(mode='weak', connection_type=None)">Component analysis → ResultView.</m>
    </methods>
    <examples>
      <ex desc="shortest path">graph.shortest_path('Person', 1, 'Person', 7, connection_type='KNOWS')</ex>
      <ex desc="path length">graph.shortest_path_length('Person', 1, 'Person', 7)</ex>
      <ex desc="pagerank">graph.pagerank(damping_factor=0.85, connection_type='CITES')</ex>
      <ex desc="communities">graph.louvain_communities(resolution=1.0)</ex>
      <ex desc="components">graph.connected_components(mode='weak')</ex>
    </examples>
  </algorithms>
)~~";

constexpr const char* kVectors = R"~~(  <vectors>
    <desc>Register an embedding model or supply vectors, store embeddings of a text column, and search nodes by semantic similarity.</desc>
    <methods>
      <m sig="set_embedder(model_name_or_callable)">Register embedding model (sentence-transformers name or callable).</m>
      <m sig="embed_texts(type, column)">Compute and store embeddings for a text column.</m>
      <m sig="set_embeddings(type, column, embeddings_dict)">Provide pre-computed embeddings {id: vector}.</m>
      <m sig="search_text(query, type, column=None, top_k=10, min_score=None)">Semantic search — auto-embeds query string.</m>
      <m sig="vector(vector, type, column=None, top_k=10, min_score=None)">Search with explicit query vector.</m>
    </methods>
    <examples>
      <ex desc="setup">graph.set_embedder('all-MiniLM-L6-v2')</ex>
      <ex desc="embed">graph.embed_texts('Document', 'summary')</ex>
      <ex desc="text search">graph.search_text('offshore gas discoveries', 'Document', column='summary', top_k=5)</ex>
      <ex desc="min score">graph.search_text('drilling incidents', 'Document', min_score=0.6)</ex>
    </examples>
  </vectors>
)~~";

// The only key is timeseries. The examples follow the order of use: declare the schema, load rows,
// read them back. They also have to agree with each other: the channel names oil and gas declared
// in the first example are the keys of its units and the channels of the load, and the month
// resolution fits the time key made of year and month. The field_id column ties each production
// row to its Field node. The inline example uses two frames, one for the nodes and production_df
// for their series.
constexpr const char* kTimeseries = R"~~(  <timeseries>
    <desc>Declare per-node time series of a node type, load them in bulk from a data frame and read them back.</desc>
    <methods>
      <m sig="set_timeseries(type, resolution, channels, units=None)">Declare timeseries schema. resolution: 'day'|'month'|'year'.</m>
      <m sig="add_timeseries(df, type, fk_field, time_key, channels)">Bulk load from DataFrame with foreign key to nodes.</m>
      <m sig="timeseries(type, id, channel=None)">Retrieve all channels or a specific channel for one node.</m>
      <m sig="timeseries_config(type)">Query timeseries metadata (resolution, channels, units).</m>
    </methods>
    <examples>
      <ex desc="schema">graph.set_timeseries('Field', 'month', ['oil', 'gas'], units={'oil': 'Sm3', 'gas': 'MSm3'})</ex>
      <ex desc="bulk load">graph.add_timeseries(production_df, 'Field', 'field_id', ['year', 'month'], ['oil', 'gas'])</ex>
      <ex desc="retrieve">graph.timeseries('Field', 43506, channel='oil')</ex>
      <ex desc="inline loading">graph.add_nodes(fields_df, 'Field', 'field_id', 'name', timeseries={'time_key': ['year', 'month'], 'channels': ['oil', 'gas'], 'data': production_df})</ex>
    </examples>
  </timeseries>
)~~";

// Reached by the keys mutation and update. The two examples differ in what happens to a value that
// is already there. With the default mode, a matching person whose country is set gets the new
// value. With preserve, a person whose status is 'retired' keeps it and only one without a status
// becomes 'active'. This list of modes is shorter than the one in the loading section, which also
// names skip and sum, so the two should not be copied over each other.
constexpr const char* kMutation = R"~~(  <mutation>
    <desc>Update properties on selected nodes.</desc>
    <methods>
      <m sig="update({prop: value}, conflict_handling='update')">Batch property update. conflict_handling: 'update'|'preserve'|'replace'.</m>
    </methods>
    <examples>
      <ex desc="set property">graph.select('Person').where({'city': 'Oslo'}).update({'country': 'Norway'})</ex>
      <ex desc="preserve existing">graph.select('Person').update({'status': 'active'}, conflict_handling='preserve')</ex>
    </examples>
  </mutation>
)~~";

// Reached by the keys loading and data_loading. In the query example data is None, so the edges
// come from the returned rows, and the aliases a_id and b_id must equal the id field names passed
// before them. The entity pair in its WHERE clause stands for the Cypher operator <>. Without that
// condition each person with a city would be paired with themselves. For persons 1 and 2 in the
// same city the query returns the rows (1, 2) and (2, 1), which is one edge in each direction.
constexpr const char* kLoading = R"~~(  <loading>
    <desc>Add nodes and connections from data frames or from the rows of a Cypher query, several types at once, or build a whole graph from a blueprint.</desc>
    <methods>
      <m sig="add_nodes(df, type, id_field, title_field, columns=None, column_types=None, conflict_handling='skip', timeseries=None)">Load nodes. conflict_handling: 'update'|'replace'|'skip'|'preserve'|'sum'. column_types maps columns to spatial/temporal types.</m>
      <m sig="add_connections(data, conn_type, source_type, source_id_field, target_type, target_id_field, columns=None, conflict_handling='update', query=None, extra_properties=None)">Load edges from DataFrame (data=df) or Cypher query (data=None, query='MATCH...RETURN...'). conflict_handling: 'update'|'replace'|'skip'|'preserve'|'sum'. extra_properties stamps static props onto query-mode edges.</m>
      <m sig="add_nodes_bulk(specs)">Bulk load multiple node types: [{'node_type': ..., 'data': df, ...}].</m>
      <m sig="add_connections_bulk(specs)">Bulk load multiple connection types.</m>
      <m sig="ombrix.from_blueprint(path, verbose=False)">Build graph from JSON blueprint + CSVs.</m>
    </methods>
    <examples>
      <ex desc="basic nodes">graph.add_nodes(people_df, 'Person', 'person_id', 'name')</ex>
      <ex desc="with spatial">graph.add_nodes(fields_df, 'Field', 'field_id', 'name', column_types={'lat': 'location.lat', 'lon': 'location.lon'})</ex>
      <ex desc="edges">graph.add_connections(employment_df, 'WORKS_AT', 'Person', 'person_id', 'Company', 'company_id')</ex>
      <ex desc="edges from query">graph.add_connections(None, 'SAME_CITY', 'Person', 'a_id', 'Person', 'b_id', query='MATCH (a:Person), (b:Person) WHERE a.city = b.city AND a.id &lt;&gt; b.id RETURN a.id AS a_id, b.id AS b_id')</ex>
      <ex desc="blueprint">ombrix.from_blueprint('blueprint.json', verbose=True)</ex>
    </examples>
  </loading>
)~~";

// Reached by the keys export and persistence. The formats serve different ends: export writes a
// file for other tools, while export_csv and save are the pairs that lead back to a graph, through
// from_blueprint and load. Both of those are written with the ombrix module name and not with
// graph, because they create a graph and so cannot be called on one. A rename of either has to be
// made in kCompact too, and from_blueprint is also listed in the loading section.
constexpr const char* kExport = R"~~(  <export>
    <desc>Write the graph out in an interchange format, as a CSV tree with its blueprint, or as a binary file that loads back.</desc>
    <methods>
      <m sig="export(path, format='graphml')">Export as 'graphml', 'gexf', 'json' (D3), or 'csv'.</m>
      <m sig="export_string(format='graphml')">Export to string (no file).</m>
      <m sig="export_csv(directory)">CSV directory tree + blueprint.json (round-trips with from_blueprint).</m>
      <m sig="save(path)">Binary .obq v3 file (auto-columnar, supports larger-than-RAM loading).</m>
      <m sig="ombrix.load(path)">Restore from .obq file.</m>
    </methods>
    <examples>
      <ex desc="graphml">graph.export('graph.graphml', format='graphml')</ex>
      <ex desc="csv roundtrip">graph.export_csv('graph_csv')</ex>
      <ex desc="binary">graph.save('graph.obq')</ex>
    </examples>
  </export>
)~~";

// The only key is indexes. The three kinds answer different filters, and the examples follow that
// split: email is looked up by exact value, age by range, and city with age as a pair, whose
// properties are passed as one list. Some entries join several methods with a slash to keep the
// section short, so a search for a method signature may find it inside a shared entry. The
// comparison signs in the range entry are escaped like those in the filters.
constexpr const char* kIndexes = R"~~(  <indexes>
    <desc>Create, list and drop property indexes that speed up exact-match, range and multi-property filters.</desc>
    <methods>
      <m sig="create_index(type, property)">Equality index: fast exact-match lookup.</m>
      <m sig="create_range_index(type, property)">B-tree index: fast range queries (&gt;, &lt;, &gt;=, &lt;=).</m>
      <m sig="create_composite_index(type, [prop1, prop2, ...])">Multi-property index.</m>
      <m sig="drop_index(type, property) / drop_range_index / drop_composite_index">Remove indexes.</m>
      <m sig="list_indexes() / list_composite_indexes()">Enumerate existing indexes.</m>
      <m sig="index_stats(type, property)">Index metadata and hit count.</m>
    </methods>
    <examples>
      <ex desc="equality">graph.create_index('Person', 'email')</ex>
      <ex desc="range">graph.create_range_index('Person', 'age')</ex>
      <ex desc="composite">graph.create_composite_index('Person', ['city', 'age'])</ex>
    </examples>
  </indexes>
)~~";

// The only key is set_ops, spelled with the underscore. If the first selection holds nodes 1, 2
// and 3 and the other holds 3 and 4, union gives 1 to 4, intersection gives 3, difference gives 1
// and 2, and symmetric_difference gives 1, 2 and 4. Only difference depends on which selection
// comes first. Both operands in the examples start from the same graph variable, because the
// selections are compared node by node within one graph. The compact text leaves
// symmetric_difference out, so this is where a reader finds it.
constexpr const char* kSetOps = R"~~(  <set_ops>
    <desc>Combine two selections of the same graph node by node.</desc>
    <methods>
      <m sig="union(other)">Nodes in either selection.</m>
      <m sig="intersection(other)">Nodes in both selections.</m>
      <m sig="difference(other)">In first but not second.</m>
      <m sig="symmetric_difference(other)">In exactly one selection.</m>
    </methods>
    <examples>
      <ex desc="union">graph.select('Person').where({'city': 'Oslo'}).union(graph.select('Person').where({'city': 'Bergen'})).collect()</ex>
      <ex desc="intersection">graph.select('Person').where({'age': {'&gt;': 30}}).intersection(graph.select('Person').where({'city': 'Oslo'})).collect()</ex>
    </examples>
  </set_ops>
)~~";

// The only key is subgraph. Only connections with both ends in the selection are carried over:
// with nodes 1 and 2 selected and connections 1 to 2 and 2 to 3, the new graph has two nodes and
// one connection, since node 3 is not selected. The two examples use the same chain on purpose to
// read as a pair, with subgraph_stats giving the counts that to_subgraph would produce.
constexpr const char* kSubgraph = R"~~(  <subgraph>
    <desc>Copy the selected nodes and the connections among them into a new graph, or preview its size first.</desc>
    <methods>
      <m sig="to_subgraph()">Extract selected nodes + inter-edges into a new graph.</m>
      <m sig="subgraph_stats()">Preview extraction: node/edge counts without materialising.</m>
    </methods>
    <examples>
      <ex desc="extract">graph.select('Person').where({'city': 'Oslo'}).traverse('KNOWS').to_subgraph()</ex>
      <ex desc="preview">graph.select('Person').where({'city': 'Oslo'}).traverse('KNOWS').subgraph_stats()</ex>
    </examples>
  </subgraph>
)~~";

// The only key is schema. All the methods here only report, apart from define_schema, which sets
// constraints that later loads have to meet, so it belongs before the loading calls in a script.
// The outer element is also called schema, like the first method it lists; the element name is the
// topic, not a reference to that method.
constexpr const char* kSchema = R"~~(  <schema>
    <desc>Inspect what the graph holds (types, properties, connections, indexes) and declare constraints for later loads.</desc>
    <methods>
      <m sig="schema()">Full schema dict: node types, connections, indexes, counts.</m>
      <m sig="schema_text()">Human-readable schema summary.</m>
      <m sig="properties(type)">Per-property statistics: type, non_null, unique, samples.</m>
      <m sig="connection_types()">All connection types with counts and endpoints.</m>
      <m sig="describe(types=['...'])">AI-optimised XML for specific types.</m>
      <m sig="define_schema(schema_dict)">Enforce schema constraints on future loads.</m>
    </methods>
    <examples>
      <ex desc="full schema">graph.schema()</ex>
      <ex desc="text overview">graph.schema_text()</ex>
      <ex desc="property detail">graph.properties('Person')</ex>
    </examples>
  </schema>
)~~";

// The only key is transactions. The first example is the one place where the Python string is in
// double quotes, because the Cypher inside it needs single quotes around Alice. That works because
// it is element text; inside a desc or sig attribute the same quotes would end the value early.
// The read-only form is described as free of copying, which is the reason to prefer it for plain
// queries.
constexpr const char* kTransactions = R"~~(  <transactions>
    <desc>Group changes into a transaction that commits or rolls back as a whole, or read a consistent snapshot.</desc>
    <methods>
      <m sig="begin()">Read-write transaction. Use as context manager.</m>
      <m sig="begin_read()">Read-only transaction (O(1) cost, no copy). Use as context manager.</m>
    </methods>
    <examples>
      <ex desc="read-write">graph.begin().cypher("MATCH (p:Person {name: 'Alice'}) SET p.age = 31")</ex>
      <ex desc="read-only">graph.begin_read().cypher('MATCH (p:Person) RETURN count(p) AS n')</ex>
    </examples>
  </transactions>
)~~";

// Lower-cased keys, in the order of the available list; aliases share a
// section.
constexpr ReferenceKey kKeys[] = {
    {"select", kSelection},
    {"where", kSelection},
    {"filtering", kSelection},
    {"selection", kSelection},
    {"traverse", kTraversal},
    {"traversal", kTraversal},
    {"compare", kCompare},
    {"comparison", kCompare},
    {"spatial", kSpatial},
    {"temporal", kTemporal},
    {"retrieval", kRetrieval},
    {"collect", kRetrieval},
    {"statistics", kStatistics},
    {"calculate", kStatistics},
    {"algorithms", kAlgorithms},
    {"graph_algorithms", kAlgorithms},
    {"vectors", kVectors},
    {"search", kVectors},
    {"embeddings", kVectors},
    {"timeseries", kTimeseries},
    {"mutation", kMutation},
    {"update", kMutation},
    {"loading", kLoading},
    {"data_loading", kLoading},
    {"export", kExport},
    {"persistence", kExport},
    {"indexes", kIndexes},
    {"set_ops", kSetOps},
    {"subgraph", kSubgraph},
    {"schema", kSchema},
    {"transactions", kTransactions},
};

// The initialisers are positional, so they must follow the member order of ReferenceTable. The
// second string ends with an open quote, to be followed by the rejected topic and the closing
// quote. The list of names is two adjacent literals that the compiler joins, so the first must
// keep its trailing comma and space, or timeseries and mutation would run together. The list is
// kept by hand apart from kKeys: it shows both select and where for the selection section, but
// leaves out accepted aliases such as filtering, search and persistence.
constexpr ReferenceTable kFluentTable = {
    "fluent_api",
    "Unknown fluent API topic '",
    "select, where, traverse, compare, spatial, temporal, retrieval, statistics, algorithms, vectors, timeseries, "
    "mutation, loading, export, indexes, set_ops, subgraph, schema, transactions",
    kCompact,
    kKeys,
};

}  // namespace

// Appends and never clears, so text already in the string stays in front. It cannot report an
// error, unlike the topic form. The length is taken from the terminating null, so the text must
// not contain a null character.
void fluent_reference_compact(std::string& out) { out += kCompact; }

// Gives the detailed sections for the requested topics. The lookup, the output and the choice of
// what an empty list means are left to write_reference_topics, and its result is returned
// unchanged, so a failure reaches the caller as the error string and has to be checked before the
// text is used.
Expected<void, std::string> fluent_reference_full(std::string& out, const std::vector<std::string>& topics) {
  // The lambda supplies the normal form of a topic before it is matched, which is why the keys in
  // kKeys must be lower case: an entry such as "Spatial" could never be found. It changes case
  // only, so "Set_Ops" becomes "set_ops", while "set ops" keeps its space and is a different name.
  // It captures nothing and so carries no state from one topic to the next.
  return write_reference_topics(out, kFluentTable, topics,
                                [](const std::string& t) { return cypher::unicode_lower(t); });
}

}  // namespace ombrix::describe
