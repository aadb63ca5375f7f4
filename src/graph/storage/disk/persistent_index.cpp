#include "graph/storage/disk/persistent_index.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <tbb/parallel_sort.h>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "graph/storage/disk/graph.h"

namespace ombrix {
namespace {

constexpr std::string_view kTypedPrefix = "property_index_";
constexpr std::string_view kGlobalPrefix = "global_index_";
constexpr std::string_view kMetaSuffix = "_meta.bin";

std::string joinable(std::string_view name) { return fs::encode_name_component(name, fs::NameStyle::Joinable); }

std::string index_prefix(const std::optional<std::string>& type, std::string_view property) {
  if (type) return std::string(kTypedPrefix) + joinable(*type) + "_" + joinable(property);
  return std::string(kGlobalPrefix) + joinable(property);
}

// Byte order with a shorter key before the keys it begins.
bool key_less(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  if (int c = n ? std::memcmp(a.data(), b.data(), n) : 0; c != 0) return c < 0;
  return a.size() < b.size();
}

// A new mapped file, or memory when the file cannot be made (the index then
// still answers; only its file is missing).
template <class T>
MmapOrVec<T> file_or_memory(const fs::Path& path, uint64_t capacity) {
  if (auto m = MmapVec<T>::create(path, capacity)) return MmapOrVec<T>(std::move(*m));
  return MmapOrVec<T>(std::vector<T>());
}

template <class T>
void push(MmapOrVec<T>& v, const T& x) {
  if (auto* h = v.heap()) h->push_back(x);
  else v.mapped()->push(x);
}

void fill(PersistentIndex::Entry* begin, PersistentIndex::Entry* end, MmapOrVec<uint8_t>& keys,
          MmapOrVec<uint64_t>& offsets, MmapOrVec<uint32_t>& ids) {
  uint64_t at = 0;
  for (auto* e = begin; e != end; ++e) {
    push(offsets, at);
    if (auto* h = keys.heap()) h->insert(h->end(), e->first.begin(), e->first.end());
    else
      keys.mapped()->extend_from_slice(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(e->first.data()), e->first.size()));
    push(ids, e->second);
    at += e->first.size();
  }
  push(offsets, at);
}

// Key order (key_less), then node order. The order is found over the keys'
// first 8 bytes read as one big-endian number (zero-padded: a key and the
// same key with zero bytes appended tie there and are told apart by the whole
// key), so that most comparisons touch neither string; the entries then move
// once, into their places.
void sort_entries(std::vector<PersistentIndex::Entry>& entries) {
  struct Probe {
    uint64_t prefix;
    uint32_t at;
  };
  std::vector<Probe> order(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& k = entries[i].first;
    uint64_t prefix = 0;
    const size_t n = std::min<size_t>(k.size(), 8);
    for (size_t b = 0; b < 8; ++b) prefix = (prefix << 8) | (b < n ? uint8_t(k[b]) : 0);
    order[i] = Probe{prefix, uint32_t(i)};
  }
  tbb::parallel_sort(order.begin(), order.end(), [&](const Probe& a, const Probe& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const auto& x = entries[a.at];
    const auto& y = entries[b.at];
    if (x.first != y.first) return key_less(x.first, y.first);
    return x.second < y.second;
  });
  // The permutation applied in place, cycle by cycle (a probe whose entry
  // is in place is marked with its own position).
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i].at == i) continue;
    PersistentIndex::Entry held = std::move(entries[i]);
    size_t to = i;
    while (order[to].at != i) {
      const size_t from = order[to].at;
      entries[to] = std::move(entries[from]);
      order[to].at = uint32_t(to);
      to = from;
    }
    entries[to] = std::move(held);
    order[to].at = uint32_t(to);
  }
}

bool is_title_name(std::string_view p) { return p == "title" || p == "name"; }

}  // namespace

IndexPaths index_paths(const fs::Path& dir, const std::optional<std::string>& type, std::string_view property) {
  const std::string p = index_prefix(type, property);
  return IndexPaths{dir / (p + "_meta.bin"), dir / (p + "_keys.bin"), dir / (p + "_offsets.bin"),
                    dir / (p + "_ids.bin")};
}

