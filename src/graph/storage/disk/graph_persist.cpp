// DiskGraph directories: the whole-graph save and the appended-segment save
// into a staging directory, and the load of a saved directory (one segment
// mapped, several joined in memory).
//
// Segments: seg_000 of a full save holds every node and edge. A graph that
// only gained nodes and connections since it was loaded from (or saved to)
// a tree appends the next segment when saved into that tree: the earlier
// segments' files are hard-linked into the staged tree, the new segment
// holds the nodes from sealed_nodes_bound on and the records of every edge
// numbered since the last save, in edge order, so that a reload numbers
// each edge as the graph does and its properties (saved whole into the
// first segment) stay with it. A segment is global, with a row for every
// node, when one of its edges touches an older node; else local.
//
// A saved directory is only ever read: arrays are mapped privately (a change
// stays in this process's memory), small files are read whole, compressed
// arrays are decompressed into a scratch directory of this load. Every
// number read from a file that later indexes an array is checked here, once,
// so the readers of graph.cpp can trust the arrays they are given: offsets,
// node slots and the small files during the load; the entries of mapped
// connection arrays (every connection of the graph, which a load of mapped
// files should not have to read) at the graph's first use, before any read.
//
// A full save links the array files that the graph holds unchanged from its
// tree (saved files are never written in place) and writes the rest.
//
// Connection records (layout version 2): a segment whose out runs hold every
// live connection keeps no record file. A connection's source is the node
// whose out run holds it, its target that entry's peer; only its type is
// stored: edge_type_keys.bin holds the record count, then the segment's
// connection type keys ascending (u64 words), and edge_types.bin each
// record's position in that list, 1 or 2 bytes as the key count needs (no
// file for a single type); a record in no run is a deleted connection. The
// load derives the records into a scratch file at the graph's first use,
// with the checks of the connection arrays. Earlier directories and the
// segments of appended saves keep edge_endpoints.bin, 16 bytes a record.
#include <dirent.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "datatypes/value_codec.h"
#include "graph/io/binrec.h"
#include "graph/io/dir_checksums.h"
#include "graph/interned_key.h"
#include "graph/schema.h"
#include "graph/io/graph_file.h"
#include "graph/io/json_reader.h"
#include "graph/io/load_timer.h"
#include "graph/storage/disk/csr_build.h"
#include "graph/storage/disk/graph.h"

