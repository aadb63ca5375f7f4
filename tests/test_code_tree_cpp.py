"""The C++ parser: namespaces, templates, extern blocks, classes with access
specifiers, bases, methods and fields, out-of-line definitions,
using-declarations and includes."""

import textwrap

import pytest

import ombrix
from code_tree_helpers import by_name, parse_source


def parse(tmp_path, text, name="src/ui/w.cpp"):
    return parse_source(tmp_path, "cpp", textwrap.dedent(text), name)


FIXTURE = """\
    #include <vector>
    #include "util/str.h"
    using std::string;
    using namespace std;
    namespace a { namespace b { void f() {} } }
    namespace { void g() {} }
    namespace ui {
    template <class T> class Box : public Base<int>, private ns::Other {
     public:
      void put(T v) { store(v); this->impl->run(); std::sort(a, b); }
      T &at(int i);
      template <class U> void each(U u) {}
     protected:
      int id, *p;
     private:
      int v[4];
    };
    #ifdef WITH_SHAPES
    /** A shape. */
    struct Shape { virtual double area() const = 0; int sides; };
    #endif
    }
    extern "C" {
    int api(void);
    struct Handle { void close() {} };
    }
    extern "C" int api2(void) { return 0; }
    void Shape::move() {}
    void Circle::move() {}
    Shape::~Shape() {}
    bool Shape::operator<(const Shape& o) const { return true; }
    int *make();
    int (*callback)(int);
"""


@pytest.fixture
def tree(tmp_path):
    return parse(tmp_path, FIXTURE)


def test_file_record(tree):
    info = tree["files"][-1]
    assert (info["module"], info["language"]) == ("src/ui/w", "cpp")
    assert info["submodules"] == ["a", "b", "ui"]
    assert info["imports"] == ["vector", "util/str.h", "std::string"]


def test_namespaces_qualify_names(tree):
    names = [f["qualified_name"] for f in tree["functions"]]
    assert names == [
        "a::b::f", "src/ui/w::g",
        # Prototypes returning a reference or pointer (T &at(int), int
        # *make()) are no function records.
        "ui::Box::put", "ui::Box::each",
        "ui::Shape::area",
        "src/ui/w::api", "src/ui/w::Handle::close", "src/ui/w::api2",
        # Out-of-line definitions keep the scope they were written with.
        "src/ui/w::Shape::move", "src/ui/w::Circle::move", "src/ui/w::Shape::~Shape",
        "src/ui/w::Shape::operator<"]
    assert [f["is_method"] for f in tree["functions"][8:]] == [False] * 4


def test_template_marks_reach_the_method_copies(tree):
    box = by_name(tree["types"], "Box")
    assert (box["qualified_name"], box["type_parameters"], box["kind"]) == ("ui::Box", "class T", "class")
    assert box["bases"] == ["Base", "ns::Other"]
    inherent = [r for r in tree["impls"] if r["type_name"] == "ui::Box"][0]
    for copy in inherent["methods"]:
        record = [f for f in tree["functions"] if f["qualified_name"] == copy["qualified_name"]][0]
        assert copy == record
    put = by_name(tree["functions"], "put")
    assert (put["type_parameters"], put["metadata"]) == ("class T", {"is_template": True})
    each = by_name(tree["functions"], "each")
    assert each["metadata"] == {"is_template": True}
    assert [c for c, _ in put["calls"]] == ["store", "impl.run", "std.sort"]


def test_access_and_fields(tree):
    assert [(f["name"], f["visibility"]) for f in tree["functions"][2:5]] == [
        ("put", "public"), ("each", "public"), ("area", "public")]
    assert [(f["qualified_name"], f["visibility"], f["type_annotation"]) for f in tree["fields"]] == [
        ("ui::Box::id", "protected", "int"), ("ui::Box::p", "protected", "int"),
        ("ui::Shape::sides", "public", "int")]
    shape = by_name(tree["types"], "Shape")
    assert (shape["kind"], shape["docstring"]) == ("struct", "A shape.")
    area = by_name(tree["functions"], "area")
    assert area["branch_count"] is None and area["signature"] == "virtual double area() const = 0 ;"


def test_relations(tree):
    assert [(r["type_name"], r["kind"], r["target"]) for r in tree["impls"] if r["kind"] == "extends"] == [
        ("Box", "extends", "Base"), ("Box", "extends", "ns::Other")]
    assert [r["type_name"] for r in tree["impls"] if r["kind"] == "inherent"] == [
        "ui::Box", "ui::Shape", "src/ui/w::Handle"]


