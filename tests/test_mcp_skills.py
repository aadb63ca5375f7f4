"""Skill documents, the layered registry and the built-in skills."""

import json
import os
import pathlib

import pytest

from ombrix import _mcp_internal as mcp

BUILTIN = ["github_issues", "grep", "list_source", "read_source", "repo_management"]


def doc(name="a", description="b", extra="", body="Body", eol="\n"):
    lines = ["---", f"name: {name}", f"description: {description}"] + ([extra] if extra else []) + ["---"]
    return eol.join(lines) + eol + body


def registry(tmp_path, manifest="", project=None, include_bundled=True, name="w_mcp.yaml"):
    path = tmp_path / name
    path.write_text(manifest)
    if project is not None:
        d = tmp_path / (pathlib.Path(name).stem + ".skills")
        d.mkdir()
        for fname, text in project.items():
            (d / fname).write_text(text) if isinstance(text, str) else (d / fname).write_bytes(text)
    return mcp.SkillRegistry.from_manifest(path, include_bundled=include_bundled)


def by_name(reg):
    return {s.name: s for s in reg.skills()}


# The sections of each built-in body, in their order.
BUILTIN_SECTIONS = {
    "grep": ["Choosing a good pattern", "Scoping with `glob`", "Reading results", "Common Pitfalls",
             "When `grep` is the wrong tool", "Size limits"],
    "read_source": ["Path semantics", "Slicing", "In-file filtering with `grep`", "Output sizing",
                    "Common Pitfalls", "When `read_source` is the wrong tool", "Common patterns"],
    "list_source": ["When to reach for `list_source`", "Depth control", "Reading the tree output",
                    "Common Pitfalls", "When `list_source` is the wrong tool", "Common patterns"],
    "github_issues": ["Mode dispatch \u2014 decision tree", "Mode dispatch \u2014 what triggers what",
                      "FETCH compaction and `element_id` drill-down", "SEARCH efficiency", "Common Pitfalls",
                      "When `github_issues` is the wrong tool", "Common patterns", "Authorisation"],
    "repo_management": ["Workspace types: github vs. local", "SHA-gating and the post-activate hook",
                        "TTL cleanup", "Common patterns", "Common Pitfalls",
                        "When `repo_management` is the wrong tool"],
}


def test_builtin_skills(tmp_path):
    skills = registry(tmp_path, "skills: [true]\n").skills()
    assert [s.name for s in skills] == BUILTIN
    spec = json.loads(pathlib.Path(__file__).with_name("mcp_skill_descriptions.json").read_text())
    for s in skills:
        assert s.provenance == "bundled" and s.auto_inject_hint is True and s.applies_when is None
        assert s.description == spec[s.name].replace('\\"', '"')
        assert s.body.startswith(f"\n# `{s.name}` methodology\n\n## Overview\n")
        headings = [l[3:] for l in s.body.split("\n") if l.startswith("## ")]
        assert headings == ["Overview", "Quick Reference"] + BUILTIN_SECTIONS[s.name]
        assert [l for l in s.body.split("\n") if l.startswith("# ")] == [f"# `{s.name}` methodology"]
        # Full guidance, not an outline: every body is a few kilobytes.
        assert 3974 <= len(s.body.encode()) <= 6280, s.name
        pitfalls = s.body.split("## Common Pitfalls\n")[1].split("\n## ")[0]
        assert "\u274c" in pitfalls and "\u2705" in pitfalls
    assert by_name(registry(tmp_path, "skills: [true]\n"))["repo_management"].references_tools == \
        ["repo_management", "set_root_dir"]
    assert sum(len(s.body.encode()) for s in skills) < 65536


def test_builtins_need_the_true_entry_and_the_flag(tmp_path):
    assert registry(tmp_path, "skills: [true]\n", include_bundled=False).skills() == []
    assert [s.name for s in registry(tmp_path, "name: x\n", project={"one.md": doc("one")}).skills()] == ["one"]
    with pytest.raises(TypeError, match="include_bundled"):
        mcp.SkillRegistry.from_manifest(str(tmp_path / "w_mcp.yaml"), include_bundled=None)


