// Entity blocks of the N-Triples loader: the consecutive item lines of one
// subject folded into what becomes (or joins) its node, and a line batch
// parsed into its blocks.
//
// Parsing and folding touch no graph state, so batches are parsed on worker
// threads; the loader then takes the blocks in input order. A block that
// continues the last block of the previous batch (the same subject across
// the cut) is absorbed into it, which gives what folding the lines of both
// one after another gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "datatypes/values.h"
#include "graph/interned_key.h"
#include "graph/io/ntriples/loader.h"
#include "graph/io/ntriples/parallel_bz2.h"
#include "graph/io/ntriples/parser.h"

namespace ombrix::ntriples {

// An entity-valued claim, with what the loader needs of its target and
// type worked out where it was parsed.
struct BlockEdge {
  std::string connection_type;
  std::string target;  // "Q42"
  InternedKey connection_key = 0;             // intern_key(connection_type)
  std::optional<uint32_t> target_number;      // q_number(target)
  std::optional<uint32_t> target_canonical;   // canonical_q_number(target)
};

struct EntityBlock {
  std::string qid;
  std::optional<uint32_t> number;     // q_number(qid)
  std::optional<uint32_t> canonical;  // canonical_q_number(qid)
  // Ascending by key; a later value of a key replaces the earlier one.
  std::vector<std::pair<std::string, Value>> properties;
  std::vector<BlockEdge> edges;  // in input order
  std::optional<std::string> label;
  std::optional<std::string> description;
  std::optional<std::string> klass;  // the first P31 value
  uint32_t first_line = 0;           // index of the block's first line in its batch

  void set_property(std::string key, Value value);
  // The lines of `later` (the same subject, right after this block's).
  void absorb(EntityBlock&& later);
};

// Folds one parsed line of the block's subject into the block.
void fold_triple(EntityBlock& block, const ParsedTriple& t, const NtriplesLoadOptions& opt);

struct ParsedBatch {
  std::vector<EntityBlock> blocks;  // in line order; neighbours have different subjects
  std::vector<uint32_t> refused;    // ascending batch indices of the item lines the parser refused
  // The other lines that are not valid N-Triples: for each, the number of
  // item lines before it in the batch (ascending).
  std::vector<uint32_t> refused_other;
  uint32_t lines = 0;               // item lines of the batch, refused ones included
};

ParsedBatch parse_batch(const LineBatch& batch, const NtriplesLoadOptions& opt);

}  // namespace ombrix::ntriples
