#include "graph/mutation/subgraph_streaming.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "absl/container/flat_hash_set.h"
#include "graph/dir_graph.h"
#include "graph/io/disk_dir.h"
#include "graph/mutation/subgraph_streaming_writer.h"
#include "graph/storage/disk/graph.h"
#include "graph/storage/mapped/column_store.h"

namespace ombrix {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPrefix = "save_subset_streaming_disk: ";
constexpr uint64_t kProgressRows = 1'000'000;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string text_of(const GraphError& e) { return fs::error_text(e); }

std::string failure(std::string_view what, const std::string& why) {
  return std::string(kPrefix) + std::string(what) + why;
}

struct KeySet {
  bool all = true;
  absl::flat_hash_set<InternedKey> keys;
  explicit KeySet(const EdgeTypeFilter& f) {
    if (!f) return;
    all = false;
    keys.insert(f->begin(), f->end());
  }
  bool keeps(InternedKey k) const { return all || keys.contains(k); }
};

void set_bit(std::vector<uint64_t>& words, uint64_t bits, uint32_t i) {
  if (i < bits) words[i / 64] |= uint64_t(1) << (i % 64);
}

// Pass A over the edge records; `kept` sees each kept record in order and
// may stop the scan with an error.
template <class OnKept>
Result<EdgeScan> scan(const DiskGraph& g, const EdgeTypeFilter& filter, OnKept&& kept) {
  EdgeScan out;
  out.bit_count = g.node_bound();
  out.word_count = (out.bit_count + 63) / 64;
  out.words.assign(out.word_count, 0);
  const KeySet types(filter);
  const auto& records = *g.edge_endpoints;
  records.advise_sequential();
  const uint64_t end = std::min<uint64_t>(g.next_edge_idx, records.len());
  const DiskEdgeRecord* r = records.data();
  const Clock::time_point t0 = Clock::now();
  for (uint64_t e = 0; e < end; ++e) {
    const DiskEdgeRecord& rec = r[e];
    if (!rec.live() || !types.keeps(rec.connection_type)) continue;
    set_bit(out.words, out.bit_count, rec.source);
    set_bit(out.words, out.bit_count, rec.target);
    ++out.kept_edges;
    OB_TRY(kept(rec));
  }
  for (uint64_t w : out.words) out.kept_nodes += uint64_t(std::popcount(w));
  records.release_pages();
  out.scanned_edges = g.next_edge_idx;
  out.scan_seconds = seconds_since(t0);
  return out;
}

bool timing_on() {
  const char* v = std::getenv("OMBRIX_STREAMING_TIMING");
  return v && *v && std::string_view(v) != "0";
}

void phase_line(bool on, const char* label, double secs) {
  if (on) std::fprintf(stderr, "save_subset_streaming_disk: %s = %.3fs\n", label, secs);
}

// The id and title of a source row: the file-backed part answers for its
// rows, the in-memory columns for rows added after it.
std::optional<Value> source_id(const ColumnStore& st, uint32_t row) {
  if (const auto& m = st.mapped(); m && row < m->row_count()) return m->get_id(row);
  if (st.id_column()) return st.id_column()->get(row);
  return std::nullopt;
}

std::optional<Value> source_title(const ColumnStore& st, uint32_t row) {
  if (st.title_column()) {
    if (auto v = st.title_column()->get(row)) return v;
  }
  if (const auto& m = st.mapped(); m && row < m->row_count()) return m->get_title(row);
  return std::nullopt;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Column kinds of one type: properties as the node-type metadata records
// them, id and title as the source store keeps them.
TypeWriter::ColumnKinds column_kinds(const DirGraph& src, const std::string& type, const PropertySlots& layout,
                                     const ColumnStore* store) {
  TypeWriter::ColumnKinds k;
  const TypeNameMap* meta = src.get_node_type_metadata(type);
  const MappedColumnStore* file = store && store->mapped() ? &*store->mapped() : nullptr;
  for (InternedKey key : layout.keys()) {
    const std::string& name = src.interner.resolve(key);
    std::optional<std::string> kind;
    if (meta) {
      if (auto it = meta->find(name); it != meta->end()) kind = lower(it->second);
    }
    if (!kind && file) {
      // No metadata for the property: the file-backed part's column says
      // what its rows hold (a mixed column would be kept in memory whole).
      for (const ColMapEntry& e : file->source_meta().col_map)
        if (e.key_u64 == key) kind = std::string(col_type_name(col_type_from_name(e.col_type_str)));
    }
    k.slot_kinds.push_back(kind.value_or("mixed"));
  }
  if (!store) {
    k.id_kind = "mixed";
    k.title_kind = "mixed";
    return k;
  }
  if (const auto& m = store->mapped()) {
    // Rows added after the file-backed part keep their ids in a heap column
    // of any kind: then the kinds of both parts must be taken.
    k.id_kind = m->id_is_string() ? "string" : (m->id_is_int64() ? "int64" : "uniqueid");
    if (store->id_column() && store->row_count() > m->row_count()) k.id_kind = "mixed";
    // The file-backed titles are texts unless the type's titles default to
    // its (integer) ids, which the file keeps as a column of their own; a
    // heap column over the later rows may be of another kind again. Only
    // when every part holds text is the column a text column.
    const auto& entries = m->source_meta().col_map;
    const bool file_text =
        m->source_meta().title_nulls.len != 0 ||
        std::none_of(entries.begin(), entries.end(), [](const auto& e) { return e.key_u64 == kTitleColumnKey; });
    const bool heap_text = !store->title_column() || store->title_column()->type_name() == "string";
    k.title_kind = file_text && heap_text ? "string" : "mixed";
  } else {
    k.id_kind = store->id_column() ? std::string(store->id_column()->type_name()) : "mixed";
    k.title_kind = store->title_column() ? std::string(store->title_column()->type_name()) : "mixed";
  }
  return k;
}

ValueRef ref_of(const std::optional<Value>& v) {
  if (!v) return ValueRef::null();
  return ValueRef::of(*v).value_or(ValueRef::null());
}

// Refuses a target that exists and is neither a directory holding a disk
// graph nor an empty directory.
Expected<void, std::string> check_target(const fs::Path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode)) return unexpected(failure("", target.string() + " exists and is not a directory"));
  std::error_code ec;
  if (std::filesystem::exists(target / "disk_graph_meta.json", ec)) return {};
  if (std::filesystem::is_empty(target, ec) && !ec) return {};
  return unexpected(failure("", target.string() + " is not empty and holds no disk graph; choose another directory"));
}

