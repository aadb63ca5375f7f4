"""The EDGAR client's request rate as the server sees it: the service blocks
clients above ten requests a second, so no 1-second window of arrivals may
hold more. Marked serial: it reads wall-clock arrival times."""

import pytest

from sec_helpers import UA, edgar, sec  # noqa: F401  (edgar is a fixture)

pytestmark = pytest.mark.serial

RATE = 10


def busiest_second(times):
    """The most arrivals in any closed window [t, t + 1 s]; the busiest
    window can always be moved to start at an arrival."""
    times = sorted(times)
    return max(sum(1 for u in times[i:] if u <= t + 1.0) for i, t in enumerate(times))


def test_no_second_holds_more_than_the_rate(edgar, tmp_path):
    """60 requests from one batch, the first ten of them with no history: a
    burst allowance would put up to twice the rate into the first second."""
    ciks = list(range(60))
    assert sec.fetch_company_facts_batch(str(tmp_path), user_agent=UA, ciks=ciks) == (0, 60)
    times = [r["t"] for r in edgar.requests()]
    assert len(times) == 60
    assert busiest_second(times) <= RATE
    # Spacing, not starvation: the batch still runs near the rate.
    assert times[-1] - times[0] < 59 / RATE * 1.5


def test_busiest_second_counts_the_window_edges():
    assert busiest_second([0.0, 0.5, 1.0, 1.5]) == 3
    assert busiest_second([0.0, 1.01, 2.02]) == 1
    assert busiest_second([i * 0.1 for i in range(11)]) == 11
