#include "graph/io/graph_records.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <atomic>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "common/prefault.h"
#include "datatypes/value_codec.h"
#include "graph/io/graph_file.h"
#include "graph/io/key_codec.h"

namespace ombrix {
namespace {

constexpr uint64_t kMaxSlots = 4294967294ull;  // one below the 32-bit "no index"

std::string failed(const BinrecError& e) {
  return std::string(kRecordEncodingName) + " deserialization failed: " + e.message();
}
std::string failed(std::string_view message) {
  return std::string(kRecordEncodingName) + " deserialization failed: " + std::string(message);
}

// Unwraps a decoding step inside a function returning Expected<T, std::string>.
#define OB_READ(var, expr)                                   \
  auto var##_r = (expr);                                   \
  if (!var##_r) return unexpected(failed(var##_r.error())); \
  auto var = std::move(*var##_r)

// A connection's pairs with each name once, the later pair winning.
PropertyPairs distinct_pairs(const PropertyPairs& pairs) {
  PropertyPairs out;
  out.reserve(pairs.size());
  for (const auto& pair : pairs) {
    const InternedKey key = pair.first;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == key; });
    if (it != out.end()) {
      it->second = pair.second;
    } else {
      out.push_back(pair);
    }
  }
  return out;
}

// The name read last at one place of a record and its key. A topology
// names the same few types and properties again and again; a name whose
// bytes equal the remembered one is taken without checking, hashing or
// registering it again (all of which its first reading did).
struct LastKey {
  std::string name;
  InternedKey key = 0;
  bool set = false;
};

BinrecResult<InternedKey> read_key_cached(BinrecReader& dec, LastKey& last) {
  if (last.set && dec.remaining() >= 8 + last.name.size()) {
    const uint8_t* p = dec.source().position();
    uint64_t len = 0;
    std::memcpy(&len, p, 8);
    if (binrec_detail::to_little(len) == last.name.size() &&
        std::memcmp(p + 8, last.name.data(), last.name.size()) == 0) {
      dec.source().skip(8 + last.name.size());
      return last.key;
    }
  }
  auto name = dec.string();
  if (!name) return unexpected(std::move(name).error());
  last.key = intern_for_load(*name);
  last.name = std::move(*name);
  last.set = true;
  return last.key;
}

template <class Source>
BinrecResult<PropertyPairs> read_pairs(BinrecDecoder<Source>& dec, LastKey* last = nullptr) {
  auto n = dec.count();
  if (!n) return unexpected(std::move(n).error());
  PropertyPairs out;
  out.reserve(reserve_cap_for<std::pair<InternedKey, Value>>(*n));
  for (uint64_t i = 0; i < *n; ++i) {
    auto key = last ? read_key_cached(dec, *last) : read_key(dec);
    if (!key) return unexpected(std::move(key).error());
    auto value = decode_value(dec);
    if (!value) return unexpected(std::move(value).error());
    out.emplace_back(*key, std::move(*value));
  }
  return out;
}

}  // namespace

namespace {

// The key written last and its name: a topology names the same few types
// and properties again and again.
struct LastName {
  InternedKey key = 0;
  std::string_view name;
  bool set = false;
};

template <class Sink>
BinrecStatus write_key_cached(BinrecEncoder<Sink>& enc, InternedKey key, LastName& last) {
  if (!last.set || last.key != key) {
    auto name = key_name_for_write(key);
    if (!name) return unexpected(std::move(name).error());
    last = LastName{key, *name, true};
  }
  return enc.str(last.name);
}

// The topology record in pieces that are encoded apart (and at once) and
// whose concatenation is the record: the node count, runs of node records,
// the holes with the edge bound, runs of connection slots.
class TopologyPieces {
 public:
  struct Piece {
    enum Kind { Head, Nodes, Middle, Edges } kind;
    uint64_t lo = 0, hi = 0;
  };
  static constexpr uint64_t kRun = kTopologyRun;

