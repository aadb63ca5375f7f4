#include "common/user_files.h"
#include "graph/io/disk_dir.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/deferred_tree_sync.h"
#include "datatypes/value_codec.h"
#include "graph/disk_mode.h"
#include "graph/interned_key.h"
#include "graph/io/binrec.h"
#include "graph/io/deferred_file_checks.h"
#include "graph/io/dir_checksums.h"
#include "graph/io/file_metadata.h"
#include "graph/io/graph_file.h"
#include "graph/io/graph_records.h"
#include "graph/io/json_reader.h"
#include "graph/io/load_timer.h"
#include "graph/io/unified_columns.h"
#include "graph/storage/column_files.h"
#include "graph/storage/disk/graph.h"

namespace ombrix {

namespace {

using Bytes = std::vector<uint8_t>;

// Returns the error of an Expected<void, std::string> expression.
#define OB_TRY_STR(expr)                                \
  do {                                                  \
    if (auto _r = (expr); !_r) return unexpected(std::move(_r).error()); \
  } while (0)

constexpr const char* kMetaFile = "disk_graph_meta.json";
// Beside a type's column file when the directory name is a shortened one.
constexpr const char* kTypeNameFile = "type_name";
constexpr std::string_view kColumnsMagic = "OBQCOLv1";
constexpr std::string_view kSaveInfix = ".save-";

bool path_exists(const fs::Path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string text_of(const GraphError& e) { return fs::error_text(e); }

void put_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_bytes(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
// A sidecar string: u32 length, then the bytes.
void put_str32(Bytes& out, std::string_view s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  put_bytes(out, s);
}

// A bounds-checked reader of little-endian fields.
struct Reader {
  std::span<const uint8_t> bytes;
  size_t at = 0;
  size_t left() const { return bytes.size() - at; }
  bool take(void* dst, size_t n) {
    if (left() < n) return false;
    std::memcpy(dst, bytes.data() + at, n);
    at += n;
    return true;
  }
  bool u32(uint32_t& v) { return take(&v, 4); }
  bool u64(uint64_t& v) { return take(&v, 8); }
  bool str(std::string& s, uint64_t n) {
    if (left() < n) return false;
    s.assign(reinterpret_cast<const char*>(bytes.data() + at), n);
    at += n;
    return true;
  }
  bool str32(std::string& s) {
    uint32_t n = 0;
    return u32(n) && str(s, n);
  }
  // A metadata sidecar's string: none when it reads, else what is missing,
  // its length or its bytes (a reader of a cut file learns which).
  std::optional<std::string> sidecar_str32(std::string& s) {
    uint32_t n = 0;
    if (!u32(n)) return std::string("metadata sidecar truncated");
    if (!str(s, n)) return std::string("metadata sidecar string truncated");
    return std::nullopt;
  }
};

// Writes a file of the staged directory (synced).
Expected<void, std::string> write_file(const fs::Path& path, std::span<const uint8_t> bytes, std::string_view what) {
  if (auto s = fs::write_file_atomic(path, bytes.data(), bytes.size()); !s)
    return unexpected(std::string(what) + text_of(s.error()));
  return {};
}

// `what` names the record in a compression failure; a write failure names
// `written`, the file's name when that is empty.
Expected<void, std::string> write_zst(const fs::Path& path, std::span<const uint8_t> raw, std::string_view what,
                                      std::string_view written = {}) {
  auto packed = zstd_compress_level3(raw);
  if (!packed) return unexpected(std::string(what) + " compression failed: " + packed.error());
  const std::string label = written.empty() ? path.filename().string() : std::string(written);
  return write_file(path, *packed, "Failed to write " + label + ": ");
}

// The whole file, zstd-decompressed; failures name the file.
Expected<Bytes, std::string> read_zst(const fs::Path& path) {
  auto raw = fs::read_file(path);
  if (!raw) return unexpected(path.filename().string() + ": " + text_of(raw.error()));
  auto bytes = zstd_decompress_to_vec(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw->data()), raw->size()));
  if (!bytes) return unexpected(path.filename().string() + ": " + bytes.error());
  return std::move(*bytes);
}

template <class Map>
std::vector<std::string> sorted_keys(const Map& m) {
  std::vector<std::string> out;
  out.reserve(m.size());
  for (const auto& [k, _] : m) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

// ---- the sidecars ------------------------------------------------------------------------

Bytes interner_record(const StringInterner& interner) {
  std::vector<std::string> names;
  names.reserve(interner.size());
  for (const auto& [_, name] : interner) names.push_back(name);
  std::sort(names.begin(), names.end());
  Bytes out;
  put_u64(out, names.size());
  for (const std::string& n : names) {
    put_u64(out, n.size());
    put_bytes(out, n);
  }
  return out;
}

void sidecar_header(Bytes& out, std::string_view magic7, uint32_t count) {
  put_bytes(out, magic7);
  out.push_back(0);
  put_u32(out, 1);
  put_u32(out, count);
}

Bytes node_type_metadata_record(const NodeTypeMetadata& m) {
  Bytes out;
  sidecar_header(out, "OBQNTM1", static_cast<uint32_t>(m.size()));
  for (const std::string& type : sorted_keys(m)) {
    const auto& props = m.at(type);
    put_str32(out, type);
    put_u32(out, static_cast<uint32_t>(props.size()));
    for (const std::string& p : sorted_keys(props)) {
      put_str32(out, p);
      put_str32(out, props.at(p));
    }
  }
  return out;
}

Bytes connection_type_metadata_record(const ConnectionTypeMetadata& m) {
  Bytes out;
  sidecar_header(out, "OBQCTM1", static_cast<uint32_t>(m.size()));
  for (const std::string& type : sorted_keys(m)) {
    const ConnectionTypeInfo& info = m.at(type);
    put_str32(out, type);
    for (const auto* set : {&info.source_types, &info.target_types}) {
      std::vector<std::string> names(set->begin(), set->end());
      std::sort(names.begin(), names.end());
      put_u32(out, static_cast<uint32_t>(names.size()));
      for (const auto& n : names) put_str32(out, n);
    }
    put_u32(out, static_cast<uint32_t>(info.property_types.size()));
    for (const std::string& p : sorted_keys(info.property_types)) {
      put_str32(out, p);
      put_str32(out, info.property_types.at(p));
    }
  }
  return out;
}

Bytes type_connectivity_record(const std::vector<ConnectivityTriple>& rows) {
  Bytes out;
  sidecar_header(out, "OBQTCN1", static_cast<uint32_t>(rows.size()));
  for (const ConnectivityTriple& t : rows) {
    put_u64(out, intern_key(t.src));
    put_u64(out, intern_key(t.conn));
    put_u64(out, intern_key(t.tgt));
    put_u64(out, t.count);
  }
  return out;
}

// Sidecar header check: none when the form does not apply.
bool sidecar_applies(Reader& r, std::string_view magic7, uint32_t& count) {
  if (r.left() < 16) return false;
  if (std::memcmp(r.bytes.data(), magic7.data(), 7) != 0 || r.bytes[7] != 0) return false;
  uint32_t version = 0;
  r.at = 8;
  r.u32(version);
  r.u32(count);
  return version == 1;
}

Expected<std::optional<NodeTypeMetadata>, std::string> read_node_type_metadata(std::span<const uint8_t> bytes) {
  Reader r{bytes};
  uint32_t n = 0;
  if (!sidecar_applies(r, "OBQNTM1", n)) return std::optional<NodeTypeMetadata>();
  NodeTypeMetadata out;
  for (uint32_t i = 0; i < n; ++i) {
    std::string type;
    uint32_t m = 0;
    if (auto e = r.sidecar_str32(type)) return unexpected(std::move(*e));
    if (!r.u32(m)) return unexpected(std::string("metadata sidecar truncated"));
    TypeNameMap props;
    for (uint32_t k = 0; k < m; ++k) {
      std::string p, t;
      if (auto e = r.sidecar_str32(p)) return unexpected(std::move(*e));
      if (auto e = r.sidecar_str32(t)) return unexpected(std::move(*e));
      props.insert_or_assign(std::move(p), std::move(t));
    }
    out.insert_or_assign(std::move(type), std::move(props));
  }
  return std::optional<NodeTypeMetadata>(std::move(out));
}

Expected<std::optional<ConnectionTypeMetadata>, std::string> read_connection_type_metadata(
    std::span<const uint8_t> bytes) {
  Reader r{bytes};
  uint32_t n = 0;
  if (!sidecar_applies(r, "OBQCTM1", n)) return std::optional<ConnectionTypeMetadata>();
  ConnectionTypeMetadata out;
  const auto truncated = [] { return unexpected(std::string("metadata sidecar truncated")); };
  for (uint32_t i = 0; i < n; ++i) {
    std::string type;
    if (auto e = r.sidecar_str32(type)) return unexpected(std::move(*e));
    ConnectionTypeInfo info;
    for (auto* set : {&info.source_types, &info.target_types}) {
      uint32_t c = 0;
      if (!r.u32(c)) return truncated();
      for (uint32_t k = 0; k < c; ++k) {
        std::string s;
        if (auto e = r.sidecar_str32(s)) return unexpected(std::move(*e));
        set->insert(std::move(s));
      }
    }
    uint32_t p = 0;
    if (!r.u32(p)) return truncated();
    for (uint32_t k = 0; k < p; ++k) {
      std::string name, t;
      if (auto e = r.sidecar_str32(name)) return unexpected(std::move(*e));
      if (auto e = r.sidecar_str32(t)) return unexpected(std::move(*e));
      info.property_types.insert_or_assign(std::move(name), std::move(t));
    }
    out.insert_or_assign(std::move(type), std::move(info));
  }
  return std::optional<ConnectionTypeMetadata>(std::move(out));
}

// ---- node lists and id indices -----------------------------------------------------------

Bytes type_indices_file(const TypeIndices& ti) {
  struct Item {
    uint64_t key;
    IdList list;
  };
  std::vector<Item> items;
  for (const auto& e : ti.entries()) items.push_back({intern_key(e.name), e.list});
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
  uint64_t total = 0;
  for (const Item& i : items) total += i.list.size();
  const uint64_t data = 32 + 24 * uint64_t(items.size());
  Bytes out;
  out.reserve(data + 4 * total);
  put_bytes(out, "OBQTIDXR");
  put_u32(out, 1);
  put_u32(out, static_cast<uint32_t>(items.size()));
  put_u64(out, total);
  put_u64(out, data);
  uint64_t at = data;
  for (const Item& i : items) {
    put_u64(out, i.key);
    put_u64(out, at);
    put_u64(out, 4 * uint64_t(i.list.size()));
    at += 4 * uint64_t(i.list.size());
  }
  for (const Item& i : items)
    for (uint32_t n : i.list) put_u32(out, n);
  return out;
}

// The id index of every type, built from the nodes as stored (what the
// reloaded graph will find), in the file's two region forms.
Expected<Bytes, std::string> id_indices_file(const DirGraph& g, const DiskGraph& d) {
  struct Region {
    uint64_t key;
    uint8_t form;
    uint64_t count;
    Bytes bytes;
  };
  std::vector<Region> regions;
  for (const auto& e : g.type_indices.entries()) {
    IdIndex index;
    bool all_unique = !e.list.empty();
    std::vector<std::pair<Value, uint32_t>> pairs;
    pairs.reserve(e.list.size());
    for (uint32_t n : e.list) {
      auto id = d.get_node_id(n);
      if (!id) continue;
      all_unique = all_unique && id->is(ValueTag::UniqueId);
      pairs.emplace_back(std::move(*id), n);
    }
    if (all_unique && !pairs.empty()) {
      // Ascending ids; of a repeated id the last node in list order stays,
      // as in the index built from the same list.
      std::vector<std::pair<uint32_t, uint32_t>> ids;
      ids.reserve(pairs.size());
      for (const auto& [id, n] : pairs) ids.emplace_back(id.as_unique_id(), n);
      std::stable_sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      size_t kept = 0;
      for (size_t i = 0; i < ids.size(); ++i) {
        if (i + 1 < ids.size() && ids[i + 1].first == ids[i].first) continue;
        ids[kept++] = ids[i];
      }
      ids.resize(kept);
      Region r{intern_key(e.name), 0, kept, {}};
      r.bytes.resize(8 * kept);
      for (size_t i = 0; i < kept; ++i) {
        std::memcpy(r.bytes.data() + 4 * i, &ids[i].first, 4);
        std::memcpy(r.bytes.data() + 4 * (kept + i), &ids[i].second, 4);
      }
      regions.push_back(std::move(r));
      continue;
    }
    for (auto& [id, n] : pairs) index.insert(std::move(id), n);
    Region r{intern_key(e.name), 0, index.size(), {}};
    auto entries = index.pairs();
    {
      r.form = 1;
      put_u64(r.bytes, entries.size());
      for (const auto& [id, n] : entries) {
        append_value_binrec(r.bytes, id);
        put_u32(r.bytes, n);
      }
    }
    regions.push_back(std::move(r));
  }
  std::sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) { return a.key < b.key; });
  const uint64_t data = 32 + 48 * uint64_t(regions.size());
  Bytes out;
  put_bytes(out, "OBQIIDXR");
  put_u32(out, 1);
  put_u32(out, static_cast<uint32_t>(regions.size()));
  put_u64(out, 32);
  put_u64(out, data);
  uint64_t at = data;
  for (const Region& r : regions) {
    put_u64(out, r.key);
    out.push_back(r.form);
    out.insert(out.end(), 7, 0);
    put_u64(out, r.count);
    put_u64(out, at);
    put_u64(out, r.bytes.size());
    put_u64(out, 0);
    at += r.bytes.size();
  }
  for (const Region& r : regions) out.insert(out.end(), r.bytes.begin(), r.bytes.end());
  return out;
}

// ---- older node-list and id-index forms ------------------------------------------------

// Whether node n of a loaded disk graph is a live node of the type.
bool node_of_type(const DiskGraph& d, uint32_t n, uint64_t key) {
  const DiskNodeSlot* s = d.live_slot(n);
  return s && s->node_type == key;
}

// Keeps the `n` u32 nodes at `p` that are live nodes of type `name`.
void keep_nodes_of_type(TypeIndices::HeapMap& lists, const std::string& name, const uint8_t* p, uint64_t n,
                        const DiskGraph& d) {
  const uint64_t key = intern_key(name);
  auto& list = lists[name];
  for (uint64_t i = 0; i < n; ++i) {
    uint32_t v;
    std::memcpy(&v, p + 4 * i, 4);
    if (node_of_type(d, v, key)) list.push_back(v);
  }
}

// The block form ("OBQTIDX1", version 1 already accepted) of the compressed
// node lists of older directories: N keys, N + 1 list bounds counted in
// nodes, then T nodes. A file too short for them, or bounds that decrease
// or run past T, is the fault returned. Keys the interner does not know
// are passed over.
Expected<TypeIndices::HeapMap, std::string> read_old_type_blocks(std::span<const uint8_t> b,
                                                                 const StringInterner& interner, const DiskGraph& d) {
  const auto truncated = [] { return unexpected(std::string("type_indices.bin.zst is truncated")); };
  uint32_t n = 0;
  uint64_t total = 0;
  std::memcpy(&n, b.data() + 12, 4);
  std::memcpy(&total, b.data() + 16, 8);
  const uint64_t keys_at = 24, bounds_at = keys_at + 8 * uint64_t{n}, nodes_at = bounds_at + 8 * (uint64_t{n} + 1);
  if (total > b.size() / 4 || nodes_at + 4 * total > b.size()) return truncated();
  TypeIndices::HeapMap lists;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t key, lo, hi;
    std::memcpy(&key, b.data() + keys_at + 8 * uint64_t{i}, 8);
    std::memcpy(&lo, b.data() + bounds_at + 8 * uint64_t{i}, 8);
    std::memcpy(&hi, b.data() + bounds_at + 8 * (uint64_t{i} + 1), 8);
    if (lo > hi || hi > total) return truncated();
    if (const std::string* name = interner.try_resolve(key))
      keep_nodes_of_type(lists, *name, b.data() + nodes_at + 4 * lo, hi - lo, d);
  }
  return lists;
}