// Sub-phase clocks of the node walk, read only while timing is on.
struct WalkClock {
  bool on = false;
  double lookups = 0, id_title = 0, props = 0, push = 0, add = 0;
  Clock::time_point mark;
  void start() {
    if (on) mark = Clock::now();
  }
  void lap(double& into) {
    if (!on) return;
    const Clock::time_point now = Clock::now();
    into += std::chrono::duration<double>(now - mark).count();
    mark = now;
  }
};

// The property base of the copied connections, written as it grows: one
// u64 end offset per edge after a leading 0, and the encoded records.
class EdgePropertyFiles {
 public:
  EdgePropertyFiles() = default;
  static Result<EdgePropertyFiles> create(const fs::Path& dir) {
    EdgePropertyFiles f;
    OB_ASSIGN_OR_RETURN(auto off, WriteBufferedFile::create(dir / "edge_prop_offsets.tmp"));
    OB_ASSIGN_OR_RETURN(auto heap, WriteBufferedFile::create(dir / "edge_prop_heap.tmp"));
    f.offsets_.emplace(std::move(off));
    f.heap_.emplace(std::move(heap));
    OB_TRY(f.offsets_->put<uint64_t>(0));
    return f;
  }
  Status append(const std::vector<uint8_t>& record) {
    if (!record.empty()) OB_TRY(heap_->write(record.data(), record.size()));
    bytes_ += record.size();
    ++edges_;
    return offsets_->put<uint64_t>(bytes_);
  }
  Result<EdgePropertyStore> finish() {
    OB_TRY(offsets_->close());
    OB_TRY(heap_->close());
    OB_ASSIGN_OR_RETURN(auto off, MmapVec<uint64_t>::open(offsets_->path(), edges_ + 1));
    // An empty heap file cannot be mapped; no record means no base bytes.
    MmapOrVec<uint8_t> heap;
    if (bytes_ > 0) {
      OB_ASSIGN_OR_RETURN(auto mapped, MmapVec<uint8_t>::open(heap_->path(), bytes_));
      heap = MmapOrVec<uint8_t>(std::move(mapped));
    }
    return EdgePropertyStore::over_base(MmapOrVec<uint64_t>(std::move(off)), std::move(heap));
  }

 private:
  std::optional<WriteBufferedFile> offsets_;
  std::optional<WriteBufferedFile> heap_;
  uint64_t bytes_ = 0;
  uint64_t edges_ = 0;
};

}  // namespace

