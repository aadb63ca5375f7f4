#include "graph/storage/disk/edge_properties.h"
#include "graph/storage/disk/edge_property_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include <tbb/parallel_for.h>

#include "datatypes/value_codec.h"

namespace ombrix {

namespace {

uint64_t file_size_or_zero(const fs::Path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  out.insert(out.end(), b, b + 8);
}

}  // namespace

EdgePropertyStoreMeta EdgePropertyStoreMeta::from_files(const fs::Path& dir) {
  return {file_size_or_zero(dir / "edge_prop_offsets.bin") / 8, file_size_or_zero(dir / "edge_prop_heap.bin"),
          file_size_or_zero(dir / "edge_prop_columns.bin")};
}

EdgePropertyStore EdgePropertyStore::from_map(absl::flat_hash_map<uint32_t, PropertyPairs> map) {
  EdgePropertyStore s;
  s.overlay_.reserve(map.size());
  for (auto& [e, list] : map) s.overlay_.emplace(e, std::move(list));
  s.present_ = s.overlay_.size();
  return s;
}

EdgePropertyStore EdgePropertyStore::over_base(MmapOrVec<uint64_t> offsets, MmapOrVec<uint8_t> heap) {
  EdgePropertyStore s;
  s.parts_.push_back(std::make_shared<const Base>(Base{std::move(offsets), std::move(heap), 0}));
  return s;
}

uint64_t EdgePropertyStore::base_edges() const {
  if (parts_.empty()) return 0;
  return parts_.back()->first + parts_.back()->edges();
}

void EdgePropertyStore::append_base(const EdgePropertyStore& tail) {
  if (tail.parts_.size() != 1 || tail.parts_[0]->edges() == 0) return;
  const Base& t = *tail.parts_[0];
  const uint64_t first = base_edges();
  // A part that covers no edge is dropped: the next one starts at its place.
  if (!parts_.empty() && parts_.back()->edges() == 0) parts_.pop_back();
  parts_.push_back(std::make_shared<const Base>(Base{t.offsets, t.heap, first, t.columns}));
}

uint64_t EdgePropertyStore::overlay_bound() const {
  uint64_t bound = 0;
  for (const auto& [e, _] : overlay_) bound = std::max<uint64_t>(bound, uint64_t{e} + 1);
  return bound;
}

void EdgePropertyStore::encode_record(std::vector<uint8_t>& out,
                                      std::span<const std::pair<InternedKey, Value>> list) {
  put_u64(out, list.size());
  for (const auto& [key, value] : list) {
    put_u64(out, key);
    append_value_binrec(out, value);
  }
}

Result<PropertyPairs> EdgePropertyStore::decode_record(std::span<const uint8_t> bytes) {
  BinrecDecoder<SliceSource> dec(bytes);
  auto fail = [](const BinrecError& e) { return GraphError::invalid(e.message()); };
  auto count = dec.u64();
  if (!count) return unexpected(fail(count.error()));
  PropertyPairs out;
  out.reserve(std::min<uint64_t>(*count, 1 << 16));
  for (uint64_t i = 0; i < *count; ++i) {
    auto key = dec.u64();
    if (!key) return unexpected(fail(key.error()));
    auto value = decode_value(dec);
    if (!value) return unexpected(fail(value.error()));
    out.emplace_back(*key, std::move(*value));
  }
  return out;
}

const EdgePropertyStore::Base* EdgePropertyStore::part_of(uint32_t edge) const {
  if (parts_.empty() || edge >= base_edges()) return nullptr;
  // The last part whose first edge is not above `edge`.
  auto it = std::upper_bound(parts_.begin(), parts_.end(), uint64_t{edge},
                             [](uint64_t e, const std::shared_ptr<const Base>& p) { return e < p->first; });
  if (it == parts_.begin()) return nullptr;
  const Base* b = std::prev(it)->get();
  return edge - b->first < b->edges() ? b : nullptr;
}

std::optional<std::span<const uint8_t>> EdgePropertyStore::base_bytes(uint32_t edge) const {
  const Base* b = part_of(edge);
  if (!b || b->columns) return std::nullopt;
  const uint64_t i = edge - b->first;
  const uint64_t start = b->offsets.get(i), end = b->offsets.get(i + 1);
  if (start == end) return std::nullopt;
  if (end < start || end > b->heap.len()) return std::span<const uint8_t>{};  // corrupt
  return std::span<const uint8_t>(b->heap.data() + start, end - start);
}

std::optional<PropertyPairs> EdgePropertyStore::column_pairs(uint32_t edge) const {
  const Base* b = part_of(edge);
  if (!b || !b->columns) return std::nullopt;
  return b->columns->pairs(edge - b->first);
}

namespace {
constexpr char kColumnsMagic[8] = {'O', 'B', 'E', 'P', 'C', 'O', 'L', '1'};
constexpr uint64_t kColumnsHeader = 24, kColumnsKey = 32;

uint64_t read_le(const uint8_t* p, unsigned width) {
  uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, width);
  } else {
    for (unsigned i = 0; i < width; ++i) v |= uint64_t{p[i]} << (8 * i);
  }
  return v;
}
// read_le of a width known where it is called.
template <unsigned W>
uint64_t read_le(const uint8_t* p) {
  return read_le(p, W);
}
void write_le(uint8_t* p, uint64_t v, unsigned width) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, width);
  } else {
    for (unsigned i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}
uint64_t presence_bytes(uint64_t n) { return (n + 63) / 64 * 8; }
uint64_t aligned8(uint64_t n) { return (n + 7) / 8 * 8; }
}  // namespace

