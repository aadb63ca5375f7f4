/*
 * Turns per-type statistics and the property log into one mapped column file, then points the
 * graph's nodes at rows in it. Sizes come first: the counts gathered by add and merge let
 * plan_type reserve byte regions before a value is written. The log is then read once, its records
 * are buffered per type, and append_row gives a record the next row of its type. Text offsets are
 * completed after the last row, and overflow bags are placed behind the planned regions. The
 * finished file is mapped again for the column stores, so statistics and log must describe the
 * same load.
 */
#include "graph/io/ntriples/column_builder.h"

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <tbb/parallel_for.h>

#include "common/text.h"
#include "graph/dir_graph.h"
#include "graph/io/graph_file.h"
#include "graph/io/ntriples/property_log.h"
#include "graph/io/ntriples/progress.h"
#include "graph/storage/column_store.h"
#include "graph/storage/disk/graph.h"
#include "graph/storage/mapped/mmap_vec.h"

namespace ombrix::ntriples {

// Null and Point have no dense column type of their own and fall to String. A String column does
// not hold a Point, so add marks such a property as a mismatch and its points go to the bags.
ColType col_type_of(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId: return ColType::UniqueId;
    case ValueTag::Int64: return ColType::Int64;
    case ValueTag::Float64: return ColType::Float64;
    case ValueTag::Boolean: return ColType::Bool;
    case ValueTag::DateTime: return ColType::Date;
    default: return ColType::String;
  }
}

namespace {

// Whether a dense column of type `t` stores `v` (an Int64 in a Float64
// column is stored converted).
bool column_holds(ColType t, const Value& v) {
  switch (t) {
    case ColType::Int64: return v.is(ValueTag::Int64);
    case ColType::Float64: return v.is(ValueTag::Float64) || v.is(ValueTag::Int64);
    case ColType::UniqueId: return v.is(ValueTag::UniqueId);
    case ColType::Bool: return v.is(ValueTag::Boolean);
    case ColType::Date: return v.is(ValueTag::DateTime);
    case ColType::String: return v.is(ValueTag::String);
  }
  return false;
}

}  // namespace

// The first non-null value of a property fixes its column type; later ones can only widen Int64 to
// Float64. The values 3, 2.5 and "x" end as Float64 with count 3 and mismatch set, since the text
// does not fit.
void TypeColumnStats::add(const Value& id, const Value& title, const std::vector<std::pair<InternedKey, Value>>& props) {
  ++count;
  if (id.is(ValueTag::String)) {
    id_is_string = true;
    id_bytes += id.as_string().size();
  }
  if (title.is(ValueTag::String)) title_bytes += title.as_string().size();
  for (const auto& [k, v] : props) {
    if (v.is_null()) continue;
    auto [it, fresh] = properties.try_emplace(k);
    PropertyColumnStats& p = it->second;
    if (fresh) p.col_type = col_type_of(v);
    ++p.count;
    // Widening has to come before the check below, or the first Float64 after integers would count
    // as a mismatch.
    if (p.col_type == ColType::Int64 && v.is(ValueTag::Float64)) p.col_type = ColType::Float64;
    // A string that misses its column adds nothing to str_bytes, because that sum becomes the size
    // of the column's text region.
    if (!column_holds(p.col_type, v)) p.mismatch = true;
    else if (v.is(ValueTag::String)) p.str_bytes += v.as_string().size();
  }
}

void TypeColumnStats::merge(const TypeColumnStats& o) {
  count += o.count;
  id_is_string = id_is_string || o.id_is_string;
  id_bytes += o.id_bytes;
  title_bytes += o.title_bytes;
  for (const auto& [k, p] : o.properties) {
    // A property seen only in `o` is copied whole, counts included, so it must not be added again
    // below.
    auto [it, fresh] = properties.try_emplace(k, p);
    if (fresh) continue;
    PropertyColumnStats& q = it->second;
    q.count += p.count;
    if (q.col_type == ColType::Int64 && p.col_type == ColType::Float64) q.col_type = ColType::Float64;
    // After the widening above, this also accepts Float64 here with Int64 there, as a Float64
    // column stores integers converted.
    if (q.col_type == p.col_type || (q.col_type == ColType::Float64 && p.col_type == ColType::Int64)) {
      q.str_bytes += p.str_bytes;
      q.mismatch = q.mismatch || p.mismatch;
    } else {
      q.mismatch = true;  // the other type's values go to the bags
    }
  }
}

