"""FETCH mode of GithubIssues against a local stand-in server: the item and
discussion records, paging of long lists, the discussion fallback, the
element cache between calls and the locking of one object."""

import json
import os
import resource
import subprocess
import sys
import threading
import time

import pytest

import ombrix
from ombrix import _mcp_internal as mi
from github_server import Answer, GithubServer

# Turn-taking is checked on request times: these run after the parallel part of the suite.
pytestmark = pytest.mark.serial

TOKEN = "ghp_fetch_token_never_shown"
NO_TOKEN = (
    "No GitHub token found. A token is required for fetching issues/PRs (cross-references, higher rate limits).\n\n"
    "Set the GITHUB_TOKEN or GH_TOKEN environment variable, or use load_env() to load it from a .env file.\n\n"
    "The token needs no special scopes \u2014 a classic PAT with default (no) permissions works for public repos.")


@pytest.fixture(scope="module")
def shared_server():
    s = GithubServer()
    yield s
    s.close()


@pytest.fixture
def server(shared_server, monkeypatch):
    monkeypatch.delenv("OMBRIX_GITHUB_WEB_URL", raising=False)
    return shared_server.use(monkeypatch, TOKEN)


@pytest.fixture
def gi():
    return mi.GithubIssues()


def serve_issue(server, number, issue, comments=((),), timeline=((),)):
    server.routes[f"/repos/o/r/issues/{number}"] = Answer(200, issue)
    server.add_list(f"/repos/o/r/issues/{number}/comments", [list(p) for p in comments])
    server.add_list(f"/repos/o/r/issues/{number}/timeline", [list(p) for p in timeline])


ISSUE = {"number": 5, "title": "Crash", "state": "open", "user": {"login": "alice"}, "author_association": "NONE",
         "created_at": "2024-01-01T00:00:00Z", "updated_at": "2024-01-02T00:00:00Z",
         "html_url": "https://github.com/o/r/issues/5", "labels": [{"name": "bug"}, "junk", {"id": 1}],
         "body": "  See #7 and o/r#5 and octo/x#2  \n", "comments": 3}
ISSUE_COMMENTS = [{"user": {"login": "bob"}, "author_association": "MEMBER", "created_at": "t1",
                   "body": "Dup of https://github.com/a/b/issues/9"},
                  {"user": None, "body": " \n "}]
TIMELINE = [{"event": "referenced", "commit_id": "0123456789abcdef", "actor": {"login": "carol"}, "created_at": "t2"},
            {"event": "referenced", "commit_id": None, "actor": None, "created_at": "t2b"},
            {"event": "cross-referenced", "actor": {"login": "dan"}, "created_at": "t3",
             "source": {"issue": {"number": 11, "title": "Other", "html_url": "https://github.com/z/y/issues/11",
                                  "pull_request": None}}},
            {"event": "cross-referenced", "actor": {"login": "eve"}, "created_at": "t4",
             "source": {"issue": {"number": 12, "title": "Here"}}},
            {"event": "labeled"}, {"event": "cross-referenced", "source": {"issue": {"title": "no number"}}}, 7]

ISSUE_RECORD = {
    "type": "issue", "number": 5, "repo": "o/r", "title": "Crash", "state": "open", "author": "alice",
    "author_association": "NONE", "created_at": "2024-01-01T00:00:00Z", "updated_at": "2024-01-02T00:00:00Z",
    "url": "https://github.com/o/r/issues/5", "labels": ["bug"], "body": "See #7 and o/r#5 and octo/x#2",
    "comment_count": 3,
    "comments": [{"author": "bob", "author_association": "MEMBER", "created_at": "t1",
                  "body": "Dup of https://github.com/a/b/issues/9"},
                 {"author": "(deleted)", "author_association": "", "created_at": "", "body": None}],
    "referenced_by": [
        {"event": "commit-reference", "commit_sha": "0123456789", "author": "carol", "created_at": "t2"},
        {"event": "commit-reference", "commit_sha": "", "author": "(deleted)", "created_at": "t2b"},
        {"event": "cross-reference", "source_type": "pull_request", "source_number": 11, "source_repo": "z/y",
         "source_title": "Other", "author": "dan", "created_at": "t3"},
        {"event": "cross-reference", "source_type": "issue", "source_number": 12, "source_repo": "o/r",
         "source_title": "Here", "author": "eve", "created_at": "t4"}],
    # The item itself (o/r#5) is left out.
    "related_refs": [{"repo": "a/b", "number": 9}, {"repo": "o/r", "number": 7}, {"repo": "o/r", "number": 12},
                     {"repo": "octo/x", "number": 2}, {"repo": "z/y", "number": 11}],
}


