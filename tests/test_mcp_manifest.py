"""Manifest.load: strict validation, exact messages and the stable JSON view."""

import os

import pytest

from ombrix import _mcp_internal as mcp

ALLOWED = ('["name", "instructions", "overview_prefix", "source_root", "source_roots", "trust", "tools", '
           '"embedder", "builtins", "env_file", "workspace", "extensions", "skills"]')

FULL = """\
name: demo
instructions: "Use the tools."
overview_prefix: ''
source_roots: [src, " lib "]
trust: !!map {allow_python_tools: true, allow_embedder: !!bool true}
tools:
  - name: q1
    cypher: "  MATCH (n) RETURN n  "
    description: first
    parameters: {limit: 10, ratio: 0.5, big: 18446744073709551615, neg: -3, hex: 0x1f, when: yes}
    rename: ignored_here
  - name: py1
    python: tools.py
    function: run
  - bundled: grep
    hidden: ~
    rename: search
    description: ranked
embedder: {module: pkg.embed, class: Embedder, kwargs: {dim: 384}}
builtins: {save_graph: true, temp_cleanup: on_overview}
env_file: .env
workspace:
  kind: local
  root: /w
  watch: true
  applies_to: ["  ./repo-*  ", "", "x"]
extensions: {zeta: 1, alpha: {z: [1, 2.5, null, ~], a: "t"}}
skills: [true, ./skills]
"""


def write(tmp_path, text, name="m_mcp.yaml"):
    p = tmp_path / name
    p.write_text(text)
    return str(p)


def test_full_fixture(tmp_path):
    text = FULL.replace('["  ./repo-*  ", "", "x"]', '["  ./repo-*  ", "x"]')
    path = write(tmp_path, text)
    got = mcp.Manifest.load(path).as_dict()
    assert got == {
        "builtins": {"save_graph": True, "temp_cleanup": "on_overview"},
        "embedder": {"class": "Embedder", "kwargs": {"dim": 384}, "module": "pkg.embed"},
        "env_file": ".env",
        "extensions": {"alpha": {"a": "t", "z": [1, 2.5, None, None]}, "zeta": 1},
        "instructions": "Use the tools.",
        "name": "demo",
        "overview_prefix": "",
        "skills": [True, "./skills"],
        "source_roots": ["src", " lib "],
        "tools": [
            {"cypher": "  MATCH (n) RETURN n  ", "description": "first", "kind": "cypher", "name": "q1",
             "parameters": {"big": 2**64 - 1, "hex": 31, "limit": 10, "neg": -3, "ratio": 0.5, "when": "yes"}},
            {"description": None, "function": "run", "kind": "python", "name": "py1", "parameters": None,
             "python": "tools.py"},
            {"description": "ranked", "hidden": False, "kind": "bundled", "name": "grep", "rename": "search"},
        ],
        "trust": {"allow_embedder": True, "allow_python_tools": True, "allow_query_preprocessor": False},
        "workspace": {"applies_to": ["repo-*", "x"], "kind": "local", "root": "/w", "watch": True},
        "yaml_path": path,
    }

    def keys_ascend(v):
        if isinstance(v, dict):
            assert list(v) == sorted(v)
            for x in v.values():
                keys_ascend(x)
        elif isinstance(v, list):
            for x in v:
                keys_ascend(x)

    keys_ascend(got)
    assert type(got["tools"][0]["parameters"]["limit"]) is int
    assert type(got["tools"][0]["parameters"]["ratio"]) is float


@pytest.mark.parametrize("text", ["", "# only a comment\n", "null\n", "~\n"])
def test_empty_documents_give_the_defaults(tmp_path, monkeypatch, text):
    monkeypatch.chdir(tmp_path)
    write(tmp_path, text)
    m = mcp.Manifest.load("m_mcp.yaml")
    assert m.yaml_path == "m_mcp.yaml"
    assert m.as_dict() == {
        "builtins": {"save_graph": False, "temp_cleanup": "never"}, "embedder": None, "env_file": None,
        "extensions": {}, "instructions": None, "name": None, "overview_prefix": None, "skills": False,
        "source_roots": [], "tools": [],
        "trust": {"allow_embedder": False, "allow_python_tools": False, "allow_query_preprocessor": False},
        "workspace": None, "yaml_path": "m_mcp.yaml"}


