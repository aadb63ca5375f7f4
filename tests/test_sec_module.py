"""_sec_internal: registration, signatures, the storage-mode helpers, the
graph checks and the argument rules of the fetch functions (no network)."""

import inspect
import math
import os
import subprocess
import sys

import pytest

import ombrix
from sec_helpers import UA

LIMIT_NOTE = ("\nA response larger than the download limit (OMBRIX_SEC_MAX_DOWNLOAD_BYTES,\n"
              "4 GiB by default) counts as skipped and stores nothing.")
sec = ombrix._sec_internal

FUNCTIONS = [
    "fetch_raw", "fetch_form4_batch", "fetch_13f_batch", "fetch_filing_batch", "fetch_exhibit21_batch",
    "fetch_company_facts_batch", "fetch_company_submissions_batch", "extract_all_py",
    "predict_graph_size_gb", "pick_storage_mode", "graph_dir", "graph_exists",
]

DOCS = {
    "extract_all_py": (
        "extract_all_py(workdir, *, force=False, cik_list=None, form_types=None, year_range=None)",
        "Single feature-extraction entry point. Calls `run_all` which\n"
        "dispatches every form-specific extractor in turn and emits the\n"
        "info-row CSVs in `processed/` (purchase, sale, holding, role,\n"
        "corporate_event, subsidiary, ...). Identity tables (company,\n"
        "person, security, manager) populate as a side-effect.\n\n"
        "Returns a flat dict with row counts per form for telemetry +\n"
        "total_rows, total_identity_counts.\n\n"
        "The interpreter lock is released while it runs: other Python threads\n"
        "(a progress reporter, a server) run meanwhile."),
    "fetch_raw": (
        "fetch_raw(workdir, *, user_agent, years, current_year, current_quarter, force_refetch=False, "
        "staleness_hours=24)",
        "Fetch the `raw/` tier \u2014 quarterly master.idx files for the shallow\n"
        "window plus the nightly bulk submissions.zip and company_tickers.json.\n"
        "A response larger than the download limit (the environment variable\n"
        "OMBRIX_SEC_MAX_DOWNLOAD_BYTES, 4 GiB by default) raises RuntimeError and\n"
        "leaves the file it would have replaced as it was.\n"
        "The interpreter lock is released while it runs: other Python threads\n"
        "(a server in the same process among them) run meanwhile."),
    "graph_exists": ("graph_exists(workdir, mode)",
                     "True if a built graph for `mode` already exists in `workdir/graph/{mode}/`."),
    "pick_storage_mode": ("pick_storage_mode(predicted_gb)", "Pick a storage backend for an estimated graph size."),
    "predict_graph_size_gb": (
        "predict_graph_size_gb(years, detailed, cik_count=None, include_subsidiaries=True, "
        "include_xbrl_metrics=True, include_8k_events=True)",
        "Estimate the built graph's resident size in GB for the given scope."),
    "fetch_13f_batch": ("fetch_13f_batch(workdir, *, user_agent, batch, progress=None)",
                        "Batch-fetch 13F info tables. Returns (downloaded, skipped)." + LIMIT_NOTE),
    "fetch_form4_batch": ("fetch_form4_batch(workdir, *, user_agent, batch, progress=None)",
                          "Batch-fetch Form 3/4/5 ownership XMLs. Returns (downloaded, skipped)." + LIMIT_NOTE),
    "fetch_filing_batch": (
        'fetch_filing_batch(workdir, *, user_agent, batch, phase="filings", label="Filings", progress=None)',
        "Batch-fetch any filing's primary document. `phase`/`label` name\n"
        "the progress bar \u2014 the same fetcher backs 8-K, SC 13D/G, DEF 14A\n"
        "and Form 144. Returns (downloaded, skipped)." + LIMIT_NOTE),
    "fetch_exhibit21_batch": (
        "fetch_exhibit21_batch(workdir, *, user_agent, batch, progress=None)",
        "Batch-fetch Exhibit 21 attachments. Returns (downloaded, skipped) \u2014\n"
        "`downloaded` counts attachment files, not 10-K filings." + LIMIT_NOTE),
    "fetch_company_facts_batch": (
        "fetch_company_facts_batch(workdir, *, user_agent, ciks, force_refetch=False, progress=None)",
        "Batch-fetch XBRL company-facts JSON. Takes a list of CIKs; the\n"
        "company-facts API returns every tagged financial fact a company\n"
        "has reported in one JSON document. Returns (downloaded, skipped)." + LIMIT_NOTE),
    "fetch_company_submissions_batch": (
        "fetch_company_submissions_batch(workdir, *, user_agent, ciks, force_refetch=False, progress=None)",
        "Batch-fetch per-company submission JSON. For sliced runs this\n"
        "avoids the ~1 GB bulk submissions.zip download + the 528K-entry\n"
        "central-directory parse at extract time. Returns (downloaded,\n"
        "skipped)." + LIMIT_NOTE),
}