def test_issue_record(server, gi):
    serve_issue(server, 5, ISSUE, [ISSUE_COMMENTS], [TIMELINE])
    assert json.loads(gi.fetch("o/r", 5)) == ISSUE_RECORD
    paths = sorted(server.paths())
    assert paths == ["/repos/o/r/issues/5", "/repos/o/r/issues/5/comments", "/repos/o/r/issues/5/timeline"]
    assert all(r["headers"]["authorization"] == "Bearer " + TOKEN for r in server.log)


PR_ISSUE = {"number": 6, "title": "Fix", "state": "closed", "user": {"login": "bob"}, "pull_request": None,
            "comments": "many", "body": None}
PULL = {"merged": True, "merged_by": None, "merged_at": "t9", "base": {"ref": "main"}, "head": {"label": "bob:fix"},
        "additions": 10, "deletions": None, "changed_files": 1}
REVIEWS = [
    {"id": 100, "user": {"login": "rev"}, "state": "COMMENTED", "body": "  ", "submitted_at": "s1"},  # dropped
    {"id": 101, "user": {"login": "rev"}, "author_association": "MEMBER", "state": "APPROVED",
     "body": "LGTM, fixes #3", "submitted_at": "s2"},
    {"id": 102, "user": {"login": "rev"}, "state": "COMMENTED", "body": "", "submitted_at": "s3"},
]
REVIEW_COMMENTS = [
    {"id": 1, "pull_request_review_id": 102, "user": {"login": "rev"}, "path": "a.py", "line": None,
     "original_line": 12, "diff_hunk": "@@ -1 +1 @@", "body": "why?", "created_at": "c1"},
    {"id": 2, "in_reply_to_id": 1, "user": {"login": "bob"}, "body": "because, see #4", "created_at": "c2",
     "path": "a.py"},
    {"id": 4, "in_reply_to_id": 2, "user": {"login": "x"}, "body": "a reply to a reply, see #40", "created_at": "c4"},
    {"id": 3, "pull_request_review_id": 999, "user": {"login": "ghost"}, "author_association": "NONE",
     "path": "b.py", "original_line": 7, "diff_hunk": "h", "body": "nit", "created_at": "c3"},
]
FILES = [{"filename": "a.py", "status": "modified", "additions": 1, "deletions": 1, "patch": "@@ -1 +1 @@\n-a\n+b"},
         {"filename": "logo.png", "status": "added", "additions": -1}]

PR_RECORD = {
    "type": "pull_request", "number": 6, "repo": "o/r", "title": "Fix", "state": "closed", "author": "bob",
    "author_association": "", "created_at": "", "updated_at": "", "url": "", "labels": [], "body": None,
    "comment_count": 0, "comments": [],
    "merged": True, "merged_by": None, "merged_at": "t9", "base": "main", "head": "bob:fix", "additions": 10,
    "deletions": None, "changed_files": 1,
    "reviews": [
        {"author": "rev", "author_association": "MEMBER", "state": "APPROVED", "submitted_at": "s2",
         "body": "LGTM, fixes #3", "inline_comments": []},
        {"author": "rev", "author_association": "", "state": "COMMENTED", "submitted_at": "s3", "body": None,
         "inline_comments": [{"author": "rev", "path": "a.py", "line": None, "diff_hunk": "@@ -1 +1 @@",
                              "body": "why?", "created_at": "c1",
                              "replies": [{"author": "bob", "created_at": "c2", "body": "because, see #4"}]}]},
        {"author": "ghost", "author_association": "NONE", "state": "COMMENTED", "submitted_at": "c3", "body": None,
         "inline_comments": [{"author": "ghost", "path": "b.py", "line": 7, "diff_hunk": "h", "body": "nit",
                              "created_at": "c3", "replies": []}]},
    ],
    "files": [{"filename": "a.py", "status": "modified", "additions": 1, "deletions": 1,
               "patch": "@@ -1 +1 @@\n-a\n+b", "patch_id": "patch_1"},
              {"filename": "logo.png", "status": "added", "additions": 0, "deletions": 0, "patch": None}],
    "related_refs": [{"repo": "o/r", "number": 3}, {"repo": "o/r", "number": 4}],
}


