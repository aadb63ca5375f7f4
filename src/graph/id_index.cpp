/*
 * Finds graph nodes by id, from indexes in memory or from a byte image read on demand. An index
 * keeps a compact 32-bit form while its ids are all UniqueId and turns into a general hash map
 * when another kind arrives. IdIndices puts the indexes built per type before the image and
 * remembers removed types, so that the image cannot bring them back; a mutex guards that state.
 * Lookups that accept an id in another numeric type try converted values in a fixed order. The
 * builders at the end scan the nodes where no index serves.
 */
#include "graph/id_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "datatypes/value_codec.h"
#include "graph/interned_key.h"
#include "graph/io/binrec.h"
#include "graph/storage/mod.h"
#include "graph/storage/disk/read_step.h"

namespace ombrix {

namespace {
// NaN is unequal to itself, so as a key it could not be found again; the inserts and lookups here
// leave it out.
bool is_nan_key(const Value& v) { return v.is(ValueTag::Float64) && std::isnan(v.as_float64()); }

// Accepts 0 to 4294967295; -1 and 4294967296 give none.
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

// 3.0 gives 3 and 3.5 gives none. Infinity needs its own test, because it equals its truncation,
// and the range test must come before the cast, which is undefined for a value that does not fit.
std::optional<int64_t> exact_i64_of_float(double x) {
  if (!std::isfinite(x) || std::trunc(x) != x) return std::nullopt;
  // [-2^63, 2^63): both bounds are exact doubles.
  if (x < -9223372036854775808.0 || x >= 9223372036854775808.0) return std::nullopt;
  return int64_t(x);
}

// Reads ASCII letters followed by digits up to the end: "Q42" gives 42 and so does "Q042", while
// "42", "Q" and "Q4x" give none.
std::optional<uint32_t> parse_prefixed_id(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) ++i;
  if (i == 0 || i == s.size()) return std::nullopt;
  uint64_t v = 0;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
    v = v * 10 + uint64_t(s[k] - '0');
    // Testing after each digit keeps the 64-bit value from overflowing, however long the string
    // is.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return uint32_t(v);
}

// ---- UniqueIdNodes ---------------------------------------------------------------------

std::optional<uint32_t> UniqueIdNodes::find(uint32_t id) const {
  if (!dense_) {
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  // The comparison with the base must come first: the subtraction is unsigned and would wrap for a
  // smaller id.
  if (id < base_ || id - base_ >= nodes_.size() || nodes_[id - base_] == kAbsent) return std::nullopt;
  return nodes_[id - base_];
}

// The dense form keeps the node of an id at slot id - base_. The node must differ from kAbsent,
// which marks an empty slot. An id already present gets the new node.
void UniqueIdNodes::insert_or_assign(uint32_t id, uint32_t node) {
  if (!dense_) {
    map_.insert_or_assign(id, node);
    return;
  }
  if (nodes_.empty()) base_ = id;
  // The span the array would have with this id included, in 64 bits so that it cannot wrap near
  // the top of the range. With base 100, 50 slots and id 400 it runs from 100 to 400, 301 slots,
  // and for 50 held ids is weighed against 2 * 51 + kSmall.
  const uint64_t lo = std::min<uint64_t>(base_, id);
  const uint64_t hi = std::max<uint64_t>(uint64_t{base_} + std::max<size_t>(nodes_.size(), 1) - 1, id);
  // A few absent slots are cheaper than a map of the first ids, however
  // scattered; the ids prepare announced count as held, so that they keep
  // the array in any order while they fill their span.
  if (hi - lo + 1 > 2 * std::max<uint64_t>(count_ + 1, expected_) + kSmall) {
    to_map();
    map_.insert_or_assign(id, node);
    return;
  }
  if (id < base_) {
    // Room below for about half as many again, so that ids arriving in
    // descending order move the array a logarithmic number of times.
    const uint64_t grow = std::max<uint64_t>(base_ - id, nodes_.size() / 2);
    // Stops at 0 instead of wrapping. With base 1000, 400 slots and id 990, the growth is max(10,
    // 200) = 200, so the base becomes 800 and 200 empty slots go in front.
    const uint32_t new_base = static_cast<uint32_t>(base_ >= grow ? base_ - grow : 0);
    // Uses the old base for the number of slots, so it has to run before the base changes.
    nodes_.insert(nodes_.begin(), base_ - new_base, kAbsent);
    base_ = new_base;
  } else if (id - base_ >= nodes_.size()) {
    nodes_.resize(size_t{id - base_} + 1, kAbsent);
  }
  uint32_t& slot = nodes_[id - base_];
  // Only a slot that was empty raises the count; overwriting a node leaves it.
  if (slot == kAbsent) ++count_;
  slot = node;
}

void UniqueIdNodes::reserve(size_t additional) {
  // The array grows as its span does; only a map is sized ahead.
  if (dense_) return;
  const size_t want = map_.size() + additional;
  if (want <= map_.capacity() * 7 / 8) return;  // below the map's own growth point
  // Asking for at least twice the present size keeps many small reservations from rehashing the
  // map each time.
  map_.reserve(std::max(want, 2 * map_.size()));
}

// Does its work only on an empty dense index and is a no-op otherwise. Both bounds are included:
// ids 10 to 15 span 6 slots, which an announced count of 3 allows. A span too wide for the count
// selects the map at once, before any array is allocated.
void UniqueIdNodes::prepare(uint32_t lo, uint32_t hi, size_t count) {
  if (!dense_ || !nodes_.empty() || count == 0 || lo > hi) return;
  if (uint64_t{hi} - lo + 1 > 2 * uint64_t{count} + kSmall) {
    to_map();
    map_.reserve(count);
    return;
  }
  base_ = lo;
  nodes_.assign(size_t{hi - lo} + 1, kAbsent);
  // Without this number the first inserts, made while the count is still near 0, could find the
  // span too wide and give up the array.
  expected_ = count;
}

void UniqueIdNodes::to_map() {
  // One more than the count, for the id that the caller inserts next.
  map_.reserve(count_ + 1);
  // Must run while the array and the dense flag are still in place, since they are what it walks.
  for_each([&](uint32_t k, uint32_t n) { map_.emplace(k, n); });
  // Swapping with a temporary releases the memory, which clear would keep.
  std::vector<uint32_t>().swap(nodes_);
  count_ = 0;
  dense_ = false;
}

// ---- IdIndex ---------------------------------------------------------------------------

IdIndex::IdIndex() : v_(NodeIdMap{}) {}

// The default constructor starts in the general form; this one starts compact and stays so until
// insert meets another kind of id.
IdIndex IdIndex::unique_form() {
  IdIndex i;
  i.v_ = UniqueMap{};
  return i;
}

// Takes the compact form only when there are pairs and all their ids are UniqueId; a single other
// id makes it general from the start and saves a conversion midway. For a repeated id the last
// pair wins.
IdIndex IdIndex::from_pairs(std::vector<std::pair<Value, uint32_t>> pairs) {
  const bool all_unique = !pairs.empty() && std::all_of(pairs.begin(), pairs.end(), [](const auto& p) {
    return p.first.is(ValueTag::UniqueId);
  });
  IdIndex index = all_unique ? unique_form() : IdIndex();
  if (all_unique) {
    // The lowest and highest id let prepare size the array once, whatever the order of the pairs.
    const auto [lo, hi] = std::minmax_element(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
      return a.first.as_unique_id() < b.first.as_unique_id();
    });
    std::get<UniqueMap>(index.v_).prepare(lo->first.as_unique_id(), hi->first.as_unique_id(), pairs.size());
  } else {
    index.reserve(pairs.size());
  }
  for (auto& [id, n] : pairs) index.insert(std::move(id), n);
  return index;
}

// Adopts the map as it is. It stays in the general form even if all its keys are UniqueId.
IdIndex IdIndex::general(NodeIdMap map) {
  IdIndex i;
  i.v_ = std::move(map);
  return i;
}

// The first id of another kind moves all entries into a general map, which costs one pass over the
// index. Later inserts then go straight to that map.
void IdIndex::insert(Value id, uint32_t node) {
  if (is_nan_key(id)) return;
  if (auto* u = std::get_if<UniqueMap>(&v_)) {
    if (id.is(ValueTag::UniqueId)) {
      u->insert_or_assign(id.as_unique_id(), node);
      return;
    }
    NodeIdMap general;
    general.reserve(u->size() + 1);
    u->for_each([&](uint32_t k, uint32_t n) { general.emplace(Value::unique_id(k), n); });
    // This assignment destroys the compact map that u points to, so the copy has to be complete by
    // now.
    v_ = std::move(general);
  }
  std::get<NodeIdMap>(v_).insert_or_assign(std::move(id), node);
}

// Matches the exact kind of id: Int64 5 does not find UniqueId 5. Use lookup or find_coerced for
// that.
std::optional<uint32_t> IdIndex::get(const Value& id) const {
  if (const auto* u = std::get_if<UniqueMap>(&v_)) {
    if (!id.is(ValueTag::UniqueId)) return std::nullopt;
    return u->find(id.as_unique_id());
  }
  return find_in(std::get<NodeIdMap>(v_), id);
}

// A general index may hold both kinds for one number; the UniqueId entry then wins.
std::optional<uint32_t> IdIndex::get_u32(uint32_t n) const {
  if (auto r = get(Value::unique_id(n))) return r;
  return get(Value::int64(n));
}

size_t IdIndex::size() const {
  return std::visit([](const auto& m) { return m.size(); }, v_);
}

void IdIndex::reserve(size_t additional) {
  if (auto* u = std::get_if<UniqueMap>(&v_)) return u->reserve(additional);
  NodeIdMap& m = std::get<NodeIdMap>(v_);
  const size_t want = m.size() + additional;
  if (want <= m.capacity() * 7 / 8) return;  // below the map's own growth point
  m.reserve(std::max(want, 2 * m.size()));
}

std::vector<std::pair<Value, uint32_t>> IdIndex::pairs() const {
  std::vector<std::pair<Value, uint32_t>> out;
  out.reserve(size());
  if (const auto* u = std::get_if<UniqueMap>(&v_)) {
    u->for_each([&](uint32_t k, uint32_t n) { out.emplace_back(Value::unique_id(k), n); });
  } else {
    for (const auto& [k, n] : std::get<NodeIdMap>(v_)) out.emplace_back(k, n);
  }
  return out;
}

// UniqueId 5, Int64 5, 5.0 and "Q5" all give 5; -1, 5.5 and "5" give none.
std::optional<uint32_t> id_as_u32(const Value& id) {
  switch (id.tag()) {
    case ValueTag::UniqueId: return id.as_unique_id();
    case ValueTag::Int64: return u32_of_i64(id.as_int64());
    case ValueTag::Float64:
      if (auto i = exact_i64_of_float(id.as_float64())) return u32_of_i64(*i);
      return std::nullopt;
    case ValueTag::String: return parse_prefixed_id(id.as_string());
    default: return std::nullopt;
  }
}

// The exact id goes first, so a converted one cannot hide it. 5.0 tries itself, then Int64 5, then
// UniqueId 5; "Q5" tries the string, then UniqueId 5, then Int64 5. Unlike the coerced lookups, an
// integer is not tried as a float.
std::optional<uint32_t> lookup_general(const NodeIdMap& map, const Value& id) {
  auto get = [&](const Value& v) { return find_in(map, v); };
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
      if (!n) return std::nullopt;
      if (auto r = get(Value::unique_id(*n))) return r;
      return get(Value::int64(*n));
    }
    default: return std::nullopt;
  }
}

