"""The EDGAR client against a local server: the user agent, gzip, redirects,
the rate limit and the atomic file writes (the retry timings are in
test_sec_client_retries.py)."""

import gzip

import pytest

from sec_helpers import UA, edgar, files_under, sec  # noqa: F401  (edgar is a fixture)

FACTS = "/api/xbrl/companyfacts/CIK{:010}.json"


def facts_file(work, cik):
    return work / "raw" / "financials" / f"companyfacts_CIK{cik:010}.json"


def test_user_agent_is_trimmed_and_sent(edgar, tmp_path, capfd):
    edgar.route(FACTS.format(1), '{"facts": 1}')
    assert sec.fetch_company_facts_batch(str(tmp_path), user_agent=f"  \u00a0{UA}\t\n", ciks=[1]) == (1, 0)
    assert [r["ua"] for r in edgar.requests()] == [UA]
    assert "ombrix-sec" not in capfd.readouterr().err
    assert facts_file(tmp_path, 1).read_text() == '{"facts": 1}'


def test_user_agent_without_at_warns(edgar, tmp_path, capfd):
    edgar.route(FACTS.format(1), "{}")
    assert sec.fetch_company_facts_batch(str(tmp_path), user_agent="  Example Research ", ciks=[1]) == (1, 0)
    err = capfd.readouterr().err
    assert err.startswith("ombrix-sec: user_agent='Example Research' has no '@' \u2014 SEC may 403.")
    assert err.count("\n") == 1
    assert [r["ua"] for r in edgar.requests()] == ["Example Research"]


def test_blank_user_agent_sends_nothing(edgar, tmp_path):
    with pytest.raises(ValueError, match="missing or invalid User-Agent"):
        sec.fetch_company_facts_batch(str(tmp_path), user_agent=" ", ciks=[1])
    assert edgar.requests() == []


def test_not_found_is_one_request_without_a_line(edgar, tmp_path, capfd):
    assert sec.fetch_company_facts_batch(str(tmp_path), user_agent=UA, ciks=[7]) == (0, 1)
    assert edgar.paths() == [FACTS.format(7)]
    assert "ombrix-sec" not in capfd.readouterr().err
    assert not facts_file(tmp_path, 7).exists()


def test_gzip_body_is_stored_decoded(edgar, tmp_path):
    body = '{"cik": 2, "facts": "' + "x" * 5000 + '"}'
    edgar.route(FACTS.format(2), {"status": 200, "body": body, "gzip": True})
    assert sec.fetch_company_facts_batch(str(tmp_path), user_agent=UA, ciks=[2]) == (1, 0)
    assert "gzip" in edgar.requests()[0]["accept_encoding"]
    assert facts_file(tmp_path, 2).read_text() == body
    assert facts_file(tmp_path, 2).read_bytes() != gzip.compress(body.encode())


def test_redirect_is_followed(edgar, tmp_path):
    edgar.route(FACTS.format(3), {"status": 301, "location": "/moved.json"})
    edgar.route("/moved.json", '{"moved": true}')
    assert sec.fetch_company_facts_batch(str(tmp_path), user_agent=UA, ciks=[3]) == (1, 0)
    assert facts_file(tmp_path, 3).read_text() == '{"moved": true}'
    assert edgar.paths() == [FACTS.format(3), "/moved.json"]


def test_redirect_to_another_scheme_is_refused(edgar, tmp_path):
    edgar.route(FACTS.format(3), {"status": 302, "location": "file:///etc/passwd"})
    assert sec.fetch_company_facts_batch(str(tmp_path), user_agent=UA, ciks=[3]) == (0, 1)
    assert not facts_file(tmp_path, 3).exists()


def test_rate_limit(edgar, tmp_path):
    """30 requests: a burst of 10, then ten a second."""
    assert sec.fetch_company_facts_batch(str(tmp_path), user_agent=UA, ciks=list(range(30))) == (0, 30)
    times = [r["t"] for r in edgar.requests()]
    assert len(times) == 30
    assert times[-1] - times[0] >= 1.8
    assert max(sum(1 for u in times if t <= u < t + 1.0) for t in times) <= 21


def test_failed_refetch_keeps_the_old_file(edgar, tmp_path):
    edgar.route(FACTS.format(4), "old", {"status": 404})
    assert sec.fetch_company_facts_batch(str(tmp_path), user_agent=UA, ciks=[4]) == (1, 0)
    assert sec.fetch_company_facts_batch(str(tmp_path), user_agent=UA, ciks=[4], force_refetch=True) == (0, 1)
    assert facts_file(tmp_path, 4).read_text() == "old"
    assert files_under(tmp_path / "raw" / "financials") == ["companyfacts_CIK0000000004.json"]


def test_documents_sharing_a_stem_or_named_tmp(edgar, tmp_path):
    """Each document is written through its own temporary file."""
    folder = "/Archives/edgar/data/5/000000000524000001/"
    edgar.route(folder + "a.htm", "<html>a</html>")
    edgar.route(folder + "a.txt", "a as text")
    edgar.route(folder + "x.tmp", "x body")
    batch = [(5, "0000000005-24-000001", name) for name in ("a.htm", "a.txt", "x.tmp")]
    assert sec.fetch_filing_batch(str(tmp_path), user_agent=UA, batch=batch) == (3, 0)
    stored = tmp_path / "raw" / "filings" / "5" / "000000000524000001"
    assert files_under(stored) == ["a.htm", "a.txt", "x.tmp"]
    assert [(stored / n).read_text() for n in ("a.htm", "a.txt", "x.tmp")] == ["<html>a</html>", "a as text",
                                                                               "x body"]
