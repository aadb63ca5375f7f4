"""Web routes of a Flask / FastAPI / Django fixture: Route nodes with their
ids, methods and frameworks, and the HANDLES edges to their functions."""

import json

import pytest
from hypothesis import given, settings, strategies as st

import ombrix

ct = ombrix._ombrix_code_tree

APP = '''
app = Flask(__name__)
router = APIRouter()
path_var = "/v"


@app.route("/")
def index():
    pass


@app.route("/items", methods=["GET", "post"])
def items():
    pass


@app.route("/none", methods=[])
def nothing():
    pass


@app.route("/kw", allowed_methods=["PUT"])
def allowed():
    pass


@app.route('/t', strict_slashes=False, methods=('DELETE',))
def tupled():
    pass


@app.get("/both")
def both():
    pass


@router.post("/r")
def routed():
    pass


@bp.get("/bp")
def blueprint():
    pass


@app.api_route("/a")
def api_route():
    pass


@app.get(path_var)
def variable():
    pass


@app.get(f"/f")
def fstring():
    pass


@app.get(r"/raw")
def raw():
    pass
'''

# The parser keeps a preview of 100 characters of a value: each list fits.
URLS = '''
urlpatterns = [path("h/", views.home), re_path("^a/$", about, name="a"), path("i/", include("x"))]
'''

URLS2 = '''
urlpatterns = [path("c/", V.as_view()), path("d/", views.dup), url("ünï/", home)]
'''

VIEWS = '''
def home(request):
    pass


def about(request):
    pass


def dup(request):
    pass
'''

OTHER = '''
def dup():
    pass


urlPatterns = [path("ignored/", dup)]
'''


@pytest.fixture(scope="module")
def routes(tmp_path_factory):
    root = tmp_path_factory.mktemp("web")
    for name, text in {"app.py": APP, "urls.py": URLS, "urls2.py": URLS2, "views.py": VIEWS, "other.py": OTHER}.items():
        (root / name).write_text(text, encoding="utf-8")
    g = ct.build(str(root))
    nodes = g.cypher("MATCH (r:Route) RETURN r.id AS id, r.path AS p, r.method AS m, r.framework AS fw, "
                     "r.file_path AS f, r.name AS n").to_list()
    handles = g.cypher("MATCH (r:Route)-[:HANDLES]->(f:Function) RETURN r.id AS r, f.qualified_name AS f").to_list()
    return root.name, nodes, {(h["r"], h["f"]) for h in handles}


FLASK_FASTAPI = [
    ("flask::ANY::/", "index"),
    ("flask::GET::/items", "items"),
    ("flask::POST::/items", "items"),
    ("flask::ANY::/kw", "allowed"),
    ("flask::DELETE::/t", "tupled"),
    ("flask::GET::/both", "both"),
    ("fastapi::GET::/both", "both"),
    ("fastapi::POST::/r", "routed"),
    ("flask::GET::/bp", "blueprint"),
]

DJANGO = [("django::ANY::h/", "home"), ("django::ANY::^a/$", "about"), ("django::ANY::i/", None),
          ("django::ANY::c/", None), ("django::ANY::d/", None), ("django::ANY::ünï/", "home")]


def test_route_ids(routes):
    root, nodes, _ = routes
    assert sorted(n["id"] for n in nodes) == sorted([i for i, _ in FLASK_FASTAPI] + [i for i, _ in DJANGO])
    for n in nodes:
        fw, method, path = n["id"].split("::", 2)
        assert (n["fw"], n["m"], n["p"], n["n"]) == (fw, method, path, path)
        assert n["f"] == ("urls2.py" if path in ("c/", "d/", "ünï/") else "urls.py" if fw == "django" else "app.py")


@pytest.mark.parametrize("route_id, handler", FLASK_FASTAPI + DJANGO)
def test_handles(routes, route_id, handler):
    _, _, handles = routes
    got = {f for r, f in handles if r == route_id}
    # The built folder is no package: its name is no part of a module's.
    module = "views" if route_id.startswith("django") else "app"
    assert got == ({f"{module}.{handler}"} if handler else set())


# ---- the scan rules against a reference written from them ----

def first_literal(text):
    i = 0
    while i < len(text) and text[i] in " \t":
        i += 1
    if i >= len(text) or text[i] not in "\"'":
        return None
    end = literal_end(text, i)
    return None if end is None else text[i + 1:end]


def literal_end(s, i):
    q, j = s[i], i + 1
    while j < len(s):
        if s[j] == "\\":
            j += 2
            continue
        if s[j] == q:
            return j
        j += 1
    return None


def until_top_comma(s):
    depth, i = 0, 0
    while i < len(s):
        c = s[i]
        if c in "\"'":
            end = literal_end(s, i)
            if end is None:
                return s
            i = end
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            return s[:i]
        i += 1
    return s