std::optional<uint32_t> IdIndex::lookup(const Value& id) const {
  if (is_unique_id_form()) {
    // One 32-bit lookup of the converted id.
    auto n = id_as_u32(id);
    if (!n) return std::nullopt;
    return get(Value::unique_id(*n));
  }
  return lookup_general(std::get<NodeIdMap>(v_), id);
}

// Differs from lookup in that strings are not parsed: "Q5" does not find UniqueId 5 here.
std::optional<uint32_t> IdIndex::find_coerced(const Value& id) const {
  if (const auto* u = std::get_if<UniqueMap>(&v_)) {
    // Every key is a UniqueId: of the coerced candidates only the id's
    // number inside 0..4294967295 can meet one.
    std::optional<uint32_t> n;
    switch (id.tag()) {
      case ValueTag::UniqueId: n = id.as_unique_id(); break;
      case ValueTag::Int64: n = u32_of_i64(id.as_int64()); break;
      case ValueTag::Float64:
        if (auto i = exact_i64_of_float(id.as_float64())) n = u32_of_i64(*i);
        break;
      default: break;
    }
    if (!n) return std::nullopt;
    return u->find(*n);
  }
  const NodeIdMap& map = std::get<NodeIdMap>(v_);
  if (map.empty()) return std::nullopt;
  for (const Value& c : coerced_id_candidates(id))
    if (auto r = find_in(map, c)) return r;
  return std::nullopt;
}

