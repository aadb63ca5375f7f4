/*
 * Builds the nodes and edges of a graph from the CSV files a blueprint names. Nodes are loaded
 * before edges, because each loaded type leaves the kind of its id column in BuildState and the
 * edge phases read their endpoint columns by it. Smaller files are parsed into a shared cache,
 * prepared on several threads and written to the graph one after another; large files and junction
 * files are read in chunks, with a worker thread preparing ahead while the calling thread writes.
 * Problems of single files are gathered in the report, while some failures in the node phases end
 * the build.
 */
#include "graph/blueprint/build.h"

#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <variant>

#include "absl/container/flat_hash_set.h"
#include "graph/blueprint/compute_list.h"
#include "datatypes/typed_text.h"
#include "graph/blueprint/filter.h"
#include "graph/blueprint/geometry.h"
#include "graph/blueprint/property_columns.h"
#include "graph/blueprint/timeseries.h"
#include "graph/dir_graph.h"
#include "graph/mutation/maintain.h"
#include "graph/mutation/node_removal.h"

namespace ombrix::blueprint {

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is set. Parts of a millisecond are cut off,
// so a sum over many short loads comes out low.
uint64_t ms_since(Clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The variable only has to exist; even an empty value turns the timing output on.
bool profiling() { return std::getenv("OMBRIX_BLUEPRINT_PROFILE") != nullptr; }

// An environment number: digits with an optional leading "+", within 64
// bits; none when unset or anything else.
std::optional<uint64_t> env_u64(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, so that out cannot wrap. With out at 1844674407370955161 a digit 5
    // passes and gives the largest 64-bit value, while for a digit 6 the limit is
    // 1844674407370955160 and the number is refused.
    if (out > (std::numeric_limits<uint64_t>::max() - uint64_t(c - '0')) / 10) return std::nullopt;
    out = out * 10 + uint64_t(c - '0');
  }
  return out;
}

// Zero falls back like an unset or malformed value, since a chunk of no rows would make no
// progress through a file.
size_t chunk_size_from(const char* name, size_t fallback) {
  std::optional<uint64_t> v = env_u64(name);
  if (!v || *v == 0 || *v > std::numeric_limits<size_t>::max()) return fallback;
  return static_cast<size_t>(*v);
}

// Uses the root locale so that the edge names built from it do not depend on the machine's
// language: "i" becomes "I" under a Turkish setting too. The result can be longer than the input,
// as "ß" becomes "SS".
std::string unicode_upper(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// These kinds need the spatial step of prepare_node_spec, which the chunked path does not have, so
// should_stream_spec keeps such types out of streaming.
bool has_spatial_types(const NodeSpec& spec) {
  for (const auto& e : spec.properties)
    if (e.value == "geometry" || e.value == "location.lat" || e.value == "location.lon") return true;
  return false;
}

// The declared kinds of a node type's properties (type names of kinds 1 to 5
// and "typed").
ColumnTypes declared_types(const OrderedMap<std::string>& properties) {
  ColumnTypes out;
  for (const auto& e : properties) {
    int k = parse_column_type_name(e.value);
    // Other names, the spatial ones among them, are left out, so a lookup for such a column finds
    // no declared kind. load_node_specs relies on this when it asks whether the id column's kind
    // is settled.
    if ((k >= 1 && k <= 5) || k == 7) out.insert_or_assign(e.key, e.value);
  }
  return out;
}

// A table that is copied only when something changes it.
class WorkTable {
 public:
  explicit WorkTable(std::shared_ptr<const CsvTable> t) : shared_(std::move(t)) {}
  const CsvTable& get() const { return own_ ? *own_ : *shared_; }
  // The shared table may be in use by other threads through the cache, so changes must go through
  // here. The first call makes the private copy; a reference taken from get() before it keeps
  // showing the unchanged table.
  CsvTable& mut() {
    if (!own_) own_.emplace(*shared_);
    return *own_;
  }

 private:
  std::shared_ptr<const CsvTable> shared_;
  std::optional<CsvTable> own_;
};

// Applies the node type's row filter; copies the table only when a row goes.
void filter_table(WorkTable& t, const RowFilter& filter, std::vector<std::string>* missing) {
  if (filter.empty()) return;
  std::vector<uint8_t> keep;
  std::vector<std::string> absent;
  size_t kept = match_rows(t.get(), filter, keep, absent);
  // The edge phase passes null here, because the node phase has already warned about the missing
  // columns.
  if (missing) *missing = std::move(absent);
  // Comparing the counts avoids copying the whole table when the filter keeps every row.
  if (kept != t.get().row_count()) t.mut().keep_rows(keep);
}

// Appends the generated id column, numbering the rows from `first`.
void append_auto_ids(CsvTable& t, const std::string& name, uint64_t first) {
  // The ids depend on row positions, so a caller that needs the same ids again must apply the same
  // row removals first and start from the same number.
  const size_t col = t.append_column(name);
  const size_t rows = t.row_count();
  std::string bytes;
  bytes.reserve(rows * 8);
  std::vector<uint32_t> offsets;
  offsets.reserve(rows + 1);
  // The cells lie end to end in one buffer, and cell r spans offsets r to r + 1, hence one offset
  // more than rows. With first = 9 and three rows the bytes are "91011" and the offsets 0, 1, 3,
  // 5.
  offsets.push_back(0);
  for (size_t r = 0; r < rows; ++r) {
    append_int(bytes, first + r);
    offsets.push_back(static_cast<uint32_t>(bytes.size()));
  }
  std::vector<uint8_t> nulls(rows, 0);
  t.set_column(col, std::move(bytes), offsets, nulls);
}

// What the parallel step hands to the serial one. Warnings travel in here because the report is
// not locked and worker threads must not write to it.
struct PreparedNodeSpec {
  std::string type_name;
  std::string pk_column;
  std::optional<std::string> title_column;
  DataFrame frame;
  std::optional<SpatialConfig> spatial;
  std::optional<PreparedTimeseries> timeseries;
  std::vector<std::string> warnings;
};

// `prepared` is set only for Prepared and `message` only for Failed. The default kind means the
// type has no file to load, which is no error.
struct PrepOutcome {
  enum Kind { Prepared, NothingToLoad, Failed } kind = NothingToLoad;
  std::optional<PreparedNodeSpec> prepared;
  std::string message;
};

PrepOutcome failed(std::string m) {
  PrepOutcome o;
  o.kind = PrepOutcome::Failed;
  o.message = std::move(m);
  return o;
}

// Everything one build shares between its phases.
struct BuildState {
  // The graph is held by reference and must outlive the state; the root is the directory the CSV
  // paths are joined to.
  BuildState(DirGraph& g, fs::Path r) : graph(g), root(std::move(r)) {}
  DirGraph& graph;
  fs::Path root;
  // Shared by the parallel preparations of the node and edge phases, so that a file parsed for its
  // nodes is not parsed again for its edges. It does its own locking.
  CsvTableCache cache;
  BuildReport report;
  bool profile = false;
  // The kind of each loaded type's id column; fk and junction columns
  // pointing at the type are read as that kind so that they meet its ids.
  absl::flat_hash_map<std::string, FrameColumnType> id_kinds;
  // Types whose ids were collected from foreign key cells and trimmed; id_reading has the edge
  // columns towards them trimmed in the same way.
  absl::flat_hash_set<std::string> manual_types;
};

// A frame without the id column records nothing, and the edge phase then decides the kind from the
// values. For a streamed file this runs after every added chunk, so the last one counts.
void note_id_kind(BuildState& st, const std::string& type, const DataFrame& frame, const std::string& pk) {
  if (const DataFrame::Column* c = frame.column(pk)) st.id_kinds.insert_or_assign(type, c->type);
}

// Runs on pool threads at the same time as other types. It touches nothing shared but the locked
// cache: neither the graph nor the report may be used here.
PrepOutcome prepare_node_spec(const CollectedSpec& cs, const fs::Path& root, CsvTableCache& cache) {
  const NodeSpec& spec = cs.spec;
  if (cs.manual || !spec.csv) return PrepOutcome{};
  auto shared = read_spec_csv(cache, root, *spec.csv);
  if (!shared) return failed("[" + cs.type_name + "] " + shared.error());
  WorkTable t(std::move(*shared));
  PreparedNodeSpec out;
  out.type_name = cs.type_name;

  std::vector<std::string> missing;
  filter_table(t, spec.filter, &missing);
  for (const std::string& c : missing) out.warnings.push_back(missing_filter_column_warning(cs.type_name, c));
  if (spec.timeseries && std::holds_alternative<TimeKeyParts>(spec.timeseries->time_key)) {
    // Copies only when a row goes.
    CsvTable probe = t.get();
    if (drop_zero_level_rows(*spec.timeseries, probe)) t.mut() = std::move(probe);
  }
  const std::string id = id_column(spec, cs.type_name);
  // Numbered after the filter and the zero-level drop. prepare_fk_edges repeats these steps in the
  // same order, so that a row gets the same id in both phases; a change of order here has to be
  // made there too.
  if (spec.pk && *spec.pk == "auto") append_auto_ids(t.mut(), id, 1);
  const std::string title = title_column(spec, cs.type_name);

  SpatialDeclarations decl = spatial_declarations(spec.properties);
  if (decl.any()) {
    out.spatial = spatial_config(decl);
    // The spatial configuration is set for any spatial declaration, but the table is copied and
    // columns are derived only when there is a geometry column to derive them from.
    if (has_geometry_source(t.get())) derive_spatial_columns(decl, t.mut());
  }

  std::vector<std::string> ts_excluded;
  // Taken only after the last mut() call, since the first one moves the table that get() returns.
  const CsvTable* node_table = &t.get();
  std::optional<CsvTable> first_rows;
  if (spec.timeseries) {
    // Gets all rows, before they are cut to one per id below: the repeated rows of an id are the
    // points of its series.
    auto ts = prepare_timeseries(*spec.timeseries, t.get());
    if (!ts) return failed(ts.error());
    out.timeseries = std::move(*ts);
    ts_excluded = out.timeseries->excluded_columns;
    if (auto idc = t.get().find(id)) {
      // One node per id: its first row; rows without an id all stay.
      first_rows.emplace(t.get());
      std::vector<uint8_t> keep(first_rows->row_count(), 0);
      // The views point into first_rows, so its rows must not be removed until the loop is done.
      absl::flat_hash_set<std::string_view> seen;
      // For the ids A, A, none, B, none the flags are 1, 0, 1, 1, 1. The null test comes first, so
      // a missing id is not entered in the set and cannot hide another row.
      for (size_t r = 0; r < keep.size(); ++r)
        keep[r] = first_rows->is_null(r, *idc) || seen.insert(first_rows->text(r, *idc)).second;
      first_rows->keep_rows(keep);
      node_table = &*first_rows;
    }
  }

  std::vector<std::string> columns = select_streaming_columns(node_table->headers, spec, cs.type_name, ts_excluded);
  auto frame = csv_to_columns(*node_table, columns, declared_types(spec.properties), {id});
  if (!frame) return failed(frame.error());
  out.frame = std::move(*frame);
  out.pk_column = id;
  // Left empty when title and id are the same column, which tells the load that there is no title
  // column of its own.
  if (title != id) out.title_column = title;
  PrepOutcome o;
  o.kind = PrepOutcome::Prepared;
  o.prepared = std::move(out);
  return o;
}

// The view points into the given optional, which has to stay alive and unchanged while the view is
// used.
std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// Prepares the chunks of a streamed file ahead, in order, on a thread of its
// own, while the caller writes the ones before into the graph: besides the
// chunk the caller holds, at most `depth` prepared chunks wait (one by
// default, so a node file holds two chunks at a time). `prepare` gives none
// at the end; its calls never overlap.
template <class Chunk>
class ChunkAhead {
 public:
  // A depth of 0 is raised to 1, or the worker would wait forever for room. `prepare` runs on the
  // worker, so whatever it captures by reference must outlive this object and must not be changed
  // by the caller meanwhile.
  explicit ChunkAhead(std::function<std::optional<Chunk>()> prepare, size_t depth = 1)
      : prepare_(std::move(prepare)), depth_(std::max<size_t>(1, depth)), worker_([this] { run(); }) {}
  // The worker holds `this`, so the object must stay where it was built.
  ChunkAhead(const ChunkAhead&) = delete;
  ChunkAhead& operator=(const ChunkAhead&) = delete;
  // Lets the caller leave its loop early, for instance after an error. The flag is set under the
  // lock so that the worker cannot miss it between testing and sleeping. A prepare() call under
  // way is finished first, and join() waits for it.
  ~ChunkAhead() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }
  // Blocks until a chunk or the end is there; called by the consuming thread.
  std::optional<Chunk> next() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !ready_.empty() || done_; });
    // Chunks prepared before a failure are handed out first; only then is the worker's exception
    // thrown, and once. Later calls return none.
    if (ready_.empty()) {
      if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
      return std::nullopt;
    }
    std::optional<Chunk> out = std::move(ready_.front());
    ready_.pop_front();
    // Taking a chunk makes room, for which the worker may be waiting.
    changed_.notify_all();
    return out;
  }

 private:
  void run() {
    while (true) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Room is checked before a chunk is prepared rather than after, so the one in the making
        // counts towards the depth.
        changed_.wait(lock, [&] { return ready_.size() < depth_ || stop_; });
        if (stop_) return;
      }
      std::optional<Chunk> chunk;
      std::exception_ptr failure;
      try {
        // Runs without the lock, so that next() can hand out waiting chunks during a long read.
        chunk = prepare_();
      } catch (...) {
        // An exception leaving a thread function would terminate the process, so it is carried
        // over to next().
        failure = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      // Both the end of the input and an exception leave `chunk` empty; failure_ is null for a
      // plain end.
      if (!chunk) {
        failure_ = failure;
        done_ = true;
        changed_.notify_all();
        return;
      }
      ready_.push_back(std::move(*chunk));
      changed_.notify_all();
    }
  }

  std::function<std::optional<Chunk>()> prepare_;
  const size_t depth_;
  std::mutex mutex_;
  // One condition serves both directions, room for the worker and chunks for the caller, hence
  // notify_all throughout. The mutex guards ready_, done_, stop_ and failure_.
  std::condition_variable changed_;
  std::deque<Chunk> ready_;
  bool done_ = false, stop_ = false;
  std::exception_ptr failure_;
  std::thread worker_;  // last: it starts once the rest is in place
};

