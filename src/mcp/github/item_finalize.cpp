/*
 * Gathers references from the record's texts and timeline entries into a hash set, which removes
 * duplicates, then writes a sorted, shortened list back into the record before compaction takes it
 * over. `repo` serves twice: as the repository of a bare #N and as part of the item's own
 * identity. The set has no stable order, so nothing may be cut before sorting.
 */
#include "mcp/github/item_finalize.h"

#include <algorithm>
#include <unordered_set>

#include "mcp/github/records.h"

namespace ombrix::mcp::github {

namespace {

// Covers both fields that equality compares. The multiplication spreads small numbers over the 64
// bits before they are mixed with the name's hash.
struct RefHash {
  size_t operator()(const IssueRef& r) const { return std::hash<std::string>()(r.repo) ^ (r.number * 0x9E3779B97F4A7C15ull); }
};
using RefSet = std::unordered_set<IssueRef, RefHash>;

void add_text(const Json& j, const char* key, const std::string& repo, RefSet& out) {
  const Json* v = member(j, key);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return;
  for (IssueRef& r : extract_issue_refs(v->get_ref<const std::string&>(), repo)) out.insert(std::move(r));
}

// The `body` of every object in the array `key` of `j`.
template <class Fn>
void for_each_object(const Json& j, const char* key, Fn fn) {
  const Json* a = member(j, key);
  if (!a || !a->is_array()) return;
  for (const Json& e : *a) {
    if (e.is_object()) fn(e);
  }
}

}  // namespace

std::vector<IssueRef> collect_related_refs(const Json& record, const std::string& repo) {
  RefSet refs;
  add_text(record, "body", repo, refs);
  for (const char* list : {"comments", "reviews"}) {
    for_each_object(record, list, [&](const Json& entry) {
      add_text(entry, "body", repo, refs);
      for_each_object(entry, "replies", [&](const Json& reply) { add_text(reply, "body", repo, refs); });
      for_each_object(entry, "inline_comments", [&](const Json& c) {
        add_text(c, "body", repo, refs);
        for_each_object(c, "replies", [&](const Json& reply) { add_text(reply, "body", repo, refs); });
      });
    });
  }
  for_each_object(record, "referenced_by", [&](const Json& e) {
    // Commit references are passed over here: they carry no item number.
    if (text_of(e, "event") != "cross-reference" || !is_non_negative_integer(member(e, "source_number"))) return;
    const Json* source = member(e, "source_repo");
    refs.insert(IssueRef{source && source->is_string() ? source->get<std::string>() : repo,
                         count_of(e, "source_number")});
  });
  return std::vector<IssueRef>(refs.begin(), refs.end());
}

void attach_related_refs(Json& record, const std::string& repo, uint64_t number) {
  std::vector<IssueRef> refs = collect_related_refs(record, repo);
  const IssueRef self{repo, number};
  // Removed before the cut, so that the item itself does not use up one of the ten places.
  std::erase(refs, self);
  // Sorted before the cut, so the same set keeps the same references: a/b#12, a/b#3 and a/a#40
  // come out as a/a#40, a/b#3, a/b#12.
  std::sort(refs.begin(), refs.end());
  if (refs.size() > kMaxRelatedRefs) refs.resize(kMaxRelatedRefs);
  if (refs.empty()) return;
  Json out = Json::array();
  for (const IssueRef& r : refs) out.push_back(Json{{"repo", r.repo}, {"number", r.number}});
  record["related_refs"] = std::move(out);
}

Expected<CompactedItem, std::string> finalize_item(Json record, const std::string& repo, uint64_t number) {
  attach_related_refs(record, repo, number);
  // Compacted as it is in memory: writing the record out and parsing it
  // back, as compact_issue takes it, would give the same item.
  return compact_record(std::move(record), Json{{"_n", 0}});
}

}  // namespace ombrix::mcp::github
