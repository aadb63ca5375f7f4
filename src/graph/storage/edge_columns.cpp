/*
 * Stores edge properties by column, one per key, with values addressed by edge slot. A column
 * starts as the sparse map other; once one kind of value fills enough of its slot range it turns
 * dense, keeping that kind in an array that starts at base, with a bitmap of the slots present.
 * Values of other kinds, and slots below base, stay in the map. A slot has its value in at most
 * one of the two places, which set and take maintain.
 */
#include "graph/storage/edge_columns.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

namespace ombrix {

namespace {

using Kind = EdgeColumnKind;

Kind kind_of(const Value& v) {
  switch (v.tag()) {
    case ValueTag::Int64:
      return Kind::Int;
    case ValueTag::Float64:
      return Kind::Float;
    case ValueTag::Boolean:
      return Kind::Bool;
    default:
      return Kind::Whole;
  }
}

// The default branch reads a boolean, so a value of kind Whole must not come here; those are kept
// in wholes.
uint64_t word_of(const Value& v) {
  switch (v.tag()) {
    case ValueTag::Int64:
      return std::bit_cast<uint64_t>(v.as_int64());
    case ValueTag::Float64:
      return std::bit_cast<uint64_t>(v.as_float64());
    default:
      return v.as_boolean() ? 1 : 0;
  }
}

// Bytes an entry needs: integers in the fewest of 1, 2, 4 or 8 that hold
// the value, booleans in one, floats in eight.
uint8_t width_of(const Value& v) {
  switch (v.tag()) {
    case ValueTag::Int64: {
      const int64_t x = v.as_int64();
      if (x >= INT8_MIN && x <= INT8_MAX) return 1;
      if (x >= INT16_MIN && x <= INT16_MAX) return 2;
      if (x >= INT32_MIN && x <= INT32_MAX) return 4;
      return 8;
    }
    case ValueTag::Boolean:
      return 1;
    default:
      return 8;
  }
}

// The word of an entry of `width` bytes: an integer sign-extended, a
// boolean's byte as it is.
uint64_t entry(const uint8_t* p, uint8_t width, Kind kind) {
  // Widths 2 and 4 occur only for integers, so only the one-byte case has to ask for the kind: the
  // byte 0xFF is -1 in an integer column.
  switch (width) {
    case 1: {
      int8_t x;
      std::memcpy(&x, p, 1);
      return kind == Kind::Int ? std::bit_cast<uint64_t>(int64_t{x}) : uint8_t(x);
    }
    case 2: {
      int16_t x;
      std::memcpy(&x, p, 2);
      return std::bit_cast<uint64_t>(int64_t{x});
    }
    case 4: {
      int32_t x;
      std::memcpy(&x, p, 4);
      return std::bit_cast<uint64_t>(int64_t{x});
    }
    default: {
      uint64_t x;
      std::memcpy(&x, p, 8);
      return x;
    }
  }
}

Value value_of(Kind k, uint64_t w) {
  if (k == Kind::Int) return Value::int64(std::bit_cast<int64_t>(w));
  if (k == Kind::Float) return Value::float64(std::bit_cast<double>(w));
  return Value::boolean(w != 0);
}

// Grows `v` to at least `n` entries by a quarter at a time: a column of ten
// million slots then holds at most a quarter more than it needs, where a
// doubling vector may hold twice.
template <class T>
void grow_to(std::vector<T>& v, size_t n) {
  if (n <= v.size()) return;
  if (n > v.capacity()) v.reserve(std::max(n, v.size() + v.size() / 4 + 64));
  v.resize(n);
}

// A sparse column turns dense when the values of one kind fill at least
// this share of the slot range they span: an eight-byte value at one in
// eight costs no more than a map entry; a whole value at one in two.
bool dense_enough(Kind k, size_t count, size_t span) {
  return k == Kind::Whole ? count * 2 >= span : count * 8 >= span;
}

}  // namespace

// ---- one column ---------------------------------------------------------------------------

uint64_t EdgePropertyColumns::Column::word(size_t i) const { return entry(bytes.data() + i * width, width, kind); }

// The low `width` bytes of the word (little-endian, as every target of the
// module is): for an integer that fits, its narrower two's complement.
void EdgePropertyColumns::Column::put_word(size_t i, uint64_t w) {
  static_assert(std::endian::native == std::endian::little);
  std::memcpy(bytes.data() + i * width, &w, width);
}

// Re-encodes each entry through its full word, so the sign survives: -1 goes from 0xFF to 0xFFFF.
// A column is never narrowed here.
void EdgePropertyColumns::Column::widen(uint8_t to) {
  if (to <= width) return;
  const size_t n = bytes.size() / width;
  std::vector<uint8_t> wider;
  wider.reserve(bytes.capacity() / width * to);
  wider.resize(n * to);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t w = word(i);
    std::memcpy(wider.data() + i * to, &w, to);
  }
  // Changes only after the loop, because word() decodes the old bytes with the old width.
  width = to;
  bytes = std::move(wider);
}

