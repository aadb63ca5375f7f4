"""The Python parser: functions, classes, attributes, enums, protocols,
constants, imports, exports, module names and test files."""

import textwrap

import pytest

from code_tree_helpers import by_name, ct, parse_source


def parse(tmp_path, text, name="mod.py", root="proj"):
    return parse_source(tmp_path, "python", textwrap.dedent(text), name, root)


def params(fn):
    return [(p["name"], p["kind"], p["type_annotation"], p["default"]) for p in fn["parameters"]]


PARAMETER_CASES = [
    ("def f(self, cls, a, /, b=1, *args, c: int = 2, **kw): pass",
     [("a", "positional", None, None), ("b", "positional", None, "1"), ("args", "variadic", None, None),
      ("c", "positional", "int", "2"), ("kw", "kw_variadic", None, None)]),
    # An annotated splat is wrapped in a typed parameter by the grammar.
    ("def f(*args: int, **kw: str): pass",
     [("args", "variadic", "int", None), ("kw", "kw_variadic", "str", None)]),
    ("def f(a: 'List[int]', *, b: dict = {}, **k): pass",
     [("a", "positional", "'List[int]'", None), ("b", "positional", "dict", "{}"), ("k", "kw_variadic", None, None)]),
    ("def f(self): pass", []),
]


@pytest.mark.parametrize("source,expected", PARAMETER_CASES)
def test_parameter_kinds(tmp_path, source, expected):
    fn = parse(tmp_path, source + "\n")["functions"][0]
    assert params(fn) == expected
    assert fn["param_count"] == len(expected)


def test_function_record(tmp_path):
    got = parse(tmp_path, '''\
        async def area(r: float,
                       n=2) -> float:  # trailing
            """Area.

            @procedure: find_paths
            """
            if r and n:
                return area(r - 1)
            return self.helper(r) + os.path.join(x) + db.query(y) + (lambda: inner())()
    ''')
    fn = got["functions"][0]
    assert fn["qualified_name"] == "proj.mod.area"
    assert fn["signature"] == "async def area (r: float,\n               n=2) -> float"
    assert fn["return_type"] == "float"
    assert fn["is_async"] and fn["is_recursive"] and not fn["is_method"]
    assert fn["docstring"] == "Area.\n\n    @procedure: find_paths"
    assert fn["procedures"] == ["find_paths"]
    # The lambda's call is the function's: a lambda is no entity of its own.
    assert fn["calls"] == [("area", 8), ("self.helper", 9), ("os.path.join", 9), ("db.query", 9), ("inner", 9)]
    assert (fn["branch_count"], fn["max_nesting"]) == (2, 2)
    assert (fn["line_number"], fn["end_line"]) == (1, 9)
    assert fn["visibility"] == "public"


# Shapes the grammar reads its own way: a splat of a call inside brackets
# as a call of the splat, an assignment through `type(x)` as a type alias.
CALL_READING_CASES = [
    ("x = [*ts.order()]", [("ts.order", 2)]),
    ("x = {*range(3)}", [("range", 2)]),
    ("x = [*self.g(), *a.b.c()]", [("a.b.c", 2), ("self.g", 2)]),
    ("print('=', g(), *sys.version.split())", [("g", 2), ("print", 2), ("sys.version.split", 2)]),
    ("g(*f(), **h())", [("f", 2), ("g", 2), ("h", 2)]),
    ("type(m).attr = v", [("type", 2)]),
    ("type(f(m))[0] = v", [("f", 2), ("type", 2)]),
    # A method of an expression is no bare call: the receiver stays.
    ("(num).bit_length()", [("().bit_length", 2)]),
    ("super().close(); make().run(); xs[0].pop()", [("().pop", 2), ("().run", 2), ("make", 2), ("super", 2),
                                                   ("super().close", 2)]),
]


@pytest.mark.parametrize("statement,calls", CALL_READING_CASES)
def test_calls_where_the_grammar_reads_them(tmp_path, statement, calls):
    got = parse(tmp_path, f"def f():\n    {statement}\n{statement}\n")
    assert sorted(got["functions"][0]["calls"]) == calls
    assert got["constants"] == []  # no type alias named by the misread target


