"""The per-filing jobs through _sec_internal._run_job: text documents read
on the worker pool in input order, and XBRL company facts flattened."""

import json
import os

import pandas as pd
import pytest

import ombrix

sec = ombrix._sec_internal
parse = sec._parse_filing

EIGHTK = "Item 2.02 Results of Operations\nItem 5.02 Departure of Directors\n"
NO_ITEMS = "A plain letter with nothing to report."


def put(root, rel, data):
    p = root / rel
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_bytes(data.encode() if isinstance(data, str) else data)
    return str(p)


def test_text_job_keeps_order_and_reads_cik_directories(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    paths = [put(tmp_path, f"f/0000000789/acc{i}/d.htm", EIGHTK) for i in range(40)]
    paths[3] = put(tmp_path, "f/abc/acc/d.htm", EIGHTK)
    paths[5] = put(tmp_path, "f/0000000789/acc/bad.htm", b"Item 2.02 \xff\xfe")
    paths[7] = put(tmp_path, "f/0000000789/acc/none.htm", NO_ITEMS)
    paths[9] = str(tmp_path / "f/0000000789/acc/missing.htm")
    put(tmp_path, "shallow/d.htm", EIGHTK)
    paths[11] = "shallow/d.htm"  # two components: no CIK directory
    out = sec._run_job("per_filing_eightk_task", paths)
    assert len(out) == len(paths)
    kinds = [o["outcome"] for o in out]
    assert kinds[5] == kinds[9] == "failed" and kinds[7] == kinds[11] == "nothing"
    assert out[3] == {"outcome": "parsed", "cik": "abc", "result": out[3]["result"]}
    assert all(out[i]["cik"] == "0000000789" for i in range(40) if i not in (3, 5, 7, 9, 11))
    assert out[0]["result"] == {"eightk_items": parse("eightk_items", EIGHTK),
                                "officer_change": parse("officer_change", EIGHTK)}
    # A CIK set matches the number of the directory, leading zeros or not;
    # "abc" reads as 0.
    filtered = sec._run_job("per_filing_eightk_task", paths, cik_list=[789])
    assert filtered[0]["outcome"] == "parsed" and filtered[3]["outcome"] == "nothing"
    assert [o["outcome"] for o in sec._run_job("per_filing_eightk_task", paths[:3], cik_list=[])] == ["nothing"] * 3
    assert sec._run_job("per_filing_eightk_task", []) == []


def test_multi_parser_jobs_return_every_result(tmp_path):
    text = "Audit Fees $1,200,000 Audit-Related Fees $100,000 Tax Fees $50,000"
    p = put(tmp_path, "f/42/acc/proxy.htm", text)
    out = sec._run_job("per_filing_proxy_task", [p])[0]
    keys = ["ownership_table", "summary_compensation", "proposals", "pay_ratio", "audit_fees", "related_party"]
    # Only the audit-fee parser finds something; every result is returned.
    assert out["outcome"] == "parsed" and list(out["result"]) == keys
    assert out["result"] == {k: parse(k, text) for k in keys}
    assert out["result"]["proposals"] == [] and out["result"]["audit_fees"]["audit_fees"] == 1.2e6


def test_unknown_job():
    with pytest.raises(ValueError, match="unknown job 'nope'"):
        sec._run_job("nope", [])


FACTS = {
    "cik": 42,
    "facts": {
        "t1": {"Assets": {"units": {"USD": [
            {"start": "2020-01-01", "end": "2020-12-31", "val": 5, "fy": 2020, "fp": "FY", "form": "10-K",
             "accn": "0000000042-21-000001", "frame": "CY2020"},
            {"end": "2021-12-31", "val": 5.5, "fy": None, "fp": None},
            {"end": "2021-12-31", "val": 5.5, "fy": None, "fp": None}],
            "EUR": [{"val": -1e20}]}},
            "assets": {"units": {"USD": [{"val": 1}]}},
            "Unlisted": {"units": {"USD": [{"val": 1}]}},
            "NetIncomeLoss": {"label": "ignored"}},
        "t2": {"Assets": {"units": {"shares": [{"val": 0, "fy": -3}]}}},
    },
}
FIELDS = ["tag", "unit", "start", "end", "fp", "form", "accn", "frame", "val", "fy"]


def facts_oracle(doc, concepts):
    frames = []
    for tax, cs in doc.get("facts", {}).items():
        for name, c in cs.items():
            if name not in concepts:
                continue
            for unit, facts in c.get("units", {}).items():
                f = pd.json_normalize(facts)
                f.insert(0, "unit", unit)
                f.insert(0, "tag", f"{tax}:{name}")
                frames.append(f)
    f = pd.concat(frames, ignore_index=True).reindex(columns=FIELDS)
    f["val"] = f["val"].fillna(0.0).astype(float)
    f["fy"] = f["fy"].fillna(0).astype("int64")
    return f.fillna("").sort_values(["tag", "unit"], kind="stable").reset_index(drop=True)


def facts_file(tmp_path, body, cik="0000000042"):
    p = tmp_path / f"companyfacts_CIK{cik}.json"
    p.write_bytes(body if isinstance(body, bytes) else json.dumps(body).encode())
    return str(p)


def test_company_facts_against_json_normalize(tmp_path):
    out = sec._run_job("per_filing_xbrl_task", [facts_file(tmp_path, FACTS)])
    assert out[0]["outcome"] == "parsed" and out[0]["cik"] == "0000000042"
    got = pd.DataFrame(out[0]["result"], columns=FIELDS).sort_values(["tag", "unit"], kind="stable")
    want = facts_oracle(FACTS, {"Assets", "NetIncomeLoss"})
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want)
    assert sorted({r["tag"] for r in out[0]["result"]}) == ["t1:Assets", "t2:Assets"]


