"""The Python parser against the interpreter's own `ast`, over the standard
library of the running interpreter (every .py outside site-packages)."""

import ast
import re
import io
import os
import sysconfig
import tokenize
import warnings

import pytest

import ombrix

ct = ombrix._ombrix_code_tree

STDLIB = os.path.realpath(sysconfig.get_paths()["stdlib"])
ROOT_NAME = os.path.basename(STDLIB)
WHITE = "".join(map(chr, [*range(9, 14), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028, 0x2029,
                          0x202F, 0x205F, 0x3000]))
GENERATED = {"stringprep.py", "test/test_stable_abi_ctypes.py"}


def stdlib_files():
    out = []
    for d, dirs, files in os.walk(STDLIB):
        dirs[:] = sorted(x for x in dirs if x != "site-packages")
        out += [os.path.join(d, f) for f in sorted(files) if f.endswith(".py")]
    return out


def module_name(rel):
    parts = rel[:-3].split("/")
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join([ROOT_NAME, *parts])


class Source(str):
    """A source text with its line offsets, for fast node slices (the
    library's get_source_segment splits the whole text on every call)."""

    def __new__(cls, text):
        self = super().__new__(cls, text)
        self.starts = [0]
        for line in text.splitlines(keepends=True):
            self.starts.append(self.starts[-1] + len(line))
        self.encoded = [line.encode() for line in text.splitlines(keepends=True)]
        return self

    def segment(self, node):
        if node is None:
            return None
        # Column offsets are UTF-8 byte offsets.
        a, b = node.lineno - 1, node.end_lineno - 1
        if a == b:
            return self.encoded[a][node.col_offset:node.end_col_offset].decode()
        parts = [self.encoded[a][node.col_offset:]] + self.encoded[a + 1:b] + [self.encoded[b][:node.end_col_offset]]
        return b"".join(parts).decode()


def unquote(text):
    for q in ('"""', "'''"):
        if len(text) >= 6 and text.startswith(q) and text.endswith(q):
            return text[3:-3].strip(WHITE)
    if len(text) >= 2 and text[0] in "\"'" and text[-1] == text[0]:
        return text[1:-1].strip(WHITE)
    return text


def docstring(node, src):
    if not node.body or not isinstance(node.body[0], ast.Expr):
        return None
    value = node.body[0].value
    if not (isinstance(value, ast.JoinedStr) or (isinstance(value, ast.Constant) and isinstance(value.value, (str, bytes)))):
        return None
    seg = src.segment(value)
    strings = [t for t in tokenize.generate_tokens(io.StringIO(seg).readline) if t.type == tokenize.STRING]
    return None if len(strings) != 1 else unquote(seg)


def callee(call, src):
    f = call.func
    # A callee in parentheses, `(x.f)()`, is no name the parser reads.
    if src.segment(call).startswith("(") and not src.segment(f).startswith("("):
        return None
    if isinstance(f, ast.Name):
        return src.segment(f)  # as written: ast folds `ｗｗｗ` to `www`
    if not isinstance(f, ast.Attribute):
        return None
    # The parser names `obj.f` only for a plain name before the dot; a
    # parenthesised one, `(num).f()`, gives `f` (ast drops the parentheses).
    if isinstance(f.value, ast.Name) and not src.segment(f).startswith("("):
        return f"{f.value.id}.{f.attr}"  # `self.f` included: it is not the bare `f`
    # A chain of plain names, `os.path.join`, is kept whole.
    parts, value = [f.attr], f.value
    while isinstance(value, ast.Attribute):
        parts.append(value.attr)
        value = value.value
    if isinstance(value, ast.Name) and re.fullmatch(r"[\w.\s*\\]+", src.segment(f)):
        return ".".join([value.id] + parts[::-1])
    # A method of an expression keeps a receiver: `super()`, else `()`.
    is_super = (isinstance(f.value, ast.Call) and isinstance(f.value.func, ast.Name) and f.value.func.id == "super"
                and src.segment(f.value.func) == "super")
    return ("super()." if is_super else "().") + f.attr