def test_an_error_costs_only_the_definition_that_holds_it(tmp_path):
    # The dedent inside brackets makes the grammar wrap the whole module in
    # one error; every definition but the broken one is still read.
    got = parse(tmp_path, """\
        import os

        class Before:
            def a(self):
                return os.sep

        @dec
        def top():
            return 1

        class Broken:
            def b(self):
                def f():
                    (bar.
                baz(
                ))
                    g()

        class After(Base):
            def d(self):
                return go()

        if __name__ == "__main__":
            main()

        def last():
            pass
    """)
    assert ct._syntax_tree("python", (tmp_path / "proj" / "mod.py").read_text()).startswith("(module (ERROR")
    names = {f["qualified_name"]: f for f in got["functions"]}
    assert {"proj.mod.Before.a", "proj.mod.top", "proj.mod.After.d", "proj.mod.last"} <= set(names)
    assert not {"proj.mod.b", "proj.mod.d", "proj.mod.f"} & set(names)  # no method read as a module function
    assert (names["proj.mod.After.d"]["line_number"], names["proj.mod.After.d"]["end_line"]) == (20, 21)
    assert names["proj.mod.After.d"]["calls"] == [("go", 21)]
    assert names["proj.mod.top"]["decorators"] == ["dec"]
    assert (names["proj.mod.last"]["line_number"], names["proj.mod.last"]["end_line"]) == (26, 27)
    assert by_name(got["types"], "After")["bases"] == ["Base"]
    assert got["files"][-1]["imports"] == ["os"]


DOCSTRING_CASES = [
    ("'''Doc.'''", "Doc."),
    ('"""  spaced  """', "spaced"),
    ("'one'", "one"),
    ('r"""raw"""', 'r"""raw"""'),
    ("x = 'no'", None),
    ("pass", None),
]


@pytest.mark.parametrize("first,expected", DOCSTRING_CASES)
def test_docstring_forms(tmp_path, first, expected):
    fn = parse(tmp_path, f"def f():\n    # c\n    {first}\n")["functions"][0]
    assert fn["docstring"] == expected


DECORATOR_CASES = [
    ("@staticmethod\n@property", ["staticmethod", "property"], {"is_static", "is_property"}),
    # A comment on the decorator's line is no part of the decorator.
    ("@staticmethod  # note", ["staticmethod"], {"is_static"}),
    ("@abc.abstractmethod\n@overload\n@classmethod", ["abc.abstractmethod", "overload", "classmethod"],
     {"is_abstract", "is_overload", "is_classmethod"}),
    ("@functools.lru_cache(maxsize=2)\n@functools.cached_property\n@name.setter",
     ["functools.lru_cache(maxsize=2)", "functools.cached_property", "name.setter"], set()),
]


@pytest.mark.parametrize("decorators,texts,flags", DECORATOR_CASES)
def test_decorator_flags(tmp_path, decorators, texts, flags):
    body = textwrap.indent(decorators + "\ndef m(self): pass\n", "    ")
    got = parse(tmp_path, "class A:\n" + body)
    m = got["functions"][0]
    assert m["decorators"] == texts
    assert set(m["metadata"]) == flags and all(v is True for v in m["metadata"].values())
    assert m["is_method"] and m["qualified_name"] == "proj.mod.A.m"


def test_visibility_and_unknown_names(tmp_path):
    got = parse(tmp_path, "class A:\n    def __repr__(self): pass\n    def _h(self): pass\n    def run(self): pass\n")
    assert [f["visibility"] for f in got["functions"]] == ["private", "private", "public"]