// The text of a chunk's cells with a separator each: about the bytes its
// records take in the file.
size_t table_text_bytes(const CsvTable& t) {
  // A record with the cells "ab" and "c" counts 2 + 1 + 1 + 1 = 5 bytes, just what "ab,c" and its
  // line end take. Quotes in the file are not counted.
  size_t bytes = 0;
  for (size_t r = 0; r < t.row_count(); ++r)
    for (size_t c = 0; c < t.width(); ++c) bytes += t.cell(r, c).size + 1;
  return bytes;
}

// One chunk of a streamed node file, read, filtered and typed.
struct NodeChunk {
  // When set, the rest of the file is given up.
  std::optional<std::string> error;
  std::vector<std::string> missing;  // filter columns the file lacks
  std::optional<DataFrame> frame;    // none when the filter kept no row
  // Counted before the filter, like text_bytes, so that the two together give the bytes per record
  // of the file.
  size_t rows_read = 0;
  size_t text_bytes = 0;
};

// Small files are prepared in parallel and then added in the order of `specs`; the streamed files
// follow one at a time. Only the calling thread writes to the graph and the report.
Expected<void, std::string> load_node_specs(BuildState& st, const std::vector<CollectedSpec>& specs) {
  BuildReport& report = st.report;
  std::vector<const CollectedSpec*> streamed, prepared;
  for (const CollectedSpec& s : specs) (should_stream_spec(s, st.root) ? streamed : prepared).push_back(&s);

  auto t0 = Clock::now();
  std::vector<PrepOutcome> outcomes(prepared.size());
  // Each task writes only its own slot of `outcomes`, so no lock is needed, and the order of the
  // results does not depend on timing.
  tbb::parallel_for(size_t{0}, prepared.size(),
                    [&](size_t i) { outcomes[i] = prepare_node_spec(*prepared[i], st.root, st.cache); });
  const uint64_t prep_ms = ms_since(t0);
  auto serial_start = Clock::now();
  double add_ms = 0, ts_ms = 0;

  for (PrepOutcome& o : outcomes) {
    if (o.kind == PrepOutcome::NothingToLoad) continue;
    // A file that cannot be prepared is reported and the others go on, whereas a failure to add
    // its nodes below ends the build.
    if (o.kind == PrepOutcome::Failed) {
      report.errors.push_back(o.message);
      continue;
    }
    PreparedNodeSpec& p = *o.prepared;
    for (std::string& w : p.warnings) report.warnings.push_back(std::move(w));
    auto t = Clock::now();
    auto r = add_nodes_from_rows(st.graph, p.frame, p.type_name, p.pk_column, opt_view(p.title_column), std::nullopt);
    add_ms += static_cast<double>(ms_since(t));
    if (!r) return unexpected("add_nodes '" + p.type_name + "': " + r.error());
    // Added up rather than set, because the same type name can come from several specs, such as a
    // sub-node type under two parents.
    report.nodes_by_type[p.type_name] += r->nodes_created + r->nodes_updated;
    note_id_kind(st, p.type_name, p.frame, p.pk_column);
    if (p.spatial) st.graph.spatial_configs.insert_or_assign(p.type_name, *p.spatial);
    if (p.timeseries) {
      auto tt = Clock::now();
      auto ts = load_timeseries(st.graph, p.type_name, p.pk_column, *p.timeseries, report.warnings);
      ts_ms += static_cast<double>(ms_since(tt));
      if (!ts) return unexpected(ts.error());
    }
  }

  auto stream_start = Clock::now();
  double stream_wait_ms = 0, stream_add_ms = 0;
  const size_t chunk = blueprint_node_chunk_size();
  for (const CollectedSpec* cs : streamed) {
    const NodeSpec& spec = cs->spec;
    if (!spec.csv) continue;
    const fs::Path path = st.root / *spec.csv;
    auto reader = csv_open_streaming(path, chunk);
    if (!reader) {
      report.errors.push_back("[" + cs->type_name + "] " + reader.error());
      continue;
    }
    const std::string id = id_column(spec, cs->type_name);
    const std::string title = title_column(spec, cs->type_name);
    const bool auto_id = spec.pk && *spec.pk == "auto";
    ColumnTypes types = declared_types(spec.properties);
    // Runs on over all chunks, counting the rows left after the filter. If the first chunk keeps
    // 200000 rows, the second starts at id 200001.
    uint64_t counter = 1;
    // One chunk read, filtered and typed: none at the end of the file.
    auto prepare = [&]() -> std::optional<NodeChunk> {
      // Three results are possible: none at the end of the file, an error, or a table that this
      // chunk owns and may change.
      auto next = reader->next();
      if (!next) return std::nullopt;
      NodeChunk out;
      if (!*next) {
        out.error = "[" + cs->type_name + "] " + next->error();
        return out;
      }
      CsvTable& t = **next;
      out.text_bytes = table_text_bytes(t);
      out.rows_read = t.row_count();
      if (!spec.filter.empty()) {
        out.missing = apply_filter(t, spec.filter);
        // The chunk is returned without a frame rather than as none, since none would be taken for
        // the end of the file.
        if (t.row_count() == 0) return out;
      }
      if (auto_id) {
        append_auto_ids(t, id, counter);
        counter += t.row_count();
      }
      std::vector<std::string> columns = select_streaming_columns(t.headers, spec, cs->type_name, {});
      auto frame = csv_to_columns(t, columns, types, {id});
      if (!frame) {
        out.error = "[" + cs->type_name + "] " + frame.error();
        return out;
      }
      out.frame = std::move(*frame);
      return out;
    };
    // Once the id column's kind is settled (declared, or taken from the
    // first typed chunk) chunks no longer depend on each other: the next
    // one is read and typed on a thread of its own while this one is added.
    std::optional<ChunkAhead<NodeChunk>> ahead;
    bool first = true;
    size_t expected_rows = 0, frames = 0;
    for (;;) {
      auto wait_start = Clock::now();
      // Until the id kind is settled, chunks are prepared here on the calling thread; after that
      // they come from the worker.
      std::optional<NodeChunk> c = ahead ? ahead->next() : prepare();
      stream_wait_ms += static_cast<double>(ms_since(wait_start));
      if (!c) break;
      if (c->error) {
        report.errors.push_back(std::move(*c->error));
        // What earlier chunks have added stays in the graph.
        break;
      }
      if (first) {
        for (const std::string& m : c->missing) report.warnings.push_back(missing_filter_column_warning(cs->type_name, m));
        // The whole file's rows, from the first chunk's bytes per row: the
        // graph's node arrays are sized once rather than doubling (and
        // copying every record) as chunks arrive.
        if (c->rows_read > 0 && c->text_bytes > 0) {
          struct stat sb{};
          if (::stat(path.c_str(), &sb) == 0 && sb.st_size > 0) {
            // With 25000000 bytes of text in 250000 rows a record takes 100 bytes, so a file of
            // 1000000000 bytes gives 10000000 rows, and 10200000 with the 2 percent added as a
            // margin. Rows the filter drops are counted as well.
            const double per_row = static_cast<double>(c->text_bytes) / static_cast<double>(c->rows_read);
            const size_t expected = static_cast<size_t>(static_cast<double>(sb.st_size) / per_row * 1.02);
            st.graph.graph.reserve_nodes(expected);
            expected_rows = expected;
          }
        }
        first = false;
      }
      if (!c->frame) continue;
      DataFrame& frame = *c->frame;
      // Later chunks read the id column as the first chunk typed it.
      if (!types.contains(id))
        if (const DataFrame::Column* col = frame.column(id)) {
          // Indexed by the number of the FrameColumnType, so the order must follow that enum.
          // Fixing the kind matters when a first chunk has ids like "A1" and a later one only
          // digits: both are then read as strings and not as two kinds.
          static const char* const kNames[] = {"int", "int", "float", "string", "bool", "date", "typed"};
          types.insert_or_assign(id, kNames[static_cast<size_t>(col->type)]);
        }
      // From here on the worker reads `types`, so it must not change any more; the test above
      // holds it still, as the id is now in it. `ahead` is declared after all that `prepare`
      // refers to, so it is destroyed, and its thread joined, before them.
      if (!ahead && types.contains(id)) ahead.emplace(prepare);
      // Counts only chunks that gave a frame, since a chunk emptied by the filter adds no nodes to
      // index.
      if (++frames == 2 && expected_rows > 0) {
        // The second chunk's load builds the type's id index from the first
        // chunk's nodes; built here, it is given room for the whole file.
        st.graph.build_id_index_for_type(cs->type_name);
        if (std::optional<IdIndex> index = st.graph.id_indices.remove(cs->type_name)) {
          // Asks only for the entries still to come: with 10200000 expected and 250000 present,
          // 9950000. The test guards the unsigned subtraction, which would wrap when the estimate
          // was too low.
          index->reserve(expected_rows > index->size() ? expected_rows - index->size() : 0);
          st.graph.id_indices.set_type(cs->type_name, std::move(*index));
        }
      }
      auto add_start = Clock::now();
      auto r = add_nodes_from_rows(st.graph, frame, cs->type_name, id,
                                   title != id ? std::optional<std::string_view>(title) : std::nullopt, std::nullopt);
      stream_add_ms += static_cast<double>(ms_since(add_start));
      if (!r) {
        report.errors.push_back("add_nodes '" + cs->type_name + "': " + r.error());
        break;
      }
      report.nodes_by_type[cs->type_name] += r->nodes_created + r->nodes_updated;
      note_id_kind(st, cs->type_name, frame, id);
    }
  }
  const uint64_t stream_ms = ms_since(stream_start);
  if (st.profile)
    std::fprintf(stderr,
                 "    parallel prep: %llu ms | serial add_nodes: %llu ms | timeseries: %llu ms | streaming (%zu specs): "
                 "%llu ms (waiting for chunks %.0f ms, add_nodes %.0f ms) | serial total: %llu ms\n",
                 (unsigned long long)prep_ms, (unsigned long long)add_ms, (unsigned long long)ts_ms, streamed.size(),
                 (unsigned long long)stream_ms, stream_wait_ms, stream_add_ms, (unsigned long long)ms_since(serial_start));
  return {};
}

