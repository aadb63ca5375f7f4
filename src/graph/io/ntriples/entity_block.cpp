/*
 * Folds parsed lines into entity blocks, one block per run of item lines with the same subject.
 * parse_batch walks a batch and starts a block when the subject changes, and fold_triple turns
 * each line into an edge, a property, a label or a description. absorb joins two blocks cut apart
 * by a batch boundary and has to follow the same rules of precedence as folding.
 */
#include "graph/io/ntriples/entity_block.h"

#include <algorithm>

namespace ombrix::ntriples {

void EntityBlock::set_property(std::string key, Value value) {
  // Lines of one subject arrive in no key order; a block holds a few dozen
  // keys at most, so a sorted vector beats a tree.
  auto it = std::lower_bound(properties.begin(), properties.end(), key,
                             [](const auto& p, const std::string& k) { return p.first < k; });
  // Inserting at the lower bound keeps the vector sorted, which the next search depends on.
  if (it != properties.end() && it->first == key) it->second = std::move(value);
  else properties.emplace(it, std::move(key), std::move(value));
}

void EntityBlock::absorb(EntityBlock&& later) {
  if (properties.empty()) {
    properties = std::move(later.properties);
  } else {
    for (auto& [k, v] : later.properties) set_property(std::move(k), std::move(v));
  }
  if (edges.empty()) edges = std::move(later.edges);
  else edges.insert(edges.end(), std::make_move_iterator(later.edges.begin()), std::make_move_iterator(later.edges.end()));
  // Later label and description win, as a later line overwrites them in fold_triple; klass keeps
  // its first value. The number, canonical and first_line of this block stay.
  if (later.label) label = std::move(later.label);
  if (later.description) description = std::move(later.description);
  if (!klass) klass = std::move(later.klass);
}

void fold_triple(EntityBlock& e, const ParsedTriple& t, const NtriplesLoadOptions& opt) {
  switch (t.kind) {
    case PredicateKind::DirectProperty: {
      // The filter sees the raw property, before any label replaces it. A filter without P31
      // therefore leaves klass unset as well.
      if (opt.predicates && !filter_allows(t.property, opt.predicates)) return;
      auto lbl = opt.predicate_labels.find(absl::string_view(t.property.data(), t.property.size()));
      std::string key = lbl != opt.predicate_labels.end() ? lbl->second : std::string(t.property);
      std::visit(
          [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, term::Entity>) {
              if (t.property == "P31" && !e.klass) e.klass = o.qid;
              BlockEdge& edge = e.edges.emplace_back();
              // The key is interned before the next line moves the string away.
              edge.connection_key = intern_key(key);
              edge.connection_type = std::move(key);
              edge.target = o.qid;
              edge.target_number = q_number(o.qid);
              edge.target_canonical = canonical_q_number(o.qid);
            } else if constexpr (std::is_same_v<T, term::Literal>) {
              e.set_property(std::move(key), Value::string(o.text));
            } else if constexpr (std::is_same_v<T, term::LangLiteral>) {
              if (filter_allows(o.lang, opt.languages)) e.set_property(std::move(key), Value::string(o.text));
            } else if constexpr (std::is_same_v<T, term::TypedLiteral>) {
              e.set_property(std::move(key), parse_xsd_literal(o.text, o.datatype));
            }
          },
          t.object);
      return;
    }
    case PredicateKind::Label:
    case PredicateKind::Description: {
      std::optional<std::string>& slot = t.kind == PredicateKind::Label ? e.label : e.description;
      // A literal without a language is taken as it is; only tagged ones pass the language filter.
      if (const auto* l = std::get_if<term::Literal>(&t.object)) slot = l->text;
      else if (const auto* ll = std::get_if<term::LangLiteral>(&t.object)) {
        if (filter_allows(ll->lang, opt.languages)) slot = ll->text;
      }
      return;
    }
    default: return;
  }
}

ParsedBatch parse_batch(const LineBatch& batch, const NtriplesLoadOptions& opt) {
  ParsedBatch out;
  uint32_t i = 0;
  out.refused_other = batch.other_refused;
  auto other = [&](std::string_view line) {
    // i is the number of item lines so far, so a bad line after three of them is recorded as 3.
    if (!parse_ntriples_line(line)) out.refused_other.push_back(i);
  };
  for_each_line(batch, [&](std::string_view line) {
    // The index advances before parsing, so refused lines keep their place in the count.
    const uint32_t at = i++;
    auto t = parse_ntriples_line(line);
    if (!t) {
      out.refused.push_back(at);
      return;
    }
    if (!t->subject) return;
    // Only the last block is compared: subjects Q1, Q1, Q2, Q1 give three blocks.
    if (out.blocks.empty() || out.blocks.back().qid != *t->subject) {
      EntityBlock& b = out.blocks.emplace_back();
      b.qid = std::string(*t->subject);
      b.number = q_number(b.qid);
      b.canonical = canonical_q_number(b.qid);
      b.first_line = at;
    }
    fold_triple(out.blocks.back(), *t, opt);
  }, other);
  out.lines = i;
  return out;
}

}  // namespace ombrix::ntriples
