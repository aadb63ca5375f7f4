/*
 * Answers a text query over a code graph with a Markdown report. The query is trimmed and
 * lower-cased once, then compared with lower-cased node fields, and the hits become owned Entity
 * records sorted best first. Those records drive all that follows: the numbered list, the walk to
 * related nodes and the source slices. Sections are appended to one string in a fixed order, with
 * the source last because it may stop early when its budget is spent.
 */
#include "graph/explore/explore.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>

#include "absl/container/flat_hash_set.h"
#include "common/fs.h"
#include "common/text.h"
#include "datatypes/value_format.h"
#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/scalar_functions.h"
#include "graph/storage/disk/graph.h"

namespace ombrix {

namespace {

// Limits both the scoring and the related list to these node types. The order matters too:
// entities with equal score and equal id stay in the order of their types here.
constexpr std::string_view kEntityTypes[] = {"Function", "Class",    "Struct", "Mixin",
                                             "Interface", "Trait", "Protocol", "Enum"};
// Edge types that the walk to related entities follows, in either direction.
constexpr std::string_view kRelations[] = {"CALLS", "USES_TYPE", "HAS_METHOD", "DEFINES", "REFERENCES_FN"};
// Counted in bytes, not characters, and without the ellipsis added after the cut.
constexpr size_t kSignatureCut = 200;
constexpr std::string_view kEmDash = "\xE2\x80\x94";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// Owns copies of the node's fields, so it holds no view into the graph. Only score_entities fills
// the signature and the score; related entities leave them empty and 0.
struct Entity {
  uint32_t node = 0;
  std::string type;
  std::string id;
  std::string title;
  std::optional<std::string> file_path;
  std::optional<int64_t> first_line, last_line;
  std::optional<std::string> signature;
  uint64_t score = 0;
};

bool is_entity_type(std::string_view t) {
  return std::find(std::begin(kEntityTypes), std::end(kEntityTypes), t) != std::end(kEntityTypes);
}

// Gives none only for a field the node lacks; a value of another type than text is formatted.
std::optional<std::string> text_field(const NodeData& n, std::string_view name) {
  std::optional<ValueView> v = n.get_field(name);
  if (!v) return std::nullopt;
  return value_to_plain_string(v->get());
}

// Takes Int64 values only. A line number stored as text or as a float counts as absent, and
// write_sources then passes over the entity.
std::optional<int64_t> int_field(const NodeData& n, std::string_view name) {
  std::optional<ValueView> v = n.get_field(name);
  if (!v || !(*v)->is(ValueTag::Int64)) return std::nullopt;
  return (*v)->as_int64();
}

// A missing id or title becomes an empty string, while a missing path or line stays absent, so
// that later steps can tell it from a real value.
Entity entity_of(const DirGraph& g, uint32_t node, const NodeData& n, std::string type) {
  Entity e;
  e.node = node;
  e.type = std::move(type);
  e.id = text_field(n, "id").value_or("");
  e.title = text_field(n, "title").value_or("");
  e.file_path = text_field(n, "file_path");
  e.first_line = int_field(n, "line_number");
  e.last_line = int_field(n, "end_line");
  return e;
}

// Both strings must be lower-cased already. An equal title scores 100; one that contains the query
// scores 30 plus a whole-number bonus that shrinks with length: "parse" in the 10-byte
// "parse_file" gives 30 + 40 / 10 = 34, and titles over 40 bytes give 30.
uint64_t title_score(const std::string& title, const std::string& q) {
  if (title == q) return 100;
  if (title.find(q) == std::string::npos) return 0;
  return 30 + 40 / std::max<uint64_t>(1, title.size());
}

// The title, signature and docstring scores add up, to 115 at most. A node that matches in its
// docstring alone scores 5 and still becomes an entity.
std::vector<Entity> score_entities(const DirGraph& g, const std::string& q) {
  std::vector<Entity> out;
  for (std::string_view type : kEntityTypes) {
    std::optional<IdList> list = g.type_indices.get(type);
    if (!list) continue;
    for (size_t i = 0; i < list->size(); ++i) {
      const uint32_t node = (*list)[i];
      const NodeData* n = g.node_weight(node);
      if (!n) continue;
      const std::string title = text_field(*n, "title").value_or("");
      uint64_t score = title_score(cypher::unicode_lower(title), q);
      std::optional<std::string> sig = text_field(*n, "signature");
      if (sig && cypher::unicode_lower(*sig).find(q) != std::string::npos) score += 10;
      if (std::optional<std::string> doc = text_field(*n, "docstring");
          doc && cypher::unicode_lower(*doc).find(q) != std::string::npos)
        score += 5;
      if (score == 0) continue;
      Entity e = entity_of(g, node, *n, std::string(type));
      e.signature = std::move(sig);
      e.score = score;
      out.push_back(std::move(e));
    }
  }
  // Equal scores are ordered by id, which makes the cut to the best entries in explore_report
  // repeatable.
  std::stable_sort(out.begin(), out.end(), [](const Entity& a, const Entity& b) {
    return a.score != b.score ? a.score > b.score : a.id < b.id;
  });
  return out;
}

// Breadth-first walk from all entry points at once. The visited set ends cycles and keeps a node
// reached by several paths from being listed twice.
std::vector<Entity> related_entities(const DirGraph& g, const std::vector<Entity>& entries, uint64_t max_depth) {
  absl::flat_hash_set<InternedKey> relations;
  for (std::string_view r : kRelations) relations.insert(intern_key(r));
  absl::flat_hash_set<uint32_t> visited, entry_nodes;
  std::vector<uint32_t> frontier, order;
  for (const Entity& e : entries) {
    entry_nodes.insert(e.node);
    if (visited.insert(e.node).second) frontier.push_back(e.node);
  }
  // Each round goes one edge further: with a depth of 2 it reaches the neighbours and their
  // neighbours, or stops sooner when a round finds nothing new.
  for (uint64_t level = 0; level < max_depth && !frontier.empty(); ++level) {
    std::vector<uint32_t> next;
    auto visit = [&](uint32_t peer) {
      if (visited.insert(peer).second) {
        next.push_back(peer);
        order.push_back(peer);
      }
    };
    for (uint32_t n : frontier) {
      for (const EdgeRef& e : g.graph.edges_directed(n, Direction::Outgoing))
        if (e.weight && relations.contains(e.weight->connection_type)) visit(e.target);
      for (const EdgeRef& e : g.graph.edges_directed(n, Direction::Incoming))
        if (e.weight && relations.contains(e.weight->connection_type)) visit(e.source);
    }
    frontier = std::move(next);
  }
  std::vector<Entity> out;
  for (uint32_t node : order) {
    if (entry_nodes.contains(node)) continue;
    const NodeData* n = g.node_weight(node);
    if (!n) continue;
    std::string type = g.interner.resolve(n->node_type);
    // Other node types are dropped here and not during the walk, so a path may still run through
    // them to an entity.
    if (!is_entity_type(type)) continue;
    out.push_back(entity_of(g, node, *n, std::move(type)));
  }
  std::stable_sort(out.begin(), out.end(), [](const Entity& a, const Entity& b) { return a.id < b.id; });
  return out;
}

// Fills gaps with fixed text: an entity with neither path nor lines gives `(unknown):0-0`.
std::string location(const Entity& e) {
  return "`" + e.file_path.value_or("(unknown)") + ":" + std::to_string(e.first_line.value_or(0)) + "-" +
         std::to_string(e.last_line.value_or(0)) + "`";
}

std::string cut_signature(const std::string& sig) {
  if (sig.size() <= kSignatureCut) return sig;
  // The size test above makes this index valid. The loop steps back over UTF-8 continuation bytes:
  // for a three-byte character at bytes 199 to 201 it goes from 200 to 199, and the whole
  // character is left out instead of being split.
  size_t end = kSignatureCut;
  while (end > 0 && (static_cast<unsigned char>(sig[end]) & 0xC0) == 0x80) --end;
  return sig.substr(0, end) + std::string(kEllipsis);
}

// Whether `p` (already resolved) lies in one of the resolved `bases`.
bool inside(const std::filesystem::path& p, const std::vector<std::filesystem::path>& bases) {
  // Compares whole path components, not characters: a base /src/app holds /src/app/x.c but not
  // /src/application/x.c. Without bases nothing is inside.
  for (const std::filesystem::path& base : bases) {
    auto [b, q] = std::mismatch(base.begin(), base.end(), p.begin(), p.end());
    if (b == base.end()) return true;
  }
  return false;
}

// The text of a source file: the stored path, then each root joined with
// it, the first that resolves inside an allowed directory and reads as
// UTF-8.
std::optional<std::string> read_source(const std::string& stored, const std::vector<std::string>& roots,
                                       const std::vector<std::filesystem::path>& bases) {
  // When the stored path is absolute, joining it to a root yields the stored path again.
  std::vector<std::filesystem::path> candidates{std::filesystem::path(stored)};
  for (const std::string& r : roots) candidates.push_back(std::filesystem::path(r) / stored);
  for (const std::filesystem::path& c : candidates) {
    std::error_code ec;
    // Links and ".." must be resolved before the test, or a path could start with a base and still
    // lead out of it. A file that does not exist fails here and the next candidate is tried.
    const std::filesystem::path real = std::filesystem::canonical(c, ec);
    if (ec || !inside(real, bases)) continue;
    // Reads the resolved path, the same one that was tested.
    Result<std::string> text = fs::read_file(real);
    if (text && is_valid_utf8(*text)) return std::move(*text);
  }
  return std::nullopt;
}

// Only the roots the caller names: the paths come from the graph, which
// someone else may have made, and the working directory is the caller's
// own, whose files must not end up in a report unasked.
std::vector<std::filesystem::path> allowed_bases(const std::vector<std::string>& roots) {
  std::vector<std::filesystem::path> bases;
  // One error code serves the whole loop because canonical clears it on success; a root that does
  // not resolve is left out and the others stay.
  std::error_code ec;
  for (const std::string& r : roots)
    if (auto real = std::filesystem::canonical(r, ec); !ec) bases.push_back(real);
  return bases;
}

// The lines are views into the text, which must outlive them. A final newline adds no empty line:
// "a\nb\n" gives two lines, and an empty text gives none. A carriage return before the newline is
// dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// Line numbers start at 1 and both ends are included. Merging gathers the titles of all the
// entities a range covers.
struct Range {
  int64_t first = 0, last = 0;
  std::vector<std::string> titles;
};

// Appends the source slices of the entry points; a spent budget ends the
// report.
void write_sources(std::string& out, const std::vector<Entity>& entries, const ExploreOptions& opts,
                   const std::vector<std::string>& roots) {
  std::map<std::string, std::vector<Range>> groups;  // ordered by path bytes
  for (const Entity& e : entries) {
    // An entity without a path or without a usable line range gets no slice and no message.
    if (!e.file_path || !e.first_line || !e.last_line || *e.first_line < 1 || *e.last_line < *e.first_line) continue;
    groups[*e.file_path].push_back(Range{*e.first_line, *e.last_line, {e.title}});
  }
  const std::vector<std::filesystem::path> bases = allowed_bases(roots);
  // Counts the bytes of the numbered lines with their prefix and newline; headings, titles and
  // fences are not charged.
  uint64_t used = 0;
  for (auto& [path, ranges] : groups) {
    std::optional<std::string> text = read_source(path, roots, bases);
    if (!text) {
      out += "### `" + path + "`\n_could not read source_\n\n";
      continue;
    }
    const std::vector<std::string_view> lines = split_lines(*text);
    out += "### `" + path + "`\n\n";
    // The merge below compares a range only with the last merged one, which works only when the
    // starts ascend.
    std::stable_sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
    std::vector<Range> merged;
    for (Range& r : ranges) {
      // The added 1 joins ranges that touch: 10-20 and 21-30 become 10-30, while 10-20 and 22-30
      // stay apart. For a range nested in the last one, the maximum keeps the larger end.
      if (!merged.empty() && merged.back().last + 1 >= r.first) {
        merged.back().last = std::max(merged.back().last, r.last);
        merged.back().titles.push_back(std::move(r.titles.front()));
      } else {
        merged.push_back(std::move(r));
      }
    }
    for (const Range& r : merged) {
      // Catches a budget of 0 before any line is written; a larger budget runs out in the line
      // loop below.
      if (used >= opts.source_budget) {
        out += "_\xE2\x80\xA6 truncated (source budget reached) \xE2\x80\xA6_\n\n";
        return;
      }
      // The file may have fewer lines than the graph recorded: a range that starts past the end is
      // skipped, and one that only ends past it is shortened.
      if (r.first > static_cast<int64_t>(lines.size())) continue;
      std::string titles;
      for (size_t i = 0; i < r.titles.size(); ++i) titles += (i ? ", " : "") + r.titles[i];
      out += "<!-- " + titles + " -->\n```\n";
      const int64_t last = std::min<int64_t>(r.last, static_cast<int64_t>(lines.size()));
      for (int64_t ln = r.first; ln <= last; ++ln) {
        char num[32];
        std::snprintf(num, sizeof num, "%5lld", static_cast<long long>(ln));
        std::string line = std::string(num) + "  " + std::string(lines[ln - 1]) + "\n";
        out += line;
        used += line.size();
        // The line that reaches the budget is written whole, so the total can pass it by part of a
        // line. The fence is closed before the note, which would otherwise appear as code.
        if (used >= opts.source_budget) {
          out += "```\n_\xE2\x80\xA6 truncated \xE2\x80\xA6_\n\n";
          return;
        }
      }
      out += "```\n\n";
    }
  }
}

}  // namespace

std::string explore_report(const DirGraph& g, std::string_view query, const ExploreOptions& opts,
                           const std::vector<std::string>& source_roots) {
  const std::string trimmed(cypher::unicode_trim(query, true, true));
  if (trimmed.empty()) return "## Query\n\n_empty query_\n";
  const std::string q = cypher::unicode_lower(trimmed);
  // Held until the function returns, so it spans the scoring and the walk as well as the output.
  auto scope = g.graph.read_scope();
  std::vector<Entity> entries = score_entities(g, q);
  // The list is sorted best first, so cutting its tail keeps the best. A limit of 0 empties it and
  // leads to the answer for no matches.
  if (entries.size() > opts.max_entities) entries.resize(opts.max_entities);
  if (entries.empty())
    return "## Query\n\n`" + trimmed + "`\n\n_No matching Function/Class/Interface nodes in this graph._\n";

  std::string out = "## Query\n\n`" + trimmed + "`\n\n";
  out += "## Entry points (" + std::to_string(entries.size()) + ")\n\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entity& e = entries[i];
    out += std::to_string(i + 1) + ". **" + e.type + " `" + e.id + "`** " + std::string(kEmDash) + " " + location(e) +
           "\n";
    if (e.signature && !e.signature->empty()) out += "   signature: `" + cut_signature(*e.signature) + "`\n";
  }
  out += "\n";
  if (opts.max_depth > 0) {
    std::vector<Entity> related = related_entities(g, entries, opts.max_depth);
    if (!related.empty()) {
      out += "## Related (" + std::to_string(related.size()) + ")\n\n";
      for (const Entity& e : related)
        out += "- " + e.type + " `" + e.id + "` " + std::string(kEmDash) + " " + location(e) + "\n";
      out += "\n";
    }
  }
  if (opts.include_source) {
    out += "## Source\n\n";
    write_sources(out, entries, opts, source_roots);
  }
  return out;
}

}  // namespace ombrix
