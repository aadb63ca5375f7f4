// run_ntriples_load: loads an N-Triples dump (typically the Wikidata truthy
// dump) into an existing graph, in the graph's own storage kind.
//
// Each Wikidata item subject becomes one node: its direct-property literals
// become properties, its entity-valued direct properties become connections,
// its first P31 value gives the node type, which afterwards takes that
// class's label as its name. A subject whose lines are not contiguous is
// merged into the node of its first block.
//
// The load runs in phases (stream and parse; columnar build on mapped and
// disk storage; edges; the CSR index and Finalising on disk), each reported
// to the progress sink, which can stop the load ("<cancelled>"). A damaged
// input, a failed write or an unreadable result fails the load with a text;
// the graph then holds what was done before the failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "common/result.h"
#include "graph/io/ntriples/parallel_bz2.h"
#include "graph/io/ntriples/parser.h"
#include "graph/io/ntriples/progress.h"

namespace ombrix {
class DirGraph;
}  // namespace ombrix

namespace ombrix::ntriples {

struct NtriplesLoadOptions {
  std::optional<uint64_t> max_entities;
  std::optional<uint64_t> max_triples;
  absl::flat_hash_map<std::string, std::string> node_types;        // class Q-code -> type name
  absl::flat_hash_map<std::string, std::string> predicate_labels;  // P-code -> key / connection type
  std::optional<NameSet> predicates;
  std::optional<NameSet> languages;
  ProgressSink* progress = nullptr;
  bool verbose = false;
  bool resolve_type_labels = true;
  // Threads that parse line batches; none: chosen from the processors the
  // process may run on; 0: the loading thread parses.
  std::optional<size_t> parse_workers;
  size_t batch_lines = kBatchLines;             // item lines of a parsed batch at most
  // Bytes of input a parsed batch is read from (its lines cut by the parse
  // workers); 0: the reader thread cuts batches of item lines.
  size_t batch_bytes = size_t{1} << 20;
  uint64_t progress_every_lines = 5000000;      // a Phase 1 update after every this many item lines
};

struct NtriplesLoadStats {
  uint64_t triples_scanned = 0;
  uint64_t entities = 0;
  uint64_t edges_created = 0;
  uint64_t edges_skipped = 0;
  uint64_t lines_skipped = 0;  // lines that are not valid N-Triples, whatever their subject
  double seconds = 0;
};

// The graph is borrowed exclusively for the whole call; the caller has
// released the interpreter lock.
Expected<NtriplesLoadStats, std::string> run_ntriples_load(DirGraph& graph, const std::string& path,
                                                           const NtriplesLoadOptions& options);

}  // namespace ombrix::ntriples
