"""Runs every read query of a test run again with the optimiser off and with
each pass switched off alone, and fails the test whose query answers
differently in any of those settings.

It turns the whole Cypher test corpus into a check of the optimiser's
promise that a rewrite changes no answer. It is slow (each read runs once
per pass again), so it is on only when OMBRIX_CYPHER_SETTINGS_CHECK is set:

    OMBRIX_CYPHER_SETTINGS_CHECK=1 devtest.sh tests/test_cypher_*.py -q

Queries whose rows may differ by design are left alone: writes and
procedures (they change or read state), EXPLAIN and PROFILE, random and
clock functions, text_score (it calls the embedding model, which a test may
count), SKIP or LIMIT (which rows a cut keeps is not fixed without a total
order), results that are text (FORMAT CSV) and parameters that are not
plain values (their conversion may run code that changes them). Rows are
compared as bags; errors must be errors in every setting.

One pass is not an optimisation: mark_fast_var_length_paths picks the
form of a variable-length walk from what the query reads, and runs in
every setting, so it is switched off alone like any other and changes
nothing.
"""

import math
import re

import pytest

import ombrix

_SKIP = re.compile(
    r"\b(CREATE|MERGE|SET|DELETE|REMOVE|CALL|EXPLAIN|PROFILE|LIMIT|SKIP|rand|randomUUID|timestamp|text_score|"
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


def _plain_params(v):
    if v is None or isinstance(v, (bool, int, float, str)):
        return True
    if isinstance(v, (list, tuple)):
        return all(_plain_params(x) for x in v)
    if isinstance(v, dict):
        return all(isinstance(k, str) and _plain_params(x) for k, x in v.items())
    return False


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
        if not hasattr(result, "to_list") or not _plain_params(kwargs.get("params")):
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

    checked.__text_signature__ = original.__text_signature__
    monkeypatch.setattr(ombrix.KnowledgeGraph, "cypher", checked)
    yield
