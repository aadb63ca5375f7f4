"""The element cache and drill-down: cached summaries, overflow of long
results, `lines` ranges and `grep` over text and structured elements."""

import json

import pytest

T = pytest.importorskip("_ombrix_testing")

FOOTER = ("\n\n... [{} chars, {} lines \u2014 truncated]\n"
          "Use element_id='overflow' with lines='N-M' or grep='pattern' to explore the full result.")


def session(calls, fetched="{}", elements=None):
    """The answers of `calls` on one cache whose fetches answer `fetched`
    with `elements`, and the number of fetches made."""
    out = json.loads(T.github_cache_session(fetched, None if elements is None else json.dumps(elements),
                                            json.dumps(calls)))
    return out["answers"], out["fetches"]


def drill(element, **call):
    """One drill-down into `element` cached as cb_1."""
    (_, answer), _ = session([{}, dict(call, element_id="cb_1")], elements={"_n": 1, "cb_1": element})
    try:
        return json.loads(answer)
    except ValueError:
        return answer


FIFTEEN = "\n".join(f"line {i}" for i in range(1, 16))
BLOCK = {"type": "code_block", "language": "py", "total_lines": 15, "content": FIFTEEN}


@pytest.mark.parametrize("lines,content,shown", [
    ("10-20", "\n".join(f"line {i}" for i in range(10, 16)), "10-15"),
    ("0-5", "\n".join(f"line {i}" for i in range(1, 6)), "0-5"),
    ("5-99999999999999999999999", "\n".join(f"line {i}" for i in range(5, 16)), "5-15"),
    ("3-3", "line 3", "3-3"),
    # A range that starts past its clamped end shows nothing.
    ("50-40", "", "50-15"),
    ("12-11", "", "12-11"),
])
def test_lines_ranges(lines, content, shown):
    assert drill(BLOCK, lines=lines) == {"type": "code_block", "language": "py", "total_lines": 15,
                                         "content": content, "lines_shown": shown}


@pytest.mark.parametrize("lines", ["abc", "5", "5-", "-5", "1-2-3", " 1-2"])
def test_invalid_lines(lines):
    assert drill(BLOCK, lines=lines) == f"Invalid lines format: '{lines}'. Use 'start-end', e.g. '40-60'."


def test_grep_groups_and_precedence():
    lines = "\n".join("hit" if i in (10, 17) else f"l{i}" for i in range(1, 31))
    out = drill({"type": "code_block", "content": lines}, grep="^hit$", lines="1-2")
    assert out == {"type": "code_block", "grep": "^hit$", "matches": [
        {"lines": [10, 17], "context_start": 7, "context_end": 20,
         "content": "\n".join(lines.split("\n")[6:20])}]}
    out = drill({"type": "code_block", "content": "a\nhit\nhit\nb\nhit"}, grep="hit", context=0)
    assert [(m["lines"], m["context_start"], m["context_end"]) for m in out["matches"]] == [
        ([2, 3], 2, 3), ([5], 5, 5)]
    assert drill({"type": "code_block", "content": "x"}, grep="hit", context=2**64 - 1)["matches"] == []
    assert drill(BLOCK, grep="(").startswith("Invalid grep pattern: ")


def test_empty_element():
    assert drill({"type": "details", "content": ""}, lines="1-1") == {"type": "details", "content": "",
                                                                       "lines_shown": "1-1"}
    assert drill({"type": "details"}, grep="x") == {"type": "details", "grep": "x", "matches": []}


MIDDLE = {"type": "comment_segment", "label": "middle", "comment_count": 3, "content": [
    {"author": "a", "author_association": "OWNER", "created_at": "t5", "body": "fine\nsee \u0007crash\u0085 here",
     "_index": 5},
    {"author": "b", "body": "x" * 100, "_index": 6},
    {"author": "c", "created_at": "t7", "body": "another crash", "_index": 7},
]}


