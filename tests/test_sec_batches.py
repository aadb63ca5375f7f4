"""The batch fetches: what each per-item operation requests and stores, the
tallies, the progress events, Ctrl-C between items, and the confinement of
outside names to the work directory."""

import os

import numpy as np
import pytest

from sec_helpers import UA, edgar, files_under, filing_path, index_json, sec  # noqa: F401

ACC = "0000000789-24-000001"
DIGITS = ACC.replace("-", "")
FOLDER = filing_path(789, ACC)


def stored(work, cik=789, digits=DIGITS):
    d = work / "raw" / "filings" / str(cik) / digits
    return files_under(d) if d.exists() else []


# 13F: (index entries, the remote name that becomes 13f-infotable.xml or None)
THIRTEEN_F = [
    pytest.param([("primary_doc.xml", "13F-HR"), ("form13fInfoTable.xml", "INFORMATION TABLE")],
                 "form13fInfoTable.xml", id="rule-a-type"),
    pytest.param([("primary_doc.xml", "13F-HR"), ("x.xml", "Information Table"), ("y_info_table.xml", "")],
                 "x.xml", id="rule-a-first"),
    pytest.param([("primary_doc.xml", ""), ("holdings.xml", "EX"), ("MyInfoTable.xml", "EX")],
                 "MyInfoTable.xml", id="rule-b-name"),
    pytest.param([("primary_doc.xml", "13F-HR"), ("holdings.xml", "EX"), ("other.xml", "")],
                 "holdings.xml", id="fallback"),
    pytest.param([("primary_doc.xml", "13F-HR"), ("table.htm", "INFORMATION TABLE"), ("infotable.XML", "")],
                 None, id="no-xml"),
]


@pytest.mark.parametrize("entries,chosen", THIRTEEN_F)
def test_13f_choice(edgar, tmp_path, entries, chosen):
    edgar.route(FOLDER + "index.json", index_json(*entries))
    for name, _ in entries:
        edgar.route(FOLDER + name, f"<xml>{name}</xml>")
    got = sec.fetch_13f_batch(str(tmp_path), user_agent=UA, batch=[(789, ACC)])
    if chosen is None:
        assert got == (0, 1)
        assert edgar.paths() == [FOLDER + "index.json"]
        assert stored(tmp_path) == []
        return
    assert got == (1, 0)
    assert edgar.paths() == [FOLDER + "index.json", FOLDER + chosen]
    assert stored(tmp_path) == ["13f-infotable.xml"]
    # Present: skipped without any request.
    edgar.clear_log()
    assert sec.fetch_13f_batch(str(tmp_path), user_agent=UA, batch=[(789, ACC)]) == (0, 1)
    assert edgar.requests() == []


@pytest.mark.parametrize("body", ["not json", '{"directory": {"item": {}}}', "[]"])
def test_13f_bad_index(edgar, tmp_path, body):
    edgar.route(FOLDER + "index.json", body)
    assert sec.fetch_13f_batch(str(tmp_path), user_agent=UA, batch=[(789, ACC)]) == (0, 1)


def test_form4_rendered_view_prefix(edgar, tmp_path):
    edgar.route(FOLDER + "wk-form4_1.xml", "<ownershipDocument/>")
    batch = [(789, ACC, "xslF345X05/wk-form4_1.xml"), (789, "0000000789-24-000002", ""),
             (789, "0000000789-24-000003", "xslF345X05/")]
    assert sec.fetch_form4_batch(str(tmp_path), user_agent=UA, batch=batch) == (1, 2)
    assert edgar.paths() == [FOLDER + "wk-form4_1.xml"]
    assert stored(tmp_path) == ["form4.xml"]
    assert (tmp_path / "raw" / "filings" / "789" / DIGITS / "form4.xml").read_text() == "<ownershipDocument/>"


def test_exhibit21_tally(edgar, tmp_path):
    edgar.route(FOLDER + "index.json", index_json(("d10k.htm", "10-K"), ("EX-21.1.htm", "EX-21"),
                                                  ("dex21.txt", "EX-21"), ("ex21.pdf", "EX-21"),
                                                  ("ex_21.htm", ""), ("ex-2.1.htm", "")))
    edgar.route(FOLDER + "EX-21.1.htm", "subsidiaries")
    edgar.route(FOLDER + "dex21.txt", "more subsidiaries")
    assert sec.fetch_exhibit21_batch(str(tmp_path), user_agent=UA, batch=[(789, ACC)]) == (2, 0)
    assert stored(tmp_path) == ["EX-21.1.htm", "dex21.txt"]
    # A rerun reads the index again but fetches nothing new.
    edgar.clear_log()
    assert sec.fetch_exhibit21_batch(str(tmp_path), user_agent=UA, batch=[(789, ACC)]) == (0, 1)
    assert edgar.paths() == [FOLDER + "index.json"]


