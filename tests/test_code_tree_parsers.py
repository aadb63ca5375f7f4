"""The code-tree parser frame: grammars, registry, file walk, skip records and
the parser pool, through the private entries of ombrix._ombrix_code_tree."""

import os
import subprocess
import sys
import textwrap

import pytest

import ombrix

ct = ombrix._ombrix_code_tree

LISTS = ["files", "functions", "types", "enums", "traits", "impls", "fields",
         "constants", "elements", "selectors"]

# language -> (extensions, builtin count, first and last builtin name)
REGISTRY = {
    "python": (["py", "pyi"], 54, "len", "endswith"),
    "rust": (["rs"], 45, "len", "set"),
    "typescript": (["ts", "tsx"], 56, "push", "createElement"),
    "javascript": (["js", "jsx", "mjs"], 56, "push", "createElement"),
    "go": (["go"], 26, "len", "Fatalln"),
    "java": (["java"], 44, "toString", "flush"),
    "csharp": (["cs"], 48, "ToString", "Flush"),
    "cpp": (["cpp", "cc", "cxx", "hpp", "hh", "hxx"], 79, "printf", "const_cast"),
    "c": (["c", "h"], 39, "printf", "ftell"),
    "swift": (["swift"], 19, "print", "max"),
    "php": (["php"], 39, "array", "file_put_contents"),
    "dart": (["dart"], 0, None, None),
    "css": (["css"], 0, None, None),
    "html": (["html", "htm"], 0, None, None),
}
LANGUAGES = list(REGISTRY)

# One small valid snippet per grammar; tsx is the typescript grammar's JSX
# language, which the plain typescript language reads as one error.
SNIPPETS = {
    "python": ("module", "import os\n\nclass A(object):\n    def f(self, x=1):\n        return x\n"),
    "rust": ("source_file", "use std::fmt;\nstruct P { x: i32 }\nfn main() { let p = P { x: 1 }; }\n"),
    "typescript": ("program", "interface I { x: number }\nexport function f(a: I): number { return a.x; }\n"),
    "tsx": ("program", "export const A = (p: {n: string}) => <div className=\"a\">{p.n}</div>;\n"),
    "javascript": ("program", "import x from 'y';\nexport const f = async (a) => { await a; };\n"),
    "go": ("source_file", "package main\n\nimport \"fmt\"\n\nfunc main() { fmt.Println(1) }\n"),
    "c": ("translation_unit", "#include <stdio.h>\nint main(void) { printf(\"x\"); return 0; }\n"),
    "cpp": ("translation_unit", "namespace n { template <class T> class A { public: T x; }; }\n"),
    "csharp": ("compilation_unit", "namespace N { public class A { public int M() => 1; } }\n"),
    "java": ("program", "package p;\npublic class A { @Override public String toString() { return \"\"; } }\n"),
    "php": ("program", "<?php\nnamespace N;\nclass A { public function f(): int { return 1; } }\n"),
    "dart": ("program", "class A { int f() => 1; }\nvoid main() { print(A().f()); }\n"),
    "swift": ("source_file", "struct P { var x: Int }\nfunc f() -> Int { return P(x: 1).x }\n"),
    "css": ("stylesheet", "a.b > c:hover { color: red; }\n@media (min-width: 1px) { p { margin: 0 } }\n"),
    "html": ("document", "<!DOCTYPE html><html><head><title>t</title></head><body><p id=a>x</p></body></html>\n"),
}


def empty_result():
    return {name: [] for name in LISTS}


def skip_record(path, language, reason):
    return {"path": path, "filename": path.rsplit("/", 1)[-1], "module": "",
            "language": language, "submodules": [], "imports": [], "other_names": [],
            "annotations": None, "skip_reason": reason, "loc": 0, "is_test": False}


@pytest.mark.parametrize("grammar", list(SNIPPETS))
def test_each_grammar_parses_a_valid_snippet(grammar):
    root, text = SNIPPETS[grammar]
    tree = ct._syntax_tree(grammar, text)
    assert tree.startswith("(" + root)
    assert "ERROR" not in tree and "MISSING" not in tree
    assert 13 <= ct._grammar_abi_version(grammar) <= 15


