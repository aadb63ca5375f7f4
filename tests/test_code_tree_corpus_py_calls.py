"""The CALLS edges of the Python corpus repositories against the jedi
static analyser (tests/python_call_oracle.py): for every call site of the
package's and the tests' functions jedi names the callee, and the project
functions it names are the edges the tree should hold.

Recall is the share of jedi's (caller, callee) pairs the tree holds. The
surplus is plain: the tree's pairs jedi does not make, over jedi's pairs.
It splits into pairs at a line where jedi decided every call (a fault of
the tree's rules) and pairs at a line where jedi decided nothing for some
call (a receiver of no visible type, a dynamic attribute).

Measured on the corpus at the time of writing (recall, surplus, of which
at decided lines): httpx 0.945, 2.0%, 0.4%; click 0.939, 4.4%, 0.7%;
packaging 0.924, 0.2%, 0.2%. Since the oracle iterates jedi's value sets
in one order these hold from run to run but for one spot of click
(`ctx = get_current_context()` in `click.decorators`: click's surplus 4.4%
or 4.5%); before, jedi's answers moved with the objects' addresses, click's
surplus from 4.4% to 5.1% and packaging's from 0.2% to over its 1% ceiling
across runs of the same code. jedi decides nothing at 8% (httpx), 16%
(click) and 3% (packaging) of the call sites, mostly methods of parameters
without annotations (click's tests). What recall misses is inference the
tree has no counterpart for: a loop variable of what a method returns (`for param in self.get_params(ctx)`), a value
through an expression (`self.to_range().is_subset(...)`), an attribute
of an attribute (`request.url.join(...)`).

jedi takes 40 to 140 s per repository on four processes (on a 15-core
machine at a load of 25 to 55); its answers are kept in pytest's cache
under a digest of the files and of jedi's version, so later runs take
seconds."""

import collections
import json

import pytest

from python_call_oracle import content_key, default_workers, jedi_call_sites
from test_code_tree_corpus import SUFFIX, PythonOracle, built, rows

pytest.importorskip("jedi", reason="the jedi static analyser is not installed")

# repository -> (package directory, recall floor, surplus ceiling). The
# surplus at lines where jedi decided nothing moves with how much jedi
# decides, which still varies in a full parallel run of the suite (one such
# run, a fresh clone without the cache: packaging 38 of 1,972 pairs, 1.9%,
# where alone it gives 5 of 2,008; jedi named 36 fewer pairs): the ceilings
# leave room for that, and the tree's own faults are bounded by
# DECIDED_SURPLUS below.
REPOS = {
    "httpx": ("httpx", 0.94, 0.04),
    "click": ("src/click", 0.93, 0.07),
    "packaging": ("src/packaging", 0.915, 0.03),
}
# The share of the surplus at lines where jedi decided every call.
DECIDED_SURPLUS = 0.015


def sites_of(request, root, name):
    package_dir = REPOS[name][0]
    oracle = PythonOracle(root, package_dir)
    key = content_key(root, oracle.files)
    # pytest's cache is absent under -p no:cacheprovider: then jedi runs each time.
    cache = getattr(request.config, "cache", None)
    cached = cache.get(f"ombrix/jedi_calls/{name}", None) if cache else None
    if cached and cached.get("key") == key:
        return oracle, [tuple(s) for s in cached["sites"]]
    # The project's folders come before the installed packages, which may
    # hold another version of the same project.
    roots = list(dict.fromkeys(str(r) for r in ((root / package_dir).parent, root)))
    if not (root / "tests" / "__init__.py").is_file():
        roots.append(str(root / "tests"))
    entity_at = {f"{path}:{line}": q for q, path, line in oracle.entities}
    sites = jedi_call_sites(root, oracle.files, roots, entity_at, default_workers())
    if cache:
        cache.set(f"ombrix/jedi_calls/{name}", {"key": key, "sites": json.loads(json.dumps(sites))})
    return oracle, sites


