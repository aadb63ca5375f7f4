"""Bad input for the code-tree parsers, each case in a child process so
that a crash (a stack overflow on a pool thread) shows as a failure."""

import os
import subprocess
import sys
import textwrap

import pytest


def deep_python_sum(n):
    terms = "\n".join(f"    + g(a{i % 7})" for i in range(n))
    return f"def f():\n    return (0\n{terms}\n    )\n\nclass A:\n    def __init__(self):\n        self.x = (0\n{terms}\n    )\n"


# Short lines first, so that the long ones pass the minified check (whose
# mean line length looks at the first 50 lines only).
PAD = "# pad\n" * 60
RUST_PAD = "// pad\n" * 60


def deep_python_brackets(n):
    return PAD + f"def f():\n    return {'(' * n}g(1){')' * n}\n"


def deep_rust_sum(n):
    terms = "\n".join(f"    + g(A{i % 7})" for i in range(n))
    return f"fn f() -> u32 {{\n    0\n{terms}\n}}\n"


def deep_rust_brackets(n):
    return (RUST_PAD + f"fn f() {{\n    m!({'(' * n}g(1){')' * n});\n    let x = {'(' * n}g(1){')' * n};\n"
            f"    if a {{ {'[' * n}1{']' * n} }}\n}}\n")


def deep_java_sum(n):
    terms = "\n".join(f"        + g(a{i % 7})" for i in range(n))
    return f"class A {{\n    int f() {{\n        return 0\n{terms};\n    }}\n}}\n"


def deep_c_sum(n):
    terms = "\n".join(f"    + g(a{i % 7})" for i in range(n))
    return f"int f(void) {{\n    return 0\n{terms};\n}}\n"


def deep_csharp_sum(n):
    terms = "\n".join(f"        + G(a{i % 7})" for i in range(n))
    return f"namespace N {{ class A {{\n    int F() {{\n        return 0\n{terms};\n    }}\n}} }}\n"


def deep_brackets(head, tail, n):
    return "// pad\n" * 60 + head + "(" * n + "g(1)" + ")" * n + tail


def nested(opening, innermost, n):
    return "".join(opening.format(i=i) for i in range(n)) + innermost + " }" * n + "\n"


# A file over the size limit is refused by its size alone, so a sparse one
# serves (an int below: the size to truncate an empty file to).
HUGE = 70 * 1024 * 1024

