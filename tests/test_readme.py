"""The README's Python blocks run as a reader pasting them would, and print
what the README shows.

Each `## ` section of the user part (everything before the developer guide)
runs in a fresh namespace in a fresh temporary folder; its blocks run in
order in that namespace. A block is an indented code block; one whose first
line is a shell command is left out. Comment lines right after a `print(...)`
statement are the lines that statement must print, written `# ` and the
line; other comments are comments.
"""

import ast
import contextlib
import io
import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
SHELL = re.compile(r"^(bash|python3?|pip|cd|export|\$) ")


def code_blocks(lines):
    """The indented blocks of a list of lines, as (first line number, text)."""
    blocks, current, start, in_fence = [], [], 0, False
    for number, line in enumerate(lines + [""], 1):
        if line.startswith("```"):
            in_fence = not in_fence
            continue
        if not in_fence and (line.startswith("    ") or (current and not line.strip())):
            if not current:
                start = number
            current.append(line[4:])
            continue
        if current:
            while current and not current[-1].strip():
                current.pop()
            blocks.append((start, "\n".join(current)))
            current = []
    return blocks


def sections():
    """The user part's sections with Python blocks: {title: [(line, code)]}."""
    text = README.read_text(encoding="utf-8")
    user_part = text.split("\n## Developer guide", 1)[0]
    found, title, body, offset = {}, None, [], 0
    for number, line in enumerate(user_part.splitlines() + ["## end"], 1):
        if line.startswith("## "):
            if title is not None:
                blocks = [(offset + first, code) for first, code in code_blocks(body)
                          if not SHELL.match(code.lstrip())]
                if blocks:
                    found[title] = blocks
            title, body, offset = line[3:].strip(), [], number
            continue
        body.append(line)
    return found


def expected_prints(code):
    """Each top-level print statement of a block with the lines the comments
    right after it show: [(statement, [expected line, ...])]."""
    tree = ast.parse(code)
    lines = code.splitlines()
    shown = []
    for stmt in tree.body:
        is_print = (isinstance(stmt, ast.Expr) and isinstance(stmt.value, ast.Call)
                    and isinstance(stmt.value.func, ast.Name) and stmt.value.func.id == "print")
        expect = []
        if is_print:
            for line in lines[stmt.end_lineno:]:
                stripped = line.strip()
                if not stripped.startswith("#"):
                    break
                expect.append(stripped[2:] if stripped.startswith("# ") else stripped[1:])
        shown.append((stmt, expect if is_print else None))
    return shown


SECTIONS = sections()


def test_the_readme_has_blocks_to_run():
    assert len(SECTIONS) >= 8, sorted(SECTIONS)


@pytest.mark.parametrize("title", sorted(SECTIONS))
def test_section_runs_and_prints_what_it_shows(title, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__readme__"}
    for first_line, code in SECTIONS[title]:
        for stmt, expect in expected_prints(code):
            where = f"README.md line {first_line + stmt.lineno - 1}"
            out = io.StringIO()
            module = ast.Module(body=[stmt], type_ignores=[])
            with contextlib.redirect_stdout(out):
                try:
                    exec(compile(module, where, "exec"), namespace)
                except Exception as exc:  # the failing line, not just the traceback
                    raise AssertionError(f"{where}: {type(exc).__name__}: {exc}") from exc
            if expect is not None and expect:
                printed = [line.rstrip() for line in out.getvalue().rstrip("\n").splitlines()]
                assert printed == expect, f"{where} prints {printed!r}, the README shows {expect!r}"


def test_a_changed_output_line_fails_the_check():
    # The check itself: a block whose shown output differs must not pass.
    shown = expected_prints("print(1 + 1)\n# 3\n")
    assert shown[0][1] == ["3"]
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(ast.Module(body=[shown[0][0]], type_ignores=[]), "x", "exec"), {})
    assert out.getvalue().splitlines() != shown[0][1]
