"""References to issues and pull requests in body texts."""

import pytest

T = pytest.importorskip("_ombrix_testing")


@pytest.mark.parametrize("text,default,expected", [
    ("fixed in #12 and #7, see octo/tools#3 and #12", "acme/app",
     [("acme/app", 7), ("acme/app", 12), ("octo/tools", 3)]),
    ("see https://github.com/owner/repo/pull/42#issuecomment-1", "a/b", [("owner/repo", 42)]),
    ("http://github.com/o/r/issues/9/x", "a/b", [("o/r", 9)]),
    ("https://github.com/owner/repo/commits/42", "a/b", []),
    ("https://gitlab.example/owner/repo/issues/42", "a/b", []),
    ("x#5 9#5 /#5", "a/b", []),
    ("#5", "a/b", [("a/b", 5)]),
    ("(#5) and #6.", "a/b", [("a/b", 5), ("a/b", 6)]),
    ("#5abc #6é", "a/b", []),                 # no word boundary after the digits
    ("owner/repo#5", "a/b", [("owner/repo", 5)]),
    ("#99999999999999999999 then #3", "a/b", [("a/b", 3)]),
    ("Owner/Repo#1 owner/repo#1", "a/b", [("Owner/Repo", 1), ("owner/repo", 1)]),
    ("#4", "", [("", 4)]),
    ("", "a/b", []),
    ("#\u0663 #8", "a/b", [("a/b", 8)]),         # other scripts' digits do not parse
    ("caf\u00e9 #2 ok", "a/b", [("a/b", 2)]),
    # Numbering starts at 1: a zero is no reference, in any of the forms.
    ("#0 #00 o/r#0 https://github.com/o/r/issues/0 #01", "a/b", [("a/b", 1)]),
])
def test_extract_issue_refs(text, default, expected):
    assert T.github_issue_refs(text, default) == expected
