"""The code tree of Python projects laid out as real ones are: enums declared
through the enum module, calls through a package's re-exports, stubs beside
their modules, from-imports of submodules, sub-projects with their own
manifest, and outside packages under the project's own name prefix."""

import textwrap

import pytest

import ombrix

ct = ombrix._ombrix_code_tree


def tree(tmp_path, files, name="checkout"):
    root = tmp_path / name
    for path, text in files.items():
        p = root / path
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(textwrap.dedent(text))
    return str(root)


def rows(g, q):
    return g.cypher(q).to_list()


def pairs(g, rel, source="", target=""):
    return sorted((r["a"], r["b"]) for r in rows(
        g, f"MATCH (x{source})-[:{rel}]->(y{target}) RETURN x.qualified_name AS a, y.qualified_name AS b"))


def calls(g):
    return pairs(g, "CALLS", ":Function", ":Function")


# ---- enums ----

ENUMS = {
    "pkg/__init__.py": "",
    "pkg/kinds.py": """\
        import enum
        from enum import IntFlag

        class State(enum.Enum):
            OPEN = 1
            CLOSED = 2

            def flip(self):
                return describe(self)

            @classmethod
            def parse(cls, text):
                return cls.check(text)

            @classmethod
            def check(cls, text):
                return text

        class Code(enum.IntEnum):
            OK = 200

        class Perm(IntFlag):
            R = 4

        def describe(state):
            return state.name

        def run():
            return State.parse("open")
    """,
}


def test_enums_through_the_enum_module_keep_their_methods(tmp_path):
    g = ct.build(tree(tmp_path, ENUMS))
    enums = {r["q"]: r["v"] for r in rows(g, "MATCH (e:Enum) RETURN e.qualified_name AS q, e.variants AS v")}
    assert enums == {"pkg.kinds.State": "OPEN, CLOSED", "pkg.kinds.Code": "OK", "pkg.kinds.Perm": "R"}
    assert not rows(g, "MATCH (c:Class) WHERE c.file_path IS NOT NULL RETURN c.qualified_name AS q")
    # The methods are nodes of the enum, and their calls are linked both ways.
    assert pairs(g, "HAS_METHOD", ":Enum") == [
        ("pkg.kinds.State", "pkg.kinds.State.check"), ("pkg.kinds.State", "pkg.kinds.State.flip"),
        ("pkg.kinds.State", "pkg.kinds.State.parse")]
    assert calls(g) == [("pkg.kinds.State.flip", "pkg.kinds.describe"),
                        ("pkg.kinds.State.parse", "pkg.kinds.State.check"),
                        ("pkg.kinds.run", "pkg.kinds.State.parse")]
    # Members are variants, and the enum machinery is no base of the project's.
    assert not rows(g, "MATCH (e:Enum)-[r]->(x) WHERE type(r) <> 'HAS_METHOD' RETURN type(r) AS t")


# ---- calls through a package's re-exports ----

REEXPORTS = {
    "pkg/__init__.py": """\
        from .api import get
        from .models import *
        from .nested import *
        from . import api as _api
    """,
    "pkg/api.py": """\
        def get(url):
            return request(url)

        def request(url):
            return url
    """,
    "pkg/models.py": """\
        __all__ = ["Model", "build"]

        class Model:
            @classmethod
            def make(cls):
                return cls()

        def build():
            return 1

        def unlisted():
            return 2
    """,
    # Two hops: the package re-exports what its subpackage re-exports.
    "pkg/nested/__init__.py": "from .impl import run\n",
    "pkg/nested/impl.py": "def run():\n    return 3\n",
    # Same names the package does not re-export: name rules alone would
    # link the calls to these too.
    "pkg/legacy.py": """\
        def build():
            return 0

        def run():
            return 0
    """,
    # Star imports that import each other end.
    "pkg/loop_a.py": "from .loop_b import *\n",
    "pkg/loop_b.py": "from .loop_a import *\n",
    "app/main.py": """\
        import pkg
        import pkg.loop_a
        from pkg import get as fetch, build, run

        def main():
            pkg.get("x")
            pkg.build()
            pkg.run()
            pkg._api.request("z")
            fetch("y")
            build()
            run()
            pkg.unlisted()
            pkg.loop_a.nowhere()
    """,
}