PropertyPairs EdgePropertyStore::Columns::pairs(uint64_t i) const {
  PropertyPairs out;
  const uint8_t* f = file.data();
  for (const Key& k : keys) {
    const uint64_t word = read_le(f + k.at + i / 64 * 8, 8);
    if (!((word >> (i % 64)) & 1)) continue;
    const uint64_t raw = read_le(f + k.at + presence_bytes(edges) + i * k.width, k.width);
    if (k.kind == 1) out.emplace_back(k.key, Value::int64(static_cast<int64_t>(static_cast<uint64_t>(k.base) + raw)));
    else out.emplace_back(k.key, Value::float64(std::bit_cast<double>(raw)));
  }
  return out;
}

Result<EdgePropertyStore> EdgePropertyStore::over_columns(MmapOrVec<uint8_t> file, uint64_t edges) {
  auto bad = [](const std::string& why) { return unexpected(fs::io_error("edge_prop_columns.bin: " + why)); };
  const uint64_t len = file.len();
  const uint8_t* f = file.data();
  if (len < kColumnsHeader || std::memcmp(f, kColumnsMagic, 8) != 0) return bad("not a connection property column file");
  const uint64_t n = read_le(f + 8, 8), count = read_le(f + 16, 8);
  if (n != edges) return bad("holds " + std::to_string(n) + " connections, the graph " + std::to_string(edges));
  if (count > (len - kColumnsHeader) / kColumnsKey) return bad("more keys than the file holds");
  auto cols = std::make_shared<Columns>();
  cols->edges = n;
  for (uint64_t k = 0; k < count; ++k) {
    const uint8_t* d = f + kColumnsHeader + k * kColumnsKey;
    Columns::Key key{read_le(d, 8), d[8], d[9], static_cast<int64_t>(read_le(d + 16, 8)), read_le(d + 24, 8)};
    if ((key.kind != 1 && key.kind != 2) || !(key.width == 1 || key.width == 2 || key.width == 4 || key.width == 8) ||
        (key.kind == 2 && key.width != 8))
      return bad("key " + std::to_string(k) + " has an unknown kind or width");
    // Sizes from the file are bounded before they are multiplied.
    if (key.at > len || n > len || presence_bytes(n) + n * key.width > len - key.at)
      return bad("the data of key " + std::to_string(k) + " runs past the end of the file");
    cols->keys.push_back(key);
  }
  cols->file = std::move(file);
  EdgePropertyStore s;
  if (n > 0) s.parts_.push_back(std::make_shared<const Base>(Base{{}, {}, 0, std::move(cols)}));
  return s;
}