def test_project_wins_and_the_collision_event(tmp_path):
    mcp._capture_events(True)
    try:
        reg = registry(tmp_path, "skills: [true]\n", project={"grep.md": doc("grep", "mine")})
    finally:
        events = mcp._capture_events(False)
    grep = by_name(reg)["grep"]
    assert (grep.provenance, grep.description, grep.body) == ("project", "mine", "Body")
    collision = [e for e in events if e["message"] == "skill resolved across multiple layers"]
    assert collision[0]["fields"] == {"skill": "grep", "candidates": '["bundled", "project"]', "winner": "project"}
    assert collision[0]["target"] == "toolwerk::server::skills"


def test_one_name_twice_in_a_directory_the_later_file_name_wins(tmp_path):
    # Created in the opposite order to their names: a directory read in
    # creation or hash order would rarely end on the last name.
    project = {f"{c}.md": doc("x", f"from {c}") for c in "fedcba"} | {"m.md": doc("y")}
    mcp._capture_events(True)
    try:
        reg = registry(tmp_path, "name: w\n", project=project)
    finally:
        events = mcp._capture_events(False)
    assert [(s.name, s.description) for s in reg.skills()] == [("x", "from f"), ("y", "b")]
    [collision] = [e for e in events if e["message"] == "skill resolved across multiple layers"]
    assert collision["fields"] == {"skill": "x", "candidates": "[" + ", ".join(['"project"'] * 6) + "]",
                                   "winner": "project"}


def test_operator_paths_first_listed_wins(tmp_path):
    for d, desc in (("a", "from a"), ("b", "from b")):
        (tmp_path / d).mkdir()
        (tmp_path / d / "x.md").write_text(doc("x", desc))
    reg = registry(tmp_path, "skills: [a, b]\n")
    x = by_name(reg)["x"]
    assert (x.description, x.provenance) == ("from a", f"domain_pack:{tmp_path / 'a'}")


def test_home_expansion_and_missing_path(tmp_path, monkeypatch):
    (tmp_path / "home" / "pack").mkdir(parents=True)
    (tmp_path / "home" / "pack" / "h.md").write_text(doc("h"))
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    assert [s.name for s in registry(tmp_path, "skills: [~/pack]\n").skills()] == ["h"]
    with pytest.raises(ValueError) as info:
        registry(tmp_path, "skills: [nope, ~/pack]\n")
    assert str(info.value) == f"skill path nope (resolved to {tmp_path}/nope) does not exist or is not a directory"


def test_manifest_load_failure(tmp_path):
    with pytest.raises(ValueError) as info:
        registry(tmp_path, "bogus: 1\n")
    assert str(info.value).startswith(f"manifest load failed at {tmp_path}/w_mcp.yaml: unknown top-level keys:")


def pad(n):
    """A document of exactly n bytes."""
    text = doc("big")
    return text + "x" * (n - len(text))


@pytest.mark.parametrize("size, loads, soft_warning", [
    (4096, True, False), (4097, True, True), (16384, True, True), (16385, False, False),
])
def test_size_limits(tmp_path, size, loads, soft_warning):
    mcp._capture_events(True)
    try:
        reg = registry(tmp_path, "name: x\n", project={"big.md": pad(size)})
    finally:
        events = mcp._capture_events(False)
    assert ("big" in by_name(reg)) == loads
    messages = [e["message"] for e in events]
    assert ("skill exceeds the soft size limit; consider splitting" in messages) == soft_warning
    if not loads:
        skipped = [e for e in events if e["message"] == "failed to load skill; skipping"][0]
        assert skipped["fields"]["error"] == \
            f"skill at {tmp_path}/w_mcp.skills/big.md is 16385 bytes; exceeds the 16384 byte hard limit"