// The compressed node lists of older directories: the block form, else
// (the block form refused or faulty) the record form (type name, node
// list); none when neither decodes. Lists keep only live nodes of their type.
std::optional<TypeIndices::HeapMap> read_old_type_indices(std::span<const uint8_t> b, const StringInterner& interner,
                                                          const DiskGraph& d) {
  if (b.size() >= 24 && std::memcmp(b.data(), "OBQTIDX1", 8) == 0) {
    uint32_t version = 0;
    std::memcpy(&version, b.data() + 8, 4);
    if (version == 1) {
      if (auto lists = read_old_type_blocks(b, interner, d)) return std::move(*lists);
    }
  }
  BinrecDecoder<SliceSource> dec(b);
  auto count = dec.count();
  if (!count) return std::nullopt;
  TypeIndices::HeapMap lists;
  for (uint64_t i = 0; i < *count; ++i) {
    auto name = dec.string();
    auto n = name ? dec.count() : BinrecResult<uint64_t>(unexpected(name.error()));
    if (!n) return std::nullopt;
    std::vector<uint8_t> raw;
    if (*n > b.size() / 4) return std::nullopt;
    raw.resize(4 * *n);
    for (uint64_t k = 0; k < *n; ++k) {
      auto v = dec.u32();
      if (!v) return std::nullopt;
      std::memcpy(raw.data() + 4 * k, &*v, 4);
    }
    lists.erase(*name);
    keep_nodes_of_type(lists, *name, raw.data(), *n, d);
  }
  return lists;
}