CASES = [
    ("python", "sum.py", lambda: deep_python_sum(100_000).encode(), None),
    ("python", "brackets.py", lambda: deep_python_brackets(20_000).encode(), None),
    ("rust", "sum.rs", lambda: deep_rust_sum(100_000).encode(), None),
    ("rust", "brackets.rs", lambda: deep_rust_brackets(20_000).encode(), None),
    ("python", "binary.py", lambda: bytes(range(256)) * 16, "not_utf8"),
    ("rust", "latin1.rs", lambda: "fn caf\xe9() {}\n".encode("latin-1"), "not_utf8"),
    ("python", "nul.py", lambda: b"x = 1\n\0\ny = 2\n", "binary"),
    ("rust", "nul.rs", lambda: b"fn f() {}\n\0", "binary"),
    ("python", "huge.py", lambda: (b"x = 1\n" * (70 * 1024 * 1024 // 6 + 1)), "too_large"),
    ("java", "Sum.java", lambda: deep_java_sum(100_000).encode(), None),
    ("java", "Brackets.java", lambda: deep_brackets("class A { int f() { return ", "; } }\n", 20_000).encode(), None),
    ("java", "Binary.java", lambda: bytes(range(256)) * 16, "not_utf8"),
    ("java", "Huge.java", lambda: HUGE, "too_large"),
    ("c", "sum.c", lambda: deep_c_sum(100_000).encode(), None),
    ("c", "brackets.c", lambda: deep_brackets("int f(void) { return ", "; }\n", 20_000).encode(), None),
    ("c", "binary.c", lambda: bytes(range(256)) * 16, "not_utf8"),
    ("c", "huge.h", lambda: HUGE, "too_large"),
    ("cpp", "sum.cpp", lambda: deep_c_sum(100_000).encode(), None),
    ("cpp", "brackets.cpp", lambda: deep_brackets("int f() { return ", "; }\n", 20_000).encode(), None),
    ("cpp", "nul.cpp", lambda: b"int f() {}\n\0", "binary"),
    ("cpp", "huge.hpp", lambda: HUGE, "too_large"),
    ("csharp", "Sum.cs", lambda: deep_csharp_sum(100_000).encode(), None),
    ("csharp", "Brackets.cs", lambda: deep_brackets("class A { int F() { return ", "; } }\n", 20_000).encode(),
     None),
    ("csharp", "Binary.cs", lambda: bytes(range(256)) * 16, "not_utf8"),
    ("csharp", "Huge.cs", lambda: HUGE, "too_large"),
    ("java", "Nested.java", lambda: nested("class C{i} {{ ", "void f() {}", 4_000).encode(), None),
    ("csharp", "Nested.cs", lambda: nested("class C{i} {{ ", "void F() {}", 4_000).encode(), None),
    ("csharp", "Namespaces.cs", lambda: nested("namespace N{i} {{ ", "class A { void F() {} }", 8_000).encode(),
     None),
    ("cpp", "namespaces.cpp", lambda: nested("namespace n{i} {{ ", "void f() {}", 4_000).encode(), None),
    ("cpp", "ifdefs.hpp", lambda: ("#ifdef A\n" * 5_000 + "void f() {}\n" + "#endif\n" * 5_000).encode(), None),
]


def deep_php_sum(n):
    terms = "\n".join(f"    + g($a{i % 7})" for i in range(n))
    return f"<?php\nfunction f() {{\n    return 0\n{terms};\n}}\n"


def deep_dart_sum(n):
    terms = "\n".join(f"    + g(a{i % 7})" for i in range(n))
    return f"int f() {{\n  return 0\n{terms};\n}}\n"


CASES += [
    ("php", "sum.php", lambda: deep_php_sum(100_000).encode(), None),
    ("php", "binary.php", lambda: bytes(range(256)) * 16, "not_utf8"),
    ("php", "huge.php", lambda: HUGE, "too_large"),
    ("php", "namespaces.php", lambda: ("<?php\n" + nested("namespace N{i} {{ ", "function f() {}", 8_000)).encode(),
     None),
    ("dart", "sum.dart", lambda: deep_dart_sum(100_000).encode(), None),
    ("dart", "nul.dart", lambda: b"void f() {}\n\0", "binary"),
    ("dart", "huge.dart", lambda: HUGE, "too_large"),
    ("swift", "Nested.swift", lambda: nested("class C{i} {{ ", "func f() {}", 4_000).encode(), None),
    ("swift", "binary.swift", lambda: bytes(range(256)) * 16, "not_utf8"),
    ("swift", "huge.swift", lambda: HUGE, "too_large"),
    # The grammar loses track of tags nested beyond a few thousand levels, so
    # the one script stands before the deep tree.
    ("html", "deep.html", lambda: ("<script>function f() {}</script>" + "<div>" * 20_000 + "<h1>x</h1>"
                                   + "</div>" * 20_000).encode(), None),
    ("html", "binary.html", lambda: bytes(range(256)) * 16, "not_utf8"),
    ("html", "huge.html", lambda: HUGE, "too_large"),
    ("css", "deep.css", lambda: ("@media print { " * 5_000 + ".a { --x: 1; }" + " }" * 5_000).encode(), None),
    ("css", "latin1.css", lambda: ".caf\xe9 {}\n".encode("latin-1"), "not_utf8"),
    ("css", "huge.css", lambda: HUGE, "too_large"),
]
FUNCTIONS = {"sum.py": 2, "deep.css": 0}


@pytest.mark.parametrize("language,name,make,reason", CASES, ids=[c[1] for c in CASES])
def test_bad_input_does_not_crash(tmp_path, language, name, make, reason):
    path = tmp_path / name
    content = make()
    if isinstance(content, int):
        with open(path, "wb") as f:
            f.truncate(content)
    else:
        path.write_bytes(content)
    code = textwrap.dedent(f"""
        import sys
        sys.path[:0] = {[p for p in sys.path if p]!r}
        import ombrix
        got = ombrix._ombrix_code_tree._parse_files({language!r}, [{str(path)!r}], {str(tmp_path)!r})
        info = got["files"][-1]
        print(repr(info["skip_reason"]), len(got["files"]), len(got["functions"]))
    """)
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                           env={**os.environ})
    assert child.returncode == 0, child.stderr[-2000:]
    got_reason, files, functions = child.stdout.split()
    assert (eval(got_reason), int(files)) == (reason, 1)
    assert int(functions) == (0 if reason else FUNCTIONS.get(name, 1))