def test_extern_blocks_mark_functions_and_copies(tree):
    for name in ["api", "api2", "close"]:
        assert by_name(tree["functions"], name)["metadata"] == {"is_ffi": True, "ffi_kind": "extern_c"}
    handle = [r for r in tree["impls"] if r["type_name"] == "src/ui/w::Handle"][0]
    assert handle["methods"][0]["metadata"] == {"is_ffi": True, "ffi_kind": "extern_c"}


def test_function_pointer_variable_is_no_function(tree):
    assert "callback" not in [f["name"] for f in tree["functions"]]


def test_prototype_and_nested_templates(tmp_path):
    got = parse(tmp_path, """\
        void f(int);
        template <class T> struct Outer { template <class U> struct Inner {}; };
        template <> class Box<int> { void g() {} };
    """)
    f = got["functions"][0]
    assert (f["name"], f["calls"], f["branch_count"], f["signature"]) == ("f", [], None, "void f(int) ;")
    assert [(t["name"], t["type_parameters"]) for t in got["types"]] == [("Outer", "class T"), ("Box", None)]
    assert "is_template" not in by_name(got["functions"], "g")["metadata"]


def test_deeply_nested_namespaces(tmp_path):
    depth = 200
    text = "".join(f"namespace n{i} {{ " for i in range(depth)) + "void f() {}" + " }" * depth + "\n"
    got = parse(tmp_path, text)
    assert got["functions"][0]["qualified_name"] == "::".join(f"n{i}" for i in range(depth)) + "::f"
    assert len(got["files"][0]["submodules"]) == depth


MODULE_CASES = [("lib/str.hpp", "lib/str"), ("lib/str.hh", "lib/str"), ("str.cc", "str")]


@pytest.mark.parametrize("name,module", MODULE_CASES)
def test_module_name(tmp_path, name, module):
    assert parse(tmp_path, "", name)["files"][0]["module"] == module


DOC_CASES = [
    ("/** Adds two.\n * Returns the sum. */\nint add(int a, int b) { return a + b; }\n", "Adds two.\nReturns the sum."),
    ("/// One.\n/// Two.\n///Three.\nint add(int a, int b) { return a + b; }\n", "One.\nTwo.\nThree."),
    ("// plain\nint add(int a, int b) { return a + b; }\n", None),
    ("/** For f. */\nvoid f() {}\nint add(int a, int b) { return a + b; }\n", None),
    ("/** Add.\n * @procedure add_two */\nint add(int a, int b) { return a + b; }\n", "Add.\n@procedure add_two"),
]


@pytest.mark.parametrize("text,docstring", DOC_CASES)
def test_doc_comment(tmp_path, text, docstring):
    f = by_name(parse(tmp_path, text)["functions"], "add")
    assert f["docstring"] == docstring
    assert f["procedures"] == (["add_two"] if docstring and "@procedure" in docstring else [])


# ---- which grammar reads a .h file ----

CPP_HEADER = ("namespace n { class A { public: int f() { return 1; } }; "
              "struct B { int g() const { return 2; } }; }\n")
C_HEADER = ('#ifdef __cplusplus\nextern "C" {\n#endif\n/* a class of its own: namespace-free C */\n'
            "typedef struct item { int class_id; } item;\nint item_count(const item *i);\n"
            "#ifdef __cplusplus\n}\n#endif\n")

HEADER_CASES = [
    # (files, header, its language)
    pytest.param({"a.h": CPP_HEADER, "main.cpp": "int main() { return 0; }\n"}, "a.h", "cpp", id="beside-cpp-sources"),
    pytest.param({"a.h": CPP_HEADER, "main.c": "int main(void) { return 0; }\n"}, "a.h", "cpp", id="cpp-syntax"),
    pytest.param({"lib.h": C_HEADER, "lib.c": "int item_count(const item *i) { return 1; }\n"}, "lib.h", "c",
                 id="pure-c-project"),
    pytest.param({"lib.h": C_HEADER, "x.cc": "int x() { return 1; }\n"}, "lib.h", "cpp", id="c-header-in-cpp-project"),
]


@pytest.mark.parametrize("files, header, language", HEADER_CASES)
def test_a_header_is_read_as_cpp_unless_the_project_is_c(tmp_path, files, header, language):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    g = ombrix._ombrix_code_tree.build(str(tmp_path))
    rows = g.cypher(f"MATCH (f:File {{id: '{header}'}}) RETURN f.language AS l").to_list()
    assert rows == [{"l": language}]
    if header == "a.h":
        names = {r["n"] for r in g.cypher("MATCH (f:File {id: 'a.h'})-[:DEFINES]->(e) RETURN e.name AS n").to_list()}
        assert {"A", "B", "f", "g"} <= names, names
        assert "n" not in names