def split_decorator(d):
    open_, close = d.find("("), d.rfind(")")
    if open_ < 0 or close < open_ or not d[:open_].strip():
        return None
    head = d[:open_].strip().split(".")
    obj = head[-2].lower() if len(head) > 1 else None
    return head[-1].lower(), obj, d[open_ + 1:close]


def methods_of(args):
    start = 0
    while (at := args.find("methods=", start)) >= 0:
        if at == 0 or args[at - 1] in " ,":
            value = until_top_comma(args[at + 8:]).strip()
            if len(value) >= 2 and (value[0], value[-1]) in (("[", "]"), ("(", ")")):
                value = value[1:-1]
            return [p.strip().strip("\"'").upper() for p in value.split(",") if p.strip().strip("\"'")]
        start = at + 1
    return None


def reference_routes(functions, urlpatterns):
    out = []
    for f in functions:
        for d in f["decorators"]:
            s = split_decorator(d)
            if not s or s[1] in ("router", "api_router") or s[0] not in (
                    "get", "put", "post", "head", "patch", "delete", "options", "route"):
                continue
            path = first_literal(s[2])
            if path is None:
                continue
            if s[0] != "route":
                methods = [s[0].upper()]
            else:
                listed = methods_of(s[2])
                methods = ["ANY"] if listed is None else listed
            out += [(f"flask::{m}::{path}", f["qualified_name"]) for m in methods]
    for f in functions:
        for d in f["decorators"]:
            s = split_decorator(d)
            if s and s[1] in ("app", "router", "api_router") and s[0] in (
                    "get", "put", "post", "head", "patch", "trace", "delete", "options"):
                path = first_literal(s[2])
                if path is not None:
                    out.append((f"fastapi::{s[0].upper()}::{path}", f["qualified_name"]))
    by_name = {}
    for f in functions:
        by_name.setdefault(f["name"], []).append(f["qualified_name"])
    i, text = 0, urlpatterns
    while i < len(text):
        head = next((h for h in ("path(", "re_path(", "url(") if text.startswith(h, i)), None)
        if head is None:
            i += 1
            continue
        start = j = i + len(head)
        depth = 1
        while j < len(text):
            if text[j] in "\"'":
                end = literal_end(text, j)
                if end is None:
                    j = len(text)
                    break
                j = end
            elif text[j] == "(":
                depth += 1
            elif text[j] == ")":
                depth -= 1
                if depth == 0:
                    break
            j += 1
        if j >= len(text):
            break
        args, i = text[start:j], j + 1
        path = first_literal(args)
        if path is None:
            continue
        rest = args[literal_end(args, len(args) - len(args.lstrip(" \t"))) + 1:].lstrip(" ,")
        view = until_top_comma(rest).strip() if rest else None
        handler = None
        if view is not None and not view.startswith("include("):
            name = view.split("(", 1)[0].rsplit(".", 1)[-1]
            if len(by_name.get(name, [])) == 1:
                handler = by_name[name][0]
        out.append((f"django::ANY::{path}", handler))
    return out


FUNCTIONS = [("home", "m.home"), ("about", "m.about"), ("dup", "m.dup"), ("dup", "n.dup")]
BITS = ["app.", "router.", "bp.", "api_router.", "route", "get", "post", "trace", "(", ")", "[", "]", "{", "}",
        '"', "'", "\\", ",", " ", "methods=", "allowed_methods=", "/x", "ü", "path(", "re_path(", "url(",
        "include(", "home", "dup", "v.about", ".as_view()", "GET", "put"]
TEXT = st.lists(st.sampled_from(BITS), max_size=20).map("".join)


@settings(max_examples=400, deadline=None)
@given(decorators=st.lists(st.lists(TEXT, max_size=3), min_size=4, max_size=4), urlpatterns=TEXT)
def test_routes_agree_with_the_reference(decorators, urlpatterns):
    testing = pytest.importorskip("_ombrix_testing")
    functions = [{"name": n, "qualified_name": q, "file_path": "a.py", "decorators": d}
                 for (n, q), d in zip(FUNCTIONS, decorators)]
    g = testing.code_graph_from_records(json.dumps({
        "files": [{"path": "a.py", "filename": "a.py", "module": "m", "language": "python"}],
        "functions": functions,
        "constants": [{"name": "urlpatterns", "qualified_name": "m.urlpatterns", "file_path": "a.py",
                       "value_preview": urlpatterns}]}))
    want = reference_routes(functions, urlpatterns)
    ids = {r["id"] for r in g.cypher("MATCH (r:Route) RETURN r.id AS id").to_list()}
    assert ids == {i for i, _ in want}
    pairs = {(r["r"], r["f"]) for r in g.cypher(
        "MATCH (r:Route)-[:HANDLES]->(f:Function) RETURN r.id AS r, f.qualified_name AS f").to_list()}
    assert pairs == {(i, h) for i, h in want if h is not None}
