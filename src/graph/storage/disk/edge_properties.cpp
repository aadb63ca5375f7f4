#include "graph/storage/disk/edge_properties.h"
#include "graph/storage/disk/edge_property_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <system_error>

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
  return {file_size_or_zero(dir / "edge_prop_offsets.bin") / 8, file_size_or_zero(dir / "edge_prop_heap.bin")};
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
  parts_.push_back(std::make_shared<const Base>(Base{t.offsets, t.heap, first}));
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

std::optional<std::span<const uint8_t>> EdgePropertyStore::base_bytes(uint32_t edge) const {
  if (parts_.empty() || edge >= base_edges()) return std::nullopt;
  // The last part whose first edge is not above `edge`.
  auto it = std::upper_bound(parts_.begin(), parts_.end(), uint64_t{edge},
                             [](uint64_t e, const std::shared_ptr<const Base>& p) { return e < p->first; });
  if (it == parts_.begin()) return std::nullopt;
  const Base& b = **std::prev(it);
  const uint64_t i = edge - b.first;
  if (i >= b.edges()) return std::nullopt;
  const uint64_t start = b.offsets.get(i), end = b.offsets.get(i + 1);
  if (start == end) return std::nullopt;
  if (end < start || end > b.heap.len()) return std::span<const uint8_t>{};  // corrupt
  return std::span<const uint8_t>(b.heap.data() + start, end - start);
}

EdgePropertyStore::Found EdgePropertyStore::get(uint32_t edge) const {
  if (auto it = overlay_.find(edge); it != overlay_.end()) {
    if (it->second) return &*it->second;
    return std::monostate{};
  }
  auto bytes = base_bytes(edge);
  if (!bytes || bytes->empty()) return std::monostate{};
  auto list = decode_record(*bytes);
  if (!list || list->empty()) return std::monostate{};
  return std::move(*list);
}

Result<std::optional<PropertyPairs>> EdgePropertyStore::get_checked(uint32_t edge) const {
  if (auto it = overlay_.find(edge); it != overlay_.end()) return it->second;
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
  // Both files stream out through buffers of a bounded size, and the files
  // written become the base, mapped: neither is ever held whole in memory.
  OB_ASSIGN_OR_RETURN(auto writer, EdgePropertyBaseWriter::create(dir));
  const bool any = has_any();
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