@pytest.mark.parametrize("text, skills", [
    ("skills: true", [True]), ("skills: p", ["p"]), ("skills: []", []), ("skills: false", False),
    ("skills: ~", False),
])
def test_skills_rendering(tmp_path, text, skills):
    assert mcp.Manifest.load(write(tmp_path, text)).as_dict()["skills"] == skills


@pytest.mark.parametrize("text, applies", [
    ("workspace: {kind: local, root: /w}", None),
    ("workspace: {applies_to: ' ./one '}", "one"),
    ("workspace: {applies_to: [one]}", ["one"]),
])
def test_workspace_rendering(tmp_path, text, applies):
    ws = mcp.Manifest.load(write(tmp_path, text)).as_dict()["workspace"]
    assert ws["applies_to"] == applies and ws["watch"] is False


BAD = [
    ("- 1\n", "top-level must be a mapping"),
    ("42\n", "top-level must be a mapping"),
    ("zz: 1\naa: 2\nname: x\n", f'unknown top-level keys: ["aa", "zz"]. Allowed: {ALLOWED}'),
    ("1: x\n", f'unknown top-level keys: ["<non-string-key>"]. Allowed: {ALLOWED}'),
    ('"we\\"ird\\tkey": 1\n', f'unknown top-level keys: ["we\\"ird\\tkey"]. Allowed: {ALLOWED}'),
    ("name: x\nname: y\n", None),  # duplicate key: a YAML parse error
    ("a: 1\n---\nb: 2\n", None),
    ("source_root: ''\n", "source_root must be a non-empty string"),
    ("source_roots: []\n", "source_roots must be non-empty when set"),
    ("source_roots: [a, 3]\n", "source_roots must be a list of non-empty strings"),
    ("source_root: ~\nsource_roots: [a]\n", "specify either source_root (str) or source_roots (list), not both"),
    ("trust: [1]\n", "trust must be a mapping"),
    ("trust: {allow_embedder: ~}\n", "trust.allow_embedder must be a bool"),
    ("trust: {allow_all: true}\n",
     'unknown trust keys: ["allow_all"]. Allowed: ["allow_python_tools", "allow_embedder", "allow_query_preprocessor"]'),
    ("tools: {}\n", "tools must be a list"),
    ("tools: [1]\n", "tools[0] must be a mapping"),
    ("tools: [{name: a}]\n", 'tools[0] needs exactly one of: ["cypher", "python", "bundled"]'),
    ("tools: [{name: a, cypher: x, bundled: b}]\n",
     'tools[0] has multiple kinds set (["cypher", "bundled"]); pick exactly one'),
    ("tools: [{name: q, cypher: '   '}]\n", 'tools[0] ("q").cypher must be a non-empty string'),
    ("tools: [{name: 1q, cypher: x}]\n", "tools[0] needs a string `name:` matching ^[a-zA-Z_][a-zA-Z0-9_]*$"),
    ("tools: [{name: q, cypher: x, hidden: ~}]\n",
     'tools[0] ("q") `hidden:` is only valid on `bundled:` override entries'),
    ("tools: [{name: q, python: x.py}]\n",
     'tools[0] ("q") python tools need `function:` set to a valid Python identifier'),
    ("tools: [{bundled: grep, name: x}]\n",
     'tools[0] bundled override "grep" cannot set `name:` (only `description:`, `hidden:`, and `rename:` are '
     "permitted on overrides)"),
    ("tools: [{bundled: grep, rename: 'a b'}]\n",
     'tools[0] bundled override "grep".rename must be a valid identifier (^[a-zA-Z_][a-zA-Z0-9_]*$), got "a b"'),
    ("tools: [{bundled: grep}, {bundled: grep}]\n", 'duplicate tool name: "grep"'),
    ("tools: [{bundled: grep}, {name: grep, cypher: x}]\n", 'duplicate tool name: "grep"'),
    ("tools: [{bogus: 1, cypher: x}]\n",
     'unknown tool keys: ["bogus"]. Allowed: ["name", "description", "parameters", "cypher", "python", "function", '
     '"bundled", "hidden", "rename"]'),
    ("embedder: {class: E}\n", "embedder.module must be a non-empty string (path or dotted name)"),
    ("embedder: {module: m, class: 'not ok'}\n",
     "embedder.class must be a valid identifier matching ^[a-zA-Z_][a-zA-Z0-9_]*$"),
    ("builtins: {temp_cleanup: Never}\n", 'builtins.temp_cleanup must be one of ["never", "on_overview"], got "Never"'),
    ("builtins: {temp_cleanup: 1}\n", 'builtins.temp_cleanup must be one of ["never", "on_overview"]'),
    ("workspace: {kind: local}\n", "workspace.kind: local requires workspace.root to be set"),
    ("workspace: {watch: true}\n", "workspace.watch is only valid with workspace.kind: local"),
    ("workspace: {kind: GITHUB}\n", 'workspace.kind must be one of ["github", "local"], got "GITHUB"'),
    ("workspace: {applies_to: './'}\n",
     "workspace.applies_to: pattern must not be empty after stripping `./` prefix"),
    ("workspace: {applies_to: [a/b]}\n",
     'workspace.applies_to[0]: workspace.applies_to: pattern "a/b" must be a single path segment (no embedded `/`) '
     "\u2014 parent-walk discovery is bounded to one level"),
    ("workspace: {applies_to: '..'}\n", 'workspace.applies_to: pattern ".." must not contain `..`'),
    ("workspace: {applies_to: []}\n", "workspace.applies_to: list must contain at least one pattern"),
    ("workspace: {applies_to: [ok, '  ']}\n", "workspace.applies_to[1]: workspace.applies_to: pattern must not be empty"),
    ("skills: [true, false]\n",
     "skills[1]: `false` is not a valid entry in a `skills:` list (only `true` for bundled, or a path string)"),
    ("skills: 3\n", "skills must be `false`, `true`, a path string, or a list of (true | path string) entries"),
    ("skills: ''\n", "skills: path must be a non-empty string"),
    ("extensions: [1]\n", "extensions must be a mapping (downstream-binary-specific keys)"),
    ("name: !!str x\n", "name must be a string"),
    ("name: 3\n", "name must be a string"),
]


