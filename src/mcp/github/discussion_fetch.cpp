/*
 * Reads one discussion with a single GraphQL request and reshapes the answer into the flat,
 * snake_case record that the rest of the module works on. The fetch function splits the repository
 * name, posts the query, unwraps the repository and discussion objects and hands the record to
 * finalize_item. The record builder does no requests itself and tolerates absent fields, so it can
 * run on any discussion object. Comments and their replies share one field mapping.
 */
#include "mcp/github/discussion_fetch.h"

#include "mcp/github/item_finalize.h"
#include "mcp/github/records.h"

namespace ombrix::mcp::github {

namespace {

// One page of each list is requested, with no cursor: at most 20 labels, 100 comments and 100
// replies per comment. totalCount covers the whole discussion, so comment_count can be larger than
// the comments array: with 250 comments it is 250 beside 100 entries.
constexpr const char* kDiscussionQuery =
    "query($owner: String!, $repo: String!, $number: Int!) {"
    " repository(owner: $owner, name: $repo) {"
    " discussion(number: $number) {"
    " number title body author { login } authorAssociation createdAt updatedAt url closed locked"
    " answer { id } labels(first: 20) { nodes { name } } category { name }"
    " comments(first: 100) { totalCount nodes {"
    " author { login } authorAssociation createdAt body isAnswer"
    " replies(first: 100) { nodes { author { login } authorAssociation createdAt body } } } } } } }";

Json comment_fields(const Json& node) {
  return Json{{"author", login_of(node, "author")},
              {"author_association", text_of(node, "authorAssociation")},
              {"created_at", text_of(node, "createdAt")},
              {"body", trimmed_text(node, "body")}};
}

const Json* nodes_of(const Json* connection) { return connection ? member(*connection, "nodes") : nullptr; }

// Yields an empty array when the nodes are absent or not an array. The keys `is_answer` and
// `replies` are set only when they say something, so readers must treat a missing key as false or
// empty.
Json discussion_comments(const Json* nodes) {
  Json out = Json::array();
  if (!nodes || !nodes->is_array()) return out;
  for (const Json& node : *nodes) {
    Json c = comment_fields(node);
    if (const Json* a = member(node, "isAnswer"); a && a->is_boolean() && a->get<bool>()) c["is_answer"] = true;
    Json replies = Json::array();
    if (const Json* r = nodes_of(member(node, "replies")); r && r->is_array()) {
      for (const Json& reply : *r) replies.push_back(comment_fields(reply));
    }
    if (!replies.empty()) c["replies"] = std::move(replies);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

Json discussion_record(const Json& d, const std::string& repo, uint64_t number) {
  const Json* closed = member(d, "closed");
  const Json* comments = member(d, "comments");
  Json record = {{"type", "discussion"},
                 {"number", number},
                 {"repo", repo},
                 {"title", text_of(d, "title")},
                 {"state", closed && closed->is_boolean() && closed->get<bool>() ? "closed" : "open"},
                 {"author", login_of(d, "author")},
                 {"author_association", text_of(d, "authorAssociation")},
                 {"created_at", text_of(d, "createdAt")},
                 {"updated_at", text_of(d, "updatedAt")},
                 {"url", text_of(d, "url")},
                 {"labels", label_names(nodes_of(member(d, "labels")))},
                 {"body", trimmed_text(d, "body")},
                 {"comment_count", comments ? count_of(*comments, "totalCount") : 0},
                 {"comments", discussion_comments(nodes_of(comments))}};
  if (const Json* category = member(d, "category")) {
    if (std::string name = text_of(*category, "name"); !name.empty()) record["category"] = name;
  }
  // The query asks for `answer` on every discussion, and an unanswered one has null there. The key
  // is left out in that case rather than set to false.
  if (const Json* answer = member(d, "answer"); answer && !answer->is_null()) record["answered"] = true;
  return record;
}

// The name is split at the first slash, so "owner/repo" gives "owner" and "repo". Without a slash
// the whole string becomes the owner and the name is empty.
Expected<CompactedItem, std::string> fetch_discussion_by_number(const std::string& repo, uint64_t number) {
  const size_t slash = repo.find('/');
  const std::string owner = repo.substr(0, slash);
  const std::string name = slash == std::string::npos ? std::string() : repo.substr(slash + 1);
  auto data = graphql_post(kDiscussionQuery, Json{{"owner", owner}, {"repo", name}, {"number", number}});
  if (!data) return unexpected(std::move(data).error());
  const Json* repository = member(*data, "repository");
  // GraphQL can return null at either level, for the repository or for the discussion. The object
  // check keeps the lookup from going into a null repository, and both cases end in the same
  // not-found message.
  const Json* discussion = repository && repository->is_object() ? member(*repository, "discussion") : nullptr;
  if (!discussion || discussion->is_null()) {
    return unexpected("Discussion #" + std::to_string(number) + " not found in " + repo);
  }
  return finalize_item(discussion_record(*discussion, repo, number), repo, number);
}

}  // namespace ombrix::mcp::github