def measure(g, oracle, sites):
    files = {path for path, _ in oracle.files}
    got = collections.defaultdict(set)
    for r in rows(g, "MATCH (a:Function)-[r:CALLS]->(b:Function) RETURN a.qualified_name AS a, "
                     "b.qualified_name AS b, r.call_lines AS l, a.file_path AS f"):
        if r["f"] in files:
            got[(SUFFIX.sub("", r["a"]), SUFFIX.sub("", r["b"]))] |= {int(x) for x in r["l"].split(",")}
    want, verdicts = set(), collections.defaultdict(set)
    for caller, line, _, verdict, targets in sites:
        verdicts[(caller, line)].add(verdict)
        want |= {(caller, t) for t in targets if t != caller}
    surplus = set(got) - want
    # A pair is the rules' fault when jedi decided every call at each of its lines.
    decided = {p for p in surplus if all(verdicts.get((p[0], line), {"decided"}) == {"decided"} for line in got[p])}
    return want, set(got), surplus, decided


@pytest.mark.parametrize("name", list(REPOS))
def test_calls_agree_with_jedi(request, tmp_path_factory, name):
    g, root = built(tmp_path_factory, name)
    oracle, sites = sites_of(request, root, name)
    want, got, surplus, decided = measure(g, oracle, sites)
    _, floor, ceiling = REPOS[name]
    assert len(want) > 500
    recall = len(want & got) / len(want)
    assert recall >= floor, (recall, sorted(want - got)[:10])
    assert len(surplus) / len(want) < ceiling, (len(surplus) / len(want), sorted(surplus - decided)[:10])
    assert len(decided) / len(want) < DECIDED_SURPLUS, sorted(decided)[:10]


# Hand-checked in the sources, each against jedi's answer: the rule each
# shows, and a pair the tree must hold or must not hold.
HAND_CHECKED = [
    # `super().__init__()` is the base's, never the class's own.
    ("httpx", "httpx._client.Client.__init__", "httpx._client.BaseClient.__init__", True),
    # `Cookies(response.cookies).set_cookie_header(...)`: a method of what
    # the class makes, not a bare call.
    ("httpx", "httpx._auth.DigestAuth.auth_flow", "httpx._models.Cookies.set_cookie_header", True),
    # A nested `def hello_world` called in the test that defines it is that
    # closure, not the module function of the same name in another test file.
    ("httpx", "tests.client.test_client.test_cannot_stream_async_request", "tests.client.test_client.hello_world",
     False),
    # A test class's base written through the package (`click.ParamType`)
    # is the declared class, so `self.fail()` is its method alone.
    ("click", "test_termui._ApostropheReprType.convert", "click.types.ParamType.fail", True),
    ("click", "test_termui._ApostropheReprType.convert", "click.core.Context.fail", False),
    # `super().shell_complete(...)` in Group is Command's, not the module
    # function `click.shell_completion.shell_complete`.
    ("click", "click.core.Group.shell_complete", "click.core.Command.shell_complete", True),
    ("click", "click.core.Group.shell_complete", "click.shell_completion.shell_complete", False),
    # `buf = io.BytesIO()`, then `buf.getvalue()`: the standard library's.
    ("click", "test_stream_lifecycle.test_multiple_wrappers_same_buffer", "click.formatting.HelpFormatter.getvalue",
     False),
]


@pytest.mark.parametrize("name,caller,callee,held", HAND_CHECKED)
def test_hand_checked_python_call_sites(tmp_path_factory, name, caller, callee, held):
    g, _ = built(tmp_path_factory, name)
    pairs = {(SUFFIX.sub("", r["a"]), SUFFIX.sub("", r["b"])) for r in rows(
        g, "MATCH (a:Function)-[:CALLS]->(b:Function) RETURN a.qualified_name AS a, b.qualified_name AS b")}
    assert ((caller, callee) in pairs) == held
