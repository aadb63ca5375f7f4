#include "graph/io/unified_columns.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <span>

#include "absl/container/flat_hash_set.h"
#include "common/bytes.h"
#include "graph/io/graph_file.h"
#include "graph/storage/column_store.h"
#include "graph/storage/typed_column.h"

namespace ombrix {

namespace {

using Bytes = std::vector<uint8_t>;

template <class T>
std::span<const uint8_t> bytes_of(std::span<const T> a) {
  return {reinterpret_cast<const uint8_t*>(a.data()), a.size_bytes()};
}

// The regions of the segment in file order: parts of the stores used as
// they are where they already have the stored form, buffers made here
// otherwise. A type that turns out not to fit is taken back with rewind().
class Segment {
 public:
  struct Mark {
    size_t pieces = 0, owned = 0;
    uint64_t at = 0;
  };

  RegionMeta add(std::span<const uint8_t> bytes) {
    RegionMeta r{at_, bytes.size()};
    if (!bytes.empty()) pieces_.push_back(bytes);
    at_ += bytes.size();
    return r;
  }
  RegionMeta add(Bytes bytes) {
    owned_.push_back(std::move(bytes));
    return add(std::span<const uint8_t>(owned_.back()));
  }
  template <class T>
  RegionMeta add_array(std::vector<T> values) {
    Bytes b(values.size() * sizeof(T));
    if (!b.empty()) std::memcpy(b.data(), values.data(), b.size());
    return add(std::move(b));
  }
  // An empty region at the current offset.
  RegionMeta here() const { return {at_, 0}; }
  uint64_t size() const { return at_; }

  Mark mark() const { return {pieces_.size(), owned_.size(), at_}; }
  void rewind(const Mark& m) {
    pieces_.resize(m.pieces);
    while (owned_.size() > m.owned) owned_.pop_back();
    at_ = m.at;
  }

  // Writes every piece in order; small pieces are gathered first so that a
  // graph of many small types is not one write call per column.
  Status write_to(fs::AtomicFile& file) const {
    constexpr size_t kGather = 1 << 20;
    Bytes buf;
    buf.reserve(kGather);
    for (const auto& p : pieces_) {
      if (p.size() < kGather / 16) {
        if (buf.size() + p.size() > kGather) {
          OB_TRY(file.write(buf.data(), buf.size()));
          buf.clear();
        }
        buf.insert(buf.end(), p.begin(), p.end());
        continue;
      }
      if (!buf.empty()) {
        OB_TRY(file.write(buf.data(), buf.size()));
        buf.clear();
      }
      OB_TRY(file.write(p.data(), p.size()));
    }
    if (!buf.empty()) OB_TRY(file.write(buf.data(), buf.size()));
    return {};
  }

