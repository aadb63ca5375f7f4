/*
 * Builds one JSON record for an issue or pull request and hands it to compaction. The issue object
 * is fetched first, since it tells which detail requests apply or whether to try a discussion.
 * Those requests then run as a list of jobs, each filling the result slot of its own index. Only
 * after all have finished does the calling thread turn the slots into record members, so the
 * record is touched by one thread. A failed detail request thins the record instead of failing the
 * fetch.
 */
#include "mcp/github/issue_fetch.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <re2/re2.h>

#include "mcp/github/discussion_fetch.h"
#include "mcp/github/item_finalize.h"
#include "mcp/github/records.h"
#include "mcp/github/repo_api.h"
#include "mcp/github/review_threads.h"
#include "mcp/github/text_lines.h"

namespace ombrix::mcp::github {

namespace {

constexpr const char* kNoToken =
    "No GitHub token found. A token is required for fetching issues/PRs (cross-references, higher rate limits).\n\n"
    "Set the GITHUB_TOKEN or GH_TOKEN environment variable, or use load_env() to load it from a .env file.\n\n"
    "The token needs no special scopes \u2014 a classic PAT with default (no) permissions works for public repos.";

using DetailResult = Expected<Json, std::string>;

DetailResult as_list(Expected<std::vector<Json>, std::string> pages) {
  if (!pages) return unexpected(std::move(pages).error());
  Json out = Json::array();
  for (Json& item : *pages) out.push_back(std::move(item));
  return out;
}

// Moves the elements out of `r`, so a result can be read this way just once. An error or a
// non-array gives an empty list, which is how a failed request ends up as an empty part.
std::vector<Json> list_or_empty(DetailResult& r) {
  std::vector<Json> out;
  if (!r || !r->is_array()) return out;
  for (Json& item : *r) out.push_back(std::move(item));
  return out;
}

Json comment_record(const Json& c) {
  return Json{{"author", login_of(c, "user")},
              {"author_association", text_of(c, "author_association")},
              {"created_at", text_of(c, "created_at")},
              {"body", trimmed_text(c, "body")}};
}

Json comments_of(DetailResult& r) {
  Json out = Json::array();
  for (const Json& c : list_or_empty(r)) {
    // A marker object stands where pages were left out; it becomes a system entry at the same
    // position, so the reader sees where the gap is.
    if (c.is_object() && c.contains("_skipped_middle")) {
      out.push_back(Json{{"author", "[system]"}, {"body", "--- older comments omitted (middle pages skipped) ---"}});
    } else {
      out.push_back(comment_record(c));
    }
  }
  return out;
}

// "owner/repo" of a link on the web host, compiled once for the process.
const RE2& source_repo_pattern() {
  // Dots in the host are escaped, or they would match any character: a host a.b goes in as a\.b.
  static const std::unique_ptr<RE2> re = [] {
    std::string host;
    for (char c : github_web_host()) {
      if (c == '.') host += '\\';
      host += c;
    }
    return std::make_unique<RE2>("^https://" + host + "/([^/]+/[^/]+)/");
  }();
  return *re;
}

std::string source_repo(const Json& source_issue, const std::string& repo) {
  const std::string url = text_of(source_issue, "html_url");
  re2::StringPiece group;
  // The match only points into `url`, so the name is copied out before `url` is destroyed. The
  // path /a/b/pull/7 on the web host gives a/b; a link that does not match gives `repo`.
  if (RE2::PartialMatch(re2::StringPiece(url.data(), url.size()), source_repo_pattern(), &group)) {
    return std::string(group.data(), group.size());
  }
  return repo;
}

std::optional<Json> timeline_entry(const Json& event, const std::string& repo) {
  const Json* kind = member(event, "event");
  if (!kind || !kind->is_string()) return std::nullopt;
  if (*kind == "referenced") {
    const Json* sha = member(event, "commit_id");
    std::string commit;
    if (sha && sha->is_string()) {
      const std::string& id = sha->get_ref<const std::string&>();
      commit = id.substr(0, first_chars(id, 10));
    }
    return Json{{"event", "commit-reference"},
                {"commit_sha", std::move(commit)},
                {"author", login_of(event, "actor")},
                {"created_at", text_of(event, "created_at")}};
  }
  if (*kind != "cross-referenced") return std::nullopt;
  const Json* source = member(event, "source");
  const Json* issue = source ? member(*source, "issue") : nullptr;
  // Checked here because count_of would turn a missing number into 0 and so name an issue 0.
  if (!issue || !issue->is_object() || !is_non_negative_integer(member(*issue, "number"))) return std::nullopt;
  return Json{{"event", "cross-reference"},
              {"source_type", issue->contains("pull_request") ? "pull_request" : "issue"},
              {"source_number", count_of(*issue, "number")},
              {"source_repo", source_repo(*issue, repo)},
              {"source_title", text_of(*issue, "title")},
              {"author", login_of(event, "actor")},
              {"created_at", text_of(event, "created_at")}};
}

// The fallback stands in only for an absent member; one that is present is copied whatever its
// type, null included.
Json copied_or(const Json& obj, const char* key, Json fallback) {
  const Json* v = member(obj, key);
  return v ? *v : fallback;
}

void add_merge_fields(Json& record, const Json& response) {
  // Anything but an object is treated as an empty one, so the keys below are still written: merged
  // false, base and head empty, the counts 0.
  const Json pr = response.is_object() ? response : Json::object();
  const Json* merged = member(pr, "merged");
  const bool is_merged = merged && merged->is_boolean() && merged->get<bool>();
  record["merged"] = is_merged;
  if (is_merged) {
    const Json* by = member(pr, "merged_by");
    const Json* login = by && by->is_object() ? member(*by, "login") : nullptr;
    record["merged_by"] = login ? *login : Json(nullptr);
    record["merged_at"] = copied_or(pr, "merged_at", nullptr);
  }
  const Json* base = member(pr, "base");
  const Json* head = member(pr, "head");
  record["base"] = base && base->is_object() ? text_of(*base, "ref") : "";
  record["head"] = head && head->is_object() ? text_of(*head, "label") : "";
  for (const char* key : {"additions", "deletions", "changed_files"}) record[key] = copied_or(pr, key, 0);
}

Json file_record(const Json& f) {
  return Json{{"filename", text_of(f, "filename")},
              {"status", text_of(f, "status")},
              {"additions", count_of(f, "additions")},
              {"deletions", count_of(f, "deletions")},
              {"patch", copied_or(f, "patch", nullptr)}};
}

// Runs every job, on its own thread when `mode` says so, and waits for all
// of them. A job whose thread cannot start is given up with an error text:
// its list then counts as a failed request.
void run_jobs(std::vector<std::function<DetailResult()>>& jobs, std::vector<DetailResult>& results, DetailFetch mode) {
  // Every slot exists before the first thread starts and each job writes its own, so the vector
  // never reallocates under a running thread and no lock is needed.
  results.assign(jobs.size(), DetailResult(unexpected(std::string("not fetched"))));
  if (mode == DetailFetch::sequential) {
    for (size_t i = 0; i < jobs.size(); ++i) results[i] = jobs[i]();
    return;
  }
  std::vector<std::thread> threads;
  threads.reserve(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    try {
      // `i` is captured by value because the loop goes on changing it; `jobs` and `results` can be
      // held by reference since the threads are joined before this function returns.
      threads.emplace_back([&, i] { results[i] = jobs[i](); });
    } catch (const std::system_error&) {
      results[i] = unexpected(std::string("could not start a worker thread"));
    }
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace

Json issue_record(const Json& issue, const std::string& repo, uint64_t number) {
  return Json{{"type", issue.is_object() && issue.contains("pull_request") ? "pull_request" : "issue"},
              {"number", number},
              {"repo", repo},
              {"title", text_of(issue, "title")},
              {"state", text_of(issue, "state")},
              {"author", login_of(issue, "user")},
              {"author_association", text_of(issue, "author_association")},
              {"created_at", text_of(issue, "created_at")},
              {"updated_at", text_of(issue, "updated_at")},
              {"url", text_of(issue, "html_url")},
              {"labels", label_names(member(issue, "labels"))},
              {"body", trimmed_text(issue, "body")},
              {"comment_count", count_of(issue, "comments")}};
}

void fetch_issue_details(Json& record, const std::string& repo, uint64_t number, bool is_pull_request,
                         DetailFetch mode) {
  const std::string issue_path = "repos/" + repo + "/issues/" + std::to_string(number);
  const std::string pull_path = "repos/" + repo + "/pulls/" + std::to_string(number);
  // The order here fixes the indexes read below: 0 comments, 1 timeline, then for a pull request 2
  // the object, 3 reviews, 4 review comments, 5 files. Inserting a job shifts them. The lambdas
  // refer to locals, so they must not outlive this call.
  std::vector<std::function<DetailResult()>> jobs = {
      [&] { return as_list(rest_get_paged(issue_path + "/comments", 5, 5)); },
      [&] { return as_list(rest_get_paged(issue_path + "/timeline", 3, 2)); },
  };
  if (is_pull_request) {
    jobs.push_back([&] { return rest_get_json(pull_path); });
    jobs.push_back([&] { return as_list(rest_get_paged(pull_path + "/reviews", 0, 0)); });
    jobs.push_back([&] { return as_list(rest_get_paged(pull_path + "/comments", 0, 0)); });
    jobs.push_back([&] { return as_list(rest_get_paged(pull_path + "/files", 0, 0)); });
  }
  std::vector<DetailResult> results;
  run_jobs(jobs, results, mode);

  record["comments"] = comments_of(results[0]);
  // `referenced_by` is left out both when the request failed and when no event was kept, while
  // `comments` is set in either case.
  if (results[1]) {
    Json refs = Json::array();
    for (const Json& event : list_or_empty(results[1])) {
      if (auto entry = timeline_entry(event, repo)) refs.push_back(std::move(*entry));
    }
    if (!refs.empty()) record["referenced_by"] = std::move(refs);
  }
  // Slots 2 to 5 exist only for a pull request, so an issue must stop here.
  if (!is_pull_request) return;
  // Without the pull-request object the merge fields stay absent altogether, whereas `reviews` and
  // `files` are set even when their requests failed.
  if (results[2]) add_merge_fields(record, *results[2]);
  record["reviews"] = build_review_threads(list_or_empty(results[3]), list_or_empty(results[4]));
  Json files = Json::array();
  for (const Json& f : list_or_empty(results[5])) files.push_back(file_record(f));
  record["files"] = std::move(files);
}

Expected<CompactedItem, std::string> fetch_issue_full(const std::string& repo, uint64_t number, DetailFetch mode) {
  if (!github_token()) return unexpected(std::string(kNoToken));
  TextResult issue = rest_get_json("repos/" + repo + "/issues/" + std::to_string(number));
  if (!issue) {
    // Only a not-found answer leads on to the discussion lookup; another failure does not show
    // that the number is no issue, so it is returned as it is.
    if (!issue.error().starts_with("Not found:")) return unexpected(std::move(issue).error());
    auto discussion = fetch_discussion_by_number(repo, number);
    if (discussion) return discussion;
    return unexpected("#" + std::to_string(number) + " not found in " + repo +
                      " (checked Issues, PRs, and Discussions).");
  }
  // GitHub serves pull requests from the issues endpoint too and marks them with a `pull_request`
  // member.
  const bool is_pull_request = issue->is_object() && issue->contains("pull_request");
  Json record = issue_record(*issue, repo, number);
  fetch_issue_details(record, repo, number, is_pull_request, mode);
  return finalize_item(std::move(record), repo, number);
}

}  // namespace ombrix::mcp::github