std::optional<IndexName> parse_index_meta_name(std::string_view name) {
  if (name.size() <= kMetaSuffix.size() || !name.ends_with(kMetaSuffix)) return std::nullopt;
  name.remove_suffix(kMetaSuffix.size());
  if (name.starts_with(kGlobalPrefix)) {
    auto p = fs::decode_name_component(name.substr(kGlobalPrefix.size()), fs::NameStyle::Joinable);
    if (!p) return std::nullopt;
    return IndexName{std::nullopt, std::move(*p)};
  }
  if (!name.starts_with(kTypedPrefix)) return std::nullopt;
  name.remove_prefix(kTypedPrefix.size());
  const size_t cut = name.find('_');
  if (cut == std::string_view::npos) return std::nullopt;
  auto t = fs::decode_name_component(name.substr(0, cut), fs::NameStyle::Joinable);
  auto p = fs::decode_name_component(name.substr(cut + 1), fs::NameStyle::Joinable);
  if (!t || !p) return std::nullopt;
  return IndexName{std::move(*t), std::move(*p)};
}

namespace {

// Where a saved directory keeps its index files: beside the arrays of its
// first segment (whatever name the tree gave it), and, for directories
// written before, at the top level. The first place that holds an index wins.
// The tree is reached through the descriptor held since the load or save:
// a later save into the same path by another graph puts its own index files
// there, which describe other nodes (once the tree this graph read is gone,
// its indexes are rebuilt from the nodes).
std::vector<fs::Path> saved_index_dirs(const DiskGraph& g) {
  std::vector<fs::Path> out;
  if (g.saved.dir.empty()) return out;
  const fs::Path root = g.saved.dir_fd && g.saved.dir_fd->valid()
                            ? fs::Path("/proc/self/fd") / std::to_string(g.saved.dir_fd->get())
                            : g.saved.dir;
  if (!g.saved.segment_names.empty()) out.push_back(root / g.saved.segment_names.front());
  out.push_back(root);
  return out;
}

}  // namespace

// ---- the index ----

Result<PersistentIndex> PersistentIndex::write_files(const IndexPaths& paths, std::vector<Entry> entries) {
  sort_entries(entries);
  uint64_t total = 0;
  for (const Entry& e : entries) total += e.first.size();
  PersistentIndex out;
  out.keys_ = file_or_memory<uint8_t>(paths.keys, std::max<uint64_t>(total, 4096));
  out.offsets_ = file_or_memory<uint64_t>(paths.offsets, entries.size() + 1);
  out.ids_ = file_or_memory<uint32_t>(paths.ids, std::max<size_t>(entries.size(), 1));
  fill(entries.data(), entries.data() + entries.size(), out.keys_, out.offsets_, out.ids_);
  out.count_ = entries.size();
  uint64_t meta[2] = {out.count_, total};
  std::string bytes(sizeof(meta), '\0');
  std::memcpy(bytes.data(), meta, sizeof(meta));
  OB_TRY(fs::write_file_in_place(paths.meta, bytes));
  return out;
}

PersistentIndex PersistentIndex::in_memory(std::vector<Entry> entries) {
  sort_entries(entries);
  PersistentIndex out;
  out.keys_ = MmapOrVec<uint8_t>(std::vector<uint8_t>{});
  out.offsets_ = MmapOrVec<uint64_t>(std::vector<uint64_t>{});
  out.ids_ = MmapOrVec<uint32_t>(std::vector<uint32_t>{});
  fill(entries.data(), entries.data() + entries.size(), out.keys_, out.offsets_, out.ids_);
  out.count_ = entries.size();
  return out;
}