// ---- MappedIdIndices -------------------------------------------------------------------

namespace {

constexpr std::string_view kIdIndicesMagic = "OBQIIDXR";
constexpr uint64_t kIdHeaderBytes = 32;
constexpr uint64_t kIdEntryBytes = 48;

// Goes through memcpy because the address need not be aligned; the bytes are taken in the order of
// the machine.
uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

absl::string_view as_absl(std::string_view s) { return {s.data(), s.size()}; }

// The region's (id, node) pairs decoded from the binary records; none when
// the bytes do not decode.
std::optional<NodeIdMap> decode_general(std::span<const uint8_t> bytes, uint64_t node_bound) {
  // The records are a 64-bit count, then an encoded id and a 32-bit node for each entry. One entry
  // that does not decode voids the whole map.
  BinrecDecoder<SliceSource> dec(bytes);
  auto count = dec.u64();
  if (!count) return std::nullopt;
  NodeIdMap map;
  // The count is not trusted for the reservation.
  map.reserve(std::min<uint64_t>(*count, uint64_t{1} << 16));
  for (uint64_t i = 0; i < *count; ++i) {
    auto id = decode_value(dec);
    if (!id) return std::nullopt;
    auto node = dec.u32();
    if (!node) return std::nullopt;
    // An entry whose node is out of bounds or whose id is NaN is dropped alone, and decoding goes
    // on.
    if (*node >= node_bound || is_nan_key(*id)) continue;
    map.insert_or_assign(std::move(*id), *node);
  }
  return map;
}

}  // namespace