// ---- manual nodes ----

Expected<void, std::string> load_manual_nodes(BuildState& st, const std::vector<CollectedSpec>& top,
                                              const std::vector<CollectedSpec>& all) {
  // A manual type has no file of its own. Its nodes are made from the distinct values in the
  // foreign key columns that point to it.
  for (const CollectedSpec& m : top) {
    if (!m.manual) continue;
    // `ids` keeps the order of first appearance and `seen` only tells repeats apart, so the nodes
    // come out in the same order on every run; the order of the hash set would not give that.
    std::vector<std::string> ids;
    absl::flat_hash_set<std::string> seen;
    auto collect = [&](const CsvTable& table, const std::string& fk) {
      auto col = table.find(fk);
      if (!col) return;
      for (size_t r = 0; r < table.row_count(); ++r) {
        if (table.is_null(r, *col)) continue;
        // " Oslo " and "Oslo" become one node. The edge phase trims its cells for manual types
        // too, or such rows would not find their node.
        std::string_view v = trim_ws(table.text(r, *col));
        if (!v.empty() && seen.insert(std::string(v)).second) ids.emplace_back(v);
      }
    };
    for (const CollectedSpec& src : all) {
      if (!src.spec.csv) continue;
      std::vector<std::string> fks;
      for (const auto& e : src.spec.connections.fk_edges)
        if (e.value.target == m.type_name) fks.push_back(e.value.fk);
      if (fks.empty()) continue;
      if (should_stream_spec(src, st.root)) {
        // A large file is read chunk by chunk here too, never whole.
        auto reader = csv_open_streaming(st.root / *src.spec.csv, blueprint_node_chunk_size());
        // Passed over without a message, because the node phase opens the same file again and
        // reports it.
        if (!reader) continue;
        while (auto next = reader->next()) {
          if (!*next) break;
          for (const std::string& fk : fks) collect(**next, fk);
        }
        continue;
      }
      auto t = read_spec_csv(st.cache, st.root, *src.spec.csv);
      if (!t) continue;
      for (const std::string& fk : fks) collect(**t, fk);
    }
    // Recorded even when no id was found, so that edge columns towards the type are still read as
    // trimmed text.
    st.manual_types.insert(m.type_name);
    st.id_kinds.insert_or_assign(m.type_name, FrameColumnType::String);
    if (ids.empty()) continue;
    const std::string pk = m.spec.pk ? *m.spec.pk : "name";
    ColumnData::StringCells cells(ids.begin(), ids.end());
    DataFrame frame;
    if (auto r = frame.add_column(pk, FrameColumnType::String, ColumnData(cells)); !r)
      return unexpected("manual nodes: " + r.error());
    std::optional<std::string_view> title;
    // A title under another name gets the same text as the id. When both names are equal, the
    // column is already there and must not be added again.
    if (m.spec.title && *m.spec.title != pk) {
      if (auto r = frame.add_column(*m.spec.title, FrameColumnType::String, ColumnData(std::move(cells))); !r)
        return unexpected("manual nodes: " + r.error());
      title = *m.spec.title;
    }
    auto r = add_nodes_from_rows(st.graph, frame, m.type_name, pk, title, std::nullopt);
    if (!r) return unexpected("manual nodes '" + m.type_name + "': " + r.error());
    st.report.nodes_by_type[m.type_name] = r->nodes_created + r->nodes_updated;
  }
  return {};
}