@pytest.mark.parametrize("text, message", BAD)
def test_bad_manifests(tmp_path, text, message):
    path = write(tmp_path, text)
    with pytest.raises(ValueError) as info:
        mcp.Manifest.load(path)
    if message is None:
        assert str(info.value).startswith(f"{path}: YAML parse error: ")
    else:
        assert str(info.value) == f"{path}: {message}"


def test_missing_file_and_argument_errors(tmp_path):
    missing = str(tmp_path / "none.yaml")
    with pytest.raises(ValueError) as info:
        mcp.Manifest.load(missing)
    assert str(info.value).startswith(f"{missing}: read error: ")
    with pytest.raises(TypeError, match="argument 'path'"):
        mcp.Manifest.load(None)
    with pytest.raises(TypeError):
        mcp.Manifest()


def test_alias_expansion_is_bounded(tmp_path):
    lines = ["a0: &a0 [x, x, x, x, x, x, x, x, x, x]"]
    for i in range(1, 9):
        lines.append(f"a{i}: &a{i} [" + ", ".join([f"*a{i - 1}"] * 10) + "]")
    path = write(tmp_path, "extensions:\n" + "\n".join("  " + l for l in lines) + "\n")
    with pytest.raises(ValueError) as info:
        mcp.Manifest.load(path)
    assert "YAML parse error: " in str(info.value) and "100000 nodes" in str(info.value)


def test_small_aliases_are_expanded(tmp_path):
    path = write(tmp_path, "extensions:\n  base: &b {k: 1}\n  copy: *b\n")
    assert mcp.Manifest.load(path).as_dict()["extensions"] == {"base": {"k": 1}, "copy": {"k": 1}}