template <class F>
bool EdgePropertyStore::numeric_pairs(uint32_t edge, const Base*& part, F&& fn) const {
  if (!overlay_.empty())
    if (auto it = overlay_.find(edge); it != overlay_.end()) {
      if (!it->second) return true;
      for (const auto& [key, v] : *it->second) {
        if (v.is(ValueTag::Int64)) {
          if (!fn(key, uint8_t{1}, static_cast<uint64_t>(v.as_int64()))) return false;
        } else if (v.is(ValueTag::Float64)) {
          if (!fn(key, uint8_t{2}, std::bit_cast<uint64_t>(v.as_float64()))) return false;
        } else {
          return false;
        }
      }
      return true;
    }
  if (!part || edge < part->first || edge - part->first >= part->edges()) part = part_of(edge);
  const Base* b = part;
  if (!b) return true;
  const uint64_t i = edge - b->first;
  if (b->columns) {
    const Columns& c = *b->columns;
    const uint8_t* f = c.file.data();
    for (const Columns::Key& k : c.keys) {
      if (!((read_le<8>(f + k.at + i / 64 * 8) >> (i % 64)) & 1)) continue;
      const uint64_t raw = read_le(f + k.at + presence_bytes(c.edges) + i * k.width, k.width);
      if (!fn(k.key, k.kind, k.kind == 1 ? static_cast<uint64_t>(k.base) + raw : raw)) return false;
    }
    return true;
  }
  // part_of found the edge below the part's end: offsets i and i + 1 exist.
  const uint64_t start = b->offsets.data()[i], end = b->offsets.data()[i + 1];
  if (start == end) return true;
  if (end < start || end > b->heap.len()) return false;  // damaged
  // The record's layout (encode_record): u64 count, then per pair the u64
  // key, the u32 value tag and, for the two numeric kinds, eight bytes.
  const uint8_t* p = b->heap.data() + start;
  uint64_t left = end - start;
  if (left < 8) return false;
  const uint64_t count = read_le<8>(p);
  p += 8, left -= 8;
  if (count > left / 20) return false;
  for (uint64_t j = 0; j < count; ++j, p += 20) {
    const uint32_t tag = static_cast<uint32_t>(read_le<4>(p + 8));
    if (tag != static_cast<uint32_t>(ValueTag::Int64) && tag != static_cast<uint32_t>(ValueTag::Float64)) return false;
    if (!fn(read_le<8>(p), static_cast<uint8_t>(tag), read_le<8>(p + 12))) return false;
  }
  return true;
}