Result<std::optional<PersistentIndex>> PersistentIndex::open_files(const IndexPaths& paths) {
  for (const fs::Path* p : {&paths.meta, &paths.keys, &paths.offsets, &paths.ids}) {
    std::error_code ec;
    if (!std::filesystem::exists(*p, ec)) return std::optional<PersistentIndex>();
  }
  OB_ASSIGN_OR_RETURN(std::string meta, fs::read_file(paths.meta));
  if (meta.size() < 16) return unexpected(fs::io_error("meta file too small"));
  uint64_t nk[2];
  std::memcpy(nk, meta.data(), sizeof(nk));
  PersistentIndex out;
  OB_ASSIGN_OR_RETURN(auto keys, MmapBytes::open_private(paths.keys, nk[1]));
  OB_ASSIGN_OR_RETURN(auto offsets, MmapVec<uint64_t>::open_private(paths.offsets, nk[0] + 1));
  OB_ASSIGN_OR_RETURN(auto ids, MmapVec<uint32_t>::open_private(paths.ids, nk[0]));
  out.keys_ = std::move(keys);
  out.offsets_ = MmapOrVec<uint64_t>(std::move(offsets));
  out.ids_ = MmapOrVec<uint32_t>(std::move(ids));
  out.count_ = nk[0];
  return std::optional<PersistentIndex>(std::move(out));
}

std::string_view PersistentIndex::key_at(uint64_t i) const {
  const uint64_t size = keys_.len();
  const uint64_t* off = offsets_.data();
  const uint64_t start = std::min(off[i], size);
  const uint64_t end = std::clamp(off[i + 1], start, size);
  return std::string_view(reinterpret_cast<const char*>(keys_.data()) + start, end - start);
}