using IdParts = absl::flat_hash_map<std::string, IdIndex>;

// A General map in the binary records: u64 count, then (Value, u32 node).
bool decode_general_pairs(BinrecDecoder<SliceSource>& dec, IdIndex& index, const DiskGraph& d, uint64_t key) {
  auto count = dec.count();
  if (!count) return false;
  for (uint64_t k = 0; k < *count; ++k) {
    auto id = decode_value(dec);
    if (!id) return false;
    auto node = dec.u32();
    if (!node) return false;
    if (node_of_type(d, *node, key)) index.insert(std::move(*id), *node);
  }
  return true;
}

// The block form ("OBQIIDX1") of the compressed id indices of older
// directories, its header already accepted; the first fault found as text.
// A block whose type the interner does not know is read but not kept.
Expected<IdParts, std::string> read_old_id_blocks(std::span<const uint8_t> b, const StringInterner& interner,
                                                  const DiskGraph& d) {
  Reader r{b};
  r.at = 12;
  uint32_t blocks = 0;
  r.u32(blocks);
  IdParts parts;
  for (uint32_t i = 0; i < blocks; ++i) {
    if (r.left() < 24) return unexpected(std::string("id_indices.bin.zst truncated at block header"));
    uint64_t key = 0, count = 0;
    r.u64(key);
    const uint8_t form = b[r.at];
    r.at += 8;
    r.u64(count);
    const std::string* name = interner.try_resolve(key);
    IdIndex index;
    if (form == 0) {
      if (count > r.left() / 8) return unexpected(std::string("id_indices Integer block truncated"));
      index = IdIndex::unique_form();
      for (uint64_t k = 0; k < count; ++k) {
        uint32_t id, node;
        std::memcpy(&id, b.data() + r.at + 4 * k, 4);
        std::memcpy(&node, b.data() + r.at + 4 * (count + k), 4);
        if (name && node_of_type(d, node, key)) index.insert(Value::unique_id(id), node);
      }
      r.at += 8 * count;
    } else if (form == 1) {
      uint64_t len = 0;
      if (!r.u64(len)) return unexpected(std::string("id_indices General block missing blob length"));
      if (len > r.left()) return unexpected(std::string("id_indices General blob truncated"));
      BinrecDecoder<SliceSource> dec(b.subspan(r.at, len));
      if (!decode_general_pairs(dec, index, d, key))
        return unexpected(std::string(kRecordEncodingName) + " deserialization failed: id_indices General blob");
      r.at += len;
    } else {
      return unexpected("id_indices unknown variant tag " + std::to_string(form));
    }
    if (name) parts.insert_or_assign(*name, std::move(index));
  }
  return parts;
}