def calls(body, src):
    out, stack = [], list(body)
    while stack:
        n = stack.pop()
        # A nested function or lambda is no entity: its calls are the
        # enclosing function's. A decorated class keeps its own.
        if isinstance(n, ast.ClassDef) and n.decorator_list:
            continue
        if isinstance(n, ast.Call) and (c := callee(n, src)) is not None:
            out.append((c, n.lineno))
        stack.extend(ast.iter_child_nodes(n))
    return sorted(out)


def parameters(fn, src):
    a = fn.args
    seg = src.segment
    out = []
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + a.defaults
    for arg, d in zip(positional, defaults):
        out.append((arg.arg, "positional", seg(arg.annotation), seg(d)))
    if a.vararg:
        out.append((a.vararg.arg, "variadic", seg(a.vararg.annotation), None))
    for arg, d in zip(a.kwonlyargs, a.kw_defaults):
        out.append((arg.arg, "positional", seg(arg.annotation), seg(d)))
    if a.kwarg:
        out.append((a.kwarg.arg, "kw_variadic", seg(a.kwarg.annotation), None))
    return [p for p in out if p[0] not in ("self", "cls")]


ENUM_BASES = {"Enum", "IntEnum", "StrEnum", "Flag", "IntFlag", "auto"}


def is_enum_class(bases, aliases=None):
    """A base of the enum module's classes, bare or through `enum.`, or
    through a name an import binds to one (`from enum import Enum as _Enum`)."""
    def through(b):
        head, dot, rest = b.partition(".")
        return aliases[head] + dot + rest if aliases and head in aliases else None
    return any(b.removeprefix("enum.") in ENUM_BASES or
               ((t := through(b)) is not None and t.startswith("enum.") and t[5:] in ENUM_BASES)
               for b in bases if b)


def bind_imports(stmt, aliases):
    """Adds what a module-level statement's imports bind (also under an `if`
    or `try`) to `aliases`: local name -> the absolute name it stands for."""
    if isinstance(stmt, ast.Import):
        for a in stmt.names:
            top = a.name.split(".")[0]
            aliases[a.asname or top] = a.name if a.asname else top
    elif isinstance(stmt, ast.ImportFrom) and stmt.level == 0 and stmt.module:
        for a in stmt.names:
            aliases[a.asname or a.name] = f"{stmt.module}.{a.name}"
    elif isinstance(stmt, ast.If):
        for x in stmt.body + stmt.orelse:
            bind_imports(x, aliases)
    elif isinstance(stmt, ast.Try):
        for x in stmt.body + [y for h in stmt.handlers for y in h.body] + stmt.orelse + stmt.finalbody:
            bind_imports(x, aliases)


def base_texts(cls, src):
    out = []
    for b in cls.bases:
        if isinstance(b, (ast.Name, ast.Attribute)):
            out.append(src.segment(b))
        elif isinstance(b, ast.Subscript) and isinstance(b.value, (ast.Name, ast.Attribute)):
            out.append(src.segment(b.value))
    return out


def expected_records(tree, src, module):
    """qualified name -> list of expected records, from ast."""
    out = {}

    def add(qn, rec):
        out.setdefault(qn, []).append(rec)

    def function(fn, prefix):
        add(f"{prefix}.{fn.name}", ("function", fn.lineno, fn.end_lineno, {
            "decorators": [src.segment(d) for d in fn.decorator_list],
            "parameters": parameters(fn, src), "calls": calls(fn.body, src),
            "is_async": isinstance(fn, ast.AsyncFunctionDef), "docstring": docstring(fn, src)}))

    def klass(cls, prefix):
        qn = f"{prefix}.{cls.name}"
        bases = base_texts(cls, src)
        kind = "enum" if is_enum_class(bases, aliases) else "protocol" if "Protocol" in bases else "class"
        fields = {"docstring": docstring(cls, src)}
        if kind == "class":
            fields |= {"bases": bases, "decorators": [src.segment(d) for d in cls.decorator_list]}
        add(qn, (kind, cls.lineno, cls.end_lineno, fields))
        # An enum's methods and nested classes are recorded as a class's.
        body(cls.body, qn)

    # The bindings of the module's imports so far, as the classes are read.
    aliases = {}

    def body(stmts, prefix):
        for s in stmts:
            if isinstance(s, (ast.FunctionDef, ast.AsyncFunctionDef)):
                function(s, prefix)
            elif isinstance(s, ast.ClassDef):
                klass(s, prefix)
            elif prefix == module:
                bind_imports(s, aliases)

    body(tree.body, module)
    return out


