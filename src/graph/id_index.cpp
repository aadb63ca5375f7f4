#include "graph/id_index.h"

#include <cmath>

#include "graph/interned_key.h"
#include "graph/storage/mod.h"

namespace ombrix {

namespace {
bool is_nan_key(const Value& v) { return v.is(ValueTag::Float64) && std::isnan(v.as_float64()); }

std::optional<uint32_t> u32_of_i64(int64_t v) {
  if (v < 0 || v > int64_t(UINT32_MAX)) return std::nullopt;
  return uint32_t(v);
}

template <class Map>
std::optional<uint32_t> find_in(const Map& m, const Value& id) {
  if (is_nan_key(id)) return std::nullopt;
  auto it = m.find(id);
  if (it == m.end()) return std::nullopt;
  return it->second;
}
}  // namespace

std::optional<int64_t> exact_i64_of_float(double x) {
  if (!std::isfinite(x) || std::trunc(x) != x) return std::nullopt;
  // [-2^63, 2^63): both bounds are exact doubles.
  if (x < -9223372036854775808.0 || x >= 9223372036854775808.0) return std::nullopt;
  return int64_t(x);
}

std::optional<uint32_t> parse_prefixed_id(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) ++i;
  if (i == 0 || i == s.size()) return std::nullopt;
  uint64_t v = 0;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
    v = v * 10 + uint64_t(s[k] - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return uint32_t(v);
}

void IdIndex::insert(Value id, uint32_t node) {
  if (is_nan_key(id)) return;
  if (auto* u = std::get_if<UniqueMap>(&v_)) {
    if (id.is(ValueTag::UniqueId)) {
      u->insert_or_assign(id.as_unique_id(), node);
      return;
    }
    NodeIdMap general;
    general.reserve(u->size() + 1);
    for (const auto& [k, n] : *u) general.emplace(Value::unique_id(k), n);
    v_ = std::move(general);
  }
  std::get<NodeIdMap>(v_).insert_or_assign(std::move(id), node);
}

std::optional<uint32_t> IdIndex::get(const Value& id) const {
  if (const auto* u = std::get_if<UniqueMap>(&v_)) {
    if (!id.is(ValueTag::UniqueId)) return std::nullopt;
    auto it = u->find(id.as_unique_id());
    if (it == u->end()) return std::nullopt;
    return it->second;
  }
  return find_in(std::get<NodeIdMap>(v_), id);
}

std::optional<uint32_t> IdIndex::get_u32(uint32_t n) const {
  if (auto r = get(Value::unique_id(n))) return r;
  return get(Value::int64(n));
}

size_t IdIndex::size() const {
  return std::visit([](const auto& m) { return m.size(); }, v_);
}

void IdIndex::reserve(size_t additional) {
  std::visit(
      [&](auto& m) {
        const size_t want = m.size() + additional;
        if (want <= m.capacity() * 7 / 8) return;  // below the map's own growth point
        m.reserve(std::max(want, 2 * m.size()));
      },
      v_);
}

std::vector<std::pair<Value, uint32_t>> IdIndex::pairs() const {
  std::vector<std::pair<Value, uint32_t>> out;
  out.reserve(size());
  if (const auto* u = std::get_if<UniqueMap>(&v_)) {
    for (const auto& [k, n] : *u) out.emplace_back(Value::unique_id(k), n);
  } else {
    for (const auto& [k, n] : std::get<NodeIdMap>(v_)) out.emplace_back(k, n);
  }
  return out;
}

std::optional<uint32_t> IdIndex::lookup(const Value& id) const {
  if (is_unique_id_form()) {
    // One 32-bit lookup of the converted id.
    std::optional<uint32_t> n;
    switch (id.tag()) {
      case ValueTag::UniqueId: n = id.as_unique_id(); break;
      case ValueTag::Int64: n = u32_of_i64(id.as_int64()); break;
      case ValueTag::Float64:
        if (auto i = exact_i64_of_float(id.as_float64())) n = u32_of_i64(*i);
        break;
      case ValueTag::String: n = parse_prefixed_id(id.as_string()); break;
      default: break;
    }
    if (!n) return std::nullopt;
    return get(Value::unique_id(*n));
  }
  if (auto r = get(id)) return r;
  switch (id.tag()) {
    case ValueTag::UniqueId: return get(Value::int64(id.as_unique_id()));
    case ValueTag::Int64: {
      auto u = u32_of_i64(id.as_int64());
      return u ? get(Value::unique_id(*u)) : std::nullopt;
    }
    case ValueTag::Float64: {
      auto i = exact_i64_of_float(id.as_float64());
      if (!i) return std::nullopt;
      if (auto r = get(Value::int64(*i))) return r;
      auto u = u32_of_i64(*i);
      return u ? get(Value::unique_id(*u)) : std::nullopt;
    }
    case ValueTag::String: {
      auto n = parse_prefixed_id(id.as_string());
      return n ? get_u32(*n) : std::nullopt;
    }
    default: return std::nullopt;
  }
}

IdIndices::IdIndices(const IdIndices& o) {
  std::shared_lock lock(o.mu_);
  built_ = o.built_;
}

IdIndices& IdIndices::operator=(const IdIndices& o) {
  if (this == &o) return *this;
  absl::flat_hash_map<std::string, std::shared_ptr<IdIndex>> copy;
  {
    std::shared_lock lock(o.mu_);
    copy = o.built_;
  }
  std::unique_lock lock(mu_);
  built_ = std::move(copy);
  return *this;
}

IdIndices::IdIndices(IdIndices&& o) noexcept {
  std::unique_lock lock(o.mu_);
  built_ = std::move(o.built_);
  o.built_.clear();
}

IdIndices& IdIndices::operator=(IdIndices&& o) noexcept {
  if (this == &o) return *this;
  std::scoped_lock lock(mu_, o.mu_);
  built_ = std::move(o.built_);
  o.built_.clear();
  return *this;
}

bool IdIndices::contains_type(std::string_view type) const {
  std::shared_lock lock(mu_);
  return built_.contains(absl::string_view(type.data(), type.size()));
}

const IdIndex* IdIndices::get(std::string_view type) const {
  std::shared_lock lock(mu_);
  auto it = built_.find(absl::string_view(type.data(), type.size()));
  return it == built_.end() ? nullptr : it->second.get();
}

const IdIndex& IdIndices::store_built(std::string_view type, std::shared_ptr<IdIndex> index) const {
  std::unique_lock lock(mu_);
  // Two readers may have built the same index; the first one stored stays.
  auto [it, inserted] = built_.try_emplace(std::string(type), std::move(index));
  return *it->second;
}

void IdIndices::set_type(std::string type, IdIndex index) {
  std::unique_lock lock(mu_);
  built_.insert_or_assign(std::move(type), std::make_shared<IdIndex>(std::move(index)));
}

std::optional<IdIndex> IdIndices::remove(std::string_view type) {
  std::unique_lock lock(mu_);
  auto it = built_.find(absl::string_view(type.data(), type.size()));
  if (it == built_.end()) return std::nullopt;
  // A copy of the graph may share the index: take it over only when alone.
  std::optional<IdIndex> out;
  if (it->second.use_count() == 1) out.emplace(std::move(*it->second));
  else out.emplace(*it->second);
  built_.erase(it);
  return out;
}

IdPairsIter IdIndices::iter_type(std::string_view type) const {
  const IdIndex* idx = get(type);
  return IdPairsIter(idx ? idx->pairs() : std::vector<std::pair<Value, uint32_t>>{});
}

void IdIndices::clear() {
  std::unique_lock lock(mu_);
  built_.clear();
}

size_t IdIndices::size() const {
  std::shared_lock lock(mu_);
  return built_.size();
}

std::optional<uint32_t> TypeIdMap::get_by_title(const Value& title) const {
  return find_in(by_title, title);
}

namespace {

void scan_type(const GraphBackend& backend, InternedKey key, NodeIdMap* ids, NodeIdMap* titles) {
  for (NodeIndex n : backend.node_indices()) {
    const NodeData* node = backend.node_weight(n);
    if (!node || node->node_type != key) continue;
    if (ids) {
      Value id = node->id_view().to_owned();
      if (!is_nan_key(id)) ids->insert_or_assign(std::move(id), n);
    }
    if (titles) {
      Value t = node->title_view().to_owned();
      if (!is_nan_key(t)) titles->insert_or_assign(std::move(t), n);
    }
  }
}

}  // namespace

Expected<TypeIdMap, std::string> build_id_map_for_type(const GraphBackend& backend,
                                                       std::string node_type) {
  if (node_type.empty()) return unexpected(std::string("Node type cannot be empty"));
  TypeIdMap m;
  scan_type(backend, intern_key(node_type), &m.by_id, &m.by_title);
  m.node_type = std::move(node_type);
  return m;
}

Expected<ConnectionIdMaps, std::string> build_id_map_for_types(const IdIndices& ids,
                                                               const GraphBackend& backend,
                                                               std::string source_type,
                                                               std::string target_type) {
  if (source_type.empty() || target_type.empty())
    return unexpected(std::string("Node types cannot be empty"));
  ConnectionIdMaps m;
  m.same_type = source_type == target_type;
  auto fill = [](NodeIdMap& out, IdPairsIter it) {
    out.reserve(it.remaining());
    while (auto p = it.next()) out.insert_or_assign(std::move(p->first), p->second);
  };
  if (ids.contains_type(source_type) && (m.same_type || ids.contains_type(target_type))) {
    fill(m.source_ids, ids.iter_type(source_type));
    if (!m.same_type) {
      m.target_ids.emplace();
      fill(*m.target_ids, ids.iter_type(target_type));
    }
  } else {
    scan_type(backend, intern_key(source_type), &m.source_ids, nullptr);
    if (!m.same_type) {
      m.target_ids.emplace();
      scan_type(backend, intern_key(target_type), &*m.target_ids, nullptr);
    }
  }
  m.source_type = std::move(source_type);
  m.target_type = std::move(target_type);
  return m;
}

IdCandidates coerced_id_candidates(const Value& id) {
  IdCandidates out;
  if (is_nan_key(id)) return out;
  out.push_back(id);
  switch (id.tag()) {
    case ValueTag::Float64: {
      auto i = exact_i64_of_float(id.as_float64());
      if (!i) break;
      out.push_back(Value::int64(*i));
      if (auto u = u32_of_i64(*i)) out.push_back(Value::unique_id(*u));
      break;
    }
    case ValueTag::Int64:
      if (auto u = u32_of_i64(id.as_int64())) out.push_back(Value::unique_id(*u));
      out.push_back(Value::float64(double(id.as_int64())));
      break;
    case ValueTag::UniqueId:
      out.push_back(Value::int64(id.as_unique_id()));
      out.push_back(Value::float64(double(id.as_unique_id())));
      break;
    default: break;
  }
  return out;
}

std::optional<uint32_t> lookup_id_coerced(const NodeIdMap& map, const Value& id) {
  if (map.empty()) return std::nullopt;
  for (const Value& c : coerced_id_candidates(id))
    if (auto r = find_in(map, c)) return r;
  return std::nullopt;
}

Expected<std::optional<uint32_t>, std::string> find_id_coerced(const GraphBackend& backend,
                                                               std::string_view node_type, const Value& id) {
  if (node_type.empty()) return unexpected(std::string("Node type cannot be empty"));
  const IdCandidates cands = coerced_id_candidates(id);
  if (cands.empty()) return std::optional<uint32_t>{};
  const InternedKey key = intern_key(node_type);
  // The table keeps the last node of an id; so does this, per candidate.
  std::optional<uint32_t> last[kMaxIdCandidates];
  for (NodeIndex n : backend.node_indices()) {
    const NodeData* node = backend.node_weight(n);
    if (!node || node->node_type != key) continue;
    const ValueView v = node->id_view();
    for (size_t k = 0; k < cands.size(); ++k)
      if (v.get() == cands[k]) last[k] = n;
  }
  for (size_t k = 0; k < cands.size(); ++k)
    if (last[k]) return last[k];
  return std::optional<uint32_t>{};
}

}  // namespace ombrix