// ---- edge tables ----

struct EdgeDef {
  // `fk` is the column of the source type's own table that holds the target's id.
  std::string name, target, fk;
};

// A parent link counts as one more edge: the parent "Company" gives "OF_COMPANY". An fk edge
// declared under that name takes its place, so the same connection is not loaded twice.
std::vector<EdgeDef> edge_list(const CollectedSpec& cs) {
  std::vector<EdgeDef> out;
  for (const auto& e : cs.spec.connections.fk_edges) out.push_back({e.key, e.value.target, e.value.fk});
  if (cs.spec.parent && cs.spec.parent_fk) {
    std::string name = "OF_" + unicode_upper(*cs.spec.parent);
    if (!cs.spec.connections.fk_edges.contains(name)) out.push_back({name, *cs.spec.parent, *cs.spec.parent_fk});
  }
  return out;
}

// How the ids of one endpoint column are read: as the kind of the loaded
// endpoint type's ids, trimmed for manual types (whose ids are trimmed).
struct IdReading {
  std::optional<FrameColumnType> kind;  // none: decide from the values
  bool trim = false;
};

// Gives a kind only for types that are already loaded, so it must be called after the node phases.
IdReading id_reading(const BuildState& st, const std::string& type) {
  IdReading r;
  if (auto it = st.id_kinds.find(type); it != st.id_kinds.end()) r.kind = it->second;
  r.trim = st.manual_types.contains(type);
  return r;
}

// An endpoint column without a loaded type to follow: Int64 only when every
// present value is a canonical decimal integer, so "007" never meets 7.
FrameColumnType infer_id_kind(const std::vector<std::optional<std::string_view>>& values) {
  bool any = false;
  for (const auto& v : values) {
    // Missing and empty cells say nothing about the kind and are passed over: "12", "", "7" is an
    // integer column.
    if (!v || v->empty()) continue;
    if (!is_canonical_int(*v)) return FrameColumnType::String;
    any = true;
  }
  return any ? FrameColumnType::Int64 : FrameColumnType::String;
}