def test_total_size_warning(tmp_path):
    def total_event(total):
        files = {}
        left, i = total, 0
        while left > 0:
            n = min(left, 12000)
            files[f"s{i}.md"] = doc(f"s{i}", body="y" * n)
            left -= n
            i += 1
        sub = tmp_path / str(total)
        sub.mkdir()
        mcp._capture_events(True)
        try:
            registry(sub, "name: x\n", project=files)
        finally:
            events = mcp._capture_events(False)
        return [e for e in events if e["message"].startswith("total resolved skill body size")]

    assert total_event(65536) == []
    [warning] = total_event(65537)
    assert warning["level"] == "warning" and warning["fields"]["total_bytes"] == "65537"


def test_skipped_documents_leave_the_rest(tmp_path):
    reg = registry(tmp_path, "name: x\n", project={
        "ok.md": doc("ok"), "nofront.md": "just text", "upper.MD": doc("upper"), "notes.txt": doc("txt"),
        ".md": doc("dot"), "bad.md": b"\xff\xfe"})
    assert [s.name for s in reg.skills()] == ["ok"]


@pytest.mark.parametrize("text, expected", [
    (doc(), {"name": "a", "description": "b", "body": "Body", "hint": True, "tools": [], "when": None}),
    (doc(eol="\r\n", body="B\r\nC"), {"name": "a", "description": "b", "body": "B\r\nC"}),
    ("---\nname: a\ndescription: b\n---", {"body": ""}),
    (doc(extra="auto_inject_hint: false"), {"hint": False}),
    (doc(extra="references_tools: [grep, read_source]"), {"tools": ["grep", "read_source"]}),
    (doc(extra="applies_when: {tool_registered: grep, other: 1}"), {"when": {"tool_registered": "grep"}}),
    (doc(extra="applies_when: {graph_has_property: {node_type: T, prop_name: p}, graph_has_node_type: [A]}"),
     {"when": {"graph_has_node_type": ["A"], "graph_has_property": {"node_type": "T", "prop_name": "p"}}}),
    (doc(extra="applies_when: {}"), {"when": {}}),
    (doc(extra="pattern: ignored"), {"name": "a"}),
    (doc(name="'   '"), {"name": "   "}),
])
def test_document_fields(tmp_path, text, expected):
    s = by_name(registry(tmp_path, "name: x\n", project={"s.md": text})).popitem()[1]
    got = {"name": s.name, "description": s.description, "body": s.body, "hint": s.auto_inject_hint,
           "tools": s.references_tools, "when": s.applies_when}
    assert {k: got[k] for k in expected} == expected


@pytest.mark.parametrize("text, message", [
    ("--- \nname: a\n---\n", "is missing the `---` YAML frontmatter delimiter at the start of the file"),
    ("---\nname: a\n----\n", "is missing the `---` YAML frontmatter delimiter at the start of the file"),
    ("---", "is missing the `---` YAML frontmatter delimiter at the start of the file"),
    (doc(name="''"), "is missing required frontmatter field `name`"),
    ("---\nfoo: 1\n---\n", "is missing required frontmatter field `name`"),
    (doc(description="''"), "is missing required frontmatter field `description`"),
    (doc(extra="applies_when: {graph_has_property: {node_type: T}}"), "missing field `prop_name`"),
    (doc(extra="references_tools: grep"), "expected a sequence"),
    (doc(extra="name: again"), "duplicate field `name`"),
    ("---\n- 1\n---\n", "expected struct SkillFrontmatter"),
])
def test_bad_documents_are_skipped_with_their_error(tmp_path, text, message):
    mcp._capture_events(True)
    try:
        reg = registry(tmp_path, "name: x\n", project={"s.md": text})
    finally:
        events = mcp._capture_events(False)
    assert reg.skills() == []
    [event] = [e for e in events if e["message"] == "failed to load skill; skipping"]
    assert message in event["fields"]["error"] and event["fields"]["path"].endswith("s.md")


def test_skills_are_fresh_copies(tmp_path):
    reg = registry(tmp_path, "skills: [true]\n")
    one, two = reg.skills(), reg.skills()
    assert one is not two and one[0] is not two[0] and one[0].body == two[0].body
    with pytest.raises(TypeError):
        mcp.Skill()