 private:
  std::vector<std::span<const uint8_t>> pieces_;
  std::deque<Bytes> owned_;  // stable addresses for the pieces that point into them
  uint64_t at_ = 0;
};

// One written column: nothing (every row null), a fixed-width column or a
// text column.
struct Encoded {
  enum class Form : uint8_t { Skip, Fixed, Text } form = Form::Skip;
  ColType type = ColType::String;
  RegionMeta data, offsets, nulls;
};

// ---- columns given as values ----------------------------------------------------------

// The stored type every non-null value shares: none when two kinds meet or a
// value has a kind no column stores; String with `all_null` when there is
// no value at all.
std::optional<ColType> common_type(std::span<const Value> values, bool& all_null) {
  std::optional<ColType> t;
  all_null = true;
  for (const Value& v : values) {
    ColType k;
    switch (v.tag()) {
      case ValueTag::Null: continue;
      case ValueTag::UniqueId: k = ColType::UniqueId; break;
      case ValueTag::Int64: k = ColType::Int64; break;
      case ValueTag::Float64: k = ColType::Float64; break;
      case ValueTag::String: k = ColType::String; break;
      case ValueTag::Boolean: k = ColType::Bool; break;
      case ValueTag::DateTime: k = ColType::Date; break;
      default: return std::nullopt;
    }
    if (t && *t != k) return std::nullopt;
    t = k;
    all_null = false;
  }
  return t.value_or(ColType::String);
}

template <class T, class Get>
Encoded fixed_from_values(Segment& seg, ColType type, std::span<const Value> values, uint64_t n, Get get) {
  std::vector<T> out(n, T{});
  Bytes nulls(n, 1);
  for (size_t r = 0; r < values.size() && r < n; ++r) {
    if (values[r].is_null()) continue;
    out[r] = get(values[r]);
    nulls[r] = 0;
  }
  Encoded e;
  e.form = Encoded::Form::Fixed;
  e.type = type;
  e.data = seg.add_array(std::move(out));
  e.nulls = seg.add(std::move(nulls));
  return e;
}

// Rows beyond `values` are null. None when the values do not share a kind.
std::optional<Encoded> encode_values(Segment& seg, std::span<const Value> values, uint64_t n) {
  bool all_null = false;
  auto type = common_type(values, all_null);
  if (!type) return std::nullopt;
  if (all_null) return Encoded{};
  switch (*type) {
    case ColType::Int64:
      return fixed_from_values<int64_t>(seg, *type, values, n, [](const Value& v) { return v.as_int64(); });
    case ColType::Float64:
      return fixed_from_values<double>(seg, *type, values, n, [](const Value& v) { return v.as_float64(); });
    case ColType::UniqueId:
      return fixed_from_values<uint32_t>(seg, *type, values, n, [](const Value& v) { return v.as_unique_id(); });
    case ColType::Bool:
      return fixed_from_values<uint8_t>(seg, *type, values, n,
                                        [](const Value& v) { return uint8_t(v.as_boolean() ? 1 : 0); });
    case ColType::Date:
      return fixed_from_values<int32_t>(seg, *type, values, n,
                                        [](const Value& v) { return day_number_of(v.as_date()); });
    case ColType::String: break;
  }
  Bytes data;
  std::vector<uint64_t> ends(n, 0);
  Bytes nulls(n, 1);
  for (size_t r = 0; r < n; ++r) {
    if (r < values.size()) {
      if (const std::string* s = values[r].if_string()) {
        data.insert(data.end(), s->begin(), s->end());
        nulls[r] = 0;
      }
    }
    ends[r] = data.size();
  }
  Encoded e;
  e.form = Encoded::Form::Text;
  e.data = seg.add(std::move(data));
  e.offsets = seg.add_array(std::move(ends));
  e.nulls = seg.add(std::move(nulls));
  return e;
}

// ---- columns given as typed columns ----------------------------------------------------

std::vector<Value> values_of(const TypedColumn& c, uint64_t n) {
  std::vector<Value> out(n);
  for (uint64_t r = 0; r < n && r < c.len(); ++r)
    if (auto v = c.get(uint32_t(r))) out[r] = std::move(*v);
  return out;
}

template <class T>
Encoded encode_fixed(Segment& seg, ColType type, const TypedColumn::Fixed<T>& c, uint64_t n) {
  auto values = c.values.as_slice();
  auto flags = c.null_flags.as_slice();
  Encoded e;
  e.form = Encoded::Form::Fixed;
  e.type = type;
  if (values.size() == n && flags.size() == n) {
    e.data = seg.add(bytes_of(values));
    e.nulls = seg.add(flags);
    return e;
  }
  // A column shorter than the store (rows added without this key): the
  // missing rows are null.
  const size_t have = std::min<size_t>({values.size(), flags.size(), size_t(n)});
  std::vector<T> v(n, T{});
  Bytes f(n, 1);
  std::copy_n(values.begin(), have, v.begin());
  std::copy_n(flags.begin(), have, f.begin());
  e.data = seg.add_array(std::move(v));
  e.nulls = seg.add(std::move(f));
  return e;
}

// A text column keeps its offsets with a leading 0; the segment holds one
// end offset per row. Offsets that do not describe the data are rebuilt from
// the rows.
std::optional<Encoded> encode_text(Segment& seg, const TypedColumn& col, uint64_t n) {
  const auto& c = std::get<TypedColumn::StrCol>(col.storage());
  auto offs = c.offsets.as_slice();
  auto data = c.data.as_slice();
  auto flags = c.null_flags.as_slice();
  const size_t rows = std::min<size_t>(flags.size(), offs.empty() ? 0 : offs.size() - 1);
  bool sound = !offs.empty() && offs[0] == 0 && offs[rows] <= data.size();
  for (size_t i = 1; sound && i <= rows; ++i) sound = offs[i] >= offs[i - 1];
  if (!sound) return encode_values(seg, values_of(col, n), n);
  Encoded e;
  e.form = Encoded::Form::Text;
  e.data = seg.add(data.first(size_t(offs[rows])));
  if (rows == n && flags.size() == n) {
    e.offsets = seg.add(bytes_of(offs.subspan(1, n)));
    e.nulls = seg.add(flags);
    return e;
  }
  std::vector<uint64_t> ends(n, offs[rows]);
  Bytes f(n, 1);
  const size_t have = std::min<size_t>(rows, n);
  std::copy_n(offs.begin() + 1, have, ends.begin());
  std::copy_n(flags.begin(), have, f.begin());
  e.offsets = seg.add_array(std::move(ends));
  e.nulls = seg.add(std::move(f));
  return e;
}

std::optional<Encoded> encode_column(Segment& seg, const TypedColumn& col, uint64_t n) {
  switch (col.kind()) {
    case ColumnKind::Int64:
      return encode_fixed(seg, ColType::Int64, std::get<TypedColumn::Int64Col>(col.storage()), n);
    case ColumnKind::Float64:
      return encode_fixed(seg, ColType::Float64, std::get<TypedColumn::Float64Col>(col.storage()), n);
    case ColumnKind::UniqueId:
      return encode_fixed(seg, ColType::UniqueId, std::get<TypedColumn::UniqueIdCol>(col.storage()), n);
    case ColumnKind::Bool:
      return encode_fixed(seg, ColType::Bool, std::get<TypedColumn::BoolCol>(col.storage()), n);
    case ColumnKind::Date:
      return encode_fixed(seg, ColType::Date, std::get<TypedColumn::DateCol>(col.storage()), n);
    case ColumnKind::Str: return encode_text(seg, col, n);
    case ColumnKind::Mixed: {
      const auto& list = std::get<TypedColumn::MixedCol>(col.storage()).list;
      return encode_values(seg, std::span<const Value>(list.data(), std::min<size_t>(list.size(), n)), n);
    }
  }
  return std::nullopt;
}

// ---- one type ----------------------------------------------------------------------------

// What a store's reads show, gathered per column: for stores over a mapped
// base or with removed cells, whose own parts are not the whole picture.
struct MergedView {
  std::vector<InternedKey> keys;
  std::vector<std::vector<Value>> columns;
  std::vector<Value> ids, titles;
  std::vector<uint64_t> overflow_offsets{0};
  Bytes overflow_data;
  bool any_overflow = false;
};

MergedView merged_view(const ColumnStore& store) {
  MergedView m;
  const uint32_t n = store.row_count();
  m.keys = store.layout()->keys();
  absl::flat_hash_set<InternedKey> seen(m.keys.begin(), m.keys.end());
  if (const auto& base = store.mapped()) {
    std::vector<InternedKey> extra;
    for (const auto& [key, _] : base->col_map())
      if (!seen.contains(key)) extra.push_back(key);
    std::sort(extra.begin(), extra.end());  // the base map has no order of its own
    m.keys.insert(m.keys.end(), extra.begin(), extra.end());
  }
  absl::flat_hash_map<InternedKey, size_t> index;
  for (size_t i = 0; i < m.keys.size(); ++i) index.emplace(m.keys[i], i);
  m.columns.assign(m.keys.size(), std::vector<Value>(n));
  m.ids.resize(n);
  m.titles.resize(n);
  OverflowRecordBuilder b;
  for (uint32_t row = 0; row < n; ++row) {
    seen.clear();
    if (!store.is_deleted(row)) {
      for (auto& [key, value] : store.row_properties(row)) {
        if (!seen.insert(key).second) continue;  // the first one is the visible one
        if (auto it = index.find(key); it != index.end()) m.columns[it->second][row] = std::move(value);
        else (void)b.add_value(key, value);
      }
    }
    if (!b.empty()) {
      const auto& rec = b.finish();
      m.overflow_data.insert(m.overflow_data.end(), rec.begin(), rec.end());
      m.any_overflow = true;
      b.clear();
    }
    m.overflow_offsets.push_back(m.overflow_data.size());
    if (auto v = store.get_id(row)) m.ids[row] = std::move(*v);
    if (auto v = store.get_title(row)) m.titles[row] = std::move(*v);
  }
  return m;
}

// A store that still is exactly the part of a segment it was opened over.
const MappedColumnStore* pure_base(const ColumnStore& store) {
  const auto& base = store.mapped();
  if (!base || !store.columns().empty() || store.has_removals() || store.id_column() || store.title_column() ||
      store.has_overflow() || store.row_count() != base->row_count())
    return nullptr;
  return base.get();
}

// Copies every region of an unchanged store's record to the segment.
ColumnTypeMeta copy_base(Segment& seg, const MappedColumnStore& base) {
  const ColumnTypeMeta& src = base.source_meta();
  const ColumnBlob& blob = *base.blob();
  ColumnTypeMeta m = src;
  auto move = [&](RegionMeta& r) { r = r.len == 0 ? RegionMeta{} : seg.add(blob.region(r)); };
  if (src.id_is_string) {
    move(m.id_data);
    move(m.id_str_data);
    move(m.id_str_offsets);
    move(m.id_nulls);
  } else {
    move(m.id_data);
    move(m.id_nulls);
    move(m.id_str_data);
    move(m.id_str_offsets);
  }
  if (src.title_nulls.len == 0) {
    m.title_data = m.title_offsets = m.title_nulls = seg.here();
  } else {
    move(m.title_data);
    move(m.title_offsets);
    move(m.title_nulls);
  }
  for (auto& c : m.fixed_cols) {
    move(c.data);
    move(c.nulls);
  }
  for (auto& c : m.str_cols) {
    move(c.data);
    move(c.offsets);
    move(c.nulls);
  }
  move(m.overflow_offsets);
  move(m.overflow_data);
  return m;
}

// The id regions; false when the ids are not all integers or all texts.
bool put_ids(ColumnTypeMeta& m, const std::optional<Encoded>& e) {
  if (!e) return false;
  if (e->form == Encoded::Form::Skip) return true;
  if (e->form == Encoded::Form::Text) {
    m.id_is_string = true;
    m.id_str_data = e->data;
    m.id_str_offsets = e->offsets;
    m.id_nulls = e->nulls;
    return true;
  }
  if (e->type != ColType::Int64 && e->type != ColType::UniqueId) return false;
  m.id_data = e->data;
  m.id_nulls = e->nulls;
  return true;
}

bool put_property(ColumnTypeMeta& m, InternedKey key, const std::optional<Encoded>& e);

// The title regions; titles of a fixed-width kind (integer ids standing in
// for titles) become the column under kTitleColumnKey. False when the
// titles are of more than one kind.
bool put_titles(Segment& seg, ColumnTypeMeta& m, const std::optional<Encoded>& e) {
  if (!e) return false;
  if (e->form != Encoded::Form::Text) {
    m.title_data = m.title_offsets = m.title_nulls = seg.here();
    return put_property(m, kTitleColumnKey, e);
  }
  m.title_data = e->data;
  m.title_offsets = e->offsets;
  m.title_nulls = e->nulls;
  return true;
}

bool put_property(ColumnTypeMeta& m, InternedKey key, const std::optional<Encoded>& e) {
  if (!e) return false;
  switch (e->form) {
    case Encoded::Form::Skip: break;
    case Encoded::Form::Fixed:
      m.col_map.push_back(ColMapEntry{key, std::string(col_type_name(e->type)), m.fixed_cols.size()});
      m.fixed_cols.push_back(FixedColMeta{std::string(col_type_name(e->type)), e->data, e->nulls});
      break;
    case Encoded::Form::Text:
      m.col_map.push_back(ColMapEntry{key, "string", m.str_cols.size()});
      m.str_cols.push_back(StrColMeta{e->data, e->offsets, e->nulls});
      break;
  }
  return true;
}

void put_overflow(Segment& seg, ColumnTypeMeta& m, std::vector<uint64_t> offsets, std::span<const uint8_t> data) {
  m.overflow_offsets = seg.add_array(std::move(offsets));
  m.overflow_data = seg.add(data);
  m.has_overflow = true;
}

// Lays out one store; none (and nothing laid out) when it cannot be written.
std::optional<ColumnTypeMeta> lay_out(Segment& seg, const std::string& type, const ColumnStore& store) {
  const Segment::Mark mark = seg.mark();
  ColumnTypeMeta m;
  if (const MappedColumnStore* base = pure_base(store)) {
    m = copy_base(seg, *base);
    m.type_name = type;
    return m;
  }
  m.type_name = type;
  m.row_count = store.row_count();
  const uint64_t n = m.row_count;
  bool ok = true;
  if (store.mapped() || store.has_removals()) {
    MergedView v = merged_view(store);
    ok = put_ids(m, encode_values(seg, v.ids, n)) && put_titles(seg, m, encode_values(seg, v.titles, n));
    for (size_t i = 0; ok && i < v.keys.size(); ++i) {
      ok = put_property(m, v.keys[i], encode_values(seg, v.columns[i], n));
      std::vector<Value>().swap(v.columns[i]);
    }
    if (ok && v.any_overflow) {
      m.overflow_offsets = seg.add_array(std::move(v.overflow_offsets));
      m.overflow_data = seg.add(std::move(v.overflow_data));
      m.has_overflow = true;
    }
  } else {
    ok = put_ids(m, store.id_column() ? encode_column(seg, *store.id_column(), n) : Encoded{});
    if (ok) ok = put_titles(seg, m, store.title_column() ? encode_column(seg, *store.title_column(), n) : Encoded{});
    const auto& keys = store.layout()->keys();
    for (size_t i = 0; ok && i < keys.size() && i < store.columns().size(); ++i)
      ok = put_property(m, keys[i], encode_column(seg, store.columns()[i], n));
    if (ok && store.has_overflow()) {
      // Exactly row_count + 1 offsets, never decreasing, inside the data.
      auto offs = store.overflow_offsets()->as_slice();
      auto data = store.overflow_data()->as_slice();
      std::vector<uint64_t> fitted(n + 1, 0);
      uint64_t last = 0;
      for (size_t i = 0; i < fitted.size(); ++i) {
        if (i < offs.size()) last = std::clamp<uint64_t>(offs[i], last, data.size());
        fitted[i] = last;
      }
      put_overflow(seg, m, std::move(fitted), data.first(size_t(last)));
    }
  }
  if (!ok) {
    seg.rewind(mark);
    return std::nullopt;
  }
  return m;
}

// ---- linking an unchanged segment -------------------------------------------------------

struct TreeSegment {
  struct stat data {};
  std::vector<ColumnTypeMeta> metas;
};

// The segment of the tree open at `tree_fd`, read through that descriptor.
std::optional<TreeSegment> read_tree_segment(int tree_fd, const fs::Path& segment) {
  if (tree_fd < 0) return std::nullopt;
  TreeSegment t;
  const std::string data = (segment / kColumnsFile).string(), meta = (segment / kColumnsMetaFile).string();
  if (::fstatat(tree_fd, data.c_str(), &t.data, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(t.data.st_mode))
    return std::nullopt;
  const int fd = ::openat(tree_fd, meta.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  fs::UniqueFd in(fd);
  auto size = fs::file_size(in.get());
  if (!size || *size > (uint64_t(64) << 20)) return std::nullopt;
  std::string text(size_t(*size), '\0');
  if (!text.empty() && !fs::read_exact_at(in.get(), text.data(), text.size(), 0)) return std::nullopt;
  auto metas = ColumnTypeMeta::read_json_list(text);
  if (!metas) return std::nullopt;
  t.metas = std::move(*metas);
  return t;
}

// Links the tree's two files into `seg`; false when a link fails (the
// caller then writes them).
bool link_tree_segment(int tree_fd, const fs::Path& segment, const fs::Path& seg) {
  for (const char* name : {kColumnsFile, kColumnsMetaFile}) {
    const fs::Path to = seg / name;
    const std::string from = (segment / name).string();
    struct stat a {}, b {};
    // An appended save has linked the tree's segment directory already.
    if (::fstatat(tree_fd, from.c_str(), &a, AT_SYMLINK_NOFOLLOW) == 0 && ::lstat(to.c_str(), &b) == 0 &&
        a.st_dev == b.st_dev && a.st_ino == b.st_ino)
      continue;
    (void)fs::remove_file(to);
    if (::linkat(tree_fd, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return false;
  }
  return true;
}

}  // namespace

Result<UnifiedColumns> write_unified_columns(const fs::Path& dir,
                                             const absl::flat_hash_map<std::string, SharedStoreCell>& stores,
                                             int tree_fd, const std::string& segment,
                                             const std::string& tree_segment) {
  const fs::Path seg_dir = dir / segment;
  OB_TRY(fs::make_directories(seg_dir));
  // Loaders prefer the binary description; one left from another writer
  // would describe a file that is no longer there.
  OB_TRY(fs::remove_file(seg_dir / kColumnsMetaBinFile));

  std::vector<std::string> types;
  types.reserve(stores.size());
  for (const auto& [type, cell] : stores)
    if (cell) types.push_back(type);
  std::sort(types.begin(), types.end());

  UnifiedColumns out;
  Segment seg;
  // Whether every written store is still its part of one mapped segment.
  const ColumnBlob* only_blob = nullptr;
  bool all_pure = true;
  std::vector<const ColumnTypeMeta*> sources;
  for (const std::string& type : types) {
    const ColumnStore& store = stores.at(type)->store.get();
    auto meta = lay_out(seg, type, store);
    if (!meta) {
      out.left_out.push_back(type);
      continue;
    }
    const MappedColumnStore* base = pure_base(store);
    if (!base || (only_blob && only_blob != base->blob().get())) all_pure = false;
    if (base) {
      only_blob = base->blob().get();
      sources.push_back(&base->source_meta());
    }
    out.written.push_back(type);
    out.metas.push_back(std::move(*meta));
  }

  if (seg.size() == 0) {
    (void)fs::remove_file(seg_dir / kColumnsFile);
    (void)fs::remove_file(seg_dir / kColumnsMetaFile);
    return out;
  }

  if (all_pure && only_blob) {
    if (auto tree = read_tree_segment(tree_fd, tree_segment);
        tree && only_blob->same_file(uint64_t(tree->data.st_dev), uint64_t(tree->data.st_ino)) &&
        tree->metas.size() == sources.size() &&
        std::equal(sources.begin(), sources.end(), tree->metas.begin(),
                   [](const ColumnTypeMeta* a, const ColumnTypeMeta& b) { return *a == b; }) &&
        link_tree_segment(tree_fd, tree_segment, seg_dir)) {
      out.metas = std::move(tree->metas);
      out.linked = true;
      return out;
    }
  }

  {
    OB_ASSIGN_OR_RETURN(auto file, fs::AtomicFile::create(seg_dir / kColumnsFile));
    OB_TRY(seg.write_to(file));
    OB_TRY(file.commit(true));
  }
  const std::string json = ColumnTypeMeta::write_json_pretty(out.metas);
  OB_TRY(fs::write_file_atomic(seg_dir / kColumnsMetaFile, json));
  return out;
}

// ---- reading ---------------------------------------------------------------------------------

namespace {

bool path_exists(const fs::Path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The first of the segment's and the top level's file of that name.
fs::Path pick(const fs::Path& dir, const std::string& segment, const char* name) {
  const fs::Path in_seg = dir / segment / name;
  return path_exists(in_seg) ? in_seg : dir / name;
}

std::string name_in(const fs::Path& p, const fs::Path& dir) { return p.lexically_relative(dir).string(); }

}  // namespace

Expected<std::vector<std::pair<std::string, MappedColumnStore>>, std::string> read_unified_columns(
    const fs::Path& dir, const std::string& segment) {
  std::vector<std::pair<std::string, MappedColumnStore>> out;
  const fs::Path data = pick(dir, segment, kColumnsFile), bin = pick(dir, segment, kColumnsMetaBinFile),
                 json = pick(dir, segment, kColumnsMetaFile);
  const bool have_bin = path_exists(bin);
  if (!path_exists(data) || (!have_bin && !path_exists(json))) return out;
  const std::string data_name = name_in(data, dir);

  auto blob = ColumnBlob::map_file(data.string());
  if (!blob) return unexpected(data_name + ": " + fs::error_text(blob.error()));

  std::vector<ColumnTypeMeta> metas;
  if (have_bin) {
    const std::string name = name_in(bin, dir);
    auto raw = fs::read_file(bin);
    if (!raw) return unexpected(name + ": " + fs::error_text(raw.error()));
    auto bytes = zstd_decompress_to_vec(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw->data()), raw->size()));
    if (!bytes) return unexpected(name + ": " + bytes.error());
    auto list = ColumnTypeMeta::read_binrec_list(*bytes);
    if (!list) return unexpected(name + ": " + list.error().message());
    metas = std::move(*list);
  } else {
    const std::string name = name_in(json, dir);
    auto text = fs::read_file(json);
    if (!text) return unexpected(name + ": " + fs::error_text(text.error()));
    auto list = ColumnTypeMeta::read_json_list(*text);
    if (!list) return unexpected(name + ": " + list.error());
    metas = std::move(*list);
  }

  out.reserve(metas.size());
  for (const ColumnTypeMeta& m : metas) {
    auto store = MappedColumnStore::from_type_meta(m, *blob);
    if (!store) return unexpected(data_name + ": " + fs::error_text(store.error()));
    // A later record of a type replaces an earlier one.
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == m.type_name; });
    if (same != out.end()) same->second = std::move(*store);
    else out.emplace_back(m.type_name, std::move(*store));
  }
  return out;
}

}  // namespace ombrix
