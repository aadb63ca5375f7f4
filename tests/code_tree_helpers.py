"""Parsing small sources with the code-tree parsers, for the parser tests."""

import ombrix

ct = ombrix._ombrix_code_tree


def parse_source(tmp_path, language, text, name=None, root="proj"):
    """Writes text to root/name under tmp_path and parses it; the result dict."""
    name = name or {"python": "mod.py", "rust": "lib.rs"}[language]
    base = tmp_path / root
    path = base / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return ct._parse_files(language, [str(path)], str(base))


def by_name(records, name):
    found = [r for r in records if r["name"] == name]
    assert len(found) == 1, (name, [r["name"] for r in records])
    return found[0]