namespace ombrix {

CoercedIdLookup::CoercedIdLookup(const NodeIdMap& map) : map_(map) {
  for (const auto& entry : map) tags_ |= uint64_t{1} << (static_cast<uint32_t>(entry.first.tag()) & 63u);
}

std::optional<uint32_t> CoercedIdLookup::find(const Value& id) const {
  if (!has(id.tag())) return std::nullopt;
  return find_in(map_, id);
}

// The ladder of lookup_id_coerced, each probe guarded by the tag test.
std::optional<uint32_t> CoercedIdLookup::operator()(const Value& id) const {
  if (tags_ == 0) return std::nullopt;
  if (auto r = find(id)) return r;
  switch (id.tag()) {
    case ValueTag::Float64: {
      if (!has(ValueTag::Int64) && !has(ValueTag::UniqueId)) return std::nullopt;
      auto i = exact_i64_of_float(id.as_float64());
      if (!i) return std::nullopt;
      if (auto r = find(Value::int64(*i))) return r;
      auto u = u32_of_i64(*i);
      return u ? find(Value::unique_id(*u)) : std::nullopt;
    }
    case ValueTag::Int64: {
      if (auto u = u32_of_i64(id.as_int64()))
        if (auto r = find(Value::unique_id(*u))) return r;
      return find(Value::float64(double(id.as_int64())));
    }
    case ValueTag::UniqueId:
      if (auto r = find(Value::int64(id.as_unique_id()))) return r;
      return find(Value::float64(double(id.as_unique_id())));
    default: return std::nullopt;
  }
}

}  // namespace ombrix