def test_plain_typescript_cannot_read_jsx():
    # Why .tsx files get the tsx language.
    assert "ERROR" in ct._syntax_tree("typescript", SNIPPETS["tsx"][1])


@pytest.mark.parametrize("name,grammar", [
    ("py", "python"), ("pyi", "python"), ("rs", "rust"), ("ts", "typescript"),
    ("tsx", "tsx"), ("mjs", "javascript"), ("h", "c"), ("hxx", "cpp"), ("cs", "csharp"),
    ("htm", "html"),
])
def test_syntax_tree_takes_an_extension(name, grammar):
    assert ct._syntax_tree(name, "") == ct._syntax_tree(grammar, "")


@pytest.mark.parametrize("call,exc", [
    (lambda: ct._syntax_tree("cobol", "x"), ValueError),
    (lambda: ct._syntax_tree(3, "x"), TypeError),
    (lambda: ct._parser_info("tsx"), ValueError),
    (lambda: ct._parse_files("klingon", [], "/"), ValueError),
    (lambda: ct._parse_files("python", "a.py", "/"), TypeError),
    (lambda: ct._parse_files("python", ["a\0.py"], "/"), ValueError),
    (lambda: ct._parse_directory("python", "/tmp", verbose="yes"), TypeError),
])
def test_bad_arguments(call, exc):
    with pytest.raises(exc):
        call()


@pytest.mark.parametrize("language", LANGUAGES)
def test_parser_info(language):
    extensions, count, first, last = REGISTRY[language]
    info = ct._parser_info(language)
    assert set(info) == {"language_name", "extensions", "builtin_names"}
    assert info["language_name"] == language
    assert info["extensions"] == extensions
    names = info["builtin_names"]
    assert len(names) == count and len(set(names)) == count
    if count:
        assert (names[0], names[-1]) == (first, last)


def test_c_builtins_are_the_head_of_the_cpp_list():
    c = ct._parser_info("c")["builtin_names"]
    assert ct._parser_info("cpp")["builtin_names"][:39] == c


@pytest.mark.parametrize("language", LANGUAGES)
def test_parse_files_without_paths(language):
    assert ct._parse_files(language, [], "/") == empty_result()


@pytest.fixture
def bad_files(tmp_path):
    """A missing path, invalid UTF-8, UTF-8 holding a NUL and a 70 MB file
    (sparse: it must be refused by its size, never read)."""
    (tmp_path / "bad.src").write_bytes(b"x = '\xff\xfe'\n")
    (tmp_path / "nul.src").write_bytes(b"x = 1\n\x00\n")
    with open(tmp_path / "big.src", "wb") as f:
        f.truncate(70 * 1000 * 1000)
    names = ["missing.src", "bad.src", "nul.src", "big.src"]
    reasons = ["unreadable", "not_utf8", "binary", "too_large"]
    return tmp_path, names, reasons


@pytest.mark.parametrize("language", LANGUAGES)
def test_unparseable_files_leave_a_skip_record(bad_files, language):
    root, names, reasons = bad_files
    got = ct._parse_files(language, [str(root / n) for n in names], str(root))
    assert got["files"] == [skip_record(n, language, r) for n, r in zip(names, reasons)]
    assert all(got[name] == [] for name in LISTS[1:])


def test_a_directory_given_as_a_file_is_unreadable(tmp_path):
    (tmp_path / "d.py").mkdir()
    got = ct._parse_files("python", [str(tmp_path / "d.py")], str(tmp_path))
    assert got["files"] == [skip_record("d.py", "python", "unreadable")]


def test_a_file_of_exactly_64_mib_is_not_too_large(tmp_path):
    with open(tmp_path / "edge.py", "wb") as f:
        f.truncate(64 << 20)  # all NUL bytes: refused for those, not for its size
    got = ct._parse_files("python", [str(tmp_path / "edge.py")], str(tmp_path))
    assert got["files"][0]["skip_reason"] == "binary"