uint64_t PersistentIndex::lower_bound(std::string_view text) const {
  uint64_t lo = 0, hi = count_;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (key_less(key_at(mid), text)) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

std::vector<uint32_t> PersistentIndex::lookup_eq(std::string_view text) const {
  std::vector<uint32_t> out;
  for (uint64_t i = lower_bound(text); i < count_ && key_at(i) == text; ++i) out.push_back(ids_.data()[i]);
  return out;
}

std::vector<uint32_t> PersistentIndex::lookup_prefix(std::string_view prefix, uint64_t limit) const {
  std::vector<uint32_t> out;
  if (limit == 0) return out;
  for (uint64_t i = lower_bound(prefix); i < count_ && out.size() < limit; ++i) {
    if (!key_at(i).starts_with(prefix)) break;
    out.push_back(ids_.data()[i]);
  }
  return out;
}

// ---- the key rule ----

namespace {

std::optional<std::string> nonempty_text(const std::optional<Value>& v) {
  if (v && v->is(ValueTag::String) && !v->as_string().empty()) return std::string(v->as_string());
  return std::nullopt;
}

IndexKeySource key_source(const DiskGraph& g, uint64_t type_key, std::string_view property) {
  auto alias = [&](const auto& map) {
    auto it = map.find(type_key);
    return it != map.end() && it->second == property;
  };
  if (is_title_name(property) || alias(g.title_aliases)) return IndexKeySource::Title;
  if (property == "id" || alias(g.id_aliases)) return IndexKeySource::Id;
  return IndexKeySource::ColumnOrTitle;
}

// Whether the store holds the property as a column of its own (or of its
// mapped base, where any live row shows a value).
bool has_column(const ColumnStore& store, InternedKey key, const std::vector<uint32_t>& rows) {
  if (store.layout()->slot_of(key)) return true;
  return std::any_of(rows.begin(), rows.end(), [&](uint32_t r) {
    auto v = store.get(r, key);
    return v && !v->is_null();
  });
}

}  // namespace

std::vector<PersistentIndex::Entry> collect_index_entries(const DiskGraph& g, const std::optional<std::string>& type,
                                                          std::string_view property) {
  const InternedKey key = intern_key(property);
  const std::optional<uint64_t> only = type ? std::optional<uint64_t>(intern_key(*type)) : std::nullopt;
  // Live slots by type, each with its store row.
  absl::flat_hash_map<uint64_t, std::vector<std::pair<uint32_t, uint32_t>>> by_type;
  const uint64_t bound = g.node_bound();
  for (uint64_t n = 0; n < bound; ++n) {
    const DiskNodeSlot& s = g.node_slots->data()[n];
    if (!s.alive() || (only && s.node_type != *only)) continue;
    by_type[s.node_type].emplace_back(static_cast<uint32_t>(n), s.row);
  }
  std::vector<PersistentIndex::Entry> out;
  for (const auto& [type_key, members] : by_type) {
    auto cell = g.column_stores.find(type_key);
    if (cell == g.column_stores.end()) continue;
    const ColumnStore& store = cell->second->store.get();
    IndexKeySource source = key_source(g, type_key, property);
    bool column = false;
    if (source == IndexKeySource::ColumnOrTitle) {
      std::vector<uint32_t> rows;
      rows.reserve(members.size());
      for (const auto& m : members) rows.push_back(m.second);
      column = has_column(store, key, rows);
    }
    for (const auto& [n, row] : members) {
      std::optional<std::string> text;
      if (column) text = nonempty_text(store.get(row, key));
      else if (source == IndexKeySource::Id) text = nonempty_text(store.get_id(row));
      else {
        text = nonempty_text(store.get_title(row));
        if (!text && source == IndexKeySource::ColumnOrTitle) text = nonempty_text(store.get_id(row));
      }
      if (text) out.emplace_back(std::move(*text), n);
    }
  }
  return out;
}

std::vector<uint32_t> confirmed_hits(const DiskGraph& g, const std::optional<std::string>& type,
                                     std::string_view property, std::vector<uint32_t> hits, std::string_view text,
                                     bool prefix) {
  const InternedKey key = intern_key(property);
  const std::optional<uint64_t> only = type ? std::optional<uint64_t>(intern_key(*type)) : std::nullopt;
  // The node's text under the key rule; a node of a type that has the
  // column but no text in it falls back to its title and id, which a sound
  // index never lists it under but which it does hold.
  auto key_of = [&](const DiskNodeSlot& s) -> std::optional<std::string> {
    const ColumnStore* store = g.store_of(s);
    if (!store) return std::nullopt;
    switch (key_source(g, s.node_type, property)) {
      case IndexKeySource::Title: return nonempty_text(store->get_title(s.row));
      case IndexKeySource::Id: return nonempty_text(store->get_id(s.row));
      case IndexKeySource::ColumnOrTitle: break;
    }
    if (auto t = nonempty_text(store->get(s.row, key))) return t;
    if (auto t = nonempty_text(store->get_title(s.row))) return t;
    return nonempty_text(store->get_id(s.row));
  };
  absl::flat_hash_set<uint32_t> seen;
  size_t kept = 0;
  for (uint32_t n : hits) {
    const DiskNodeSlot* s = g.live_slot(n);
    if (!s || (only && s->node_type != *only) || !seen.insert(n).second) continue;
    const std::optional<std::string> k = key_of(*s);
    if (k && (prefix ? std::string_view(*k).starts_with(text) : *k == text)) hits[kept++] = n;
  }
  hits.resize(kept);
  return hits;
}

// ---- the cache ----

PersistentIndexCache::PersistentIndexCache(const PersistentIndexCache& o) { assign(o); }

void PersistentIndexCache::assign(const PersistentIndexCache& o) {
  if (this == &o) return;
  std::shared_lock theirs(o.mu_);
  std::unique_lock mine(mu_);
  slots_ = o.slots_;
  type_generations_ = o.type_generations_;
  global_generation_ = o.global_generation_;
}

uint64_t PersistentIndexCache::generation_of(const DiskGraph&, const std::optional<std::string>& type) const {
  if (!type) return global_generation_;
  auto it = type_generations_.find(intern_key(*type));
  return it == type_generations_.end() ? 0 : it->second;
}

std::shared_ptr<const PersistentIndex> PersistentIndexCache::get(const DiskGraph& g,
                                                                 const std::optional<std::string>& type,
                                                                 std::string_view property) const {
  const std::string name = index_prefix(type, property);
  const uint64_t now = generation_of(g, type);
  {
    std::shared_lock lock(mu_);
    auto it = slots_.find(name);
    if (it != slots_.end() && (!it->second.index || it->second.generation == now)) return it->second.index;
  }
  std::unique_lock lock(mu_);
  auto it = slots_.find(name);
  if (it != slots_.end() && (!it->second.index || it->second.generation == now)) return it->second.index;
  Slot slot{nullptr, now};
  if (it != slots_.end()) {
    // Behind the graph: rebuilt from the nodes as they are now.
    slot.index = std::make_shared<const PersistentIndex>(PersistentIndex::in_memory(collect_index_entries(g, type, property)));
  } else {
    // Files describe the graph as it was saved: usable while nothing of
    // theirs changed since the load, else rebuilt.
    for (const fs::Path& dir : saved_index_dirs(g)) {
      auto opened = PersistentIndex::open_files(index_paths(dir, type, property));
      if (!opened || !*opened) continue;
      if (now == 0) slot.index = std::make_shared<const PersistentIndex>(std::move(**opened));
      else slot.index = std::make_shared<const PersistentIndex>(PersistentIndex::in_memory(collect_index_entries(g, type, property)));
      break;
    }
  }
  slots_.insert_or_assign(name, slot);
  return slot.index;
}

void PersistentIndexCache::put(const DiskGraph& g, const std::optional<std::string>& type, std::string_view property,
                               std::shared_ptr<const PersistentIndex> index) {
  const uint64_t now = generation_of(g, type);
  std::unique_lock lock(mu_);
  slots_.insert_or_assign(index_prefix(type, property), Slot{std::move(index), now});
}

std::vector<IndexName> PersistentIndexCache::known() const {
  std::shared_lock lock(mu_);
  std::vector<IndexName> out;
  for (const auto& [name, slot] : slots_) {
    if (!slot.index) continue;
    if (auto parsed = parse_index_meta_name(name + std::string(kMetaSuffix))) out.push_back(std::move(*parsed));
  }
  return out;
}

void PersistentIndexCache::nodes_changed(uint64_t type_key) {
  ++type_generations_[type_key];
  ++global_generation_;
}

// ---- the disk graph's side ----

Result<uint64_t> DiskGraph::build_index(const std::optional<std::string>& type, std::string_view property) {
  flush_dirty();
  std::vector<PersistentIndex::Entry> entries = collect_index_entries(*this, type, property);
  const uint64_t count = entries.size();
  OB_ASSIGN_OR_RETURN(PersistentIndex built,
                      PersistentIndex::write_files(index_paths(writable_dir(), type, property), std::move(entries)));
  indexes.put(*this, type, property, std::make_shared<const PersistentIndex>(std::move(built)));
  return count;
}

Result<std::vector<IndexName>> DiskGraph::write_indexes(const fs::Path& dir) {
  // The indexes of the cache first (by file name, so equal graphs save
  // equal lists), then those whose files the saved directory holds.
  std::vector<IndexName> names = indexes.known();
  std::sort(names.begin(), names.end(), [](const IndexName& a, const IndexName& b) {
    return index_prefix(a.type, a.property) < index_prefix(b.type, b.property);
  });
  for (const fs::Path& from : saved_index_dirs(*this)) {
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(from, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      files.push_back(it->path().filename().string());
    std::sort(files.begin(), files.end());
    for (const std::string& f : files)
      if (auto parsed = parse_index_meta_name(f)) names.push_back(std::move(*parsed));
  }
  names.push_back(IndexName{std::nullopt, "title"});
  std::vector<IndexName> written;
  absl::flat_hash_set<std::string> seen;
  for (IndexName& n : names) {
    if (!seen.insert(index_prefix(n.type, n.property)).second) continue;
    auto built = PersistentIndex::write_files(index_paths(dir, n.type, n.property),
                                              collect_index_entries(*this, n.type, n.property));
    if (!built) {
      // The title index every save adds is a convenience: its failure
      // never fails the save.
      if (!n.type && n.property == "title") continue;
      return unexpected(std::move(built.error()));
    }
    indexes.put(*this, n.type, n.property, std::make_shared<const PersistentIndex>(std::move(*built)));
    written.push_back(std::move(n));
  }
  return written;
}

}  // namespace ombrix
