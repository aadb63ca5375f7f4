"""The CSS parser: @import targets, rule sets (inside @media and generic
at-rules too, not inside @supports), selector names and slugs, and custom
properties with their previews."""

import pytest

from code_tree_helpers import parse_source


def parse(tmp_path, text, name="css/site.css"):
    return parse_source(tmp_path, "css", text, name)


SHEET = """\
@import 'base.css';
@import url('theme.css');
:root { --gap: 4px; color: red; --brand-color : #f00 ; }
@import url(print.css) print;
@media (min-width: 600px) { .a { } @media print { .deep { --inner: 1; } } }
@supports (display: grid) { .b { } }
@layer base { .l {} }
.a,
   .b  >  .c {}
nav ul > li:first-child a {}
.Btn--Primary {}
* {}
.outer { .nested {} }
"""


@pytest.fixture
def site(tmp_path):
    return parse(tmp_path, SHEET)


def test_imports_and_file_record(site):
    [info] = site["files"]
    assert info["imports"] == ["base.css", "theme.css", "print.css"]
    assert (info["module"], info["language"], info["loc"], info["is_test"]) == ("css/site.css", "css", 13, False)


def test_selectors(site):
    rows = [(s["name"], s["qualified_name"], s["line_number"], s["end_line"]) for s in site["selectors"]]
    assert rows == [
        (":root", "css/site.css:3:root", 3, 3),
        (".a", "css/site.css:5:a", 5, 5),
        (".deep", "css/site.css:5:deep", 5, 5),
        (".l", "css/site.css:7:l", 7, 7),
        (".a, .b > .c", "css/site.css:8:a-b-c", 8, 9),
        ("nav ul > li:first-child a", "css/site.css:10:nav-ul-li-first-child-a", 10, 10),
        (".Btn--Primary", "css/site.css:11:btn-primary", 11, 11),
        ("*", "css/site.css:12:", 12, 12),
        (".outer", "css/site.css:13:outer", 13, 13),
    ]
    assert {s["kind"] for s in site["selectors"]} == {"rule"}


def test_custom_properties(site):
    rows = [(c["name"], c["qualified_name"], c["value_preview"], c["line_number"], c["kind"], c["visibility"])
            for c in site["constants"]]
    assert rows == [
        ("--gap", "css/site.css:custom_property:--gap", "--gap: 4px;", 3, "css_custom_property", "public"),
        ("--brand-color", "css/site.css:custom_property:--brand-color", "--brand-color : #f00 ;", 3,
         "css_custom_property", "public"),
        ("--inner", "css/site.css:custom_property:--inner", "--inner: 1;", 5, "css_custom_property", "public"),
    ]
    assert (site["functions"], site["types"]) == ([], [])


def test_long_selector_slug_uses_80_characters(tmp_path):
    name = ".a" + "b" * 198
    [sel] = parse(tmp_path, name + " {}\n")["selectors"]
    assert sel["name"] == name
    assert sel["qualified_name"] == "css/site.css:1:" + ("a" + "b" * 198)[:79]


@pytest.mark.parametrize("text,loc", [("", 0), (".a {}", 1), (".a {}\n", 1)])
def test_line_count(tmp_path, text, loc):
    got = parse(tmp_path, text)
    assert ([f["loc"] for f in got["files"]], got["selectors"] != []) == ([loc], bool(text))


@pytest.mark.parametrize("name,is_test", [("tests/button.css", True), ("css/button.test.css", False)])
def test_test_files(tmp_path, name, is_test):
    assert parse(tmp_path, "", name)["files"][0]["is_test"] is is_test