// Gives exactly one cell per value in the same order, empty ones included, so that the columns of
// a frame stay aligned.
ColumnData id_cells(const std::vector<std::optional<std::string_view>>& values, const IdReading& how) {
  FrameColumnType kind = how.kind ? *how.kind : infer_id_kind(values);
  const size_t n = values.size();
  if (kind == FrameColumnType::Values) {
    // The endpoint type's ids are typed texts: so are these.
    ColumnData::ValueCells out(n);
    for (size_t i = 0; i < n; ++i) {
      if (!values[i] || values[i]->empty()) continue;
      std::optional<Value> v = parse_typed_text(*values[i]);
      // A text that does not parse as a typed value is kept as a string, so the row still carries
      // an id.
      out[i] = v ? std::move(*v) : Value::string(std::string(*values[i]));
    }
    return ColumnData(std::move(out));
  }
  // Unique ids are first parsed as plain integers; narrow_to_unique_ids then works on the finished
  // column.
  if (kind == FrameColumnType::UniqueId) kind = FrameColumnType::Int64;
  if (kind == FrameColumnType::Int64 || kind == FrameColumnType::Float64) {
    ColumnData::Int64Cells ints;
    ColumnData::Float64Cells floats;
    (kind == FrameColumnType::Int64) ? ints.resize(n) : floats.resize(n);
    for (size_t i = 0; i < n; ++i) {
      if (!values[i]) continue;
      std::string_view t = trim_ws(*values[i]);
      if (t.empty()) continue;
      if (kind == FrameColumnType::Int64) ints[i] = parse_int_cell(t);
      else floats[i] = parse_f64(t);
    }
    if (kind == FrameColumnType::Float64) return ColumnData(std::move(floats));
    ColumnData column(std::move(ints));
    narrow_to_unique_ids(column);
    return column;
  }
  ColumnData::StringCells out(n);
  for (size_t i = 0; i < n; ++i) {
    if (!values[i]) continue;
    // For types loaded from a file, spaces are part of a text id and are kept. The emptiness test
    // follows the trimming, so a blank cell of a manual type stays null.
    std::string_view t = how.trim ? trim_ws(*values[i]) : *values[i];
    if (!t.empty()) out[i].emplace(t);
  }
  return ColumnData(std::move(out));
}

Expected<void, std::string> add_id_column(DataFrame& frame, const std::string& name,
                                          const std::vector<std::optional<std::string_view>>& values,
                                          const IdReading& how) {
  ColumnData data = id_cells(values, how);
  // Asked from the finished data and not from `how`, since id_cells may have inferred or narrowed
  // the kind.
  FrameColumnType kind = data.type();
  return frame.add_column(name, kind, std::move(data));
}

// Loads one edge table; returns the rows it offered (0 on failure, which
// goes to the report).
uint64_t load_edge_table(DirGraph& graph, const DataFrame& frame, const std::string& connection_type,
                         const std::string& source_type, const std::string& source_id_column,
                         const std::string& target_type, const std::string& target_id_column, BuildReport& report) {
  auto r = add_connections_from_rows(graph, frame, connection_type, source_type, source_id_column, target_type,
                                     target_id_column, std::nullopt, std::nullopt, std::nullopt);
  if (!r) {
    report.errors.push_back("[" + source_type + "] edge " + connection_type + ": " + r.error());
    return 0;
  }
  if (r->connections_skipped > 0) {
    // The load gives its reasons as a list; they are joined with "; " so that each edge table
    // makes one warning.
    std::string reasons;
    for (const std::string& e : r->errors) {
      if (!reasons.empty()) reasons += "; ";
      reasons += e;
    }
    report.warnings.push_back("[" + source_type + "] -[" + connection_type + "]-> " + target_type + ": " +
                              std::to_string(r->connections_skipped) + " skipped (" + reasons + ")");
  }
  if (r->stubs_vivified > 0)
    report.warnings.push_back("[" + source_type + "] -[" + connection_type + "]-> " + target_type + ": " +
                              std::to_string(r->stubs_vivified) + " stub node(s) vivified for missing endpoints");
  // Counts all rows of the frame, the skipped ones too, so edges_by_type can be higher than the
  // number of connections made.
  return frame.row_count();
}

// The frame holds two columns: the source's id and `target_id_column`.
struct PreparedFkEdge {
  std::string connection_type, target_type, target_id_column;
  DataFrame frame;
};

// Made on a pool thread, so its messages are kept here until the serial loop moves them into the
// report.
struct FkPrep {
  std::string pk_column;
  std::vector<PreparedFkEdge> edges;
  std::vector<std::string> messages;
};

// The edge frames of one table (a whole file or one chunk). `once` keeps the
// column messages to one per edge across the chunks of a file.
void edge_frames(const BuildState& st, const CollectedSpec& cs, const CsvTable& t, const std::string& id,
                 const std::vector<EdgeDef>& edges, std::vector<PreparedFkEdge>& out,
                 std::vector<std::string>& messages, absl::flat_hash_set<std::string>* once) {
  // With `once` null each message is kept. For a streamed file the key lets a missing column be
  // reported for the first chunk alone.
  auto note = [&](const std::string& key, std::string m) {
    if (!once || once->insert(key).second) messages.push_back(std::move(m));
  };
  const IdReading source_reading = id_reading(st, cs.type_name);
  for (const EdgeDef& e : edges) {
    auto fk_col = t.find(e.fk);
    if (!fk_col) {
      note("fk:" + e.name, "[" + cs.type_name + "] FK column '" + e.fk + "' not found for edge " + e.name);
      continue;
    }
    auto pk_col = t.find(id);
    if (!pk_col) {
      note("pk:" + e.name, "[" + cs.type_name + "] pk column '" + id + "' not found for edge " + e.name);
      continue;
    }
    // A column that is both id and foreign key would appear twice under one name in the frame.
    // With the id "code" the target column is called "_target_code".
    std::string target_col = e.fk == id ? "_target_" + e.fk : e.fk;
    std::vector<std::optional<std::string_view>> sources, targets;
    for (size_t r = 0; r < t.row_count(); ++r) {
      // A row without a foreign key has no edge and is left out of both columns. A missing source
      // id is kept as a null cell instead, so both columns stay equally long.
      if (t.is_null(r, *fk_col)) continue;
      targets.emplace_back(t.text(r, *fk_col));
      if (t.is_null(r, *pk_col)) sources.emplace_back(std::nullopt);
      else sources.emplace_back(t.text(r, *pk_col));
    }
    if (targets.empty()) continue;
    DataFrame frame;
    if (!add_id_column(frame, id, sources, source_reading) ||
        !add_id_column(frame, target_col, targets, id_reading(st, e.target))) {
      messages.push_back("[" + cs.type_name + "] failed to build edge DataFrame for " + e.name);
      continue;
    }
    out.push_back(PreparedFkEdge{e.name, e.target, target_col, std::move(frame)});
  }
}

// Runs on pool threads and only reads `st`. The table is brought to the state it had when its
// nodes were made, and the edge frames are taken from that.
std::optional<FkPrep> prepare_fk_edges(const BuildState& st, const CollectedSpec& cs, CsvTableCache& cache) {
  std::vector<EdgeDef> edges = edge_list(cs);
  if (edges.empty() || !cs.spec.csv) return std::nullopt;
  auto shared = read_spec_csv(cache, st.root, *cs.spec.csv);
  // No message here: the node phase has already reported that this file does not read.
  if (!shared) return std::nullopt;
  WorkTable t(std::move(*shared));
  filter_table(t, cs.spec.filter, nullptr);
  if (cs.spec.timeseries) {
    CsvTable probe = t.get();
    if (drop_zero_level_rows(*cs.spec.timeseries, probe)) t.mut() = std::move(probe);
  }
  FkPrep out;
  out.pk_column = id_column(cs.spec, cs.type_name);
  // Must give the numbers prepare_node_spec gave, so it comes after the same removals and starts
  // from 1 as well.
  if (cs.spec.pk && *cs.spec.pk == "auto") append_auto_ids(t.mut(), out.pk_column, 1);
  edge_frames(st, cs, t.get(), out.pk_column, edges, out.edges, out.messages, nullptr);
  return out;
}