def test_exhibit21_failed_attachment_is_dropped(edgar, tmp_path):
    edgar.route(FOLDER + "index.json", index_json(("ex21a.htm", ""), ("ex21b.htm", "")))
    edgar.route(FOLDER + "ex21b.htm", "b")
    assert sec.fetch_exhibit21_batch(str(tmp_path), user_agent=UA, batch=[(789, ACC)]) == (1, 0)
    assert stored(tmp_path) == ["ex21b.htm"]


def test_company_documents(edgar, tmp_path):
    edgar.route("/api/xbrl/companyfacts/CIK0000000789.json", '{"facts": {}}')
    edgar.route("/submissions/CIK0000000789.json", '{"cik": "789"}')
    w = str(tmp_path)
    assert sec.fetch_company_facts_batch(w, user_agent=UA, ciks=[789, np.uint32(404)]) == (1, 1)
    assert sec.fetch_company_submissions_batch(w, user_agent=UA, ciks=(789, 789)) == (1, 1)
    assert files_under(tmp_path / "raw") == ["financials/companyfacts_CIK0000000789.json",
                                             "submissions/CIK0000000789.json"]
    edgar.route("/submissions/CIK0000000789.json", '{"cik": "789", "new": true}')
    assert sec.fetch_company_submissions_batch(w, user_agent=UA, ciks=[789], force_refetch=np.bool_(True)) == (1, 0)
    assert (tmp_path / "raw" / "submissions" / "CIK0000000789.json").read_text() == '{"cik": "789", "new": true}'


def test_primary_documents_and_progress(edgar, tmp_path):
    edgar.route(FOLDER + "d8k.htm", "8-K")
    events = []
    batch = [(789, ACC, "d8k.htm"), (789, ACC, "missing.htm"), (789, ACC, "")]
    got = sec.fetch_filing_batch(str(tmp_path), user_agent=UA, batch=batch, phase="eightk", label="8-K filings",
                                 progress=events.append)
    assert got == (1, 2)
    assert edgar.paths() == [FOLDER + "d8k.htm", FOLDER + "missing.htm"]
    assert stored(tmp_path) == ["d8k.htm"]
    assert [list(e) for e in events] == [["kind", "phase", "label", "unit", "total"]] + \
        [["kind", "phase", "current"]] * 3 + [["kind", "phase", "elapsed_s"]]
    assert events[0] == {"kind": "start", "phase": "eightk", "label": "8-K filings", "unit": "filing", "total": 3}
    assert events[1:4] == [{"kind": "update", "phase": "eightk", "current": n} for n in (1, 2, 3)]
    assert events[4]["kind"] == "complete" and events[4]["phase"] == "eightk"
    assert isinstance(events[4]["elapsed_s"], float) and 0 <= events[4]["elapsed_s"] < 60


@pytest.mark.parametrize("name,kwargs,phase,label,unit", [
    ("fetch_13f_batch", {"batch": []}, "form13f", "13F info tables", "filing"),
    ("fetch_form4_batch", {"batch": ()}, "ownership", "Form 3/4/5 ownership", "filing"),
    ("fetch_filing_batch", {"batch": []}, "filings", "Filings", "filing"),
    ("fetch_exhibit21_batch", {"batch": []}, "exhibit21", "Exhibit 21", "filing"),
    ("fetch_company_facts_batch", {"ciks": []}, "company_facts", "XBRL company facts", "company"),
    ("fetch_company_submissions_batch", {"ciks": []}, "submissions", "Company submissions", "company"),
])
def test_empty_batch_events(edgar, tmp_path, name, kwargs, phase, label, unit):
    events = []
    assert getattr(sec, name)(str(tmp_path), user_agent=UA, progress=events.append, **kwargs) == (0, 0)
    assert events[0] == {"kind": "start", "phase": phase, "label": label, "unit": unit, "total": 0}
    assert [e["kind"] for e in events] == ["start", "complete"]
    assert events[1]["phase"] == phase
    assert getattr(sec, name)(str(tmp_path), user_agent=UA, progress=None, **kwargs) == (0, 0)
    assert edgar.requests() == []


def raising(event):
    raise RuntimeError("progress bar broke")


@pytest.mark.parametrize("progress", [raising, 5, "not callable"])
def test_faulty_progress_is_ignored(edgar, tmp_path, progress):
    edgar.route("/api/xbrl/companyfacts/CIK0000000001.json", "{}")
    got = sec.fetch_company_facts_batch(str(tmp_path), user_agent=UA, ciks=[1, 2], progress=progress)
    assert got == (1, 1)
    assert len(edgar.requests()) == 2


def test_ctrl_c_between_items(edgar, tmp_path):
    """SIGINT while item 2 is in flight: item 2 finishes, item 3 is never
    requested, and only item 1 got its update event."""
    facts = "/api/xbrl/companyfacts/CIK{:010}.json"
    edgar.route(facts.format(1), "{}")
    edgar.route(facts.format(2), {"status": 200, "body": "{}", "sigint_pid": os.getpid(), "delay": 0.3})
    edgar.route(facts.format(3), "{}")
    events = []
    with pytest.raises(KeyboardInterrupt) as e:
        sec.fetch_company_facts_batch(str(tmp_path), user_agent=UA, ciks=[1, 2, 3], progress=events.append)
    assert str(e.value) == "fetch interrupted"
    assert edgar.paths() == [facts.format(1), facts.format(2)]
    assert [e["kind"] for e in events] == ["start", "update"]
    assert events[1]["current"] == 1
    assert files_under(tmp_path / "raw" / "financials") == ["companyfacts_CIK0000000001.json",
                                                            "companyfacts_CIK0000000002.json"]


