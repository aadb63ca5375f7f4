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


def one_fact(fact):
    """A document with one fact of t:Assets in USD, the fact given as JSON text."""
    return b'{"facts": {"t": {"Assets": {"units": {"USD": [' + fact + b']}}}}}'


GOOD = one_fact(b'{"val": 1}')


# Edges of the document reader: each must fail as a whole, wherever it stands.
@pytest.mark.parametrize("body", [
    b'{"facts": {"t": {"Other": {"units": {"USD": [{"val": 1, "x": 1, "fy": 1, "fy": 2}]}}}}}',
    b'{"facts": {"t": {"Assets": {"units": {}, "units": {}}}}}',
    one_fact(b'["s", "e", 1, 2020, "FY", "CY2020", "10-K", "a", "one too many"]'),
    one_fact(b'{"val": 1, "fy": %d}' % 2 ** 64),
    one_fact(b'{"val": 1, "fy": %d}' % (-2 ** 63 - 1)),
    one_fact(b'{"val": 1, "fy": -0.0}'),
    one_fact(b'{"val": 1, "fy": 2e3}'),
    one_fact(b'{"val": true}'),
    one_fact(b'{"val": 1e400}'),
    one_fact(b'{"val": 1, "fp": 2}'),
    one_fact(b'{"val": 1, "x": "\\ud800"}'),
    one_fact(b'{"val": 1, "accn": "\xff"}'),
    b'{"facts": {"t": {"Assets": {"units": {"USD": {}}}}}}',
    b'{"facts": {"t": []}}',
    b'{"facts": null}',
    # Nested 128 deep under a key no record reads.
    b'{"x": ' + b"[" * 127 + b"]" * 127 + b", " + GOOD[1:],
    GOOD + b"\x0c",
    # A NUL byte ends the text for some readers; here it is trailing text.
    GOOD + b"\x00",
    GOOD + b"\x00 trailing",
])
def test_company_facts_reader_edges_reject(tmp_path, body):
    assert sec._run_job("per_filing_xbrl_task", [facts_file(tmp_path, body)]) == [{"outcome": "failed"}]


@pytest.mark.parametrize("body, want", [
    # A repeated name keeps its later value; the earlier one is not read.
    (b'{"facts": {"t": {"Assets": {"units": {"USD": [{"val": null}]}}, "Assets": {"units": {"USD": [{"val": 2}]}}}}}',
     [{"val": 2.0}]),
    (b'{"facts": {"t": {"Assets": {"units": {"USD": [{"val": 1}], "USD": [{"val": 4}]}}}}}', [{"val": 4.0}]),
    (b'{"facts": {"t": 5, "t": {"Assets": {"units": {"USD": [{"val": 3}]}}}}}', [{"val": 3.0}]),
    (b'{"facts": {"t": {"Assets": {"units": {"USD": [{"val": 1}]}}, %s, "Assets": {"units": {"USD": [{"val": 6}]}}}}}'
     % b", ".join(b'"C%d": {}' % i for i in range(10)), [{"val": 6.0}]),
    # Keys no record lists may repeat, at any depth.
    (b'{"cik": 1, "cik": 2, "facts": {"t": {"Assets": {"label": "a", "label": "b", "units": {"USD": '
     b'[{"val": 1, "x": 1, "x": {"y": [1, {"z": 1, "z": 2}]}}]}}}}}', [{"val": 1.0}]),
    # Records given as arrays of their values in field order.
    (b'[{"t": {"Assets": [{"USD": [["s", "e", 5, 2020, "FY", "CY2020", "10-K", "a"], ["s2"]]}]}}]',
     [{"start": "s", "end": "e", "val": 5.0, "fy": 2020, "fp": "FY", "frame": "CY2020", "form": "10-K", "accn": "a"},
      {"start": "s2", "end": "", "val": 0.0, "fy": 0, "fp": "", "frame": "", "form": "", "accn": ""}]),
    # Numbers at the edges of the 64-bit integers and of the double.
    (one_fact(b'{"val": %d, "fy": %d}' % (2 ** 64, 2 ** 63 - 1)), [{"val": 2.0 ** 64, "fy": 2 ** 63 - 1}]),
    (one_fact(b'{"val": %d, "fy": %d}' % (-2 ** 63 - 1, -2 ** 63)), [{"val": -2.0 ** 63, "fy": -2 ** 63}]),
    (one_fact(b'{"val": %d, "fy": -0}' % (2 ** 64 - 1)), [{"val": 2.0 ** 64, "fy": 0}]),
    (one_fact(b'{"val": 1.7976931348623157e308}, {"val": 5e-324}, {"val": 1e-400}, {"val": -0.0}'),
     [{"val": 1.7976931348623157e308}, {"val": 5e-324}, {"val": 0.0}, {"val": -0.0}]),
    # Escapes are read in keys and texts alike; texts are copied exactly.
    (b'{"facts": {"t": {"Asse\\u0074s": {"units": {"US\\u0044": [{"v\\u0061l": 7, '
     b'"accn": "a\\u0000b\\"\\ud83d\\ude00\xc3\xa9"}]}}}}}', [{"val": 7.0, "unit": "USD", "accn": 'a\x00b"\U0001F600é'}]),
    (b"\xef\xbb\xbf" + GOOD, [{"val": 1.0}]),
    (b'{"x": ' + b"[" * 126 + b"]" * 126 + b", " + GOOD[1:] + b" \t\r\n", [{"val": 1.0}]),
])
def test_company_facts_reader_edges_accept(tmp_path, body, want):
    out = sec._run_job("per_filing_xbrl_task", [facts_file(tmp_path, body)])[0]
    assert out["outcome"] == "parsed"
    assert [{k: r[k] for k in w} for r, w in zip(out["result"], want)] == want and len(out["result"]) == len(want)
    assert all(r["tag"] == "t:Assets" for r in out["result"])


def test_company_facts_document_over_64_mib(tmp_path):
    # Large documents are read whole; nothing caps their size.
    doc = dict(FACTS, pad="x" * ((64 << 20) + 1))
    out = sec._run_job("per_filing_xbrl_task", [facts_file(tmp_path, doc)])
    got = pd.DataFrame(out[0]["result"], columns=FIELDS).sort_values(["tag", "unit"], kind="stable")
    pd.testing.assert_frame_equal(got.reset_index(drop=True), facts_oracle(FACTS, {"Assets", "NetIncomeLoss"}))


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
