/*
 * Sorts the flat comment list into three groups of pointers into the caller's vector: replies by
 * parent id, other comments by review id, and those with neither. It then walks the reviews in the
 * order received, attaches their comments by id, and ends with one-comment entries for comments
 * whose review did not turn up. The pointers hold because the input outlives the call and is not
 * changed during it.
 */
#include "mcp/github/review_threads.h"

#include <optional>
#include <unordered_map>

#include "mcp/github/records.h"

namespace ombrix::mcp::github {

namespace {

using CommentLists = std::unordered_map<uint64_t, std::vector<const Json*>>;

// Checks the type before reading, so a missing, negative or non-integer id gives none and cannot
// be mistaken for a real number.
std::optional<uint64_t> id_member(const Json& j, const char* key) {
  const Json* v = member(j, key);
  if (!is_non_negative_integer(v)) return std::nullopt;
  return count_of(j, key);
}

Json reply_record(const Json& c) {
  return Json{{"author", login_of(c, "user")}, {"created_at", text_of(c, "created_at")}, {"body", trimmed_text(c, "body")}};
}

Json inline_comment_record(const Json& c, const CommentLists& replies) {
  Json line = nullptr;
  // "original_line" is consulted only when member finds no "line"; with neither, the record
  // carries an explicit null.
  if (const Json* l = member(c, "line")) {
    line = *l;
  } else if (const Json* o = member(c, "original_line")) {
    line = *o;
  }
  Json reply_list = Json::array();
  if (auto it = replies.find(id_member(c, "id").value_or(0)); it != replies.end()) {
    for (const Json* r : it->second) reply_list.push_back(reply_record(*r));
  }
  return Json{{"author", login_of(c, "user")},  {"path", text_of(c, "path")},
              {"line", std::move(line)},         {"diff_hunk", text_of(c, "diff_hunk")},
              {"body", trimmed_text(c, "body")}, {"created_at", text_of(c, "created_at")},
              {"replies", std::move(reply_list)}};
}

}  // namespace

Json build_review_threads(const std::vector<Json>& reviews, const std::vector<Json>& review_comments) {
  CommentLists replies;
  CommentLists by_review;
  std::vector<const Json*> without_review;
  for (const Json& c : review_comments) {
    // The parent is tested first because a reply can carry a review id too; filed under by_review
    // it would also show up as a comment of its own.
    if (auto parent = id_member(c, "in_reply_to_id")) {
      replies[*parent].push_back(&c);
    } else if (auto review = id_member(c, "pull_request_review_id")) {
      by_review[*review].push_back(&c);
    } else {
      without_review.push_back(&c);
    }
  }
  Json out = Json::array();
  std::unordered_map<uint64_t, bool> seen;
  for (const Json& r : reviews) {
    const uint64_t id = id_member(r, "id").value_or(0);
    seen[id] = true;
    Json body = trimmed_text(r, "body");
    const std::string state = text_of(r, "state");
    auto comments = by_review.find(id);
    // A COMMENTED review without text stays if by_review has comments for it. Other states, such
    // as an approval without text, stay even when empty.
    if (state == "COMMENTED" && body.is_null() && comments == by_review.end()) continue;
    Json inline_comments = Json::array();
    if (comments != by_review.end()) {
      for (const Json* c : comments->second) inline_comments.push_back(inline_comment_record(*c, replies));
    }
    out.push_back(Json{{"author", login_of(r, "user")},
                       {"author_association", text_of(r, "author_association")},
                       {"state", state},
                       {"submitted_at", text_of(r, "submitted_at")},
                       {"body", std::move(body)},
                       {"inline_comments", std::move(inline_comments)}});
  }
  auto pseudo_review = [&](const Json& c) {
    out.push_back(Json{{"author", login_of(c, "user")},
                       {"author_association", text_of(c, "author_association")},
                       {"state", "COMMENTED"},
                       {"submitted_at", text_of(c, "created_at")},
                       {"body", nullptr},
                       {"inline_comments", Json::array({inline_comment_record(c, replies)})}});
  };
  // Comments of reviews that were not fetched, those without a review first;
  // within one review the order received.
  for (const Json* c : without_review) pseudo_review(*c);
  // Walks the input again instead of by_review, an unordered map whose iteration order is
  // unspecified. Replies are passed over because they belong under their parent.
  for (const Json& c : review_comments) {
    if (id_member(c, "in_reply_to_id")) continue;
    auto review = id_member(c, "pull_request_review_id");
    if (review && !seen.contains(*review)) pseudo_review(c);
  }
  return out;
}

}  // namespace ombrix::mcp::github
