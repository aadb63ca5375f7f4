"""Budget compaction of item records: the size estimate, the tier
thresholds, the bot filter and thread digest, patches and review comments."""

import json

import pytest

T = pytest.importorskip("_ombrix_testing")


def compact(item, elements={"_n": 0}, budget=60000, limit=15000):
    ok, out, els = T.github_compact_issue(json.dumps(item), None if elements is None else json.dumps(elements),
                                          budget, limit)
    assert ok, out
    return json.loads(out), None if els is None else json.loads(els)


def op(name, value, elements={"_n": 0}):
    result, els = json.loads(T.github_compact(name, json.dumps(value), 0, json.dumps(elements)))
    return result, els


def estimate(value):
    return op("estimate", value, None)[0]


@pytest.mark.parametrize("value,size", [
    (None, 4), (True, 4), (False, 5), ("abc", 5), ("\u00e9", 4), ([], 2), ([1], 4), ({}, 2), ({"a": 1}, 8),
    ({"a": [None, "x"]}, 2 + 1 + 4 + (4 + 3 + 2 + 2)), (-12, 3), (1.5, 3),
])
def test_estimate(value, size):
    assert estimate(value) == size


def test_invalid_item_json():
    ok, text, els = T.github_compact_issue("{nope", None, 60000, 15000)
    assert not ok and text.startswith("Invalid JSON: ") and els is None


def code(n):
    return "```\n" + "\n".join(f"code line {i}" for i in range(n)) + "\n```"


def item_of_size(size):
    """An item estimated at `size` whose only comment holds a long code
    block, so that tier 1 alone brings it under the default target."""
    item = {"title": "", "comments": [{"author": "a", "body": code(400)}]}
    item["title"] = "t" * (size - estimate(item))
    assert estimate(item) == size
    return item


def test_tier_threshold():
    out, els = compact(item_of_size(54000))
    assert "_compaction" not in out and els == {"_n": 0}
    out, els = compact(item_of_size(54001))
    assert out["_compaction"] == "Budget compaction (tier 1). code blocks collapsed. Use element_id to drill down."
    assert out["comments"][0]["body"].startswith("``` [id:cb_1, 400 lines]")
    assert els["cb_1"]["total_lines"] == 400


def test_under_budget_item_still_gets_patch_ids():
    out, els = compact({"files": [{"filename": "f", "patch": "+a"}]})
    assert "_compaction" not in out
    assert out["files"][0]["patch_id"] == "patch_1" and els["patch_1"]["content"] == "+a"


def comment(i, author="user", association="NONE", body=None):
    return {"author": author, "author_association": association, "created_at": f"d{i}",
            "body": body if body is not None else f"comment {i}"}


def test_digest_of_sixty_comments_with_bots():
    comments = []
    for i in range(60):
        if i % 7 == 3 and len([c for c in comments if c["author"].endswith("[bot]")]) < 9:
            comments.append(comment(i, author="ci[bot]"))
        else:
            comments.append(comment(i))
    kept = [c for c in comments if not c["author"].endswith("[bot]")]
    assert len(kept) == 51
    # Three maintainer comments in the middle, one of them long.
    for pos, assoc in ((10, "MEMBER"), (20, "OWNER"), (30, "COLLABORATOR")):
        kept_pos = comments.index(kept[pos])
        comments[kept_pos]["author_association"] = assoc
    long_pos = comments.index(kept[20])
    comments[long_pos]["body"] = "\u00e9" * 151  # 302 bytes
    kept = [c for c in comments if not c["author"].endswith("[bot]")]
    out, els = compact({"comment_count": 75, "comments": comments})
    assert out["_bot_comments_hidden"] == 9
    assert out["_compaction"] == ("9 bot comments filtered; thread digest (75 total comments, 10 shown inline, "
                                  "3 maintainer highlights). Use element_id to drill down.")
    shown = out["comments"]
    assert shown[:5] == kept[:5] and shown[-5:] == kept[-5:]
    assert shown[5] == {"author": "[system]", "body": (
        f"--- 41 comments omitted (3 from maintainers). Date range: {kept[5]['created_at']} to "
        f"{kept[45]['created_at']}. Use element_id='comments_middle' with grep='pattern' to search. ---")}
    highlights = shown[6:9]
    assert [(h["_index"], h["_element_id"]) for h in highlights] == [(10, "comment_10"), (20, "comment_20"),
                                                                     (30, "comment_30")]
    assert highlights[1]["body"] == "\u00e9" * 150 + "\u2026"
    assert shown[9] == {"author": "[system]", "body": "--- end maintainer highlights, recent comments follow ---"}
    assert len(shown) == 5 + 1 + 3 + 1 + 5
    middle = els["comments_middle"]
    assert middle["type"] == "comment_segment" and middle["label"] == "middle" and middle["comment_count"] == 41
    assert [c["_index"] for c in middle["content"]] == list(range(5, 46))
    assert els["comment_20"] == {"type": "comment", "content": dict(kept[20], _index=20)}


