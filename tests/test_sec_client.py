"""The EDGAR client against a local server: the user agent, gzip, redirects
and the atomic file writes (the retry timings are in
test_sec_client_retries.py, the request rate in test_sec_rate.py)."""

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


@pytest.mark.parametrize("limit, answer, stored", [
    ("100", "x" * 100, True),                                       # exactly the limit
    ("100", "x" * 101, False),
    ("1000", {"status": 200, "body": "y" * 5000, "gzip": True}, False),  # the decoded size counts
])
def test_download_limit_of_company_json(edgar, tmp_path, monkeypatch, limit, answer, stored):
    monkeypatch.setenv("OMBRIX_SEC_MAX_DOWNLOAD_BYTES", limit)
    edgar.route(FACTS.format(8), answer)
    (tmp_path / "raw" / "financials").mkdir(parents=True)
    facts_file(tmp_path, 8).write_text("old")
    got = sec.fetch_company_facts_batch(str(tmp_path), user_agent=UA, ciks=[8], force_refetch=True)
    assert got == ((1, 0) if stored else (0, 1))
    assert facts_file(tmp_path, 8).read_text() == ("x" * 100 if stored else "old")
    assert files_under(tmp_path / "raw" / "financials") == ["companyfacts_CIK0000000008.json"]
    assert len(edgar.requests()) == 1  # a refused body is not asked for again


def test_download_limit_of_the_bulk_archive_and_bad_settings(edgar, tmp_path, monkeypatch):
    zip_path = "/Archives/edgar/daily-index/bulkdata/submissions.zip"
    edgar.route(zip_path, "z" * 2048)
    monkeypatch.setenv("OMBRIX_SEC_MAX_DOWNLOAD_BYTES", "2047")
    with pytest.raises(RuntimeError, match=r"^http error: the response from .*submissions\.zip is larger than "
                                           r"the download limit of 2047 bytes \(OMBRIX_SEC_MAX_DOWNLOAD_BYTES\)$"):
        sec.fetch_raw(str(tmp_path), user_agent=UA, years=0, current_year=2024, current_quarter=1)
    assert files_under(tmp_path / "raw" / "submissions") == []
    for bad in ("0", "-5", "4GiB", "99999999999999999999"):
        monkeypatch.setenv("OMBRIX_SEC_MAX_DOWNLOAD_BYTES", bad)
        with pytest.raises(ValueError, match="^OMBRIX_SEC_MAX_DOWNLOAD_BYTES: expected a byte count greater than 0"):
            sec.fetch_company_facts_batch(str(tmp_path), user_agent=UA, ciks=[1])
    assert len(edgar.requests()) == 1
