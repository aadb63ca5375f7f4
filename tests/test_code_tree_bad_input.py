"""Bad input for the Python and Rust parsers, each case in a child process so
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


CASES = [
    ("python", "sum.py", lambda: deep_python_sum(100_000).encode(), None),
    ("python", "brackets.py", lambda: deep_python_brackets(20_000).encode(), None),
    ("rust", "sum.rs", lambda: deep_rust_sum(100_000).encode(), None),
    ("rust", "brackets.rs", lambda: deep_rust_brackets(20_000).encode(), None),
    ("python", "binary.py", lambda: bytes(range(256)) * 16, "not_utf8"),
    ("rust", "latin1.rs", lambda: "fn caf\xe9() {}\n".encode("latin-1"), "not_utf8"),
    ("python", "nul.py", lambda: b"x = 1\n\0\ny = 2\n", "not_utf8"),
    ("rust", "nul.rs", lambda: b"fn f() {}\n\0", "not_utf8"),
    ("python", "huge.py", lambda: (b"x = 1\n" * (70 * 1024 * 1024 // 6 + 1)), "too_large"),
]


@pytest.mark.parametrize("language,name,make,reason", CASES, ids=[c[1] for c in CASES])
def test_bad_input_does_not_crash(tmp_path, language, name, make, reason):
    path = tmp_path / name
    path.write_bytes(make())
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
    assert int(functions) == (0 if reason else (2 if name == "sum.py" else 1))