MappedIdIndices::MappedIdIndices(ByteVec bytes, Directory dir, uint64_t node_bound)
    : bytes_(std::move(bytes)), directory_(std::move(dir)), node_bound_(node_bound) {}

// Tells three cases apart: bytes that are too short or have another magic or version give an empty
// optional, a directory past the end gives an error, and anything else gives the mapped object. A
// bad region costs only its own type.
Result<std::optional<SharedMappedIdIndices>> MappedIdIndices::from_bytes(ByteVec bytes,
                                                                       const StringInterner& interner,
                                                                       uint64_t node_bound) {
  const std::span<const uint8_t> b = bytes.as_slice();
  // Must come first, since the reads of the header below rely on this length.
  if (b.size() < kIdHeaderBytes) return std::optional<SharedMappedIdIndices>{};
  if (std::memcmp(b.data(), kIdIndicesMagic.data(), 8) != 0 || load_u32(b.data() + 8) != 1)
    return std::optional<SharedMappedIdIndices>{};
  const uint64_t n = load_u32(b.data() + 12);
  const uint64_t dir_at = load_u64(b.data() + 16);
  uint64_t dir_end = 0;
  // The offset comes from the bytes themselves, so the sum could wrap and then pass a plain
  // comparison with the size.
  if (__builtin_add_overflow(dir_at, kIdEntryBytes * n, &dir_end) || dir_end > b.size())
    return unexpected(fs::io_error("id_indices.bin truncated at directory"));
  Directory dir;
  dir.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    // An entry holds the name's key at byte 0, the form at 8, the count at 16, the offset at 24
    // and the length at 32.
    const uint8_t* e = b.data() + dir_at + kIdEntryBytes * i;
    const std::string* name = interner.try_resolve(load_u64(e));
    if (name == nullptr) continue;
    IdRegion r{load_u64(e + 24), load_u64(e + 32), static_cast<uint32_t>(load_u64(e + 16)), e[8]};
    uint64_t end = 0;
    const bool inside = !__builtin_add_overflow(r.offset, r.length, &end) && end <= b.size();
    // Form 0 stores 4 bytes of id and 4 bytes of node per entry, so 100 entries need at least 800
    // bytes. Form 1 carries encoded records, which are checked when decoded.
    const bool fits = r.form != 0 || uint64_t{r.count} * 8 <= r.length;
    if (!inside || !fits || r.form > 1) {
      // Also drops an earlier good entry of the same name; the type then looks as if the image did
      // not have it.
      dir.erase(as_absl(*name));
      continue;
    }
    dir.insert_or_assign(*name, r);
  }
  return std::optional<SharedMappedIdIndices>(
      SharedMappedIdIndices(new MappedIdIndices(std::move(bytes), std::move(dir), node_bound)));
}

