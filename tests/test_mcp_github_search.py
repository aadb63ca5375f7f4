"""SEARCH and LIST modes of GithubIssues against a local stand-in server."""

import json
import threading
from urllib.parse import parse_qs, urlsplit

import pytest

from ombrix import _mcp_internal as mi
from github_server import Answer, GithubServer

TOKEN_TEXT = "GitHub token required for Discussions (GraphQL API). Set GITHUB_TOKEN or GH_TOKEN."
D = "\u2014"


@pytest.fixture(scope="module")
def shared_server():
    s = GithubServer()
    yield s
    s.close()


@pytest.fixture
def server(shared_server, monkeypatch):
    return shared_server.use(monkeypatch, "tok")


@pytest.fixture
def gi():
    return mi.GithubIssues()


def query_of(entry):
    parts = urlsplit(entry["path"])
    return parts.path, parse_qs(parts.query, keep_blank_values=True)


ISSUE = {"number": 1, "title": "Crash on start", "user": {"login": "alice"}, "created_at": "2024-01-02T03:04:05Z",
         "comments": 2, "labels": [{"name": "bug"}, {"name": "ui"}, "junk", {"id": 3}]}
PR_ITEM = {"number": 2, "title": "Fix crash", "user": {"login": "bob"}, "created_at": "2024-02-03T00:00:00Z",
           "comments": 1, "labels": [], "pull_request": {"url": "x"}}
GHOST = {"number": 3, "title": "Gone", "user": None, "created_at": "2024", "comments": 0}


def test_search_lines_and_header(server, gi):
    server.routes["/search/issues?*"] = Answer(200, {"total_count": 42, "items": [ISSUE, PR_ITEM, GHOST]})
    out = gi.search_or_list("o/r", "crash", kind="issue")
    assert out == (
        '3 results (of 42) for "crash" in o/r:\n'
        f"  #1 [bug, ui] Crash on start {D} alice (2024-01-02, 2 comments)\n"
        f"  #2 [PR] Fix crash {D} bob (2024-02-03, 1 comment)\n"
        f"  #3 Gone {D} (deleted) (2024)")


@pytest.mark.parametrize("kind,state,labels,qualifiers", [
    ("issue", "open", "bug, good first issue", ' repo:numpy/numpy type:issue state:open label:bug label:"good first issue"'),
    ("pr", "closed", None, " repo:numpy/numpy type:pr state:closed"),
    ("issue", "all", "  bug ,, help wanted", ' repo:numpy/numpy type:issue label:bug label:"help wanted"'),
])
def test_search_qualifiers(server, gi, kind, state, labels, qualifiers):
    server.routes["/search/issues?*"] = Answer(200, {"total_count": 0, "items": []})
    out = gi.search_or_list("numpy/numpy", "crash", kind, state, None, 250, labels)
    assert out == 'No results for "crash" in numpy/numpy.'
    path, q = query_of(server.log[0])
    assert path == "/search/issues"
    assert q == {"q": ["crash" + qualifiers], "per_page": ["100"]}


def test_agent_values_add_no_query_parameters(server, gi):
    server.routes["/search/issues?*"] = Answer(200, {"items": []})
    server.routes["/repos/o/r/issues?*"] = Answer(200, [])
    gi.search_or_list("o/r", "x&per_page=1#frag", kind="pr", sort="best&q=evil")
    _, q = query_of(server.log[0])
    assert q == {"q": ["x&per_page=1#frag repo:o/r type:pr state:open"], "per_page": ["20"], "sort": ["best&q=evil"]}
    gi.search_or_list("o/r", kind="issue", state="open&per_page=1", sort="a b", labels="x&y=1,z")
    _, q = query_of(server.log[1])
    assert q == {"state": ["open&per_page=1"], "sort": ["a b"], "direction": ["desc"], "per_page": ["20"],
                 "labels": ["x&y=1,z"]}


