"""Collapsing code blocks and details sections, and cutting bodies and comments."""

import json

import pytest

T = pytest.importorskip("_ombrix_testing")
D = "\u2014"
CUT = "\u2026[truncated]"


def run(op, value, limit=0, elements=None):
    result, els = json.loads(T.github_compact(op, json.dumps(value), limit, json.dumps(elements)))
    return [result, els]


def code(n, fence="```python", close=True):
    body = ["line %d" % i for i in range(1, n + 1)]
    return "\n".join([fence] + body + (["```"] if close else [])), body


def test_code_block_of_20_lines_stays():
    text, _ = code(20)
    assert run("collapse", text, elements={"_n": 0}) == [text, {"_n": 0}]


def test_code_block_of_21_lines_collapses():
    text, body = code(21)
    out, els = run("collapse", "intro\n" + text + "\nafter", elements={"_n": 0})
    assert out.split("\n") == (["intro", "```python [id:cb_1, 21 lines]"] + body[:5] + ["  ... (11 lines hidden)"]
                               + body[-5:] + ["```", "after"])
    assert els == {"_n": 1, "cb_1": {"type": "code_block", "language": "python", "total_lines": 21,
                                     "content": "\n".join(body)}}
    # Without an elements object the fence line stays as written.
    out, _ = run("collapse", text)
    assert out.split("\n")[0] == "```python"


def test_unclosed_and_indented_fences():
    text, body = code(30, fence="   ````", close=False)
    out, els = run("collapse", text, elements={"_n": 4})
    assert out.split("\n") == ["   ```` [id:cb_5, 30 lines]"] + body[:5] + ["  ... (20 lines hidden)"] + body[-5:]
    assert els["cb_5"]["language"] == ""
    out, els = run("collapse", code(21, fence="```python3")[0], elements={"_n": "x"})
    assert els["cb_1"]["language"] == "python3"


@pytest.mark.parametrize("inner,expected_summary", [
    (["<summary>Logs</summary>"], "Logs"),
    (["<summary><b>Trace</b> here</summary>"], "<b>Trace</b> here"),
    (["<summary></summary>"], "collapsed section"),
])
def test_details_sections(inner, expected_summary):
    lines = inner + ["a", "b", "c", "d"]
    text = "\n".join(["top", "<DETAILS open>"] + lines + ["</details> trailing", "end"])
    out, els = run("collapse", text, elements={"_n": 0})
    hidden = len(lines)
    assert out == "top\n[%s %s %d lines hidden, id:details_1]\nend" % (expected_summary, D, hidden)
    assert els["details_1"] == {"type": "details", "summary": expected_summary, "total_lines": hidden,
                                "content": "\n".join(lines)}


def test_short_details_stay_and_inner_lines_are_walked():
    text = "<details>\na\nb\nc\n</details>"
    assert run("collapse", text, elements={"_n": 0})[0] == text
    assert run("collapse", "<details>\n" + "\n".join(["x"] * 5))[0] == "[collapsed section %s 5 lines hidden]" % D


def test_shorten_text():
    text, _ = code(30)
    out, els = run("shorten", text, len(text) - 1, {"_n": 0})
    assert out[1] is False and "[id:cb_1" in out[0]   # fits once collapsed: not marked
    assert run("shorten", "aé" * 10, 4) == [["aé" + "a" + CUT, True], None]  # cut before the split é
    assert run("shorten", "", 0) == [["", False], None]


def test_truncate_body():
    body = "x" * 15001
    item, _ = run("body", {"body": body}, 15000)
    assert item == {"body": "x" * 15000 + CUT, "_body_truncated": True}
    text, _ = code(3000)
    item, els = run("body", {"body": text}, 15000, {"_n": 0})
    assert "_body_truncated" not in item and "cb_1" in els


def test_compact_comment_once():
    comment = {"author": "ann", "body": ("é" * 100 + "\n") * 3}
    full = comment["body"]
    c, els = run("comment", comment, 500, {"_n": 0})
    assert c["_truncated"] is True and c["_element_id"] == "comment_1"
    assert c["body"].endswith(CUT) and len(c["body"][:-len(CUT)].encode()) <= 500
    assert els["comment_1"] == {"type": "comment", "author": "ann", "total_lines": 4, "content": full}
    again, els2 = run("comment", c, 200, els)
    assert again == c and els2 == els


def test_compact_comment_skips_ids_taken_by_position():
    # A digest filed comment_2 by position; the counter's 2 is passed over.
    els0 = {"_n": 1, "comment_2": {"type": "comment", "content": {"_index": 2}}}
    c, els = run("comment", {"author": 5, "body": "y" * 50}, 10, els0)
    assert c["_element_id"] == "comment_3"
    assert els["comment_2"] == els0["comment_2"] and els["comment_3"]["author"] == ""


def test_maintainer_and_other_comments():
    comments = [{"author_association": a, "body": "z" * 30} for a in ("OWNER", "owner", "MEMBER", "NONE")]
    comments += [{"body": "z" * 30}, "not an object"]
    item, _ = run("maintainers", {"comments": comments}, 10)
    assert [isinstance(c, dict) and c.get("_truncated", False) for c in item["comments"]] == [
        True, False, True, False, False, False]
    item, _ = run("others", {"comments": comments}, 10)
    assert [isinstance(c, dict) and c.get("_truncated", False) for c in item["comments"]] == [
        False, True, False, True, True, False]
