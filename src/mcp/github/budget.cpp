/*
 * Shrinks one JSON record in place, moving most of the long text it cuts into a separate elements
 * object under ids that the record then names. The record passes through fixed stages first and
 * then through numbered tiers, with its size estimated again before each tier. Every stage edits
 * the result of the one before, so order matters: comment positions and counts in the thread
 * digest refer to the list left after bot filtering. The stages share a list of notes, which is
 * finally joined into the record's own summary. Callers with text or with a parsed record end up
 * on the same path.
 */
#include "mcp/github/budget.h"

#include <string_view>

#include "mcp/github/compact_patches.h"
#include "mcp/github/compact_texts.h"
#include "mcp/github/elements.h"
#include "mcp/github/records.h"
#include "mcp/github/text_lines.h"

namespace ombrix::mcp::github {

namespace {

constexpr size_t kDigestThreshold = 50;
constexpr size_t kDigestEdge = 5;
constexpr size_t kMaxHighlights = 15;
constexpr size_t kHighlightBytes = 300;

// The pointer refers into the item, so writing through it edits the record itself. Null means that
// there is no comments array, and the callers then leave the item alone.
Json* comments_of(Json& item) {
  auto it = item.find("comments");
  return it != item.end() && it->is_array() ? &*it : nullptr;
}

bool is_bot_comment(const Json& c) {
  const Json* a = member(c, "author");
  if (!a || !a->is_string()) return false;
  const std::string& s = a->get_ref<const std::string&>();
  // The suffix has five characters, so an author named just "[bot]" counts as well.
  return s.size() >= 5 && s.ends_with("[bot]");
}

void filter_bots(Json& item, std::vector<std::string>& notes) {
  Json* comments = comments_of(item);
  if (!comments) return;
  Json kept = Json::array();
  size_t removed = 0;
  for (Json& c : *comments) {
    if (is_bot_comment(c)) {
      // A filtered comment gets no element; the count written below is its only trace.
      ++removed;
    } else {
      kept.push_back(std::move(c));
    }
  }
  *comments = std::move(kept);
  // Without a bot comment the array has been rebuilt in the same order, and neither the counter
  // field nor a note appears.
  if (removed == 0) return;
  item["_bot_comments_hidden"] = removed;
  notes.push_back(std::to_string(removed) + " bot comments filtered");
}

std::string date_or_unknown(const Json& c) {
  const Json* d = member(c, "created_at");
  return d && d->is_string() ? d->get<std::string>() : "?";
}

// Each inner pair starts with a string, so the JSON library builds an object here rather than an
// array of arrays. The result has the shape of a comment, which lets it sit in the thread among
// real ones.
Json system_marker(std::string body) { return Json{{"author", "[system]"}, {"body", std::move(body)}}; }

// A thread of more than 50 comments keeps its first and last five inline;
// the middle becomes one searchable segment plus a comment element per
// position, and up to 15 of its maintainer comments stay as highlights.
void digest_thread(Json& item, Json* elements, std::vector<std::string>& notes) {
  Json* comments = comments_of(item);
  if (!comments || comments->size() <= kDigestThreshold) return;
  const size_t total = comments->size();
  // The smallest thread that gets here has 51 comments, which leaves 41 in the middle, so the
  // subtraction cannot wrap below zero. With 60 comments, positions 5 to 54 form the middle, 50 in
  // all.
  const size_t middle_count = total - 2 * kDigestEdge;
  Json highlights = Json::array();
  Json middle = Json::array();
  size_t maintainers = 0;
  for (size_t i = kDigestEdge; i < total - kDigestEdge; ++i) {
    Json& entry = (*comments)[i];
    // The position is counted from zero in the filtered thread, so comment_5 is the sixth comment
    // that remains.
    const std::string id = "comment_" + std::to_string(i);
    // Works on a copy because the original entry is still read below, for the maintainer test, the
    // highlight and the date range.
    Json indexed = entry;
    if (indexed.is_object()) indexed["_index"] = i;
    if (elements) (*elements)[id] = Json{{"type", "comment"}, {"content", indexed}};
    if (is_maintainer_comment(entry)) {
      // Counts past the highlight limit too, since the marker reports all maintainers of the
      // middle while only the first 15 are shown.
      ++maintainers;
      if (highlights.size() < kMaxHighlights) {
        Json h = entry;
        // Only the highlight is shortened; the element stored above under the same id keeps the
        // whole body.
        if (const Json* b = member(h, "body"); b && b->is_string() && b->get_ref<const std::string&>().size() > kHighlightBytes) {
          const std::string& text = b->get_ref<const std::string&>();
          h["body"] = text.substr(0, char_boundary_at_or_before(text, kHighlightBytes)) + "\u2026";
        }
        h["_element_id"] = id;
        h["_index"] = i;
        highlights.push_back(std::move(h));
      }
    }
    middle.push_back(std::move(indexed));
  }
  // Both dates are those of the outermost middle comments, taken by position and not by comparing
  // dates. They must be read before the digest replaces the array.
  const std::string first_date = date_or_unknown((*comments)[kDigestEdge]);
  const std::string last_date = date_or_unknown((*comments)[total - kDigestEdge - 1]);
  Json digest = Json::array();
  for (size_t i = 0; i < kDigestEdge; ++i) digest.push_back(std::move((*comments)[i]));
  digest.push_back(system_marker("--- " + std::to_string(middle_count) + " comments omitted (" +
                                 std::to_string(maintainers) + " from maintainers). Date range: " + first_date +
                                 " to " + last_date +
                                 ". Use element_id='comments_middle' with grep='pattern' to search. ---"));
  if (!highlights.empty()) {
    for (Json& h : highlights) digest.push_back(std::move(h));
    digest.push_back(system_marker("--- end maintainer highlights, recent comments follow ---"));
  }
  for (size_t i = total - kDigestEdge; i < total; ++i) digest.push_back(std::move((*comments)[i]));
  *comments = std::move(digest);
  // Without an elements object the middle is lost here, apart from the highlights already placed
  // in the digest.
  if (elements) {
    (*elements)["comments_middle"] = Json{{"type", "comment_segment"},
                                          {"label", "middle"},
                                          {"comment_count", middle_count},
                                          {"content", std::move(middle)}};
  }
  const Json* count = member(item, "comment_count");
  // Prefers the record's own comment_count, which bot filtering does not lower, and falls back to
  // the length of the filtered thread.
  const uint64_t shown_total = is_non_negative_integer(count) ? count_of(item, "comment_count") : total;
  notes.push_back("thread digest (" + std::to_string(shown_total) + " total comments, " +
                  std::to_string(2 * kDigestEdge) + " shown inline, " +
                  std::to_string(std::min(maintainers, kMaxHighlights)) + " maintainer highlights)");
}

void per_item_limits(Json& item, Json* elements, uint64_t limit, std::vector<std::string>& notes) {
  // The limit is in bytes and a text of exactly that length stays whole; the same holds for
  // patches and comments below.
  if (const Json* b = member(item, "body"); b && b->is_string() && b->get_ref<const std::string&>().size() > limit) {
    truncate_body(item, limit, elements);
    notes.push_back("body truncated (over per-item limit)");
  }
  if (auto files = item.find("files"); files != item.end() && files->is_array()) {
    size_t collapsed = 0;
    for (Json& f : *files) {
      const Json* p = member(f, "patch");
      if (!p || !p->is_string() || p->get_ref<const std::string&>().size() <= limit) continue;
      // The copy is needed because erasing the field destroys the string that p points to, while
      // both the element and the preview are made afterwards.
      std::string patch = p->get<std::string>();
      f.erase("patch");
      const uint64_t lines = line_count(patch);
      std::optional<std::string> id = register_patch(f, patch, lines, elements);
      f["patch_preview"] = patch_preview(patch, lines, 20);
      if (id) f["patch_id"] = *id;
      ++collapsed;
    }
    if (collapsed) notes.push_back(std::to_string(collapsed) + " large patch(es) collapsed (over per-item limit)");
  }
  if (Json* comments = comments_of(item)) {
    for (Json& c : *comments) {
      const Json* b = member(c, "body");
      if (b && b->is_string() && b->get_ref<const std::string&>().size() > limit) compact_comment(c, limit, elements);
    }
  }
}

void collapse_comment_code_blocks(Json& item, Json* elements) {
  Json* comments = comments_of(item);
  if (!comments) return;
  for (Json& c : *comments) {
    if (!c.is_object()) continue;
    auto b = c.find("body");
    // The collapsed text is complete before it is assigned, so reading the old body by reference
    // while replacing it works.
    if (b != c.end() && b->is_string()) *b = collapse_code_blocks(b->get_ref<const std::string&>(), elements);
  }
}

// Tier n acts on the item; the note says what it did.
const char* apply_tier(int tier, Json& item, Json* elements) {
  // Later tiers see what earlier ones left. Tier 5, for instance, meets only patches of 31 to 80
  // lines, because tier 3 has already replaced the longer ones with previews.
  switch (tier) {
    case 1:
      collapse_comment_code_blocks(item, elements);
      return "code blocks collapsed";
    case 2:
      truncate_other_comments(item, 500, elements);
      return "non-maintainer comments truncated";
    case 3:
      collapse_patches(item, 80, 20, elements);
      return "large patches (>80 lines) collapsed";
    case 4:
      truncate_maintainer_comments(item, 5000, elements);
      return "maintainer comments truncated";
    case 5:
      collapse_patches(item, 30, 15, elements);
      return "medium patches (>30 lines) collapsed";
    case 6:
      truncate_body(item, 5000, elements);
      return "PR body truncated";
    case 7:
      compact_review_comments(item, 3, 300, elements);
      return "review comments compacted";
    case 8:
      remove_patches(item, elements);
      return "all patches removed (use patch_id to drill down)";
    default:
      // Tier 9, the last one the caller's loop reaches, repeats earlier kinds of shortening with
      // tighter limits, such as 2000 instead of 5000 for the body.
      truncate_body(item, 2000, elements);
      truncate_other_comments(item, 200, elements);
      truncate_maintainer_comments(item, 200, elements);
      compact_review_comments(item, 1, 150, elements);
      return "aggressive compaction applied";
  }
}

}  // namespace

uint64_t estimate_json_size(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return 4;
    case Json::value_t::boolean:
      return value.get<bool>() ? 4 : 5;
    case Json::value_t::string:
      return value.get_ref<const std::string&>().size() + 2;
    case Json::value_t::array: {
      if (value.empty()) return 2;
      // Two brackets plus one comma per element, which is one comma more than the text has: [1,2]
      // gives 6 for 5 characters.
      uint64_t sum = value.size() + 2;
      for (const Json& v : value) sum += estimate_json_size(v);
      return sum;
    }
    case Json::value_t::object: {
      if (value.empty()) return 2;
      uint64_t sum = 2;
      // The 4 covers two quotes around the key, a colon and a comma, so {"a":1} gives 2 + 1 + 1 +
      // 4 = 8.
      for (auto it = value.begin(); it != value.end(); ++it) sum += it.key().size() + estimate_json_size(*it) + 4;
      return sum;
    }
    case Json::value_t::number_integer:
      return std::to_string(value.get<int64_t>()).size();
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>()).size();
    default:
      return value.dump().size();
  }
}