def test_class_records_in_order(tmp_path):
    got = parse(tmp_path, '''\
        @dataclass
        class C(Base, Generic[T], typing.Generic[U], metaclass=Meta):
            """Doc."""
            x: int = 1
            y = "a"
            MAX_SIZE = 10
            a.b = c
            z: str
            def __init__(self):
                self.x = 5
                if y:
                    self.items = []
                self.w.v = 1
                self.q: int = 0
            def other(self):
                self.cache = {}
            class Inner:
                def m(self): pass
    ''')
    c = by_name(got["types"], "C")
    assert c["bases"] == ["Base", "Generic", "typing.Generic"]
    assert c["metadata"] == {"decorators": ["dataclass"]} and c["docstring"] == "Doc."
    inner = by_name(got["types"], "Inner")
    assert inner["qualified_name"] == "proj.mod.C.Inner" and inner["metadata"] == {"decorators": []}
    assert [f["qualified_name"] for f in got["functions"]] == [
        "proj.mod.C.__init__", "proj.mod.C.other", "proj.mod.C.Inner.m"]
    assert [(i["kind"], i["type_name"], i["target"], [m["name"] for m in i["methods"]]) for i in got["impls"]] == [
        ("extends", "C", "Base", []), ("extends", "C", "Generic", []), ("extends", "C", "typing.Generic", []),
        ("inherent", "proj.mod.C.Inner", None, ["m"]), ("inherent", "proj.mod.C", None, ["__init__", "other"])]
    fields = [(f["name"], f["type_annotation"], f["default"], f["line_number"]) for f in got["fields"]]
    # Class attributes first (no `c` from `a.b = c`), then __init__'s, x only once.
    assert fields == [("x", "int", "1", 4), ("y", None, '"a"', 5), ("z", "str", None, 8),
                      ("items", None, "[]", 12), ("q", None, "0", 14)]
    assert all(f["owner"] == "proj.mod.C" for f in got["fields"])


def test_enum_and_protocol(tmp_path):
    got = parse(tmp_path, '''\
        class Color(Enum):
            RED = 1
            GREEN = auto()
            def f(self): return helper(self.value)
        class Shape(Protocol):
            def area(self) -> float: ...
        class Both(Protocol, Enum):
            A = 1
        class Dotted(enum.Enum):
            A = 1
            @classmethod
            def parse(cls, s): return cls.f(s)
            class Inner:
                def m(self): pass
        class Code(enum.IntEnum):
            OK = 200
        class Bits(str, enum.Flag):
            X = "x"
        class Other(enumeration.Enum):
            B = 2
    ''')
    assert [(e["name"], e["variants"], e["json_values"]) for e in got["enums"]] == [
        ("Color", ["RED", "GREEN"], None), ("Both", ["A"], None), ("Dotted", ["A"], None), ("Code", ["OK"], None),
        ("Bits", ["X"], None)]
    assert [(t["name"], t["kind"]) for t in got["traits"]] == [("Shape", "protocol")]
    # An enum's methods, their calls and its nested classes are recorded as a class's.
    assert [(f["qualified_name"], f["calls"], f["is_method"]) for f in got["functions"]] == [
        ("proj.mod.Color.f", [("helper", 4)], True), ("proj.mod.Shape.area", [], True),
        ("proj.mod.Dotted.parse", [("cls.f", 12)], True), ("proj.mod.Dotted.Inner.m", [], True)]
    assert [(i["kind"], i["type_name"], i["target"], [m["name"] for m in i["methods"]]) for i in got["impls"]] == [
        ("inherent", "proj.mod.Color", None, ["f"]), ("inherent", "proj.mod.Shape", None, ["area"]),
        ("inherent", "proj.mod.Dotted.Inner", None, ["m"]), ("inherent", "proj.mod.Dotted", None, ["parse"]),
        ("extends", "Other", "enumeration.Enum", [])]
    # Members are variants, not attributes; the base of another module's `Enum` makes no enum.
    assert [f["owner"] for f in got["fields"]] == ["proj.mod.Other"]
    assert [(t["name"], t["kind"]) for t in got["types"]] == [("Inner", "class"), ("Other", "class")]


def test_enum_bases_through_import_aliases(tmp_path):
    got = parse(tmp_path, '''\
        import enum as e
        from enum import StrEnum as Text
        from mylib import Enum as Plain
        class A(e.IntFlag):
            X = 1
        class B(Text):
            Y = "y"
        class C(e.EnumMeta):
            Z = 3
        class P(Plain):
            V = 5
        import other as e
        class D(e.Enum):
            W = 4
    ''')
    # The import binding a name has where the class is written decides.
    assert [e["name"] for e in got["enums"]] == ["A", "B"]
    assert [t["name"] for t in got["types"]] == ["C", "P", "D"]


