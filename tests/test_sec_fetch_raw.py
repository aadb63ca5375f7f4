"""fetch_raw: the quarterly indexes of the window, the bulk submissions
archive and the tickers file, against a local EDGAR stand-in."""

import os
import time

import pytest

from sec_helpers import UA, edgar, files_under, sec  # noqa: F401  (edgar is a fixture)

ZIP = "/Archives/edgar/daily-index/bulkdata/submissions.zip"
TICKERS = "/files/company_tickers.json"
QUARTERS_1995 = [(1993, 3), (1993, 4)] + [(y, q) for y in (1994, 1995) for q in (1, 2, 3, 4)]


def idx(year, quarter):
    return f"/Archives/edgar/full-index/{year}/QTR{quarter}/master.idx"


@pytest.fixture
def archive(edgar):
    for y, q in QUARTERS_1995:
        edgar.route(idx(y, q), f"index {y} {q}")
    edgar.route(ZIP, "PK zip")
    edgar.route(TICKERS, '{"0": {"ticker": "X"}}')
    return edgar


def fetch(work, **kw):
    args = {"user_agent": UA, "years": 5, "current_year": 1995, "current_quarter": 2} | kw
    return sec.fetch_raw(str(work), **args)


def test_window_and_result(archive, tmp_path):
    # 1995 Q4 is not published yet: it counts as cached.
    archive.route(idx(1995, 4), {"status": 404})
    r = fetch(tmp_path)
    assert list(r.items()) == [("master_idx_downloaded", 9), ("master_idx_cached", 1),
                               ("submissions_downloaded", True), ("company_tickers_downloaded", True)]
    assert archive.paths() == [idx(y, q) for y, q in QUARTERS_1995] + [ZIP, TICKERS]
    raw = tmp_path / "raw"
    assert (raw / "index" / "master.1993_QTR3.idx").read_text() == "index 1993 3"
    assert not (raw / "index" / "master.1995_QTR4.idx").exists()
    assert (raw / "submissions" / "submissions.zip").read_text() == "PK zip"
    assert (raw / "company_tickers.json").read_text() == '{"0": {"ticker": "X"}}'
    for d in ("index", "submissions", "insider", "form13f", "financials", "filings"):
        assert (raw / d).is_dir()
    assert (tmp_path / "processed").is_dir()
    assert not any(".tmp" in f for f in files_under(tmp_path))


def test_second_call_fetches_only_the_current_quarter(archive, tmp_path):
    fetch(tmp_path)
    archive.clear_log()
    archive.route(idx(1995, 2), "index 1995 2, revised")
    r = fetch(tmp_path)
    assert archive.paths() == [idx(1995, 2)]
    assert r == {"master_idx_downloaded": 1, "master_idx_cached": 9, "submissions_downloaded": False,
                 "company_tickers_downloaded": False}
    assert (tmp_path / "raw" / "index" / "master.1995_QTR2.idx").read_text() == "index 1995 2, revised"

    archive.clear_log()
    assert fetch(tmp_path, staleness_hours=0)["submissions_downloaded"] is True
    assert archive.paths() == [idx(1995, 2), ZIP]

    archive.clear_log()
    r = fetch(tmp_path, years=0, force_refetch=True)
    assert archive.paths() == [ZIP, TICKERS]
    assert (r["master_idx_downloaded"], r["submissions_downloaded"], r["company_tickers_downloaded"]) == (0, True, True)
    assert not any(".tmp" in f for f in files_under(tmp_path))


def test_stale_archive_is_fetched_again(archive, tmp_path):
    fetch(tmp_path, years=0)
    zip_file = tmp_path / "raw" / "submissions" / "submissions.zip"
    old = time.time() - 25 * 3600
    os.utime(zip_file, (old, old))
    archive.clear_log()
    assert fetch(tmp_path, years=0)["submissions_downloaded"] is True
    assert archive.paths() == [ZIP]


@pytest.mark.parametrize("years,current_year,first", [(1, 1993, (1993, 3)), (40, 1994, (1993, 3)), (2, 1995, (1994, 1))])
def test_window_starts(archive, tmp_path, years, current_year, first):
    fetch(tmp_path, years=years, current_year=current_year)
    index_paths = [p for p in archive.paths() if "full-index" in p]
    assert index_paths[0] == idx(*first)
    assert index_paths[-1] == idx(current_year, 4)


def test_errors_end_the_call(archive, tmp_path):
    archive.route(idx(1994, 1), {"status": 403})
    with pytest.raises(RuntimeError) as e:
        fetch(tmp_path)
    assert str(e.value) == f"bad response from SEC: 403 for {archive.url}Archives/edgar/full-index/1994/QTR1/master.idx"
    # What was stored before the failure stays.
    assert (tmp_path / "raw" / "index" / "master.1993_QTR4.idx").exists()
    assert ZIP not in archive.paths()

    archive.route(idx(1994, 1), "ok")
    archive.route(ZIP, {"status": 404})
    with pytest.raises(RuntimeError, match="^bad response from SEC: 404 for "):
        fetch(tmp_path)


def test_unwritable_work_directory(archive, tmp_path):
    (tmp_path / "raw").write_text("a file where a directory belongs")
    with pytest.raises(OSError, match="^io error: "):
        fetch(tmp_path)
    assert archive.requests() == []
