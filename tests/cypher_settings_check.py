"""Runs every read query of a test run again with the optimiser off and with
each pass switched off alone, and fails the test whose query answers
differently in any of those settings.

It turns the whole Cypher test corpus into a check of the optimiser's
promise that a rewrite changes no answer. It is slow (each read runs once
per pass again), so it is on only when OMBRIX_CYPHER_SETTINGS_CHECK is set:

    OMBRIX_CYPHER_SETTINGS_CHECK=1 devtest.sh tests/test_cypher_*.py -q

Queries whose rows may differ by design are left alone: writes and
procedures (they change or read state), EXPLAIN and PROFILE, random and
clock functions, and SKIP or LIMIT (which rows a cut keeps is not fixed
without a total order). Rows are compared as bags; errors must be errors in
every setting.
"""

import math
import re

import pytest

import ombrix

_SKIP = re.compile(
    r"\b(CREATE|MERGE|SET|DELETE|REMOVE|CALL|EXPLAIN|PROFILE|LIMIT|SKIP|rand|randomUUID|timestamp|"
    r"datetime|localdatetime|date|time|now)\b",
    re.IGNORECASE)
# Keywords of the call that change what comes back, not only how it is planned.
_OWN_KWARGS = {"disable_optimizer", "disabled_passes"}
_SHAPE_KWARGS = {"max_rows", "timeout_ms", "to_df", "format", "stream"}


def _plain(v):
    if isinstance(v, float) and math.isnan(v):
        return "NaN"
    if isinstance(v, float) and v.is_integer():
        return int(v)
    if isinstance(v, dict):
        return tuple(sorted((k, _plain(x)) for k, x in v.items()))
    if isinstance(v, list):
        return tuple(_plain(x) for x in v)
    return v


def _bag(view):
    return sorted((repr(tuple(_plain(v) for v in row.values())) for row in view.to_list()))


def _settings():
    yield "off", {"disable_optimizer": True}
    for name in ombrix.cypher_pass_names():
        yield name, {"disabled_passes": [name]}


@pytest.fixture(autouse=True)
def _cypher_settings_check(monkeypatch):
    original = ombrix.KnowledgeGraph.cypher
    busy = []

    def checked(self, query, *args, **kwargs):
        result = original(self, query, *args, **kwargs)
        if busy or args or not isinstance(query, str) or _SKIP.search(query):
            return result
        if _OWN_KWARGS & kwargs.keys() or _SHAPE_KWARGS & kwargs.keys():
            return result
        busy.append(True)
        try:
            want = _bag(result)
            for name, extra in _settings():
                try:
                    got = _bag(original(self, query, **kwargs, **extra))
                except ombrix.ObError as e:
                    pytest.fail(f"{query!r}: fails with {name} off ({e}) but answers with the optimiser")
                if got != want:
                    pytest.fail(f"{query!r}: {name} off gives {got[:5]} ... against {want[:5]} ...")
        finally:
            busy.pop()
        return result

    monkeypatch.setattr(ombrix.KnowledgeGraph, "cypher", checked)
    yield
