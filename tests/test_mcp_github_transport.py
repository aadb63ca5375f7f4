"""GitHub transport and git_api against a local stand-in server."""

import json
import socket
import subprocess

import pytest

from ombrix import _mcp_internal as mi
from github_server import Answer, GithubServer

T = pytest.importorskip("_ombrix_testing")

TOKEN = "tok-s3cret-value"
INVALID_NAME = "Invalid repo name. Use 'org/repo' format, e.g. 'numpy/numpy'."


@pytest.fixture(scope="module")
def servers():
    pair = (GithubServer(), GithubServer())
    yield pair
    for s in pair:
        s.close()


@pytest.fixture
def server(servers, monkeypatch):
    return servers[0].use(monkeypatch, TOKEN)


@pytest.fixture
def other_server(servers):
    servers[1].reset()
    return servers[1]


def paged(path, head, tail):
    ok, text = T.github_rest_get_paged(path, head, tail)
    return json.loads(text) if ok else text


# --- token ---------------------------------------------------------------

@pytest.mark.parametrize("github_token,gh_token,header", [
    (None, None, None),
    ("", "gh-value", None),            # an empty GITHUB_TOKEN wins and means no token
    (None, "gh-value", "Bearer gh-value"),
    ("gt-value", "gh-value", "Bearer gt-value"),
    (None, "", None),
])
def test_token_lookup_and_header(server, monkeypatch, github_token, gh_token, header):
    for name, value in (("GITHUB_TOKEN", github_token), ("GH_TOKEN", gh_token)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    assert mi.has_github_token() is (header is not None)
    server.routes["/repos/o/r"] = Answer(200, {"id": 1})
    mi.git_api("o/r", "repos/o/r")
    sent = server.log[-1]["headers"]
    assert sent.get("authorization") == header
    assert sent["accept"] == "application/vnd.github+json"
    assert sent["user-agent"] == "toolwerk"


def test_token_is_read_at_every_request(server, monkeypatch):
    server.routes["/rate_limit"] = Answer(200, {})
    mi.git_api("o/r", "rate_limit")
    monkeypatch.setenv("GITHUB_TOKEN", "changed")
    mi.git_api("o/r", "rate_limit")
    assert [r["headers"]["authorization"] for r in server.log] == ["Bearer " + TOKEN, "Bearer changed"]


# --- git_api ---------------------------------------------------------------

@pytest.mark.parametrize("repo,path,logged", [
    ("numpy/numpy", "/repos/numpy/numpy", "/repos/numpy/numpy"),
    ("numpy/numpy", "repos/numpy/numpy", "/repos/numpy/numpy"),
    ("numpy/numpy", "pulls?state=open", "/repos/numpy/numpy/pulls?state=open"),
    ("numpy/numpy", "orgs", "/repos/numpy/numpy/orgs"),
    ("numpy/numpy", "orgs/numpy", "/orgs/numpy"),
    ("numpy/numpy", "search/issues?q=a+b", "/search/issues?q=a+b"),
    ("numpy/numpy", "rate_limit", "/rate_limit"),
    ("numpy/numpy", "rate_limits_x", "/rate_limits_x"),
    ("numpy/numpy", "", "/repos/numpy/numpy/"),
    ("numpy/numpy", "//x", "/repos/numpy/numpy//x"),
])
def test_git_api_url_forms(server, repo, path, logged):
    server.routes[logged] = Answer(200, {"ok": True})
    assert mi.git_api(repo, path) == '{\n  "ok": true\n}'
    assert server.paths() == [logged]


DOC = {"zeta": [1, 2.5, None, True, {}], "alpha": {"b": [], "a": "é ✓ \u0001 \"q\""},
       "Beta": -3, "é": "x", "emoji": "🐍"}


def test_git_api_output_is_sorted_pretty_json(server):
    server.routes["/repos/o/r/doc"] = Answer(200, DOC)
    expected = json.dumps(DOC, indent=2, sort_keys=True, ensure_ascii=False)
    assert mi.git_api("o/r", "doc") == expected
    assert mi.git_api("o/r", "doc", truncate_at=len(expected.encode())) == expected


def test_git_api_cuts_on_a_character_boundary(server):
    server.routes["/repos/o/r/doc"] = Answer(200, {"k": "ab🐍cd"})
    full = json.dumps({"k": "ab🐍cd"}, indent=2).encode()
    full = json.dumps({"k": "ab🐍cd"}, indent=2, ensure_ascii=False).encode()
    snake = full.index("🐍".encode())
    note = "\n\n... (truncated, refine your query)"
    assert mi.git_api("o/r", "doc", truncate_at=0) == note
    for cut in range(snake, snake + 4):
        assert mi.git_api("o/r", "doc", truncate_at=cut) == full[:snake].decode() + note
    assert mi.git_api("o/r", "doc", truncate_at=snake + 4) == full[:snake + 4].decode() + note
    assert len(mi.git_api("o/r", "doc").encode()) <= 80000


def test_git_api_arguments():
    with pytest.raises(TypeError, match="truncate_at"):
        mi.git_api("o/r", "x", truncate_at=None)
    with pytest.raises(TypeError):
        mi.git_api("o/r", "x", 10)  # keyword only


@pytest.mark.parametrize("name", [
    "numpy", "a/b/c", "/b", "a/", "", " a / b ", "../..", "a/..", "./b", "a/b?x=", "a/b#f",
    "a b/c", "a/b%2F", "ö/b",
])
def test_invalid_repo_names_send_nothing(server, name):
    assert mi.git_api(name, "rate_limit") == INVALID_NAME
    assert server.log == []


@pytest.mark.parametrize("path", ["issues\n/1", "x\r\nHost: evil", "a\tb", "a\x7fb"])
def test_control_characters_in_path_send_nothing(server, path):
    out = mi.git_api("o/r", path)
    assert "control characters" in out
    assert server.log == []


@pytest.mark.parametrize("answer,expected", [
    (Answer(403, raw="API rate limit exceeded for you"),
     "GitHub API rate limit exceeded. Set GITHUB_TOKEN or GH_TOKEN env var for higher limits."),
    (Answer(403, raw="no access"), "GitHub API forbidden: no access"),
    (Answer(500, raw="boom"), "GitHub API error (500): boom"),
    (Answer(200, raw="{not json"), "JSON parse error: "),
])
def test_git_api_error_texts(server, answer, expected):
    server.routes["/repos/o/r/x"] = answer
    assert mi.git_api("o/r", "x").startswith(expected)


def test_not_found_names_the_full_url(server):
    assert mi.git_api("o/r", "issues/9") == "Not found: %s/repos/o/r/issues/9" % server.url


def test_token_never_reaches_error_texts(server):
    echo = "you sent Bearer " + TOKEN
    for status in (403, 500):
        server.routes["/repos/o/r/x"] = Answer(status, raw=echo)
        out = mi.git_api("o/r", "x")
        assert TOKEN not in out and "***" in out
    ok, text = T.github_rest_get_paged("repos/o/r/x", 0, 0)
    assert not ok and TOKEN not in text


# --- origins, redirects, proxies -------------------------------------------

def test_redirect_to_another_origin_drops_authorization(server, other_server):
    other_server.routes["/landing"] = Answer(200, {"moved": True})
    server.routes["/repos/o/r/old"] = Answer(302, raw="", headers={"Location": other_server.url + "/landing"})
    server.routes["/repos/o/r/same"] = Answer(302, raw="", headers={"Location": server.url + "/repos/o/r/new"})
    server.routes["/repos/o/r/new"] = Answer(200, {"moved": "here"})
    assert json.loads(mi.git_api("o/r", "old")) == {"moved": True}
    assert server.log[0]["headers"]["authorization"] == "Bearer " + TOKEN
    assert [r["path"] for r in other_server.log] == ["/landing"]
    assert "authorization" not in other_server.log[0]["headers"]
    # A redirect within the origin keeps the token.
    assert json.loads(mi.git_api("o/r", "same")) == {"moved": "here"}
    assert server.log[-1]["headers"]["authorization"] == "Bearer " + TOKEN


def test_full_url_to_another_origin_is_refused(server, other_server):
    ok, text = T.github_rest_get_json(other_server.url + "/x")
    assert not ok and "not on the configured API origin" in text
    assert other_server.log == []
    server.routes["/x"] = Answer(200, [1])
    assert T.github_rest_get_json(server.url + "/x") == (True, "[1]")


def test_next_link_to_another_origin_is_not_followed(server, other_server):
    other_server.routes["/steal?page=2"] = Answer(200, [2])
    server.routes["/repos/o/r/items"] = Answer(200, [1], headers={"Link": '<%s/steal?page=2>; rel="next"' % other_server.url})
    out = paged("repos/o/r/items", 0, 0)
    assert isinstance(out, str) and "not on the configured API origin" in out
    assert other_server.log == []


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def test_proxy_variables_change_nothing(server, monkeypatch):
    proxy = "http://127.0.0.1:%d" % closed_port()
    for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.setenv(name, proxy)
    monkeypatch.delenv("no_proxy", raising=False)
    monkeypatch.delenv("NO_PROXY", raising=False)
    server.routes["/rate_limit"] = Answer(200, {"ok": 1})
    assert mi.git_api("o/r", "rate_limit") == '{\n  "ok": 1\n}'


@pytest.mark.parametrize("base", ["http://example.com", "ftp://127.0.0.1"])
def test_plain_http_only_for_loopback(server, monkeypatch, base):
    monkeypatch.setenv("OMBRIX_GITHUB_API_URL", base)
    out = mi.git_api("o/r", "rate_limit")
    assert out.startswith("GitHub API error: OMBRIX_GITHUB_API_URL")


# --- paging ----------------------------------------------------------------

def pages(n, per=2):
    return [[{"p": p, "i": i} for i in range(per)] for p in range(1, n + 1)]


MARK = {"_skipped_middle": True}


@pytest.mark.parametrize("n,head,tail,read,marker", [
    (12, 5, 5, [1, 2, 3, 4, 5, 8, 9, 10, 11, 12], True),
    (6, 3, 2, [1, 2, 3, 5, 6], True),
    (5, 3, 2, [1, 2, 3, 4, 5], False),
    (10, 5, 5, list(range(1, 11)), False),
    (11, 5, 5, [1, 2, 3, 4, 5, 7, 8, 9, 10, 11], True),
    (7, 0, 0, list(range(1, 8)), False),
    (1, 5, 5, [1], False),
    (3, 1, 5, [1, 2, 3], False),
])
def test_head_and_tail_pages(server, n, head, tail, read, marker):
    server.add_list("/repos/o/r/issues/1/comments", pages(n))
    out = paged("repos/o/r/issues/1/comments", head, tail)
    assert out == [it for p in read for it in pages(n)[p - 1]] + ([MARK] if marker else [])
    assert len(server.log) == len(read)


def test_tail_pages_use_the_query_of_the_path(server):
    server.add_list("/repos/o/r/timeline", pages(6))
    paged("repos/o/r/timeline?per_page=2", 3, 2)
    # Head pages follow `next` exactly; tail pages append page= to the path.
    assert server.paths()[3:] == ["/repos/o/r/timeline?per_page=2&page=5", "/repos/o/r/timeline?per_page=2&page=6"]


def test_failed_tail_page_is_skipped_and_head_failure_fails(server):
    server.add_list("/repos/o/r/c", pages(6))
    server.routes["/repos/o/r/c?page=5"] = Answer(500, raw="x")
    assert paged("repos/o/r/c", 3, 2) == [it for p in (1, 2, 3, 6) for it in pages(6)[p - 1]] + [MARK]
    server.routes["/repos/o/r/c?page=2"] = Answer(502, raw="x")
    assert paged("repos/o/r/c", 3, 2) == "GitHub API error: %s/repos/o/r/c?page=2: status code 502" % server.url


def test_first_page_without_link_header(server):
    server.routes["/repos/o/r/x"] = Answer(200, [1, 2])
    assert paged("repos/o/r/x", 5, 5) == [1, 2]
    server.routes["/repos/o/r/y"] = Answer(200, {"not": "a list"})
    assert paged("repos/o/r/y", 0, 0) == []


@pytest.mark.parametrize("link,rel,expected", [
    ('<https://a/x?page=2>; rel="next", <https://a/x?page=9>; rel="last"', "next", "https://a/x?page=2"),
    ('<https://a/x?page=2>; rel="next", <https://a/x?page=9>; rel="last"', "last", "https://a/x?page=9"),
    ('<https://a/x?page=2>; rel="prev"', "next", None),
    ('rel="next" no brackets, <https://a/y>; rel="next"', "next", None),
    ('', "next", None),
])
def test_parse_link_header(link, rel, expected):
    assert T.github_parse_link_header(link, rel) == expected


@pytest.mark.parametrize("last,expected_tail", [
    ("per_page=100&page=7", [6, 7]),
    ("page=+7", [6, 7]),
    ("page=7x", []),
    ("pages=7&page=", []),
])
def test_last_page_number_from_query(server, last, expected_tail):
    items = {p: [p] for p in range(1, 8)}
    for p in range(2, 8):
        server.routes["/repos/o/r/l?page=%d" % p] = Answer(200, items[p])
    server.routes["/repos/o/r/l"] = Answer(200, [1], headers={
        "Link": '<%s/repos/o/r/l?page=2>; rel="next", <%s/repos/o/r/l?%s>; rel="last"' % (server.url, server.url, last)})
    out = paged("repos/o/r/l", 1, 2)
    assert out == [1] + expected_tail + ([MARK] if expected_tail else [])


# --- GraphQL ---------------------------------------------------------------

def gql(query="query { x }", variables=None):
    ok, text = T.github_graphql_post(query, json.dumps(variables or {"n": 1}))
    return json.loads(text) if ok else text


def test_graphql_needs_a_token(server, monkeypatch):
    monkeypatch.delenv("GITHUB_TOKEN")
    assert gql() == "GitHub token required for Discussions (GraphQL API). Set GITHUB_TOKEN or GH_TOKEN."
    assert server.log == []


def test_graphql_request(server):
    server.graphql = [Answer(200, {"data": {"repository": {"id": 5}}})]
    assert gql("query Q { a }", {"owner": "o"}) == {"repository": {"id": 5}}
    req = server.log[0]
    assert req["method"] == "POST" and req["path"] == "/graphql"
    assert json.loads(req["body"]) == {"query": "query Q { a }", "variables": {"owner": "o"}}
    assert req["headers"]["authorization"] == "Bearer " + TOKEN
    assert req["headers"]["content-type"] == "application/json"
    assert req["headers"]["user-agent"] == "toolwerk"


@pytest.mark.parametrize("answer,expected", [
    (Answer(200, {"data": {"a": 1}, "errors": [{"message": "bad field"}]}), "GitHub GraphQL error: bad field"),
    (Answer(200, {"errors": [], "data": None}), None),
    (Answer(200, {"errors": [{"msg": 1}]}), "GitHub GraphQL error: Unknown GraphQL error"),
    (Answer(200, {"errors": {"message": "x"}, "data": 3}), 3),
    (Answer(200, {"other": 1}), "GitHub GraphQL: no 'data' in response"),
    (Answer(200, [1]), "GitHub GraphQL: no 'data' in response"),
    (Answer(401, raw="nope"), "GitHub token is invalid or expired. Check GITHUB_TOKEN / GH_TOKEN."),
    (Answer(502, raw="gateway"), "GitHub GraphQL error (502): gateway"),
])
def test_graphql_answers(server, answer, expected):
    server.graphql = [answer]
    assert gql() == expected


def test_graphql_parse_error(server):
    server.graphql = [Answer(200, raw="<html>")]
    assert gql().startswith("GraphQL JSON parse error: ")


# --- remote detection ------------------------------------------------------

@pytest.mark.parametrize("remote,expected", [
    ("git@github.com:numpy/numpy.git", "numpy/numpy"),
    ("https://github.com/numpy/numpy", "numpy/numpy"),
    ("http://github.com/o/r.git", "o/r"),
    ("git@github.com:a-rather-long-owner/and-a-long-repository.git", "a-rather-long-owner/and-a-long-repository"),
    ("https://github.com/o/r/", None),
    ("https://github.com/o/r/x", None),
    ("https://user@github.com/o/r", None),
    ("ssh://git@github.com/o/r.git", None),
    ("git@github.com:owner/repo/", None),
    ("https://githubXcom/o/r", None),
])
def test_detect_repo_from_git_remote(tmp_path, remote, expected):
    subprocess.run(["git", "init", "-q", str(tmp_path)], check=True)
    subprocess.run(["git", "-C", str(tmp_path), "remote", "add", "origin", remote], check=True)
    assert T.github_detect_repo(str(tmp_path)) == expected


def test_detect_repo_without_checkout(tmp_path):
    assert T.github_detect_repo(str(tmp_path)) is None
    assert T.github_detect_repo(str(tmp_path / "missing")) is None