def test_names_follow_namespaces_not_folders(tmp_path):
    (tmp_path / "include" / "lib").mkdir(parents=True)
    (tmp_path / "src").mkdir()
    (tmp_path / "include" / "lib" / "buffer.h").write_text(
        "#pragma once\n#define LIB_MAX(a, b) ((a) > (b) ? (a) : (b))\n"
        "namespace lib { namespace detail { class buffer { public: void append(int x); }; } }\n")
    (tmp_path / "src" / "impl.cc").write_text(
        '#include "lib/buffer.h"\nnamespace lib { namespace detail { void buffer::append(int x) {} } }\n')
    g = ombrix._ombrix_code_tree.build(str(tmp_path))
    ids = {r["id"] for r in g.cypher("MATCH (n) WHERE n:Class OR n:Function OR n:Struct RETURN n.id AS id").to_list()}
    assert "lib::detail::buffer" in ids and "lib::detail::buffer::append" in ids, ids
    assert not any(i.startswith(("src/", "include/")) for i in ids), ids
    functions = {r["n"] for r in g.cypher("MATCH (f:Function) RETURN f.name AS n").to_list()}
    assert functions <= {"append"}, functions  # neither the namespace nor the macro


def test_includes_reach_the_project_headers_as_a_compiler_finds_them(tmp_path):
    files = {
        "include/lib/util.h": "namespace lib { int util(); }\n",
        "src/local.h": "int local();\n",
        "src/a.cc": '#include "lib/util.h"\n#include "local.h"\n#include <vector>\n#include "missing.h"\n'
                    "int a() { return 0; }\n",
        "tools/lib/util.py": "def util():\n    pass\n",  # another language's module of the same path
        "other/include/x/dup.h": "int d1();\n", "third/x/dup.h": "int d2();\n",
        "src/b.cpp": '#include "x/dup.h"\n#include "../include/lib/util.h"\n',
    }
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    g = ombrix._ombrix_code_tree.build(str(tmp_path))
    to_files = sorted((r["f"], r["t"]) for r in g.cypher(
        "MATCH (f:File)-[:IMPORTS]->(t:File) RETURN f.id AS f, t.id AS t").to_list())
    assert to_files == [("src/a.cc", "include/lib/util.h"), ("src/a.cc", "src/local.h"),
                        ("src/b.cpp", "include/lib/util.h"), ("src/b.cpp", "other/include/x/dup.h")]
    to_modules = sorted((r["f"], r["m"]) for r in g.cypher(
        "MATCH (f:File)-[:IMPORTS]->(m:Module) RETURN f.id AS f, m.id AS m").to_list())
    assert ("src/a.cc", "include/lib/util") in to_modules
    assert not any(m.startswith("tools") for _, m in to_modules), to_modules


# ---- macros, out-of-line definitions and declarations, across files ----