def test_digest_edges():
    # 50 comments: no digest; 51 without maintainers: no highlights; a
    # middle comment without a date shows "?".
    out, _ = compact({"comments": [comment(i) for i in range(50)]})
    assert len(out["comments"]) == 50 and "_compaction" not in out
    comments = [comment(i) for i in range(51)]
    del comments[5]["created_at"]
    out, _ = compact({"comments": comments})
    assert len(out["comments"]) == 11
    assert "Date range: ? to d45." in out["comments"][5]["body"]
    # 16 maintainers in the middle: 15 highlights.
    comments = [comment(i, association="OWNER" if 5 <= i < 21 else "NONE") for i in range(60)]
    out, _ = compact({"comments": comments})
    assert "(16 from maintainers)" in out["comments"][5]["body"]
    assert out["_compaction"].endswith("15 maintainer highlights). Use element_id to drill down.")
    assert len(out["comments"]) == 5 + 1 + 15 + 1 + 5


def test_truncated_comment_never_takes_a_digest_id():
    # Six collapsed code blocks bring the counter to 6; the long head comment
    # would then be comment_7, the digest's id for position 7.
    body = "\n".join(code(25) for _ in range(6))
    comments = [comment(i) for i in range(55)]
    comments[0]["body"] = "x" * 16000
    out, els = compact({"body": body, "comments": comments})
    assert out["comments"][0]["_element_id"] == "comment_50"
    assert els["comment_50"]["content"] == "x" * 16000
    assert els["comment_7"]["content"]["_index"] == 7


def test_per_item_body_limit_and_tier_six():
    out, _ = compact({"body": "b" * 15000})
    assert out["body"] == "b" * 15000 and "_compaction" not in out
    big = {"body": "b" * 15001, "title": "t" * 45000}
    out, _ = compact(big)
    assert out["body"] == "b" * 5000 + "\u2026[truncated]" and out["_body_truncated"] is True
    assert out["_compaction"].startswith("Budget compaction (tier 6). body truncated (over per-item limit); "
                                         "code blocks collapsed; non-maintainer comments truncated; ")


def patch(n):
    return "\n".join(f"+line {i}" for i in range(1, n + 1))


def test_collapse_patches():
    files = {"files": [{"filename": "big", "additions": 81, "deletions": -2, "patch": patch(81)},
                       {"filename": "edge", "patch": patch(80)},
                       {"filename": "kept id", "patch": patch(90), "patch_id": "patch_9"}, "not a file"]}
    out, els = op("patches_80", files)
    big, edge, kept = out["files"][:3]
    assert "patch" not in big and big["patch_id"] == "patch_1"
    assert big["patch_preview"] == patch(20) + "\n\n... [61 more lines]"
    assert els["patch_1"] == {"type": "patch", "filename": "big", "additions": 81, "deletions": 0, "total_lines": 81,
                              "content": patch(81)}
    assert edge["patch"] == patch(80)
    assert kept["patch_id"] == "patch_9" and els["_n"] == 1


