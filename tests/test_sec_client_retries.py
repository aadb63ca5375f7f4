"""Backoff of the EDGAR client on 429 and 5xx: one sequence per request
(1000, 2000, 4000 ms with three retries), announced on standard error."""

import pytest

from sec_helpers import UA, edgar, sec  # noqa: F401  (edgar is a fixture)

FACTS = "/api/xbrl/companyfacts/CIK0000000001.json"


def test_two_server_errors_then_success(edgar, tmp_path, capfd):
    edgar.route(FACTS, {"status": 503}, {"status": 503}, '{"ok": 1}')
    assert sec.fetch_company_facts_batch(str(tmp_path), user_agent=UA, ciks=[1]) == (1, 0)
    url = edgar.url + FACTS[1:]
    assert capfd.readouterr().err.splitlines() == [
        f"ombrix-sec: 503 on {url} (attempt 1/4); backing off 1000ms",
        f"ombrix-sec: 503 on {url} (attempt 2/4); backing off 2000ms",
    ]
    times = [r["t"] for r in edgar.requests()]
    assert len(times) == 3
    assert times[1] - times[0] >= 0.95 and times[2] - times[1] >= 1.95
    assert (tmp_path / "raw" / "financials" / "companyfacts_CIK0000000001.json").read_text() == '{"ok": 1}'


def test_persistent_throttling_is_rate_limited(edgar, tmp_path, capfd):
    zip_path = "/Archives/edgar/daily-index/bulkdata/submissions.zip"
    edgar.route(zip_path, {"status": 429})
    with pytest.raises(RuntimeError) as e:
        sec.fetch_raw(str(tmp_path), user_agent=UA, years=0, current_year=2024, current_quarter=1)
    assert str(e.value) == "rate limited by SEC after 3 retries; back off and try again later"
    url = edgar.url + zip_path[1:]
    assert capfd.readouterr().err.splitlines() == [
        f"ombrix-sec: 429 on {url} (attempt {n}/4); backing off {ms}ms" for n, ms in ((1, 1000), (2, 2000), (3, 4000))
    ]
    assert edgar.paths() == [zip_path] * 4
    assert not (tmp_path / "raw" / "submissions" / "submissions.zip").exists()
    assert list((tmp_path / "raw" / "submissions").iterdir()) == []


def test_refused_connection_is_retried_silently(tmp_path, monkeypatch, capfd):
    """A transport failure follows the same backoff without any line and then
    counts the item as skipped."""
    import socket
    import time

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # closed again: nothing listens there
    monkeypatch.setenv("OMBRIX_SEC_API_URL", f"http://127.0.0.1:{port}/")
    t = time.monotonic()
    assert sec.fetch_company_facts_batch(str(tmp_path), user_agent=UA, ciks=[1]) == (0, 1)
    assert time.monotonic() - t >= 6.9  # 1000 + 2000 + 4000 ms
    assert "ombrix-sec" not in capfd.readouterr().err


def test_the_backoff_doubles_up_to_thirty_seconds(edgar, capfd):
    # The waits are recorded instead of slept, so the cap (30 s), which three
    # retries never reach, shows within one run.
    testing = pytest.importorskip("_ombrix_testing")
    edgar.route(FACTS, {"status": 503})
    waits, error = testing.sec_backoff_waits(edgar.url + FACTS[1:], 7)
    assert waits == [1000, 2000, 4000, 8000, 16000, 30000, 30000]
    assert error == "rate limited by SEC after 7 retries; back off and try again later"
    assert len(edgar.requests()) == 8
    assert capfd.readouterr().err.splitlines()[-1].endswith("(attempt 7/8); backing off 30000ms")