@pytest.mark.parametrize("body", [
    {"facts": {"t": {"Assets": {"units": {"USD": [{"val": None}]}}}}},
    {"facts": {"t": {"Assets": {"units": {"USD": [{"val": 1, "frame": None}]}}}}},
    {"facts": {"t": {"Assets": {"units": {"USD": [{"val": 1, "fy": 2023.5}]}}}}},
    {"facts": {"t": {"Assets": {"units": {"USD": [{"val": 1, "fy": "2023"}]}}}}},
    {"facts": {"t": {"Assets": {"units": {"USD": [{"val": 1, "fy": 2 ** 63}]}}}}},
    # A bad fact fails the document even under an unwanted concept.
    {"facts": {"t": {"Other": {"units": {"USD": [{"val": "1"}]}}}}},
    b'{"facts": {"t": {"Assets": {"units": {"USD": [{"val": 1, "val": 2}]}}}}}',
    b'{"facts": {}} trailing',
    b'{"facts": ',
    b'{"facts": {"t": {"Assets": {"units": {"USD": [{"val": 1}]}}}}, "facts": {}}',
])
def test_company_facts_rejects(tmp_path, body):
    assert sec._run_job("per_filing_xbrl_task", [facts_file(tmp_path, body)]) == [{"outcome": "failed"}]


def test_company_facts_names_and_filter(tmp_path):
    good = {"facts": {"t": {"Assets": {"units": {"USD": [{"val": 1}]}}}}}
    paths = [facts_file(tmp_path, good, "0000000042"), facts_file(tmp_path, good, ""),
             str(tmp_path / "companyfacts_CIK0000000043.json"), str(tmp_path / "other_CIK0000000042.json"),
             facts_file(tmp_path, {"facts": {}}, "7"), str(tmp_path / "companyfacts_CIK42.JSON")]
    out = sec._run_job("per_filing_xbrl_task", paths)
    assert [o["outcome"] for o in out] == ["parsed", "parsed", "failed", "nothing", "nothing", "nothing"]
    # An empty CIK text is CIK 0 for the filter; the missing file is never
    # read when the filter rejects its CIK.
    assert out[1]["cik"] == ""
    out = sec._run_job("per_filing_xbrl_task", paths[:3], cik_list=[42])
    assert [o["outcome"] for o in out] == ["parsed", "nothing", "nothing"]