namespace {

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
uint64_t align8(uint64_t x) { return (x + 7) & ~uint64_t{7}; }

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A debug line of this phase: "[time]   Phase 1b: " + the formatted text.
template <class... A>
void debug_line(bool on, const char* f, A... a) {
  if (!on) return;
  char buf[512];
  // A text longer than 511 characters is cut here, so a long type name cannot overrun buf.
  std::snprintf(buf, sizeof buf, f, a...);
  log_line(std::string("   Phase 1b: ") + buf + "\n");
}
constexpr double kGB = 1073741824.0, kMB = 1048576.0;

// Plan and write state of one type. plan_type settles the regions and columns; next_row, the
// running ends and the bag buffers advance with append_row and have no lock, so only one thread at
// a time may write a type.
struct Layout {
  std::string name;
  ColumnTypeMeta meta;
  uint32_t n = 0;
  struct Col {
    ColType type;
    bool is_str;
    // Position in meta.str_cols when is_str is set, otherwise in meta.fixed_cols.
    uint32_t idx;
  };
  absl::flat_hash_map<InternedKey, Col> cols;
  // Properties below the dense limit; a key is either here or in cols, not in both.
  absl::flat_hash_set<InternedKey> sparse;
  bool bags = false;
  uint32_t next_row = 0;
  uint64_t title_end = 0, id_end = 0;
  std::vector<uint64_t> str_end;
  // Start of each row's bag within bag_bytes; a closing end is added after the last row.
  std::vector<uint64_t> ov_offsets;
  std::string bag_bytes;
};

// Hands out consecutive regions, each starting at a multiple of 8. After an end of 13, a request
// for 4 bytes gets offset 16 and moves the end to 20. One planner serves all types, which keeps
// their regions apart.
struct Planner {
  uint64_t end = 0;
  RegionMeta take(uint64_t len) {
    RegionMeta r{align8(end), len};
    end = r.offset + len;
    return r;
  }
};

Layout plan_type(const std::string& name, const TypeColumnStats& st, Planner& pl) {
  Layout L;
  L.name = name;
  L.n = st.count;
  uint64_t n = st.count;
  ColumnTypeMeta& m = L.meta;
  m.type_name = name;
  m.row_count = st.count;
  m.id_is_string = st.id_is_string;
  // Unique ids take a fixed 4 bytes per row, string ids a text region and an 8-byte end offset per
  // row. A type has one form or the other, and append_row leaves ids of the other kind null.
  if (!st.id_is_string) m.id_data = pl.take(n * 4);
  m.id_nulls = pl.take(n);
  if (st.id_is_string) {
    m.id_str_data = pl.take(st.id_bytes);
    m.id_str_offsets = pl.take(n * 8);
  }
  m.title_data = pl.take(st.title_bytes);
  m.title_offsets = pl.take(n * 8);
  m.title_nulls = pl.take(n);
  for (const auto& [key, p] : st.properties) {
    // With 1000 nodes, 50 values make a property dense and 49 leave it sparse. The n > 0 test
    // avoids a division by zero for an empty type.
    bool dense = n > 0 && double(p.count) / double(n) >= 0.05;
    if (!dense) {
      L.sparse.insert(key);
      continue;
    }
    // A dense column with misfits still needs bags, since those values are stored there.
    if (p.mismatch) L.bags = true;
    if (p.col_type == ColType::String) {
      StrColMeta c;
      c.data = pl.take(p.str_bytes);
      c.offsets = pl.take(n * 8);
      c.nulls = pl.take(n);
      // The index is read before the push, so it is the position the column is about to get. The
      // writer uses it through cols, and col_map carries the same number into the metadata.
      L.cols[key] = {ColType::String, true, uint32_t(m.str_cols.size())};
      m.col_map.push_back({key, std::string(col_type_name(ColType::String)), m.str_cols.size()});
      m.str_cols.push_back(c);
    } else {
      FixedColMeta c;
      c.col_type_str = std::string(col_type_name(p.col_type));
      c.data = pl.take(n * col_type_width(p.col_type));
      c.nulls = pl.take(n);
      L.cols[key] = {p.col_type, false, uint32_t(m.fixed_cols.size())};
      m.col_map.push_back({key, c.col_type_str, m.fixed_cols.size()});
      m.fixed_cols.push_back(c);
    }
  }
  if (!L.sparse.empty()) L.bags = true;
  L.str_end.assign(m.str_cols.size(), 0);
  return L;
}

template <class T>
void store_le(uint8_t* base, uint64_t off, T v) {
  std::memcpy(base + off, &v, sizeof(T));
}

// An entry is the 8-byte key, a tag byte and a payload. An Int64 takes 8 + 1 + 8 = 17 bytes; the
// text "abc" takes 8 + 1 + 4 + 3 = 16, with its length in front. Changing a tag or width changes
// the file format.
void add_bag_entry(std::string& bag, InternedKey key, const Value& v) {
  char k[8];
  std::memcpy(k, &key, 8);
  bag.append(k, 8);
  auto put = [&](auto x) {
    char b[sizeof(x)];
    std::memcpy(b, &x, sizeof(x));
    bag.append(b, sizeof(x));
  };
  auto text = [&](std::string_view s) {
    bag.push_back(6);
    put(static_cast<uint32_t>(s.size()));
    bag.append(s);
  };
  switch (v.tag()) {
    case ValueTag::Int64: bag.push_back(1); put(v.as_int64()); break;
    case ValueTag::Float64: bag.push_back(2); put(v.as_float64()); break;
    case ValueTag::UniqueId: bag.push_back(3); put(v.as_unique_id()); break;
    case ValueTag::Boolean: bag.push_back(4); bag.push_back(v.as_boolean() ? 1 : 0); break;
    case ValueTag::DateTime: bag.push_back(5); put(static_cast<int32_t>(v.as_date().days_since_epoch())); break;
    case ValueTag::String: text(v.as_string()); break;
    // A point becomes the text "lat,lon" under the string tag, so the bag does not tell it from a
    // string.
    case ValueTag::Point:
      text(format_float_plain(v.as_point().lat) + "," + format_float_plain(v.as_point().lon));
      break;
    default: bag.push_back(0); break;
  }
}

// Copies a text into its data region when it ends inside it; the running
// end advances in any case.
void put_text(uint8_t* base, const RegionMeta& data, uint64_t& end, std::string_view s) {
  if (end + s.size() <= data.len) std::memcpy(base + data.offset + end, s.data(), s.size());
  end += s.size();
}

// Writes one record into the next row of its type and notes the (node, row) pair. Null flags begin
// at 0xFF and are cleared only where a value is written, so a missing or unsuitable id or title
// stays null without further work.
void append_row(Layout& L, uint8_t* base, const PropertyLogRecord& r, std::vector<std::pair<uint32_t, uint32_t>>& links) {
  uint32_t row = L.next_row++;
  if (row >= L.n) return;  // more records than counted: nothing to write into
  links.emplace_back(r.node, row);
  ColumnTypeMeta& m = L.meta;
  if (m.id_is_string && r.id.is(ValueTag::String)) {
    put_text(base, m.id_str_data, L.id_end, r.id.as_string());
    // The end of the text is stored, not its start: a row's text begins where the previous row's
    // ends. Rows without text keep 0 until fix_offsets fills them.
    store_le<uint64_t>(base, m.id_str_offsets.offset + uint64_t(row) * 8, L.id_end);
    base[m.id_nulls.offset + row] = 0;
  } else if (!m.id_is_string && r.id.is(ValueTag::UniqueId)) {
    store_le<uint32_t>(base, m.id_data.offset + uint64_t(row) * 4, r.id.as_unique_id());
    base[m.id_nulls.offset + row] = 0;
  }
  if (r.title.is(ValueTag::String)) {
    put_text(base, m.title_data, L.title_end, r.title.as_string());
    store_le<uint64_t>(base, m.title_offsets.offset + uint64_t(row) * 8, L.title_end);
    base[m.title_nulls.offset + row] = 0;
  }
  std::string bag;
  uint16_t entries = 0;
  if (L.bags) {
    // Bags are found by row number, so a row without entries gets one too. The two zero bytes hold
    // the place of the entry count.
    L.ov_offsets.push_back(L.bag_bytes.size());
    bag.assign(2, '\0');
  }
  for (const auto& [key, v] : r.properties) {
    if (v.is_null()) continue;
    auto c = L.cols.find(key);
    bool to_bag = L.sparse.contains(key);
    if (!to_bag && c != L.cols.end()) {
      const Layout::Col& col = c->second;
      // The column's null flag stays set for a misfit, so the value is found only in the bag.
      if (!column_holds(col.type, v)) {
        to_bag = true;
      } else if (col.is_str) {
        const StrColMeta& sc = m.str_cols[col.idx];
        put_text(base, sc.data, L.str_end[col.idx], v.as_string());
        store_le<uint64_t>(base, sc.offsets.offset + uint64_t(row) * 8, L.str_end[col.idx]);
        base[sc.nulls.offset + row] = 0;
      } else {
        const FixedColMeta& fc = m.fixed_cols[col.idx];
        uint64_t off = fc.data.offset + uint64_t(row) * col_type_width(col.type);
        switch (col.type) {
          case ColType::Int64: store_le<int64_t>(base, off, v.as_int64()); break;
          case ColType::Float64:
            store_le<double>(base, off, v.is(ValueTag::Int64) ? double(v.as_int64()) : v.as_float64());
            break;
          case ColType::UniqueId: store_le<uint32_t>(base, off, v.as_unique_id()); break;
          case ColType::Bool: base[off] = v.as_boolean() ? 1 : 0; break;
          case ColType::Date: store_le<int32_t>(base, off, v.as_date().days_since_epoch()); break;
          case ColType::String: break;
        }
        base[fc.nulls.offset + row] = 0;
      }
    }
    // The count is a uint16_t; the limit of 65535 entries keeps it from wrapping round.
    if (to_bag && L.bags && entries < UINT16_MAX) {
      add_bag_entry(bag, key, v);
      ++entries;
    }
  }
  if (L.bags) {
    std::memcpy(bag.data(), &entries, 2);
    L.bag_bytes.append(bag);
  }
}

// A rough memory cost, not a file size. A 4-byte title, a 10-byte string and a number give 100 + 4
// + 26 + 16 = 146. The figure is added on buffering and subtracted on writing, so it must depend
// on the record alone.
uint64_t estimated_size(const PropertyLogRecord& r) {
  uint64_t s = 100;
  if (r.id.is(ValueTag::String)) s += r.id.as_string().size();
  if (r.title.is(ValueTag::String)) s += r.title.as_string().size();
  for (const auto& [k, v] : r.properties) s += 16 + (v.is(ValueTag::String) ? v.as_string().size() : 0);
  return s;
}

// Reads the buffer limit in units of 1048576 bytes: "64" or "+64" gives 67108864. Text with
// anything but digits after the optional plus falls back to the default of 2048 units. A value of
// 0 writes out each record as soon as it is buffered.
uint64_t flush_threshold() {
  const char* e = std::getenv("OMBRIX_FLUSH_MB");
  if (e) {
    std::string_view s = e;
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    // With at most 11 digits, even 99999999999 times 1048576 is about 1.05e17, so neither stoull
    // nor the product overflows 64 bits.
    bool ok = !s.empty() && s.size() < 12 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (ok) return std::stoull(std::string(s)) * 1048576ull;
  }
  return uint64_t{2048} << 20;
}

// Gives rows without text the end of the row before, which makes their length zero: ends 5, 0, 9
// become 5, 5, 9. Going upward passes the value along a run of such rows, and a zero in row 0 is
// already right. This relies on unwritten offsets reading as zero.
void fix_offsets(uint8_t* base, const RegionMeta& offsets, uint32_t n) {
  for (uint32_t r = 1; r < n; ++r) {
    uint64_t cur, prev;
    std::memcpy(&cur, base + offsets.offset + uint64_t(r) * 8, 8);
    if (cur == 0) {
      std::memcpy(&prev, base + offsets.offset + uint64_t(r - 1) * 8, 8);
      std::memcpy(base + offsets.offset + uint64_t(r) * 8, &prev, 8);
    }
  }
}

}  // namespace