std::vector<std::string> compact_to_budget(Json& item, Json* elements, uint64_t budget, uint64_t per_item_limit) {
  std::vector<std::string> notes;
  if (!item.is_object()) return notes;
  filter_bots(item, notes);
  if (auto b = item.find("body"); b != item.end() && b->is_string()) {
    *b = collapse_code_blocks(b->get_ref<const std::string&>(), elements);
  }
  digest_thread(item, elements, notes);
  per_item_limits(item, elements, per_item_limit, notes);
  // A budget of 60000 gives a target of 54000. The patch ids and the summary are added after the
  // last measurement and are not counted against it.
  const auto target = uint64_t(double(budget) * 0.9);
  int last_tier = 0;
  // The size is measured again before each tier, so compaction stops at the first tier that brings
  // it down to the target. An item still too large after tier 9 is returned as it is.
  for (int tier = 1; tier <= 9 && estimate_json_size(item) > target; ++tier) {
    notes.push_back(apply_tier(tier, item, elements));
    last_tier = tier;
  }
  // Runs even when no tier did, so patches that stayed inline also get an element and an id.
  compact_files(item, elements);
  if (last_tier > 0) {
    item["_compaction"] = "Budget compaction (tier " + std::to_string(last_tier) + "). " + join_texts(notes, "; ") +
                          ". Use element_id to drill down.";
  } else if (!notes.empty()) {
    // The fixed stages alone can shorten an item that was within budget, and their notes are
    // reported without a tier. With no notes the field is not added.
    item["_compaction"] = join_texts(notes, "; ") + ". Use element_id to drill down.";
  }
  return notes;
}