def test_results_follow_path_order(tmp_path):
    # Many files across the pool's workers; every list keeps path order.
    paths = []
    for i in range(300):
        p = tmp_path / f"f{i}.py"
        if i % 3 == 0:
            p.write_bytes(b"\xff")
        elif i % 3 == 1:
            p.write_bytes(b"\x00")
        paths.append(str(p))
    got = ct._parse_files("python", paths, str(tmp_path))
    assert [f["path"] for f in got["files"]] == [f"f{i}.py" for i in range(300)]


@pytest.mark.parametrize("path,root,expected", [
    ("/r/src/a.py", "/r", "src/a.py"),
    ("/r/src/a.py", "/r/", "src/a.py"),
    ("/r//src/./a.py", "/r", "src/a.py"),
    ("/rx/a.py", "/r", "/rx/a.py"),          # a prefix by text, not by component
    ("/elsewhere/a.py", "/r", "/elsewhere/a.py"),
    ("/r/dir\\a.py", "/x", "/r/dir/a.py"),   # backslashes become '/'
    ("rel/a.py", "rel", "a.py"),
])
def test_file_path_is_relative_to_the_root(path, root, expected):
    got = ct._parse_files("python", [path], root)
    assert got["files"][0]["path"] == expected
    assert got["files"][0]["filename"] == expected.rsplit("/", 1)[-1]


@pytest.fixture
def walk_tree(tmp_path):
    """Found: a.py, sub/c.pyi, .cache/e.py. Not found: B.PY, a file named
    ".py", x.pyc, f.py.txt, a link to a .py file, a .py file in a linked
    directory, a directory named d.py."""
    root = tmp_path / "root"
    (root / "sub").mkdir(parents=True)
    (root / ".cache").mkdir()
    (root / "d.py").mkdir()
    for name in ["a.py", "sub/c.pyi", ".cache/e.py", "B.PY", ".py", "x.pyc", "f.py.txt"]:
        (root / name).write_bytes(b"\xff")  # not UTF-8: each found file leaves a record
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "linked.py").write_bytes(b"\xff")
    os.symlink(outside / "linked.py", root / "link.py")
    os.symlink(outside, root / "linkdir")
    return root


def test_directory_walk_filter(walk_tree, capfd):
    got = ct._parse_directory("python", str(walk_tree), verbose=True)
    assert sorted(f["path"] for f in got["files"]) == [".cache/e.py", "a.py", "sub/c.pyi"]
    assert capfd.readouterr().out == "  Found 3 python files\n"


def test_directory_walk_is_quiet_unless_verbose(walk_tree, capfd):
    got = ct._parse_directory("rust", str(walk_tree))
    assert got == empty_result()
    assert capfd.readouterr().out == ""


def test_missing_root(tmp_path, capfd):
    got = ct._parse_directory("python", str(tmp_path / "nowhere"), True)
    assert got == empty_result()
    assert capfd.readouterr().out == "  Found 0 python files\n"


def test_walk_uses_each_languages_extensions(tmp_path, capfd):
    for name in ["a.ts", "b.tsx", "c.js", "d.jsx", "e.mjs", "f.h", "g.hh", "h.htm"]:
        (tmp_path / name).write_bytes(b"\xff")
    found = {lang: sorted(f["path"] for f in ct._parse_directory(lang, str(tmp_path))["files"])
             for lang in ["typescript", "javascript", "c", "cpp", "html"]}
    assert found == {"typescript": ["a.ts", "b.tsx"], "javascript": ["c.js", "d.jsx", "e.mjs"],
                     "c": ["f.h"], "cpp": ["g.hh"], "html": ["h.htm"]}


def run_child(code, **env):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=120, env={**os.environ, **env})


PRELUDE = f"""
import sys
sys.path[:0] = {[p for p in sys.path if p]!r}
import ombrix
ct = ombrix._ombrix_code_tree
"""