def test_remove_patches_keeps_every_text_as_element():
    files = {"files": [{"filename": "a", "patch": patch(3), "patch_preview": "old"}, {"filename": "b", "patch": ""},
                       {"filename": "c", "patch_preview": "p", "patch_id": "patch_7"}]}
    out, els = op("remove_patches", files)
    assert out["files"] == [{"filename": "a", "patch_id": "patch_1"}, {"filename": "b"},
                            {"filename": "c", "patch_id": "patch_7"}]
    assert els["patch_1"]["content"] == patch(3)


@pytest.mark.parametrize("body,preview", [
    ("a\nb\nc\nd\ne", "a\nb\nc..."),
    ("x" * 400, "x" * 300 + "..."),
    ("\u00e9" * 400, "\u00e9" * 300 + "..."),
    ("a\nb", "a\nb"),
])
def test_review_comment_previews(body, preview):
    item = {"reviews": [{"author": "rev", "inline_comments": [
        {"path": "f.py", "line": 3, "body": body, "replies": [{"body": "r"}] * 3}]}, {"inline_comments": []}]}
    out, els = op("review_3", item)
    assert out["reviews"][0]["inline_comments"] == [
        {"path": "f.py", "line": 3, "preview": preview, "replies": 3, "_element_id": "review_1"}]
    assert out["reviews"][1]["inline_comments"] == []
    assert els["review_1"] == {"type": "review_comment", "author": "rev", "path": "f.py", "line": 3,
                               "total_lines": body.count("\n") + 1, "content": body, "replies": [{"body": "r"}] * 3}


def test_aggressive_tier_keeps_review_elements():
    body = "\n".join("w" * 100 for _ in range(8))
    item = {"title": "t" * 70000,
            "reviews": [{"author": "rev", "inline_comments": [{"path": "f", "line": 1, "body": body, "replies": []}]}],
            "files": [{"filename": "f", "patch": patch(10)}]}
    out, els = compact(item)
    assert out["_compaction"].startswith("Budget compaction (tier 9). ")
    assert out["_compaction"].endswith("all patches removed (use patch_id to drill down); aggressive compaction "
                                       "applied. Use element_id to drill down.")
    (c,) = out["reviews"][0]["inline_comments"]
    # The tier-7 preview is shortened further; its element still holds the body.
    assert c == {"path": "f", "line": 1, "preview": "w" * 100 + "...", "replies": 0, "_element_id": "review_1"}
    assert els["review_1"]["content"] == body
    assert out["files"] == [{"filename": "f", "patch_id": "patch_2"}]
    assert els["patch_2"]["content"] == patch(10)


def test_without_elements_nothing_is_set_aside():
    out, els = compact({"body": "intro\n" + code(30), "files": [{"patch": "+a"}]}, elements=None)
    assert els is None
    assert out["body"].split("\n")[1] == "```"
    assert out["files"] == [{"patch": "+a"}]


def test_second_review_pass_shortens_previews_only():
    item = {"reviews": [{"author": "rev", "inline_comments": [
        {"path": "f", "line": 2, "body": "one\ntwo\nthree\nfour", "replies": [{"body": "r"}]}]}]}
    first, els = op("review_3", item)
    again, els2 = op("review_1", first, els)
    assert again["reviews"][0]["inline_comments"] == [
        {"path": "f", "line": 2, "preview": "one...", "replies": 1, "_element_id": "review_1"}]
    assert els2 == els  # no new element, the full text stays where it was
    # Without elements the preview is shortened all the same, never emptied.
    first, _ = op("review_3", item, None)
    again, _ = op("review_1", first, None)
    assert again["reviews"][0]["inline_comments"][0]["preview"] == "one..."