// Typed edge rows gathered over several chunks. The endpoint id indexes
// stay on the graph from one load to the next, but each load still checks
// its rows for repeated pairs with a pass over an array as long as the
// graph's node count; gathering chunks until they hold about as many rows
// as the graph has nodes keeps that pass from dominating large files (and
// gives the load's bulk path large batches), while only one chunk of CSV
// text is ever held.
class EdgeRowBatch {
 public:
  // All columns have the same length, so the first one stands for the batch.
  size_t rows() const { return columns_.empty() ? 0 : columns_.front().data.size(); }

  // Whether `frame` has the batch's columns (names and types, in order).
  bool fits(const DataFrame& frame) const {
    if (columns_.empty()) return true;
    if (frame.column_count() != columns_.size()) return false;
    for (size_t i = 0; i < columns_.size(); ++i)
      if (frame.column(i).name != columns_[i].name || frame.column(i).type != columns_[i].type) return false;
    return true;
  }

  // The caller must have checked fits() and flushed if it failed: std::get throws when a column's
  // cell type differs from the batch's. Columns are matched by position. The first frame's columns
  // are copied whole and set names and types for the rest.
  void append(const DataFrame& frame) {
    if (columns_.empty()) {
      for (const DataFrame::Column& c : frame.columns()) columns_.push_back(c);
      return;
    }
    for (size_t i = 0; i < columns_.size(); ++i)
      std::visit(
          [&](auto& into) {
            using Cells = std::decay_t<decltype(into)>;
            const Cells& from = std::get<Cells>(frame.column(i).data.storage());
            into.insert(into.end(), from.begin(), from.end());
          },
          columns_[i].data.storage());
  }

  // Moves the columns out and leaves the batch empty, so the next frame may bring other types.
  DataFrame take() {
    DataFrame out;
    for (DataFrame::Column& c : columns_) (void)out.add_column(std::move(c.name), c.type, std::move(c.data));
    columns_.clear();
    return out;
  }

 private:
  std::vector<DataFrame::Column> columns_;
};

void load_fk_edges(BuildState& st, const std::vector<CollectedSpec>& all) {
  std::vector<const CollectedSpec*> streamed, prepared;
  for (const CollectedSpec& s : all) (should_stream_spec(s, st.root) ? streamed : prepared).push_back(&s);
  auto t0 = Clock::now();
  std::vector<std::optional<FkPrep>> preps(prepared.size());
  // The tasks read the id kinds and manual types, which no one changes in this phase. The edges
  // are loaded afterwards in spec order, so neither graph nor report depends on thread timing.
  tbb::parallel_for(size_t{0}, prepared.size(),
                    [&](size_t i) { preps[i] = prepare_fk_edges(st, *prepared[i], st.cache); });
  const uint64_t prep_ms = ms_since(t0);
  auto serial_start = Clock::now();
  uint64_t connect_ms = 0;
  for (size_t i = 0; i < prepared.size(); ++i) {
    if (!preps[i]) continue;
    for (std::string& m : preps[i]->messages) st.report.errors.push_back(std::move(m));
    for (const PreparedFkEdge& e : preps[i]->edges) {
      auto t = Clock::now();
      uint64_t n = load_edge_table(st.graph, e.frame, e.connection_type, prepared[i]->type_name, preps[i]->pk_column,
                                   e.target_type, e.target_id_column, st.report);
      connect_ms += ms_since(t);
      st.report.edges_by_type[e.connection_type] += n;
    }
  }
  auto stream_start = Clock::now();
  const size_t chunk = blueprint_node_chunk_size();
  for (const CollectedSpec* cs : streamed) {
    std::vector<EdgeDef> edges = edge_list(*cs);
    if (edges.empty() || !cs->spec.csv) continue;
    auto reader = csv_open_streaming(st.root / *cs->spec.csv, chunk);
    if (!reader) {
      st.report.errors.push_back("[" + cs->type_name + "] " + reader.error());
      continue;
    }
    const std::string id = id_column(cs->spec, cs->type_name);
    const bool auto_id = cs->spec.pk && *cs->spec.pk == "auto";
    // Starts at 1 and counts the filtered rows just as the streamed node load does, so that
    // generated ids match the nodes' ids.
    uint64_t counter = 1;
    absl::flat_hash_set<std::string> once;
    // Per edge, chunks gathered as the junction phase does.
    struct Pending {
      std::string name, target_type, target_id_column;
      EdgeRowBatch batch;
    };
    // An ordered map, so that the final flushes go by edge name and not in an order that can vary.
    std::map<std::string, Pending> pending;
    for (const EdgeDef& e : edges) pending[e.name].name = e.name;
    // With chunks of 250000 rows and 3000000 nodes, a load waits for 3000000 rows; in a small
    // graph one full chunk is enough. Taken once per file, so nodes added by the loads do not move
    // the limit.
    const size_t batch_rows = std::max<size_t>(chunk, st.graph.graph.node_count());
    auto flush = [&](Pending& p) {
      if (p.batch.rows() == 0) return;
      DataFrame rows = p.batch.take();
      st.report.edges_by_type[p.name] +=
          load_edge_table(st.graph, rows, p.name, cs->type_name, id, p.target_type, p.target_id_column, st.report);
    };
    while (auto next = reader->next()) {
      if (!*next) {
        st.report.errors.push_back("[" + cs->type_name + "] " + next->error());
        // Only the reading stops; the rows gathered so far are still loaded by the flushes after
        // the loop.
        break;
      }
      CsvTable& t = **next;
      if (!cs->spec.filter.empty()) {
        // The returned list of missing columns is dropped, because the node phase has warned about
        // them.
        apply_filter(t, cs->spec.filter);
        if (t.row_count() == 0) continue;
      }
      if (auto_id) {
        append_auto_ids(t, id, counter);
        counter += t.row_count();
      }
      std::vector<PreparedFkEdge> frames;
      edge_frames(st, *cs, t, id, edges, frames, st.report.errors, &once);
      for (const PreparedFkEdge& e : frames) {
        Pending& p = pending[e.connection_type];
        // The kind of an id column can differ between chunks, for instance when one has its kind
        // inferred as integer and the next as string. The gathered rows are then loaded first,
        // since a batch holds one type per column.
        if (!p.batch.fits(e.frame)) flush(p);
        p.target_type = e.target_type;
        p.target_id_column = e.target_id_column;
        p.batch.append(e.frame);
        if (p.batch.rows() >= batch_rows) flush(p);
      }
    }
    for (auto& [_, p] : pending) flush(p);
  }
  if (st.profile)
    std::fprintf(stderr, "    fk parallel prep: %llu ms | serial connect: %llu ms | streaming (%zu specs): %llu ms | serial total: %llu ms\n",
                 (unsigned long long)prep_ms, (unsigned long long)connect_ms, streamed.size(),
                 (unsigned long long)ms_since(stream_start), (unsigned long long)ms_since(serial_start));
}