def test_module_level_records(tmp_path):
    got = parse(tmp_path, '''\
        import os.path
        import a as b
        from . import x
        from .rel import y
        from a.b import c, d
        __all__ = ["f", 'g']
        MAX_SIZE: int = 10
        Max = 1
        _x = 2
        urlpatterns = [path("a")]
        LONG = "%s"
        type Alias[T] = list[T]
        if True:
            def hidden(): pass
        def f(): pass
    ''' % ("x" * 300))
    info = got["files"][-1]
    # An aliased import names its module as much as a plain one does.
    assert info["imports"] == ["os.path", "a", "a.b"]
    assert info["other_names"] == ["f", "g"]
    consts = {c["name"]: c for c in got["constants"]}
    assert list(consts) == ["MAX_SIZE", "urlpatterns", "LONG", "Alias"]
    assert (consts["MAX_SIZE"]["type_annotation"], consts["MAX_SIZE"]["value_preview"]) == ("int", "10")
    assert len(consts["LONG"]["value_preview"]) == 100
    assert consts["Alias"]["kind"] == "type_alias" and consts["Alias"]["value_preview"] == "list[T]"
    assert [f["name"] for f in got["functions"]] == ["f"]


MODULE_CASES = [
    ("pkg/sub/mod.py", "proj.pkg.sub.mod"),
    ("pkg/__init__.py", "proj.pkg"),
    ("setup.py", "proj.setup"),
    ("stubs/x.pyi", "proj.stubs.x"),
    ("__init__.py", "proj"),
]


@pytest.mark.parametrize("name,module", MODULE_CASES)
def test_module_names(tmp_path, name, module):
    assert parse(tmp_path, "def f(): pass\n", name)["files"][0]["module"] == module
    assert parse(tmp_path, "def f(): pass\n", name)["functions"][0]["qualified_name"] == module + ".f"


TEST_FILE_CASES = [("tests/x.py", True), ("a/tests/x.py", True), ("test_x.py", True), ("x_test.py", True),
                   ("contest.py", False), ("testing/x.py", False)]


@pytest.mark.parametrize("name,is_test", TEST_FILE_CASES)
def test_test_files(tmp_path, name, is_test):
    assert parse(tmp_path, "", name)["files"][0]["is_test"] is is_test


def test_package_submodules(tmp_path):
    base = tmp_path / "proj" / "pkg"
    (base / "sub").mkdir(parents=True)
    (base / "sub" / "__init__.py").write_text("")
    (base / "plain").mkdir()
    (base / "a.py").write_text("")
    (base / "b.pyi").write_text("")
    (base / "c.txt").write_text("")
    got = parse(tmp_path, "", "pkg/__init__.py")
    info = got["files"][0]
    assert sorted(info["submodules"]) == ["a", "b", "sub"]
    assert (info["loc"], info["annotations"], info["skip_reason"]) == (0, None, None)


def test_file_record_comes_last_and_counts_lines(tmp_path):
    got = parse(tmp_path, "# TODO: later\nclass A:\n    pass\nx = 1")
    assert got["files"][0]["loc"] == 4
    assert got["files"][0]["annotations"] == [{"kind": "TODO", "text": "later", "line": 1}]
    assert got["types"][0]["name"] == "A"


def test_a_method_call_through_self_is_the_class_own_method(tmp_path):
    # `self.close()` is the class's close though the module imports another
    # close; the bare `close()` beside it is the imported one.
    pkg = tmp_path / "pkg"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    (pkg / "b.py").write_text("def close():\n    pass\n")
    (pkg / "s.py").write_text("from .b import close\n\n\nclass S:\n    def close(self):\n        pass\n\n"
                              "    def run(self):\n        self.close()\n\n    def stop(self):\n        close()\n")
    g = ct.build(str(tmp_path))
    calls = sorted((r["a"], r["b"]) for r in g.cypher(
        "MATCH (a:Function)-[:CALLS]->(b:Function) RETURN a.id AS a, b.id AS b").to_list())
    assert calls == [("pkg.s.S.run", "pkg.s.S.close"), ("pkg.s.S.stop", "pkg.b.close")]


def test_calls_in_closures_and_callbacks_belong_to_the_enclosing_function(tmp_path):
    (tmp_path / "m.py").write_text(
        "def target():\n    pass\n\n\n"
        "def handler():\n    def inner():\n        target()\n    return inner\n\n\n"
        "def register():\n    return map(lambda v: target(), [1])\n")
    g = ct.build(str(tmp_path))
    callers = sorted(r["a"] for r in g.cypher(
        "MATCH (a:Function)-[:CALLS]->(:Function {name: 'target'}) RETURN a.name AS a").to_list())
    assert callers == ["handler", "register"]