# (files, every Function as (qualified name, file, line, a declaration
# without definition, the class holding it, its doc comment: a definition
# takes that of its declaration)). The macros are never defined: they are
# known by where they stand, not by name.
ACROSS_FILES = [
    pytest.param({"a.hpp": """\
        class A {
         public:
          LIB_NODISCARD std::string name() const { return n_; }
          LIB_NODISCARD int size() const { return 1; }
          LIB_DEPRECATED("use run") void go() {}
          void run() {}
        };
        """}, {("a::A::name", "a.hpp", 3, False, "a::A", None), ("a::A::size", "a.hpp", 4, False, "a::A", None),
               ("a::A::go", "a.hpp", 5, False, "a::A", None), ("a::A::run", "a.hpp", 6, False, "a::A", None)},
        id="macro-before-a-member-type"),
    pytest.param({"lib/app.hpp": """\
        namespace lib {
        class App {
         public:
          /** Parses. */
          void parse(int argc, const char *const *argv);
          int count() const;
          explicit App(int n);
          template <class T> void each(T t);
        };
        }
        """, "lib/impl/app_inl.hpp": """\
        namespace lib {
        LIB_INLINE void App::parse(int argc, const char *const *argv) { count(); }
        LIB_NODISCARD LIB_INLINE int App::count() const { return 0; }
        LIB_INLINE App::App(int n) : n_(n) {}
        template <class T> LIB_INLINE void App::each(T t) {}
        }
        """}, {("lib::App::parse", "lib/impl/app_inl.hpp", 2, False, "lib::App", "Parses."),
               ("lib::App::count", "lib/impl/app_inl.hpp", 3, False, "lib::App", None),
               ("lib::App::App", "lib/impl/app_inl.hpp", 4, False, "lib::App", None),
               ("lib::App::each", "lib/impl/app_inl.hpp", 5, False, "lib::App", None)},
        id="out-of-line-definitions-in-another-file"),
    pytest.param({"w.hpp": """\
        namespace ui {
        class Widget;
        class LIB_API Widget : public Base {
          /// By number.
          void put(int v);
          /// By text.
          void put(const std::string &s) const;
          virtual void draw() = 0;
        };
        }
        """, "w.cpp": """\
        namespace ui {
        void Widget::put(const std::string &text) const {}
        void Widget::put(int value) {}
        }
        """}, {("ui::Widget::put", "w.cpp", 2, False, "ui::Widget", "By text."),
               ("ui::Widget::put#2", "w.cpp", 3, False, "ui::Widget", "By number."),
               ("ui::Widget::draw", "w.hpp", 8, True, "ui::Widget", None)},
        id="overloads-meet-their-own-definitions"),
    pytest.param({"err.hpp": """\
        class Error : public Base {
          DECLARE_ERROR(Base, Error)
          DECLARE_SIMPLE(Error)
          Error() : Error("x") {}
          static Error make(std::string s) { return Error(s); }
        };
        """}, {("err::Error::Error", "err.hpp", 4, False, "err::Error", None),
               ("err::Error::make", "err.hpp", 5, False, "err::Error", None)},
        id="member-generating-macros-on-their-own-lines"),
    pytest.param({"api.hpp": "int api_version();\nint helper();\nint missing(int);\n",
                  "api.cpp": "int api_version() { return 3; }\n",
                  "other.cpp": "static int helper() { return 1; }\n"},
                 {("api::api_version", "api.cpp", 1, False, None, None), ("api::helper", "api.hpp", 2, True, None, None),
                  ("other::helper", "other.cpp", 1, False, None, None), ("api::missing", "api.hpp", 3, True, None, None)},
                 id="free-functions-of-the-global-namespace"),
    pytest.param({"h.cpp": "typedef void *HANDLE;\nHANDLE open_handle(int flags) { return 0; }\n"
                           "BOOL ready() { return 1; }\n"},
                 {("h::open_handle", "h.cpp", 2, False, None, None), ("h::ready", "h.cpp", 3, False, None, None)},
                 id="an-upper-case-type-is-no-macro"),
]


@pytest.mark.parametrize("files, functions", ACROSS_FILES)
def test_one_function_per_declaration_and_definition(tmp_path, files, functions):
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(textwrap.dedent(text))
    g = ombrix._ombrix_code_tree.build(str(tmp_path))
    got = {(r["q"], r["f"], r["l"], r["d"], r["c"], r["doc"]) for r in g.cypher(
        "MATCH (f:Function) OPTIONAL MATCH (c)-[:HAS_METHOD]->(f) RETURN f.qualified_name AS q, "
        "f.file_path AS f, f.line_number AS l, f.is_declaration AS d, c.qualified_name AS c, "
        "f.docstring AS doc").to_list()}
    assert got == functions


def test_a_definition_takes_the_doc_and_access_of_its_declaration(tmp_path):
    (tmp_path / "s.hpp").write_text("class S {\n  /// Closes it.\n  void close();\n public:\n  int open();\n};\n")
    (tmp_path / "s.cpp").write_text("LIB_INLINE void S::close() {}\nint S::open() { close(); return 1; }\n")
    g = ombrix._ombrix_code_tree.build(str(tmp_path))
    rows = {r["n"]: r for r in g.cypher("MATCH (c:Class)-[:HAS_METHOD]->(f:Function) RETURN f.name AS n, "
                                        "f.docstring AS doc, f.visibility AS v, f.is_method AS m").to_list()}
    assert rows == {"close": {"n": "close", "doc": "Closes it.", "v": "private", "m": True},
                    "open": {"n": "open", "doc": None, "v": "public", "m": True}}
    calls = g.cypher("MATCH (a:Function)-[:CALLS]->(b:Function) RETURN a.name AS a, b.file_path AS f").to_list()
    assert calls == [{"a": "open", "f": "s.cpp"}]


def test_a_class_declared_forward_is_its_definition(tmp_path):
    files = {"a_fwd.hpp": "namespace ui { class W; }\n", "b.hpp": "namespace ui { class W { void f() {} }; }\n",
             "c_fwd.hpp": "namespace ui { class W; class Outside; }\n", "d.hpp": "class G;\nclass G { int x; };\n"}
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    g = ombrix._ombrix_code_tree.build(str(tmp_path))
    got = sorted((r["q"], r["f"]) for r in g.cypher(
        "MATCH (c:Class) WHERE c.file_path IS NOT NULL RETURN c.qualified_name AS q, c.file_path AS f").to_list())
    # A class the project only declares stays a class of its own.
    assert got == [("d::G", "d.hpp"), ("ui::Outside", "c_fwd.hpp"), ("ui::W", "b.hpp")]
