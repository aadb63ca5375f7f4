"""The HTML parser: headings, forms and sections with their parents and
slugs, stylesheet links and script sources (checked against the standard
library's html.parser), and inline scripts parsed as JavaScript and moved
into the page: names, page lines, private scratch files."""

import html.parser
import os
import tempfile
import textwrap

import pytest

import ombrix
from code_tree_helpers import by_name, parse_source

ct = ombrix._ombrix_code_tree


def parse(tmp_path, text, name="docs/index.html"):
    return parse_source(tmp_path, "html", textwrap.dedent(text), name)


PAGE = """\
    <!DOCTYPE html>
    <html><head>
    <link rel="stylesheet" href="css/site.css" />
    <link rel=Stylesheet href='b.css'>
    <link rel="preload stylesheet" href="no.css">
    <link rel="stylesheet" href="">
    <script src="js/app.js"></script>
    <script src="">function skipped() {}</script>
    <style>#styled { color: red }</style>
    </head>
    <body>
    <h1 id='intro'>Hello <b>World</b></h1>
    <img id="logo" src="a.png" />
    <form action="/login" method="POST"><input id=email></form>
    <form id="noaction"><span id="inner"></span></form>
    <DIV ID='Top'><section id="news"><h2>Getting<em>started</em> now</h2></section></DIV>
    <template><p id="tpl">x</p></template>
    <h3><img src="x.png"></h3>
    <H4 id="">Empty id</H4>
    <script src="js/late.js"></script>
    </body></html>
    """

VOID = {"img", "input", "link", "meta", "br", "hr"}


class Oracle(html.parser.HTMLParser):
    """What the standard library's parser sees: records with their parents."""

    def __init__(self):
        super().__init__()
        self.records, self.imports, self.stack, self.text = [], [], [], None
        self.skip = 0

    def handle_starttag(self, tag, attrs):
        a = dict(reversed(attrs))
        line = self.getpos()[0]
        parent = next((s for s in reversed(self.stack) if s is not None), None)
        rec = None
        if tag == "link":
            if (a.get("rel") or "").lower() == "stylesheet" and a.get("href"):
                self.imports.append(a["href"])
        elif tag == "script":
            if "src" in a and a["src"]:
                self.imports.append(a["src"])
        elif tag in ("h1", "h2", "h3", "h4", "h5", "h6"):
            rec = ["heading", tag, a.get("id"), None, line, parent]
            self.text = [rec, ""]
        elif tag == "form":
            if "action" in a:
                rec = ["form", tag, a.get("id"), a["action"], line, parent]
        elif "id" in a:
            rec = ["section", tag, a["id"], a["id"] or "", line, parent]
        if rec is not None:
            self.records.append(rec)
        if tag not in VOID:
            self.stack.append(len(self.records) - 1 if rec is not None else None)

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in VOID:
            self.stack.pop()

    def handle_endtag(self, tag):
        if tag not in VOID and self.stack:
            self.stack.pop()
        if self.text and tag == self.text[0][1]:
            self.text[0][3] = " ".join(self.text[1].split())
            self.text = None

    def handle_data(self, data):
        if self.text:
            self.text[1] += data


def oracle(text):
    o = Oracle()
    o.feed(text)
    return o


def test_elements_and_imports_match_html_parser(tmp_path):
    text = textwrap.dedent(PAGE)
    got = parse(tmp_path, PAGE)
    want = oracle(text)
    index = {e["qualified_name"]: i for i, e in enumerate(got["elements"])}
    rows = [[e["kind"], e["tag"].lower(), e["html_id"], e["name"], e["line_number"],
             index.get(e["parent"]) if e["parent"] else None] for e in got["elements"]]
    assert rows == want.records
    assert got["files"][0]["imports"] == want.imports


def test_element_records(tmp_path):
    got = parse(tmp_path, PAGE)
    rows = {e["qualified_name"]: (e["kind"], e["tag"], e["name"], e["html_id"], e["action"], e["method"])
            for e in got["elements"]}
    assert rows["docs/index.html:h1:12:intro"] == ("heading", "h1", "Hello World", "intro", None, None)
    assert rows["docs/index.html:img:13:logo"] == ("section", "img", "logo", "logo", None, None)
    assert rows["docs/index.html:form:14:login"] == ("form", "form", "/login", None, "/login", "POST")
    assert rows["docs/index.html:DIV:16:top"] == ("section", "DIV", "Top", "Top", None, None)
    assert rows["docs/index.html:h2:16:gettingstarted-now"][2] == "Gettingstarted now"
    assert rows["docs/index.html:h3:18:"] == ("heading", "h3", "", None, None, None)
    assert rows["docs/index.html:H4:19:"] == ("heading", "H4", "Empty id", "", None, None)
    inner = by_name(got["elements"], "inner")
    # A form without an action is no record: its inner elements keep the
    # enclosing parent.
    assert inner["parent"] is None
    assert by_name(got["elements"], "news")["parent"] == "docs/index.html:DIV:16:top"
    assert "styled" not in [e["name"] for e in got["elements"]]
    info = got["files"][0]
    assert (info["module"], info["language"], info["loc"]) == ("docs/index.html", "html", 21)