BAD_NAMES = ["../x.htm", "/etc/x.htm", "a/../../x.htm", "..", "a//b.htm", "a\\..\\b.htm", "a\x01.htm"]
BAD_EX21 = ["../ex21.htm", "/etc/ex21.htm", "a/../../ex21.htm", "sub//ex21.htm", "..\\ex21.htm", "ex21\n.htm"]


def test_outside_names_are_never_requested(edgar, tmp_path_factory):
    base = tmp_path_factory.mktemp("confine")
    work = base / "work"
    w = str(work)
    edgar.route(FOLDER + "index.json", index_json(*[(n, "EX-21") for n in BAD_EX21],
                                                  ("../infotable.xml", "INFORMATION TABLE")))
    assert sec.fetch_filing_batch(w, user_agent=UA, batch=[(789, ACC, n) for n in BAD_NAMES]) == (0, len(BAD_NAMES))
    assert sec.fetch_form4_batch(w, user_agent=UA, batch=[(789, ACC, "x/.."), (789, ACC, "..")]) == (0, 2)
    assert sec.fetch_exhibit21_batch(w, user_agent=UA, batch=[(789, ACC)]) == (0, 1)
    assert sec.fetch_13f_batch(w, user_agent=UA, batch=[(789, ACC)]) == (0, 1)
    assert edgar.paths() == [FOLDER + "index.json"] * 2
    assert sorted(p.name for p in base.iterdir()) == (["work"] if work.exists() else [])
    assert files_under(base) == []


@pytest.mark.parametrize("accession", ["../../x", "123", "0000000789-24-00000a", "000000078-924-000001",
                                       "0000000789_24_000001", "0000000789-24-0000011", "/000000078924000001",
                                       "０000000789-24-000001"])
def test_bad_accessions_are_never_requested(edgar, tmp_path, accession):
    w = str(tmp_path)
    assert sec.fetch_13f_batch(w, user_agent=UA, batch=[(789, accession)]) == (0, 1)
    assert sec.fetch_exhibit21_batch(w, user_agent=UA, batch=[(789, accession)]) == (0, 1)
    assert sec.fetch_form4_batch(w, user_agent=UA, batch=[(789, accession, "form4.xml")]) == (0, 1)
    assert sec.fetch_filing_batch(w, user_agent=UA, batch=[(789, accession, "d.htm")]) == (0, 1)
    assert edgar.requests() == []
    assert list(tmp_path.iterdir()) == []


def test_undashed_accession(edgar, tmp_path):
    edgar.route(FOLDER + "d.htm", "doc")
    assert sec.fetch_filing_batch(str(tmp_path), user_agent=UA, batch=[(789, DIGITS, "d.htm")]) == (1, 0)
    assert stored(tmp_path) == ["d.htm"]


def test_document_in_a_subfolder_and_escaped_url(edgar, tmp_path):
    edgar.route(FOLDER + "sub/a%20b%3Fc.htm", "escaped")
    assert sec.fetch_filing_batch(str(tmp_path), user_agent=UA, batch=[(789, ACC, "sub/a b?c.htm")]) == (1, 0)
    assert stored(tmp_path) == ["sub/a b?c.htm"]


@pytest.mark.parametrize("fetch, kwargs, url", [
    ("fetch_filing_batch", {"batch": [(789, ACC, "big.htm")]}, FOLDER + "big.htm"),
    ("fetch_company_facts_batch", {"ciks": [789]}, "/api/xbrl/companyfacts/CIK0000000789.json"),
    ("fetch_company_submissions_batch", {"ciks": [789]}, "/submissions/CIK0000000789.json"),
    ("fetch_13f_batch", {"batch": [(789, ACC)]}, FOLDER + "index.json"),
])
def test_a_download_over_the_limit_is_named_with_the_limit(edgar, tmp_path, monkeypatch, fetch, kwargs, url):
    # Counted as skipped like an absent document, but the caller is told
    # which answer was refused and why.
    edgar.route(url, "x" * 5000)
    monkeypatch.setenv("OMBRIX_SEC_MAX_DOWNLOAD_BYTES", "1000")
    with pytest.warns(UserWarning) as caught:
        got = getattr(sec, fetch)(str(tmp_path), user_agent=UA, **kwargs)
    assert got == (0, 1)
    messages = [str(w.message) for w in caught]
    assert len(messages) == 1 and url in messages[0], messages
    assert "the download limit of 1000 bytes (OMBRIX_SEC_MAX_DOWNLOAD_BYTES)" in messages[0]
    assert stored(tmp_path) == []