def test_registration_order_and_sys_modules():
    assert sec.__all__ == FUNCTIONS
    assert "_sec_internal" in ombrix.__all__
    # In a fresh interpreter: other tests may import the module again, which
    # enters a new submodule into sys.modules.
    check = ("import sys, ombrix; assert sys.modules['ombrix._sec_internal'] is ombrix._sec_internal; "
             "assert ombrix._sec_internal.__name__ == '_sec_internal'")
    subprocess.run([sys.executable, "-c", check], check=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})


@pytest.mark.parametrize("name", sorted(DOCS))
def test_docstrings(name):
    signature, body = DOCS[name]
    fn = getattr(sec, name)
    assert fn.__text_signature__ == "(" + signature.split("(", 1)[1]
    assert fn.__doc__ == body


def test_graph_dir_signature():
    assert str(inspect.signature(sec.graph_dir)) == "(workdir, mode)"


@pytest.mark.parametrize("gb,mode", [
    (3.99, "memory"), (4.0, "mapped"), (15.9, "mapped"), (16, "disk"), (0, "memory"), (1e300, "disk"),
])
def test_pick_storage_mode(gb, mode):
    assert sec.pick_storage_mode(gb) == mode


@pytest.mark.parametrize("gb", [math.nan, math.inf, -math.inf, -1, -1e-9])
def test_pick_storage_mode_refuses_estimates_that_are_no_size(gb):
    """A NaN estimate used to land on "disk" and a negative one on "memory"."""
    with pytest.raises(ValueError, match="^argument 'predicted_gb' must be a finite number >= 0, got "):
        sec.pick_storage_mode(gb)


def test_pick_storage_mode_wrong_type():
    with pytest.raises(TypeError, match="predicted_gb"):
        sec.pick_storage_mode("4")


@pytest.mark.parametrize("args,kwargs,expected", [
    ((10, 0), {}, 1.0),
    ((10, 2), {}, 12.3),
    ((10, 2), {"cik_count": 600}, 1.23),
    ((10, 2), {"cik_count": 0}, 12.3),
    ((10, 2), {"cik_count": 60000}, 12.3),
    ((10, 0), {"include_xbrl_metrics": False, "include_8k_events": False}, 1.0),
    ((0, 1), {"include_xbrl_metrics": False}, 1.65),
    ((0, 1), {"include_8k_events": False, "include_subsidiaries": False}, 4.6),
])
def test_predict_graph_size_gb(args, kwargs, expected):
    assert sec.predict_graph_size_gb(*args, **kwargs) == pytest.approx(expected)


def test_predict_graph_size_gb_argument_errors():
    with pytest.raises(OverflowError):
        sec.predict_graph_size_gb(-1, 0)
    with pytest.raises(TypeError, match="include_xbrl_metrics"):
        sec.predict_graph_size_gb(1, 1, include_xbrl_metrics=None)


@pytest.mark.parametrize("mode", ["memory", "mapped", "disk"])
def test_graph_dir(tmp_path, mode):
    assert sec.graph_dir(str(tmp_path), mode) == str(tmp_path / "graph" / mode)
    assert not (tmp_path / "graph").exists()


@pytest.mark.parametrize("bad", ["Disk", " disk", "dis", ""])
def test_unknown_storage_mode(tmp_path, bad):
    message = f"unknown storage mode '{bad}'; expected memory|mapped|disk"
    for fn in (sec.graph_dir, sec.graph_exists):
        with pytest.raises(ValueError) as e:
            fn(str(tmp_path), bad)
        assert str(e.value) == message


def test_graph_exists_follows_the_marker_files(tmp_path):
    w = str(tmp_path)
    assert [sec.graph_exists(w, m) for m in ("memory", "mapped", "disk")] == [False, False, False]
    assert sec.graph_exists(str(tmp_path / "missing"), "memory") is False
    (tmp_path / "graph" / "disk").mkdir(parents=True)
    (tmp_path / "graph" / "disk" / "graph_manifest.json").write_text("{}")
    (tmp_path / "graph" / "memory").mkdir()
    (tmp_path / "graph" / "memory" / "sec.obq").write_text("x")
    assert [sec.graph_exists(w, m) for m in ("memory", "mapped", "disk")] == [True, False, False]
    (tmp_path / "graph" / "disk" / "disk_graph_meta.json").write_text("{}")
    (tmp_path / "graph" / "mapped" / "sec.obq").mkdir(parents=True)  # a directory is no graph
    assert [sec.graph_exists(w, m) for m in ("memory", "mapped", "disk")] == [True, False, True]