def serve_pull(server, number=6, pull=PULL):
    serve_issue(server, number, dict(PR_ISSUE, number=number))
    if pull is not None:
        server.routes[f"/repos/o/r/pulls/{number}"] = Answer(200, pull)
    server.add_list(f"/repos/o/r/pulls/{number}/reviews", [REVIEWS])
    server.add_list(f"/repos/o/r/pulls/{number}/comments", [REVIEW_COMMENTS])
    server.add_list(f"/repos/o/r/pulls/{number}/files", [FILES])


def test_pull_request_record(server, gi):
    serve_pull(server)
    assert json.loads(gi.fetch("o/r", 6)) == PR_RECORD
    out = json.loads(gi.fetch("o/r", 6, element_id="patch_1"))
    assert out == {"type": "patch", "filename": "a.py", "additions": 1, "deletions": 1, "total_lines": 3,
                   "content": "@@ -1 +1 @@\n-a\n+b"}


def test_failed_detail_requests_leave_parts_empty(server, gi):
    # No lists and no pull-request object: the fetch still succeeds.
    server.routes["/repos/o/r/issues/6"] = Answer(200, PR_ISSUE)
    server.routes["/repos/o/r/issues/6/comments"] = Answer(403, {"message": "API rate limit exceeded"})
    record = json.loads(gi.fetch("o/r", 6))
    assert record["comments"] == [] and record["reviews"] == [] and record["files"] == []
    assert "merged" not in record and "referenced_by" not in record and "base" not in record


def test_related_refs_sorted_and_capped(server, gi):
    body = " ".join(["a/c#1", "a/b#20", "a/b#3", "#9", "#10", "#11", "z/z#1", "z/z#2", "q/q#5", "#1", "#2", "#3"])
    serve_issue(server, 1, dict(ISSUE, number=1, body=body))
    refs = json.loads(gi.fetch("o/r", 1))["related_refs"]
    assert refs == ([{"repo": "a/b", "number": 3}, {"repo": "a/b", "number": 20}, {"repo": "a/c", "number": 1}]
                    + [{"repo": "o/r", "number": n} for n in (2, 3, 9, 10, 11)] + [{"repo": "q/q", "number": 5},
                                                                                  {"repo": "z/z", "number": 1}])


def test_long_lists_read_head_and_tail_pages(server, gi):
    comments = [[{"user": {"login": "u"}, "body": f"p{p}c{k}", "created_at": "t"} for k in range(2)]
                for p in range(1, 13)]
    timeline = [[{"event": "referenced", "commit_id": f"p{p}", "actor": {"login": "u"}}] for p in range(1, 7)]
    serve_issue(server, 3, dict(ISSUE, number=3, body="x"), comments, timeline)
    record = json.loads(gi.fetch("o/r", 3))
    bodies = [c["body"] for c in record["comments"]]
    assert bodies == [f"p{p}c{k}" for p in (1, 2, 3, 4, 5, 8, 9, 10, 11, 12) for k in range(2)] + [
        "--- older comments omitted (middle pages skipped) ---"]
    assert record["comments"][-1] == {"author": "[system]",
                                      "body": "--- older comments omitted (middle pages skipped) ---"}
    assert [e["commit_sha"] for e in record["referenced_by"]] == ["p1", "p2", "p3", "p5", "p6"]
    pages = sorted(p for p in server.paths() if "timeline" in p)
    assert pages == ["/repos/o/r/issues/3/timeline", "/repos/o/r/issues/3/timeline?page=2",
                     "/repos/o/r/issues/3/timeline?page=3", "/repos/o/r/issues/3/timeline?page=5",
                     "/repos/o/r/issues/3/timeline?page=6"]


