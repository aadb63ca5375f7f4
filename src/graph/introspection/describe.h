// describe_graph: the XML-like text that KnowledgeGraph.describe returns, a
// description of a graph written for AI agents and disclosed step by step.
// Without a track it is an overview whose shape follows the number of core
// node types (full inventory, compact inventory, the 50 largest types, or a
// type distribution for the largest graphs); with `types` the full detail
// of the named types; with tracks a type search and the connection-type
// documentation.
//
// The text is written by templates, one element per line, two spaces of
// indentation per level, names and values escaped (describe_text.h). It
// only reads the graph, except that a type search on a graph of more than
// 200 core types fills the graph's type-connectivity and edge-type-count
// caches once. Errors (an unknown node type in `types`, an unknown
// connection type in `connections`) are texts; nothing is written then.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace ombrix {

class DirGraph;

// Off: not asked (omitted, None or False); On: True; Topics: a list of names.
struct DescribeAxis {
  enum class Kind : uint8_t { Off, On, Topics };
  Kind kind = Kind::Off;
  std::vector<std::string> topics;

  static DescribeAxis off() { return {}; }
  static DescribeAxis on() { return {Kind::On, {}}; }
  static DescribeAxis of_topics(std::vector<std::string> t) { return {Kind::Topics, std::move(t)}; }
  bool is_off() const { return kind == Kind::Off; }
};

struct DescribeRequest {
  std::optional<std::vector<std::string>> types;  // empty counts as not given
  std::optional<std::string> type_search;         // "" still counts as given
  DescribeAxis connections;
  DescribeAxis cypher;
  DescribeAxis fluent;
  std::optional<uint64_t> max_pairs;        // absent: 50
  std::optional<uint64_t> sample_truncate;  // absent: no truncation
};

Expected<std::string, std::string> describe_graph(const DirGraph& g, const DescribeRequest& req);

}  // namespace ombrix