const IdRegion* MappedIdIndices::region(std::string_view type) const {
  auto it = directory_.find(as_absl(type));
  return it == directory_.end() ? nullptr : &it->second;
}

// Decodes a form 1 region on first use and caches it. The shared pointer keeps the map alive for
// its caller even when another thread replaces the cached entry.
std::shared_ptr<const NodeIdMap> MappedIdIndices::load_type(std::string_view type, const IdRegion& r) const {
  {
    std::shared_lock lock(mu_);
    if (auto it = general_.find(as_absl(type)); it != general_.end()) return it->second;
  }
  // Decoded without the lock: two threads may both decode; either result
  // is right and the last one stays.
  auto map = decode_general(bytes_.as_slice().subspan(r.offset, r.length), node_bound_);
  // A failure is not cached, so the next call decodes again.
  if (!map) return nullptr;
  auto shared = std::make_shared<const NodeIdMap>(std::move(*map));
  std::unique_lock lock(mu_);
  general_.insert_or_assign(std::string(type), shared);
  return shared;
}

// Gives an index of the caller's own: a copy of the cached map for form 1, or one filled from the
// two arrays for form 0. None means that the type has no region or that its records do not decode.
std::optional<IdIndex> MappedIdIndices::ensure_loaded(std::string_view type) const {
  const IdRegion* r = region(type);
  if (!r) return std::nullopt;
  if (r->form == 1) {
    auto map = load_type(type, *r);
    if (!map) return std::nullopt;
    return IdIndex::general(*map);
  }
  IdIndex index = IdIndex::unique_form();
  const uint8_t* ids = bytes_.as_slice().data() + r->offset;
  const uint8_t* nodes = ids + 4 * uint64_t{r->count};
  // The ids ascend, so the first and the last bound the range. With a count of 0 there is no last
  // id to read.
  if (r->count) index.prepare_unique(load_u32(ids), load_u32(ids + 4 * (uint64_t{r->count} - 1)), r->count);
  for (uint32_t k = 0; k < r->count; ++k) {
    const uint32_t node = load_u32(nodes + 4 * uint64_t{k});
    if (node < node_bound_) index.insert(Value::unique_id(load_u32(ids + 4 * uint64_t{k})), node);
  }
  return index;
}