  // The slots of the memory graph under `b`; connection properties are read
  // through `b` by edge index.
  // Without `connections` the record holds no connection slot (edge bound 0).
  explicit TopologyPieces(const GraphBackend& b, bool connections = true) : b_(b), g_(b.as_stable_digraph()) {
    const StableGraph& g = g_;
    for (size_t n = g.node_slot_count(); n > 0; --n) {
      if (g.contains_node(static_cast<uint32_t>(n - 1))) {
        node_bound_ = n;
        break;
      }
    }
    for (size_t e = connections ? g.edge_slot_count() : 0; e > 0; --e) {
      if (g.contains_edge(static_cast<uint32_t>(e - 1))) {
        edge_bound_ = e;
        break;
      }
    }
    for (uint64_t n = 0; n < node_bound_; ++n)
      if (!g.contains_node(static_cast<uint32_t>(n))) holes_.push_back(static_cast<uint32_t>(n));
    pieces_.push_back(Piece{Piece::Head});
    for (uint64_t lo = 0; lo < node_bound_; lo += kRun)
      pieces_.push_back(Piece{Piece::Nodes, lo, std::min(node_bound_, lo + kRun)});
    pieces_.push_back(Piece{Piece::Middle});
    for (uint64_t lo = 0; lo < edge_bound_; lo += kRun)
      pieces_.push_back(Piece{Piece::Edges, lo, std::min(edge_bound_, lo + kRun)});
  }

  const std::vector<Piece>& pieces() const { return pieces_; }

  template <class Sink>
  BinrecStatus write(BinrecEncoder<Sink>& enc, const Piece& piece) const {
    LastName type_name, key_name;
    switch (piece.kind) {
      case Piece::Head:
        return enc.count(node_bound_ - holes_.size());
      case Piece::Nodes:
        for (uint64_t n = piece.lo; n < piece.hi; ++n) {
          const NodeData* node = g_.node_weight(static_cast<uint32_t>(n));
          if (!node) continue;
          if (auto r = encode_value(enc, node->own_id()); !r) return r;
          if (auto r = encode_value(enc, node->own_title()); !r) return r;
          if (auto r = write_key_cached(enc, node->node_type, type_name); !r) return r;
          if (auto r = enc.count(0); !r) return r;  // properties travel in the column sections
        }
        return {};
      case Piece::Middle:
        if (auto r = enc.count(holes_.size()); !r) return r;
        for (uint32_t h : holes_)
          if (auto r = enc.u32(h); !r) return r;
        if (auto r = enc.u32(1); !r) return r;  // directed
        return enc.word(edge_bound_);
      case Piece::Edges:
        for (uint64_t e = piece.lo; e < piece.hi; ++e) {
          const EdgeRecord* edge = g_.edge_weight(static_cast<uint32_t>(e));
          if (!edge) {
            if (auto r = enc.u8(0); !r) return r;
            continue;
          }
          auto ends = g_.edge_endpoints(static_cast<uint32_t>(e));
          if (auto r = enc.u8(1); !r) return r;
          if (auto r = enc.u32(ends->first); !r) return r;
          if (auto r = enc.u32(ends->second); !r) return r;
          if (auto r = write_key_cached(enc, edge->connection_type, type_name); !r) return r;
          if (auto r = write_properties(enc, static_cast<uint32_t>(e), key_name); !r) return r;
        }
        return {};
    }
    return {};
  }

 private:
  // A connection's properties without copying them: one pass for the count
  // and the repeated-key test, one to encode. A record with a repeated key
  // (rare) is written merged, the last value winning.
  template <class Sink>
  BinrecStatus write_properties(BinrecEncoder<Sink>& enc, uint32_t e, LastName& key_name) const {
    absl::InlinedVector<InternedKey, 8> keys;
    bool distinct = true;
    b_.for_each_edge_property(e, [&](InternedKey k, const Value&) {
      if (distinct && std::find(keys.begin(), keys.end(), k) != keys.end()) distinct = false;
      keys.push_back(k);
    });
    if (!distinct) {
      const PropertyPairs merged = distinct_pairs(b_.edge_properties(e));
      if (auto r = enc.count(merged.size()); !r) return r;
      for (const auto& pair : merged) {
        if (auto r = write_key_cached(enc, pair.first, key_name); !r) return r;
        if (auto r = encode_value(enc, pair.second); !r) return r;
      }
      return {};
    }
    if (auto r = enc.count(keys.size()); !r) return r;
    BinrecStatus status;
    b_.for_each_edge_property(e, [&](InternedKey k, const Value& v) {
      if (!status) return;
      if (auto r = write_key_cached(enc, k, key_name); !r) status = std::move(r);
      else if (auto r2 = encode_value(enc, v); !r2) status = std::move(r2);
    });
    return status;
  }

