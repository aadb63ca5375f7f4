#include "graph/storage/disk/edge_properties.h"

#include <sys/stat.h>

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
  s.base_ = std::make_shared<const Base>(Base{std::move(offsets), std::move(heap)});
  return s;
}

uint64_t EdgePropertyStore::base_edges() const {
  if (!base_ || base_->offsets.len() < 2) return 0;
  return base_->offsets.len() - 1;
}

uint64_t EdgePropertyStore::overlay_bound() const {
  uint64_t bound = 0;
  for (const auto& [e, _] : overlay_) bound = std::max<uint64_t>(bound, uint64_t{e} + 1);
  return bound;
}

void EdgePropertyStore::encode_record(std::vector<uint8_t>& out, const PropertyPairs& list) {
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
  if (uint64_t{edge} + 1 >= (base_ ? base_->offsets.len() : 0)) return std::nullopt;
  const uint64_t start = base_->offsets.get(edge), end = base_->offsets.get(uint64_t{edge} + 1);
  if (start == end) return std::nullopt;
  if (end < start || end > base_->heap.len()) return std::span<const uint8_t>{};  // corrupt
  return std::span<const uint8_t>(base_->heap.data() + start, end - start);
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
  if (!base_) return;
  base_->offsets.release_pages();
  base_->heap.release_pages();
}

Status EdgePropertyStore::save(const fs::Path& dir, uint64_t n) {
  // Both files stream out through buffers of a bounded size, and the files
  // written become the base, mapped: neither is ever held whole in memory.
  OB_ASSIGN_OR_RETURN(auto offsets_file, fs::AtomicFile::create(dir / "edge_prop_offsets.bin"));
  OB_ASSIGN_OR_RETURN(auto heap_file, fs::AtomicFile::create(dir / "edge_prop_heap.bin"));
  constexpr size_t kBuffer = size_t(1) << 20;
  std::vector<uint8_t> offsets, heap, record;
  offsets.reserve(kBuffer);
  heap.reserve(kBuffer);
  uint64_t at = 0;
  const auto spill = [](fs::AtomicFile& f, std::vector<uint8_t>& buf, size_t above) -> Status {
    if (buf.size() <= above) return {};
    OB_TRY(f.write(buf.data(), buf.size()));
    buf.clear();
    return {};
  };
  if (has_any()) {
    // The overlay by edge index, read in edge order: one pass over the map
    // instead of a probe per connection.
    std::vector<const std::optional<PropertyPairs>*> changed(overlay_.empty() ? 0 : n, nullptr);
    for (const auto& [e, list] : overlay_)
      if (e < n) changed[e] = &list;
    for (uint64_t i = 0; i < n; ++i) {
      put_u64(offsets, at);
      const uint32_t e = static_cast<uint32_t>(i);
      std::span<const uint8_t> bytes;
      if (!changed.empty() && changed[i]) {
        record.clear();
        if (*changed[i] && !(*changed[i])->empty()) encode_record(record, **changed[i]);
        bytes = record;
      } else if (auto base = base_bytes(e)) {
        // A base record is copied as it is: it reads back the same, without
        // a decode and an encode per connection.
        bytes = *base;
      }
      at += bytes.size();
      if (bytes.size() >= kBuffer) {
        OB_TRY(spill(heap_file, heap, 0));
        OB_TRY(heap_file.write(bytes.data(), bytes.size()));
      } else {
        heap.insert(heap.end(), bytes.begin(), bytes.end());
        OB_TRY(spill(heap_file, heap, kBuffer));
      }
      OB_TRY(spill(offsets_file, offsets, kBuffer));
    }
    put_u64(offsets, at);
  }
  OB_TRY(spill(offsets_file, offsets, 0));
  OB_TRY(spill(heap_file, heap, 0));
  OB_TRY(offsets_file.commit(true));
  OB_TRY(heap_file.commit(true));
  std::error_code ec;
  std::filesystem::remove(dir / "edge_properties.bin.zst", ec);
  // The files just written are the new base (empty files cannot be mapped:
  // no edge or no byte is an empty array). A mapping that fails leaves the
  // store as it was, which holds the same.
  Base fresh;
  if (const uint64_t entries = has_any() ? n + 1 : 0; entries > 0) {
    OB_ASSIGN_OR_RETURN(auto off, MmapVec<uint64_t>::open_private(dir / "edge_prop_offsets.bin", entries));
    fresh.offsets = MmapOrVec<uint64_t>(std::move(off));
  }
  if (at > 0) {
    OB_ASSIGN_OR_RETURN(auto bytes, MmapBytes::open_private(dir / "edge_prop_heap.bin", at));
    fresh.heap = std::move(bytes);
  }
  overlay_.clear();
  present_ = 0;
  base_ = std::make_shared<const Base>(std::move(fresh));
  return {};
}

}  // namespace ombrix