DISCUSSION = {"number": 8, "title": "Idea", "body": "  Think about #2  ", "author": {"login": "dora"},
              "authorAssociation": "OWNER", "createdAt": "d1", "updatedAt": "d2", "url": "https://github.com/o/r/d/8",
              "closed": True, "locked": False, "answer": {"id": "A"},
              "labels": {"nodes": [{"name": "q"}, {"x": 1}]}, "category": {"name": ""},
              "comments": {"totalCount": 150, "nodes": [
                  {"author": None, "authorAssociation": "NONE", "createdAt": "c1", "body": "yes", "isAnswer": True,
                   "replies": {"nodes": [{"author": {"login": "r"}, "authorAssociation": "MEMBER",
                                          "createdAt": "r1", "body": " \t"}]}},
                  {"author": {"login": "k"}, "createdAt": "c2", "body": "no", "isAnswer": False,
                   "replies": {"nodes": []}}]}}
DISCUSSION_RECORD = {
    "type": "discussion", "number": 8, "repo": "o/r", "title": "Idea", "state": "closed", "author": "dora",
    "author_association": "OWNER", "created_at": "d1", "updated_at": "d2", "url": "https://github.com/o/r/d/8",
    "labels": ["q"], "body": "Think about #2", "comment_count": 150, "answered": True,
    "comments": [{"author": "(deleted)", "author_association": "NONE", "created_at": "c1", "body": "yes",
                  "is_answer": True, "replies": [{"author": "r", "author_association": "MEMBER", "created_at": "r1",
                                                  "body": None}]},
                 {"author": "k", "author_association": "", "created_at": "c2", "body": "no"}],
    "related_refs": [{"repo": "o/r", "number": 2}],
}


def test_missing_issue_falls_back_to_discussion(server, gi):
    server.graphql = [Answer(200, {"data": {"repository": {"discussion": DISCUSSION}}})]
    assert json.loads(gi.fetch("o/r", 8)) == DISCUSSION_RECORD
    post = [r for r in server.log if r["method"] == "POST"]
    assert len(post) == 1
    assert json.loads(post[0]["body"])["variables"] == {"owner": "o", "repo": "r", "number": 8}


@pytest.mark.parametrize("answer", [
    Answer(200, {"data": {"repository": {"discussion": None}}}),
    Answer(200, {"data": {"repository": None}}),
    Answer(200, {"errors": [{"message": "Could not resolve"}]}),
])
def test_neither_issue_nor_discussion(server, gi, answer):
    server.graphql = [answer]
    assert gi.fetch("owner/repo", 7) == "#7 not found in owner/repo (checked Issues, PRs, and Discussions)."


def test_other_item_errors_are_returned_without_discussion_attempt(server, gi):
    server.routes["/repos/o/r/issues/9"] = Answer(403, {"message": "API rate limit exceeded for you"})
    out = gi.fetch("o/r", 9)
    assert out == "GitHub API rate limit exceeded. Set GITHUB_TOKEN or GH_TOKEN env var for higher limits."
    assert [r["method"] for r in server.log] == ["GET"]


def test_number_zero_is_refused_without_a_request(server, gi):
    assert gi.fetch("o/r", 0) == "Invalid number 0: issue and pull request numbers start at 1."
    assert server.log == []


def test_token_echoed_by_the_server_never_shows(server, gi):
    server.routes["/repos/o/r/issues/9"] = Answer(500, {"message": "bad token " + TOKEN})
    out = gi.fetch("o/r", 9)
    assert out.startswith("GitHub API error (500): ") and TOKEN not in out


@pytest.mark.parametrize("depth,fails", [(200, False), (201, True), (100000, True)])
def test_deeply_nested_answers_are_refused(server, gi, depth, fails):
    # A value nested this deep would overflow the stack of the thread that
    # copies or prints it; the service never sends one.
    serve_pull(server, pull=None)
    server.routes["/repos/o/r/pulls/6"] = Answer(200, raw='{"additions": %s}' % ("[" * (depth - 1) + "]" * (depth - 1)))
    server.routes["/repos/o/r/issues/7"] = Answer(200, raw="[" * depth + "]" * depth)
    record = json.loads(gi.fetch("o/r", 6))
    assert ("merged" not in record) == fails
    out = gi.fetch("o/r", 7)
    if fails:
        assert out == "JSON parse error: nested more than 200 levels deep"
    else:
        assert json.loads(out)["title"] == ""