// The compressed id indices of older directories: the block form, else
// (the block form refused or faulty) the record form; none when neither
// decodes (the ids are then built from the nodes when needed). Only pairs
// naming a live node of their type are kept.
std::optional<IdParts> read_old_id_indices(std::span<const uint8_t> b, const StringInterner& interner,
                                           const DiskGraph& d) {
  if (b.size() >= 16 && std::memcmp(b.data(), "OBQIIDX1", 8) == 0) {
    uint32_t version = 0;
    std::memcpy(&version, b.data() + 8, 4);
    if (version == 1) {
      if (auto parts = read_old_id_blocks(b, interner, d)) return std::move(*parts);
    }
  }
  BinrecDecoder<SliceSource> dec(b);
  auto count = dec.count();
  if (!count) return std::nullopt;
  IdParts parts;
  for (uint64_t i = 0; i < *count; ++i) {
    auto name = dec.string();
    if (!name) return std::nullopt;
    auto form = dec.u32();
    if (!form || *form > 1) return std::nullopt;
    const uint64_t key = intern_key(*name);
    IdIndex index;
    if (*form == 0) {
      index = IdIndex::unique_form();
      auto n = dec.count();
      if (!n) return std::nullopt;
      for (uint64_t k = 0; k < *n; ++k) {
        auto id = dec.u32();
        auto node = id ? dec.u32() : BinrecResult<uint32_t>(unexpected(id.error()));
        if (!node) return std::nullopt;
        if (node_of_type(d, *node, key)) index.insert(Value::unique_id(*id), *node);
      }
    } else if (!decode_general_pairs(dec, index, d, key)) {
      return std::nullopt;
    }
    parts.insert_or_assign(std::move(*name), std::move(index));
  }
  return parts;
}

// ---- columns -----------------------------------------------------------------------------

// The property records a pack holds, as (name, type name); none when the
// pack's record headers do not fit in it.
std::optional<std::vector<std::pair<std::string, std::string>>> pack_record_names(std::span<const uint8_t> pack) {
  Reader r{pack};
  uint32_t count = 0;
  if (!r.u32(count)) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t nl = 0, tl = 0;
    std::string name, type;
    uint64_t len = 0;
    if (!r.take(&nl, 2) || !r.str(name, nl) || !r.take(&tl, 2) || !r.str(type, tl) || !r.u64(len) || r.left() < len)
      return std::nullopt;
    r.at += len;
    if (name.rfind("__", 0) == 0 && name.size() > 4 && name.compare(name.size() - 2, 2, "__") == 0) continue;
    out.emplace_back(std::move(name), std::move(type));
  }
  return out;
}

// The per-type column files of the stores the columnar segment left out.
Expected<void, std::string> write_columns(const DirGraph& g, const fs::Path& dir,
                                          const std::vector<std::string>& types) {
  if (types.empty()) return {};
  const fs::Path root = dir / "columns";
  if (auto s = fs::make_directories(root); !s) return unexpected("Failed to create columns dir: " + text_of(s.error()));
  for (const std::string& type : types) {
    const auto& cell = g.column_stores.at(type);
    if (!cell) continue;
    const ColumnStore& store = cell->store.get();
    const std::string component = fs::encode_name_component(type);
    const fs::Path type_dir = root / component;
    if (auto s = fs::make_directories(type_dir); !s)
      return unexpected("Failed to create type dir: " + text_of(s.error()));
    // A long name gets a shortened directory name, which does not decode:
    // the name itself goes beside the columns.
    if (fs::decode_name_component(component) != type)
      OB_TRY_STR(write_file(type_dir / kTypeNameFile,
                            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(type.data()), type.size()),
                            "Failed to write columns: "));
    auto pack = column_files::write_dir(store, g.interner);
    if (!pack) return unexpected("Column pack failed: " + text_of(pack.error()));
    Bytes buf;
    buf.reserve(12 + pack->size());
    put_bytes(buf, kColumnsMagic);
    put_u32(buf, static_cast<uint32_t>(store.row_count()));
    buf.insert(buf.end(), pack->begin(), pack->end());
    auto packed = zstd_compress_level3(buf);
    if (!packed) return unexpected("Column compression failed: " + packed.error());
    OB_TRY_STR(write_file(type_dir / "columns.zst", *packed, "Failed to write columns: "));
    if (auto s = fs::sync_directory(type_dir); !s) return unexpected("Failed to write columns: " + text_of(s.error()));
  }
  if (auto s = fs::sync_directory(root); !s) return unexpected("Failed to write columns: " + text_of(s.error()));
  return {};
}

std::string missing_name(const std::string& what, uint64_t key) {
  return "the name of " + what + " (key " + std::to_string(key) + ") is missing";
}

// Every save writes the name of every key its files use, so a key of the
// per-type headers the names file lacks means that file is damaged; read on,
// the graph would show "<unknown>" for a type or lose a property without a
// word. Checked here: the keys of the node types' stores and their columns,
// the connection types of the segments and the connection properties the
// metadata lists (the keys of each connection's own record are not read at
// the open). The message of the first missing name, none when all are there.
// A save runs the same check over what it is about to write, so that it
// never writes a directory its own load refuses.
std::optional<std::string> first_missing_name(const DirGraph& g, const DiskGraph& disk,
                                              const std::vector<SegmentSummary>& segments) {
  const StringInterner& names = g.interner;
  for (const auto& [type, cell] : disk.column_stores) {
    if (!names.contains(type)) return missing_name("a node type", type);
    const ColumnStore& store = cell->store.get();
    for (InternedKey k : store.layout()->keys())
      if (!names.contains(k)) return missing_name("a property of type '" + names.resolve(type) + "'", k);
    if (const auto& base = store.mapped())
      for (const auto& [k, _] : base->col_map())
        if (!names.contains(k)) return missing_name("a property of type '" + names.resolve(type) + "'", k);
  }
  for (const SegmentSummary& seg : segments) {
    for (uint64_t k : seg.conn_types)
      if (!names.contains(k)) return missing_name("a connection type", k);
    for (const auto& [k, _] : seg.node_type_counts)
      if (!names.contains(k)) return missing_name("a node type", k);
  }
  for (const auto& [conn, info] : g.connection_type_metadata)
    for (const auto& [prop, _] : info.property_types)
      if (!names.contains(intern_key(prop)))
        return missing_name("the property '" + prop + "' of connection type '" + conn + "'", intern_key(prop));
  return std::nullopt;
}

// ---- the target directory ------------------------------------------------------------------

