/*
 * Finds, for each function, which parsed types its annotations, return type or signature name, and
 * turns the hits into rows grouped by label. Names and their targets are put in one sorted order,
 * so a pattern number from the automaton is also the index of its target. Functions are scanned in
 * parallel into a slot each, then a serial pass builds the rows, which keeps the output
 * independent of thread timing.
 */
#include "code_tree/builder/type_usage.h"

#include <algorithm>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "absl/container/flat_hash_map.h"

namespace ombrix::code_tree {

namespace {

bool word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Unicode characters: bytes that do not continue a UTF-8 sequence.
size_t characters(std::string_view s) {
  size_t n = 0;
  // A continuation byte has the form 10xxxxxx, so the two bytes of "é" add 1, not 2.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Borrows its text from the caller's records, which must outlive it.
struct Target {
  std::string_view qualified_name;
  const char* label;
};

}  // namespace

void scan_type_names(const NameAutomaton& automaton, std::string_view text, uint8_t bit,
                     absl::flat_hash_map<uint32_t, uint8_t>& bits) {
  automaton.scan(text, [&](const NameAutomaton::Match& m) {
    // A match at the very start or end of the text has no neighbour to check there. "Foo" counts
    // in "List<Foo>" but not in "Foo_bar".
    if (m.start > 0 && word_byte(static_cast<unsigned char>(text[m.start - 1]))) return;
    if (m.end < text.size() && word_byte(static_cast<unsigned char>(text[m.end]))) return;
    bits[m.pattern] |= bit;
  });
}

const char* usage_position(uint8_t bits) {
  // The signature bit is not counted. Parameter and receiver (1 | 8 = 9) give "both", while return
  // and signature (2 | 4 = 6) give "return".
  const int kinds = ((bits & kUsedInParameter) != 0) + ((bits & kUsedInReturn) != 0) + ((bits & kUsedInReceiver) != 0);
  if (kinds >= 2) return "both";
  if (bits & kUsedInReceiver) return "receiver";
  if (bits & kUsedInParameter) return "parameter";
  if (bits & kUsedInReturn) return "return";
  return "signature";
}

TypeUsageRows build_type_usage_rows(const std::vector<FunctionInfo>& functions, const std::vector<TypeInfo>& types,
                                    const std::vector<EnumInfo>& enums, const std::vector<TraitInfo>& traits) {
  // Later records win: a trait over an enum over a class.
  absl::flat_hash_map<std::string_view, Target> targets;
  auto add = [&](const std::string& name, const std::string& qualified, const char* label) {
    // One-character names get no target; otherwise a class named T would match every generic
    // parameter T.
    if (characters(name) >= 2) targets[name] = {qualified, label};
  };
  for (const TypeInfo& t : types) add(t.name, t.qualified_name, type_label(t.kind));
  for (const EnumInfo& e : enums) add(e.name, e.qualified_name, "Enum");
  for (const TraitInfo& t : traits) add(t.name, t.qualified_name, trait_label(t.kind));
  if (targets.empty()) return {};

  std::vector<std::string_view> names;
  names.reserve(targets.size());
  for (const auto& [name, target] : targets) names.push_back(name);
  // Hash map order is not stable, so sorting fixes the pattern numbers and, through them, the row
  // order within a function.
  std::sort(names.begin(), names.end());
  std::vector<Target> by_pattern;
  by_pattern.reserve(names.size());
  for (std::string_view n : names) by_pattern.push_back(targets.at(n));
  const NameAutomaton automaton(names);

  // Per function: (pattern, bits) in pattern order.
  std::vector<std::vector<std::pair<uint32_t, uint8_t>>> found(functions.size());
  // Each index writes only its own element of the presized vector, so no lock is needed; the map
  // is local to a range and cleared for each function.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, functions.size()), [&](const tbb::blocked_range<size_t>& r) {
    absl::flat_hash_map<uint32_t, uint8_t> bits;
    for (size_t i = r.begin(); i != r.end(); ++i) {
      const FunctionInfo& f = functions[i];
      bits.clear();
      bool annotated = false;
      for (const Parameter& p : f.parameters) {
        if (!p.type_annotation) continue;
        annotated = true;
        scan_type_names(automaton, *p.type_annotation, p.kind == ParameterKind::Receiver ? kUsedInReceiver
                                                                                           : kUsedInParameter,
                        bits);
      }
      if (f.return_type) scan_type_names(automaton, *f.return_type, kUsedInReturn, bits);
      // The signature is a fallback: one annotated parameter, even the receiver, is enough to skip
      // it.
      if (!annotated && !f.signature.empty()) scan_type_names(automaton, f.signature, kUsedInSignature, bits);
      found[i].assign(bits.begin(), bits.end());
      std::sort(found[i].begin(), found[i].end());
    }
  });

  TypeUsageRows out;
  for (size_t i = 0; i < functions.size(); ++i) {
    for (auto [pattern, bits] : found[i]) {
      const Target& t = by_pattern[pattern];
      out[t.label].push_back(
          {functions[i].qualified_name, std::string(t.qualified_name), t.label, usage_position(bits)});
    }
  }
  return out;
}

}  // namespace ombrix::code_tree