// At the default of 100000 rows a chunk, up to 1600000 rows can wait. They wait as typed frames,
// not as CSV text.
constexpr size_t kJunctionChunksAhead = 16;

// One chunk of a junction file as an edge frame: `fatal` ends the file's
// load, `message` is reported for the chunk alone, no frame skips it.
struct JunctionChunk {
  std::optional<std::string> fatal, message;
  std::optional<DataFrame> frame;
};

void load_junction_edges(BuildState& st, const std::vector<CollectedSpec>& all) {
  const size_t chunk = blueprint_junction_chunk_size();
  auto t0 = Clock::now();
  for (const CollectedSpec& cs : all) {
    for (const auto& entry : cs.spec.connections.junction_edges) {
      const JunctionEdge& j = entry.value;
      // A key of its own lets one source type declare a connection type
      // towards several target types.
      const std::string& name = j.connection_type ? *j.connection_type : entry.key;
      std::vector<std::string> props;
      // The two id columns are added to the frame separately as endpoints, so they are left out
      // here, as are repeated names: a frame takes a column name once.
      for (const std::string& p : j.properties)
        if (p != j.source_fk && p != j.target_fk && std::find(props.begin(), props.end(), p) == props.end())
          props.push_back(p);
      ColumnTypes types = declared_types(j.property_types);
      auto reader = csv_open_streaming(st.root / j.csv, chunk);
      if (!reader) {
        st.report.errors.push_back("junction " + name + ": " + reader.error());
        continue;
      }
      // Looked up before the worker starts, which then needs only these two values and not the
      // shared state.
      const IdReading source_reading = id_reading(st, cs.type_name);
      const IdReading target_reading = id_reading(st, j.target);
      EdgeRowBatch batch;
      const size_t batch_rows = std::max<size_t>(chunk, st.graph.graph.node_count());
      auto flush = [&] {
        if (batch.rows() == 0) return;
        DataFrame rows = batch.take();
        st.report.edges_by_type[name] +=
            load_edge_table(st.graph, rows, name, cs.type_name, j.source_fk, j.target, j.target_fk, st.report);
      };
      // One chunk's edge frame, built on a thread of its own while the
      // chunk before it is gathered or loaded.
      auto prepare = [&]() -> std::optional<JunctionChunk> {
        auto next = reader->next();
        if (!next) return std::nullopt;
        JunctionChunk out;
        if (!*next) {
          out.fatal = "junction " + name + ": " + next->error();
          return out;
        }
        const CsvTable& t = **next;
        DataFrame frame;
        bool any = false, bad = false;
        auto add_ids = [&](const std::string& column, const IdReading& how) {
          auto col = t.find(column);
          // Nothing is added twice when both keys name the same column.
          if (!col || frame.column(column)) return;
          // Every row keeps its place here, with null for a missing id, because the property
          // columns added later are matched to the ids by row.
          std::vector<std::optional<std::string_view>> values(t.row_count());
          for (size_t r = 0; r < values.size(); ++r)
            if (!t.is_null(r, *col)) values[r] = t.text(r, *col);
          if (!add_id_column(frame, column, values, how)) bad = true;
          any = true;
        };
        // Without either id column no row of the file can become a
        // connection: the file is reported, not skipped without a word.
        for (const std::string* column : {&j.source_fk, &j.target_fk}) {
          if (!t.find(*column)) {
            out.fatal = "junction " + name + ": " + (st.root / j.csv).string() + " has no column '" + *column +
                        "'; none of its connections is loaded";
            return out;
          }
        }
        add_ids(j.source_fk, source_reading);
        add_ids(j.target_fk, target_reading);
        std::vector<std::string> present;
        for (const std::string& p : props)
          if (t.find(p) && !frame.column(p)) present.push_back(p);
        if (!present.empty()) {
          auto typed = csv_to_columns(t, present, types);
          if (!typed) {
            // Concerns this chunk alone; the following ones are still loaded.
            out.message = "junction " + name + ": " + typed.error();
            return out;
          }
          for (const DataFrame::Column& c : typed->columns())
            if (!frame.add_column(c.name, c.type, c.data)) bad = true;
          any = true;
        }
        if (!any) return out;
        if (bad) {
          out.message = "junction " + name + ": add_column failed";
          return out;
        }
        out.frame = std::move(frame);
        return out;
      };
      // Junction rows are gathered into large loads anyway, so chunks are
      // prepared well ahead: a load's time would otherwise leave the reader
      // idle and the next chunks to be waited for one by one.
      ChunkAhead<JunctionChunk> ahead(prepare, kJunctionChunksAhead);
      // Leaving the loop early is fine: the destructor of `ahead` stops and joins the worker, and
      // as the last object declared it goes before the reader and the other things `prepare`
      // refers to.
      while (std::optional<JunctionChunk> c = ahead.next()) {
        if (c->fatal) {
          st.report.errors.push_back(std::move(*c->fatal));
          break;
        }
        if (c->message) {
          st.report.errors.push_back(std::move(*c->message));
          continue;
        }
        if (!c->frame) continue;
        DataFrame& frame = *c->frame;
        // Must come before append, which takes only frames of the batch's own column types.
        if (!batch.fits(frame)) flush();
        batch.append(frame);
        if (batch.rows() >= batch_rows) flush();
      }
      // Loads the remainder, also after a fatal chunk, so the rows read before it are not lost.
      flush();
    }
  }
  if (st.profile)
    std::fprintf(stderr, "    streaming junction edges total: %llu ms (chunk_size=%zu)\n",
                 (unsigned long long)ms_since(t0), chunk);
}

}  // namespace

// ---- public pieces ----

fs::Path input_root(const Settings& settings, const fs::Path& blueprint_dir) {
  // Without a setting, files are looked up beside the blueprint. An absolute path is taken as it
  // is, a relative one is joined: "data" under /srv/bp gives /srv/bp/data.
  if (!settings.input_root) return blueprint_dir;
  if (!settings.input_root->empty() && (*settings.input_root)[0] == '/') return fs::Path(*settings.input_root);
  return blueprint_dir / *settings.input_root;
}

// Manual types have no file, and the chunked path has no time series or spatial step, so these are
// ruled out whatever their size. Each phase asks again and must get the same answer for a file.
bool should_stream_spec(const CollectedSpec& cs, const fs::Path& root) {
  if (cs.manual || !cs.spec.csv || cs.spec.timeseries) return false;
  if (has_spatial_types(cs.spec)) return false;
  struct stat st{};
  // A missing file is sent to the ordinary path, where opening it yields the error for the report.
  if (::stat((root / *cs.spec.csv).c_str(), &st) != 0) return false;
  uint64_t mb = env_u64("OMBRIX_BLUEPRINT_STREAMING_THRESHOLD_MB").value_or(100);
  // The default of 100 gives 104857600 bytes. A value too large to multiply becomes the largest
  // number instead of wrapping to a small one, and 0 streams every file that is allowed to stream.
  uint64_t bytes = mb > std::numeric_limits<uint64_t>::max() / 1048576 ? std::numeric_limits<uint64_t>::max()
                                                                        : mb * 1048576;
  return static_cast<uint64_t>(st.st_size) >= bytes;
}

// Both chunk sizes are in rows and are read from the environment at each call.
size_t blueprint_node_chunk_size() { return chunk_size_from("OMBRIX_BLUEPRINT_NODE_CHUNK_SIZE", 250000); }
size_t blueprint_junction_chunk_size() { return chunk_size_from("OMBRIX_BLUEPRINT_JUNCTION_CHUNK_SIZE", 100000); }

