#include "graph/user_id_lookup.h"

#include <charconv>

#include "graph/dir_graph.h"
#include "graph/storage/mod.h"

namespace ombrix {

namespace {

// An integer written in decimal, nothing around it.
std::optional<int64_t> decimal_text_int(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The number a numeric id stands for, as an exact integer where it is one.
std::optional<int64_t> integral_number(const Value& v) {
  switch (v.tag()) {
    case ValueTag::Int64: return v.as_int64();
    case ValueTag::UniqueId: return int64_t(v.as_unique_id());
    case ValueTag::Float64: return exact_i64_of_float(v.as_float64());
    default: return std::nullopt;
  }
}

bool is_number(const Value& v) {
  return v.is(ValueTag::Int64) || v.is(ValueTag::UniqueId) || v.is(ValueTag::Float64);
}

// Equal as an id typed exactly: the same value, or numbers of one value.
bool same_id(const Value& stored, const Value& given) {
  if (stored == given) return true;
  if (!is_number(stored) || !is_number(given)) return false;
  auto a = integral_number(stored), b = integral_number(given);
  return a && b && *a == *b;
}

std::optional<Value> stored_id(const DirGraph& g, uint32_t node) {
  return g.graph.get_node_id(node);
}

std::optional<uint32_t> index_lookup(const DirGraph& g, std::string_view type, const Value& id, bool build_index) {
  return build_index ? g.lookup_by_id_indexed(type, id) : g.lookup_by_id(type, id);
}

}  // namespace

IdCandidates text_converted_ids(const Value& id) {
  IdCandidates out;
  if (id.is(ValueTag::String)) {
    if (auto n = decimal_text_int(id.as_string())) out.push_back(Value::int64(*n));
  } else if (auto n = integral_number(id)) {
    out.push_back(Value::string(std::to_string(*n)));
  }
  return out;
}

std::optional<uint32_t> find_user_id_at(const DirGraph& g, std::string_view type, const Value& id,
                                        IdMatchLevel level, bool build_index) {
  if (level == IdMatchLevel::Exact) {
    // The engine's index also reads "Q42" as 42; such an answer is a
    // converted one, so only a node whose id is the given one counts here.
    auto n = index_lookup(g, type, id, build_index);
    if (!n) return std::nullopt;
    auto stored = stored_id(g, *n);
    if (stored && same_id(*stored, id)) return n;
    return std::nullopt;
  }
  for (const Value& c : text_converted_ids(id))
    if (auto n = index_lookup(g, type, c, build_index)) return n;
  if (id.is(ValueTag::String)) return index_lookup(g, type, id, build_index);
  return std::nullopt;
}

std::optional<uint32_t> find_user_id(const DirGraph& g, std::string_view type, const Value& id, bool build_index) {
  if (auto n = find_user_id_at(g, type, id, IdMatchLevel::Exact, build_index)) return n;
  return find_user_id_at(g, type, id, IdMatchLevel::Converted, build_index);
}

Expected<std::optional<uint32_t>, std::string> find_user_id_by_scan(const GraphBackend& backend,
                                                                    std::string_view type, const Value& id) {
  auto exact = find_id_coerced(backend, type, id);
  if (!exact || *exact) return exact;
  for (const Value& c : text_converted_ids(id)) {
    auto n = find_id_coerced(backend, type, c);
    if (!n || *n) return n;
  }
  return std::optional<uint32_t>{};
}

}  // namespace ombrix