EdgeScan scan_edges_filtered(const DiskGraph& graph, const EdgeTypeFilter& filter) {
  auto r = scan(graph, filter, [](const DiskEdgeRecord&) -> Status { return {}; });
  return std::move(*r);
}

Result<EdgeScan> scan_edges_filtered_to_file(const DiskGraph& graph, const EdgeTypeFilter& filter,
                                             const fs::Path& path) {
  const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (raw < 0) return unexpected(fs::last_errno_error());
  fs::UniqueFd fd(raw);
  std::vector<DiskEdgeRecord> buf;
  buf.reserve(4096);
  auto flush = [&]() -> Status {
    if (buf.empty()) return {};
    auto s = fs::write_all(fd.get(), buf.data(), buf.size() * sizeof(DiskEdgeRecord));
    buf.clear();
    return s;
  };
  OB_ASSIGN_OR_RETURN(auto out, scan(graph, filter, [&](const DiskEdgeRecord& r) -> Status {
                        buf.push_back(r);
                        if (buf.size() == buf.capacity()) return flush();
                        return {};
                      }));
  OB_TRY(flush());
  // The file has room for every record scanned (at least 64); the kept ones
  // come first.
  const uint64_t records = std::max<uint64_t>(graph.next_edge_idx, 64);
  OB_TRY(fs::set_file_length(fd.get(), records * sizeof(DiskEdgeRecord)));
  return out;
}