// Sets answered to false when there is no region or it does not decode, so the caller must look
// elsewhere. With answered true, none means that the image does not have the id.
std::optional<uint32_t> MappedIdIndices::lookup(std::string_view type, const Value& id, bool& answered) const {
  answered = false;
  const IdRegion* r = region(type);
  if (!r) return std::nullopt;
  if (r->form == 1) {
    auto map = load_type(type, *r);
    if (!map) return std::nullopt;
    answered = true;
    return lookup_general(*map, id);
  }
  answered = true;
  const auto want = id_as_u32(id);
  const uint64_t n = r->count;
  if (!want || n == 0) return std::nullopt;
  // The last position whose id is not above the one searched for.
  const uint8_t* ids = bytes_.as_slice().data() + r->offset;
  // Halves the window while ids[base] stays the best candidate. For ids 2, 5, 9, 14 and a search
  // for 9, the half of 2 moves base to 2, then 14 is too high and the width drops to 1. An id
  // below the first leaves base at 0, and the comparison after the loop rejects it.
  uint64_t base = 0, width = n;
  while (width > 1) {
    const uint64_t half = width / 2;
    if (load_u32(ids + 4 * (base + half)) <= *want) base += half;
    width -= half;
  }
  if (load_u32(ids + 4 * base) != *want) return std::nullopt;
  // The nodes follow the n ids, so the node of position base is word n + base.
  const uint32_t node = load_u32(ids + 4 * (n + base));
  if (node >= node_bound_) return std::nullopt;
  return node;
}

// ---- IdIndices -------------------------------------------------------------------------

IdIndices::IdIndices(const IdIndices& o) {
  // Copies pointers, not indexes: both objects share each built index afterwards, which is why
  // remove looks at the use count.
  std::shared_lock lock(o.mu_);
  built_ = o.built_;
  removed_ = o.removed_;
  mapped_ = o.mapped_;
}

IdIndices& IdIndices::operator=(const IdIndices& o) {
  if (this == &o) return *this;
  // Takes a snapshot under the other object's lock and stores it under its own. The two locks are
  // not held together, so two objects assigned to each other at once cannot deadlock.
  absl::flat_hash_map<std::string, std::shared_ptr<IdIndex>> copy;
  absl::flat_hash_set<std::string> removed;
  SharedMappedIdIndices mapped;
  {
    std::shared_lock lock(o.mu_);
    copy = o.built_;
    removed = o.removed_;
    mapped = o.mapped_;
  }
  std::unique_lock lock(mu_);
  built_ = std::move(copy);
  removed_ = std::move(removed);
  mapped_ = std::move(mapped);
  return *this;
}

IdIndices::IdIndices(IdIndices&& o) noexcept {
  std::unique_lock lock(o.mu_);
  built_ = std::move(o.built_);
  removed_ = std::move(o.removed_);
  mapped_ = std::move(o.mapped_);
  // A container that was moved from has unspecified content; clearing it leaves the source empty
  // and usable.
  o.built_.clear();
  o.removed_.clear();
}

IdIndices& IdIndices::operator=(IdIndices&& o) noexcept {
  if (this == &o) return *this;
  // Locks both mutexes with deadlock avoidance, as another thread may move in the opposite
  // direction.
  std::scoped_lock lock(mu_, o.mu_);
  built_ = std::move(o.built_);
  removed_ = std::move(o.removed_);
  mapped_ = std::move(o.mapped_);
  o.built_.clear();
  o.removed_.clear();
  return *this;
}

IdIndices IdIndices::over_mapped(SharedMappedIdIndices mapped) {
  IdIndices out;
  out.mapped_ = std::move(mapped);
  return out;
}