// Whether `dir` holds a disk graph: a saved one, or the working files of a
// graph made there that was not saved yet.
bool holds_disk_graph(const fs::Path& dir) {
  struct stat st {};
  return path_exists(dir / kMetaFile) || (::lstat((dir / "seg_000").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

// The top-level names a disk graph's tree is made of, whatever the version
// that wrote it; anything else in a target directory is its user's.
bool graph_entry_name(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      kMetaFile, "metadata.json", "interner.bin.zst", "interner.json", "node_type_metadata.bin.zst",
      "connection_type_metadata.bin.zst", "type_connectivity.bin.zst", "columns", "type_indices.bin",
      "type_indices.bin.zst", "id_indices.bin", "id_indices.bin.zst", "embeddings.bin.zst", "timeseries.bin.zst",
      kDirChecksumsFile, "seg_manifest.json"};
  if (std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames)) return true;
  if (name.starts_with("seg_") && name.size() > 4 &&
      std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  return false;
}

// Makes `to` the same tree as `from` without copying contents: directories
// made anew with their modes, files hard-linked (the same file under a second
// name), symbolic links made again. Anything else fails naming it.
Expected<void, std::string> link_tree(const fs::Path& from, const fs::Path& to, const std::string& label) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return unexpected(label + ": " + text_of(fs::last_errno_error()));
  if (S_ISREG(st.st_mode)) {
    if (::link(from.c_str(), to.c_str()) != 0) return unexpected(label + ": " + text_of(fs::last_errno_error()));
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::Path target = std::filesystem::read_symlink(from, ec);
    if (!ec) std::filesystem::create_symlink(target, to, ec);
    if (ec) return unexpected(label + ": " + ec.message());
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return unexpected(label + ": neither a file, a directory nor a symbolic link");
  if (::mkdir(to.c_str(), 0700) != 0) return unexpected(label + ": " + text_of(fs::last_errno_error()));
  std::error_code ec;
  std::vector<fs::Path> entries;
  for (auto it = std::filesystem::directory_iterator(from, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    entries.push_back(it->path());
  if (ec) return unexpected(label + ": " + ec.message());
  for (const fs::Path& e : entries)
    if (auto r = link_tree(e, to / e.filename(), label + "/" + e.filename().string()); !r) return r;
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return unexpected(label + ": " + text_of(fs::last_errno_error()));
  return {};
}

// Puts into the staged tree `staged` every entry of the tree it replaces,
// `old`, that no disk graph writes (a user's notes, photos/): linked, not
// copied, so that at every moment of the swap the entries stay where the
// user put them, and removing the old tree afterwards removes only names.
Expected<void, std::string> carry_over_user_entries(const fs::Path& old, const fs::Path& staged) {
  std::error_code ec;
  std::vector<fs::Path> entries;
  for (auto it = std::filesystem::directory_iterator(old, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    entries.push_back(it->path());
  if (ec) return unexpected("DiskGraph save failed: " + old.string() + ": " + ec.message());
  for (const fs::Path& e : entries) {
    const std::string name = e.filename().string();
    struct stat st {};
    if (graph_entry_name(name) || ::lstat((staged / name).c_str(), &st) == 0) continue;
    if (auto r = link_tree(e, staged / name, (old / name).string()); !r)
      return unexpected("DiskGraph save failed: cannot keep " + r.error());
  }
  return {};
}

bool same_dir(const fs::Path& a, const fs::Path& b) {
  struct stat x {}, y {};
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

}  // namespace

// ---- save ----------------------------------------------------------------------------------

Expected<void, std::string> save_disk(DirGraph& g, const fs::Path& target_in) {
  DiskGraph* d = g.graph.as_disk_mut();
  if (!d || g.graph.form() != GraphBackend::Form::Disk) return unexpected(std::string("save_disk requires disk mode"));
  // A graph whose files were found damaged on first use has lost its
  // connections; saving it would store that loss.
  if (const auto& damage = d->damage()) return unexpected("DiskGraph save failed: " + *damage);
  // Files of the loaded tree may be linked into the new one, whose list is
  // taken from them: each is checked against its own list first.
  if (auto checks = DeferredFileChecks::of(g.temp_dirs))
    if (auto ok = checks->verify_all(); !ok) return unexpected("DiskGraph save failed: " + ok.error());
  std::error_code ec;
  fs::Path target = std::filesystem::absolute(target_in, ec);
  if (ec) return unexpected("DiskGraph save failed: " + ec.message());
  target = target.lexically_normal();
  if (target.filename().empty()) target = target.parent_path();
  const fs::Path parent = target.parent_path();
  if (target == parent) return unexpected("DiskGraph save failed: cannot save into " + target.string());
  if (auto s = fs::make_directories(parent); !s) return unexpected("DiskGraph save failed: " + text_of(s.error()));

  struct stat st {};
  const bool target_exists = ::lstat(target.c_str(), &st) == 0;
  if (target_exists) {
    if (!S_ISDIR(st.st_mode))
      return unexpected("DiskGraph save failed: " + target.string() + " exists and is not a directory");
    // Only a disk graph, the graph's own working directory or an empty
    // directory is replaced: the old tree is removed after the swap, once
    // the entries of its user are in the new one.
    const bool holds_graph = holds_disk_graph(target);
    const bool own = !d->csr_dir.empty() && same_dir(d->csr_dir.parent_path(), target);
    const bool empty = std::filesystem::is_empty(target, ec) && !ec;
    if (!holds_graph && !own && !empty)
      return unexpected("DiskGraph save failed: " + target.string() +
                        " is not empty and holds no disk graph; choose another directory");
  }

  // A graph that only gained nodes and connections since it was loaded from
  // or saved to this very tree appends a segment; anything else is a full
  // save with the pending and overflow connections folded in first.
  const bool append = target_exists && d->can_append_to(target);
  if (!append) {
    d->rebuild_csr();
    if (!d->overflow_out->empty() || !d->overflow_in->empty()) {
      auto merged = d->compact();
      if (!merged) return unexpected("DiskGraph save failed: " + merged.error().message());
    }
  }

  const std::string prefix = "." + fs::encode_name_component(target.filename().string()) + std::string(kSaveInfix);
  fs::remove_leftover_dirs(parent, prefix);
  auto staged = fs::ScratchDir::create(parent, prefix);
  if (!staged) return unexpected("DiskGraph save failed: " + text_of(staged.error()));
  const fs::Path dir = staged->path();
  // The staged tree becomes visible only by the swap below: its files are
  // synced all at once by the checksum pass, not each as it is written.
  std::optional<fs::DeferredTreeSync> deferred_sync;
  deferred_sync.emplace(dir);

  if (auto s = append ? d->save_appended(dir) : d->save_to_dir(dir); !s)
    return unexpected("DiskGraph save failed: " + text_of(s.error()));
  g.sync_column_stores_from_disk();

  if (!g.node_type_metadata.empty())
    OB_TRY_STR(write_zst(dir / "node_type_metadata.bin.zst", node_type_metadata_record(g.node_type_metadata),
                         "node_type_metadata"));
  if (!g.connection_type_metadata.empty())
    OB_TRY_STR(write_zst(dir / "connection_type_metadata.bin.zst",
                         connection_type_metadata_record(g.connection_type_metadata),
                         "connection_type_metadata"));
  {
    FileMetadata meta = FileMetadata::from_graph(g);
    meta.type_connectivity.reset();
    meta.clear_type_metadata();
    const std::string json = meta.write_json_pretty();
    OB_TRY_STR(write_file(dir / "metadata.json",
                          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size()),
                          "Failed to write metadata: "));
  }
  if (auto rows = g.get_type_connectivity(); rows && !rows->empty())
    OB_TRY_STR(write_zst(dir / "type_connectivity.bin.zst", type_connectivity_record(*rows),
                         "type_connectivity"));
  // Every name the saved records refer to goes into the names file; the
  // load refuses a directory that lacks one.
  intern_referenced_names(g);
  if (auto missing = first_missing_name(g, *d, d->saved.staged))
    return unexpected("DiskGraph save failed: " + *missing);
  OB_TRY_STR(write_zst(dir / "interner.bin.zst", interner_record(g.interner), "interner"));
  {
    // Every store goes into the columnar segment but those with a column of
    // mixed kinds, which keep a file of their own. Always the current
    // stores: a save never keeps a segment an earlier save wrote unless
    // every store still is exactly that segment (then it is linked).
    const int tree = d->saved.dir_fd ? d->saved.dir_fd->get() : -1;
    // The first segment directory keeps the columns; an appended save keeps
    // the name the tree gave it.
    const std::string first = d->saved.segment_names.empty() ? "seg_000" : d->saved.segment_names.front();
    auto segment = write_unified_columns(dir, g.column_stores, tree, append ? first : "seg_000", first);
    if (!segment) return unexpected("unified columns write failed: " + text_of(segment.error()));
    OB_TRY_STR(write_columns(g, dir, segment->left_out));
  }
  OB_TRY_STR(write_file(dir / "type_indices.bin", type_indices_file(g.type_indices),
                        "Failed to write type_indices.bin: "));
  {
    auto ids = id_indices_file(g, *d);
    if (!ids) return unexpected(std::move(ids).error());
    OB_TRY_STR(write_file(dir / "id_indices.bin", *ids, "Failed to write id_indices.bin: "));
  }
  if (auto encoded = encode_embeddings(g)) {
    if (!*encoded) return unexpected("embeddings serialization failed: " + encoded->error().message());
    OB_TRY_STR(write_zst(dir / "embeddings.bin.zst", **encoded, "embeddings", "embeddings"));
  }
  if (auto encoded = encode_timeseries(g)) {
    if (!*encoded) return unexpected("timeseries serialization failed: " + encoded->error().message());
    OB_TRY_STR(write_zst(dir / "timeseries.bin.zst", **encoded, "timeseries", "timeseries"));
  }

  // Last of the tree's files: the checksum list of all the others, read
  // back and synced with their directories by the same pass.
  {
    auto sums = DirChecksums::of_tree(dir, true);
    deferred_sync.reset();
    if (!sums) return unexpected("DiskGraph save failed: " + sums.error());
    OB_TRY_STR(sums->write(dir));
  }

  // Last: what the user keeps beside the graph (not in the checksum list,
  // which covers the graph's own files).
  if (target_exists) OB_TRY_STR(carry_over_user_entries(target, dir));

  if (::chmod(dir.c_str(), fs::default_dir_mode()) != 0)
    return unexpected("DiskGraph save failed: " + text_of(fs::last_errno_error()));
  if (auto s = fs::sync_directory(dir); !s) return unexpected("DiskGraph save failed: " + text_of(s.error()));
  // The swap: from here on the target names the new tree; the staged name
  // holds the old one, removed when `staged` goes.
  if (target_exists) {
    if (auto s = fs::exchange_paths(dir, target); !s)
      return unexpected("DiskGraph save failed: " + text_of(s.error()));
  } else {
    if (auto s = fs::rename_no_replace(dir, target); !s)
      return unexpected("DiskGraph save failed: " + text_of(s.error()));
    staged->keep();
  }
  (void)fs::sync_directory(parent);
  if (append) d->adopt_appended_dir(target);
  else d->adopt_saved_dir(target);
  return {};
}

// ---- load ----------------------------------------------------------------------------------

namespace {

// The core data version metadata.json states; 0 when the directory has no
// metadata.json (no writer with checksums leaves one out).
Expected<uint32_t, std::string> saved_core_version(const fs::Path& dir) {
  const fs::Path mj = dir / "metadata.json";
  if (!path_exists(mj)) return uint32_t{0};
  auto text = fs::read_file(mj);
  if (!text) return unexpected("metadata.json: " + text_of(text.error()));
  auto meta = FileMetadata::read_json(*text);
  if (!meta) return unexpected("metadata.json: " + meta.error());
  return meta->core_data_version;
}

Expected<DirGraph, std::string> load_disk_dir_with(const fs::Path& dir,
                                                   std::shared_ptr<DeferredFileChecks>& file_checks) {
  const LoadInstant total = load_timer_start();
  if (!path_exists(dir / kMetaFile))
    return unexpected(std::string("Directory does not contain a valid disk graph (missing disk_graph_meta.json)"));
  // Every file the save wrote, as it wrote it: a file gone or damaged would
  // otherwise read as no connections or as nulls. (Directories from before
  // the list was kept have none and load unchecked; their metadata.json
  // states an older core data version.)
  // The open checks the files it reads whole and the presence and length
  // of the others; their contents when a read first needs them.
  {
    auto sums = DirChecksums::read(dir);
    if (!sums) return unexpected(std::move(sums).error());
    if (*sums) {
      auto checks = DeferredFileChecks::open(dir, **sums);
      if (!checks) return unexpected(std::move(checks).error());
      for (const std::string& name : (*checks)->eager())
        if (auto ok = (*sums)->verify(dir, name); !ok) return unexpected(std::move(ok).error());
      file_checks = std::move(*checks);
    } else if (auto version = saved_core_version(dir); !version) {
      return unexpected(std::move(version).error());
    } else if (*version >= kFirstChecksummedCoreVersion) {
      return unexpected(std::string(kDirChecksumsFile) + ": the directory is of core data version " +
                        std::to_string(*version) + ", which lists its files' checksums there, but the list is "
                        "gone: checksums missing");
    }
  }
  DirGraph g;

  LoadInstant t = load_timer_start();
  if (const fs::Path mj = dir / "metadata.json"; path_exists(mj)) {
    auto text = fs::read_file(mj);
    if (!text) return unexpected("metadata.json: " + text_of(text.error()));
    auto meta = FileMetadata::read_json(*text);
    if (!meta) return unexpected("metadata.json: " + meta.error());
    if (const fs::Path p = dir / "node_type_metadata.bin.zst"; path_exists(p)) {
      auto bytes = read_zst(p);
      if (!bytes) return unexpected(std::move(bytes).error());
      auto m = read_node_type_metadata(*bytes);
      if (!m) return unexpected("node_type_metadata.bin.zst: " + m.error());
      if (*m) meta->node_type_metadata = std::move(**m);
    }
    if (const fs::Path p = dir / "connection_type_metadata.bin.zst"; path_exists(p)) {
      auto bytes = read_zst(p);
      if (!bytes) return unexpected(std::move(bytes).error());
      auto m = read_connection_type_metadata(*bytes);
      if (!m) return unexpected("connection_type_metadata.bin.zst: " + m.error());
      if (*m) meta->connection_type_metadata = std::move(**m);
    }
    apply_file_metadata(g, std::move(*meta), /*derive_connectivity=*/false);
  }
  load_timer_report("metadata_json", t);

  t = load_timer_start();
  std::string names_file = "interner.bin.zst";
  if (const fs::Path p = dir / "interner.bin.zst"; path_exists(p)) {
    auto bytes = read_zst(p);
    if (!bytes) return unexpected(std::move(bytes).error());
    Reader r{*bytes};
    uint64_t n = 0;
    if (!r.u64(n)) return unexpected(std::string("interner.bin.zst: unexpected end of file"));
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t len = 0;
      std::string name;
      if (!r.u64(len) || !r.str(name, len)) return unexpected(std::string("interner.bin.zst: unexpected end of file"));
      g.interner.get_or_intern(name);
    }
  } else if (const fs::Path j = dir / "interner.json"; path_exists(j)) {
    // The names as a JSON object (key text to name), as older writers left them.
    names_file = "interner.json";
    auto text = fs::read_file(j);
    if (!text) return unexpected("interner.json: " + text_of(text.error()));
    auto doc = json::parse(*text);
    if (!doc) return unexpected("interner.json: " + doc.error());
    if (!doc->is_object()) return unexpected(std::string("interner.json: not an object of names"));
    for (const json::Member& m : doc->members) {
      if (!m.value.is_string()) return unexpected("interner.json: the name of " + m.key + " is not a string");
      g.interner.get_or_intern(m.value.text);
    }
  } else {
    // Every writer leaves the names; without them every type and property
    // of the stored graph would be unreadable, and the graph would load
    // as if empty.
    return unexpected(std::string("interner.bin.zst: missing, the names of the graph cannot be read"));
  }
  load_timer_report("interner_load", t);

  t = load_timer_start();
  auto loaded = DiskGraph::load_from_dir(dir, g.interner);
  if (!loaded) return unexpected(text_of(loaded.error()));
  if (file_checks) {
    const DiskGraph& dg = *loaded->graph;
    // Arrays joined from several segments were read whole by the load: their
    // files are checked now, as are all of a graph that keeps no tree.
    if (dg.saved.segment_names.size() > 1)
      if (auto ok = file_checks->verify(DeferredFileChecks::Group::Connections); !ok)
        return unexpected(std::move(ok).error());
    if (!dg.saved.dir_fd)
      if (auto ok = file_checks->verify_all(); !ok) return unexpected(std::move(ok).error());
  }
  load_timer_report("disk_graph_load", t);
  if (std::getenv("OMBRIX_PREFETCH") != nullptr) {
    t = load_timer_start();
    for (const auto* arr : {&loaded->graph->out_offsets, &loaded->graph->in_offsets})
      if (const auto* m = (*arr)->mapped(); m && m->len() > 0)
        (void)::madvise(const_cast<uint64_t*>(m->data()), m->len() * 8, MADV_WILLNEED);
    load_timer_report("prefetch_hot_regions", t);
  }
  if (!g.temp_dirs) g.temp_dirs = std::make_shared<TempDirs>();
  if (loaded->cache) g.temp_dirs->add(std::move(*loaded->cache));
  const DiskGraph& disk = *loaded->graph;
  g.graph = GraphBackend::disk(std::move(loaded->graph));

  t = load_timer_start();
  bool have_lists = false;
  if (const fs::Path p = dir / "type_indices.bin"; path_exists(p)) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    if (st.st_size >= 32) {
      auto bytes = MmapBytes::open_private(p, static_cast<uint64_t>(st.st_size));
      if (!bytes) return unexpected("type_indices.bin: " + text_of(bytes.error()));
      auto mapped = MappedTypeIndex::from_bytes(std::move(*bytes), g.interner);
      if (!mapped) return unexpected(text_of(mapped.error()));
      if (*mapped) {
        // Every listed node must be a live node of that type.
        for (const auto& [name, ref] : (**mapped)->directory()) {
          auto list = (**mapped)->list(ref);
          if (!list) return unexpected("type_indices.bin: the list of type '" + name + "' lies outside the file");
          const uint64_t key = intern_key(name);
          for (uint32_t n : *list) {
            const DiskNodeSlot* s = disk.live_slot(n);
            if (!s || s->node_type != key)
              return unexpected("type_indices.bin: node " + std::to_string(n) + " is not a node of type '" + name + "'");
          }
        }
        g.type_indices = TypeIndices::with_mapped(std::move(**mapped));
        have_lists = true;
      }
    }
  }
  if (!have_lists) {
    if (const fs::Path p = dir / "type_indices.bin.zst"; path_exists(p)) {
      if (auto bytes = read_zst(p)) {
        if (auto lists = read_old_type_indices(*bytes, g.interner, disk)) {
          g.type_indices.replace_all(std::move(*lists));
          have_lists = true;
        }
      }
    }
  }
  if (!have_lists) {
    TypeIndices::HeapMap lists;
    for (uint64_t n = 0; n < disk.node_bound(); ++n) {
      const DiskNodeSlot* s = disk.live_slot(static_cast<uint32_t>(n));
      if (!s) continue;
      if (const std::string* name = g.interner.try_resolve(s->node_type)) lists[*name].push_back(uint32_t(n));
    }
    g.type_indices.replace_all(std::move(lists));
  }
  load_timer_report("type_indices_load", t);

  t = load_timer_start();
  // The columnar segment, mapped in place; then the per-type column files
  // of the types it does not hold.
  absl::flat_hash_map<uint64_t, std::string> store_files;  // type key -> the file its rows come from
  {
    const auto& names = disk.saved.segment_names;
    auto segment = read_unified_columns(dir, names.empty() ? "seg_000" : names.front());
    if (!segment) return unexpected(std::move(segment).error());
    for (auto& [type, mapped] : *segment) {
      auto base = std::make_shared<const MappedColumnStore>(std::move(mapped));
      g.column_stores.insert_or_assign(type, SharedStoreCell::make(
                                                 Cow<ColumnStore>(ColumnStore::from_mapped(std::move(base)))));
      store_files.insert_or_assign(intern_key(type), (names.empty() ? "seg_000" : names.front()) + "/columns.bin");
    }
  }
  if (const fs::Path root = dir / "columns"; path_exists(root)) {
    auto scratch = fs::ScratchDir::create_in_temp("dcols");
    if (!scratch) return unexpected(text_of(scratch.error()));
    const fs::Path side = scratch->path();
    g.temp_dirs->add(std::move(*scratch));
    std::vector<fs::Path> type_dirs;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(root, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      type_dirs.push_back(it->path());
    std::sort(type_dirs.begin(), type_dirs.end());
    for (const fs::Path& type_dir : type_dirs) {
      const fs::Path file = type_dir / "columns.zst";
      if (!path_exists(file)) continue;
      const std::string component = type_dir.filename().string();
      std::string type = fs::decode_name_component(component).value_or(component);
      if (const fs::Path named = type_dir / kTypeNameFile; path_exists(named)) {
        auto text = fs::read_file(named);
        if (!text) return unexpected("columns/" + component + "/" + kTypeNameFile + ": " + text_of(text.error()));
        type = std::move(*text);
      }
      if (g.column_stores.contains(type)) continue;  // the segment holds it
      auto raw = read_zst(file);
      if (!raw) return unexpected("columns/" + component + "/" + raw.error());
      std::span<const uint8_t> pack(*raw);
      uint32_t rows = 0;
      if (raw->size() >= 12 && std::memcmp(raw->data(), kColumnsMagic.data(), 8) == 0) {
        std::memcpy(&rows, raw->data() + 8, 4);
        pack = pack.subspan(12);
      } else if (auto list = g.type_indices.get(type)) {
        rows = static_cast<uint32_t>(list->size());
      }
      auto names = pack_record_names(pack);
      if (!names) return unexpected("columns/" + component + "/columns.zst: damaged column records");
      std::sort(names->begin(), names->end());
      std::vector<InternedKey> keys;
      for (const auto& [name, _] : *names) keys.push_back(g.interner.get_or_intern(name));
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      auto slots = PropertySlots::from_keys(std::move(keys));
      if (!slots) return unexpected("columns/" + component + "/columns.zst: " + slots.error().message());
      ColumnTypeMap column_types;
      if (auto it = g.node_type_metadata.find(type); it != g.node_type_metadata.end())
        column_types = ColumnTypeMap(it->second.begin(), it->second.end());
      const fs::Path store_dir = side / fs::encode_name_component(type);
      if (auto s = fs::make_directories(store_dir); !s) return unexpected(text_of(s.error()));
      auto store = column_files::open_dir(SharedSlots(std::move(*slots)), column_types, g.interner, pack, rows,
                                          std::optional<std::filesystem::path>(store_dir));
      if (!store) return unexpected("columns/" + component + "/columns.zst: " + text_of(store.error()));
      g.column_stores.insert_or_assign(
          type, SharedStoreCell::make(Cow<ColumnStore>(std::move(*store))));
      store_files.insert_or_assign(intern_key(type), "columns/" + component + "/columns.zst");
    }
  }
  g.sync_disk_column_stores();
  // A node's row must lie inside its type's store. Nodes of one type
  // mostly follow each other: the store is looked up once per run.
  uint64_t last_type = 0;
  const ColumnStore* store = nullptr;
  for (uint64_t n = 0; n < disk.node_bound(); ++n) {
    const DiskNodeSlot* s = disk.live_slot(static_cast<uint32_t>(n));
    if (!s) continue;
    if (!store || s->node_type != last_type) {
      store = disk.store_of(*s);
      if (!g.interner.contains(s->node_type))
        return unexpected(names_file + ": damaged: " +
                          missing_name("node " + std::to_string(n) + "'s type", s->node_type));
    }
    last_type = s->node_type;
    if (store && s->row >= store->row_count()) {
      auto file = store_files.find(s->node_type);
      return unexpected((file != store_files.end() ? file->second + ": " : std::string()) + "node_slots.bin: node " +
                        std::to_string(n) + " has row " + std::to_string(s->row) + " beyond the " +
                        std::to_string(store->row_count()) + " rows of its type");
    }
  }

  if (auto missing = first_missing_name(g, disk, disk.saved.summaries))
    return unexpected(names_file + ": damaged: " + *missing);

  // The indexes the metadata names, built over the nodes just installed
  // (applying the metadata built them over a graph that had none yet).
  g.property_indices.clear();
  g.composite_indices.clear();
  g.range_indices.clear();
  g.rebuild_indexes_from_keys();
  // The row check and the indexes read the columns just opened: one stage.
  load_timer_report("column_stores_load", t);

  // Id indices: the mapped file, searched in place and decoded per type on
  // first need; else the older compressed forms; else none stored (built
  // from the nodes when needed). A file that cannot be used is passed over.
  t = load_timer_start();
  bool have_ids = false;
  if (const fs::Path p = dir / "id_indices.bin"; path_exists(p)) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && st.st_size >= 32) {
      if (auto bytes = MmapBytes::open_private(p, static_cast<uint64_t>(st.st_size))) {
        auto mapped = MappedIdIndices::from_bytes(std::move(*bytes), g.interner, disk.node_bound());
        if (mapped && *mapped) {
          g.id_indices = IdIndices::over_mapped(std::move(**mapped));
          have_ids = true;
        }
      }
    }
  }
  if (!have_ids) {
    if (const fs::Path p = dir / "id_indices.bin.zst"; path_exists(p)) {
      if (auto bytes = read_zst(p))
        if (auto parts = read_old_id_indices(*bytes, g.interner, disk)) g.id_indices.from_parts(std::move(*parts));
    }
  }
  load_timer_report("id_indices_load", t);

  t = load_timer_start();
  if (std::getenv("OMBRIX_EAGER_TYPE_CONNECTIVITY") != nullptr && !g.has_type_connectivity()) {
    if (const fs::Path p = dir / "type_connectivity.bin.zst"; path_exists(p)) {
      if (auto bytes = read_zst(p)) {
        Reader r{*bytes};
        uint32_t k = 0;
        std::vector<ConnectivityTriple> rows;
        bool ok = sidecar_applies(r, "OBQTCN1", k);
        for (uint32_t i = 0; ok && i < k; ++i) {
          uint64_t src = 0, conn = 0, tgt = 0, count = 0;
          if (!r.u64(src) || !r.u64(conn) || !r.u64(tgt) || !r.u64(count)) {
            ok = false;
            break;
          }
          const std::string *a = g.interner.try_resolve(src), *b = g.interner.try_resolve(conn),
                            *c = g.interner.try_resolve(tgt);
          if (a && b && c) rows.push_back(ConnectivityTriple{*a, *b, *c, count});
        }
        if (ok && !rows.empty()) g.set_type_connectivity(std::move(rows));
      }
    }
  }
  load_timer_report("type_connectivity_load", t);

  if (const fs::Path p = dir / "embeddings.bin.zst"; path_exists(p)) {
    auto bytes = read_zst(p);
    if (!bytes) return unexpected(std::move(bytes).error());
    auto stores = read_embeddings_section(*bytes);
    if (!stores) return unexpected("embeddings.bin.zst: " + stores.error());
    g.embeddings = std::move(*stores);
  }
  if (const fs::Path p = dir / "timeseries.bin.zst"; path_exists(p)) {
    auto bytes = read_zst(p);
    if (!bytes) return unexpected(std::move(bytes).error());
    auto series = read_timeseries_section(*bytes);
    if (!series) return unexpected("timeseries.bin.zst: " + series.error());
    g.timeseries_store = std::move(*series);
  }
  // From here on the graph is in its users' hands: the checks of its
  // connection arrays run at the first use.
  if (DiskGraph* d = g.graph.as_disk_mut()) d->defer_loaded_checks();
  g.ensure_connection_types();
  load_timer_report("load_disk_dir_total", total);
  return g;
}

}  // namespace

Expected<DirGraph, std::string> load_disk_dir(const fs::Path& dir) {
  std::shared_ptr<DeferredFileChecks> file_checks;
  auto g = load_disk_dir_with(dir, file_checks);
  // A load that failed on what it read may have met a damaged file its
  // checksum names better than the reader's own check (an entry out of
  // range can be a flipped bit anywhere in the file).
  if (!g && file_checks)
    if (auto ok = file_checks->verify_all(); !ok) return unexpected(std::move(ok).error());
  if (g && file_checks && !file_checks->sound()) DeferredFileChecks::attach(g->temp_dirs, std::move(file_checks));
  return g;
}

}  // namespace ombrix