Expected<void, std::string> save_subset_streaming_disk(const DirGraph& source, const KeptNodesByType& kept,
                                                       const EdgeTypeFilter& filter, const fs::Path& out) {
  const bool timing = timing_on();
  const Clock::time_point total = Clock::now();
  Clock::time_point phase = total;

  // The source kind first: nothing is created for a source this cannot read.
  const DiskGraph* src = source.graph.as_disk();
  if (!src && !kept.empty())
    return unexpected(std::string("save_subset_streaming_disk currently requires a disk-backed source"));
  if (source.graph.form() == GraphBackend::Form::Mapped || source.graph.form() == GraphBackend::Form::Recording)
    return unexpected(std::string("save_subset_streaming_disk: mapped + recording sources not yet supported"));

  // 1. Setup.
  std::error_code ec;
  fs::Path target = std::filesystem::absolute(out, ec);
  if (ec) return unexpected(failure("create_dir_all(" + out.string() + "): ", ec.message()));
  target = target.lexically_normal();
  if (target.filename().empty()) target = target.parent_path();
  const fs::Path parent = target.parent_path();
  if (target == parent) return unexpected(failure("", "cannot save into " + target.string()));
  if (auto s = fs::make_directories(parent); !s)
    return unexpected(failure("create_dir_all(" + parent.string() + "): ", text_of(s.error())));
  if (auto ok = check_target(target); !ok) return ok;

  // Everything is built in a private sibling, removed when this returns.
  auto work = fs::ScratchDir::create(parent, "." + fs::encode_name_component(target.filename().string()) + ".subset-");
  if (!work) return unexpected(failure("create_dir_all(" + parent.string() + "): ", text_of(work.error())));
  auto disk = DiskGraph::new_at_path(work->path() / "graph");
  if (!disk) return unexpected(failure("DiskGraph::new_at_path: ", text_of(disk.error())));
  DirGraph dest = DirGraph::from_graph(GraphBackend::disk(std::move(*disk)));
  dest.interner = source.interner;
  dest.type_schemas = source.type_schemas;
  dest.node_type_metadata = source.node_type_metadata;
  dest.connection_type_metadata = source.connection_type_metadata;
  dest.title_field_aliases = source.title_field_aliases;
  dest.id_field_aliases = source.id_field_aliases;
  dest.parent_types = source.parent_types;

  // The kept set: live slots only, so that rank counts exactly the nodes the
  // walk copies.
  const uint64_t bound = src ? src->node_bound() : 0;
  std::vector<uint64_t> words((bound + 63) / 64, 0);
  for (const auto& [type, nodes] : kept)
    for (uint32_t n : nodes)
      if (src->live_slot(n)) set_bit(words, bound, n);
  const size_t word_count = words.size();
  const RankedBitset kept_set = RankedBitset::build(std::move(words), word_count, bound);

  const fs::Path tmp = work->path() / ".tmp_streaming";
  if (auto s = fs::make_directories(tmp); !s)
    return unexpected(failure("create_dir_all(" + tmp.string() + "): ", text_of(s.error())));

  struct Writer {
    TypeWriter writer;
    SharedStoreCell cell;  // the store the type's nodes point at, filled at finalize
    const ColumnStore* source_store = nullptr;
  };
  std::vector<Writer> writers;
  absl::flat_hash_map<InternedKey, size_t> writer_of;
  for (const auto& [type, nodes] : kept) {
    const InternedKey key = intern_key(type);
    if (writer_of.contains(key)) continue;
    const ColumnStore* store = nullptr;
    if (auto it = src->column_stores.find(key); it != src->column_stores.end() && it->second)
      store = &it->second->store.get();
    // The store's own layout; a store over a file-backed part has none of
    // its own, and then the type's layout names the columns.
    SharedSlots layout;
    if (store && store->layout()->len() > 0) layout = store->layout();
    else if (auto it = source.type_schemas.find(type); it != source.type_schemas.end()) layout = it->second;
    else if (store) layout = store->layout();
    // A store over a file-backed part keeps its columns in the file: they
    // are the type's columns too, or every property of every row would go
    // to the rows' overflow records.
    if (store && store->mapped()) {
      std::vector<InternedKey> keys = layout->keys();
      for (const ColMapEntry& e : store->mapped()->source_meta().col_map)
        if (e.key_u64 != kTitleColumnKey) keys.push_back(e.key_u64);
      if (keys.size() != layout->len()) {
        auto widened = PropertySlots::from_keys(std::move(keys));
        if (!widened) return unexpected(failure("TypeWriter::new " + type + ": ", text_of(widened.error())));
        layout = SharedSlots(std::move(*widened));
      }
    }
    const TypeWriter::ColumnKinds kinds = column_kinds(source, type, *layout, store);
    auto w = TypeWriter::create(type, key, layout, kinds, source.interner, tmp);
    if (!w) return unexpected(failure("TypeWriter::new " + type + ": ", text_of(w.error())));
    writer_of.emplace(key, writers.size());
    writers.push_back(Writer{std::move(*w), SharedStoreCell::make(), store});
  }
  phase_line(timing, "setup (rank + writer creation)", seconds_since(phase));

  // 2. Node walk, in increasing old index: the new index is the rank.
  phase = Clock::now();
  WalkClock clock;
  clock.on = timing;
  uint64_t rows = 0, rows_at_line = 0;
  Clock::time_point line_at = phase;
  WalkClock at_line = clock;
  for (uint64_t n = 0; n < bound && !writers.empty(); ++n) {
    if (!kept_set.contains(uint32_t(n))) continue;
    const DiskNodeSlot* slot = src->live_slot(uint32_t(n));
    if (!slot) continue;
    clock.start();
    auto wi = writer_of.find(slot->node_type);
    // A kept node whose type list named another type: it still needs a
    // place, or every later rank would be off by one.
    if (wi == writer_of.end())
      return unexpected(failure("push_row: ", "node " + std::to_string(n) + " has a type outside the kept map"));
    Writer& w = writers[wi->second];
    clock.lap(clock.lookups);
    std::optional<Value> id, title;
    if (w.source_store) {
      id = source_id(*w.source_store, slot->row);
      title = source_title(*w.source_store, slot->row);
    }
    auto st = w.writer.begin_row(ref_of(id), ref_of(title));
    clock.lap(clock.id_title);
    if (st && w.source_store) st = w.source_store->row_values(slot->row, w.writer);
    clock.lap(clock.props);
    if (!st) return unexpected(failure("push_row: ", text_of(st.error())));
    auto row = w.writer.end_row();
    if (!row) return unexpected(failure("push_row: ", text_of(row.error())));
    clock.lap(clock.push);
    auto added = dest.graph.add_node(NodeData(slot->node_type, Value::null(), Value::null(),
                                              PropertyStorage::columnar(w.cell, *row)));
    if (!added) return unexpected(failure("push_row: ", text_of(added.error())));
    clock.lap(clock.add);
    if (++rows - rows_at_line >= kProgressRows && timing) {
      const double wall = seconds_since(line_at);
      const uint64_t step = rows - rows_at_line;
      std::fprintf(stderr,
                   "save_subset_streaming_disk:   progress: rows=%llu (+%.0fM) wall=%.2fs (%.1fus/row) | "
                   "dlookups=%.2fs did+t=%.2fs dprops=%.2fs dpush=%.2fs daddn=%.2fs\n",
                   static_cast<unsigned long long>(rows), double(step) / 1e6, wall, wall * 1e6 / double(step),
                   clock.lookups - at_line.lookups, clock.id_title - at_line.id_title, clock.props - at_line.props,
                   clock.push - at_line.push, clock.add - at_line.add);
      rows_at_line = rows;
      line_at = Clock::now();
      at_line = clock;
    }
  }
  // The walk read the source's columns once: their pages are of no further
  // use to the save.
  for (const Writer& w : writers)
    if (w.source_store && w.source_store->mapped()) w.source_store->mapped()->blob()->release_pages();
  phase_line(timing, "node walk (push rows + add_node)", seconds_since(phase));
  if (timing)
    std::fprintf(stderr,
                 "save_subset_streaming_disk:   node walk sub-phases (%llu rows): lookups=%.3fs, read_source=%.3fs "
                 "(id+title=%.3fs, props=%.3fs), push_row=%.3fs, add_node=%.3fs\n",
                 static_cast<unsigned long long>(rows), clock.lookups, clock.id_title + clock.props, clock.id_title,
                 clock.props, clock.push, clock.add);

  // 3. Writer finalize.
  phase = Clock::now();
  for (Writer& w : writers) {
    auto store = w.writer.finish();
    if (!store) return unexpected(failure("finalize " + w.writer.type_name() + ": ", text_of(store.error())));
    w.cell->store = Cow<ColumnStore>(std::move(*store));
    dest.column_stores.insert_or_assign(w.writer.type_name(), w.cell);
  }
  dest.sync_disk_column_stores();
  phase_line(timing, "writer finalize (close + mmap per type)", seconds_since(phase));

  // 4. Edge walk, in increasing old edge index.
  phase = Clock::now();
  if (src && kept_set.count() > 0) {
    src->node_slots->release_pages();
    const auto& records = *src->edge_endpoints;
    records.release_pages();
    const KeySet types(filter);
    const uint64_t end = std::min<uint64_t>(src->next_edge_idx, records.len());
    const DiskEdgeRecord* r = records.data();
    const bool props = src->edge_properties->has_any();
    // Appended connections go to the pending-edge file only (no per-node
    // overflow lists on the heap); the save's CSR build folds them in.
    DiskGraph& dd = *dest.graph.as_disk_mut();
    dd.bulk_append = true;
    // Connection properties stream into the two files of a property base
    // (offsets, records) in the order of the new edge indices.
    EdgePropertyFiles prop_files;
    if (props) {
      auto opened = EdgePropertyFiles::create(work->path());
      if (!opened) return unexpected(failure("edge walk: ", text_of(opened.error())));
      prop_files = std::move(*opened);
    }
    std::vector<uint8_t> record;
    for (uint64_t e = 0; e < end; ++e) {
      const DiskEdgeRecord& rec = r[e];
      if (!rec.live() || !types.keeps(rec.connection_type)) continue;
      const auto a = kept_set.rank(rec.source);
      if (!a) continue;
      const auto b = kept_set.rank(rec.target);
      if (!b) continue;
      if (props) {
        auto found = src->edge_properties->get_checked(uint32_t(e));
        if (!found) return unexpected(failure("edge walk: ", text_of(found.error())));
        record.clear();
        if (*found && !(*found)->empty()) EdgePropertyStore::encode_record(record, **found);
        if (auto st = prop_files.append(record); !st) return unexpected(failure("edge walk: ", text_of(st.error())));
      }
      auto added = dest.graph.add_edge(*a, *b, EdgeData(rec.connection_type, {}));
      if (!added) return unexpected(failure("edge walk: ", text_of(added.error())));
    }
    if (props) {
      auto store = prop_files.finish();
      if (!store) return unexpected(failure("edge walk: ", text_of(store.error())));
      dd.edge_properties = Cow<EdgePropertyStore>(std::move(*store));
    }
    // The walk read the records and their properties once; their pages are
    // of no further use.
    records.release_pages();
    src->edge_properties->release_pages();
    if (const auto* m = records.mapped()) {
      const int raw = ::open(m->path().c_str(), O_RDONLY | O_CLOEXEC);
      if (raw >= 0) {
        (void)::posix_fadvise(raw, 0, 0, POSIX_FADV_DONTNEED);
        ::close(raw);
      }
    }
  }
  phase_line(timing, "edge walk (translate + add_edge)", seconds_since(phase));

  // 5. Save: the disk-graph save builds the CSR and sidecars in its own
  // staged sibling and swaps it into place.
  phase = Clock::now();
  dest.rebuild_type_indices();
  auto saved = save_disk(dest, target);
  phase_line(timing, "save_disk (CSR build + sidecars)", seconds_since(phase));
  phase_line(timing, "TOTAL", seconds_since(total));
  return saved;
}

}  // namespace ombrix
