/*
 * Turns a graph's edge slots (endpoints, types and property columns) into a compressed section,
 * and rebuilds them from its bytes. The writer trims and filters the columns, encodes whole
 * values, compresses the arrays in parallel and writes the header last, because the header records
 * the compressed sizes. The reader goes the other way: header first, then array sizes,
 * decompression, and checks of endpoints, types and columns. Those checks run in that order
 * because each relies on the one before. Both sides depend on one piece order: header, endpoints,
 * type runs, then presence bits, words and values for each column.
 */
#include "graph/io/connection_columns.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <string>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "common/prefault.h"
#include "datatypes/value_codec.h"
#include "graph/io/binrec.h"
#include "graph/io/graph_file.h"

namespace ombrix {
namespace {

// The arrays are the memory graph's own, byte for byte.
static_assert(std::endian::native == std::endian::little, "the connections section is little-endian");
// Endpoints are dumped and restored as raw memory, so the size of this struct is part of the
// stored layout.
static_assert(sizeof(StableGraph::EdgeEnds) == 8);

using EdgeEnds = StableGraph::EdgeEnds;
// Stands for a vacant slot twice over: as the code of a type run, and as node[1] of a vacant
// endpoint pair, which the reader checks.
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint64_t kMaxSlots = 4294967294ull;  // one below the 32-bit "no index"

// Views the elements as bytes without copying, so the storage must outlive the span and must not
// be reallocated while the span is in use.
template <class T>
std::span<const uint8_t> bytes_of(std::span<const T> v) {
  return {reinterpret_cast<const uint8_t*>(v.data()), v.size_bytes()};
}
template <class T>
std::span<uint8_t> bytes_of(std::vector<T>& v) {
  return {reinterpret_cast<uint8_t*>(v.data()), v.size() * sizeof(T)};
}

// Runs body(lo, hi) over half-open blocks of [0, count), possibly at the same time, so a body may
// write only to its own block or to atomics. The grain is raised to at least 1 because
// blocked_range requires a positive one.
void parallel_blocks(size_t count, size_t grain, const auto& body) {
  tbb::parallel_for(tbb::blocked_range<size_t>(0, count, std::max<size_t>(grain, 1)),
                    [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
}

// The shift binds tighter than the mask, so this is (word >> offset) & 1. Index 70 reads bit 6 of
// word 1. The caller keeps i within the span.
bool bit(std::span<const uint64_t> bits, size_t i) { return bits[i / 64] >> (i % 64) & 1; }

// A column as written: its presence bits cut to the slot bound, with the
// bits of vacant slots cleared, and its values outside the words.
struct ColumnOut {
  // Points into the writer's list of views, which has to stay alive and unmoved until the header
  // is written.
  const EdgePropertyColumns::ColumnView* view;
  uint64_t entries = 0;  // of the array, up to the bound
  std::vector<uint64_t> present;
  std::vector<uint8_t> values;
};

// Writes two counted lists of (slot, value): first the entries of a whole-value array, then the
// values kept outside the array. `present` must already be trimmed and cleared of vacant slots,
// because its bits alone decide what is written from the array.
BinrecStatus write_values(BinrecEncoder<VecWriter>& enc, const EdgePropertyColumns::ColumnView& c,
                          std::span<const uint64_t> present, uint64_t entries, std::span<const EdgeEnds> ends) {
  uint64_t in_array = 0;
  // Counted in a pass of its own because the count goes before the entries. Columns of another
  // kind leave it at 0, as their array travels as raw words.
  if (c.dense && c.kind == EdgeColumnKind::Whole)
    for (uint64_t i = 0; i < entries; ++i) in_array += bit(present, i);
  if (auto r = enc.count(in_array); !r) return r;
  if (in_array)
    for (uint64_t i = 0; i < entries; ++i)
      if (bit(present, i)) {
        // This index is relative to the column's base, while the second list uses graph slots.
        // With base 128, the value of slot 130 is written as 2 here, but would be 130 below.
        if (auto r = enc.u32(static_cast<uint32_t>(i)); !r) return r;
        if (auto r = encode_value(enc, c.wholes[i]); !r) return r;
      }
  std::vector<std::pair<uint32_t, const Value*>> other;
  // Values at vacant slots or past the trimmed end are dropped; the reader would refuse them.
  for (const auto& [slot, v] : *c.other)
    if (slot < ends.size() && ends[slot].occupied()) other.emplace_back(slot, &v);
  // The reader insists on strictly ascending slots, so the order of iteration over the container
  // cannot be used as it is.
  std::sort(other.begin(), other.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (auto r = enc.count(other.size()); !r) return r;
  for (const auto& [slot, v] : other) {
    if (auto r = enc.u32(slot); !r) return r;
    if (auto r = encode_value(enc, *v); !r) return r;
  }
  return {};
}

// A compressed array decompressed into exactly `out`, its frames at once.
Expected<void, std::string> decompress_into(std::span<const uint8_t> blob, std::span<uint8_t> out) {
  // When every frame states its size, each one's place in the output is known beforehand and they
  // can be decompressed independently. Frames of 10 and 6 bytes give offsets 0, 10, 16, and the
  // last must equal the output size.
  if (auto frames = zstd_stated_frames(blob)) {
    std::vector<size_t> at(frames->size() + 1, 0);
    for (size_t i = 0; i < frames->size(); ++i) at[i + 1] = at[i] + (*frames)[i].size;
    if (at.back() != out.size())
      return unexpected("holds " + std::to_string(at.back()) + " bytes, not " + std::to_string(out.size()));
    // Tasks only raise this flag. On failure, control falls through to the whole-blob decoder,
    // which supplies the error text and, should it succeed, overwrites the partly filled output.
    std::atomic<bool> bad{false};
    tbb::parallel_for(size_t(0), frames->size(), [&](size_t i) {
      if (!zstd_decompress_frame((*frames)[i], out.subspan(at[i], (*frames)[i].size))) bad = true;
    });
    if (!bad) return {};
  }
  // Frames without a stated size, or a fault: the general decoder names it.
  auto whole = zstd_decompress_to_vec(blob);
  if (!whole) return unexpected(std::move(whole).error());
  if (whole->size() != out.size())
    return unexpected("holds " + std::to_string(whole->size()) + " bytes, not " + std::to_string(out.size()));
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!out.empty()) std::memcpy(out.data(), whole->data(), out.size());
  return {};
}

std::string failed(const std::string& what) { return "connections section: " + what; }

// A column being rebuilt, with the facts from its header that the image does not hold. The three
// sizes are those of the compressed pieces, not of the arrays.
struct ColumnIn {
  EdgePropertyColumns::ColumnImage image;
  uint64_t entries = 0;
  uint64_t present_size = 0, words_size = 0, values_size = 0;
};

}  // namespace

// Returns the section as pieces to be laid end to end in this order. An empty array keeps an empty
// piece, so the positions stay fixed. Fails if a value cannot be encoded, a name cannot be
// resolved or compression fails.
Expected<std::vector<std::vector<uint8_t>>, std::string> write_connection_columns(const DirGraph& graph) {
  const StableGraph& g = graph.graph.as_stable_digraph();
  std::span<const EdgeEnds> ends(g.edge_ends());
  const auto& records = g.edge_slots();
  // Cuts vacant slots from the end only. Inner ones stay, since a slot's position is its identity:
  // with 10 slots and the last occupied one at 6, bound is 7. A graph without connections gives 0.
  size_t bound = ends.size();
  while (bound > 0 && !ends[bound - 1].occupied()) --bound;
  ends = ends.first(bound);

  // The type of every slot as runs over a table of the names.
  std::vector<InternedKey> types;
  // Slots typed A, A, vacant, B become the pairs (0,2), (kNone,1), (1,1), with the table holding A
  // and B.
  std::vector<uint32_t> runs;  // code, length
  InternedKey last_key = 0;
  uint32_t last_code = kNone;
  for (size_t e = 0; e < bound; ++e) {
    uint32_t code = kNone;
    if (ends[e].occupied()) {
      const InternedKey key = records[e].connection_type;
      // The table is searched only when the type differs from that of the last occupied slot.
      // Vacant slots leave this memory alone, so A, vacant, A costs one search.
      if (last_code == kNone || key != last_key) {
        auto it = std::find(types.begin(), types.end(), key);
        if (it == types.end()) it = types.insert(it, key);
        last_key = key;
        last_code = static_cast<uint32_t>(it - types.begin());
      }
      code = last_code;
    }
    // The last pair is (code, length), so size - 2 is its code and back() its length.
    if (!runs.empty() && runs[runs.size() - 2] == code) {
      ++runs.back();
    } else {
      runs.push_back(code);
      runs.push_back(1);
    }
  }

  const auto views = g.edge_columns().column_views();
  std::vector<ColumnOut> columns(views.size());
  std::vector<std::optional<std::string>> errors(views.size());
  tbb::parallel_for(size_t(0), views.size(), [&](size_t i) {
    const auto& c = views[i];
    ColumnOut& out = columns[i];
    out.view = &c;
    // The test on base also keeps bound - c.base below from wrapping. A column that fails it is
    // left with no entries and no presence words.
    if (c.dense && c.base < bound) {
      const uint64_t n = c.kind == EdgeColumnKind::Whole ? c.wholes.size() : c.bytes.size() / c.width;
      out.entries = std::min<uint64_t>(n, bound - c.base);
      // Rounds up to whole words: 65 entries take 2 words. The surplus bits of the last word are
      // cleared below.
      out.present.assign(c.present.begin(), c.present.begin() + static_cast<ptrdiff_t>((out.entries + 63) / 64));
      parallel_blocks(out.present.size(), 1024, [&](size_t lo, size_t hi) {
        for (size_t w = lo; w < hi; ++w) {
          uint64_t bits = out.present[w];
          // Visits set bits from the lowest up, each step removing one from `rest`. The changes go
          // to `bits`, so the walk is not disturbed, and each block writes only its own words.
          for (uint64_t rest = bits; rest; rest &= rest - 1) {
            const uint64_t i = w * 64 + std::countr_zero(rest);
            if (i >= out.entries || !ends[c.base + i].occupied()) bits &= ~(uint64_t{1} << (i % 64));
          }
          out.present[w] = bits;
        }
      });
    }
    VecWriter writer{out.values};
    BinrecEncoder<VecWriter> enc(writer);
    // Opened inside the task, after the nested parallel step, so that it covers just the encoding
    // of this column.
    SerializeInternerScope scope(graph.interner);
    // Each task writes only its own error slot, so no lock is needed and the error reported is
    // that of the lowest column.
    if (auto r = write_values(enc, c, out.present, out.entries, ends); !r) errors[i] = r.error().message();
  });
  for (auto& e : errors)
    if (e) return unexpected(std::move(*e));

  // Every array, compressed at once.
  std::vector<std::span<const uint8_t>> raw;
  raw.push_back(bytes_of(ends));
  raw.push_back(bytes_of(std::span<const uint32_t>(runs)));
  for (const ColumnOut& c : columns) {
    raw.push_back(bytes_of(std::span<const uint64_t>(c.present)));
    // Whole values are already encoded in `values`, so their words piece stays empty. For other
    // kinds the graph's bytes are used directly, cut to the trimmed entries.
    const bool words = c.view->dense && c.view->kind != EdgeColumnKind::Whole;
    raw.push_back(words ? c.view->bytes.first(c.entries * c.view->width) : std::span<const uint8_t>());
    raw.push_back(c.values);
  }
  // Piece 0 is kept for the header, so raw[i] lands in pieces[i + 1].
  std::vector<std::vector<uint8_t>> pieces(raw.size() + 1);
  std::vector<std::optional<std::string>> zstd_errors(raw.size());
  tbb::parallel_for(size_t(0), raw.size(), [&](size_t i) {
    if (raw[i].empty()) return;
    auto blob = zstd_compress_level1(raw[i]);
    if (!blob) zstd_errors[i] = std::move(blob).error();
    else pieces[i + 1] = std::move(*blob);
  });
  for (auto& e : zstd_errors)
    if (e) return unexpected(std::move(*e));

  // Reserves eight bytes for the header's length, which is known only once the rest is written.
  std::vector<uint8_t> header(8, 0);
  VecWriter writer{header};
  BinrecEncoder<VecWriter> enc(writer);
  auto write_header = [&]() -> BinrecStatus {
    if (auto r = enc.word(bound); !r) return r;
    if (auto r = enc.count(types.size()); !r) return r;
    // Names are stored rather than keys, since keys belong to one interner. The reader interns the
    // names again, and their order gives meaning to the codes in the runs.
    for (InternedKey key : types) {
      const std::string* name = graph.interner.try_resolve(key);
      if (!name) return unexpected(BinrecError::custom("a connection type without a name"));
      if (auto r = enc.str(*name); !r) return r;
    }
    if (auto r = enc.word(pieces[1].size()); !r) return r;
    if (auto r = enc.word(runs.size() / 2); !r) return r;
    if (auto r = enc.word(pieces[2].size()); !r) return r;
    if (auto r = enc.count(columns.size()); !r) return r;
    for (size_t i = 0; i < columns.size(); ++i) {
      const auto& c = *columns[i].view;
      const std::string* name = graph.interner.try_resolve(c.key);
      if (!name) return unexpected(BinrecError::custom("a connection property without a name"));
      if (auto r = enc.str(*name); !r) return r;
      if (auto r = enc.u8(c.dense ? 1 : 0); !r) return r;
      if (auto r = enc.u8(static_cast<uint8_t>(c.kind)); !r) return r;
      if (auto r = enc.u8(c.width); !r) return r;
      if (auto r = enc.u32(c.dense ? c.base : 0); !r) return r;
      if (auto r = enc.word(columns[i].entries); !r) return r;
      // Column i owns the three pieces from 3 + 3 * i: column 1 has 6, 7 and 8, for presence,
      // words and values.
      for (size_t k = 0; k < 3; ++k)
        if (auto r = enc.word(pieces[3 + 3 * i + k].size()); !r) return r;
    }
    return {};
  };
  if (auto r = write_header(); !r) return unexpected(r.error().message());
  // The length leaves out its own eight bytes, which is why the reader starts the arrays at 8 +
  // header_len.
  const uint64_t header_len = header.size() - 8;
  std::memcpy(header.data(), &header_len, 8);
  pieces[0] = std::move(header);
  return pieces;
}

// Rebuilds the slots from a section, checking endpoints against `nodes`, which must therefore be
// loaded first. The first problem found ends the read with an error. Names may already have been
// added to the interner by then.
Expected<ConnectionSlots, std::string> read_connection_columns(std::span<const uint8_t> bytes,
                                                               const std::vector<std::optional<NodeData>>& nodes,
                                                               StringInterner& interner) {
  if (bytes.size() < 8) return unexpected(failed("its header is cut"));
  uint64_t header_len = 0;
  std::memcpy(&header_len, bytes.data(), 8);
  // The size test above keeps this subtraction from wrapping. Comparing this way also avoids
  // overflow in 8 + header_len.
  if (header_len > bytes.size() - 8) return unexpected(failed("its header runs past the section"));
  BinrecReader dec(bytes.subspan(8, static_cast<size_t>(header_len)));
  auto bad = [](const BinrecError& e) { return unexpected(failed(e.message())); };

  auto bound_r = dec.word();
  if (!bound_r) return bad(bound_r.error());
  const uint64_t bound = *bound_r;
  if (bound > kMaxSlots) return unexpected(failed(std::to_string(bound) + " connection slots are too many"));
  auto type_count = dec.count();
  if (!type_count) return bad(type_count.error());
  if (*type_count > header_len) return unexpected(failed("its type names run past the header"));
  std::vector<InternedKey> types;
  for (uint64_t i = 0; i < *type_count; ++i) {
    auto name = dec.string();
    if (!name) return bad(name.error());
    types.push_back(interner.get_or_intern(*name));
  }
  auto ends_size = dec.word();
  if (!ends_size) return bad(ends_size.error());
  auto run_count = dec.word();
  if (!run_count) return bad(run_count.error());
  // A run covers at least one slot, so more runs than slots is impossible. This also limits the
  // size of the run array allocated below.
  if (*run_count > bound) return unexpected(failed("more type runs than slots"));
  auto runs_size = dec.word();
  if (!runs_size) return bad(runs_size.error());
  auto column_count = dec.count();
  if (!column_count) return bad(column_count.error());
  // Checked before the count is used to size the vector of columns.
  if (*column_count > header_len) return unexpected(failed("its columns run past the header"));
  std::vector<ColumnIn> columns(static_cast<size_t>(*column_count));
  absl::flat_hash_set<InternedKey> keys;
  for (ColumnIn& c : columns) {
    auto name = dec.string();
    if (!name) return bad(name.error());
    auto dense = dec.boolean();
    if (!dense) return bad(dense.error());
    auto kind = dec.u8();
    if (!kind) return bad(kind.error());
    auto width = dec.u8();
    if (!width) return bad(width.error());
    auto base = dec.u32();
    if (!base) return bad(base.error());
    auto entries = dec.word();
    if (!entries) return bad(entries.error());
    uint64_t sizes[3];
    for (uint64_t& s : sizes) {
      auto r = dec.word();
      if (!r) return bad(r.error());
      s = *r;
    }
    c.image.key = interner.get_or_intern(*name);
    if (!keys.insert(c.image.key).second) return unexpected(failed("the property `" + *name + "` has two columns"));
    if (*kind > static_cast<uint8_t>(EdgeColumnKind::Whole))
      return unexpected(failed("the column `" + *name + "` is of no known kind"));
    c.image.dense = *dense;
    c.image.kind = static_cast<EdgeColumnKind>(*kind);
    if (!EdgePropertyColumns::valid_width(c.image.kind, *width))
      return unexpected(failed("the column `" + *name + "` has entries of " + std::to_string(*width) + " bytes"));
    c.image.width = *width;
    c.image.base = *base;
    c.entries = *entries;
    // A dense column starts on a multiple of 64 and must end within the bound: with bound 200 and
    // base 128 it may have at most 72 entries. The subtraction is reached only when base <= bound.
    // A column that is not dense must have zero for both.
    if (*dense ? (*base % 64 != 0 || *base > bound || *entries > bound - *base) : (*base != 0 || *entries != 0))
      return unexpected(failed("the column `" + *name + "` spans slots it cannot hold"));
    c.present_size = sizes[0];
    c.words_size = sizes[1];
    c.values_size = sizes[2];
  }
  if (dec.remaining() != 0) return unexpected(failed("bytes follow its header"));

  // The arrays' bytes, one after another to the end of the section.
  uint64_t at = 8 + header_len;
  bool fits = true;
  // Hands out the next n bytes. `at` never passes the end, so the subtraction cannot wrap. After
  // one failure every later call returns an empty span, which lets a single test after the loop
  // cover them all.
  auto take = [&](uint64_t n) {
    if (!fits || n > bytes.size() - at) {
      fits = false;
      return std::span<const uint8_t>();
    }
    auto out = bytes.subspan(static_cast<size_t>(at), static_cast<size_t>(n));
    at += n;
    return out;
  };
  // Pairs a compressed piece with the storage it must fill exactly. `out` points into vectors that
  // must not be resized until the jobs have run.
  struct Job {
    std::span<const uint8_t> blob;
    std::span<uint8_t> out;
    std::string what;
  };
  std::vector<Job> jobs;
  ConnectionSlots out;
  auto grow = [](size_t count, const auto& body) { parallel_blocks(count, 1, body); };
  resize_prefaulted(out.ends, static_cast<size_t>(bound), grow);
  std::vector<uint32_t> runs(static_cast<size_t>(*run_count) * 2);
  // The calls to take must follow the writer's piece order, as nothing in the arrays says which is
  // which.
  jobs.push_back({take(*ends_size), bytes_of(out.ends), "the endpoints"});
  jobs.push_back({take(*runs_size), bytes_of(runs), "the type runs"});
  std::vector<std::span<const uint8_t>> value_blobs;
  for (ColumnIn& c : columns) {
    auto& im = c.image;
    im.present.resize(static_cast<size_t>((c.entries + 63) / 64));
    // For kinds without words, `bytes` stays empty, and its job then accepts only a piece that
    // holds zero bytes.
    if (im.dense && im.kind != EdgeColumnKind::Whole) im.bytes.resize(static_cast<size_t>(c.entries) * im.width);
    if (im.dense && im.kind == EdgeColumnKind::Whole) im.wholes.resize(static_cast<size_t>(c.entries));
    const std::string what = "the column `" + *interner.try_resolve(im.key) + "`";
    jobs.push_back({take(c.present_size), bytes_of(im.present), what});
    jobs.push_back({take(c.words_size), std::span<uint8_t>(im.bytes), what});
    // The header gives no decompressed size for the values, so they are not a job but are
    // decompressed later, column by column.
    value_blobs.push_back(take(c.values_size));
  }
  // Also refuses bytes left over after the last array.
  if (!fits || at != bytes.size()) return unexpected(failed("its arrays do not fill it"));

  std::vector<std::optional<std::string>> errors(jobs.size());
  tbb::parallel_for(size_t(0), jobs.size(), [&](size_t i) {
    if (auto r = decompress_into(jobs[i].blob, jobs[i].out); !r) errors[i] = jobs[i].what + ": " + r.error();
  });
  for (auto& e : errors)
    if (e) return unexpected(failed(*e));

  // Every endpoint a live node; a vacant slot vacant at both ends.
  std::atomic<uint64_t> first_bad{UINT64_MAX};
  // Keeps the lowest faulty slot. A failed exchange reloads `seen`, so the loop ends once a lower
  // slot is recorded. As each block stops at its own first fault, the slot reported does not
  // depend on scheduling.
  auto note = [&](uint64_t e) {
    uint64_t seen = first_bad.load();
    while (e < seen && !first_bad.compare_exchange_weak(seen, e)) {}
  };
  parallel_blocks(static_cast<size_t>(bound), 1 << 16, [&](size_t lo, size_t hi) {
    for (size_t e = lo; e < hi; ++e) {
      const EdgeEnds& x = out.ends[e];
      // The range tests come before the lookups, so a damaged node index is never used to index
      // `nodes`.
      const bool ok = x.occupied() ? x.node[0] < nodes.size() && x.node[1] < nodes.size() && nodes[x.node[0]] &&
                                         nodes[x.node[1]]
                                   : x.node[1] == kNone;
      if (!ok) {
        note(e);
        return;
      }
    }
  });
  if (first_bad != UINT64_MAX)
    return unexpected(failed("connection " + std::to_string(first_bad.load()) + " does not join two live nodes"));

  // The types, run by run, each run occupied exactly where the endpoints are.
  std::vector<uint64_t> run_at(static_cast<size_t>(*run_count) + 1, 0);
  for (size_t r = 0; r < *run_count; ++r) {
    const uint32_t code = runs[2 * r], len = runs[2 * r + 1];
    // Zero lengths are refused so that the starts rise strictly. Codes are checked here once,
    // which lets the loop below index `types` directly.
    if (len == 0 || (code != kNone && code >= types.size()))
      return unexpected(failed("type run " + std::to_string(r) + " is damaged"));
    run_at[r + 1] = run_at[r] + len;
  }
  // With full coverage proven, advancing r for a slot below bound cannot run past the last run.
  if (run_at.back() != bound) return unexpected(failed("its type runs cover " + std::to_string(run_at.back()) +
                                                       " slots, not " + std::to_string(bound)));
  resize_prefaulted(out.records, static_cast<size_t>(bound), grow);
  parallel_blocks(static_cast<size_t>(bound), 1 << 16, [&](size_t lo, size_t hi) {
    // The run that holds slot lo, then the runs after it.
    size_t r = static_cast<size_t>(std::upper_bound(run_at.begin(), run_at.end(), uint64_t(lo)) - run_at.begin()) - 1;
    for (size_t e = lo; e < hi; ++e) {
      while (e >= run_at[r + 1]) ++r;
      const uint32_t code = runs[2 * r];
      if (out.ends[e].occupied() != (code != kNone)) {
        note(e);
        return;
      }
      // Vacant slots get no record, so `records` and `ends` agree on which slots are in use.
      if (code != kNone) out.records[e].emplace(EdgeRecord{types[code]});
    }
  });
  if (first_bad != UINT64_MAX)
    return unexpected(failed("the type of connection slot " + std::to_string(first_bad.load()) +
                             " disagrees with its endpoints"));

  // Presence only at live slots; then the values outside the words.
  for (size_t i = 0; i < columns.size(); ++i) {
    ColumnIn& c = columns[i];
    auto& im = c.image;
    const std::string what = "the column `" + *interner.try_resolve(im.key) + "`";
    std::atomic<bool> stray{false};
    parallel_blocks(im.present.size(), 1024, [&](size_t lo, size_t hi) {
      for (size_t w = lo; w < hi; ++w)
        for (uint64_t rest = im.present[w]; rest; rest &= rest - 1) {
          const uint64_t k = w * 64 + std::countr_zero(rest);
          // Bits past the last entry count as stray too: with 70 entries, bits 70 to 127 of the
          // two words must be clear. That test comes first and keeps the endpoint lookup within
          // bounds.
          if (k >= c.entries || !out.ends[im.base + k].occupied()) stray = true;
        }
    });
    if (stray) return unexpected(failed(what + " holds a value of no connection"));
    auto raw = zstd_decompress_to_vec(value_blobs[i]);
    if (!raw) return unexpected(failed(what + ": " + raw.error()));
    BinrecReader vdec(*raw);
    LoadInternerScope scope(interner);
    // First the entries of an array of whole values (each of its set bits
    // once), then the values outside the array; both by ascending slot.
    uint64_t set = 0;
    if (im.dense && im.kind == EdgeColumnKind::Whole)
      for (uint64_t w : im.present) set += std::popcount(w);
    for (int part = 0; part < 2; ++part) {
      auto n = vdec.count();
      if (!n) return unexpected(failed(what + ": " + n.error().message()));
      if (part == 0 && *n != set) return unexpected(failed(what + ": its array lacks values"));
      // Starting at -1 in a signed 64-bit type lets slot 0 pass as the first. Equal slots fail the
      // test below, which rules out duplicates.
      int64_t last = -1;
      for (uint64_t j = 0; j < *n; ++j) {
        auto slot = vdec.u32();
        if (!slot) return unexpected(failed(what + ": " + slot.error().message()));
        auto value = decode_value(vdec);
        if (!value) return unexpected(failed(what + ": " + value.error().message()));
        const uint32_t s = *slot;
        if (int64_t(s) <= last) return unexpected(failed(what + ": its values are out of order"));
        last = s;
        if (part == 0) {
          // In this list s counts from the column's base; in the second it is a slot of the graph.
          if (s >= c.entries || !bit(im.present, s))
            return unexpected(failed(what + ": a value at an entry it does not hold"));
          im.wholes[s] = std::move(*value);
        } else {
          // A slot may not have a value both in the array and outside it. The test s >= im.base
          // must precede the subtraction, which would otherwise wrap.
          const bool in_array = im.dense && s >= im.base && s - im.base < c.entries && bit(im.present, s - im.base);
          if (s >= bound || !out.ends[s].occupied() || in_array)
            return unexpected(failed(what + ": a value of no connection"));
          im.other.emplace_back(s, std::move(*value));
        }
      }
    }
    if (vdec.remaining() != 0) return unexpected(failed(what + ": bytes follow its values"));
  }
  std::vector<EdgePropertyColumns::ColumnImage> images;
  images.reserve(columns.size());
  for (ColumnIn& c : columns) images.push_back(std::move(c.image));
  // The images are moved in only after every column has passed its checks, so an error never
  // yields partly built properties.
  out.props = EdgePropertyColumns::from_images(std::move(images));
  return out;
}

}  // namespace ombrix