bool EdgePropertyColumns::Column::in_array(uint32_t slot) const {
  // The test against base comes first, as slot - base is unsigned and would wrap to a huge index.
  if (!dense || slot < base) return false;
  const size_t i = slot - base;
  return i / 64 < present.size() && (present[i / 64] >> (i % 64) & 1);
}

std::optional<ValueView> EdgePropertyColumns::Column::get(uint32_t slot) const {
  if (in_array(slot)) {
    const size_t i = slot - base;
    if (kind == Kind::Whole) return ValueView::ref(wholes[i]);
    return ValueView::owned(value_of(kind, word(i)));
  }
  if (other.empty()) return std::nullopt;
  auto it = other.find(slot);
  if (it == other.end()) return std::nullopt;
  return ValueView::ref(it->second);
}

void EdgePropertyColumns::Column::set(uint32_t slot, Value value) {
  if (!dense) {
    other.insert_or_assign(slot, std::move(value));
    // take does not shrink lo and hi, so after removals the span may be wider than the slots still
    // in use.
    lo = std::min(lo, slot);
    hi = std::max(hi, slot);
    // Counting kinds costs a pass over the map: only at each doubling.
    if (std::has_single_bit(other.size()) && other.size() >= 64) maybe_turn_dense();
    return;
  }
  const Kind k = kind_of(value);
  if (k == kind && slot >= base) {
    const size_t i = slot - base;
    // For slot base + 130, i is 130 and the bitmap needs three words, the bit being bit 2 of the
    // last. The bit is set only after the value's array has grown, so a set bit has an entry
    // behind it.
    grow_to(present, i / 64 + 1);
    if (kind == Kind::Whole) {
      grow_to(wholes, i + 1);
      wholes[i] = std::move(value);
    } else {
      // Widening comes before the growth and the write, which both compute with width: storing 300
      // in a one-byte column first turns every entry into two bytes.
      widen(width_of(value));
      grow_to(bytes, (i + 1) * width);
      put_word(i, word_of(value));
    }
    present[i / 64] |= uint64_t{1} << (i % 64);
    // The slot may have held a value of another kind until now; left in the map, it would come
    // back once the array entry is taken.
    if (!other.empty()) other.erase(slot);
    return;
  }
  (void)take(slot);
  // The slot was emptied first because get looks in the array before the map and would otherwise
  // still find the old value.
  other.insert_or_assign(slot, std::move(value));
}