def test_long_headings_are_cut(tmp_path):
    got = parse(tmp_path, "<h1>" + "a" * 150 + "</h1>\n")
    [h] = got["elements"]
    assert h["name"] == "a" * 100 + "\u2026"
    assert h["qualified_name"] == "docs/index.html:h1:1:" + "a" * 60


def test_slugs(tmp_path):
    got = parse(tmp_path, "<h2>Getting Started!</h2><h2>\u00dcber uns</h2><h2>?!</h2>\n")
    assert [e["qualified_name"].rsplit(":", 1)[1] for e in got["elements"]] == ["getting-started", "ber-uns", ""]


SCRIPTS = """\
    <html><body>
    <script>   </script>
    <script>
    const LIMIT = 3;
    function init() {
      helper();
    }
    class Widget extends Base {
      render() { draw(); }
    }
    </script>
    <div id="x">
    <script type="application/json">
    function second() {}
    </script>
    </div>
    </body></html>
    """


def test_inline_scripts_are_moved_into_the_page(tmp_path):
    got = parse(tmp_path, SCRIPTS)
    init = by_name(got["functions"], "init")
    assert (init["qualified_name"], init["file_path"], init["line_number"]) == (
        "docs/index.html:script_1.init", "docs/index.html", 5)
    assert init["end_line"] == 7
    assert init["calls"] == [("helper", 6)]
    second = by_name(got["functions"], "second")
    assert (second["qualified_name"], second["line_number"]) == ("docs/index.html:script_2.second", 14)
    [widget] = got["types"]
    assert (widget["qualified_name"], widget["file_path"], widget["line_number"]) == (
        "docs/index.html:script_1.Widget", "docs/index.html", 8)
    render = by_name(got["functions"], "render")
    assert (render["line_number"], render["calls"]) == (9, [("draw", 9)])
    for impl in got["impls"]:
        assert impl["type_name"].startswith("docs/index.html:script_1.")
        for m in impl["methods"]:
            assert (m["file_path"], m["line_number"]) == ("docs/index.html", 9)
    limit = [c for c in got["constants"] if c["name"] == "LIMIT"]
    assert [(c["qualified_name"], c["line_number"]) for c in limit] == [("docs/index.html:script_1.LIMIT", 4)]
    # Only the page's own file record is kept.
    assert [f["path"] for f in got["files"]] == ["docs/index.html"]


def scratch_dirs():
    # This process's own: other test processes may parse pages meanwhile.
    base = tempfile.gettempdir()
    return {n for n in os.listdir(base) if n.startswith(f"ombrix-html-script-{os.getpid()}-")}


def test_a_planted_link_is_not_followed(tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    planted = os.path.join(tempfile.gettempdir(), f"ombrix-html-script-{os.getpid()}-1")
    os.makedirs(planted, exist_ok=True)
    link = os.path.join(planted, "block.js")
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(victim, link)
    try:
        before = scratch_dirs()
        got = parse(tmp_path, "<script>function f() {}</script>\n")
        assert by_name(got["functions"], "f")["qualified_name"] == "docs/index.html:script_1.f"
        assert victim.read_text() == "keep me"
        assert os.path.islink(link)
        assert scratch_dirs() == before
    finally:
        os.remove(link)
        os.rmdir(planted)


def test_many_pages_at_once_keep_their_own_scripts(tmp_path):
    root = tmp_path / "site"
    root.mkdir()
    paths = []
    for i in range(50):
        p = root / f"p{i}.html"
        p.write_text(f"<script>\nfunction page{i}() {{}}\n</script>\n")
        paths.append(str(p))
    before = scratch_dirs()
    got = ct._parse_files("html", paths, str(root))
    names = sorted((f["file_path"], f["qualified_name"]) for f in got["functions"])
    assert names == sorted((f"p{i}.html", f"p{i}.html:script_1.page{i}") for i in range(50))
    assert scratch_dirs() == before


def test_pages_and_style_sheets_are_modules_of_their_own_path(tmp_path):
    # In a project named after its folder, a page must not become a module of
    # that name that the project's own Python imports land on.
    root = tmp_path / "shop"
    (root / "shop").mkdir(parents=True)
    (root / "shop" / "__init__.py").write_text("")
    (root / "shop" / "views.py").write_text("import shop\n")
    (root / "templates").mkdir()
    (root / "templates" / "login.html").write_text("<html><body><h1 id='t'>Hi</h1></body></html>\n")
    (root / "static.css").write_text("h1 { color: red; }\n")
    g = ombrix._ombrix_code_tree.build(str(root))
    modules = {r["m"]: r["l"] for r in g.cypher("MATCH (m:Module) RETURN m.qualified_name AS m, m.language AS l").to_list()}
    assert modules == {"shop": "python", "shop.views": "python", "templates/login.html": "html",
                       "static.css": "css"}, modules
    imports = g.cypher("MATCH (f:File {path: 'shop/views.py'})-[:IMPORTS]->(m:Module) RETURN m.language AS l").to_list()
    assert imports == [{"l": "python"}]