Expected<void, std::string> build_columnar_storage(DirGraph& g, const fs::Path& log_path, const TypeStatsMap& stats,
                                                   const absl::flat_hash_map<InternedKey, InternedKey>& renames,
                                                   const fs::Path& out_dir, ProgressSink* sink) {
  const bool debug = build_debug_enabled();
  auto t0 = Clock::now();
  Planner pl;
  std::vector<Layout> layouts;
  absl::flat_hash_map<InternedKey, size_t> by_key;
  for (const auto& [name, st] : stats) {
    // The index in layouts identifies a type from here on: in pending, link_types and cells.
    by_key[intern_key(name)] = layouts.size();
    layouts.push_back(plan_type(name, st, pl));
  }
  // At least 8 bytes, because a file of length zero cannot be mapped when there are no types.
  uint64_t planned = std::max<uint64_t>(align8(pl.end), 8);
  if (debug) {
    size_t dense = 0, sparse = 0, sparse_types = 0;
    for (const Layout& L : layouts) {
      dense += L.cols.size();
      sparse += L.sparse.size();
      sparse_types += L.sparse.empty() ? 0 : 1;
    }
    debug_line(true, "layout computed \u2014 %.1f GB for %zu types (%.1fs)", double(planned) / kGB, layouts.size(),
               since(t0));
    debug_line(true, "columns \u2014 %zu dense, %zu overflow across %zu types with sparse (< %.0f%%) cols", dense, sparse,
               sparse_types, 5.0);
    debug_line(true, "creating %.1f GB mmap file...", double(planned) / kGB);
  }
  fs::Path file = out_dir / "columns.bin";
  auto mapped = mmap_detail::MappedFile::create(file, planned);
  if (!mapped) return unexpected("create columns.bin: " + fs::error_text(mapped.error()));
  uint8_t* base = mapped->data();
  debug_line(debug, "filling null bitmaps...");
  // Marks every row null; this has to happen before the first record is written, as append_row
  // only clears flags.
  for (const Layout& L : layouts) {
    const ColumnTypeMeta& m = L.meta;
    std::memset(base + m.id_nulls.offset, 0xFF, m.id_nulls.len);
    std::memset(base + m.title_nulls.offset, 0xFF, m.title_nulls.len);
    for (const auto& c : m.fixed_cols) std::memset(base + c.nulls.offset, 0xFF, c.nulls.len);
    for (const auto& c : m.str_cols) std::memset(base + c.nulls.offset, 0xFF, c.nulls.len);
  }
  debug_line(debug, "mmap ready \u2014 %.1f GB for %zu types (%.1fs)", double(planned) / kGB, layouts.size(), since(t0));
  uint64_t expected = 0;
  for (const Layout& L : layouts) expected += L.n;
  auto reader = PropertyLogReader::open(log_path);
  if (!reader) return unexpected("open property log: " + reader.error());
  std::vector<std::pair<uint32_t, uint32_t>> links;  // (node, row), per type in `link_types`
  // Grows in step with links: entry i is the layout index of link i.
  std::vector<size_t> link_types;
  absl::flat_hash_map<size_t, std::vector<PropertyLogRecord>> pending;
  uint64_t buffered = 0, threshold = flush_threshold();
  auto flush_batch = [&](size_t t, bool final) {
    auto it = pending.find(t);
    if (it == pending.end()) return;
    uint64_t batch_bytes = 0;
    for (const auto& r : it->second) batch_bytes += estimated_size(r);
    if (final)
      debug_line(debug, "flushed %s (%s entries, final)", layouts[t].name.c_str(),
                 format_count_si(it->second.size()).c_str());
    else
      debug_line(debug, "flushed %s (%s entries, %.1f MB)", layouts[t].name.c_str(),
                 format_count_si(it->second.size()).c_str(), double(batch_bytes) / kMB);
    for (const auto& r : it->second) {
      size_t before = links.size();
      append_row(layouts[t], base, r, links);
      // append_row adds no link for a row beyond the planned count, so the sizes are compared to
      // keep both lists equally long.
      if (links.size() > before) link_types.push_back(t);
      uint64_t sz = estimated_size(r);
      buffered = buffered > sz ? buffered - sz : 0;
    }
    pending.erase(it);
  };
  // Counts every record, also those skipped below. The increment stands left of the && so that it
  // happens without a sink too.
  uint64_t read = 0;
  for (;;) {
    auto rec = reader->next();
    if (!rec) return unexpected("read property log: " + rec.error());
    if (!*rec) break;
    // Progress only: a stop request is not honoured in the middle of the
    // column file.
    if (++read % 250000 == 0 && sink) {
      progress_event::Update u;
      u.phase = "phase1b";
      u.current = read;
      (void)sink->emit(u);
    }
    if (read % 10000000 == 0)
      debug_line(debug, "%s/%s entities read (%.1fs)", format_count_si(read).c_str(), format_count_si(expected).c_str(),
                 since(t0));
    // The rename has to precede the lookup, so that the record meets the layout of the type it now
    // belongs to. It is applied once and does not follow a chain.
    if (auto rn = renames.find((*rec)->type_key); rn != renames.end()) (*rec)->type_key = rn->second;
    auto t = by_key.find((*rec)->type_key);
    if (t == by_key.end()) continue;
    buffered += estimated_size(**rec);
    pending[t->second].push_back(std::move(**rec));
    while (buffered > threshold && !pending.empty()) {
      // Picks the type with the most records, not the most bytes. pending[biggest] finds a key
      // that is already there; an insertion inside this loop would invalidate its iterators.
      size_t biggest = pending.begin()->first;
      for (const auto& [k, v] : pending)
        if (v.size() > pending[biggest].size()) biggest = k;
      flush_batch(biggest, false);
    }
  }
  std::vector<size_t> rest;
  for (const auto& [k, v] : pending) rest.push_back(k);
  // What is left of every type goes in at once: each type writes its own
  // regions of the file, so the types are written side by side, and their
  // links are joined in the order the types were listed.
  std::vector<const std::vector<PropertyLogRecord>*> rows(rest.size());
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> part_links(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    // These lookups hit existing keys, so the map does not rehash and the pointers hold until
    // pending is cleared.
    rows[i] = &pending[rest[i]];
    debug_line(debug, "flushed %s (%s entries, final)", layouts[rest[i]].name.c_str(),
               format_count_si(rows[i]->size()).c_str());
  }
  // Task i changes only layout rest[i] and part_links[i], so no lock is needed; appending to the
  // shared links here would be a data race.
  tbb::parallel_for(size_t{0}, rest.size(), [&](size_t i) {
    for (const auto& r : *rows[i]) append_row(layouts[rest[i]], base, r, part_links[i]);
  });
  for (size_t i = 0; i < rest.size(); ++i) {
    links.insert(links.end(), part_links[i].begin(), part_links[i].end());
    link_types.insert(link_types.end(), part_links[i].size(), rest[i]);
    part_links[i] = {};
  }
  pending.clear();
  debug_line(debug, "write pass done \u2014 %s entities (%.1fs)", format_count_si(read).c_str(), since(t0));
  // Waits until all rows are in, since only then does a zero mean a row without text.
  for (Layout& L : layouts) {
    ColumnTypeMeta& m = L.meta;
    if (m.id_is_string) fix_offsets(base, m.id_str_offsets, L.n);
    fix_offsets(base, m.title_offsets, L.n);
    for (const auto& c : m.str_cols) fix_offsets(base, c.offsets, L.n);
  }
  // Overflow bags go after the planned regions, one block per type.
  uint64_t end = planned;
  for (Layout& L : layouts) {
    if (!L.bags) continue;
    while (L.ov_offsets.size() < L.n) {  // rows never written: empty bags
      L.ov_offsets.push_back(L.bag_bytes.size());
      L.bag_bytes.append(2, '\0');
    }
    // One more offset than rows, so row r's bag runs from offset r to offset r + 1 for the last
    // row too. Two bags of 2 and 19 bytes give 0, 2, 21.
    L.ov_offsets.push_back(L.bag_bytes.size());
    L.meta.overflow_offsets = RegionMeta{align8(end), L.ov_offsets.size() * 8};
    L.meta.overflow_data = RegionMeta{L.meta.overflow_offsets.offset + L.meta.overflow_offsets.len, L.bag_bytes.size()};
    L.meta.has_overflow = !L.bag_bytes.empty();
    end = L.meta.overflow_data.offset + L.meta.overflow_data.len;
  }
  if (end > planned) {
    if (auto gr = mapped->grow(align8(end)); !gr) return unexpected("grow columns.bin: " + fs::error_text(gr.error()));
    // Growing may move the mapping, so the old base must not be used after it.
    base = mapped->data();
    for (Layout& L : layouts) {
      if (!L.bags) continue;
      std::memcpy(base + L.meta.overflow_offsets.offset, L.ov_offsets.data(), L.meta.overflow_offsets.len);
      std::memcpy(base + L.meta.overflow_data.offset, L.bag_bytes.data(), L.bag_bytes.size());
    }
  }
  if (debug) {
    uint64_t bag_bytes = 0;
    size_t bag_types = 0, bag_keys = 0;
    for (const Layout& L : layouts) {
      if (!L.meta.has_overflow) continue;
      bag_bytes += L.bag_bytes.size();
      ++bag_types;
      bag_keys += L.sparse.size();
    }
    debug_line(true, "overflow bags \u2014 %.1f MB across %zu types, %zu sparse cols total", double(bag_bytes) / kMB,
               bag_types, bag_keys);
  }
  *mapped = mmap_detail::MappedFile();  // writes reach the file through the shared mapping
  auto blob = ColumnBlob::map_file(file.string());
  if (!blob) return unexpected("map columns.bin: " + fs::error_text(blob.error()));
  std::vector<SharedStoreCell> cells(layouts.size());
  std::vector<ColumnTypeMeta> metas;
  for (size_t t = 0; t < layouts.size(); ++t) {
    Layout& L = layouts[t];
    auto store = MappedColumnStore::from_type_meta(L.meta, *blob);
    if (!store) return unexpected("column store of " + L.name + ": " + store.error().message());
    auto cell = SharedStoreCell::make();
    cell->store = Cow<ColumnStore>(ColumnStore::from_mapped(std::make_shared<const MappedColumnStore>(std::move(*store))));
    // The graph and `cells` share this cell, so nodes linked below reach the same store as a
    // lookup by type name.
    g.column_stores[L.name] = cell;
    cells[t] = cell;
    // A schema the graph already has is kept. A new one lists the dense columns only.
    if (!g.type_schemas.contains(L.name)) {
      std::vector<InternedKey> keys;
      for (const auto& e : L.meta.col_map) keys.push_back(e.key_u64);
      if (auto slots = PropertySlots::from_keys(std::move(keys))) g.type_schemas[L.name] = SharedSlots(std::move(*slots));
    }
    metas.push_back(L.meta);
  }
  debug_line(debug, "assembled %zu column stores (%.1fs)", g.column_stores.size(), since(t0));
  if (DiskGraph* d = g.graph.as_disk_mut()) {
    // Disk nodes find their store by type; the slot holds the row.
    auto& slots = d->change(d->node_slots);
    for (auto [node, row] : links) {
      if (node >= slots.len()) continue;
      // The slot is read, changed and written back so that its other fields survive.
      DiskNodeSlot s = slots.get(node);
      s.row = row;
      slots.set(node, s);
    }
    debug_line(debug, "fixed up %zu row_ids", links.size());
  } else {
    for (size_t i = 0; i < links.size(); ++i) {
      auto [node, row] = links[i];
      // The node's own property storage gives way to a reference to its type's cell and its row.
      if (NodeData* d = g.graph.node_weight_mut(node)) d->properties.replace_layout(PropertyStorage::columnar(cells[link_types[i]], row));
    }
    debug_line(debug, "linked %zu mapped nodes to column stores", links.size());
  }
  // Both files hold the same list, in the order of the layouts.
  if (!metas.empty()) {
    (void)fs::write_file_atomic(out_dir / "columns_meta.json", ColumnTypeMeta::write_json_pretty(metas));
    auto bin = ColumnTypeMeta::write_binrec_list(metas);
    if (auto z = zstd_compress_level3(bin)) (void)fs::write_file_atomic(out_dir / "columns_meta.bin.zst", z->data(), z->size());
    debug_line(debug, "saved columns metadata (%zu types) to %s", metas.size(), (out_dir / "columns_meta.json").c_str());
  }
  return {};
}

}  // namespace ombrix::ntriples