def test_comment_segment_summary_lines_and_grep():
    (_, summary, page, found), _ = session(
        [{}, {"element_id": "comments_middle"}, {"element_id": "comments_middle", "lines": "2-20"},
         {"element_id": "comments_middle", "grep": "crash", "context": 0}],
        elements={"comments_middle": MIDDLE})
    assert json.loads(summary) == {
        "element_id": "comments_middle", "type": "comment_segment", "total_comments": 3,
        "hint": "Use lines='1-20' to paginate, or grep='pattern' to search.",
        "comments": [
            {"_index": 5, "author": "a", "created_at": "t5", "author_association": "OWNER",
             "snippet": "fine\nsee crash here".replace("\n", "")},
            {"_index": 6, "author": "b", "created_at": None, "author_association": None, "snippet": "x" * 80},
            {"_index": 7, "author": "c", "created_at": "t7", "author_association": None, "snippet": "another crash"}]}
    page = json.loads(page)
    assert page["content"] == MIDDLE["content"][1:] and page["items_shown"] == "2-3" and page["total_items"] == 3
    found = json.loads(found)
    assert found["element_id"] == "comments_middle" and found["type"] == "comment_segment"
    assert [(m["field"], m["lines"], m["comment_index"], m["element_id"], m["author"]) for m in found["matches"]] == [
        ("[0].body", [2], 5, "comment_5", "a"), ("[2].body", [1], 7, "comment_7", "c")]
    assert found["matches"][0]["author_association"] == "OWNER" and found["matches"][0]["created_at"] == "t5"
    assert "author_association" not in found["matches"][1]


def test_not_found_and_cached_summary():
    elements = {"_n": 3, "cb_10": {"type": "code_block", "content": "x"}, "cb_2": {"type": "code_block"},
                "comments_middle": MIDDLE}
    answers, fetches = session([
        {"element_id": "cb_1", "repo": "bad name!"},
        {},
        {"lines": "1-2"},
        {"element_id": "nope"},
        {"number": 2, "element_id": "cb_2"},
        {"refresh": True},
        {"repo": "../x"},
    ], fetched="full text", elements=elements)
    assert answers[0] == "Element 'cb_1' not found for bad name!#1.\nNo cached elements. Call fetch_issue first."
    assert answers[1] == "full text"
    assert answers[2] == ("Cached o/r#1 \u2014 3 elements available: cb_10, cb_2, comments_middle\n"
                          "Use element_id='...' to drill down, or refresh=True to re-fetch.")
    assert answers[3] == "Element 'nope' not found for o/r#1.\nAvailable: cb_10, cb_2, comments_middle"
    assert answers[4].endswith("No cached elements. Call fetch_issue first.")
    assert answers[5] == "full text"
    assert answers[6].startswith("Invalid repo name.")
    assert fetches == 2


@pytest.mark.parametrize("size", [100000, 100001])
def test_overflow(size):
    text = ("a" * 99 + "\n") * (size // 100) + "b" * (size % 100)
    assert len(text.encode()) == size
    answers, fetches = session([{}, {}, {"element_id": "overflow", "lines": "1000-1001"},
                                {"element_id": "overflow", "grep": "^b", "context": 0}], fetched=text)
    if size == 100000:
        assert answers[0] == text and fetches == 2  # nothing cached: fetched again
        return
    lines = text.count("\n") + 1
    preview = text[:40000]
    preview = preview[:preview.rfind("\n")]
    assert answers[0] == preview + FOOTER.format(size, lines)
    assert answers[1].startswith("Cached o/r#1 \u2014 1 elements available: overflow\n") and fetches == 1
    page = json.loads(answers[2])
    assert page == {"type": "overflow", "total_chars": size, "total_lines": lines, "content": "a" * 99 + "\nb",
                    "lines_shown": "1000-1001"}
    assert json.loads(answers[3])["matches"] == [{"lines": [lines], "context_start": lines, "context_end": lines,
                                                  "content": "b"}]


def test_overflow_preview_without_line_feed_stops_at_a_character():
    text = "\u00e9" * 60000  # 120000 bytes, byte 40000 inside no character: 20000 characters fit
    (answer,), _ = session([{}], fetched=text)
    assert answer == "\u00e9" * 20000 + FOOTER.format(120000, 1)
    text = "x" + "\u00e9" * 60000  # byte 40000 falls inside a character
    (answer,), _ = session([{}], fetched=text)
    assert answer == "x" + "\u00e9" * 19999 + FOOTER.format(120001, 1)


def test_refresh_replaces_elements_and_overflow():
    long = "x\n" * 60000
    answers, fetches = session([{}, {"refresh": True}, {"element_id": "overflow"}], fetched=long,
                               elements={"_n": 1, "cb_1": BLOCK})
    assert answers[0].endswith(FOOTER.format(120000, 60001))
    assert json.loads(answers[2])["total_lines"] == 60001 and fetches == 2