Expected<CompactedItem, std::string> compact_issue(std::string_view item_text,
                                                   const std::optional<std::string>& elements_text, uint64_t budget,
                                                   uint64_t per_item_limit) {
  Json item;
  try {
    item = Json::parse(item_text);
  } catch (const Json::exception& e) {
    return unexpected(std::string("Invalid JSON: ") + e.what());
  }
  std::optional<Json> elements;
  if (elements_text) {
    // With exceptions turned off, a failed parse yields a discarded value, which is not an object.
    // Valid JSON of another kind, such as an array, is dropped in the same way.
    Json e = Json::parse(*elements_text, nullptr, false);
    if (e.is_object()) elements = std::move(e);
  }
  return compact_record(std::move(item), std::move(elements), budget, per_item_limit);
}

CompactedItem compact_record(Json item, std::optional<Json> elements, uint64_t budget, uint64_t per_item_limit) {
  compact_to_budget(item, elements ? &*elements : nullptr, budget, per_item_limit);
  CompactedItem out;
  // Invalid UTF-8 is written as replacement characters; the library's default handler would throw
  // here.
  out.text = item.dump(2, ' ', false, Json::error_handler_t::replace);
  // Written only after compaction, which adds its elements to this same object.
  if (elements) out.elements = elements->dump(-1, ' ', false, Json::error_handler_t::replace);
  return out;
}

}  // namespace ombrix::mcp::github