def test_pool_threads_are_named_and_the_caller_keeps_its_name(tmp_path):
    for i in range(400):
        (tmp_path / f"f{i}.py").write_bytes(b"\xff")
    child = run_child(PRELUDE + f"""
        import os, threading
        def names():
            out = {{}}
            for tid in os.listdir("/proc/self/task"):
                with open(f"/proc/self/task/{{tid}}/comm") as f:
                    out[int(tid)] = f.read().strip()
            return out
        me = threading.get_native_id()
        before = names()[me]
        got = ct._parse_directory("python", {str(tmp_path)!r})
        assert len(got["files"]) == 400
        after = names()
        print(before == after[me], sorted(n for n in after.values() if n.startswith("ombrix-parser")))
    """.replace("\n        ", "\n"), OMBRIX_PARSER_THREADS="4")
    assert child.returncode == 0, child.stderr
    same, names = child.stdout.strip().split(" ", 1)
    assert same == "True"
    names = eval(names)
    assert names and len(set(names)) == len(names)
    assert set(names) <= {f"ombrix-parser-{i}" for i in range(4)}


@pytest.mark.parametrize("module,language,probe", [
    ("tree_sitter_html", "html", "html"),
    ("tree_sitter_typescript", "typescript", "tsx"),
    ("tree_sitter_php", "php", "php"),
])
def test_a_wheel_grammar_that_cannot_load_raises(module, language, probe, tmp_path):
    (tmp_path / "a.txt").write_text("x")
    child = run_child(PRELUDE + f"""
        sys.modules[{module!r}] = None   # the import fails
        for call in (lambda: ct._syntax_tree({probe!r}, "x"),
                     lambda: ct._parse_files({language!r}, [{str(tmp_path / "a.txt")!r}], "/")):
            try:
                call()
            except RuntimeError as e:
                print(e)
        print(ct._syntax_tree("python", "x")[:8])
    """.replace("\n        ", "\n"))
    assert child.returncode == 0, child.stderr
    lines = child.stdout.splitlines()
    package = "typescript" if language == "typescript" else language
    assert len(lines) == 3
    assert all(l.startswith(f"loading tree-sitter-{package} grammar: ") for l in lines[:2])
    assert lines[2] == "(module "


@pytest.mark.parametrize("capsule_name,abi,message", [
    (b"tree_sitter.Language", 99, "incompatible language version 99"),
    (b"tree_sitter.Language", 12, "incompatible language version 12"),
    (b"something.else", 14, "PyCapsule_GetPointer called with incorrect name"),
])
def test_a_wheel_grammar_with_a_bad_language_raises(capsule_name, abi, message):
    child = run_child(PRELUDE + f"""
        import ctypes, types
        buf = ctypes.create_string_buffer(4096)
        ctypes.c_uint32.from_buffer(buf).value = {abi}
        new = ctypes.pythonapi.PyCapsule_New
        new.restype = ctypes.py_object
        new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        fake = types.ModuleType("tree_sitter_html")
        fake.language = lambda: new(ctypes.addressof(buf), {capsule_name!r}, None)
        sys.modules["tree_sitter_html"] = fake
        try:
            ct._syntax_tree("html", "<p>")
        except RuntimeError as e:
            print(e)
    """.replace("\n        ", "\n"))
    assert child.returncode == 0, child.stderr
    assert child.stdout.startswith("loading tree-sitter-html grammar: ")
    assert message in child.stdout


# Sources whose records share texts across files (kinds, visibilities, called
# names) and whose line numbers recur: a many-file parse converts each file
# while later ones are parsed, sharing those objects between files.
MANY_FILE_SOURCES = {
    "python": ("py", "import os\n\nclass A{i}(object):\n    X = {i}\n    def f(self, x=1):\n"
                     "        # TODO: file {i}\n        return os.path.join(x, helper())\n\n"
                     "def helper():\n    return [A{i}().f(k) for k in range({i})]\n"),
    "java": ("java", "package p;\nimport java.util.List;\npublic class A{i} extends B implements C {{\n"
                     "  public static final int N = {i};\n  private List<String> xs;\n"
                     "  public int f(int a) {{ if (a > 0) {{ return g(a - 1); }} return N; }}\n}}\n"),
    "go": ("go", "package p\n\nimport \"fmt\"\n\ntype T{i} struct {{ X int }}\n\n"
                 "func (t *T{i}) F(a int) int {{ fmt.Println(a); return a + {i} }}\n"),
}