def test_without_token_nothing_is_requested(server, gi, monkeypatch):
    monkeypatch.setenv("GITHUB_TOKEN", "")
    monkeypatch.setenv("GH_TOKEN", "other")
    assert gi.fetch("o/r", 5) == NO_TOKEN
    assert server.log == []


def test_invalid_repo_name_sends_nothing(server, gi):
    out = gi.fetch("../x", 5)
    assert out.startswith("Invalid repo name.") and server.log == []


CODE = "```python\n" + "\n".join(f"line {i}" for i in range(1, 31)) + "\n```"


def test_cache_summary_refresh_and_separate_objects(server, gi):
    serve_issue(server, 5, dict(ISSUE, body="intro\n" + CODE))
    first = json.loads(gi.fetch("o/r", 5))
    assert first["body"].split("\n")[1] == "```python [id:cb_1, 30 lines]"
    requests = len(server.log)
    assert gi.fetch("o/r", 5, lines="1-2", grep="x") == (
        "Cached o/r#5 \u2014 1 elements available: cb_1\n"
        "Use element_id='...' to drill down, or refresh=True to re-fetch.")
    assert len(server.log) == requests
    # Drill-down needs no request either.
    out = json.loads(gi.fetch("o/r", 5, element_id="cb_1", lines="2-3"))
    assert out == {"type": "code_block", "language": "python", "total_lines": 30, "content": "line 2\nline 3",
                   "lines_shown": "2-3"}
    out = json.loads(gi.fetch("o/r", 5, element_id="cb_1", grep="^line 1[05]$", context=0))
    assert [m["lines"] for m in out["matches"]] == [[10], [15]]
    assert len(server.log) == requests
    # Names differing in case are separate items.
    assert gi.fetch("O/r", 5, element_id="cb_1").startswith("Element 'cb_1' not found for O/r#5.")
    # refresh fetches again and replaces the elements.
    serve_issue(server, 5, dict(ISSUE, body="short now"))
    assert json.loads(gi.fetch("o/r", 5, refresh=True))["body"] == "short now"
    assert len(server.log) == 2 * requests
    assert gi.fetch("o/r", 5, element_id="cb_1").startswith("Element 'cb_1' not found")
    # Another object has its own cache.
    mi.GithubIssues().fetch("o/r", 5)
    assert len(server.log) == 3 * requests


def test_fetches_on_one_object_take_turns(server, gi):
    serve_issue(server, 1, dict(ISSUE, number=1, body="one"))
    serve_issue(server, 2, dict(ISSUE, number=2, body="two"))
    server.routes["/repos/o/r/issues?*"] = Answer(200, [])
    server.set_delay(0.25)
    out = {}
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.02)

    def fetch(n):
        out[n] = gi.fetch("o/r", n)

    threads = [threading.Thread(target=fetch, args=(n,)) for n in (1, 2)]
    ticking = threading.Thread(target=ticker)
    ticking.start()
    for t in threads:
        t.start()
    time.sleep(0.1)
    listed = gi.search_or_list("o/r", kind="issue")
    for t in threads:
        t.join()
    done.set()
    ticking.join()
    assert json.loads(out[1])["body"] == "one" and json.loads(out[2])["body"] == "two"
    assert listed == "No open issues in o/r."
    log = server.log
    spans = {}
    for r in log:
        n = r["path"].split("/")[5] if r["path"].startswith("/repos/o/r/issues/") else None
        if n:
            lo, hi = spans.get(n, (r["time"], r["time"]))
            spans[n] = (min(lo, r["time"]), max(hi, r["time"]))
    (a_lo, a_hi), (b_lo, b_hi) = sorted(spans.values())
    assert a_hi + 0.2 < b_lo  # the second fetch began only after the first one's last request ended
    listing = next(r["time"] for r in log if r["path"].startswith("/repos/o/r/issues?"))
    assert listing < b_lo  # the listing did not wait for the fetches
    assert len(ticks) > 20  # other Python threads ran meanwhile


@pytest.mark.parametrize("call,error", [
    (lambda gi: gi.fetch("o/r", 1, context=None), TypeError),
    (lambda gi: gi.fetch("o/r", 1, refresh=1), TypeError),
    (lambda gi: gi.fetch("o/r", -1), OverflowError),
    (lambda gi: gi.fetch("o/r", 1, "cb_1"), TypeError),
    (lambda gi: gi.fetch("o/r"), TypeError),
    (lambda gi: gi.fetch(None, 1), TypeError),
    (lambda gi: gi.fetch("o/r", 1, element_id=3), TypeError),
])
def test_fetch_arguments(server, gi, call, error):
    with pytest.raises(error):
        call(gi)
    assert server.log == []


