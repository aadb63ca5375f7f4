// The type_search track of describe: the core types whose names contain a
// text (ignoring ASCII case in the names), each with its busiest
// connections, the types one hop away, and a hint; without a match, the
// largest types.
#include <algorithm>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "graph/dir_graph.h"
#include "graph/introspection/describe_text.h"
#include "graph/languages/cypher/executor/scalar_functions.h"

namespace ombrix::describe {

namespace {

// Filled by position in describe_type_search, so the order of the fields matters. The two line
// limits apply to each direction separately: lines for a match, neighbour_lines for a connected
// type.
struct Limits {
  size_t matches, lines, neighbours, neighbour_lines;
};

struct Match {
  std::string name;
  uint64_t count = 0;
};

// Looks for lowered at every offset of name. The caller must pass text already in lower case,
// because only the name is folded here. For "WellBore" and "bore" the first match is at offset 4.
// An empty text matches every name.
bool type_name_matches(std::string_view name, std::string_view lowered) {
  if (lowered.empty()) return true;
  if (lowered.size() > name.size()) return false;
  // The bound is written as a sum so that no unsigned subtraction can wrap.
  for (size_t i = 0; i + lowered.size() <= name.size(); ++i) {
    bool ok = true;
    for (size_t j = 0; j < lowered.size() && ok; ++j) {
      char c = name[i + j];
      // Only A to Z are folded; other bytes, including those of multi-byte characters, are
      // compared unchanged.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      ok = c == lowered[j];
    }
    if (ok) return true;
  }
  return false;
}

}  // namespace

// Runs in stages: filter and sort the core types, print the matches while adding up weights for
// their neighbours, then print the heaviest neighbours. Output is appended to out and ends without
// a newline on both exits.
void describe_type_search(std::string& out, const DirGraph& g, std::string_view pattern) {
  out.reserve(out.size() + 4096);
  const std::string lowered = cypher::unicode_lower(pattern);
  const bool large = describe_size_tier(g) >= 2;
  // On a large graph at most 20 matches appear with up to 5 lines per direction, against 50 and 10
  // otherwise.
  const Limits lim = large ? Limits{20, 5, 15, 3} : Limits{50, 10, 30, 5};

  const std::vector<TypeIndices::Entry> entries = g.type_indices.entries();
  std::vector<Match> matches;
  for (const TypeIndices::Entry& e : entries)
    if (!is_supporting(g, e.name) && type_name_matches(e.name, lowered))
      matches.push_back(Match{std::string(e.name), e.list.size()});
  // Breaking ties by name makes the cut to the shown matches repeatable.
  std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    return a.count != b.count ? a.count > b.count : a.name < b.name;
  });
  const size_t total = matches.size();
  const size_t shown = std::min(total, lim.matches);

  out += "<type_search pattern=\"" + xml_escape(pattern) + "\" matches=\"" + std::to_string(total) + "\"";
  // Written only when matches were cut, so its absence means the list is complete.
  if (shown < total) out += " shown=\"" + std::to_string(shown) + "\"";
  out += " depth=\"1\">\n";
  // Returns before any connection data is fetched. The suggestion reuses the entries read above,
  // with the same exclusion of supporting types.
  if (total == 0) {
    std::vector<Match> all;
    for (const TypeIndices::Entry& e : entries)
      if (!is_supporting(g, e.name)) all.push_back(Match{std::string(e.name), e.list.size()});
    std::stable_sort(all.begin(), all.end(), [](const Match& a, const Match& b) { return a.count > b.count; });
    out += "  <no_matches/>\n";
    out += "  <suggestion>No types match. Largest types in graph:\n";
    for (size_t i = 0; i < all.size() && i < 10; ++i)
      out += "    " + xml_escape(all[i].name) + " (" + std::to_string(all[i].count) + ")\n";
    out += "  </suggestion>\n";
    out += "</type_search>";
    return;
  }

  // Connection lists: from the cached triples when there are any (built once
  // for the whole search), else per type from the connections.
  std::optional<std::vector<ConnectivityTriple>> triples = g.get_type_connectivity();
  // Stays empty when no triples are cached; lists_of then computes each type on demand.
  ConnectionLists table;
  if (triples) {
    for (const ConnectivityTriple& t : *triples) {
      table[t.src].outgoing.push_back(NeighborOverview{t.conn, t.tgt, t.count});
      table[t.tgt].incoming.push_back(NeighborOverview{t.conn, t.src, t.count});
    }
    auto by_count = [](const NeighborOverview& a, const NeighborOverview& b) { return a.count > b.count; };
    for (auto& [name, l] : table) {
      std::stable_sort(l.outgoing.begin(), l.outgoing.end(), by_count);
      std::stable_sort(l.incoming.begin(), l.incoming.end(), by_count);
    }
  }
  // Once triples exist they are the only source: a type absent from them gets empty lists, not a
  // summary. A failed summary also becomes empty lists, so one bad type does not stop the search.
  auto lists_of = [&](const std::string& type) -> NeighborLists {
    if (triples) {
      auto it = table.find(type);
      return it == table.end() ? NeighborLists{} : it->second;
    }
    auto r = type_connection_summary(g, type);
    return r ? std::move(*r) : NeighborLists{};
  };
  auto out_line = [&](std::string_view indent, const NeighborOverview& n) {
    out += std::string(indent) + "<out type=\"" + xml_escape(n.connection_type) + "\" target=\"" +
           xml_escape(n.peer_type) + "\" count=\"" + std::to_string(n.count) + "\"/>\n";
  };
  auto in_line = [&](std::string_view indent, const NeighborOverview& n) {
    out += std::string(indent) + "<in type=\"" + xml_escape(n.connection_type) + "\" source=\"" +
           xml_escape(n.peer_type) + "\" count=\"" + std::to_string(n.count) + "\"/>\n";
  };

  // Filled completely before the first match is printed, so a match that comes later is not
  // collected as a neighbour of an earlier one. Matches beyond the cut are not in the set and can
  // still appear as neighbours.
  absl::flat_hash_set<std::string> shown_set;
  for (size_t i = 0; i < shown; ++i) shown_set.insert(matches[i].name);
  // Sums the counts of the printed lines that lead to each neighbour. If two matches show lines to
  // the same type with counts 30 and 12, its weight is 42. Connections beyond the line limit add
  // nothing.
  absl::flat_hash_map<std::string, uint64_t> weights;
  for (size_t i = 0; i < shown; ++i) {
    const Match& m = matches[i];
    out += "  <match name=\"" + xml_escape(m.name) + "\" count=\"" + std::to_string(m.count) + "\">\n";
    const NeighborLists l = lists_of(m.name);
    for (size_t k = 0; k < l.outgoing.size() && k < lim.lines; ++k) {
      out_line("    ", l.outgoing[k]);
      if (!shown_set.contains(l.outgoing[k].peer_type)) weights[l.outgoing[k].peer_type] += l.outgoing[k].count;
    }
    for (size_t k = 0; k < l.incoming.size() && k < lim.lines; ++k) {
      in_line("    ", l.incoming[k]);
      if (!shown_set.contains(l.incoming[k].peer_type)) weights[l.incoming[k].peer_type] += l.incoming[k].count;
    }
    out += "  </match>\n";
  }

  // The hash map has no useful order, so its entries are copied out and sorted by weight, then by
  // name, before the limit is applied.
  std::vector<std::pair<std::string, uint64_t>> neighbours(weights.begin(), weights.end());
  std::sort(neighbours.begin(), neighbours.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  if (neighbours.size() > lim.neighbours) neighbours.resize(lim.neighbours);
  if (!neighbours.empty()) {
    out += "  <connected depth=\"1\">\n";
    for (const auto& [name, w] : neighbours) {
      std::optional<IdList> list = g.type_indices.get(name);
      // The count attribute is the number of nodes of the type, not the weight that ranked it.
      out += "    <type name=\"" + xml_escape(name) + "\" count=\"" + std::to_string(list ? list->size() : 0) + "\"";
      const NeighborLists l = lists_of(name);
      if (l.outgoing.empty() && l.incoming.empty()) {
        out += "/>\n";
        continue;
      }
      out += ">\n";
      for (size_t k = 0; k < l.outgoing.size() && k < lim.neighbour_lines; ++k) out_line("      ", l.outgoing[k]);
      for (size_t k = 0; k < l.incoming.size() && k < lim.neighbour_lines; ++k) in_line("      ", l.incoming[k]);
      out += "    </type>\n";
    }
    out += "  </connected>\n";
  }
  out += "  <hint>Use graph_overview(types=['TypeName']) for properties + samples.</hint>\n";
  out += "</type_search>";
}

}  // namespace ombrix::describe