def parsed_records(result):
    out = {}
    for f in result["functions"]:
        out.setdefault(f["qualified_name"], []).append(("function", f["line_number"], f["end_line"], {
            "decorators": f["decorators"],
            "parameters": [(p["name"], p["kind"], p["type_annotation"], p["default"]) for p in f["parameters"]],
            "calls": sorted(tuple(c) for c in f["calls"]), "is_async": f["is_async"], "docstring": f["docstring"]},
            f["file_path"]))
    for kind, records in (("class", result["types"]), ("enum", result["enums"]), ("protocol", result["traits"])):
        for r in records:
            fields = {"docstring": r["docstring"]}
            if kind == "class":
                fields |= {"bases": r["bases"], "decorators": r["metadata"]["decorators"]}
            out.setdefault(r["qualified_name"], []).append((kind, r["line_number"], r["end_line"], fields,
                                                            r["file_path"]))
    return out


def only_blank_or_comment(lines, first, last):
    return all(not l.strip() or l.strip().startswith("#") for l in lines[first - 1:last])


@pytest.fixture(scope="module")
def stdlib_parse():
    paths = stdlib_files()
    return paths, ct._parse_files("python", paths, STDLIB)


def test_files_come_back_in_the_order_given(stdlib_parse):
    paths, result = stdlib_parse
    assert [f["path"] for f in result["files"]] == [os.path.relpath(p, STDLIB) for p in paths]
    assert len(paths) > 1000


def test_generated_modules_yield_only_their_file_record(stdlib_parse):
    paths, result = stdlib_parse
    reasons = {f["path"]: f["skip_reason"] for f in result["files"]}
    present = GENERATED & set(reasons)
    assert present and all(reasons[p] == "generated" for p in present)
    touched = {r["file_path"] for key in ("functions", "types", "enums", "traits", "constants", "fields")
               for r in result[key]}
    assert not present & touched


def test_records_agree_with_ast(stdlib_parse):
    paths, result = stdlib_parse
    parsed = parsed_records(result)
    reasons = {f["path"]: f["skip_reason"] for f in result["files"]}
    total = agree = 0
    misses = []
    for path in paths:
        rel = os.path.relpath(path, STDLIB)
        raw = open(path, "rb").read()
        try:
            src = raw.decode("utf-8")
            if "\0" in src:
                raise UnicodeDecodeError("utf-8", raw, 0, 1, "nul")
        except UnicodeDecodeError:
            assert reasons[rel] == "not_utf8", rel
            continue
        if reasons[rel] is not None:
            assert reasons[rel] == "generated" and rel in GENERATED, (rel, reasons[rel])
            continue
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # invalid escapes of old test modules
                tree = ast.parse(src)
            src = Source(src)
        except (SyntaxError, ValueError):
            continue
        lines = src.splitlines()
        for qn, wanted in expected_records(tree, src, module_name(rel)).items():
            got = [g for g in parsed.get(qn, []) if g[4] == rel]
            for i, w in enumerate(wanted):
                total += 1
                g = got[i] if i < len(got) else None
                ok = (g is not None and g[0] == w[0] and g[1] == w[1] and g[3] == w[3] and g[2] >= w[2]
                      and only_blank_or_comment(lines, w[2] + 1, g[2]))
                if ok:
                    agree += 1
                else:
                    misses.append((rel, qn, w, g))
    assert total > 50_000
    # The grammar fails on a few constructs (test/test_compile.py holds one,
    # a dedent inside brackets, and its recovery wraps the whole module in
    # one error node); the parser then loses the records of the definition
    # that holds the failure, no more. Every miss is in a file the grammar
    # reports errors in, and they are under 0.1% of all records.
    with_errors = set()
    for rel in sorted({m[0] for m in misses}):
        tree_text = ct._syntax_tree("python", open(os.path.join(STDLIB, rel), encoding="utf-8").read())
        if "ERROR" in tree_text or "MISSING" in tree_text:
            with_errors.add(rel)
    clean_misses = [m for m in misses if m[0] not in with_errors]
    assert clean_misses == [], (total, agree, clean_misses[:5])
    assert len(misses) <= 0.001 * total, (len(misses), sorted(with_errors))