namespace ombrix {

namespace {

constexpr const char* kMetaFile = "disk_graph_meta.json";
constexpr const char* kOverflowFile = "overflow_edges.bin.zst";
constexpr const char* kManifestFile = "seg_manifest.json";
constexpr const char* kTypeKeysFile = "edge_type_keys.bin";
constexpr const char* kTypeRanksFile = "edge_types.bin";
// Directories of a later layout are refused; 1: a record file per segment.
constexpr uint64_t kLayoutVersion = 2;

// Bytes of a record's type position among `keys` types; above 2, too many
// types for the derived form.
uint32_t rank_width(uint64_t keys) { return keys <= 1 ? 0 : keys <= 256 ? 1 : keys <= 65536 ? 2 : 3; }

bool path_exists(const fs::Path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

uint64_t file_length(const fs::Path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

GraphError named_error(const fs::Path& file, const std::string& why) {
  return fs::io_error(file.filename().string() + ": " + why);
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// ---- disk_graph_meta.json ------------------------------------------------------------

struct MetaDoc {
  uint64_t node_count = 0, node_slots_len = 0, edge_count = 0;
  uint32_t next_edge_idx = 0;
  uint64_t out_offsets_len = 0, out_edges_len = 0, in_offsets_len = 0, in_edges_len = 0, edge_endpoints_len = 0;
  std::vector<uint32_t> free_node_slots, free_edge_slots;
  bool csr_sorted_by_type = false;
  bool has_tombstones = true;
  uint64_t edge_properties_format = 0;
  uint64_t offsets_len = 0, heap_len = 0;
  uint64_t csr_layout_version = 0;
  uint32_t sealed_nodes_bound = 0;
};

json::ReadResult<uint64_t> read_small(const json::Value& v, uint64_t max, std::string_view what) {
  auto n = json::read_u64(v);
  if (!n) return n;
  if (*n > max) return unexpected(json::invalid_value(v, what));
  return n;
}

json::ReadResult<std::vector<uint32_t>> read_u32_list(const json::Value& v) {
  return json::read_list<uint32_t>(v, [](const json::Value& x) { return json::read_u32(x); });
}

template <class T, class R>
json::ReadResult<void> assign_to(T& dst, R&& r) {
  if (!r) return unexpected(std::move(r).error());
  dst = std::move(r).value();
  return {};
}

// The document's keys in declared order; the first eleven are required, in
// the object form as in the array form.
constexpr std::array<std::string_view, 17> kMetaFields = {
    "node_count",         "node_slots_len",  "edge_count",         "next_edge_idx",
    "out_offsets_len",    "out_edges_len",   "in_offsets_len",     "in_edges_len",
    "edge_endpoints_len", "free_node_slots", "free_edge_slots",    "csr_sorted_by_type",
    "has_tombstones",     "edge_properties_format", "edge_properties_meta", "csr_layout_version",
    "sealed_nodes_bound"};
constexpr std::array<std::string_view, 2> kEdgePropsMetaFields = {"offsets_len", "heap_len"};

// The sizes of the two edge property files; null reads as absent.
json::ReadResult<void> read_edge_props_meta(const json::Value& v, MetaDoc& m) {
  if (v.is_null()) return {};
  const json::RecordShape shape{"EdgePropertyStoreMeta", std::span<const std::string_view>(kEdgePropsMetaFields), 0x3,
                                2};
  return json::read_record(v, shape, [&](size_t i, const json::Value& f) -> json::ReadResult<void> {
    return assign_to(i == 0 ? m.offsets_len : m.heap_len, json::read_u64(f));
  });
}

json::ReadResult<MetaDoc> parse_meta(std::string_view text) {
  auto parsed = json::parse(text, json::ParseOptions{true});
  if (!parsed) return unexpected(std::move(parsed).error());
  MetaDoc m;
  const json::RecordShape shape{"DiskGraphMeta", std::span<const std::string_view>(kMetaFields), 0x7FF, 11};
  auto st = json::read_record(*parsed, shape, [&](size_t i, const json::Value& f) -> json::ReadResult<void> {
    switch (i) {
      case 0: return assign_to(m.node_count, json::read_u64(f));
      case 1: return assign_to(m.node_slots_len, json::read_u64(f));
      case 2: return assign_to(m.edge_count, json::read_u64(f));
      case 3: return assign_to(m.next_edge_idx, json::read_u32(f));
      case 4: return assign_to(m.out_offsets_len, json::read_u64(f));
      case 5: return assign_to(m.out_edges_len, json::read_u64(f));
      case 6: return assign_to(m.in_offsets_len, json::read_u64(f));
      case 7: return assign_to(m.in_edges_len, json::read_u64(f));
      case 8: return assign_to(m.edge_endpoints_len, json::read_u64(f));
      case 9: return assign_to(m.free_node_slots, read_u32_list(f));
      case 10: return assign_to(m.free_edge_slots, read_u32_list(f));
      case 11: return assign_to(m.csr_sorted_by_type, json::read_bool(f));
      case 12: return assign_to(m.has_tombstones, json::read_bool(f));
      case 13: return assign_to(m.edge_properties_format, read_small(f, 255, "u8"));
      case 14: return read_edge_props_meta(f, m);
      case 15: return assign_to(m.csr_layout_version, read_small(f, 255, "u8"));
      default: return assign_to(m.sealed_nodes_bound, json::read_u32(f));
    }
  });
  if (!st) return unexpected(std::move(st).error());
  return m;
}

// ---- array files ---------------------------------------------------------------------

// Decompressed arrays of one load: a private scratch directory made on first
// need, one file per segment and array.
struct ZstCache {
  std::optional<fs::ScratchDir> dir;
  Result<fs::Path> file(std::string_view name) {
    if (!dir) {
      OB_ASSIGN_OR_RETURN(auto d, fs::ScratchDir::create_in_temp("zst"));
      dir.emplace(std::move(d));
    }
    return dir->path() / fs::encode_name_component(name);
  }
};

// The file's bytes after zstd decompression, written to a cache file.
Result<fs::Path> decompress_to_cache(const fs::Path& zst, ZstCache& cache) {
  OB_ASSIGN_OR_RETURN(auto raw, fs::read_file(zst));
  auto bytes = zstd_decompress_to_vec(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
  if (!bytes) return unexpected(named_error(zst, bytes.error()));
  OB_ASSIGN_OR_RETURN(fs::Path out, cache.file(zst.parent_path().filename().string() + "_" + zst.filename().string()));
  OB_TRY(fs::write_file_atomic(out, bytes->data(), bytes->size()));
  return out;
}

// `stem`.bin mapped privately with `n` elements, else `stem`.bin.zst through
// the cache; neither file, or n = 0: an empty array.
template <class T>
Result<MmapOrVec<T>> load_array(const fs::Path& stem, uint64_t n, ZstCache& cache) {
  fs::Path plain = stem;
  plain += ".bin";
  if (n == 0) return MmapOrVec<T>();
  if (path_exists(plain)) {
    OB_ASSIGN_OR_RETURN(auto v, MmapVec<T>::open_private(plain, n));
    return MmapOrVec<T>(std::move(v));
  }
  fs::Path zst = stem;
  zst += ".bin.zst";
  if (!path_exists(zst)) return MmapOrVec<T>();
  OB_ASSIGN_OR_RETURN(fs::Path file, decompress_to_cache(zst, cache));
  OB_ASSIGN_OR_RETURN(auto v, MmapVec<T>::open_private(file, n));
  return MmapOrVec<T>(std::move(v));
}

// `stem`.bin mapped privately with as many elements as it holds whole, else
// `stem`.bin.zst through the cache; neither (or no whole element): empty.
template <class T>
Result<MmapOrVec<T>> load_sized(const fs::Path& stem, ZstCache& cache) {
  fs::Path plain = stem;
  plain += ".bin";
  if (const uint64_t bytes = file_length(plain); bytes >= sizeof(T)) {
    OB_ASSIGN_OR_RETURN(auto v, MmapVec<T>::open_private(plain, bytes / sizeof(T)));
    return MmapOrVec<T>(std::move(v));
  }
  fs::Path zst = stem;
  zst += ".bin.zst";
  if (!path_exists(zst)) return MmapOrVec<T>();
  OB_ASSIGN_OR_RETURN(fs::Path file, decompress_to_cache(zst, cache));
  const uint64_t bytes = file_length(file);
  if (bytes < sizeof(T)) return MmapOrVec<T>();
  OB_ASSIGN_OR_RETURN(auto v, MmapVec<T>::open_private(file, bytes / sizeof(T)));
  return MmapOrVec<T>(std::move(v));
}

// An optional index array: every problem reads as an empty array.
template <class T>
MmapOrVec<T> load_sidecar(const fs::Path& path) {
  const uint64_t bytes = file_length(path);
  if (bytes < sizeof(T)) return MmapOrVec<T>();
  auto v = MmapVec<T>::open_private(path, bytes / sizeof(T));
  if (!v) return MmapOrVec<T>();
  return MmapOrVec<T>(std::move(*v));
}

// Offsets of `keys` runs into `entries` of `per` elements each: one more
// offset than keys, ascending, inside the entries.
bool sidecar_fits(const MmapOrVec<uint64_t>& keys, const MmapOrVec<uint64_t>& offsets, uint64_t entries,
                  uint64_t per) {
  if (keys.len() == 0) return false;
  if (offsets.len() != keys.len() + 1) return false;
  for (uint64_t i = 1; i < keys.len(); ++i)
    if (keys.data()[i - 1] >= keys.data()[i]) return false;
  uint64_t prev = 0;
  for (uint64_t i = 0; i < offsets.len(); ++i) {
    const uint64_t o = offsets.data()[i];
    if (o < prev) return false;
    prev = o;
  }
  uint64_t need = 0;
  return !__builtin_mul_overflow(prev, per, &need) && need <= entries;
}

// Segment directories "seg_<u32>" (real directories, not links), by number.
std::vector<std::pair<uint32_t, fs::Path>> list_segment_dirs(const fs::Path& dir) {
  std::vector<std::pair<uint32_t, fs::Path>> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("seg_", 0) != 0) continue;
    std::string_view rest = std::string_view(name).substr(4);
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty()) continue;
    uint64_t n = 0;
    bool ok = true;
    for (char c : rest) {
      if (c < '0' || c > '9' || (n = n * 10 + uint64_t(c - '0')) > UINT32_MAX) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    std::error_code sec;
    if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
    out.emplace_back(static_cast<uint32_t>(n), it->path());
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// ---- seg_manifest.json ------------------------------------------------------------------

std::string segment_name(uint32_t n) {
  std::string digits = std::to_string(n);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return "seg_" + digits;
}

std::string json_double(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::string manifest_text(const std::vector<SegmentSummary>& segments) {
  std::string m = "{\n  \"segments\": [";
  for (size_t i = 0; i < segments.size(); ++i) {
    const SegmentSummary& s = segments[i];
    m += i == 0 ? "\n" : ",\n";
    m += "    {\n";
    m += "      \"segment_id\": " + std::to_string(s.segment_id) + ",\n";
    m += "      \"node_id_lo\": " + std::to_string(s.node_id_lo) + ",\n";
    m += "      \"node_id_hi\": " + std::to_string(s.node_id_hi) + ",\n";
    m += "      \"edge_count\": " + std::to_string(s.edge_count) + ",\n";
    if (s.conn_types.empty()) {
      m += "      \"conn_types\": [],\n";
    } else {
      m += "      \"conn_types\": [\n";
      for (size_t k = 0; k < s.conn_types.size(); ++k)
        m += "        " + std::to_string(s.conn_types[k]) + (k + 1 < s.conn_types.size() ? ",\n" : "\n");
      m += "      ],\n";
    }
    if (s.node_type_counts.empty()) {
      m += "      \"node_type_counts\": {},\n";
    } else {
      m += "      \"node_type_counts\": {\n";
      for (size_t k = 0; k < s.node_type_counts.size(); ++k)
        m += "        \"" + std::to_string(s.node_type_counts[k].first) +
             "\": " + std::to_string(s.node_type_counts[k].second) + (k + 1 < s.node_type_counts.size() ? ",\n" : "\n");
      m += "      },\n";
    }
    if (s.indexed_prop_ranges.empty()) {
      m += "      \"indexed_prop_ranges\": []\n";
    } else {
      m += "      \"indexed_prop_ranges\": [\n";
      for (size_t k = 0; k < s.indexed_prop_ranges.size(); ++k) {
        const auto& r = s.indexed_prop_ranges[k];
        m += "        [\n          " + std::to_string(r.type_key) + ",\n          " + std::to_string(r.prop_key) + ",\n";
        if (r.min_max)
          m += "          {\n            \"NumericMinMax\": {\n              \"min\": " + json_double(r.min_max->first) +
               ",\n              \"max\": " + json_double(r.min_max->second) + "\n            }\n          }\n";
        else
          m += "          \"StringBloomPlaceholder\"\n";
        m += k + 1 < s.indexed_prop_ranges.size() ? "        ],\n" : "        ]\n";
      }
      m += "      ]\n";
    }
    m += "    }";
  }
  m += segments.empty() ? "]\n}" : "\n  ]\n}";
  return m;
}

constexpr std::array<std::string_view, 7> kSummaryFields = {
    "segment_id", "node_id_lo", "node_id_hi", "edge_count", "conn_types", "node_type_counts", "indexed_prop_ranges"};
constexpr std::array<std::string_view, 1> kManifestFields = {"segments"};


json::ReadResult<SegmentSummary::PropRange> read_prop_range(const json::Value& v) {
  if (!v.is_array() || v.items.size() != 3) return unexpected(json::invalid_type(v, "a tuple of size 3"));
  SegmentSummary::PropRange r;
  OB_TRY(assign_to(r.type_key, json::read_u64(v.items[0])));
  OB_TRY(assign_to(r.prop_key, json::read_u64(v.items[1])));
  const json::Value& range = v.items[2];
  if (range.is_string() && range.text == "StringBloomPlaceholder") return r;
  const json::Value* mm = range.is_object() && range.members.size() == 1 ? range.find("NumericMinMax") : nullptr;
  if (!mm || !mm->is_object()) return unexpected(json::invalid_type(range, "enum PropRange"));
  auto bound = [](const json::Value* x) -> json::ReadResult<double> {
    if (!x || x->is_null()) return std::numeric_limits<double>::quiet_NaN();
    return json::read_f64(*x);
  };
  std::pair<double, double> b;
  OB_TRY(assign_to(b.first, bound(mm->find("min"))));
  OB_TRY(assign_to(b.second, bound(mm->find("max"))));
  r.min_max = b;
  return r;
}

json::ReadResult<SegmentSummary> read_summary(const json::Value& v) {
  SegmentSummary s;
  const json::RecordShape shape{"SegmentSummary", std::span<const std::string_view>(kSummaryFields), 0xF, 4};
  auto st = json::read_record(v, shape, [&](size_t i, const json::Value& f) -> json::ReadResult<void> {
    switch (i) {
      case 0: return assign_to(s.segment_id, json::read_u32(f));
      case 1: return assign_to(s.node_id_lo, json::read_u32(f));
      case 2: return assign_to(s.node_id_hi, json::read_u32(f));
      case 3: return assign_to(s.edge_count, json::read_u64(f));
      case 4: return assign_to(s.conn_types, json::read_list<uint64_t>(f, [](const json::Value& x) { return json::read_u64(x); }));
      case 5: {
        if (!f.is_object()) return unexpected(json::invalid_type(f, "a map"));
        for (const json::Member& m : f.members) {
          uint64_t key = 0;
          auto [end, ec] = std::from_chars(m.key.data(), m.key.data() + m.key.size(), key);
          if (ec != std::errc() || end != m.key.data() + m.key.size())
            return unexpected(json::invalid_value(f, "a u64 key"));
          auto n = json::read_u32(m.value);
          if (!n) return unexpected(std::move(n).error());
          s.node_type_counts.emplace_back(key, *n);
        }
        return {};
      }
      default: return assign_to(s.indexed_prop_ranges, json::read_list<SegmentSummary::PropRange>(f, read_prop_range));
    }
  });
  if (!st) return unexpected(std::move(st).error());
  return s;
}

// The summaries of seg_manifest.json in `dir`: none when the file is absent,
// damaged or not a manifest (a load then knows of no segments).
std::optional<std::vector<SegmentSummary>> read_manifest(const fs::Path& dir) {
  auto text = fs::read_file(dir / kManifestFile);
  if (!text) return std::nullopt;
  auto doc = json::parse(*text, json::ParseOptions{true});
  if (!doc) return std::nullopt;
  std::vector<SegmentSummary> out;
  const json::RecordShape shape{"SegmentManifest", std::span<const std::string_view>(kManifestFields), 1, 1};
  auto st = json::read_record(*doc, shape, [&](size_t, const json::Value& f) -> json::ReadResult<void> {
    return assign_to(out, json::read_list<SegmentSummary>(f, read_summary));
  });
  if (!st) return std::nullopt;
  return out;
}

// The typed indexes among `written` as the summary's ranges, one per (type
// key, property key): text indexes carry no numeric range.
std::vector<SegmentSummary::PropRange> indexed_ranges(const std::vector<IndexName>& written) {
  std::vector<SegmentSummary::PropRange> out;
  absl::flat_hash_set<std::pair<uint64_t, uint64_t>> seen;
  for (const IndexName& n : written) {
    if (!n.type) continue;
    const uint64_t t = intern_key(*n.type), p = intern_key(n.property);
    if (seen.insert({t, p}).second) out.push_back(SegmentSummary::PropRange{t, p, std::nullopt});
  }
  return out;
}

// `from` (a file of the tree open at `dir_fd`) as `to`: a hard link where
// the file system allows one, else a copy.
Status link_or_copy(int dir_fd, const std::string& from, const fs::Path& to) {
  if (::linkat(dir_fd, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) return {};
  const int fd = ::openat(dir_fd, from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(fs::io_error(from + ": " + fs::error_text(fs::last_errno_error())));
  fs::UniqueFd in(fd);
  OB_ASSIGN_OR_RETURN(uint64_t size, fs::file_size(in.get()));
  std::vector<uint8_t> bytes(size);
  if (size > 0) OB_TRY(fs::read_exact_at(in.get(), bytes.data(), size, 0));
  return mmap_detail::save_bytes(to, bytes.data(), bytes.size());
}

// The regular files of directory `name` in the tree open at `dir_fd`.
Result<std::vector<std::string>> files_of(int dir_fd, const std::string& name) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return unexpected(fs::io_error(name + ": " + fs::error_text(fs::last_errno_error())));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return unexpected(fs::io_error(name + ": " + fs::error_text(fs::last_errno_error())));
  }
  std::vector<std::string> out;
  while (const dirent* e = ::readdir(d)) {
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      out.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::shared_ptr<fs::UniqueFd> open_tree(const fs::Path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_shared<fs::UniqueFd>(fd);
}

// Hard-links the tree file an unchanged array holds exactly (`a` as noted
// by note_same_as_file) to `to`; false when there is no such file or the
// link fails (the caller then writes the array). A linked file is already
// durable: it was synced by the save that wrote it.
template <class T>
bool link_same_file(const SavedTree& saved, const SharedArray<T>& a, uint64_t n, const fs::Path& to) {
  if (!saved.dir_fd) return false;
  auto it = saved.same_as_file.find(static_cast<const void*>(a.operator->()));
  const auto* m = a->mapped();
  if (it == saved.same_as_file.end() || !m || m->path() != it->second.mapped_from || n > a->len()) return false;
  struct stat st {};
  const int tree = saved.dir_fd->get();
  const char* name = it->second.name.c_str();
  if (::fstatat(tree, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != n * sizeof(T))
    return false;
  return ::linkat(tree, name, AT_FDCWD, to.c_str(), 0) == 0;
}

// The first `n` elements of `a` as `path`: linked when unchanged, else written.
template <class T>
Status put_array(const SavedTree& saved, const fs::Path& path, const SharedArray<T>& a, uint64_t n) {
  if (link_same_file(saved, a, n, path)) return {};
  return mmap_detail::save_bytes(path, a->data(), n * sizeof(T));
}

// Hard-links the two edge property files of the tree that the store was
// opened over and still holds unchanged (noted under the offsets file's
// name) into `seg`; false when it changed or a link fails.
bool link_edge_properties(const SavedTree& saved, const Cow<EdgePropertyStore>& store, const fs::Path& seg) {
  if (!saved.dir_fd) return false;
  auto it = saved.same_as_file.find(static_cast<const void*>(store.operator->()));
  if (it == saved.same_as_file.end()) return false;
  if (store->in_columns()) {
    // Noted under the column file's name; a save of the unchanged store
    // would write the same bytes.
    const int tree = saved.dir_fd->get();
    const std::string& name = it->second.name;
    if (!name.ends_with("edge_prop_columns.bin")) return false;
    return ::linkat(tree, name.c_str(), AT_FDCWD, (seg / "edge_prop_columns.bin").c_str(), 0) == 0;
  }
  const std::string offsets = it->second.name;
  const std::string heap = offsets.substr(0, offsets.rfind('/') + 1) + "edge_prop_heap.bin";
  const int tree = saved.dir_fd->get();
  struct stat st {};
  if (::fstatat(tree, offsets.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != (store->base_edges() + 1) * 8)
    return false;
  if (::linkat(tree, offsets.c_str(), AT_FDCWD, (seg / "edge_prop_offsets.bin").c_str(), 0) != 0) return false;
  if (::linkat(tree, heap.c_str(), AT_FDCWD, (seg / "edge_prop_heap.bin").c_str(), 0) != 0) {
    ::unlink((seg / "edge_prop_offsets.bin").c_str());
    return false;
  }
  return true;
}

// The files of the text indexes, which every save writes anew.
bool is_index_file(std::string_view name) {
  return name.starts_with("property_index_") || name.starts_with("global_index_");
}

bool is_edge_property_file(std::string_view name) {
  return name == "edge_prop_offsets.bin" || name == "edge_prop_heap.bin" || name == "edge_prop_columns.bin" ||
         name == "edge_properties.bin.zst";
}

// ---- overflow_edges.bin.zst ------------------------------------------------------------

std::vector<uint8_t> encode_overflow(const OverflowMap& out, const OverflowMap& in) {
  uint64_t size = 16;
  for (const OverflowMap* m : {&out, &in})
    for (const auto& [_, list] : *m) size += 12 + 8 * list.size();
  std::vector<uint8_t> buf;
  buf.reserve(size);
  for (const OverflowMap* m : {&out, &in}) {
    put_u64(buf, m->size());
    // Sorted by node so that equal graphs give equal files.
    std::vector<uint32_t> nodes;
    nodes.reserve(m->size());
    for (const auto& [n, _] : *m) nodes.push_back(n);
    std::sort(nodes.begin(), nodes.end());
    for (uint32_t n : nodes) {
      const auto& list = m->at(n);
      put_u32(buf, n);
      put_u64(buf, list.size());
      for (const CsrEdge& c : list) {
        put_u32(buf, c.peer);
        put_u32(buf, c.edge);
      }
    }
  }
  return buf;
}

struct Reader {
  std::span<const uint8_t> bytes;
  size_t at = 0;
  bool take(void* dst, size_t n) {
    if (bytes.size() - at < n) return false;
    std::memcpy(dst, bytes.data() + at, n);
    at += n;
    return true;
  }
  bool u32(uint32_t& v) { return take(&v, 4); }
  bool u64(uint64_t& v) { return take(&v, 8); }
  size_t left() const { return bytes.size() - at; }
};

bool decode_adjacency(Reader& r, OverflowMap& m) {
  uint64_t count = 0;
  if (!r.u64(count)) return false;
  m.reserve(std::min<uint64_t>(count, uint64_t{1} << 17));
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t node = 0;
    uint64_t n = 0;
    if (!r.u32(node) || !r.u64(n)) return false;
    if (n > r.left() / 8) return false;
    auto& list = m[node];
    list.reserve(list.size() + n);
    for (uint64_t k = 0; k < n; ++k) {
      CsrEdge c;
      r.u32(c.peer);
      r.u32(c.edge);
      list.push_back(c);
    }
  }
  return true;
}

// The older single-file edge property map: per edge a u32 index and a list of
// (name, value) pairs.
Result<absl::flat_hash_map<uint32_t, PropertyPairs>> decode_old_edge_properties(std::span<const uint8_t> bytes,
                                                                                StringInterner& interner) {
  BinrecDecoder<SliceSource> dec(bytes);
  auto fail = [](const std::string& why) { return unexpected(fs::io_error("edge_properties.bin.zst: " + why)); };
  auto count = dec.u64();
  if (!count) return fail(count.error().message());
  absl::flat_hash_map<uint32_t, PropertyPairs> out;
  out.reserve(std::min<uint64_t>(*count, uint64_t{1} << 16));
  for (uint64_t i = 0; i < *count; ++i) {
    auto edge = dec.u32();
    if (!edge) return fail(edge.error().message());
    auto n = dec.u64();
    if (!n) return fail(n.error().message());
    PropertyPairs list;
    list.reserve(std::min<uint64_t>(*n, 1024));
    for (uint64_t k = 0; k < *n; ++k) {
      auto len = dec.u64();
      if (!len) return fail(len.error().message());
      std::string name;
      if (auto s = dec.source().read_string_bytes(*len, name); !s) return fail(s.error().message());
      auto value = decode_value(dec);
      if (!value) return fail(value.error().message());
      list.emplace_back(interner.get_or_intern(name), std::move(*value));
    }
    out.insert_or_assign(*edge, std::move(list));
  }
  return out;
}

// ---- checks of a loaded graph ------------------------------------------------------------

Status check_offsets(const MmapOrVec<uint64_t>& off, uint64_t entries, uint64_t slots, const char* file) {
  if (off.len() > slots + 1 && off.len() != 0)
    return unexpected(fs::io_error(std::string(file) + ": " + std::to_string(off.len()) + " offsets for " +
                                   std::to_string(slots) + " node slots"));
  uint64_t prev = 0;
  for (uint64_t i = 0; i < off.len(); ++i) {
    const uint64_t o = off.data()[i];
    if (o < prev || o > entries)
      return unexpected(fs::io_error(std::string(file) + ": offset " + std::to_string(i) + " (" +
                                     std::to_string(o) + ") is out of order or past the entries"));
    prev = o;
  }
  return {};
}

Status check_entries(const MmapOrVec<CsrEdge>& e, uint64_t slots, uint64_t records, const char* file) {
  // Ranges on the worker pool; the first bad entry is the one reported.
  const CsrEdge* c = e.data();
  const uint64_t first_bad = tbb::parallel_reduce(
      tbb::blocked_range<uint64_t>(0, e.len(), uint64_t{1} << 18), UINT64_MAX,
      [&](const tbb::blocked_range<uint64_t>& r, uint64_t bad) {
        for (uint64_t i = r.begin(); i < r.end() && i < bad; ++i)
          if (c[i].edge != kDiskNone && (c[i].peer >= slots || c[i].edge >= records)) return i;
        return bad;
      },
      [](uint64_t a, uint64_t b) { return std::min(a, b); });
  if (first_bad != UINT64_MAX)
    return unexpected(fs::io_error(std::string(file) + ": entry " + std::to_string(first_bad) +
                                   " names a node or connection that does not exist"));
  return {};
}


// The derived form of the records of segment `seg` (see the header
// comment); none when the segment keeps a record file.
Result<std::optional<DiskGraph::RecordsToDerive>> read_records_to_derive(const fs::Path& seg) {
  const fs::Path keys_file = seg / kTypeKeysFile;
  if (!path_exists(keys_file)) return std::nullopt;
  OB_ASSIGN_OR_RETURN(std::string raw, fs::read_file(keys_file));
  if (raw.size() < 8 || raw.size() % 8 != 0) return unexpected(named_error(keys_file, "not a list of 64-bit words"));
  DiskGraph::RecordsToDerive d;
  std::memcpy(&d.count, raw.data(), 8);
  d.keys.resize(raw.size() / 8 - 1);
  if (!d.keys.empty()) std::memcpy(d.keys.data(), raw.data() + 8, d.keys.size() * 8);
  d.width = rank_width(d.keys.size());
  if (d.width > 2) return unexpected(named_error(keys_file, std::to_string(d.keys.size()) + " connection types"));
  if (d.count >= kDiskNone) return unexpected(named_error(keys_file, std::to_string(d.count) + " connections"));
  if (d.width > 0 && d.count > 0) {
    const fs::Path ranks = seg / kTypeRanksFile;
    if (file_length(ranks) != d.count * d.width)
      return unexpected(named_error(keys_file, std::to_string(d.count) + " connections, but " + kTypeRanksFile +
                                                   " holds " + std::to_string(file_length(ranks)) + " bytes"));
    OB_ASSIGN_OR_RETURN(d.ranks, MmapBytes::open_private(ranks, d.count * d.width));
  }
  return std::optional<DiskGraph::RecordsToDerive>(std::move(d));
}

// Writes the `d.count` records of `recs` from the out runs (offsets already
// checked): the source of the connection of an entry is `base` plus the
// row of its run, its target the peer, its type the key its stored rank
// names; a record no entry names reads as deleted. An entry naming a
// connection past the records or a rank past the keys fails it (`file`).
Status fill_records(DiskEdgeRecord* recs, const DiskGraph::RecordsToDerive& d, const MmapOrVec<uint64_t>& off,
                    const MmapOrVec<CsrEdge>& out, uint64_t base, const std::string& file) {
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, d.count, uint64_t{1} << 16), [&](const tbb::blocked_range<uint64_t>& r) {
    std::fill(recs + r.begin(), recs + r.end(), DiskEdgeRecord{kDiskNone, kDiskNone, 0});
  });
  const uint64_t rows = off.len() == 0 ? 0 : off.len() - 1;
  const uint64_t* o = off.data();
  const CsrEdge* c = out.data();
  const uint8_t* ranks = d.ranks.data();
  const uint64_t first_bad = tbb::parallel_reduce(
      tbb::blocked_range<uint64_t>(0, rows, uint64_t{1} << 12), UINT64_MAX,
      [&](const tbb::blocked_range<uint64_t>& r, uint64_t bad) {
        for (uint64_t n = r.begin(); n < r.end(); ++n) {
          for (uint64_t j = o[n]; j < o[n + 1]; ++j) {
            const uint32_t e = c[j].edge;
            if (e == kDiskNone) continue;
            if (e >= d.count) return std::min(bad, j);
            uint64_t rank = 0;
            if (d.width == 1) rank = ranks[e];
            else if (d.width == 2) rank = uint64_t{ranks[2 * uint64_t{e}]} | uint64_t{ranks[2 * uint64_t{e} + 1]} << 8;
            if (rank >= d.keys.size()) return std::min(bad, j);
            recs[e] = DiskEdgeRecord{static_cast<uint32_t>(base + n), c[j].peer, d.keys[rank]};
          }
        }
        return bad;
      },
      [](uint64_t a, uint64_t b) { return std::min(a, b); });
  if (first_bad == UINT64_MAX) return {};
  const uint32_t e = c[first_bad].edge;
  if (e < d.count)
    return unexpected(fs::io_error(file.substr(0, file.rfind('/') + 1) + kTypeRanksFile + ": connection " +
                                   std::to_string(e) + " names a type position past the " +
                                   std::to_string(d.keys.size()) + " types"));
  return unexpected(fs::io_error(file + ": entry " + std::to_string(first_bad) +
                                 " names a node or connection that does not exist"));
}

// The six arrays of one segment directory.
struct SegmentArrays {
  std::string name;
  MmapOrVec<DiskNodeSlot> slots;
  MmapOrVec<uint64_t> out_offsets, in_offsets;
  MmapOrVec<CsrEdge> out_edges, in_edges;
  MmapOrVec<DiskEdgeRecord> records;
};

// A segment's arrays; `node_start` is its first node (the nodes of the
// segments before it), which its records derive from when it keeps none.
Result<SegmentArrays> load_segment(const fs::Path& seg, ZstCache& cache, uint64_t node_start, bool derived_form) {
  SegmentArrays a;
  a.name = seg.filename().string();
  OB_ASSIGN_OR_RETURN(a.slots, load_sized<DiskNodeSlot>(seg / "node_slots", cache));
  OB_ASSIGN_OR_RETURN(a.out_offsets, load_sized<uint64_t>(seg / "out_offsets", cache));
  OB_ASSIGN_OR_RETURN(a.out_edges, load_sized<CsrEdge>(seg / "out_edges", cache));
  OB_ASSIGN_OR_RETURN(a.in_offsets, load_sized<uint64_t>(seg / "in_offsets", cache));
  OB_ASSIGN_OR_RETURN(a.in_edges, load_sized<CsrEdge>(seg / "in_edges", cache));
  std::optional<DiskGraph::RecordsToDerive> derived;
  if (derived_form) {
    OB_ASSIGN_OR_RETURN(derived, read_records_to_derive(seg));
  }
  if (!derived) {
    OB_ASSIGN_OR_RETURN(a.records, load_sized<DiskEdgeRecord>(seg / "edge_endpoints", cache));
    return a;
  }
  // A global segment's rows are node numbers, a local one's count from its first node.
  const bool global = a.out_offsets.len() > a.slots.len() + 1;
  const std::string at = a.name + "/out_offsets.bin";
  OB_TRY(check_offsets(a.out_offsets, a.out_edges.len(), a.out_offsets.len(), at.c_str()));
  std::vector<DiskEdgeRecord> recs(derived->count);
  OB_TRY(fill_records(recs.data(), *derived, a.out_offsets, a.out_edges, global ? 0 : node_start, a.name + "/out_edges.bin"));
  a.records = MmapOrVec<DiskEdgeRecord>::from_vec(std::move(recs));
  return a;
}

// Joins the segments' arrays into one set on the heap: node slots and edge
// records concatenated in segment order; node S's run is the runs of every
// segment that has a row for S (a global segment's row S, a local one's row
// S - its first node), in segment order, each entry's edge shifted by the
// records of the earlier segments. Every offset and entry is checked first,
// so nothing outside a segment's arrays is read. `mixed` tells whether some
// run took entries from two segments (its connection types are then no
// longer in one ascending order).
Result<SegmentArrays> merge_segment_csrs(std::vector<SegmentArrays>& segs, bool& mixed) {
  const size_t k = segs.size();
  std::vector<uint64_t> node_start(k), edge_base(k);
  std::vector<bool> global(k);
  uint64_t nodes = 0, records = 0, out_total = 0, in_total = 0;
  for (size_t i = 0; i < k; ++i) {
    node_start[i] = nodes;
    edge_base[i] = records;
    nodes += segs[i].slots.len();
    records += segs[i].records.len();
    out_total += segs[i].out_edges.len();
    in_total += segs[i].in_edges.len();
  }
  if (nodes >= kDiskNone || records >= kDiskNone)
    return unexpected(fs::io_error("the segments hold more nodes or connections than a graph can index"));
  for (size_t i = 0; i < k; ++i) {
    SegmentArrays& a = segs[i];
    global[i] = a.out_offsets.len() > a.slots.len() + 1;
    const uint64_t rows = global[i] ? nodes : a.slots.len();
    const std::string at = a.name + "/";
    OB_TRY(check_offsets(a.out_offsets, a.out_edges.len(), rows, (at + "out_offsets.bin").c_str()));
    OB_TRY(check_offsets(a.in_offsets, a.in_edges.len(), rows, (at + "in_offsets.bin").c_str()));
    OB_TRY(check_entries(a.out_edges, nodes, a.records.len(), (at + "out_edges.bin").c_str()));
    OB_TRY(check_entries(a.in_edges, nodes, a.records.len(), (at + "in_edges.bin").c_str()));
  }
  std::vector<DiskNodeSlot> slots;
  std::vector<DiskEdgeRecord> recs;
  slots.reserve(nodes);
  recs.reserve(records);
  for (const SegmentArrays& a : segs) {
    slots.insert(slots.end(), a.slots.data(), a.slots.data() + a.slots.len());
    recs.insert(recs.end(), a.records.data(), a.records.data() + a.records.len());
  }
  std::vector<uint64_t> oo, io;
  std::vector<CsrEdge> oe, ie;
  oo.reserve(nodes + 1);
  io.reserve(nodes + 1);
  oe.reserve(out_total);
  ie.reserve(in_total);
  oo.push_back(0);
  io.push_back(0);
  mixed = false;
  for (uint64_t n = 0; n < nodes; ++n) {
    for (bool outgoing : {true, false}) {
      std::vector<CsrEdge>& dst = outgoing ? oe : ie;
      int from = 0;
      for (size_t i = 0; i < k; ++i) {
        const SegmentArrays& a = segs[i];
        uint64_t row = n;
        if (!global[i]) {
          if (n < node_start[i] || n >= node_start[i] + a.slots.len()) continue;
          row = n - node_start[i];
        }
        const MmapOrVec<uint64_t>& off = outgoing ? a.out_offsets : a.in_offsets;
        if (row + 1 >= off.len()) continue;
        const uint64_t lo = off.data()[row], hi = off.data()[row + 1];
        if (lo == hi) continue;
        ++from;
        const CsrEdge* en = (outgoing ? a.out_edges : a.in_edges).data();
        for (uint64_t j = lo; j < hi; ++j) {
          CsrEdge c = en[j];
          if (c.edge != kDiskNone) c.edge = static_cast<uint32_t>(c.edge + edge_base[i]);
          dst.push_back(c);
        }
      }
      mixed = mixed || from > 1;
      (outgoing ? oo : io).push_back(dst.size());
    }
  }
  SegmentArrays out;
  out.name = segs.front().name;
  out.slots = MmapOrVec<DiskNodeSlot>::from_vec(std::move(slots));
  out.records = MmapOrVec<DiskEdgeRecord>::from_vec(std::move(recs));
  out.out_offsets = MmapOrVec<uint64_t>::from_vec(std::move(oo));
  out.in_offsets = MmapOrVec<uint64_t>::from_vec(std::move(io));
  out.out_edges = MmapOrVec<CsrEdge>::from_vec(std::move(oe));
  out.in_edges = MmapOrVec<CsrEdge>::from_vec(std::move(ie));
  return out;
}

// Whether every `stride`-th of the first `count` x `stride` node numbers
// of `nodes` names a slot (below `n_slots`).
bool nodes_below(const uint32_t* nodes, uint64_t count, uint64_t stride, uint64_t n_slots) {
  return tbb::parallel_reduce(
      tbb::blocked_range<uint64_t>(0, count, uint64_t{1} << 18), true,
      [&](const tbb::blocked_range<uint64_t>& r, bool ok) {
        for (uint64_t i = r.begin(); ok && i < r.end(); ++i) ok = nodes[stride * i] < n_slots;
        return ok;
      },
      [](bool a, bool b) { return a && b; });
}

// Forgets a three-array index found unusable (its files are not linked by
// a later save either).
void drop_sidecar(SavedTree& saved, SharedArray<uint64_t>& keys, SharedArray<uint64_t>& offsets,
                  SharedArray<uint32_t>& entries) {
  for (const void* a : {static_cast<const void*>(keys.operator->()), static_cast<const void*>(offsets.operator->()),
                        static_cast<const void*>(entries.operator->())})
    saved.same_as_file.erase(a);
  keys = SharedArray<uint64_t>();
  offsets = SharedArray<uint64_t>();
  entries = SharedArray<uint32_t>();
}

// Links the two type files of the tree the records were derived from (`a`
// as derive_records noted it) into `seg`; false when the records changed
// since, or a link fails.
bool link_derived_records(const SavedTree& saved, const SharedArray<DiskEdgeRecord>& a, uint64_t n,
                          const fs::Path& seg) {
  if (!saved.dir_fd) return false;
  auto it = saved.same_as_file.find(static_cast<const void*>(a.operator->()));
  const auto* m = a->mapped();
  if (it == saved.same_as_file.end() || !m || m->path() != it->second.mapped_from || n != a->len() ||
      !it->second.name.ends_with(kTypeKeysFile))
    return false;
  const int tree = saved.dir_fd->get();
  const std::string& keys = it->second.name;
  const std::string ranks = keys.substr(0, keys.size() - std::strlen(kTypeKeysFile)) + kTypeRanksFile;
  const int fd = ::openat(tree, keys.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  fs::UniqueFd keys_fd(fd);
  uint64_t count = 0;
  if (::pread(fd, &count, 8, 0) != 8 || count != n) return false;
  if (::linkat(tree, keys.c_str(), AT_FDCWD, (seg / kTypeKeysFile).c_str(), 0) != 0) return false;
  struct stat st {};
  if (::fstatat(tree, ranks.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      ::linkat(tree, ranks.c_str(), AT_FDCWD, (seg / kTypeRanksFile).c_str(), 0) != 0) {
    ::unlink((seg / kTypeKeysFile).c_str());
    return false;
  }
  return true;
}

// The types of the live records among the first `n`, ascending, and how
// many records are live.
std::pair<std::vector<uint64_t>, uint64_t> live_types(const DiskEdgeRecord* rec, uint64_t n) {
  using Acc = std::pair<absl::flat_hash_set<uint64_t>, uint64_t>;
  Acc all = tbb::parallel_reduce(
      tbb::blocked_range<uint64_t>(0, n, uint64_t{1} << 16), Acc{},
      [&](const tbb::blocked_range<uint64_t>& r, Acc acc) {
        uint64_t last = 0;
        bool any = false;
        for (uint64_t e = r.begin(); e < r.end(); ++e) {
          if (!rec[e].live()) continue;
          ++acc.second;
          // Runs of one type are the common case: probe the set once per run.
          if (!any || rec[e].connection_type != last) acc.first.insert(last = rec[e].connection_type);
          any = true;
        }
        return acc;
      },
      [](Acc a, const Acc& b) {
        a.first.insert(b.first.begin(), b.first.end());
        a.second += b.second;
        return a;
      });
  std::vector<uint64_t> keys(all.first.begin(), all.first.end());
  std::sort(keys.begin(), keys.end());
  return {std::move(keys), all.second};
}

// Whether the out runs hold each of the `live` live records among the
// first `n` exactly once (each entry at its record's source, naming its
// target): then the records need not be saved.
bool runs_hold_records(const DiskGraph& g, uint64_t n, uint64_t live) {
  const MmapOrVec<uint64_t>& off = *g.out_offsets;
  const uint64_t rows = off.len() == 0 ? 0 : off.len() - 1;
  const CsrEdge* c = g.out_edges->data();
  const DiskEdgeRecord* rec = g.edge_endpoints->data();
  struct Tally {
    uint64_t entries = 0;
    bool ok = true;
  };
  const Tally t = tbb::parallel_reduce(
      tbb::blocked_range<uint64_t>(0, rows, uint64_t{1} << 12), Tally{},
      [&](const tbb::blocked_range<uint64_t>& r, Tally acc) {
        for (uint64_t v = r.begin(); acc.ok && v < r.end(); ++v) {
          for (uint64_t j = off.data()[v]; j < off.data()[v + 1]; ++j) {
            const uint32_t e = c[j].edge;
            if (e == kDiskNone) continue;
            if (e >= n || rec[e].source != v || rec[e].target != c[j].peer) {
              acc.ok = false;
              break;
            }
            ++acc.entries;
          }
        }
        return acc;
      },
      [](Tally a, const Tally& b) { return Tally{a.entries + b.entries, a.ok && b.ok}; });
  // Every entry names a live record at its own place, and there are as
  // many entries as live records: no record is left out or named twice.
  return t.ok && t.entries == live;
}

// The records of the first `n` connections into `seg`: in the derived form
// when the out runs hold them all and their types fit, else as
// edge_endpoints.bin (linked when unchanged).
Status put_records(const DiskGraph& g, const fs::Path& seg, uint64_t n) {
  if (link_derived_records(g.saved, g.edge_endpoints, n, seg)) return {};
  const DiskEdgeRecord* rec = g.edge_endpoints->data();
  auto [keys, live] = live_types(rec, n);
  const uint32_t width = rank_width(keys.size());
  const bool derivable = width <= 2 && g.overflow_out->empty() && g.overflow_in->empty() &&
                         g.pending_edges->len() == 0 && runs_hold_records(g, n, live);
  if (!derivable) return put_array(g.saved, seg / "edge_endpoints.bin", g.edge_endpoints, n);
  std::vector<uint64_t> words;
  words.reserve(keys.size() + 1);
  words.push_back(n);
  words.insert(words.end(), keys.begin(), keys.end());
  OB_TRY(mmap_detail::save_bytes(seg / kTypeKeysFile, words.data(), words.size() * 8));
  if (width == 0 || n == 0) return {};
  std::vector<uint8_t> ranks(n * width);
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, uint64_t{1} << 16), [&](const tbb::blocked_range<uint64_t>& r) {
    uint64_t key = keys[0], rank = 0;
    for (uint64_t e = r.begin(); e < r.end(); ++e) {
      if (!rec[e].live()) continue;  // a deleted record keeps rank 0
      if (rec[e].connection_type != key) {
        key = rec[e].connection_type;
        rank = static_cast<uint64_t>(std::lower_bound(keys.begin(), keys.end(), key) - keys.begin());
      }
      ranks[e * width] = static_cast<uint8_t>(rank);
      if (width == 2) ranks[e * width + 1] = static_cast<uint8_t>(rank >> 8);
    }
  });
  return mmap_detail::save_bytes(seg / kTypeRanksFile, ranks.data(), ranks.size());
}

}  // namespace

Status DiskGraph::check_connections() {
  const uint64_t n_slots = node_slots->len(), records = edge_endpoints->len();
  OB_TRY(check_entries(*out_edges, n_slots, records, "out_edges.bin"));
  OB_TRY(check_entries(*in_edges, n_slots, records, "in_edges.bin"));
  // The records in ranges on the worker pool: the live count, the first
  // record naming a node past the slots and the first naming a dead slot
  // (records when none). Removing a node removes its connections, so a
  // live one at a dead slot is damage (of the slots or of the records):
  // readers skip it while the count would hold it.
  struct Tally {
    uint64_t live = 0;
    uint64_t first_bad = UINT64_MAX;
    uint64_t first_dead = UINT64_MAX;
  };
  const DiskEdgeRecord* rec = edge_endpoints->data();
  const DiskNodeSlot* slot = node_slots->data();
  // Which slots are live, one bit each: the records name their ends at
  // random, and the bits stay in the cache where the 16-byte slots do not.
  std::vector<uint64_t> live_bits((n_slots + 63) / 64, 0);
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, live_bits.size(), 4096), [&](const tbb::blocked_range<uint64_t>& r) {
    for (uint64_t w = r.begin(); w < r.end(); ++w) {
      uint64_t bits = 0;
      for (uint64_t s = w * 64, end = std::min(n_slots, s + 64); s < end; ++s)
        bits |= uint64_t{slot[s].alive()} << (s & 63);
      live_bits[w] = bits;
    }
  });
  const auto alive = [&](uint32_t s) { return (live_bits[s >> 6] >> (s & 63)) & 1; };
  const Tally t = tbb::parallel_reduce(
      tbb::blocked_range<uint64_t>(0, records, uint64_t{1} << 18), Tally{},
      [&](const tbb::blocked_range<uint64_t>& r, Tally acc) {
        for (uint64_t e = r.begin(); e < r.end(); ++e) {
          if (!rec[e].live()) continue;
          if (rec[e].source >= n_slots || rec[e].target >= n_slots) acc.first_bad = std::min(acc.first_bad, e);
          else if (!alive(rec[e].source) || !alive(rec[e].target))
            acc.first_dead = std::min(acc.first_dead, e);
          else ++acc.live;
        }
        return acc;
      },
      [](Tally a, const Tally& b) {
        return Tally{a.live + b.live, std::min(a.first_bad, b.first_bad), std::min(a.first_dead, b.first_dead)};
      });
  if (t.first_bad != UINT64_MAX)
    return unexpected(fs::io_error("edge_endpoints.bin: connection " + std::to_string(t.first_bad) +
                                   " names a node that does not exist"));
  if (t.first_dead != UINT64_MAX) {
    const DiskEdgeRecord& r = rec[t.first_dead];
    const uint32_t n = slot[r.source].alive() ? r.target : r.source;
    return unexpected(fs::io_error("node_slots.bin: node " + std::to_string(n) + " is not live but connection " +
                                   std::to_string(t.first_dead) + " names it"));
  }
  edge_count = t.live;
  // The connection-type index lists source nodes that readers index the
  // slots with; one past the slots makes the index unusable (callers then
  // scan the connections, as without an index).
  if (conn_type_index_current &&
      !nodes_below(conn_type_index_sources->data(), conn_type_index_sources->len(), 1, n_slots)) {
    drop_sidecar(saved, conn_type_index_types, conn_type_index_offsets, conn_type_index_sources);
    conn_type_index_current = false;
  }
  // The peer-count histogram alike (its offsets were checked with the
  // files at the load): a node past the slots and it is dropped, counts
  // are then taken from the connections.
  if (peer_counts_current && peer_count_offsets->len() > 0) {
    const uint64_t used = std::min<uint64_t>(peer_count_offsets->data()[peer_count_offsets->len() - 1],
                                             peer_count_entries->len() / 2);
    if (!nodes_below(peer_count_entries->data(), used, 2, n_slots)) {
      drop_sidecar(saved, peer_count_types, peer_count_offsets, peer_count_entries);
      peer_counts_current = false;
    }
  }
  // The check read every entry; its pages need not stay in this process's
  // resident memory (the files stay cached, a read maps a page in again).
  // Nothing has written the loaded arrays yet, so dropping their pages
  // loses nothing.
  out_edges->release_pages();
  in_edges->release_pages();
  edge_endpoints->release_pages();
  return {};
}

Status DiskGraph::derive_records() {
  if (!to_derive_) return {};
  RecordsToDerive d = std::move(*to_derive_);
  to_derive_.reset();
  MmapOrVec<DiskEdgeRecord> recs;
  fs::Path file;
  if (d.count > 0) {
    // In a scratch file: its pages leave this process's resident memory
    // once the checks have read them, as those of a mapped record file do.
    if (auto dir = fs::ScratchDir::create_in_temp("records")) {
      auto scratch = std::make_shared<fs::ScratchDir>(std::move(*dir));
      file = scratch->path() / "edge_records.bin";
      if (auto m = MmapVec<DiskEdgeRecord>::create_zeroed(file, d.count)) {
        recs = MmapOrVec<DiskEdgeRecord>(std::move(*m));
        records_scratch = std::move(scratch);
      }
    }
    if (recs.len() != d.count) recs = MmapOrVec<DiskEdgeRecord>::from_vec(std::vector<DiskEdgeRecord>(d.count));
    OB_TRY(fill_records(recs.data(), d, *out_offsets, *out_edges, 0, "out_edges.bin"));
  }
  edge_endpoints = SharedArray<DiskEdgeRecord>(std::move(recs));
  absl::flat_hash_set<uint32_t> seen;
  for (uint32_t e : d.free_edge_slots)
    if (e < next_edge_idx && e < edge_endpoints->len() && !edge_endpoints->data()[e].live() && seen.insert(e).second)
      free_edge_slots.push_back(e);
  // Until changed, the records stand for the segment's type files, which a
  // save then links.
  if (!d.segment.empty() && !file.empty()) note_same_as_file(edge_endpoints, d.segment + "/" + kTypeKeysFile, file);
  return {};
}

void DiskGraph::run_deferred_checks() const {
  std::lock_guard lock(check_mu_);
  if (!unchecked_.load(std::memory_order_relaxed)) return;
  // Every user of the graph waits here until the check is done, so no read
  // sees the arrays before they are known to be sound (or replaced).
  auto& g = const_cast<DiskGraph&>(*this);
  // Isolated: while it waits for its ranges this thread takes no other
  // task, which could be a reader waiting here for the same lock.
  Status s;
  tbb::this_task_arena::isolate([&] {
    s = g.derive_records();
    if (s) s = g.check_connections();
  });
  if (!s) {
    g.damage_ = (saved.dir.empty() ? csr_dir : saved.dir).string() + ": " + fs::error_text(s.error());
    std::fprintf(stderr, "ombrix: %s; the graph's connections read as absent\n", g.damage_->c_str());
    const uint64_t rows = node_slots->len() + 1;
    g.out_offsets = SharedArray<uint64_t>(MmapOrVec<uint64_t>::from_vec(std::vector<uint64_t>(rows, 0)));
    g.in_offsets = SharedArray<uint64_t>(MmapOrVec<uint64_t>::from_vec(std::vector<uint64_t>(rows, 0)));
    g.out_edges = SharedArray<CsrEdge>();
    g.in_edges = SharedArray<CsrEdge>();
    g.edge_endpoints = SharedArray<DiskEdgeRecord>();
    g.overflow_out = Cow<OverflowMap>();
    g.overflow_in = Cow<OverflowMap>();
    g.edge_properties = Cow<EdgePropertyStore>();
    g.conn_type_index_types = SharedArray<uint64_t>();
    g.conn_type_index_offsets = SharedArray<uint64_t>();
    g.conn_type_index_sources = SharedArray<uint32_t>();
    g.peer_count_types = SharedArray<uint64_t>();
    g.peer_count_offsets = SharedArray<uint64_t>();
    g.peer_count_entries = SharedArray<uint32_t>();
    g.conn_type_index_current = g.peer_counts_current = false;
    g.free_edge_slots.clear();
    g.next_edge_idx = 0;
    g.edge_count = 0;
    g.saved.same_as_file.clear();
    g.saved.base_changed = true;
  }
  unchecked_.store(false, std::memory_order_release);
}

// ---- save ----------------------------------------------------------------------------------

Status DiskGraph::save_to_dir(const fs::Path& dir) {
  flush_dirty();
  const fs::Path seg = dir / "seg_000";
  OB_TRY(fs::make_directories(seg));
  // Arrays still equal to a file of the graph's tree are linked from it.
  OB_TRY(put_array(saved, seg / "node_slots.bin", node_slots, node_slots->len()));
  OB_TRY(put_array(saved, seg / "out_offsets.bin", out_offsets, out_offsets->len()));
  OB_TRY(put_array(saved, seg / "out_edges.bin", out_edges, out_edges->len()));
  OB_TRY(put_array(saved, seg / "in_offsets.bin", in_offsets, in_offsets->len()));
  OB_TRY(put_array(saved, seg / "in_edges.bin", in_edges, in_edges->len()));
  // Records exist for every edge index below next_edge_idx.
  OB_TRY(put_records(*this, seg, std::min<uint64_t>(edge_endpoints->len(), next_edge_idx)));
  if (!overflow_out->empty() || !overflow_in->empty()) {
    const std::vector<uint8_t> raw = encode_overflow(*overflow_out, *overflow_in);
    auto packed = zstd_compress_level3(raw);
    if (!packed) return unexpected(fs::io_error(std::string(kOverflowFile) + ": " + packed.error()));
    OB_TRY(mmap_detail::save_bytes(dir / kOverflowFile, packed->data(), packed->size()));
  }
  if (!link_edge_properties(saved, edge_properties, seg)) OB_TRY(edge_properties.make_mut().save(seg, next_edge_idx));
  // The index files describe the arrays only while they are current; a
  // stale index is left out and rebuilt after the next load's first build.
  if (conn_type_index_current && conn_type_index_types->len() > 0) {
    OB_TRY(put_array(saved, seg / "conn_type_index_types.bin", conn_type_index_types, conn_type_index_types->len()));
    OB_TRY(put_array(saved, seg / "conn_type_index_offsets.bin", conn_type_index_offsets,
                     conn_type_index_offsets->len()));
    OB_TRY(put_array(saved, seg / "conn_type_index_sources.bin", conn_type_index_sources,
                     conn_type_index_sources->len()));
  }
  if (peer_counts_current && peer_count_types->len() > 0) {
    OB_TRY(put_array(saved, seg / "peer_count_types.bin", peer_count_types, peer_count_types->len()));
    OB_TRY(put_array(saved, seg / "peer_count_offsets.bin", peer_count_offsets, peer_count_offsets->len()));
    OB_TRY(put_array(saved, seg / "peer_count_entries.bin", peer_count_entries, peer_count_entries->len()));
  }

  // The whole-graph summary: connection types from the index and the
  // overflow lists, or from the records when the index is stale.
  absl::flat_hash_set<uint64_t> type_set;
  if (conn_type_index_current) {
    type_set.insert(conn_type_index_types->data(), conn_type_index_types->data() + conn_type_index_types->len());
    for (const auto& [_, list] : *overflow_out)
      for (const CsrEdge& c : list)
        if (auto t = entry_type(c)) type_set.insert(*t);
  } else {
    uint64_t last = 0;
    for (uint64_t e = 0; e < next_edge_idx && e < edge_endpoints->len(); ++e) {
      const DiskEdgeRecord& r = edge_endpoints->data()[e];
      // Runs of one type are the common case: probe the set once per run.
      if (r.live() && (type_set.empty() || r.connection_type != last)) type_set.insert(last = r.connection_type);
    }
  }
  std::vector<uint64_t> types(type_set.begin(), type_set.end());
  std::sort(types.begin(), types.end());
  SegmentSummary whole;
  // Node numbers are slot numbers: with free slots the live count is
  // smaller, and the next appended segment starts after the last slot.
  whole.node_id_hi = static_cast<uint32_t>(node_slots->len());
  whole.edge_count = edge_count;
  whole.conn_types = std::move(types);
  for (const auto& [k, cell] : column_stores)
    whole.node_type_counts.emplace_back(k, static_cast<uint32_t>(cell->store->row_count()));
  std::sort(whole.node_type_counts.begin(), whole.node_type_counts.end());
  OB_ASSIGN_OR_RETURN(const std::vector<IndexName> written, write_indexes(seg));
  whole.indexed_prop_ranges = indexed_ranges(written);
  saved.staged = {whole};
  const std::string m = manifest_text(saved.staged);
  OB_TRY(mmap_detail::save_bytes(dir / kManifestFile, m.data(), m.size()));

  const uint32_t sealed_before = sealed_nodes_bound;
  sealed_nodes_bound = static_cast<uint32_t>(node_slots->len());
  if (auto s = write_meta(dir, seg); !s) {
    sealed_nodes_bound = sealed_before;
    return s;
  }
  return fs::sync_directory(seg);
}

void DiskGraph::adopt_saved_dir(const fs::Path& final_dir) {
  const fs::Path seg = final_dir / "seg_000";
  csr_dir = seg;
  csr_dir_borrowed = true;
  own_scratch.reset();
  modified = false;
  sealed_nodes_bound = static_cast<uint32_t>(node_slots->len());
  saved.dir_fd = open_tree(final_dir);
  saved.dir = final_dir;
  saved.segment_names = {"seg_000"};
  saved.summaries = std::move(saved.staged);
  saved.staged.clear();
  saved.sealed_edges = next_edge_idx;
  saved.base_changed = false;
  // From now on the arrays come from the saved files, mapped privately, so
  // that no later change reaches a file of this or an earlier directory.
  // An array that cannot be mapped again stays as it is.
  saved.same_as_file.clear();
  auto reopen = [&](auto& arr, const char* name) {
    using T = typename std::decay_t<decltype(*arr)>::value_type;
    const uint64_t n = arr->len();
    if (n == 0) return;
    if (auto v = MmapVec<T>::open_private(seg / name, n)) {
      arr = SharedArray<T>(MmapOrVec<T>(std::move(*v)));
      note_same_as_file(arr, std::string("seg_000/") + name, seg / name);
    }
  };
  reopen(node_slots, "node_slots.bin");
  reopen(out_offsets, "out_offsets.bin");
  reopen(out_edges, "out_edges.bin");
  reopen(in_offsets, "in_offsets.bin");
  reopen(in_edges, "in_edges.bin");
  if (!path_exists(seg / kTypeKeysFile)) {
    if (edge_endpoints->len() <= next_edge_idx) reopen(edge_endpoints, "edge_endpoints.bin");
  } else if (const auto* m = edge_endpoints->mapped()) {
    // The directory keeps no records: the graph keeps its own, which now
    // stand for the type files; a shared mapping's pages need not stay
    // resident (a private one's changed pages would be lost).
    note_same_as_file(edge_endpoints, std::string("seg_000/") + kTypeKeysFile, m->path());
    if (!m->is_private()) m->release_pages();
  }
  if (conn_type_index_current) {
    reopen(conn_type_index_types, "conn_type_index_types.bin");
    reopen(conn_type_index_offsets, "conn_type_index_offsets.bin");
    reopen(conn_type_index_sources, "conn_type_index_sources.bin");
  }
  if (peer_counts_current) {
    reopen(peer_count_types, "peer_count_types.bin");
    reopen(peer_count_offsets, "peer_count_offsets.bin");
    reopen(peer_count_entries, "peer_count_entries.bin");
  }
  if (pending_edges->len() == 0) pending_edges = SharedArray<DiskEdgeRecord>();
  // The edge properties the save wrote, mapped from their files instead of
  // held in memory.
  if (const auto sizes = EdgePropertyStoreMeta::from_files(seg); sizes.columns_len > 0) {
    if (auto file = MmapBytes::open_private(seg / "edge_prop_columns.bin", sizes.columns_len)) {
      if (auto store = EdgePropertyStore::over_columns(std::move(*file), edge_properties->base_edges())) {
        edge_properties = Cow<EdgePropertyStore>(std::move(*store));
        saved.same_as_file.insert_or_assign(static_cast<const void*>(edge_properties.operator->()),
                                            SavedTree::FileOfArray{"seg_000/edge_prop_columns.bin",
                                                                   seg / "edge_prop_columns.bin"});
      }
    }
  } else if (sizes.offsets_len > 0) {
    auto off = MmapVec<uint64_t>::open_private(seg / "edge_prop_offsets.bin", sizes.offsets_len);
    auto heap = sizes.heap_len > 0 ? MmapBytes::open_private(seg / "edge_prop_heap.bin", sizes.heap_len)
                                   : Result<MmapOrVec<uint8_t>>(MmapOrVec<uint8_t>());
    if (off && heap && sizes.offsets_len == edge_properties->base_edges() + 1) {
      edge_properties = Cow<EdgePropertyStore>(
          EdgePropertyStore::over_base(MmapOrVec<uint64_t>(std::move(*off)), std::move(*heap)));
      saved.same_as_file.insert_or_assign(static_cast<const void*>(edge_properties.operator->()),
                                          SavedTree::FileOfArray{"seg_000/edge_prop_offsets.bin",
                                                                 seg / "edge_prop_offsets.bin"});
    }
  }
}


// ---- appended segments -------------------------------------------------------------------

bool DiskGraph::can_append_to(const fs::Path& target) const {
  if (saved.base_changed || !saved.dir_fd || saved.segment_names.empty()) return false;
  if (saved.summaries.size() != saved.segment_names.size()) return false;
  if (node_slots->len() <= sealed_nodes_bound || next_edge_idx < saved.sealed_edges) return false;
  if (pending_edges->len() != 0 || bulk_append) return false;
  // The tree at `target` must still be the one the sealed part lives in:
  // another save may have put a different tree there meanwhile.
  struct stat mine {}, there {};
  if (::fstat(saved.dir_fd->get(), &mine) != 0 || ::stat(target.c_str(), &there) != 0) return false;
  if (mine.st_dev != there.st_dev || mine.st_ino != there.st_ino) return false;
  return true;
}

Status DiskGraph::save_appended(const fs::Path& dir) {
  flush_dirty();
  const int tree = saved.dir_fd->get();
  const uint64_t low = sealed_nodes_bound, high = node_slots->len();
  const uint32_t first_edge = saved.sealed_edges, end_edge = next_edge_idx;

  // The earlier segments, linked from the tree; the edge property files
  // are written anew below.
  uint32_t last = 0;
  for (size_t i = 0; i < saved.segment_names.size(); ++i) {
    const std::string& name = saved.segment_names[i];
    uint64_t number = 0;
    std::from_chars(name.data() + 4, name.data() + name.size(), number);
    last = std::max<uint32_t>(last, static_cast<uint32_t>(number));
    OB_TRY(fs::make_directories(dir / name));
    OB_ASSIGN_OR_RETURN(auto files, files_of(tree, name));
    for (const std::string& f : files) {
      // Both are written anew below; a link would let the new files
      // overwrite the ones the tree (and this graph's mappings) still use.
      if (i == 0 && (is_edge_property_file(f) || is_index_file(f))) continue;
      OB_TRY(link_or_copy(tree, name + "/" + f, dir / name / f));
    }
  }
  if (last == UINT32_MAX) return unexpected(fs::io_error("no segment number is left after " + segment_name(last)));
  const uint32_t number = last + 1;
  const std::string seg_name = segment_name(number);
  const fs::Path seg = dir / seg_name;
  OB_TRY(fs::make_directories(seg));

  // The records of every edge numbered since the last save, in edge order,
  // so that a reload numbers them as this graph does (deleted ones stay as
  // dead records).
  std::vector<DiskEdgeRecord> recs(end_edge - first_edge, DiskEdgeRecord{kDiskNone, kDiskNone, 0});
  for (uint32_t e = first_edge; e < end_edge && e < edge_endpoints->len(); ++e) recs[e - first_edge] = edge_endpoints->data()[e];
  bool global = false;
  std::vector<uint32_t> live;
  for (uint32_t j = 0; j < recs.size(); ++j) {
    if (!recs[j].live()) continue;
    live.push_back(j);
    global = global || recs[j].source < low || recs[j].target < low;
  }
  const uint64_t base = global ? 0 : low, rows = global ? high : high - low;

  // Runs ordered by connection type, then edge.
  auto build_runs = [&](bool outgoing, std::vector<uint64_t>& offsets, std::vector<CsrEdge>& entries) {
    std::vector<uint32_t> order = live;
    auto node_of = [&](uint32_t j) { return outgoing ? recs[j].source : recs[j].target; };
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      const auto ka = std::tuple(node_of(a), recs[a].connection_type, a);
      const auto kb = std::tuple(node_of(b), recs[b].connection_type, b);
      return ka < kb;
    });
    offsets.reserve(rows + 1);
    entries.reserve(order.size());
    size_t at = 0;
    for (uint64_t r = 0; r < rows; ++r) {
      offsets.push_back(entries.size());
      while (at < order.size() && node_of(order[at]) - base == r) {
        const DiskEdgeRecord& rec = recs[order[at]];
        entries.push_back(CsrEdge{outgoing ? rec.target : rec.source, order[at]});
        ++at;
      }
    }
    offsets.push_back(entries.size());
  };
  std::vector<uint64_t> oo, io;
  std::vector<CsrEdge> oe, ie;
  build_runs(true, oo, oe);
  build_runs(false, io, ie);
  OB_TRY(mmap_detail::save_bytes(seg / "node_slots.bin", node_slots->data() + low, (high - low) * sizeof(DiskNodeSlot)));
  OB_TRY(mmap_detail::save_bytes(seg / "out_offsets.bin", oo.data(), oo.size() * 8));
  OB_TRY(mmap_detail::save_bytes(seg / "out_edges.bin", oe.data(), oe.size() * 8));
  OB_TRY(mmap_detail::save_bytes(seg / "in_offsets.bin", io.data(), io.size() * 8));
  OB_TRY(mmap_detail::save_bytes(seg / "in_edges.bin", ie.data(), ie.size() * 8));
  OB_TRY(mmap_detail::save_bytes(seg / "edge_endpoints.bin", recs.data(), recs.size() * sizeof(DiskEdgeRecord)));
  if (!live.empty()) {
    // The segment's own indexes; a failed build only leaves them out.
    const auto seg_records = MmapOrVec<DiskEdgeRecord>::from_vec(recs);
    (void)build_conn_type_index(MmapOrVec<uint64_t>::from_vec(oo), MmapOrVec<CsrEdge>::from_vec(oe), seg_records, rows,
                                seg, false);
    (void)build_peer_count_index(seg_records, seg_records.len(), seg, false);
  }

  const fs::Path props = dir / saved.segment_names.front();
  OB_TRY(edge_properties.make_mut().save(props, next_edge_idx));

  SegmentSummary summary;
  summary.segment_id = number;
  summary.node_id_lo = static_cast<uint32_t>(low);
  summary.node_id_hi = static_cast<uint32_t>(high);
  summary.edge_count = live.size();
  for (uint32_t j : live) summary.conn_types.push_back(recs[j].connection_type);
  std::sort(summary.conn_types.begin(), summary.conn_types.end());
  summary.conn_types.erase(std::unique(summary.conn_types.begin(), summary.conn_types.end()), summary.conn_types.end());
  std::map<uint64_t, uint32_t> per_type;
  for (uint64_t n = low; n < high; ++n)
    if (node_slots->data()[n].alive()) ++per_type[node_slots->data()[n].node_type];
  summary.node_type_counts.assign(per_type.begin(), per_type.end());
  saved.staged = saved.summaries;
  saved.staged.push_back(std::move(summary));
  OB_TRY(write_indexes(props));
  const std::string m = manifest_text(saved.staged);
  OB_TRY(mmap_detail::save_bytes(dir / kManifestFile, m.data(), m.size()));

  const uint32_t sealed_before = sealed_nodes_bound;
  sealed_nodes_bound = static_cast<uint32_t>(high);
  auto written = write_meta(dir, props);
  sealed_nodes_bound = sealed_before;
  OB_TRY(written);
  for (const std::string& name : saved.segment_names) OB_TRY(fs::sync_directory(dir / name));
  return fs::sync_directory(seg);
}

void DiskGraph::adopt_appended_dir(const fs::Path& final_dir) {
  const uint32_t number = saved.staged.back().segment_id;
  saved.dir_fd = open_tree(final_dir);
  saved.dir = final_dir;
  saved.segment_names.push_back(segment_name(number));
  saved.summaries = std::move(saved.staged);
  saved.staged.clear();
  saved.sealed_edges = next_edge_idx;
  saved.base_changed = false;
  // The arrays now hold more than the first segment's files.
  saved.same_as_file.clear();
  sealed_nodes_bound = static_cast<uint32_t>(node_slots->len());
  modified = false;
}

// ---- load ----------------------------------------------------------------------------------

Result<DiskGraph::Loaded> DiskGraph::load_from_dir(const fs::Path& dir, StringInterner& interner) {
  LoadInstant t = load_timer_start();
  const fs::Path meta_path = dir / kMetaFile;
  OB_ASSIGN_OR_RETURN(std::string meta_text, fs::read_file(meta_path));
  auto meta = parse_meta(meta_text);
  if (!meta) return unexpected(fs::io_error(meta.error()));
  load_timer_report("dg.meta_parse", t);

  t = load_timer_start();
  Loaded out;
  out.graph = std::make_unique<DiskGraph>();
  DiskGraph& g = *out.graph;
  ZstCache cache;
  fs::Path arrays = dir;
  std::vector<std::pair<uint32_t, fs::Path>> segs;
  if (meta->csr_layout_version > kLayoutVersion)
    return unexpected(named_error(meta_path, "csr_layout_version " + std::to_string(meta->csr_layout_version) +
                                                 " is newer than this library reads"));
  const bool derived_form = meta->csr_layout_version >= 2;
  if (meta->csr_layout_version != 0) {
    segs = list_segment_dirs(dir);
    if (segs.empty())
      return unexpected(fs::io_error("csr_layout_version=" + std::to_string(meta->csr_layout_version) +
                                     " but no seg_NNN/ directory found under " + dir.string()));
    arrays = segs.front().second;
  }
  MmapOrVec<DiskNodeSlot> slots;
  MmapOrVec<uint64_t> oo, io;
  MmapOrVec<CsrEdge> oe, ie;
  MmapOrVec<DiskEdgeRecord> ee;
  bool mixed_runs = false;
  if (segs.size() > 1) {
    // Several segments: each read by its files' sizes, then joined in memory.
    std::vector<SegmentArrays> parts;
    uint64_t node_start = 0;
    for (const auto& [_, seg] : segs) {
      OB_ASSIGN_OR_RETURN(auto part, load_segment(seg, cache, node_start, derived_form));
      node_start += part.slots.len();
      parts.push_back(std::move(part));
    }
    OB_ASSIGN_OR_RETURN(auto merged, merge_segment_csrs(parts, mixed_runs));
    slots = std::move(merged.slots);
    oo = std::move(merged.out_offsets);
    oe = std::move(merged.out_edges);
    io = std::move(merged.in_offsets);
    ie = std::move(merged.in_edges);
    ee = std::move(merged.records);
  } else {
    OB_ASSIGN_OR_RETURN(slots, load_array<DiskNodeSlot>(arrays / "node_slots", meta->node_slots_len, cache));
    OB_ASSIGN_OR_RETURN(oo, load_array<uint64_t>(arrays / "out_offsets", meta->out_offsets_len, cache));
    OB_ASSIGN_OR_RETURN(oe, load_array<CsrEdge>(arrays / "out_edges", meta->out_edges_len, cache));
    OB_ASSIGN_OR_RETURN(io, load_array<uint64_t>(arrays / "in_offsets", meta->in_offsets_len, cache));
    OB_ASSIGN_OR_RETURN(ie, load_array<CsrEdge>(arrays / "in_edges", meta->in_edges_len, cache));
    if (derived_form) {
      auto derived = read_records_to_derive(arrays);
      if (!derived) return unexpected(fs::io_error(dir.string() + ": " + fs::error_text(derived.error())));
      g.to_derive_ = std::move(*derived);
    }
    if (!g.to_derive_) {
      OB_ASSIGN_OR_RETURN(ee, load_array<DiskEdgeRecord>(arrays / "edge_endpoints", meta->edge_endpoints_len, cache));
    }
  }

  // Checks: every number that indexes an array lies inside it.
  const uint64_t n_slots = slots.len();
  const uint64_t n_records = g.to_derive_ ? g.to_derive_->count : ee.len();
  if (meta->next_edge_idx > n_records)
    return unexpected(named_error(meta_path, "next_edge_idx " + std::to_string(meta->next_edge_idx) + " exceeds the " +
                                                 std::to_string(n_records) + " connection records"));
  ee.truncate(meta->next_edge_idx);
  if (g.to_derive_) {
    // The records past next_edge_idx are dropped, as from a record file.
    g.to_derive_->count = meta->next_edge_idx;
    g.to_derive_->free_edge_slots = meta->free_edge_slots;
    if (segs.size() == 1) g.to_derive_->segment = segs.front().second.filename().string();
  }
  OB_TRY(check_offsets(oo, oe.len(), n_slots, "out_offsets.bin"));
  OB_TRY(check_offsets(io, ie.len(), n_slots, "in_offsets.bin"));
  uint64_t live_nodes = 0;
  for (uint64_t n = 0; n < n_slots; ++n) live_nodes += slots.data()[n].alive() ? 1 : 0;

  g.node_slots = SharedArray<DiskNodeSlot>(std::move(slots));
  g.out_offsets = SharedArray<uint64_t>(std::move(oo));
  g.out_edges = SharedArray<CsrEdge>(std::move(oe));
  g.in_offsets = SharedArray<uint64_t>(std::move(io));
  g.in_edges = SharedArray<CsrEdge>(std::move(ie));
  g.edge_endpoints = SharedArray<DiskEdgeRecord>(std::move(ee));
  g.node_count = live_nodes;
  g.next_edge_idx = meta->next_edge_idx;
  // The entries of mapped arrays are checked on first use (they are every
  // connection of the graph, the load reads none of them) when the
  // directory's checksum list guards their files; arrays joined from
  // several segments are on the heap already and checked now, as are those
  // of a directory without the list (written before it was kept): there the
  // check is the only guard, and damage it finds must fail the load naming
  // the file, not leave a graph whose connections read as absent. Until the
  // check recounts them, the connections are the count recorded.
  g.edge_count = std::min<uint64_t>(meta->edge_count, g.next_edge_idx);
  const bool check_now = segs.size() > 1 || !path_exists(dir / fs::Path(kDirChecksumsFile));
  g.csr_sorted_by_type = meta->csr_sorted_by_type && !mixed_runs;
  g.has_tombstones = meta->has_tombstones;
  absl::flat_hash_set<uint32_t> seen;
  for (uint32_t s : meta->free_node_slots)
    if (s < n_slots && !g.node_slots->data()[s].alive() && seen.insert(s).second) g.free_node_slots.push_back(s);
  seen.clear();
  // Records still to derive take their free slots when they are made.
  if (!g.to_derive_)
    for (uint32_t e : meta->free_edge_slots)
      if (e < g.next_edge_idx && !g.edge_endpoints->data()[e].live() && seen.insert(e).second)
        g.free_edge_slots.push_back(e);
  // Derived at once when the load reads the connections itself (the
  // overflow file names records too); else at the first use, with the
  // checks.
  if (g.to_derive_ && (check_now || path_exists(dir / kOverflowFile)))
    if (Status s = g.derive_records(); !s) return unexpected(fs::io_error(dir.string() + ": " + fs::error_text(s.error())));

  // A sidecar is taken only when its three arrays fit together.
  auto sidecar = [&](const char* stem, uint64_t per, SharedArray<uint64_t>& keys_out,
                     SharedArray<uint64_t>& offsets_out, SharedArray<uint32_t>& entries_out, const char* entries_name) {
    const std::string s(stem);
    auto keys = load_sidecar<uint64_t>(arrays / (s + "_types.bin"));
    auto offsets = load_sidecar<uint64_t>(arrays / (s + "_offsets.bin"));
    auto entries = load_sidecar<uint32_t>(arrays / (s + entries_name));
    if (!sidecar_fits(keys, offsets, entries.len(), per)) return false;
    keys_out = SharedArray<uint64_t>(std::move(keys));
    offsets_out = SharedArray<uint64_t>(std::move(offsets));
    entries_out = SharedArray<uint32_t>(std::move(entries));
    return true;
  };
  if (segs.size() <= 1) g.conn_type_index_current = sidecar("conn_type_index", 1, g.conn_type_index_types, g.conn_type_index_offsets,
                                      g.conn_type_index_sources, "_sources.bin");
  if (segs.size() <= 1) g.peer_counts_current = sidecar("peer_count", 2, g.peer_count_types, g.peer_count_offsets,
                                  g.peer_count_entries, "_entries.bin");
  // After the sidecars: the check drops those naming nodes past the slots.
  if (!check_now) g.checks_pending_ = true;
  else if (Status s = g.check_connections(); !s)
    return unexpected(fs::io_error(dir.string() + ": " + fs::error_text(s.error())));
  load_timer_report("dg.segment_csr", t);

  t = load_timer_start();
  g.csr_dir = arrays;
  const fs::Path offsets_file = arrays / "edge_prop_offsets.bin";
  const fs::Path columns_file = arrays / "edge_prop_columns.bin";
  const bool old_form = meta->edge_properties_format == 0 || (meta->offsets_len == 0 && !path_exists(offsets_file));
  bool props_mapped = false;
  if (meta->edge_properties_format == 2) {
    // The column form: its header and every key's extent are checked here,
    // the values (fixed width, any bits valid) need no check of their own.
    const uint64_t len = file_length(columns_file);
    OB_ASSIGN_OR_RETURN(auto file, MmapBytes::open_private(columns_file, len));
    auto store = EdgePropertyStore::over_columns(std::move(file), g.next_edge_idx);
    if (!store) return unexpected(std::move(store.error()));
    g.edge_properties = Cow<EdgePropertyStore>(std::move(*store));
    props_mapped = true;
  } else if (meta->edge_properties_format > 2) {
    return unexpected(named_error(dir / kMetaFile, "edge_properties_format " +
                                                          std::to_string(meta->edge_properties_format) +
                                                          " is newer than this library reads"));
  } else if (old_form) {
    const fs::Path old = arrays / "edge_properties.bin.zst";
    if (path_exists(old)) {
      OB_ASSIGN_OR_RETURN(auto raw, fs::read_file(old));
      auto bytes = zstd_decompress_to_vec(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
      if (!bytes) return unexpected(named_error(old, bytes.error()));
      OB_ASSIGN_OR_RETURN(auto map, decode_old_edge_properties(*bytes, interner));
      absl::erase_if(map, [&](const auto& kv) { return kv.first >= g.next_edge_idx; });
      g.edge_properties = Cow<EdgePropertyStore>(EdgePropertyStore::from_map(std::move(map)));
    }
  } else if (path_exists(offsets_file) && meta->offsets_len > 0) {
    OB_ASSIGN_OR_RETURN(auto off, MmapVec<uint64_t>::open_private(offsets_file, meta->offsets_len));
    MmapOrVec<uint8_t> heap;
    if (meta->heap_len > 0) {
      OB_ASSIGN_OR_RETURN(heap, MmapBytes::open_private(arrays / "edge_prop_heap.bin", meta->heap_len));
    }
    g.edge_properties =
        Cow<EdgePropertyStore>(EdgePropertyStore::over_base(MmapOrVec<uint64_t>(std::move(off)), std::move(heap)));
    props_mapped = true;
  }
  load_timer_report("dg.edge_properties", t);

  t = load_timer_start();
  if (const fs::Path of = dir / kOverflowFile; path_exists(of)) {
    OB_ASSIGN_OR_RETURN(auto raw, fs::read_file(of));
    auto bytes = zstd_decompress_to_vec(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
    if (!bytes) return unexpected(named_error(of, bytes.error()));
    Reader r{*bytes};
    OverflowMap out_map, in_map;
    if (!decode_adjacency(r, out_map) || !decode_adjacency(r, in_map))
      return unexpected(named_error(of, "unexpected end of file"));
    // Each pair must name a live connection between the node it is listed
    // under and its peer.
    for (bool outgoing : {true, false}) {
      for (const auto& [node, list] : outgoing ? out_map : in_map) {
        if (node >= n_slots) return unexpected(named_error(of, "node " + std::to_string(node) + " does not exist"));
        for (const CsrEdge& c : list) {
          if (c.edge == kDiskNone) continue;
          const DiskEdgeRecord* rec = g.live_record(c.edge);
          const bool ok = rec && (outgoing ? rec->source == node && rec->target == c.peer
                                           : rec->target == node && rec->source == c.peer);
          if (!ok)
            return unexpected(named_error(of, "connection " + std::to_string(c.edge) + " does not match its record"));
        }
      }
    }
    g.overflow_out = Cow<OverflowMap>(std::move(out_map));
    g.overflow_in = Cow<OverflowMap>(std::move(in_map));
  }
  load_timer_report("dg.overflow_edges", t);

  t = load_timer_start();
  // A damaged manifest counts as absent; the graph then saves in full.
  auto summaries = read_manifest(dir);
  load_timer_report("dg.segment_manifest", t);

  g.sealed_nodes_bound = meta->sealed_nodes_bound;
  if (g.sealed_nodes_bound == 0 && summaries && !summaries->empty())
    g.sealed_nodes_bound = static_cast<uint32_t>(g.node_count);
  if (!segs.empty()) {
    // Everything loaded is what the segments hold.
    g.sealed_nodes_bound = static_cast<uint32_t>(n_slots);
    g.saved.dir_fd = open_tree(dir);
    g.saved.dir = dir;
    for (const auto& [_, seg] : segs) g.saved.segment_names.push_back(seg.filename().string());
    if (summaries) g.saved.summaries = std::move(*summaries);
    g.saved.sealed_edges = g.next_edge_idx;
    // Overflow edges read from the file are folded in by the next save,
    // which is then a full one.
    g.saved.base_changed = !g.overflow_out->empty() || !g.overflow_in->empty();
  }
  if (segs.size() == 1) {
    // One segment mapped as it is: until changed, its arrays are its files.
    const std::string seg_name = segs.front().second.filename().string() + "/";
    auto note = [&](const auto& arr, const char* name) { g.note_same_as_file(arr, seg_name + name, arrays / name); };
    note(g.node_slots, "node_slots.bin");
    note(g.out_offsets, "out_offsets.bin");
    note(g.out_edges, "out_edges.bin");
    note(g.in_offsets, "in_offsets.bin");
    note(g.in_edges, "in_edges.bin");
    note(g.edge_endpoints, "edge_endpoints.bin");
    if (g.conn_type_index_current) {
      note(g.conn_type_index_types, "conn_type_index_types.bin");
      note(g.conn_type_index_offsets, "conn_type_index_offsets.bin");
      note(g.conn_type_index_sources, "conn_type_index_sources.bin");
    }
    if (g.peer_counts_current) {
      note(g.peer_count_types, "peer_count_types.bin");
      note(g.peer_count_offsets, "peer_count_offsets.bin");
      note(g.peer_count_entries, "peer_count_entries.bin");
    }
    if (props_mapped && g.edge_properties->in_columns())
      g.saved.same_as_file.insert_or_assign(static_cast<const void*>(g.edge_properties.operator->()),
                                            SavedTree::FileOfArray{seg_name + "edge_prop_columns.bin", columns_file});
    else if (props_mapped)
      g.saved.same_as_file.insert_or_assign(static_cast<const void*>(g.edge_properties.operator->()),
                                            SavedTree::FileOfArray{seg_name + "edge_prop_offsets.bin", offsets_file});
  }
  if (segs.size() > 1) {
    // The joined arrays get their indexes built here, in a scratch
    // directory of this graph (the saved directory is only read).
    g.csr_dir_borrowed = true;
    g.rebuild_sidecars(false);
  }
  g.arenas->nodes.reserve(1024);
  g.arenas->edges.reserve(1024);
  // The directory belongs to its save: changes go to memory or to a scratch
  // directory, never back into it.
  if (g.csr_dir == arrays) g.csr_dir_borrowed = true;
  g.modified = false;
  out.cache = std::move(cache.dir);
  return out;
}

}  // namespace ombrix