def test_combined_search_without_token(server, gi, monkeypatch):
    monkeypatch.delenv("GITHUB_TOKEN")
    server.routes["/search/issues?*"] = [Answer(200, {"total_count": 1, "items": [ISSUE]}),
                                         Answer(200, {"total_count": 0, "items": []})]
    out = gi.search_or_list("o/r", "crash")
    assert out == ('1 result (of 1) for "crash" in o/r:\n'
                   f"  #1 [bug, ui] Crash on start {D} alice (2024-01-02, 2 comments)\n\n" + TOKEN_TEXT)
    assert all("authorization" not in e["headers"] for e in server.log)
    assert [e["method"] for e in server.log] == ["GET", "GET"]
    server.reset()
    server.routes["/search/issues?*"] = Answer(200, {"items": []})
    assert gi.search_or_list("o/r", "crash", kind="PR") == TOKEN_TEXT  # case matters: "PR" is all kinds


def test_combined_search_with_everything(server, gi):
    server.routes["/search/issues?*"] = [Answer(200, {"total_count": 1, "items": [ISSUE]}),
                                         Answer(200, {"total_count": 1, "items": [PR_ITEM]})]
    server.graphql = [Answer(200, {"data": {"search": {"discussionCount": 7, "nodes": [
        {"number": 5, "title": "How?", "author": {"login": "dan"}, "createdAt": "2024-01-01T00:00:00Z",
         "closed": True, "comments": {"totalCount": 3}, "category": {"name": "Q&A"},
         "labels": {"nodes": [{"name": "help"}]}, "answer": {"id": "a"}},
        {"title": "no number"}]}}})]
    out = gi.search_or_list("o/r", "crash", limit=250)
    assert out == ('1 result (of 1) for "crash" in o/r:\n'
                   f"  #1 [bug, ui] Crash on start {D} alice (2024-01-02, 2 comments)\n\n"
                   '1 result (of 1) for "crash" in o/r:\n'
                   f"  #2 [PR] Fix crash {D} bob (2024-02-03, 1 comment)\n\n"
                   '2 discussions (of 7) for "crash" in o/r:\n'
                   f"  #5 [Q&A] [help] [answered] How? {D} dan (2024-01-01, 3 comments)")
    body = json.loads(server.log[-1]["body"])
    assert body["variables"] == {"q": "crash repo:o/r state:open", "first": 100}
    assert "search(type: DISCUSSION, query: $q, first: $first)" in body["query"]


def test_combined_search_finding_nothing(server, gi):
    server.routes["/search/issues?*"] = Answer(200, {"items": []})
    server.graphql = [Answer(200, {"data": {"search": {"discussionCount": 0, "nodes": []}}})]
    assert gi.search_or_list("o/r", "zzz") == 'No results for "zzz" in o/r.'


@pytest.mark.parametrize("answer,expected", [
    (Answer(403, raw="API rate limit exceeded"),
     "GitHub API rate limit exceeded. Set GITHUB_TOKEN or GH_TOKEN for higher limits."),
    (Answer(403, raw="denied"), "GitHub API forbidden: denied"),
    (Answer(422, raw="bad q"), "GitHub search validation error: bad q"),
    (Answer(200, raw="nope"), "JSON parse error: "),
])
def test_search_errors(server, gi, answer, expected):
    server.routes["/search/issues?*"] = answer
    assert gi.search_or_list("o/r", "x", kind="issue").startswith(expected)


def test_search_status_error_names_the_url(server, gi):
    server.routes["/search/issues?*"] = Answer(500, raw="x")
    out = gi.search_or_list("o/r", "x", kind="issue")
    assert out.startswith("GitHub search error: %s/search/issues?q=" % server.url)
    assert out.endswith(": status code 500")


PR_LIST_ITEM = {"number": 12, "title": "Add CI", "user": {"login": "carol"}, "created_at": "2024-05-06T00:00:00Z",
                "draft": True, "labels": [{"name": "ci"}], "head": {"ref": "feature"}, "base": {"ref": "main"}}


def test_list_pull_requests(server, gi):
    server.routes["/repos/o/r/pulls?*"] = Answer(200, [PR_LIST_ITEM])
    out = gi.search_or_list("o/r", kind="pr", labels="ignored")
    assert out == f"1 pull request in o/r (open):\n  #12 [ci] [draft] Add CI {D} carol (2024-05-06) feature -> main"
    assert server.paths() == ["/repos/o/r/pulls?state=open&sort=created&direction=desc&per_page=20"]


