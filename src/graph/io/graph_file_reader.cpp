// Reading a single-file saved graph. Every size in the file is untrusted:
// offsets are checked against the bytes before anything is sliced, and all
// slot-structure checks happen in decode_topology before a graph is built.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "common/prefault.h"
#include "graph/columnar.h"
#include "graph/disk_mode.h"
#include "graph/io/connection_columns.h"
#include "graph/io/file_metadata.h"
#include "graph/io/graph_file.h"
#include "graph/io/graph_file_checksum.h"
#include "graph/io/graph_records.h"
#include "graph/io/load_timer.h"
#include "graph/storage/column_files.h"
#include "graph/type_connectivity.h"

namespace ombrix {

namespace {

using ReadResult = Expected<DirGraph, std::string>;

uint32_t read_u32_le(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The next `size` bytes from `*offset`, advancing it; none when they run
// past the end (also when the sum would overflow).
std::optional<std::span<const uint8_t>> take(std::span<const uint8_t> bytes, uint64_t& offset, uint64_t size) {
  if (offset > bytes.size() || size > bytes.size() - offset) return std::nullopt;
  auto out = bytes.subspan(static_cast<size_t>(offset), static_cast<size_t>(size));
  offset += size;
  return out;
}

std::string deser_failed(std::string_view msg) {
  return std::string(kRecordEncodingName) + " deserialization failed: " + std::string(msg);
}

// Builds the stable graph from the slots as decoded (each node already in
// its slot, moved in whole): the state that adding
// every slot in order and then removing the holes and vacant connection
// slots would leave (see StableDiGraph::from_slots). A graph whose slots are
// all holes but that has vacant connection slots keeps one vacant node slot,
// as the temporary endpoint those placeholders needed would have left it.
// With `counts`, the (source type, connection type, target type) triples of
// the connections are counted on the way.
// With `connections` (a file whose connections travel in their own
// section, already checked against the nodes) the record holds none.
Expected<StableGraph, std::string> build_stable_graph(TopologyRecord& topo, TypeTripleCounts* counts,
                                                      ConnectionSlots* connections = nullptr) {
  const uint64_t bound = topo.node_bound();
  const std::vector<StableGraph::EdgeEnds>& ends = connections ? connections->ends : topo.ends;
  const size_t ne = ends.size();
  auto parallel_blocks = [](size_t count, size_t grain, const auto& body) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, count, grain),
                      [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
  };
  auto type_of = [&](size_t e) {
    return connections ? connections->records[e]->connection_type : topo.edges[e]->connection_type;
  };

  bool any_vacant = false;
  if (!connections && !topo.holes.empty()) {
    for (size_t e = 0; e < ne; ++e) {
      if (!topo.edges[e]) continue;
      // A connection at a hole would vanish silently with the hole.
      for (uint32_t end : topo.ends[e].node) {
        if (!topo.nodes[end]) {
          return unexpected(deser_failed("invalid value: connection " + std::to_string(e) +
                                         " ends at the vacant node slot `" + std::to_string(end) + "`"));
        }
      }
    }
  }
  if (bound == 0) any_vacant = std::any_of(ends.begin(), ends.end(), [](const auto& e) { return !e.occupied(); });

  // The big arrays are faulted in on the worker pool before they are sized.
  auto ranges = [&](size_t count, const auto& body) { parallel_blocks(count, 1, body); };
  std::vector<InternedKey> types;
  if (counts) {
    resize_prefaulted(types, static_cast<size_t>(bound), ranges);
    parallel_blocks(static_cast<size_t>(bound), 4096, [&](size_t lo, size_t hi) {
      for (size_t slot = lo; slot < hi; ++slot)
        if (topo.nodes[slot]) types[slot] = topo.nodes[slot]->node_type;
    });
    // Types read from a flat array rather than the node records; a run of
    // connections of one triple is added at once. Blocks find their runs at
    // once; the runs are added in connection order, so the map meets its
    // keys in the order one pass would.
    constexpr size_t kBlock = size_t(1) << 18;
    const size_t blocks = (ne + kBlock - 1) / kBlock;
    std::vector<std::vector<std::pair<TypeTripleKey, uint64_t>>> runs(blocks);
    tbb::parallel_for(size_t(0), blocks, [&](size_t b) {
      auto& out = runs[b];
      for (size_t e = b * kBlock, end = std::min(ne, e + kBlock); e < end; ++e) {
        if (!ends[e].occupied()) continue;
        const TypeTripleKey key{types[ends[e].source()], type_of(e), types[ends[e].target()]};
        if (!out.empty() && out.back().first == key)
          ++out.back().second;
        else
          out.emplace_back(key, 1);
      }
    });
    for (const auto& block : runs)
      for (const auto& [key, run] : block) (*counts)[key] += run;
  }
  if (bound == 0 && any_vacant) topo.nodes.emplace_back();
  if (connections)
    return StableGraph::from_slots(std::move(topo.nodes), std::move(connections->records),
                                   std::move(connections->ends), std::move(connections->props), ranges);
  return StableGraph::from_slots(std::move(topo.nodes), std::move(topo.edges), std::move(topo.ends),
                                 ranges);
}

// The column sections opened apart from any graph: one store per section
// in file order and the scratch directory their side files live in.
struct OpenedColumns {
  std::optional<fs::ScratchDir> root;
  std::vector<std::pair<std::string, ColumnStore>> stores;
};

// Opens every column section from `offset` on; the column names are
// registered in `interner`, the column types come from `node_types`.
Expected<OpenedColumns, std::string> open_column_sections(const std::vector<V3ColumnSection>& sections,
                                                          const NodeTypeMetadata& node_types,
                                                          StringInterner& interner, std::span<const uint8_t> bytes,
                                                          uint64_t offset) {
  OpenedColumns out;
  if (sections.empty()) return out;
  // One exclusive 0700 root per load, removed with the last graph copy.
  auto root = fs::ScratchDir::create_in_temp("v3");
  if (!root) return unexpected(root.error().message());
  const fs::Path root_path = root->path();
  out.root.emplace(std::move(*root));

  for (const V3ColumnSection& sec : sections) {
    auto blob = take(bytes, offset, sec.compressed_size);
    if (!blob) return unexpected("v3 file truncated — column section '" + sec.type_name + "' incomplete.");
    auto pack = zstd_decompress_to_vec(*blob);
    if (!pack) return unexpected("column section '" + sec.type_name + "': " + pack.error());

    // The slot order does not matter to the store (records find their slot
    // by name); sorted names keep the layout the same from load to load.
    std::vector<std::string> names;
    names.reserve(sec.columns.size());
    for (const auto& kv : sec.columns) names.push_back(kv.first);
    std::sort(names.begin(), names.end());
    std::vector<InternedKey> keys;
    keys.reserve(names.size());
    for (const std::string& n : names) keys.push_back(interner.get_or_intern(n));
    auto slots = PropertySlots::from_keys(std::move(keys));
    if (!slots) return unexpected(slots.error().message());

    ColumnTypeMap column_types;
    if (auto it = node_types.find(sec.type_name); it != node_types.end())
      column_types = ColumnTypeMap(it->second.begin(), it->second.end());

    const fs::Path dir = root_path / fs::encode_name_component(sec.type_name);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return unexpected(dir.string() + ": " + ec.message());

    auto store = column_files::open_dir(SharedSlots(std::move(*slots)), column_types, interner, *pack,
                                        sec.row_count, std::optional<std::filesystem::path>(dir));
    if (!store) return unexpected(store.error().message());
    out.stores.emplace_back(sec.type_name, std::move(*store));
  }
  return out;
}

// Gives the graph the opened stores and attaches each type's nodes to its
// rows.
Expected<void, std::string> attach_column_sections(DirGraph& g, OpenedColumns opened) {
  if (opened.root) {
    if (!g.temp_dirs) g.temp_dirs = std::make_shared<TempDirs>();
    g.temp_dirs->add(std::move(*opened.root));
  }
  for (auto& [type, store] : opened.stores) {
    // The type's layout is its store's: the saved properties, not every name
    // the type metadata lists (its id and title fields among them).
    g.type_schemas.insert_or_assign(type, store.layout());
    g.column_stores.insert_or_assign(
        type, SharedStoreCell::make(Cow<ColumnStore>(std::move(store))));
  }

  LoadInstant t = load_timer_start();
  for (const auto& entry : g.column_stores) {
    const std::string& type = entry.first;
    const SharedStoreCell& cell = entry.second;
    auto list = g.type_indices.get(type);
    if (!list) continue;
    const ColumnStore& store = *cell->store;
    if (list->size() > store.row_count()) {
      return unexpected("v3 file: column section '" + type + "' holds " + std::to_string(store.row_count()) +
                        " rows for " + std::to_string(list->size()) + " nodes.");
    }
    const bool store_names = store.id_column().has_value() || store.title_column().has_value() ||
                             store.mapped() != nullptr;
    const std::vector<uint32_t> nodes = list->to_vec();
    for (size_t r = 0; r < nodes.size(); ++r) {
      NodeData* node = g.graph.node_weight_mut(nodes[r]);
      if (!node) continue;
      node->properties.replace_layout(PropertyStorage::columnar(cell, static_cast<uint32_t>(r)));
      if (store_names) {
        node->set_id(Value());
        node->set_title(Value());
      }
    }
  }
  load_timer_report("column_attach", t);
  return {};
}

// The column sections opened on a task of the worker pool while the
// topology is decoded: they need nothing of the graph but names. The
// destructor waits for the task.
struct ColumnOpening {
  StringInterner names;
  std::optional<Expected<OpenedColumns, std::string>> result;
  tbb::task_group task;

