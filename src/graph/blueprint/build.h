// The blueprint build: a parsed blueprint and its CSV files into an empty
// graph, phase by phase (collect the node types, parse the CSV files in parallel,
// manual nodes, top-level then sub-node types, parent types, foreign-key
// edges, junction edges, the optional purge of placeholder nodes).
//
// Preparation (reading, filtering, deriving, typing) runs on the worker pool
// and never touches the graph; every write to the graph and to the report
// happens on the calling thread, in blueprint order. Fatal problems end the build
// with one message; the others go to the report's errors or warnings and
// the build goes on. A failed build leaves a partly filled graph, which the
// caller drops.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/fs.h"
#include "common/result.h"
#include "graph/blueprint/csv_loader.h"
#include "graph/blueprint/document.h"
#include "graph/blueprint/property_columns.h"

namespace ombrix {
class DirGraph;
}  // namespace ombrix

namespace ombrix::blueprint {

// One node type to load.
struct CollectedSpec {
  std::string type_name;
  NodeSpec spec;
  std::optional<std::string> parent;  // the top-level type of a sub-node type
  bool manual = false;                // top-level type without "csv"
};

struct BuildReport {
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  std::map<std::string, uint64_t> nodes_by_type;
  std::map<std::string, uint64_t> edges_by_type;  // input rows offered per connection type
  uint64_t purged = 0;
};

// `input_root` of the settings: absolute as written, relative joined onto
// the blueprint's directory, absent the directory itself.
fs::Path input_root(const Settings& settings, const fs::Path& blueprint_dir);

// Whether a node type is read chunk by chunk: it has a CSV, no timeseries, no
// spatial declarations, is not manual, and its file reaches
// OMBRIX_BLUEPRINT_STREAMING_THRESHOLD_MB (default 100).
bool should_stream_spec(const CollectedSpec& spec, const fs::Path& root);
// OMBRIX_BLUEPRINT_NODE_CHUNK_SIZE (default 250000; 0 or unparsable gives
// the default, since a chunk size of 0 would load nothing).
size_t blueprint_node_chunk_size();
// OMBRIX_BLUEPRINT_JUNCTION_CHUNK_SIZE (default 100000, the same rule).
size_t blueprint_junction_chunk_size();

// The parsed tables of one build, by the "csv" text as written. Entries are
// shared and never change.
class CsvTableCache {
 public:
  std::shared_ptr<const CsvTable> find(const std::string& csv) const;
  void insert(const std::string& csv, std::shared_ptr<const CsvTable> table);

 private:
  mutable std::mutex mu_;
  absl::flat_hash_map<std::string, std::shared_ptr<const CsvTable>> tables_;
};

// Parses each listed file on the worker pool into the cache; a file that
// fails is left out silently (its reader reports it later).
void parse_in_parallel(const fs::Path& root, const std::vector<std::string>& csvs, CsvTableCache& cache);
// The cached table of `csv`, parsing it on a miss.
Expected<std::shared_ptr<const CsvTable>, std::string> read_spec_csv(CsvTableCache& cache, const fs::Path& root,
                                                                     const std::string& csv);

// Whether a node table keeps `header` as a column: the property-column rule
// of the blueprint document (which keeps the id and title columns whatever
// the exclusions), with `extra_excluded` (a timeseries' own columns) left
// out as well unless it is the id or title column.
bool keep_streamed_header(std::string_view header, const PropertyColumnRule& rule,
                          const std::vector<std::string>& extra_excluded, std::string_view id_column,
                          std::string_view title_column);

// The header names a node chunk keeps as columns: the id and title
// columns, and every other header that the property-column rule keeps and
// `extra_excluded` does not hold; each name once, in header order.
std::vector<std::string> select_streaming_columns(const std::vector<std::string>& headers, const NodeSpec& spec,
                                                  const std::string& type_name,
                                                  const std::vector<std::string>& extra_excluded);

// Builds the graph. The compute list is checked first, then run, and the
// node types of the blueprint it leaves are loaded.
Expected<BuildReport, std::string> build_graph_from_blueprint(DirGraph& graph, Blueprint& blueprint,
                                                              const fs::Path& blueprint_dir);

}  // namespace ombrix::blueprint