def test_list_issues_drops_pull_requests(server, gi):
    server.routes["/repos/o/r/issues?*"] = Answer(200, [PR_ITEM])
    assert gi.search_or_list("o/r", kind="issue") == "No open issues in o/r."
    server.routes["/repos/o/r/issues?*"] = Answer(200, [ISSUE, PR_ITEM])
    assert gi.search_or_list("o/r", kind="issue", state="closed", sort="updated") == (
        f"1 issue in o/r (closed):\n  #1 [bug, ui] Crash on start {D} alice (2024-01-02, 2 comments)")
    assert server.log[-1]["path"] == "/repos/o/r/issues?state=closed&sort=updated&direction=desc&per_page=20"


def test_list_all_kinds_and_defaults(server, gi):
    server.routes["/repos/o/r/issues?*"] = Answer(200, [ISSUE, PR_ITEM])
    assert gi.search_or_list("o/r") == (
        "2 issues and pull requests in o/r (open):\n"
        f"  #1 [bug, ui] Crash on start {D} alice (2024-01-02, 2 comments)\n"
        f"  #2 [PR] Fix crash {D} bob (2024-02-03, 1 comment)")
    server.routes["/repos/o/r/issues?*"] = Answer(200, [])
    assert gi.search_or_list("o/r") == "No open issues or pull requests in o/r."
    server.routes["/repos/o/r/issues?*"] = Answer(200, {"message": "odd"})
    assert gi.search_or_list("o/r") == "Unexpected response format."
    server.routes["/repos/o/r/issues?*"] = Answer(404, {"message": "Not Found"})
    assert gi.search_or_list("o/r").startswith("Not found: %s/repos/o/r/issues?" % server.url)


DISCUSSION = {"number": 5, "title": "How?", "author": {"login": "dan"}, "createdAt": "2024-01-01T00:00:00Z",
              "closed": True, "comments": {"totalCount": 3}, "category": {"name": "Q&A"},
              "labels": {"nodes": []}, "answer": {"id": "a"}}


@pytest.mark.parametrize("state,sort,states,field", [
    ("open", None, ["OPEN"], "CREATED_AT"),
    ("closed", "updated", ["CLOSED"], "UPDATED_AT"),
    ("all", "comments", None, "CREATED_AT"),
])
def test_list_discussions(server, gi, state, sort, states, field):
    server.graphql = [Answer(200, {"data": {"repository": {"discussions": {"nodes": [DISCUSSION, {"title": "t"}]}}}})]
    out = gi.search_or_list("o/r", kind="discussion", state=state, sort=sort)
    assert out == (f"2 discussions in o/r ({state}):\n"
                   f"  #5 [Q&A] [answered] [closed] How? {D} dan (2024-01-01, 3 comments)\n"
                   f"  #0 t {D} (deleted) ()")
    body = json.loads(server.log[-1]["body"])
    assert body["variables"] == {"owner": "o", "repo": "r", "first": 20, "states": states}
    assert "orderBy: {field: %s, direction: DESC}" % field in body["query"]


def test_list_discussions_empty_and_without_token(server, gi, monkeypatch):
    server.graphql = [Answer(200, {"data": {"repository": {"discussions": {"nodes": []}}}})]
    assert gi.search_or_list("o/r", kind="discussion") == "No open discussions in o/r."
    monkeypatch.delenv("GITHUB_TOKEN")
    assert gi.search_or_list("o/r", kind="discussion") == TOKEN_TEXT


def test_repository_detection_and_names(server, gi, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert gi.search_or_list() == "No repo specified and could not auto-detect from git remote."
    assert gi.search_or_list("../..", "x") == "Invalid repo name. Use 'org/repo' format, e.g. 'numpy/numpy'."
    assert server.log == []


def test_arguments():
    with pytest.raises(TypeError):
        mi.GithubIssues(1)
    with pytest.raises(TypeError):
        mi.GithubIssues(x=1)
    gi = mi.GithubIssues()
    for name in ("kind", "state", "limit"):
        with pytest.raises(TypeError, match=name):
            gi.search_or_list("o/r", **{name: None})


def test_search_releases_the_interpreter_lock(server, gi):
    server.set_delay(0.3)
    server.routes["/repos/o/r/issues?*"] = Answer(200, [])
    ticks = []
    done = threading.Event()

    def count():
        while not done.is_set():
            ticks.append(1)
            done.wait(0.01)

    t = threading.Thread(target=count)
    t.start()
    gi.search_or_list("o/r", kind="issue")
    done.set()
    t.join()
    assert len(ticks) >= 5