def test_calls_through_re_exports_reach_the_defining_module(tmp_path):
    g = ct.build(tree(tmp_path, REEXPORTS))
    got = {(r["b"], r["l"]) for r in rows(
        g, "MATCH (a:Function {qualified_name: 'app.main.main'})-[r:CALLS]->(b:Function) "
           "RETURN b.qualified_name AS b, r.call_lines AS l")}
    # `unlisted` is not in the models' `__all__`, so the package does not
    # re-export it: the call is left to the name rules, which find the one
    # function of that name.
    assert got == {("pkg.api.get", "6,10"), ("pkg.models.build", "7,11"), 
                   ("pkg.nested.impl.run", "8,12"), ("pkg.api.request", "9"), ("pkg.models.unlisted", "13")}


# ---- stubs beside their modules ----

IMPLEMENTATION = """\
    class Conn:
        def send(self, data):
            return encode(data)

    def encode(data):
        return data

    LIMIT = 10
"""
STUB = """\
    from typing import overload

    class Conn:
        def send(self, data: bytes) -> int: ...

    @overload
    def encode(data: str) -> str: ...
    @overload
    def encode(data: bytes) -> bytes: ...

    LIMIT: int
    MAX: int = 5
"""
# Several module pairs, so that the directory order reads some stubs before
# their modules and some after.
STUBBED = ["alpha", "beta", "gamma", "delta", "eps", "zeta"]


def stubbed_tree(tmp_path):
    files = {"pkg/__init__.py": ""}
    for m in STUBBED:
        files[f"pkg/{m}.py"] = IMPLEMENTATION
        files[f"pkg/{m}.pyi"] = STUB
    files["pkg/compiled.pyi"] = "def speedup(x: int) -> int: ...\n"
    files["pkg/one.py"] = "class W:\n    def flush(self):\n        pass\n"
    files["pkg/one.pyi"] = "class W:\n    def flush(self) -> None: ...\n"
    files["app.py"] = "".join(f"from pkg.{m} import encode as e_{m}, Conn as C_{m}\n" for m in STUBBED) + (
        "from pkg.compiled import speedup\n\ndef main(c):\n" +
        "".join(f"    e_{m}(1)\n    C_{m}.send(c, 2)\n" for m in STUBBED) + "    speedup(3)\n    c.flush()\n")
    return ct.build(tree(tmp_path, files))


def test_stub_declarations_are_marked_and_follow_the_implementation(tmp_path):
    g = stubbed_tree(tmp_path)
    for m in STUBBED:
        got = {(r["q"], r["f"], r["s"]) for r in rows(
            g, f"MATCH (n) WHERE n.module = 'pkg.{m}' AND n.file_path IS NOT NULL "
               "RETURN n.qualified_name AS q, n.file_path AS f, n.is_stub AS s")}
        py, pyi = f"pkg/{m}.py", f"pkg/{m}.pyi"
        q = f"pkg.{m}"
        # The plain names are the implementation's, whichever file was read first.
        assert got == {
            (f"{q}.Conn", py, None), (f"{q}.Conn.send", py, None), (f"{q}.encode", py, None), (f"{q}.LIMIT", py, None),
            (f"{q}.Conn#2", pyi, True), (f"{q}.Conn.send#2", pyi, True), (f"{q}.encode#2", pyi, True),
            (f"{q}.encode#3", pyi, True), (f"{q}.LIMIT#2", pyi, True), (f"{q}.MAX", pyi, True)}, m
        # Each class has its own methods.
        assert pairs(g, "HAS_METHOD", f" {{module: '{q}'}}") == [(f"{q}.Conn", f"{q}.Conn.send"),
                                                                  (f"{q}.Conn#2", f"{q}.Conn.send#2")]
    assert rows(g, "MATCH (f:Function {name: 'speedup'}) RETURN f.qualified_name AS q, f.is_stub AS s") == [
        {"q": "pkg.compiled.speedup", "s": True}]


def test_calls_reach_the_implementation_not_its_stub(tmp_path):
    g = stubbed_tree(tmp_path)
    # Through an import, by the module's own name, and by the method's name:
    # never the stub's overloads or its class's method. A stub without an
    # implementation (compiled code) is what a call reaches.
    want = {("app.main", "pkg.compiled.speedup"), ("app.main", "pkg.one.W.flush")}
    for m in STUBBED:
        want |= {("app.main", f"pkg.{m}.encode"), ("app.main", f"pkg.{m}.Conn.send"),
                 (f"pkg.{m}.Conn.send", f"pkg.{m}.encode")}
    assert set(calls(g)) == want


# ---- imports: submodules of from-imports, outside modules under a project package ----