def test_fetch_signature():
    assert mi.GithubIssues.fetch.__text_signature__ == (
        "($self, repo, number, *, element_id=None, lines=None, grep=None, context=3, refresh=False)")


def test_detail_lists_are_requested_at_the_same_time(server, gi):
    serve_pull(server)
    server.set_delay(0.3)
    gi.fetch("o/r", 6)
    details = [r["time"] for r in server.log if r["path"] != "/repos/o/r/issues/6"]
    assert len(details) == 6
    # Each request waits 0.3 s for its answer: all six were sent before the
    # first one was answered.
    assert max(details) - min(details) < 0.3


CAPPED_FETCH = r"""
import resource, sys
from ombrix import _mcp_internal as mi
gi = mi.GithubIssues()
if sys.argv[1] == "capped":
    size = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize:"))
    # Room for one more 1 GiB thread stack, not for two.
    cap = size + (1 << 30) + (600 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
print(gi.fetch("o/r", 6))
"""


@pytest.mark.skipif(os.environ.get("OMBRIX_SANITIZED") == "1", reason="address-space cap in a child process")
def test_a_worker_that_cannot_start_counts_as_a_failed_request(server):
    server.routes["/repos/o/r/issues/6"] = Answer(200, {"pull_request": {}, "title": "t"})
    server.add_list("/repos/o/r/issues/6/comments", [[{"body": "kept", "user": {"login": "a"}}]])
    server.add_list("/repos/o/r/pulls/6/files", [[{"filename": "f", "patch": "+a"}]])
    server.routes["/repos/o/r/pulls/6"] = Answer(200, {"merged": False})
    server.set_delay(0.3)  # the first worker is still running when the others start

    def fetch(mode):
        # Threads get stacks of 1 GiB, so an address-space cap leaves room
        # for the first worker only.
        def big_stacks():
            resource.setrlimit(resource.RLIMIT_STACK, (1 << 30, 1 << 30))
        env = dict(os.environ, PYTHONPATH=os.path.dirname(ombrix.__file__))
        p = subprocess.run([sys.executable, "-c", CAPPED_FETCH, mode], env=env, preexec_fn=big_stacks,
                           capture_output=True, text=True, timeout=60)
        assert p.returncode == 0, p.stderr
        return json.loads(p.stdout)

    whole = fetch("free")
    assert whole["merged"] is False and [f["filename"] for f in whole["files"]] == ["f"]
    capped = fetch("capped")
    assert [c["body"] for c in capped["comments"]] == ["kept"]
    assert "merged" not in capped and capped["files"] == [] and capped["reviews"] == []


def test_long_result_comes_back_as_preview_with_overflow(server, gi):
    serve_pull(server, pull=PULL)
    files = [[{"filename": f"src/f{p}_{k}.py", "status": "modified", "additions": 1, "deletions": 0,
               "patch": "+x"} for k in range(100)] for p in range(12)]
    server.add_list("/repos/o/r/pulls/6/files", files)
    out = gi.fetch("o/r", 6)
    preview, footer = out.split("\n\n... [")
    assert len(preview.encode()) <= 40000
    total, lines = (int(n) for n in footer.split(" lines")[0].replace(" chars,", "").split())
    assert total > 100000
    assert footer.endswith("lines \u2014 truncated]\nUse element_id='overflow' with lines='N-M' or grep='pattern' "
                           "to explore the full result.")
    full = json.loads(gi.fetch("o/r", 6, element_id="overflow", lines=f"1-{lines}"))["content"]
    assert len(full.encode()) == total and full.startswith(preview)
    record = json.loads(full)
    assert len(record["files"]) == 1200 and record["files"][-1]["filename"] == "src/f11_99.py"
    hits = json.loads(gi.fetch("o/r", 6, element_id="overflow", grep="f11_99", context=0))["matches"]
    assert len(hits) == 1
    # The patches are still elements of the item.
    assert "patch_1200" in gi.fetch("o/r", 6)