Result<bool> EdgePropertyStore::save_columns(const fs::Path& dir, uint64_t n) {
  // First pass: the keys in their common order, each one's kind and range.
  struct Stat {
    InternedKey key;
    uint8_t kind;
    int64_t lo, hi;
  };
  std::vector<Stat> keys;
  absl::flat_hash_map<InternedKey, size_t> position;
  // Each edge's pairs are read in place: a record that does not decode, or
  // holds a value of another kind, is copied as it is by the record form.
  auto fits = [&]() -> bool {
    const Base* part = nullptr;
    for (uint64_t e = 0; e < n; ++e) {
      size_t last = SIZE_MAX;
      const bool ok = numeric_pairs(static_cast<uint32_t>(e), part, [&](InternedKey k, uint8_t kind, uint64_t raw) {
        // The keys are few: the one after the last is the likely next.
        size_t at = last + 1 < keys.size() && keys[last + 1].key == k ? last + 1 : SIZE_MAX;
        if (at == SIZE_MAX) {
          auto [it, fresh] = position.try_emplace(k, keys.size());
          if (fresh) keys.push_back(Stat{k, kind, INT64_MAX, INT64_MIN});
          at = it->second;
        }
        Stat& st = keys[at];
        if (st.kind != kind || (last != SIZE_MAX && at <= last)) return false;
        last = at;
        if (kind == 1) {
          st.lo = std::min(st.lo, static_cast<int64_t>(raw));
          st.hi = std::max(st.hi, static_cast<int64_t>(raw));
        }
        return true;
      });
      if (!ok) return false;
    }
    return !keys.empty();
  };
  if (!fits()) return false;
  std::vector<Columns::Key> layout;
  uint64_t at = aligned8(kColumnsHeader + keys.size() * kColumnsKey);
  for (const Stat& st : keys) {
    uint8_t width = 8;
    if (st.kind == 1) {
      const uint64_t span = static_cast<uint64_t>(st.hi) - static_cast<uint64_t>(st.lo);
      width = span <= 0xFF ? 1 : span <= 0xFFFF ? 2 : span <= 0xFFFFFFFFu ? 4 : 8;
    }
    layout.push_back(Columns::Key{st.key, st.kind, width, st.kind == 1 ? st.lo : 0, at});
    at += aligned8(presence_bytes(n) + n * width);
  }
  const uint64_t total = at;
  const fs::Path path = dir / "edge_prop_columns.bin";
  OB_ASSIGN_OR_RETURN(auto file, fs::AtomicFile::create(path));
  if (::ftruncate(file.fd(), static_cast<off_t>(total)) != 0)
    return unexpected(GraphError::io(IoError::from_errno(errno)));
  std::vector<uint8_t> head(kColumnsHeader + keys.size() * kColumnsKey, 0);
  std::memcpy(head.data(), kColumnsMagic, 8);
  write_le(head.data() + 8, n, 8);
  write_le(head.data() + 16, keys.size(), 8);
  for (size_t k = 0; k < layout.size(); ++k) {
    uint8_t* d = head.data() + kColumnsHeader + k * kColumnsKey;
    write_le(d, layout[k].key, 8);
    d[8] = layout[k].kind;
    d[9] = layout[k].width;
    write_le(d + 16, static_cast<uint64_t>(layout[k].base), 8);
    write_le(d + 24, layout[k].at, 8);
  }
  OB_TRY(fs::write_all_at(file.fd(), head.data(), head.size(), 0));
  // Second pass: each key's presence words and values of a block of edges
  // through a bounded buffer per key, written at their places; the blocks
  // on the worker pool (each writes its own ranges of the file).
  constexpr uint64_t kBlock = 1 << 16;  // edges per buffered block (a whole number of words)
  struct Buffer {
    std::vector<uint8_t> words, values;
  };
  std::mutex failure_mu;
  std::optional<Status> failure;
  const auto write_block = [&](uint64_t lo) -> Status {
    const uint64_t hi = std::min(n, lo + kBlock);
    std::vector<Buffer> buf(layout.size());
    for (size_t k = 0; k < layout.size(); ++k) {
      buf[k].words.assign(presence_bytes(hi - lo), 0);
      buf[k].values.assign((hi - lo) * layout[k].width, 0);
    }
    const Base* part = nullptr;
    for (uint64_t e = lo; e < hi; ++e) {
      const uint64_t i = e - lo;
      size_t last = SIZE_MAX;
      // The first pass read every edge: each pair's key is in the layout.
      (void)numeric_pairs(static_cast<uint32_t>(e), part, [&](InternedKey key, uint8_t, uint64_t raw) {
        const size_t k = last + 1 < layout.size() && layout[last + 1].key == key ? last + 1 : position.at(key);
        last = k;
        const Columns::Key& c = layout[k];
        buf[k].words[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        write_le(buf[k].values.data() + i * c.width, c.kind == 1 ? raw - static_cast<uint64_t>(c.base) : raw, c.width);
        return true;
      });
    }
    for (size_t k = 0; k < layout.size(); ++k) {
      const Columns::Key& c = layout[k];
      OB_TRY(fs::write_all_at(file.fd(), buf[k].words.data(), buf[k].words.size(), c.at + lo / 8));
      OB_TRY(fs::write_all_at(file.fd(), buf[k].values.data(), buf[k].values.size(),
                              c.at + presence_bytes(n) + lo * c.width));
    }
    return {};
  };
  tbb::parallel_for(uint64_t{0}, (n + kBlock - 1) / kBlock, [&](uint64_t b) {
    if (Status st = write_block(b * kBlock); !st) {
      std::lock_guard lock(failure_mu);
      if (!failure) failure = std::move(st);
    }
  });
  if (failure) return unexpected(std::move(failure->error()));
  OB_TRY(file.commit(true));
  OB_ASSIGN_OR_RETURN(auto bytes, MmapBytes::open_private(path, total));
  OB_ASSIGN_OR_RETURN(*this, over_columns(std::move(bytes), n));
  return true;
}

EdgePropertyStore::Found EdgePropertyStore::get(uint32_t edge) const {
  if (auto it = overlay_.find(edge); it != overlay_.end()) {
    if (it->second) return &*it->second;
    return std::monostate{};
  }
  if (auto list = column_pairs(edge)) {
    if (list->empty()) return std::monostate{};
    return std::move(*list);
  }
  auto bytes = base_bytes(edge);
  if (!bytes || bytes->empty()) return std::monostate{};
  auto list = decode_record(*bytes);
  if (!list || list->empty()) return std::monostate{};
  return std::move(*list);
}

Result<std::optional<PropertyPairs>> EdgePropertyStore::get_checked(uint32_t edge) const {
  if (auto it = overlay_.find(edge); it != overlay_.end()) return it->second;
  if (auto list = column_pairs(edge)) {
    if (list->empty()) return std::optional<PropertyPairs>{};
    return std::optional<PropertyPairs>(std::move(*list));
  }
  auto bytes = base_bytes(edge);
  if (!bytes) return std::optional<PropertyPairs>{};
  const auto corrupt = [&](const std::string& why) {
    return GraphError(graph_error::FileFormat{
        "", "Corrupt properties of connection " + std::to_string(edge) + ": " + why});
  };
  if (bytes->empty()) return unexpected(corrupt("record range outside the heap"));
  auto list = decode_record(*bytes);
  if (!list) return unexpected(corrupt(list.error().message()));
  if (list->empty()) return std::optional<PropertyPairs>{};
  return std::optional<PropertyPairs>(std::move(*list));
}

void EdgePropertyStore::set(uint32_t edge, PropertyPairs list) {
  if (list.empty()) return remove(edge);
  auto [it, fresh] = overlay_.try_emplace(edge);
  if (fresh || !it->second) ++present_;
  it->second = std::move(list);
}

void EdgePropertyStore::remove(uint32_t edge) {
  auto it = overlay_.find(edge);
  const bool was_present = it != overlay_.end() && it->second;
  if (uint64_t{edge} < base_edges()) {
    if (it == overlay_.end()) it = overlay_.try_emplace(edge).first;
    it->second.reset();
  } else if (it != overlay_.end()) {
    overlay_.erase(it);
  }
  if (was_present) --present_;
}

void EdgePropertyStore::release_pages() const {
  for (const auto& p : parts_) {
    p->offsets.release_pages();
    p->heap.release_pages();
    if (p->columns) p->columns->file.release_pages();
  }
}

namespace {
constexpr size_t kBaseBuffer = size_t(1) << 20;
}  // namespace

EdgePropertyBaseWriter::EdgePropertyBaseWriter(fs::AtomicFile offsets, fs::AtomicFile heap, fs::Path offsets_path,
                                               fs::Path heap_path)
    : offsets_file_(std::move(offsets)),
      heap_file_(std::move(heap)),
      offsets_path_(std::move(offsets_path)),
      heap_path_(std::move(heap_path)) {
  offsets_.reserve(kBaseBuffer);
  heap_.reserve(kBaseBuffer);
}

Result<EdgePropertyBaseWriter> EdgePropertyBaseWriter::create(const fs::Path& dir) { return create(dir, "edge_prop"); }

Result<EdgePropertyBaseWriter> EdgePropertyBaseWriter::create(const fs::Path& dir, const std::string& stem) {
  fs::Path offsets_path = dir / (stem + "_offsets.bin"), heap_path = dir / (stem + "_heap.bin");
  OB_ASSIGN_OR_RETURN(auto offsets, fs::AtomicFile::create(offsets_path));
  OB_ASSIGN_OR_RETURN(auto heap, fs::AtomicFile::create(heap_path));
  return EdgePropertyBaseWriter(std::move(offsets), std::move(heap), std::move(offsets_path), std::move(heap_path));
}

Status EdgePropertyBaseWriter::spill(bool all) {
  if (offsets_.size() > (all ? 0 : kBaseBuffer)) {
    OB_TRY(offsets_file_.write(offsets_.data(), offsets_.size()));
    offsets_.clear();
  }
  if (heap_.size() > (all ? 0 : kBaseBuffer)) {
    OB_TRY(heap_file_.write(heap_.data(), heap_.size()));
    heap_.clear();
  }
  return {};
}

Status EdgePropertyBaseWriter::add(std::span<const uint8_t> record) {
  put_u64(offsets_, at_);
  ++written_offsets_;
  at_ += record.size();
  if (record.size() >= kBaseBuffer) {
    OB_TRY(spill(true));
    OB_TRY(heap_file_.write(record.data(), record.size()));
  } else {
    heap_.insert(heap_.end(), record.begin(), record.end());
  }
  return spill(false);
}

Status EdgePropertyBaseWriter::add(std::span<const std::pair<InternedKey, Value>> list) {
  record_.clear();
  if (!list.empty()) EdgePropertyStore::encode_record(record_, list);
  return add(std::span<const uint8_t>(record_));
}

Status EdgePropertyBaseWriter::add_all(std::span<const uint64_t> offsets, std::span<const uint8_t> heap) {
  OB_TRY(spill(true));
  // The offsets are little-endian on disk, as put_u64 writes them.
  if constexpr (std::endian::native == std::endian::little) {
    OB_TRY(offsets_file_.write(offsets.data(), offsets.size_bytes()));
  } else {
    for (uint64_t v : offsets) {
      put_u64(offsets_, v);
      OB_TRY(spill(false));
    }
    OB_TRY(spill(true));
  }
  OB_TRY(heap_file_.write(heap.data(), heap.size()));
  written_offsets_ += offsets.size();
  at_ += heap.size();
  whole_ = true;
  return {};
}

Result<EdgePropertyStore> EdgePropertyBaseWriter::finish(bool edges, bool sync) {
  if (edges && !whole_) {
    put_u64(offsets_, at_);
    ++written_offsets_;
  }
  OB_TRY(spill(true));
  OB_TRY(offsets_file_.commit(sync));
  OB_TRY(heap_file_.commit(sync));
  // Empty files cannot be mapped: no edge or no byte is an empty array.
  MmapOrVec<uint64_t> offsets;
  MmapOrVec<uint8_t> heap;
  if (written_offsets_ > 0) {
    OB_ASSIGN_OR_RETURN(auto off, MmapVec<uint64_t>::open_private(offsets_path_, written_offsets_));
    offsets = MmapOrVec<uint64_t>(std::move(off));
  }
  if (at_ > 0) {
    OB_ASSIGN_OR_RETURN(heap, MmapBytes::open_private(heap_path_, at_));
  }
  return EdgePropertyStore::over_base(std::move(offsets), std::move(heap));
}

Status EdgePropertyStore::save(const fs::Path& dir, uint64_t n) {
  const bool any = has_any();
  if (any && n > 0) {
    if (in_columns() && overlay_.empty() && base_edges() == n) {
      // Unchanged: the file's bytes are what a new column file would hold.
      const auto& file = parts_[0]->columns->file;
      OB_TRY(mmap_detail::save_bytes(dir / "edge_prop_columns.bin", file.data(), file.len()));
      OB_ASSIGN_OR_RETURN(auto bytes, MmapBytes::open_private(dir / "edge_prop_columns.bin", file.len()));
      OB_ASSIGN_OR_RETURN(*this, over_columns(std::move(bytes), n));
      return {};
    }
    OB_ASSIGN_OR_RETURN(const bool columns, save_columns(dir, n));
    if (columns) return {};
  }
  // Both files stream out through buffers of a bounded size, and the files
  // written become the base, mapped: neither is ever held whole in memory.
  OB_ASSIGN_OR_RETURN(auto writer, EdgePropertyBaseWriter::create(dir));
  const auto whole_base = [&] {
    if (!overlay_.empty() || n == 0 || base_edges() != n || parts_.size() != 1) return false;
    const auto offsets = parts_[0]->offsets.as_slice();
    return offsets.front() == 0 && offsets.back() == parts_[0]->heap.len() &&
           std::is_sorted(offsets.begin(), offsets.end());
  };
  if (any && whole_base()) {
    // Nothing changed on top of a base of exactly these edges: its files'
    // bytes are what the loop below would write, so they go out as they are.
    OB_TRY(writer.add_all(parts_[0]->offsets.as_slice(), parts_[0]->heap.as_slice()));
  } else if (any) {
    // The overlay by edge index, read in edge order: one pass over the map
    // instead of a probe per connection.
    std::vector<const std::optional<PropertyPairs>*> changed(overlay_.empty() ? 0 : n, nullptr);
    for (const auto& [e, list] : overlay_)
      if (e < n) changed[e] = &list;
    for (uint64_t i = 0; i < n; ++i) {
      const uint32_t e = static_cast<uint32_t>(i);
      if (!changed.empty() && changed[i]) {
        static const PropertyPairs kNone;
        OB_TRY(writer.add(*changed[i] ? **changed[i] : kNone));
      } else if (auto list = column_pairs(e)) {
        // A column part's lists become records (a change on top of it left
        // the column form).
        OB_TRY(writer.add(*list));
      } else if (auto base = base_bytes(e)) {
        // A base record is copied as it is: it reads back the same, without
        // a decode and an encode per connection.
        OB_TRY(writer.add(*base));
      } else {
        OB_TRY(writer.add(std::span<const uint8_t>()));
      }
    }
  }
  // A mapping that fails leaves the store as it was, which holds the same.
  OB_ASSIGN_OR_RETURN(auto fresh, writer.finish(any, true));
  std::error_code ec;
  std::filesystem::remove(dir / "edge_properties.bin.zst", ec);
  *this = std::move(fresh);
  return {};
}

}  // namespace ombrix