// Hands out a shared pointer, so a table stays alive for its reader even if the entry is replaced.
std::shared_ptr<const CsvTable> CsvTableCache::find(const std::string& csv) const {
  std::lock_guard lock(mu_);
  auto it = tables_.find(csv);
  return it == tables_.end() ? nullptr : it->second;
}

// Two threads that miss at the same time may both parse the file and insert it; the later one
// takes the entry, and each keeps the table it has.
void CsvTableCache::insert(const std::string& csv, std::shared_ptr<const CsvTable> table) {
  std::lock_guard lock(mu_);
  tables_.insert_or_assign(csv, std::move(table));
}

// A file that does not open leaves no entry and no message. read_spec_csv then tries it again for
// the type that needs it, and there the error gets its type name.
void parse_in_parallel(const fs::Path& root, const std::vector<std::string>& csvs, CsvTableCache& cache) {
  tbb::parallel_for(size_t{0}, csvs.size(), [&](size_t i) {
    auto t = csv_open(root / csvs[i]);
    if (t) cache.insert(csvs[i], std::make_shared<const CsvTable>(std::move(*t)));
  });
}

// The key is the path as written in the blueprint, so "a.csv" and "./a.csv" are parsed and kept
// separately. Failures are not remembered.
Expected<std::shared_ptr<const CsvTable>, std::string> read_spec_csv(CsvTableCache& cache, const fs::Path& root,
                                                                     const std::string& csv) {
  if (auto hit = cache.find(csv)) return hit;
  auto t = csv_open(root / csv);
  if (!t) return unexpected(t.error());
  auto shared = std::make_shared<const CsvTable>(std::move(*t));
  cache.insert(csv, shared);
  return shared;
}

// The property rule decides first. The extra exclusions do not apply to the id and title columns,
// which the load needs even when a time series uses them.
bool keep_streamed_header(std::string_view header, const PropertyColumnRule& rule,
                          const std::vector<std::string>& extra_excluded, std::string_view id_column,
                          std::string_view title_column) {
  if (!rule.keeps(header)) return false;
  return header == id_column || header == title_column ||
         std::find(extra_excluded.begin(), extra_excluded.end(), header) == extra_excluded.end();
}

std::vector<std::string> select_streaming_columns(const std::vector<std::string>& headers, const NodeSpec& spec,
                                                  const std::string& type_name,
                                                  const std::vector<std::string>& extra_excluded) {
  PropertyColumnRule rule(spec, type_name);
  const std::string id = id_column(spec, type_name), title = title_column(spec, type_name);
  std::vector<std::string> out;
  // Of headers that repeat, the first one is kept; the order is that of the file. The views point
  // into `headers`, which does not change here.
  absl::flat_hash_set<std::string_view> seen;
  for (const std::string& h : headers)
    if (keep_streamed_header(h, rule, extra_excluded, id, title) && seen.insert(h).second) out.push_back(h);
  return out;
}

// On an error from the node phases the graph keeps what was loaded until then, and the caller gets
// the message instead of a report. Errors of the edge phases are only found in the report.
Expected<BuildReport, std::string> build_graph_from_blueprint(DirGraph& graph, Blueprint& blueprint,
                                                              const fs::Path& blueprint_dir) {
  OB_TRY(check_compute_list(blueprint));
  BuildState st(graph, input_root(blueprint.settings, blueprint_dir));
  // Runs before the specs are copied out of the blueprint and before file sizes are looked at, so
  // the phases below see whatever it changes.
  OB_TRY(run_compute_list(blueprint, st.root));
  st.profile = profiling();
  auto clock = Clock::now();
  // The arguments go to fprintf unchecked, so the casts at the calls must match the format.
  auto say = [&](const char* fmt, auto... args) {
    if (st.profile) std::fprintf(stderr, fmt, args...);
  };

  std::vector<CollectedSpec> top, sub;
  for (const auto& e : blueprint.nodes) {
    // A top-level type without a file is a manual one. Sub-node types are never marked manual, so
    // one without a file loads no nodes.
    top.push_back(CollectedSpec{e.key, e.value, std::nullopt, !e.value.csv.has_value()});
    for (const auto& s : e.value.sub_nodes) {
      sub.push_back(CollectedSpec{s.key, s.value, e.key, false});
      if (!s.value.sub_nodes.empty())
        st.report.warnings.push_back("[" + s.key + "] sub_nodes below a sub-node type are not loaded (" +
                                     std::to_string(s.value.sub_nodes.size()) + " type(s) ignored)");
    }
  }
  // Checked for all types before the first node is written, so this error leaves nothing half
  // loaded.
  for (const auto* list : {&top, &sub})
    for (const CollectedSpec& cs : *list)
      if (cs.spec.properties.contains(kProvisionalProperty))
        return unexpected("node type '" + cs.type_name + "': property '" + std::string(kProvisionalProperty) +
                          "' is reserved (auto-vivification marker)");
  say("  collect_specs: %llu ms (%zu core + %zu sub)\n", (unsigned long long)ms_since(clock), top.size(), sub.size());

  std::vector<std::string> csvs;
  for (const auto* list : {&top, &sub})
    for (const CollectedSpec& cs : *list)
      if (cs.spec.csv && !should_stream_spec(cs, st.root)) csvs.push_back(*cs.spec.csv);
  // Several types may share a file. unique() removes only neighbours, so the list is sorted first;
  // each file is then parsed by one task.
  std::sort(csvs.begin(), csvs.end());
  csvs.erase(std::unique(csvs.begin(), csvs.end()), csvs.end());
  auto t = Clock::now();
  parse_in_parallel(st.root, csvs, st.cache);
  say("  parse_in_parallel: %llu ms (%zu distinct files, streamed specs excluded)\n", (unsigned long long)ms_since(t),
      csvs.size());

  std::vector<CollectedSpec> all = top;
  all.insert(all.end(), sub.begin(), sub.end());
  t = Clock::now();
  OB_TRY(load_manual_nodes(st, top, all));
  say("  load_manual_nodes: %llu ms\n", (unsigned long long)ms_since(t));
  t = Clock::now();
  OB_TRY(load_node_specs(st, top));
  say("  load_core_nodes: %llu ms\n", (unsigned long long)ms_since(t));
  t = Clock::now();
  OB_TRY(load_node_specs(st, sub));
  say("  load_sub_nodes: %llu ms\n", (unsigned long long)ms_since(t));

  // Done after both node phases, and only for pairs whose types are both in the graph: a sub-node
  // type that loaded nothing gets no parent entry.
  for (const CollectedSpec& cs : sub)
    if (cs.parent && graph.has_node_type(cs.type_name) && graph.has_node_type(*cs.parent))
      graph.parent_types.insert_or_assign(cs.type_name, *cs.parent);

  t = Clock::now();
  load_fk_edges(st, all);
  say("  load_fk_edges: %llu ms\n", (unsigned long long)ms_since(t));
  t = Clock::now();
  load_junction_edges(st, all);
  say("  load_junction_edges: %llu ms\n", (unsigned long long)ms_since(t));
  // Has to stay behind the edge phases, since these are what add stub nodes for missing endpoints.
  if (blueprint.settings.auto_purge) {
    t = Clock::now();
    st.report.purged = purge_provisional(graph).nodes_removed;
    say("  purge_provisional: %llu ms (%llu purged)\n", (unsigned long long)ms_since(t),
        (unsigned long long)st.report.purged);
  }
  say("  TOTAL build: %llu ms\n", (unsigned long long)ms_since(clock));
  // The report is a member of a local object, so it would be copied without the explicit move.
  return std::move(st.report);
}

}  // namespace ombrix::blueprint