  const GraphBackend& b_;
  const StableGraph& g_;
  uint64_t node_bound_ = 0, edge_bound_ = 0;
  std::vector<uint32_t> holes_;
  std::vector<Piece> pieces_;
};

}  // namespace

BinrecResult<std::vector<std::vector<uint8_t>>> encode_topology_pieces(const DirGraph& graph) {
  const TopologyPieces layout(graph.graph);
  const auto& pieces = layout.pieces();
  auto write_all = [&](auto& enc) -> BinrecStatus {
    for (const auto& piece : pieces)
      if (auto r = layout.write(enc, piece); !r) return r;
    return {};
  };
  // Sizes first, every piece against the whole budget; a failure or a sum
  // past the budget is left to one pass over the whole record, which meets
  // the failure the sequential order meets first.
  std::vector<std::optional<BinrecResult<uint64_t>>> sizes(pieces.size());
  tbb::parallel_for(size_t(0), pieces.size(), [&](size_t i) {
    SerializeInternerScope scope(graph.interner);
    sizes[i].emplace(binrec_checked_size([&](auto& enc) { return layout.write(enc, pieces[i]); }));
  });
  uint64_t total = 0;
  bool whole = false;
  for (const auto& size : sizes) {
    if (!*size || **size > kBinrecDefaultBudget - total) {
      whole = true;
      break;
    }
    total += **size;
  }
  if (whole) {
    // A piece fails exactly when the whole does, so this pass fails too.
    SerializeInternerScope scope(graph.interner);
    auto one = encode_to_vec(write_all);
    if (!one) return unexpected(std::move(one).error());
    std::vector<std::vector<uint8_t>> out;
    out.push_back(std::move(*one));
    return out;
  }
  std::vector<std::vector<uint8_t>> out(pieces.size());
  std::vector<std::optional<BinrecError>> errors(pieces.size());
  tbb::parallel_for(size_t(0), pieces.size(), [&](size_t i) {
    SerializeInternerScope scope(graph.interner);
    out[i].reserve(size_t(**sizes[i]));
    VecWriter writer{out[i]};
    BinrecEncoder<VecWriter> enc(writer);
    if (auto r = layout.write(enc, pieces[i]); !r) errors[i] = std::move(r).error();
  });
  for (auto& e : errors)
    if (e) return unexpected(std::move(*e));
  return out;
}

Expected<std::vector<std::vector<uint8_t>>, std::string> compress_topology(const DirGraph& graph, bool connections) {
  const TopologyPieces layout(graph.graph, connections);
  const auto& pieces = layout.pieces();
  std::vector<std::vector<uint8_t>> frames(pieces.size());
  std::vector<uint64_t> sizes(pieces.size(), 0);
  std::vector<size_t> zstd_errors(pieces.size(), 0);
  std::atomic<bool> encode_failed{false};
  tbb::enumerable_thread_specific<std::vector<uint8_t>> scratch;
  tbb::parallel_for(size_t(0), pieces.size(), [&](size_t i) {
    if (encode_failed.load(std::memory_order_relaxed)) return;
    std::vector<uint8_t>& raw = scratch.local();
    raw.clear();
    {
      SerializeInternerScope scope(graph.interner);
      VecWriter writer{raw};
      BinrecEncoder<VecWriter> enc(writer);
      if (!layout.write(enc, pieces[i]) || raw.size() > kBinrecDefaultBudget) {
        encode_failed = true;
        return;
      }
    }
    sizes[i] = raw.size();
    auto frame = zstd_compress_frame(raw);
    if (!frame) {
      zstd_errors[i] = frame.error();
      return;
    }
    frames[i] = std::move(*frame);
  });
  uint64_t total = 0;
  bool over = false;
  for (uint64_t size : sizes) {
    if (size > kBinrecDefaultBudget - total) over = true;
    if (!over) total += size;
  }
  if (encode_failed || over) {
    // The failure the whole record's encoding meets first.
    auto whole = encode_topology_pieces(graph);
    if (!whole) return unexpected(whole.error().message());
    return unexpected(std::string("the topology encodes differently piece by piece"));
  }
  for (size_t e : zstd_errors)
    if (e != 0) return unexpected(zstd_error_name(e));
  return frames;
}

BinrecResult<std::vector<uint8_t>> encode_topology(const DirGraph& graph) {
  auto pieces = encode_topology_pieces(graph);
  if (!pieces) return unexpected(std::move(pieces).error());
  size_t total = 0;
  for (const auto& p : *pieces) total += p.size();
  std::vector<uint8_t> out;
  out.reserve(total);
  for (const auto& p : *pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}

namespace {

// The record readers of a topology, shared by the whole-record decoder and
// the one that decodes frames at once. Each keeps the names it read last.
struct TopologyReader {
  LastKey node_type, edge_type, node_key, edge_key;

  // Fills an empty node slot from one record, as the graph keeps the node.
  Expected<void, std::string> node(BinrecReader& dec, std::optional<NodeData>& node) {
    OB_READ(id, decode_value(dec));
    OB_READ(title, decode_value(dec));
    OB_READ(type, read_key_cached(dec, node_type));
    OB_READ(props, read_pairs(dec, &node_key));
    PropertyMap map;
    if (!props.empty()) {
      map.reserve(props.size());
      for (auto& kv : props) map.insert_or_assign(kv.first, std::move(kv.second));
    }
    node.emplace(type, std::move(id), std::move(title), PropertyStorage::from_map(std::move(map)));
    return {};
  }

  // Fills a vacant slot (`edge` empty, `ends` unoccupied) from one record.
  Expected<void, std::string> edge(BinrecReader& dec, std::optional<EdgeData>& edge,
                                   StableGraph::EdgeEnds& ends) {
    OB_READ(tag, dec.option_tag());
    if (!tag) return {};
    OB_READ(source, dec.u32());
    OB_READ(target, dec.u32());
    OB_READ(type, read_key_cached(dec, edge_type));
    OB_READ(props, read_pairs(dec, &edge_key));
    edge.emplace(type, std::move(props));
    ends.node[0] = source;
    ends.node[1] = target;
    return {};
  }

};

// The checks of the slot structure, in the order a rebuild meets them: the
// holes and the node bound, then (check_ends) the connections' ends.
Expected<void, std::string> check_holes(const std::vector<uint32_t>& holes, uint64_t bound) {
  for (size_t i = 0; i < holes.size(); ++i) {
    const uint32_t hole = holes[i];
    if ((i > 0 && hole <= holes[i - 1]) || hole >= bound) {
      return unexpected(failed("invalid value: node hole `" + std::to_string(hole) + "` is not allowed."));
    }
  }
  if (bound > kMaxSlots) {
    return unexpected(failed("invalid size: graph node count " + std::to_string(bound) +
                             " exceeds index type maximum 4294967295"));
  }
  return {};
}

Expected<void, std::string> check_ends(const TopologyRecord& out) {
  const uint64_t bound = out.node_bound();
  // The first connection past the bound is the one named; blocks are
  // searched at once and the lowest failing block decides.
  const size_t ne = out.edges.size();
  constexpr size_t kBlock = 1 << 16;
  const size_t blocks = (ne + kBlock - 1) / kBlock;
  std::vector<uint32_t> far_of(blocks, 0);
  std::vector<uint8_t> bad(blocks, 0);
  tbb::parallel_for(size_t(0), blocks, [&](size_t b) {
    for (size_t e = b * kBlock, end = std::min(ne, e + kBlock); e < end; ++e) {
      if (!out.edges[e]) continue;
      const uint32_t far = std::max(out.ends[e].source(), out.ends[e].target());
      if (far >= bound) {
        far_of[b] = far;
        bad[b] = 1;
        return;
      }
    }
  });
  for (size_t b = 0; b < blocks; ++b) {
    if (bad[b]) {
      return unexpected(failed("invalid value: node index `" + std::to_string(far_of[b]) +
                               "` does not exist in graph with node bound " + std::to_string(bound)));
    }
  }
  return {};
}

// The topology from frames decoded at once, when the frames hold the pieces
// the writer cuts (TopologyPieces): the node count, runs of kTopologyRun node
// slots, the holes with the edge bound, runs of kTopologyRun connection
// slots, one frame each. Every frame must hold exactly the records its run
// implies and end with the last one, so each starts where the whole
// record's decoding would be; none when any frame does not (the caller then
// decodes the whole record, which meets any fault in its own order).
std::optional<TopologyRecord> decode_topology_frames(const std::vector<ZstdFrame>& frames,
                                                     StringInterner& interner) {
  constexpr size_t kMaxFrame = size_t(64) << 20;
  constexpr uint64_t kRun = kTopologyRun;
  if (frames.size() < 2 || frames[0].size != 8) return std::nullopt;
  for (const ZstdFrame& f : frames)
    if (f.size > kMaxFrame) return std::nullopt;
  uint8_t head[8];
  if (!zstd_decompress_frame(frames[0], head)) return std::nullopt;
  uint64_t n = 0;
  std::memcpy(&n, head, 8);
  n = binrec_detail::to_little(n);
  if (n > kMaxSlots) return std::nullopt;

  // The holes' frame: 20 + 4h bytes for h holes, after ceil((n + h) / kRun)
  // node frames.
  TopologyRecord out;
  size_t middle = 0;
  uint64_t edge_bound = 0;
  for (size_t k = 1; k < frames.size() && middle == 0; ++k) {
    const size_t size = frames[k].size;
    if (size < 20 || (size - 20) % 4 != 0) continue;
    const uint64_t h = (size - 20) / 4;
    if (k != 1 + (n + h + kRun - 1) / kRun) continue;
    std::vector<uint8_t> bytes(size);
    if (!zstd_decompress_frame(frames[k], bytes)) return std::nullopt;
    BinrecReader dec(bytes);
    auto count = dec.count();
    if (!count || *count != h) continue;
    std::vector<uint32_t> holes(static_cast<size_t>(h));
    for (uint32_t& hole : holes) hole = *dec.u32();
    auto kind = dec.variant(2);
    auto bound = dec.word();
    if (!kind || *kind != 1 || !bound) continue;
    middle = k;
    edge_bound = *bound;
    out.holes = std::move(holes);
  }
  if (middle == 0 || edge_bound > kMaxSlots) return std::nullopt;
  const uint64_t slots = n + out.holes.size();
  for (size_t i = 0; i < out.holes.size(); ++i)
    if (out.holes[i] >= slots || (i > 0 && out.holes[i] <= out.holes[i - 1])) return std::nullopt;
  if (frames.size() - middle - 1 != (edge_bound + kRun - 1) / kRun) return std::nullopt;

  auto holes_below = [&](uint64_t slot) {
    return uint64_t(std::lower_bound(out.holes.begin(), out.holes.end(), slot) - out.holes.begin());
  };
  // The three arrays are faulted in on the worker pool before they are sized.
  auto ranges = [](size_t count, const auto& body) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, count, 1),
                      [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
  };
  resize_prefaulted(out.nodes, size_t(slots), ranges);
  resize_prefaulted(out.edges, size_t(edge_bound), ranges);
  resize_prefaulted(out.ends, size_t(edge_bound), ranges);
  std::vector<StringInterner> names(frames.size());
  tbb::enumerable_thread_specific<std::vector<uint8_t>> scratch;
  std::atomic<bool> failed_any{false};
  tbb::parallel_for(size_t(1), frames.size(), [&](size_t k) {
    if (k == middle || failed_any.load(std::memory_order_relaxed)) return;
    std::vector<uint8_t>& buf = scratch.local();
    if (buf.size() < frames[k].size) buf.resize(frames[k].size);
    const std::span<uint8_t> bytes(buf.data(), frames[k].size);
    if (!zstd_decompress_frame(frames[k], bytes)) {
      failed_any = true;
      return;
    }
    LoadInternerScope scope(names[k]);
    BinrecReader dec(bytes);
    TopologyReader read;
    bool ok = true;
    if (k < middle) {
      const uint64_t lo = (k - 1) * kRun, hi = std::min(slots, lo + kRun);
      size_t hole = size_t(holes_below(lo));
      for (uint64_t slot = lo; slot < hi && ok; ++slot) {
        if (hole < out.holes.size() && out.holes[hole] == slot) {
          ++hole;
          continue;
        }
        ok = bool(read.node(dec, out.nodes[size_t(slot)]));
      }
    } else {
      const uint64_t lo = (k - middle - 1) * kRun, hi = std::min(edge_bound, lo + kRun);
      for (uint64_t e = lo; e < hi && ok; ++e) ok = bool(read.edge(dec, out.edges[size_t(e)], out.ends[size_t(e)]));
    }
    if (!ok || dec.remaining() != 0) failed_any = true;
  });
  if (failed_any) return std::nullopt;
  // Names in the order the whole record meets them: the first one read for
  // a key is the one kept.
  for (const StringInterner& part : names)
    for (const auto& [key, name] : part) interner.insert_if_absent(key, name);
  return out;
}

}  // namespace

Expected<TopologyRecord, std::string> decode_topology(std::span<const uint8_t> bytes, StringInterner& interner) {
  LoadInternerScope scope(interner);
  BinrecReader dec(bytes);
  TopologyRecord out;
  TopologyReader read;
  OB_READ(n, dec.count());
  // The records in order; they take their slots once the holes are known.
  std::vector<std::optional<NodeData>> listed;
  listed.reserve(reserve_cap_for<std::optional<NodeData>>(n));
  for (uint64_t i = 0; i < n; ++i)
    if (auto r = read.node(dec, listed.emplace_back()); !r) return unexpected(std::move(r).error());
  OB_READ(h, dec.count());
  out.holes.reserve(reserve_cap_for<uint32_t>(h));
  for (uint64_t i = 0; i < h; ++i) {
    OB_READ(hole, dec.u32());
    out.holes.push_back(hole);
  }
  OB_READ(kind, dec.variant(2));
  if (kind != 1) return unexpected(failed("graph edge property mismatch, expected Directed, found Undirected"));
  OB_READ(edge_bound, dec.word());
  if (edge_bound > kMaxSlots) {
    return unexpected(failed("invalid size: graph edge count " + std::to_string(edge_bound) +
                             " exceeds index type maximum 4294967295"));
  }
  out.edges.reserve(reserve_cap_for<std::optional<EdgeData>>(edge_bound));
  out.ends.reserve(reserve_cap_for<StableGraph::EdgeEnds>(edge_bound));
  for (uint64_t e = 0; e < edge_bound; ++e) {
    out.edges.emplace_back();
    out.ends.emplace_back();
    if (auto r = read.edge(dec, out.edges.back(), out.ends.back()); !r) return unexpected(std::move(r).error());
  }
  if (auto r = check_holes(out.holes, listed.size() + out.holes.size()); !r) return unexpected(std::move(r).error());
  out.nodes.resize(listed.size() + out.holes.size());
  size_t hole = 0, next = 0;
  for (size_t slot = 0; slot < out.nodes.size(); ++slot) {
    if (hole < out.holes.size() && out.holes[hole] == slot)
      ++hole;
    else
      out.nodes[slot] = std::move(listed[next++]);
  }
  listed = {};
  if (auto r = check_ends(out); !r) return unexpected(std::move(r).error());
  return out;
}

Expected<TopologyRecord, std::string> decode_topology_blob(std::span<const uint8_t> blob, StringInterner& interner) {
  if (auto frames = zstd_stated_frames(blob)) {
    StringInterner names;
    if (auto fast = decode_topology_frames(*frames, names)) {
      if (auto r = check_holes(fast->holes, fast->node_bound()); !r) return unexpected(std::move(r).error());
      if (auto r = check_ends(*fast); !r) return unexpected(std::move(r).error());
      for (const auto& [key, name] : names) interner.insert_if_absent(key, name);
      return std::move(*fast);
    }
  }
  auto raw = zstd_decompress_to_vec(blob);
  if (!raw) return unexpected("topology section: " + raw.error());
  auto topo = decode_topology(*raw, interner);
  if (!topo) return unexpected(std::move(topo).error());
  return topo;
}

std::optional<BinrecResult<std::vector<uint8_t>>> encode_embeddings(const DirGraph& graph) {
  if (graph.embeddings.empty()) return std::nullopt;
  return encode_to_vec([&](auto& enc) -> BinrecStatus {
    if (auto r = enc.count(graph.embeddings.size()); !r) return r;
    for (const auto& [key, store] : graph.embeddings) {
      if (auto r = enc.str(key.node_type); !r) return r;
      if (auto r = enc.str(key.text_column); !r) return r;
      if (auto r = enc.u64(store.dimension()); !r) return r;
      if (auto r = enc.count(store.data().size()); !r) return r;
      for (float f : store.data())
        if (auto r = enc.f32(f); !r) return r;
      if (auto r = enc.count(store.node_rows().size()); !r) return r;
      for (const auto& [node, row] : store.node_rows()) {
        if (auto r = enc.u64(node); !r) return r;
        if (auto r = enc.u64(row); !r) return r;
      }
      if (auto r = enc.count(store.row_nodes().size()); !r) return r;
      for (uint64_t node : store.row_nodes())
        if (auto r = enc.u64(node); !r) return r;
      if (auto r = enc.option_tag(store.metric().has_value()); !r) return r;
      if (store.metric())
        if (auto r = enc.str(*store.metric()); !r) return r;
    }
    return {};
  });
}

Expected<EmbeddingStores, std::string> read_embeddings_section(std::span<const uint8_t> bytes) {
  BinrecReader dec(bytes);
  EmbeddingStores out;
  OB_READ(n, dec.count());
  for (uint64_t i = 0; i < n; ++i) {
    OB_READ(type, dec.string());
    OB_READ(column, dec.string());
    OB_READ(dim, dec.u64());
    OB_READ(count, dec.count());
    EmbeddingFloats data;
    data.reserve(reserve_cap_for<float>(count));
    for (uint64_t k = 0; k < count; ++k) {
      OB_READ(f, dec.f32());
      data.push_back(f);
    }
    // The row map is implied by the row list; it is read to move past it.
    OB_READ(rows, dec.count());
    for (uint64_t k = 0; k < rows; ++k) {
      OB_READ(node, dec.u64());
      OB_READ(row, dec.u64());
      (void)node;
      (void)row;
    }
    OB_READ(listed, dec.count());
    std::vector<uint64_t> row_nodes;
    row_nodes.reserve(reserve_cap_for<uint64_t>(listed));
    for (uint64_t k = 0; k < listed; ++k) {
      OB_READ(node, dec.u64());
      row_nodes.push_back(node);
    }
    OB_READ(has_metric, dec.option_tag());
    std::optional<std::string> metric;
    if (has_metric) {
      OB_READ(m, dec.string());
      metric = std::move(m);
    }
    auto store = EmbeddingStore::from_parts(dim, std::move(metric), std::move(data), std::move(row_nodes));
    if (!store) return unexpected(failed(store.error().message()));
    out.insert_or_assign(EmbeddingKey{std::move(type), std::move(column)}, std::move(*store));
  }
  return out;
}

std::optional<BinrecResult<std::vector<uint8_t>>> encode_timeseries(const DirGraph& graph) {
  if (graph.timeseries_store.empty()) return std::nullopt;
  return encode_to_vec([&](auto& enc) -> BinrecStatus {
    if (auto r = enc.count(graph.timeseries_store.size()); !r) return r;
    for (const auto& [node, ts] : graph.timeseries_store) {
      if (auto r = enc.u64(node); !r) return r;
      if (auto r = enc.count(ts.keys.size()); !r) return r;
      for (Date d : ts.keys)
        if (auto r = enc.date(d); !r) return r;
      if (auto r = enc.count(ts.channels.size()); !r) return r;
      for (const auto& [name, values] : ts.channels) {
        if (auto r = enc.str(name); !r) return r;
        if (auto r = enc.count(values.size()); !r) return r;
        for (double v : values)
          if (auto r = enc.f64(v); !r) return r;
      }
    }
    return {};
  });
}

Expected<TimeseriesStore, std::string> read_timeseries_section(std::span<const uint8_t> bytes) {
  BinrecReader dec(bytes);
  TimeseriesStore out;
  OB_READ(n, dec.count());
  for (uint64_t i = 0; i < n; ++i) {
    OB_READ(node, dec.u64());
    NodeTimeseries ts;
    OB_READ(keys, dec.count());
    ts.keys.reserve(reserve_cap_for<Date>(keys));
    for (uint64_t k = 0; k < keys; ++k) {
      OB_READ(d, dec.date());
      ts.keys.push_back(d);
    }
    OB_READ(channels, dec.count());
    for (uint64_t c = 0; c < channels; ++c) {
      OB_READ(name, dec.string());
      OB_READ(count, dec.count());
      std::vector<double> values;
      values.reserve(reserve_cap_for<double>(count));
      for (uint64_t k = 0; k < count; ++k) {
        OB_READ(v, dec.f64());
        values.push_back(v);
      }
      ts.channels.insert_or_assign(std::move(name), std::move(values));
    }
    out.insert_or_assign(node, std::move(ts));
  }
  return out;
}

#undef OB_READ

}  // namespace ombrix