// Replaces everything, the image included, so no removal marks are needed afterwards.
void IdIndices::from_parts(absl::flat_hash_map<std::string, IdIndex> parts) {
  std::unique_lock lock(mu_);
  built_.clear();
  for (auto& [name, index] : parts) built_.insert_or_assign(name, std::make_shared<IdIndex>(std::move(index)));
  removed_.clear();
  mapped_.reset();
}

// Takes no lock itself; the caller must hold mu_.
bool IdIndices::removed_has(std::string_view type) const { return removed_.contains(as_absl(type)); }

// Looks at the directory only, so a type can count as contained although its region later fails to
// decode.
bool IdIndices::contains_type(std::string_view type) const {
  std::shared_lock lock(mu_);
  if (built_.contains(as_absl(type))) return true;
  if (removed_has(type)) return false;
  return mapped_ && mapped_->region(type) != nullptr;
}

// Does not decode: a type present only in the image gives null. The pointer is used after the lock
// is released and relies on the entry staying in built_.
const IdIndex* IdIndices::get_loaded(std::string_view type) const {
  std::shared_lock lock(mu_);
  auto it = built_.find(as_absl(type));
  return it == built_.end() ? nullptr : it->second.get();
}

// Decodes a type from the image on first use and keeps the result. The lock is released while
// decoding, so that readers of other types need not wait.
const IdIndex* IdIndices::get(std::string_view type) const {
  SharedMappedIdIndices mapped;
  {
    std::shared_lock lock(mu_);
    auto it = built_.find(as_absl(type));
    if (it != built_.end()) return it->second.get();
    if (!mapped_ || removed_has(type)) return nullptr;
    mapped = mapped_;
  }
  auto decoded = mapped->ensure_loaded(type);
  if (!decoded) return nullptr;
  return &store_built(type, std::make_shared<IdIndex>(std::move(*decoded)));
}

// Answers from the image without building an index. A built type is left unanswered, because its
// index takes precedence over the image.
std::optional<uint32_t> IdIndices::lookup_mapped(std::string_view type, const Value& id, bool& answered) const {
  answered = false;
  SharedMappedIdIndices mapped;
  {
    std::shared_lock lock(mu_);
    if (!mapped_ || built_.contains(as_absl(type)) || removed_has(type)) return std::nullopt;
    mapped = mapped_;
  }
  return mapped->lookup(type, id, answered);
}

const IdIndex& IdIndices::store_built(std::string_view type, std::shared_ptr<IdIndex> index) const {
  std::unique_lock lock(mu_);
  // Two readers may have built the same index; the first one stored stays.
  auto [it, inserted] = built_.try_emplace(std::string(type), std::move(index));
  return *it->second;
}

void IdIndices::set_type(std::string type, IdIndex index) {
  std::unique_lock lock(mu_);
  // Lifts the removal mark, and has to read the name before the next line moves it away.
  removed_.erase(as_absl(type));
  built_.insert_or_assign(std::move(type), std::make_shared<IdIndex>(std::move(index)));
}

// Takes the type out and returns its index, from the built ones or else decoded from the image.
std::optional<IdIndex> IdIndices::remove(std::string_view type) {
  std::optional<IdIndex> out;
  std::unique_lock lock(mu_);
  auto it = built_.find(as_absl(type));
  if (it != built_.end()) {
    // A copy of the graph may share the index: take it over only when alone.
    if (it->second.use_count() == 1) out.emplace(std::move(*it->second));
    else out.emplace(*it->second);
    built_.erase(it);
  } else if (mapped_ && !removed_has(type)) {
    out = mapped_->ensure_loaded(type);
  }
  // The image itself does not change, so without this mark the next get would decode the type
  // again.
  if (mapped_ && mapped_->region(type)) removed_.insert(std::string(type));
  return out;
}

// Works on a copy of the pairs, so later changes to the index do not reach the iteration.
IdPairsIter IdIndices::iter_type(std::string_view type) const {
  const IdIndex* idx = get(type);
  return IdPairsIter(idx ? idx->pairs() : std::vector<std::pair<Value, uint32_t>>{});
}