def test_workdir_must_be_str(tmp_path):
    with pytest.raises(TypeError, match="workdir"):
        sec.graph_dir(tmp_path, "disk")


# The argument rules of the batch functions: every failure is raised before
# any client is built or any request made (no server runs here).
BATCH_ERRORS = [
    ("fetch_13f_batch", {"batch": "0001-00"}, TypeError),
    ("fetch_13f_batch", {"batch": [[1, "a"]]}, TypeError),
    ("fetch_13f_batch", {"batch": [(1, "a", "b")]}, TypeError),
    ("fetch_form4_batch", {"batch": [(1, "a")]}, TypeError),
    ("fetch_filing_batch", {"batch": [(1, "a")]}, TypeError),
    ("fetch_13f_batch", {"batch": iter([(1, "a")])}, TypeError),
    ("fetch_13f_batch", {"batch": [(-1, "a")]}, OverflowError),
    ("fetch_13f_batch", {"batch": [(2**64, "a")]}, OverflowError),
    ("fetch_13f_batch", {"batch": [("1", "a")]}, TypeError),
    ("fetch_13f_batch", {"batch": [(1, 5)]}, TypeError),
    ("fetch_filing_batch", {"batch": [], "phase": None}, TypeError),
    ("fetch_filing_batch", {"batch": [], "label": 3}, TypeError),
    ("fetch_company_facts_batch", {"ciks": "123"}, TypeError),
    ("fetch_company_facts_batch", {"ciks": [-5]}, OverflowError),
    ("fetch_company_facts_batch", {"ciks": [], "force_refetch": 1}, TypeError),
    ("fetch_company_submissions_batch", {"ciks": [], "force_refetch": None}, TypeError),
    ("fetch_company_facts_batch", {"batch": []}, TypeError),
    ("fetch_13f_batch", {}, TypeError),
]


@pytest.mark.parametrize("name,kwargs,error", BATCH_ERRORS)
def test_batch_argument_errors(tmp_path, monkeypatch, name, kwargs, error):
    monkeypatch.setenv("OMBRIX_SEC_ARCHIVE_URL", "http://127.0.0.1:9/")
    monkeypatch.setenv("OMBRIX_SEC_API_URL", "http://127.0.0.1:9/")
    events = []
    with pytest.raises(error):
        getattr(sec, name)(str(tmp_path), user_agent=UA, progress=events.append, **kwargs)
    assert events == []
    assert list(tmp_path.iterdir()) == []


def test_batch_positional_only_workdir(tmp_path):
    with pytest.raises(TypeError):
        sec.fetch_13f_batch(str(tmp_path), UA, [])


@pytest.mark.parametrize("name,items", [
    ("fetch_13f_batch", {"batch": []}), ("fetch_company_facts_batch", {"ciks": []}),
])
@pytest.mark.parametrize("ua", ["", "   \t\u3000 "])
def test_blank_user_agent(tmp_path, name, items, ua):
    with pytest.raises(ValueError) as e:
        getattr(sec, name)(str(tmp_path), user_agent=ua, **items)
    assert str(e.value).startswith("missing or invalid User-Agent \u2014 SEC requires identification, e.g. '")
    with pytest.raises(ValueError, match="User-Agent"):
        sec.fetch_raw(str(tmp_path), user_agent=ua, years=1, current_year=2024, current_quarter=1)


@pytest.mark.parametrize("value,message", [
    ("https://example.com", "must end in"),
    ("http://example.com/", "loopback"),
    ("ftp://127.0.0.1/", "https://"),
])
def test_host_settings_are_checked(tmp_path, monkeypatch, value, message):
    monkeypatch.setenv("OMBRIX_SEC_API_URL", value)
    with pytest.raises(ValueError, match=message) as e:
        sec.fetch_company_facts_batch(str(tmp_path), user_agent=UA, ciks=[1])
    assert "OMBRIX_SEC_API_URL" in str(e.value)


def test_user_agent_with_control_character(tmp_path):
    with pytest.raises(RuntimeError, match="^http error: .*User-Agent"):
        sec.fetch_13f_batch(str(tmp_path), user_agent="a@b.c\r\nX-Evil: 1", batch=[])


@pytest.mark.parametrize("kwargs,error", [
    ({"years": -1}, OverflowError),
    ({"years": 65536}, OverflowError),
    ({"current_quarter": 256}, OverflowError),
    ({"force_refetch": 0}, TypeError),
    ({"staleness_hours": 1.5}, TypeError),
])
def test_fetch_raw_argument_errors(tmp_path, kwargs, error):
    args = {"user_agent": UA, "years": 1, "current_year": 2024, "current_quarter": 1} | kwargs
    with pytest.raises(error):
        sec.fetch_raw(str(tmp_path), **args)
    assert list(tmp_path.iterdir()) == []