@pytest.mark.parametrize("language", list(MANY_FILE_SOURCES))
def test_a_many_file_parse_equals_its_files_parsed_one_by_one(language, tmp_path):
    ext, template = MANY_FILE_SOURCES[language]
    paths = []
    for i in range(120):
        p = tmp_path / f"f{i:03d}.{ext}"
        if i % 17 == 5:
            p.write_bytes(b"\xff")  # a skip record between parsed files
        else:
            p.write_text(template.format(i=i))
        paths.append(str(p))
    child = run_child(PRELUDE + f"""
        import gc
        paths, root, language = {paths!r}, {str(tmp_path)!r}, {language!r}
        whole = ct._parse_files(language, paths, root)
        enabled_after = gc.isenabled()
        gc.disable()
        again = ct._parse_files(language, paths, root)
        disabled_after = not gc.isenabled()
        gc.enable()
        parts = {{name: [] for name in whole}}
        for p in paths:
            for name, records in ct._parse_files(language, [p], root).items():
                parts[name] += records
        print(whole == parts, again == parts, enabled_after, disabled_after, len(whole["functions"]))
    """.replace("\n        ", "\n"), OMBRIX_PARSER_THREADS="4")
    assert child.returncode == 0, child.stderr
    *flags, functions = child.stdout.split()
    assert flags == ["True"] * 4
    assert int(functions) > 100


# A method is recorded twice, among the functions and among its type's impl
# methods; the two records may share texts, never a container.
METHOD_SOURCES = [
    ("typescript", "ts", "/** Doc. */\nclass A {\n  @dec\n  f(a: number, b = 2): number { return g(a).h(b); }\n}\n"),
    ("javascript", "js", "class A {\n  static f(a, ...rest) { g(a); return this.h(rest); }\n}\n"),
    ("go", "go", "package p\n\ntype T struct{}\n\n// F doc.\nfunc (t *T) F(a int) int { return g(a) }\n"),
]


@pytest.mark.parametrize("language,ext,source", METHOD_SOURCES)
def test_an_impl_method_shares_no_container_with_its_function(language, ext, source, tmp_path):
    path = tmp_path / f"a.{ext}"
    path.write_text(source)
    got = ct._parse_files(language, [str(path)], str(tmp_path))
    fresh = ct._parse_files(language, [str(path)], str(tmp_path))
    methods = [m for impl in got["impls"] for m in impl["methods"]]
    assert methods and all(m in got["functions"] for m in methods)
    for m in methods:
        for value in m.values():
            if isinstance(value, list):
                for item in value:
                    if isinstance(item, dict):
                        item["name"] = "changed"
                value.append("changed")
            elif isinstance(value, dict):
                value["changed"] = True
    assert got["functions"] == fresh["functions"]


def test_parse_files_names_modules_below_module_root_as_a_build_does(tmp_path):
    # A src layout: the build's source root is src/pkg, and _parse_files with
    # that module_root must give the build's module names (the build
    # benchmark's reference parses the build's files this way), while paths
    # stay relative to the project root.
    (tmp_path / "pyproject.toml").write_text(
        '[build-system]\nrequires = ["flit_core"]\nbuild-backend = "flit_core.buildapi"\n'
        '[project]\nname = "Pkg"\nversion = "1"\n')
    pkg = tmp_path / "src" / "pkg"
    (pkg / "sub").mkdir(parents=True)
    for rel in ["__init__.py", "core.py", "sub/__init__.py", "sub/leaf.py"]:
        (pkg / rel).write_text("def f():\n    return 1\n")
    g = ct.build(str(tmp_path))
    built = sorted((r["p"], r["m"]) for r in g.cypher("MATCH (f:File) RETURN f.path AS p, f.module AS m").to_list())
    assert [m for _, m in built] == ["pkg", "pkg.core", "pkg.sub", "pkg.sub.leaf"]
    paths = [str(tmp_path / p) for p, _ in built]
    got = ct._parse_files("python", paths, str(tmp_path), module_root=str(pkg))
    assert sorted((f["path"], f["module"]) for f in got["files"]) == built
    plain = ct._parse_files("python", paths, str(tmp_path), module_root=None)
    assert plain == ct._parse_files("python", paths, str(tmp_path))