std::optional<Value> EdgePropertyColumns::Column::take(uint32_t slot) {
  if (in_array(slot)) {
    const size_t i = slot - base;
    // Clearing the bit is enough to remove a packed value; its stale bytes are not read again
    // until a set overwrites them. A whole value is moved out as well, leaving a default Value in
    // its place.
    present[i / 64] &= ~(uint64_t{1} << (i % 64));
    if (kind == Kind::Whole) return std::exchange(wholes[i], Value());
    return value_of(kind, word(i));
  }
  if (other.empty()) return std::nullopt;
  auto node = other.extract(slot);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

void EdgePropertyColumns::Column::maybe_turn_dense() {
  std::array<size_t, 4> counts{};
  // The numeric value of a kind is its index here, so the kinds must stay within 0 to 3. On a tie
  // the lowest one wins.
  for (const auto& [slot, v] : other) ++counts[static_cast<size_t>(kind_of(v))];
  const auto most = std::max_element(counts.begin(), counts.end());
  const Kind k = static_cast<Kind>(most - counts.begin());
  // With 64 integers the span may be up to 512 slots (64 * 8), with 64 whole values up to 128.
  if (!dense_enough(k, *most, size_t{hi} - lo + 1)) return;
  dense = true;
  kind = k;
  // Rounded down to a multiple of 64, so 130 gives 128, and a bitmap word covers slots that share
  // the same slot / 64.
  base = lo & ~uint32_t{63};
  const size_t n = size_t{hi} - base + 1;
  present.assign((n + 63) / 64, 0);
  width = 1;
  if (kind == Kind::Whole) {
    wholes.resize(n);
  } else {
    // The widest value is found before anything is written, since put_word keeps only the low
    // width bytes: 5 and 300 together need two.
    for (const auto& [slot, v] : other)
      if (kind_of(v) == k) width = std::max(width, width_of(v));
    bytes.resize(n * width);
  }
  for (auto it = other.begin(); it != other.end();) {
    if (kind_of(it->second) != k) {
      ++it;
      continue;
    }
    const size_t i = it->first - base;
    if (kind == Kind::Whole) wholes[i] = std::move(it->second);
    else put_word(i, word_of(it->second));
    present[i / 64] |= uint64_t{1} << (i % 64);
    // The iterator steps on before the erase invalidates the entry it pointed to.
    other.erase(it++);
  }
}

// ---- the columns --------------------------------------------------------------------------

const EdgePropertyColumns::Column* EdgePropertyColumns::find(InternedKey key) const {
  for (const Column& c : columns_)
    if (c.key == key) return &c;
  return nullptr;
}

EdgePropertyColumns::Column& EdgePropertyColumns::column(InternedKey key) {
  for (Column& c : columns_)
    if (c.key == key) return c;
  Column& c = columns_.emplace_back();
  c.key = key;
  return c;
}

std::optional<ValueView> EdgePropertyColumns::get(uint32_t slot, InternedKey key) const {
  const Column* c = find(key);
  return c ? c->get(slot) : std::nullopt;
}

// Visits in column order, which is the order in which keys were first set in any slot, not the
// order of this slot's pairs.
void EdgePropertyColumns::for_each(uint32_t slot, absl::FunctionRef<void(InternedKey, const Value&)> f) const {
  for (const Column& c : columns_)
    if (auto v = c.get(slot)) f(c.key, **v);
}

PropertyPairs EdgePropertyColumns::pairs(uint32_t slot) const {
  PropertyPairs out;
  for_each(slot, [&](InternedKey k, const Value& v) { out.emplace_back(k, v); });
  return out;
}

bool EdgePropertyColumns::has_any(uint32_t slot) const {
  for (const Column& c : columns_)
    if (c.in_array(slot) || (!c.other.empty() && c.other.contains(slot))) return true;
  return false;
}

void EdgePropertyColumns::set(uint32_t slot, InternedKey key, Value value) {
  column(key).set(slot, std::move(value));
}

// Unlike set, this creates no column for an unknown key.
std::optional<Value> EdgePropertyColumns::take(uint32_t slot, InternedKey key) {
  for (Column& c : columns_)
    if (c.key == key) return c.take(slot);
  return std::nullopt;
}

PropertyPairs EdgePropertyColumns::take_all(uint32_t slot) {
  PropertyPairs out;
  for (Column& c : columns_)
    if (auto v = c.take(slot)) out.emplace_back(c.key, std::move(*v));
  return out;
}

void EdgePropertyColumns::clear(uint32_t slot) {
  for (Column& c : columns_) (void)c.take(slot);
}

void EdgePropertyColumns::fill(uint32_t slot, std::span<std::pair<InternedKey, Value>> pairs) {
  for (size_t i = 0; i < pairs.size(); ++i) {
    bool repeated = false;
    // The first pair of a repeated key wins: a=1, b=2, a=3 stores a=1. Only values are moved out,
    // so earlier keys can still be compared.
    for (size_t j = 0; j < i && !repeated; ++j) repeated = pairs[j].first == pairs[i].first;
    if (!repeated) set(slot, pairs[i].first, std::move(pairs[i].second));
  }
}

void EdgePropertyColumns::assign(uint32_t slot, PropertyPairs pairs) {
  // fill leaves keys it is not given as they were, so the old values must go first.
  clear(slot);
  fill(slot, pairs);
}

// The views point into the columns, other by address, so they must not be used after the columns
// change or go away.
std::vector<EdgePropertyColumns::ColumnView> EdgePropertyColumns::column_views() const {
  std::vector<ColumnView> out;
  out.reserve(columns_.size());
  for (const Column& c : columns_)
    out.push_back(ColumnView{c.key, c.dense, c.kind, c.width, c.base, c.present, c.bytes, c.wholes, &c.other});
  return out;
}

EdgePropertyColumns EdgePropertyColumns::from_images(std::vector<ColumnImage> images) {
  EdgePropertyColumns out;
  out.columns_.resize(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    // The arrays are taken over as they are: each set bit of a dense image needs its entry in
    // bytes or wholes, as get indexes them by that bit alone. A sparse image stays sparse until a
    // later set triggers the count.
    ColumnImage& im = images[i];
    Column& c = out.columns_[i];
    c.key = im.key;
    c.dense = im.dense;
    c.kind = im.kind;
    c.base = im.dense ? im.base : 0;
    c.width = im.width;
    c.present = std::move(im.present);
    c.bytes = std::move(im.bytes);
    c.wholes = std::move(im.wholes);
    c.other.reserve(im.other.size());
    for (auto& [slot, v] : im.other) {
      // A sparse column's span is what its turn to dense measures.
      c.lo = std::min(c.lo, slot);
      c.hi = std::max(c.hi, slot);
      c.other.insert_or_assign(slot, std::move(v));
    }
  }
  return out;
}

}  // namespace ombrix
