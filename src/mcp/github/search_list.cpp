/*
 * Answers one search or list request with text for the agent. search_or_list settles the
 * repository and the cap, then hands over to search_dispatch when there is a query and to
 * list_items otherwise. Issues and pull requests come over REST, discussions over GraphQL.
 * Failures travel in the same string as results, so search_dispatch recognises an empty result by
 * how its sentence begins; the wording of those sentences is therefore part of the logic.
 */
#include "mcp/github/search_list.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "mcp/github/records.h"
#include "mcp/github/repo_api.h"
#include "mcp/server/github_addresses.h"

namespace ombrix::mcp::github {

namespace {

constexpr const char* kDash = " \u2014 ";

std::string plural(uint64_t n) { return n == 1 ? "" : "s"; }

// Starts with its own comma so that it can follow a date directly: 0 gives nothing, 1 gives ", 1
// comment" and 3 gives ", 3 comments".
std::string comments_part(uint64_t n) {
  return n > 0 ? ", " + std::to_string(n) + " comment" + plural(n) : std::string();
}

// The leading space belongs to the result, so callers append it without a separator: "bug" and
// "ui" give " [bug, ui]", and an empty list leaves no trace in the line.
std::string bracketed_names(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::string out = " [";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out + "]";
}

// `array` may be null: discussion_line passes nullptr when a node has no labels. The entries of
// label_names must be strings, since get throws on another type.
std::vector<std::string> names_in(const Json* array) {
  std::vector<std::string> names;
  for (const Json& n : label_names(array)) names.push_back(n.get<std::string>());
  return names;
}

// Builds a line such as "  #12 [bug] [draft] Fix crash", followed by author, day and comment
// count. The first ten characters of an ISO timestamp are its date. The branches "fix -> main" are
// added only when both names are known, so that no half arrow appears.
std::string pr_list_line(const Json& item) {
  const Json* draft = member(item, "draft");
  const Json* head = member(item, "head");
  const Json* base = member(item, "base");
  const std::string head_ref = head ? text_of(*head, "ref") : "";
  const std::string base_ref = base ? text_of(*base, "ref") : "";
  std::string line = "  #" + std::to_string(count_of(item, "number")) + label_suffix(item);
  if (draft && draft->is_boolean() && draft->get<bool>()) line += " [draft]";
  line += " " + text_of(item, "title") + kDash + login_of(item, "user") + " (" +
          text_of(item, "created_at").substr(0, 10) + comments_part(count_of(item, "comments")) + ")";
  if (!head_ref.empty() && !base_ref.empty()) line += " " + head_ref + " -> " + base_ref;
  return line + "\n";
}

// `with_closed` is true for lists, which can mix states, and false for searches. An answer marks
// the line as answered when it is present and not null; its content is not looked at.
std::string discussion_line(const Json& node, bool with_closed) {
  const Json* category = member(node, "category");
  const std::string category_name = category ? text_of(*category, "name") : "";
  const Json* labels = member(node, "labels");
  const Json* answer = member(node, "answer");
  const Json* closed = member(node, "closed");
  const Json* comments = member(node, "comments");
  std::string date = text_of(node, "createdAt");
  // A timestamp shorter than a full date is dropped altogether, which leaves the parentheses with
  // at most the comment count.
  date = date.size() < 10 ? std::string() : date.substr(0, 10);
  std::string line = "  #" + std::to_string(count_of(node, "number"));
  if (!category_name.empty()) line += " [" + category_name + "]";
  line += bracketed_names(names_in(labels ? member(*labels, "nodes") : nullptr));
  if (answer && !answer->is_null()) line += " [answered]";
  if (with_closed && closed && closed->is_boolean() && closed->get<bool>()) line += " [closed]";
  line += " " + text_of(node, "title") + kDash + login_of(node, "author") + " (" + date +
          comments_part(comments ? count_of(*comments, "totalCount") : 0) + ")\n";
  return line;
}

// Removes the line feed of the last item, so that search_dispatch can join blocks with exactly one
// blank line between them.
std::string finish(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

// Runs one REST search for issues or pull requests and returns hits, the empty sentence or an
// error as text. It uses rest_get_raw to see the status itself, because a search gives 403 and 422
// their own messages.
std::string search_issues_rest(const std::string& repo, const std::string& query, const std::string& kind,
                               const SearchArgs& a, uint64_t per_page) {
  auto base = github_api_base();
  if (!base) return "GitHub search error: " + base.error();
  // The qualifiers begin with a space, so they can follow the query directly. The whole text is
  // escaped once, afterwards; escaping the parts earlier would encode them twice.
  const std::string q = query + build_search_query(repo, kind, a.state, a.labels);
  std::string url = *base + "/search/issues?q=" + url_escape(q) + "&per_page=" + std::to_string(per_page);
  if (a.sort) url += "&sort=" + url_escape(*a.sort);
  auto r = rest_get_raw(url);
  if (!r) return "GitHub search error: " + r.error();
  if (r->status == 403) {
    if (r->body.find("rate limit") != std::string::npos) {
      return "GitHub API rate limit exceeded. Set GITHUB_TOKEN or GH_TOKEN for higher limits.";
    }
    // rest_get_raw hands back bodies as received, so a body quoted in a message goes through
    // redact_token here.
    return redact_token("GitHub API forbidden: " + r->body);
  }
  if (r->status == 422) return redact_token("GitHub search validation error: " + r->body);
  if (r->status >= 400) {
    return "GitHub search error: " + r->effective_url + ": status code " + std::to_string(r->status);
  }
  auto parsed = parse_service_json(r->body, "JSON parse error: ");
  if (!parsed) return parsed.error();
  const Json& value = *parsed;
  const Json* items = member(value, "items");
  // The words "No results" at the start are what search_dispatch tests for; a new wording has to
  // be changed there as well.
  if (!items || !items->is_array() || items->empty()) return "No results for \"" + query + "\" in " + repo + ".";
  std::string out = std::to_string(items->size()) + " result" + plural(items->size()) + " (of " +
                    std::to_string(count_of(value, "total_count")) + ") for \"" + query + "\" in " + repo + ":\n";
  for (const Json& item : *items) out += issue_summary_line(item);
  return finish(std::move(out));
}

constexpr const char* kDiscussionFields =
    "number title author { login } createdAt closed comments { totalCount } category { name } "
    "labels(first: 5) { nodes { name } } answer { id }";

// Discussions go through GraphQL, so unlike the REST search this needs a token, and graphql_post
// returns its error text without one. The query and the count travel as variables, which keeps
// agent text out of the document.
std::string search_discussions_graphql(const std::string& repo, const std::string& query, const SearchArgs& a,
                                       uint64_t first) {
  const std::string q = query + build_search_query(repo, "discussion", a.state, a.labels);
  const std::string doc = std::string(
                              "query($q: String!, $first: Int!) { search(type: DISCUSSION, query: $q, first: $first) "
                              "{ discussionCount nodes { ... on Discussion { ") +
                          kDiscussionFields + " } } } }";
  auto data = graphql_post(doc, Json{{"q", q}, {"first", first}});
  if (!data) return data.error();
  const Json* search = member(*data, "search");
  const Json* nodes = search ? member(*search, "nodes") : nullptr;
  if (!nodes || !nodes->is_array() || nodes->empty()) {
    return "No discussion results for \"" + query + "\" in " + repo + ".";
  }
  std::string out = std::to_string(nodes->size()) + " discussion" + plural(nodes->size()) + " (of " +
                    std::to_string(count_of(*search, "discussionCount")) + ") for \"" + query + "\" in " + repo +
                    ":\n";
  for (const Json& node : *nodes) {
    // A node of another type matches no field of the "... on Discussion" fragment and arrives as
    // an empty object; the number test keeps it from printing as a blank line.
    if (count_of(node, "number") > 0) out += discussion_line(node, false);
  }
  return finish(std::move(out));
}

// Needs a.query to be set, which search_or_list checks before the call. Without a specific kind it
// runs three searches in turn, and the cap applies to each one separately: a cap of 20 can give up
// to 60 lines.
std::string search_dispatch(const std::string& repo, const SearchArgs& a, uint64_t cap) {
  const std::string& query = *a.query;
  if (a.kind == "issue" || a.kind == "pr") return search_issues_rest(repo, query, a.kind, a, cap);
  if (a.kind == "discussion") return search_discussions_graphql(repo, query, a, cap);
  std::string issues = search_issues_rest(repo, query, "issue", a, cap);
  std::string prs = search_issues_rest(repo, query, "pr", a, cap);
  std::string discussions = search_discussions_graphql(repo, query, a, cap);
  // Error texts do not begin with "No results", so they count as content and reach the agent even
  // when the other search found something.
  const bool a_empty = issues.starts_with("No results");
  const bool b_empty = prs.starts_with("No results");
  // With both empty, the issue sentence alone stands for the two. With hits in one, only that
  // block is shown; otherwise both are, issues first.
  std::string combined = a_empty && b_empty ? issues
                         : a_empty          ? prs
                         : b_empty          ? issues
                                            : issues + "\n\n" + prs;
  const bool combined_empty = a_empty && b_empty;
  // An empty discussion search is left out in favour of the rest. Any other text, including the
  // one about a missing token, is shown: alone if issues and pull requests were empty, else as the
  // last block.
  if (discussions.starts_with("No discussion")) return combined;
  if (combined_empty) return discussions;
  return combined + "\n\n" + discussions;
}

// Relies on validate_repo_name having accepted `repo`, so that there is one slash to split at:
// "a/b" gives owner "a" and name "b".
std::string list_discussions(const std::string& repo, const SearchArgs& a, uint64_t first) {
  const size_t slash = repo.find('/');
  // A null variable means no filter on the state, so a state such as "all" lists open and closed
  // discussions together.
  Json states = nullptr;
  if (a.state == "open") states = Json::array({"OPEN"});
  if (a.state == "closed") states = Json::array({"CLOSED"});
  // The field is written into the document itself, so the agent's sort text merely chooses between
  // two constants and is not copied.
  const std::string field = a.sort && *a.sort == "updated" ? "UPDATED_AT" : "CREATED_AT";
  const std::string doc =
      "query($owner: String!, $repo: String!, $first: Int!, $states: [DiscussionState!]) { "
      "repository(owner: $owner, name: $repo) { discussions(first: $first, states: $states, "
      "orderBy: {field: " + field + ", direction: DESC}) { nodes { " + kDiscussionFields + " } } } }";
  auto data = graphql_post(doc, Json{{"owner", repo.substr(0, slash)},
                                     {"repo", repo.substr(slash + 1)},
                                     {"first", first},
                                     {"states", states}});
  if (!data) return data.error();
  const Json* repository = member(*data, "repository");
  const Json* discussions = repository ? member(*repository, "discussions") : nullptr;
  const Json* nodes = discussions ? member(*discussions, "nodes") : nullptr;
  if (!nodes || !nodes->is_array() || nodes->empty()) return "No " + a.state + " discussions in " + repo + ".";
  std::string out = std::to_string(nodes->size()) + " discussion" + plural(nodes->size()) + " in " + repo + " (" +
                    a.state + "):\n";
  for (const Json& node : *nodes) out += discussion_line(node, true);
  return finish(std::move(out));
}

// Lists the newest items of one kind. The "/issues" endpoint serves both the issue list and the
// mixed list, since GitHub counts pull requests as issues there; "/pulls" is used for pull
// requests alone.
std::string list_items(const std::string& repo, const SearchArgs& a, uint64_t per_page) {
  if (a.kind == "discussion") return list_discussions(repo, a, per_page);
  auto base = github_api_base();
  if (!base) return "GitHub API error: " + base.error();
  const std::string sort = a.sort.value_or("created");
  const bool pulls = a.kind == "pr";
  std::string url = *base + "/repos/" + repo + (pulls ? "/pulls" : "/issues") + "?state=" + url_escape(a.state) +
                    "&sort=" + url_escape(sort) + "&direction=desc&per_page=" + std::to_string(per_page);
  // Labels are sent to the issues endpoint only. The comma-separated text goes out as one escaped
  // value.
  if (!pulls && a.labels && !a.labels->empty()) url += "&labels=" + url_escape(*a.labels);
  auto value = rest_get_json(url);
  if (!value) return value.error();
  if (!value->is_array()) return "Unexpected response format.";
  // Pointers into `value`, which stays alive until the text is built.
  std::vector<const Json*> items;
  for (const Json& item : *value) {
    // Pull requests carry a "pull_request" member. They are dropped after the fetch, so an issue
    // list can be shorter than per_page; the header counts what is left.
    if (a.kind == "issue" && member(item, "pull_request")) continue;
    items.push_back(&item);
  }
  const std::string n = std::to_string(items.size());
  if (pulls) {
    if (items.empty()) return "No " + a.state + " pull requests in " + repo + ".";
    std::string out = n + " pull request" + plural(items.size()) + " in " + repo + " (" + a.state + "):\n";
    for (const Json* item : items) out += pr_list_line(*item);
    return finish(std::move(out));
  }
  if (a.kind == "issue") {
    if (items.empty()) return "No " + a.state + " issues in " + repo + ".";
    std::string out = n + " issue" + plural(items.size()) + " in " + repo + " (" + a.state + "):\n";
    for (const Json* item : items) out += issue_summary_line(*item);
    return finish(std::move(out));
  }
  if (items.empty()) return "No " + a.state + " issues or pull requests in " + repo + ".";
  std::string out = n + " issue" + plural(items.size()) + " and pull request" + plural(items.size()) + " in " +
                    repo + " (" + a.state + "):\n";
  for (const Json* item : items) out += issue_summary_line(*item);
  return finish(std::move(out));
}

std::string_view trim_blank(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string label_suffix(const Json& item) { return bracketed_names(names_in(member(item, "labels"))); }

std::string issue_summary_line(const Json& item) {
  return "  #" + std::to_string(count_of(item, "number")) + label_suffix(item) +
         (member(item, "pull_request") ? " [PR] " : " ") + text_of(item, "title") + kDash + login_of(item, "user") +
         " (" + text_of(item, "created_at").substr(0, 10) + comments_part(count_of(item, "comments")) + ")\n";
}

// Builds the part after the search text, beginning with a space. For repo "a/b", kind "pr", state
// "open" and labels "bug, good first issue" it gives: repo:a/b type:pr state:open label:bug
// label:"good first issue". A discussion gets no type here because the GraphQL search names it,
// and a state other than open or closed adds no filter.
std::string build_search_query(const std::string& repo, const std::string& kind, const std::string& state,
                               const std::optional<std::string>& labels) {
  std::string out = " repo:" + repo;
  if (kind == "pr") out += " type:pr";
  if (kind == "issue") out += " type:issue";
  if (state == "open" || state == "closed") out += " state:" + state;
  if (labels) {
    std::string_view rest = *labels;
    while (true) {
      const size_t comma = rest.find(',');
      // Without a comma, substr takes everything that is left. Blank parts, as in "bug,,ui" or an
      // empty text, add no qualifier.
      std::string_view name = trim_blank(rest.substr(0, comma));
      if (!name.empty()) {
        out += name.find(' ') != std::string_view::npos ? " label:\"" + std::string(name) + "\""
                                                        : " label:" + std::string(name);
      }
      // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and repeat
      // the last label forever.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

// An explicit repo wins over detection. Both go through the same name check, because the name is
// placed unescaped in REST paths.
std::string search_or_list(const SearchArgs& args) {
  std::optional<std::string> repo = args.repo ? args.repo : detect_repo_from_git_remote(".");
  if (!repo) return "No repo specified and could not auto-detect from git remote.";
  // validate_repo_name returns the error text, so a value here means the name was refused.
  if (auto bad = validate_repo_name(*repo)) return *bad;
  const uint64_t cap = std::min<uint64_t>(args.limit, 100);
  if (args.query) return search_dispatch(*repo, args, cap);
  return list_items(*repo, args, cap);
}

}  // namespace ombrix::mcp::github
