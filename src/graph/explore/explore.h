// explore_report: the Markdown answer to "how does X work" over a graph built
// from source code. Code entities are scored by name, signature and
// docstring; the best become entry points, their neighbourhood along the
// code relations gives the related entities, and the source lines of the
// entry points are cut out of their files.
//
// Source files are read only where their resolved path (links followed)
// lies inside the current directory or one of the source roots: a graph
// built elsewhere cannot make the report show an arbitrary file. The report
// never fails; every problem is a line of text. The graph is only read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>


namespace ombrix {

class DirGraph;

struct ExploreOptions {
  uint64_t max_entities = 10;
  uint64_t max_depth = 2;
  uint64_t source_budget = 32768;  // bytes of numbered source lines
  bool include_source = true;
};

std::string explore_report(const DirGraph& g, std::string_view query, const ExploreOptions& opts,
                           const std::vector<std::string>& source_roots);

}  // namespace ombrix