PREFIXED = {
    "com/__init__.py": "",
    "com/google/__init__.py": "def version():\n    return 1\n",
    "com/google/api.py": "def call():\n    pass\n",
    "com/google/helpers/__init__.py": "",
    "com/google/helpers/text.py": "def wrap():\n    pass\n",
    "app/main.py": """\
        import com.google.api
        from com.google import api, helpers, version
        from com.google.helpers import text as t
    """,
    # An outside package whose name starts with the project's package.
    "app/proto.py": """\
        import com.google.protobuf
        from com.google.protobuf import message
        from com.google.protobuf.json_format import MessageToDict
    """,
}


def test_from_imports_reach_submodules_and_outside_modules_get_no_edge(tmp_path):
    g = ct.build(tree(tmp_path, PREFIXED))
    to_module = {}
    for r in rows(g, "MATCH (f:File)-[:IMPORTS]->(m:Module) RETURN f.path AS f, m.qualified_name AS m"):
        to_module.setdefault(r["f"], set()).add(r["m"])
    # `version` is a function of the package, not a module.
    assert to_module == {"app/main.py": {"com.google", "com.google.api", "com.google.helpers",
                                         "com.google.helpers.text"}}
    to_file = {(r["a"], r["b"]): r["n"] for r in rows(
        g, "MATCH (a:File)-[r:IMPORTS]->(b:File) RETURN a.path AS a, b.path AS b, r.import_count AS n")}
    assert to_file == {("app/main.py", "com/google/api.py"): 2, ("app/main.py", "com/google/__init__.py"): 1,
                       ("app/main.py", "com/google/helpers/__init__.py"): 2,
                       ("app/main.py", "com/google/helpers/text.py"): 1}


# ---- sub-projects with their own pyproject.toml ----

SUB_PROJECTS = {
    "src/outer/__init__.py": "",
    "src/outer/run.py": "def main():\n    pass\n",
    # A src layout of its own.
    "examples/demo/pyproject.toml": '[project]\nname = "demo-app"\n',
    "examples/demo/src/demo_app/__init__.py": "",
    "examples/demo/src/demo_app/core.py": "def serve():\n    pass\n",
    "examples/demo/src/demo_app/cli.py": "from demo_app.core import serve\n\ndef cli():\n    serve()\n",
    "examples/demo/tests/test_core.py": "from demo_app import core\n\ndef test_serve():\n    core.serve()\n",
    # A flat layout, found by the project's name.
    "tools/lint/pyproject.toml": '[project]\nname = "lint-kit"\n',
    "tools/lint/lint_kit/__init__.py": "def check():\n    pass\n",
    # Loose modules: the project's folder is their root.
    "tools/scripts/pyproject.toml": '[project]\nname = "scripts"\n',
    "tools/scripts/release.py": "def release():\n    pass\n",
}


@pytest.mark.parametrize("outer", [True, False], ids=["outer manifest", "no outer manifest"])
def test_a_sub_project_is_named_from_its_own_root(tmp_path, outer):
    files = dict(SUB_PROJECTS)
    if outer:
        files["pyproject.toml"] = '[project]\nname = "outer"\n'
    g = ct.build(tree(tmp_path, files))
    got = {r["f"]: r["q"] for r in rows(g, "MATCH (n:Function) RETURN n.qualified_name AS q, n.file_path AS f")}
    # (How the outer project's own modules are named without its manifest is
    # another matter.)
    outer_name = got.pop("src/outer/run.py")
    if outer:
        assert outer_name == "outer.run.main"
    assert got == {
        "examples/demo/src/demo_app/core.py": "demo_app.core.serve",
        "examples/demo/src/demo_app/cli.py": "demo_app.cli.cli",
        "examples/demo/tests/test_core.py": "test_core.test_serve",
        "tools/lint/lint_kit/__init__.py": "lint_kit.check",
        "tools/scripts/release.py": "release.release",
    }
    imports = {(r["f"], r["m"]) for r in rows(g, "MATCH (f:File)-[:IMPORTS]->(m:Module) "
                                                 "RETURN f.path AS f, m.qualified_name AS m")}
    assert {("examples/demo/src/demo_app/cli.py", "demo_app.core"), ("examples/demo/tests/test_core.py", "demo_app"),
            ("examples/demo/tests/test_core.py", "demo_app.core")} <= imports
    assert {("demo_app.cli.cli", "demo_app.core.serve"), ("test_core.test_serve", "demo_app.core.serve")} <= set(
        calls(g))