void IdIndices::clear() {
  std::unique_lock lock(mu_);
  built_.clear();
  // The image stays attached; marking all its types as removed is what empties it.
  if (mapped_)
    for (const auto& [name, _] : mapped_->directory()) removed_.insert(name);
}

// Adds the image's types that are neither built nor removed, so a type decoded from the image
// counts once.
size_t IdIndices::size() const {
  std::shared_lock lock(mu_);
  size_t n = built_.size();
  if (mapped_)
    for (const auto& [name, _] : mapped_->directory())
      if (!built_.contains(name) && !removed_.contains(name)) ++n;
  return n;
}

std::optional<uint32_t> TypeIdMap::get_by_title(const Value& title) const {
  return find_in(by_title, title);
}

namespace {

// Either output may be null and is then skipped. For nodes with the same id or title the last one
// scanned wins.
void scan_type(const GraphBackend& backend, InternedKey key, NodeIdMap* ids, NodeIdMap* titles) {
  DiskReadStep step(backend);
  for (NodeIndex n : backend.node_indices()) {
    step.next();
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
  // Has to use the name before it is moved into the result. A type without nodes gives empty maps
  // and no error.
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
  // The indexes serve only when they cover both types; if one is missing, both sides are scanned.
  // For equal types target_ids stays empty, and same_type tells the caller to use the source map.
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

// The order sets the precedence: the id itself, then its equals in other types. 7.0 gives Float64
// 7, Int64 7, UniqueId 7; Int64 7 gives itself, UniqueId 7, Float64 7; 5.5 gives only itself and
// NaN nothing. A new candidate must still fit kMaxIdCandidates.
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

// One pass over the nodes, without building a map, with the result that the type's id map and
// lookup_id_coerced would give.
Expected<std::optional<uint32_t>, std::string> find_id_coerced(const GraphBackend& backend,
                                                               std::string_view node_type, const Value& id) {
  if (node_type.empty()) return unexpected(std::string("Node type cannot be empty"));
  const IdCandidates cands = coerced_id_candidates(id);
  if (cands.empty()) return std::optional<uint32_t>{};
  const InternedKey key = intern_key(node_type);
  // The table keeps the last node of an id; so does this, per candidate.
  std::optional<uint32_t> last[kMaxIdCandidates];
  auto see = [&](NodeIndex n, const Value& v) {
    for (size_t k = 0; k < cands.size(); ++k)
      if (v == cands[k]) last[k] = n;
  };
  if (backend.is_disk()) {
    // Type and id straight from the slot and the type's id column: a disk
    // graph would otherwise materialise every node record of the scan.
    for (NodeIndex n : backend.node_indices()) {
      if (backend.node_type_of(n) != key) continue;
      const std::optional<Value> v = backend.get_node_id(n);
      // A node without an id counts as null, so a search for null finds it.
      see(n, v ? *v : Value::null());
    }
  } else {
    for (NodeIndex n : backend.node_indices()) {
      const NodeData* node = backend.node_weight(n);
      if (!node || node->node_type != key) continue;
      see(n, node->id_view().get());
    }
  }
  // The order of candidates outranks that of nodes: with Int64 7 on node 3 and UniqueId 7 on node
  // 9, a search for Int64 7 gives 3.
  for (size_t k = 0; k < cands.size(); ++k)
    if (last[k]) return last[k];
  return std::optional<uint32_t>{};
}

}  // namespace ombrix

namespace ombrix {

CoercedIdLookup::CoercedIdLookup(const NodeIdMap& map) : map_(map) {
  // Sets one bit per kind of id among the keys; the mask keeps the shift below 64. An empty map
  // leaves 0.
  for (const auto& entry : map) tags_ |= uint64_t{1} << (static_cast<uint32_t>(entry.first.tag()) & 63u);
}

// A kind that no key has is ruled out by its bit, without hashing the id.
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
      // Only these two kinds can match a converted float, so without them the conversion is
      // spared.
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