  ColumnOpening(const std::vector<V3ColumnSection>& sections, const NodeTypeMetadata& node_types,
                std::span<const uint8_t> bytes, uint64_t offset) {
    task.run([this, &sections, &node_types, bytes, offset] {
      LoadInstant t = load_timer_start();
      result.emplace(open_column_sections(sections, node_types, names, bytes, offset));
      load_timer_report("column_open", t);
    });
  }
  ~ColumnOpening() { task.wait(); }

  // The opened sections for `interner`, which gets their column names. When
  // it already holds another name under one of the column names' keys, the
  // sections are opened again with it, as if the task had never run, so
  // that the names the stores resolve are the graph's.
  Expected<OpenedColumns, std::string> take(const std::vector<V3ColumnSection>& sections,
                                            const NodeTypeMetadata& node_types, StringInterner& interner,
                                            std::span<const uint8_t> bytes, uint64_t offset) {
    task.wait();
    for (const auto& [key, name] : names) {
      const std::string* known = interner.try_resolve(key);
      if (known && *known != name) {
        result.reset();
        return open_column_sections(sections, node_types, interner, bytes, offset);
      }
    }
    for (const auto& [key, name] : names) interner.insert_if_absent(key, name);
    return std::move(*result);
  }
};

// An optional trailing section: absent when its size is 0. One that is
// present must lie within the file and decode, or the load fails naming it.
Expected<std::optional<std::vector<uint8_t>>, std::string> optional_section(std::string_view name,
                                                                             std::span<const uint8_t> bytes,
                                                                             uint64_t& offset, uint64_t size) {
  if (size == 0) return std::optional<std::vector<uint8_t>>();
  auto blob = take(bytes, offset, size);
  if (!blob) {
    return unexpected(std::string(name) + " section: its " + std::to_string(size) +
                      " bytes run past the end of the file");
  }
  auto raw = zstd_decompress_to_vec(*blob);
  if (!raw) return unexpected(std::string(name) + " section: " + raw.error());
  return std::optional<std::vector<uint8_t>>(std::move(*raw));
}

// The CRCs of a file's checksum trailer and where its content ends.
struct ChecksumTrailer {
  std::vector<uint32_t> crcs;
  size_t content_end = 0;
};

// The trailer, when the file ends with one (none for a file written before
// checksums, which loads unchecked when its header says so). A trailer that
// does not check out is damage: it fails naming the trailer.
Expected<std::optional<ChecksumTrailer>, std::string> read_checksum_trailer(std::span<const uint8_t> bytes) {
  constexpr size_t kTail = 12;  // count, CRC of the trailer, magic
  if (bytes.size() < 12 + kTail || !std::equal(kChecksumTrailerMagic, kChecksumTrailerMagic + 4, bytes.end() - 4))
    return std::optional<ChecksumTrailer>();
  const uint64_t count = read_u32_le(bytes, bytes.size() - 12);
  const uint32_t stored = read_u32_le(bytes, bytes.size() - 8);
  if (count < 5 || count * 4 > bytes.size() - 12 - kTail)
    return unexpected("checksum trailer is damaged: it counts " + std::to_string(count) + " checksums");
  ChecksumTrailer t;
  t.content_end = bytes.size() - kTail - static_cast<size_t>(count) * 4;
  if (crc32_of(bytes.subspan(t.content_end, static_cast<size_t>(count) * 4 + 4)) != stored)
    return unexpected(std::string("checksum trailer is damaged (checksum mismatch)"));
  for (size_t i = 0; i < count; ++i) t.crcs.push_back(read_u32_le(bytes, t.content_end + 4 * i));
  return std::optional<ChecksumTrailer>(std::move(t));
}

std::string damaged(const std::string& part) { return part + " is damaged (checksum mismatch)"; }

// Checks the topology, the column sections, the embeddings and the
// timeseries against the trailer (the header and the metadata are checked
// before the metadata is read). The parts are checked at once; the first
// damaged one in file order is named.
Expected<void, std::string> verify_sections(std::span<const uint8_t> bytes, uint64_t offset, const FileMetadata& meta,
                                            const ChecksumTrailer& trailer) {
  struct Part {
    std::string name;
    uint64_t size;
  };
  std::vector<Part> parts;
  parts.push_back({"topology section", meta.topology_compressed_size});
  if (meta.connections_compressed_size) parts.push_back({"connections section", meta.connections_compressed_size});
  for (const V3ColumnSection& sec : meta.column_sections)
    parts.push_back({"column section '" + sec.type_name + "'", sec.compressed_size});
  parts.push_back({"embeddings section", meta.embeddings_compressed_size});
  parts.push_back({"timeseries section", meta.timeseries_compressed_size});
  if (trailer.crcs.size() != parts.size() + 2) {
    return unexpected("checksum trailer holds " + std::to_string(trailer.crcs.size()) + " checksums for " +
                      std::to_string(parts.size() + 2) + " parts of the file");
  }
  std::vector<std::span<const uint8_t>> spans;
  for (const Part& part : parts) {
    auto span = take(bytes, offset, part.size);
    if (!span) return unexpected(part.name + ": its " + std::to_string(part.size) + " bytes run past the end of the file");
    spans.push_back(*span);
  }
  if (offset != bytes.size()) return unexpected(std::string("the file's sections do not end where its checksum trailer begins"));
  // One part after another, each on the whole pool: the topology is most
  // of the file.
  for (size_t i = 0; i < parts.size(); ++i)
    if (crc32_parallel(spans[i]) != trailer.crcs[i + 2]) return unexpected(damaged(parts[i].name));
  return {};
}

// For a file without a trailer: the bytes its sections take, none when the
// sizes overflow (the reads below then name the short part).
std::optional<uint64_t> stated_end(uint64_t offset, const FileMetadata& meta) {
  uint64_t end = offset;
  auto add = [&](uint64_t n) { return n <= UINT64_MAX - end ? (end += n, true) : false; };
  bool fits = add(meta.topology_compressed_size) && add(meta.connections_compressed_size) &&
              add(meta.embeddings_compressed_size) && add(meta.timeseries_compressed_size);
  for (const V3ColumnSection& sec : meta.column_sections) fits = fits && add(sec.compressed_size);
  if (!fits) return std::nullopt;
  return end;
}

}  // namespace

Expected<DirGraph, std::string> read_graph_v3(std::span<const uint8_t> bytes) {
  if (bytes.size() < 12) return unexpected(std::string("v4 file is truncated — header incomplete."));
  // A file with a checksum trailer is checked before anything in it is
  // believed: the header first, the metadata before it is parsed, the
  // sections before they are decompressed.
  auto trailer = read_checksum_trailer(bytes);
  if (!trailer) return unexpected(std::move(trailer).error());
  if (*trailer) {
    if (crc32_of(bytes.first(12)) != (*trailer)->crcs[0]) return unexpected(damaged("the file header"));
    bytes = bytes.first((*trailer)->content_end);
  }
  const uint32_t core_version = read_u32_le(bytes, 4);
  if (core_version > kCoreDataVersion) {
    return unexpected("File uses core data version " + std::to_string(core_version) +
                      " but this library only supports up to version " + std::to_string(kCoreDataVersion) +
                      ". Please upgrade ombrix.");
  }
  const uint64_t meta_len = read_u32_le(bytes, 8);
  uint64_t offset = 12;
  auto meta_bytes = take(bytes, offset, meta_len);
  if (!meta_bytes) return unexpected(std::string("v4 file is truncated — metadata incomplete."));
  if (*trailer && crc32_of(*meta_bytes) != (*trailer)->crcs[1]) return unexpected(damaged("the metadata section"));
  auto meta = FileMetadata::read_json(
      std::string_view(reinterpret_cast<const char*>(meta_bytes->data()), meta_bytes->size()));
  if (!meta) return unexpected("Failed to parse v3 metadata: " + meta.error());
  if (*trailer) {
    if (auto v = verify_sections(bytes, offset, *meta, **trailer); !v) return unexpected(std::move(v).error());
  } else if (core_version >= kFirstChecksummedCoreVersion) {
    // A cut or damaged end must not pass for a file written before
    // checksums; a file cut inside its sections says so.
    auto end = stated_end(offset, *meta);
    if (end && *end > bytes.size())
      return unexpected(std::string("v4 file is truncated — its sections run past the end of the file."));
    return unexpected("the file is of core data version " + std::to_string(core_version) +
                      ", which ends with its checksum trailer, but its end is cut or damaged: checksums missing");
  } else if (auto end = stated_end(offset, *meta); end && *end < bytes.size()) {
    // Bytes after the last section are ignored, unless they have the shape
    // of this file's trailer: then its end marker is what was damaged.
    const uint64_t parts = meta->column_sections.size() + 5 + (meta->connections_compressed_size ? 1 : 0);
    if (bytes.size() - *end == 4 * parts + 12 && read_u32_le(bytes, bytes.size() - 12) == parts)
      return unexpected(std::string("checksum trailer is damaged (its end marker)"));
  }

  auto topo_blob = take(bytes, offset, meta->topology_compressed_size);
  if (!topo_blob) return unexpected(std::string("v4 file is truncated — topology section incomplete."));
  std::optional<std::span<const uint8_t>> connections_blob;
  if (meta->connections_compressed_size) {
    connections_blob = take(bytes, offset, meta->connections_compressed_size);
    if (!connections_blob) return unexpected(std::string("v4 file is truncated — connections section incomplete."));
  }
  std::vector<V3ColumnSection> sections = std::move(meta->column_sections);
  std::optional<ColumnOpening> columns;
  if (!sections.empty()) columns.emplace(sections, meta->node_type_metadata, bytes, offset);

  StringInterner interner;
  TypeTripleCounts counts;
  // Connectivity the file does not carry is counted from the connections
  // while the graph is built, not guessed from the connection-type metadata.
  const bool has_connectivity = meta->type_connectivity.has_value();
  // The topology and the graph are built in isolation: a thread waiting in
  // their parallel loops must not pick up the column task and hold them up.
  auto sg = tbb::this_task_arena::isolate([&]() -> Expected<StableGraph, std::string> {
    LoadInstant t = load_timer_start();
    auto topo = decode_topology_blob(*topo_blob, interner);
    if (!topo) return unexpected(std::move(topo).error());
    load_timer_report("topology_decode", t);
    std::optional<ConnectionSlots> slots;
    if (connections_blob) {
      // The connections are in their own section, not in the record too.
      if (!topo->edges.empty())
        return unexpected(std::string("the file holds its connections both as records and in their own section"));
      t = load_timer_start();
      auto read = read_connection_columns(*connections_blob, topo->nodes, interner);
      if (!read) return unexpected(std::move(read).error());
      slots.emplace(std::move(*read));
      load_timer_report("connections_read", t);
    }
    t = load_timer_start();
    auto built = build_stable_graph(*topo, has_connectivity ? nullptr : &counts, slots ? &*slots : nullptr);
    if (!built) return unexpected(std::move(built).error());
    topo->nodes.clear();
    topo->edges.clear();
    load_timer_report("stable_graph", t);
    return built;
  });
  if (!sg) return unexpected(std::move(sg).error());
  LoadInstant t = load_timer_start();

  DirGraph g = DirGraph::from_graph(GraphBackend::memory(std::move(*sg)));
  g.interner = std::move(interner);
  // The column task reads the node type metadata: it ends before the
  // metadata moves into the graph.
  if (columns) columns->task.wait();
  const uint64_t sections_at = offset;
  uint64_t columns_size = 0;
  for (const V3ColumnSection& sec : sections) columns_size += sec.compressed_size;
  const uint64_t embeddings_size = meta->embeddings_compressed_size;
  const uint64_t timeseries_size = meta->timeseries_compressed_size;
  // Connectivity the file does not carry is counted from the connections
  // below, not guessed from the connection-type metadata.
  apply_file_metadata(g, std::move(*meta), /*derive_connectivity=*/false);
  // The nodes of a type with a column section get their rows below; the
  // others are compacted as usual.
  absl::flat_hash_set<std::string> columnar_types;
  for (const V3ColumnSection& sec : sections) columnar_types.insert(sec.type_name);
  columnar::compact_properties_except(g, columnar_types);
  g.ensure_connection_types();
  if (!has_connectivity) g.set_type_connectivity(connectivity_triples(counts, g.interner));

  load_timer_report("metadata_apply", t);
  t = load_timer_start();
  if (columns) {
    auto opened = columns->take(sections, g.node_type_metadata, g.interner, bytes, sections_at);
    if (!opened) return unexpected(std::move(opened).error());
    if (auto r = attach_column_sections(g, std::move(*opened)); !r) return unexpected(std::move(r).error());
  }
  load_timer_report("column_sections", t);
  // The file names a type left without nodes (its section, its metadata)
  // and a connection property no connection holds only as text; later
  // saves and the disk form look them up by key.
  intern_referenced_names(g);
  // Past the column sections (sizes already within the file).
  offset += columns_size;

  t = load_timer_start();
  g.rebuild_indexes_from_keys();
  load_timer_report("indexes_build", t);

  auto emb_raw = optional_section("embeddings", bytes, offset, embeddings_size);
  if (!emb_raw) return unexpected(std::move(emb_raw).error());
  if (*emb_raw) {
    auto stores = read_embeddings_section(**emb_raw);
    if (!stores) return unexpected("embeddings section: " + stores.error());
    g.embeddings = std::move(*stores);
  }
  auto ts_raw = optional_section("timeseries", bytes, offset, timeseries_size);
  if (!ts_raw) return unexpected(std::move(ts_raw).error());
  if (*ts_raw) {
    auto series = read_timeseries_section(**ts_raw);
    if (!series) return unexpected("timeseries section: " + series.error());
    g.timeseries_store = std::move(*series);
  }
  return g;
}

}  // namespace ombrix
