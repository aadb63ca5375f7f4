"""The SEC extraction table set through _sec_internal._run_tables: the 33
headed tables, the filing index read from submissions documents (single
files and submissions.zip), the company rows and sic.csv."""

import csv
import io
import json
import os
import pathlib
import zipfile
import zlib

import pandas as pd
import pytest

import ombrix

sec = ombrix._sec_internal

PROVENANCE = ["source_form", "source_accession", "source_document", "source_url", "source_lot",
              "source_page", "source_paragraph", "source_extracted_at"]
IDENTITY = {"company": 10, "person": 3, "security": 3, "institutional_manager": 2}
INFO = ["insider_transaction", "holding", "role", "planned_sale", "institutional_holding", "activist_filing",
        "holder_group", "subsidiary", "related_party_transaction", "auditor", "corporate_event",
        "officer_change", "ma_event", "vote_result", "auditor_change", "restatement", "earnings_release",
        "proposal", "compensation", "pay_vs_performance", "ceo_pay_ratio", "audit_fees", "fund_vote",
        "offering", "selling_stockholder", "underwriter", "use_of_proceeds", "merger", "metric_fact"]
INFO_OWN = [14, 9, 6, 11, 16, 20, 4, 4, 7, 6, 5, 8, 8, 10, 6, 7, 12, 7, 14, 11, 6, 8, 15, 9, 9, 6, 5, 10, 8]
INDEX_HEADER = ["accession_number", "cik", "form_type", "filed_date", "report_date", "primary_document"]


def doc(cik, name, *, sic="", sic_desc="", tickers=(), forms=(), former=(), **extra):
    d = {"cik": cik, "name": name, "sic": sic, "sicDescription": sic_desc, "tickers": list(tickers),
         "exchanges": ["Nasdaq"] if tickers else [], "entityType": "operating",
         "stateOfIncorporation": "DE", "fiscalYearEnd": "1231", "formerNames": list(former),
         "filings": {"recent": {
             "accessionNumber": [f[0] for f in forms], "form": [f[1] for f in forms],
             "filingDate": [f[2] for f in forms], "reportDate": [f[2] for f in forms],
             "primaryDocument": [f"d{i}.htm" for i in range(len(forms))]}, "files": [{"name": "p.json"}]}}
    d.update(extra)
    return d


def read_rows(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.reader(f))


def oracle(docs, forms=None, years=None, ciks=None):
    """Company rows, filing-index rows and the SIC map of accepted documents."""
    companies, index, sic, seen, count = [], [], {}, set(), 0
    for d in docs:
        raw = d.get("cik")
        if isinstance(raw, bool) or raw is None:
            continue
        if isinstance(raw, int):
            if raw < 0:
                continue
            num = raw
        elif isinstance(raw, str):
            digits = "".join(c for c in raw if c in "0123456789")
            if not digits:
                continue
            num = int(digits)
        else:
            continue
        if not d.get("name") or (ciks is not None and num not in ciks):
            continue
        cik = str(num)
        count += 1
        former = "; ".join(
            f["name"] + ("" if not (f.get("from") or f.get("to")) else
                         " (" + ", ".join(p for p in (f.get("from") and "from " + f["from"],
                                                      f.get("to") and "until " + f["to"]) if p) + ")")
            for f in d.get("formerNames", []))
        if cik not in seen:
            seen.add(cik)
            companies.append([cik, d["name"], d.get("sic", ""), d.get("sicDescription", ""),
                              d.get("stateOfIncorporation", ""), d.get("fiscalYearEnd", ""),
                              "; ".join(d.get("tickers", [])), "; ".join(d.get("exchanges", [])),
                              d.get("entityType", ""), former])
        if d.get("sic"):
            sic.setdefault(d["sic"], d.get("sicDescription", ""))
        r = d.get("filings", {}).get("recent", {})
        col = lambda k, i: r.get(k, [])[i] if i < len(r.get(k, [])) else ""
        for i, acc in enumerate(r.get("accessionNumber", [])):
            form, filed = col("form", i), col("filingDate", i)
            if not acc or (forms is not None and form not in forms):
                continue
            if years is not None and not (filed[:4].isdigit() and years[0] <= int(filed[:4]) <= years[1]):
                continue
            index.append([acc, cik, form, filed, col("reportDate", i), col("primaryDocument", i)])
    return companies, index, sic, count


def write_zip(path, entries):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data if isinstance(data, bytes) else json.dumps(data))


def corrupt_crc(path, name):
    """Flips one stored byte of an entry so that only its CRC-32 tells."""
    with zipfile.ZipFile(path) as z:
        info = z.getinfo(name)
    raw = bytearray(path.read_bytes())
    start = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra)
    assert info.compress_type == zipfile.ZIP_STORED
    raw[start + 5] ^= 0x01
    path.write_bytes(bytes(raw))


@pytest.fixture
def workdir(tmp_path):
    (tmp_path / "raw" / "submissions").mkdir(parents=True)
    return tmp_path


def processed(workdir, name):
    return workdir / "processed" / f"{name}.csv"


GOOD = [
    doc(42, "Answer, Inc.", sic="100", sic_desc="Farms",
        forms=[("0000000042-24-000001", "4", "2024-03-01"), ("0000000042-19-000002", "10-K", "2019-03-15"),
               ("", "8-K", "2020-01-01")],
        former=[{"name": "Alpha Corp", "from": "2001-01-01", "to": "2005-06-30"},
                {"name": "Beta Inc", "to": "2001-01-01"}]),
    doc("CIK 7", 'Quote "Q" Co', sic="2000", sic_desc="Food\nand more", tickers=["QQ", "QQB"],
        forms=[("0000000007-20-000003", "10-K", "2020-02-02")]),
    doc("0000000042", "Answer again", sic="100", sic_desc="Other words"),  # second description loses
    doc(1000, "Thousand", sic="1000", sic_desc="Mines", ticker=None, tickers=[]),
    {"name": "no cik at all", "sic": "999"},
    {"cik": -5, "name": "negative"},
    {"cik": 1.5, "name": "fraction"},
    {"cik": 55},  # no name
]


def test_empty_cik_list_writes_33_headers_and_needs_no_archive(workdir):
    out = sec._run_tables(str(workdir), cik_list=[])
    assert out == {"companies": 0, "submission_parse_errors": 0, "distinct_sic_codes": 0, "filing_index_rows": 0,
                   **{f: {"files_read": 0, "parse_errors": 0, "rows_written": 0}
                      for f in ("form3", "form4", "form5", "form144", "formd")}}
    names = sorted(p.stem for p in (workdir / "processed").glob("*.csv"))
    assert names == sorted(list(IDENTITY) + INFO + ["sic", "filing_index"])
    for name, n in IDENTITY.items():
        header = read_rows(processed(workdir, name))[0]
        assert len(header) == n and not set(header) & set(PROVENANCE)
    for name, n in zip(INFO, INFO_OWN):
        frame = pd.read_csv(processed(workdir, name))
        assert list(frame.columns[n:]) == PROVENANCE and len(frame.columns) == n + 8 and frame.empty
    assert processed(workdir, "sic").read_bytes() == b"sic,description\n"
    assert read_rows(processed(workdir, "filing_index")) == [INDEX_HEADER]


def test_whole_archive_matches_oracle(workdir):
    bad = [
        ("CIK0000000101.json", b"{not json"),
        ("CIK0000000102.json", doc(102, "Null ticker", tickers=["A", None])),
        ("CIK0000000103.json", b'{"cik": 103, "name": "twice", "name": "again"}'),
        ("CIK0000000104.json", {"cik": 104, "name": "files without name", "filings": {"files": [{"x": 1}]}}),
        ("CIK0000000105.json", {"cik": 105, "name": 5}),
        ("CIK0000000106.json", b'{"cik": 106, "name": "trailing"} x'),
        ("CIK0000000107.json", json.dumps({"cik": 107, "name": "caf\u00e9"}).encode().replace(b"cafe", b"x")
         .replace(b"\\u00e9", b"\xe9")),
        ("CIK0000000108.json", {"cik": 108, "name": "crc"}),
        ("CIK0000000109.json", {"cik": 109, "name": "big", "pad": " " * (65 << 20)}),
    ]
    entries = [(f"CIK{i:010d}.json", d) for i, d in enumerate(GOOD)] + bad + [("README.txt", b"skip me"),
                                                                              ("CIKlist.csv", b"skip")]
    zpath = workdir / "raw" / "submissions" / "submissions.zip"
    with zipfile.ZipFile(zpath, "w") as z:
        for name, data in entries:
            blob = data if isinstance(data, bytes) else json.dumps(data).encode()
            z.writestr(zipfile.ZipInfo(name), blob,
                       zipfile.ZIP_STORED if name.endswith("108.json") else zipfile.ZIP_DEFLATED)
    corrupt_crc(zpath, "CIK0000000108.json")

    out = sec._run_tables(str(workdir))
    companies, index, sic, count = oracle(GOOD)
    assert out["companies"] == count == 4
    assert out["submission_parse_errors"] == len(bad)
    assert out["distinct_sic_codes"] == 3 and out["filing_index_rows"] == len(index) == 3
    assert read_rows(processed(workdir, "company"))[1:] == companies
    assert read_rows(processed(workdir, "filing_index"))[1:] == index
    assert read_rows(processed(workdir, "sic")) == [["sic", "description"], ["100", "Farms"],
                                                    ["1000", "Mines"], ["2000", "Food\nand more"]]
    text = processed(workdir, "company").read_text()
    # Quoting only where needed.
    assert '\n42,"Answer, Inc.",100,Farms,DE,1231,,,operating,Alpha Corp (from 2001-01-01, until 2005-06-30); ' \
           'Beta Inc (until 2001-01-01)\n' not in text
    assert '\n42,"Answer, Inc.",100,Farms,DE,1231,,,operating,"Alpha Corp (from 2001-01-01, until 2005-06-30); ' \
           'Beta Inc (until 2001-01-01)"\n' in text
    assert '\n7,"Quote ""Q"" Co",2000,' in text
    assert pd.read_csv(processed(workdir, "company"), dtype=str).shape == (3, 10)


def test_whole_archive_missing_fails_before_touching_the_index(workdir):
    processed(workdir, "filing_index").parent.mkdir(parents=True)
    processed(workdir, "filing_index").write_text("old\n")
    zpath = workdir / "raw" / "submissions" / "submissions.zip"
    with pytest.raises(RuntimeError) as e:
        sec._run_tables(str(workdir))
    assert str(e.value) == f"malformed entry: missing {zpath}; run fetch_submissions_bulk first"
    assert processed(workdir, "filing_index").read_text() == "old\n"


@pytest.mark.parametrize("data,kind", [(b"PK\x03\x04 truncated", RuntimeError), (b"", RuntimeError)])
def test_broken_archive_is_a_zip_error_when_needed(workdir, data, kind):
    (workdir / "raw" / "submissions" / "submissions.zip").write_bytes(data)
    with pytest.raises(kind, match="^zip error: "):
        sec._run_tables(str(workdir), cik_list=[42])


def single(workdir, cik, d):
    p = workdir / "raw" / "submissions" / f"CIK{cik:010d}.json"
    p.write_bytes(d if isinstance(d, bytes) else json.dumps(d).encode())


FORMS = [("0000000042-24-000001", "4", "2024-03-01"), ("0000000042-19-000002", "10-K", "2019-03-15"),
         ("0000000042-22-000003", "4", "2022-05-05"), ("0000000042-20-000004", "", "")]


@pytest.mark.parametrize("kwargs,accessions", [
    ({}, ["0000000042-24-000001", "0000000042-19-000002", "0000000042-22-000003", "0000000042-20-000004"]),
    ({"form_types": ["4"]}, ["0000000042-24-000001", "0000000042-22-000003"]),
    ({"form_types": []}, []),
    ({"year_range": (2020, 2024)}, ["0000000042-24-000001", "0000000042-22-000003"]),
    ({"year_range": (2019, 2019)}, ["0000000042-19-000002"]),
    ({"form_types": ["10-K", "4"], "year_range": (2023, 2030)}, ["0000000042-24-000001"]),
])
def test_per_company_filters(workdir, kwargs, accessions):
    # A broken archive stays untouched while every wanted company has its file.
    (workdir / "raw" / "submissions" / "submissions.zip").write_bytes(b"not a zip")
    single(workdir, 42, doc(42, "Answer", forms=FORMS))
    out = sec._run_tables(str(workdir), cik_list=[42], **kwargs)
    assert out["companies"] == 1 and out["submission_parse_errors"] == 0
    assert [r[0] for r in read_rows(processed(workdir, "filing_index"))[1:]] == accessions


def test_per_company_without_any_archive_and_single_file_wins(workdir):
    single(workdir, 42, doc(42, "From file"))
    out = sec._run_tables(str(workdir), cik_list=[42])
    assert out["companies"] == 1
    write_zip(workdir / "raw" / "submissions" / "submissions.zip",
              [("CIK0000000042.json", doc(42, "From archive")), ("CIK0000000007.json", doc(7, "Seven"))])
    sec._run_tables(str(workdir), cik_list=[7, 42])
    assert [r[1] for r in read_rows(processed(workdir, "company"))[1:]] == ["Seven", "From file"]
    # A company with neither file nor entry is skipped without a count; one
    # without a file and no archive at all is the missing-archive error.
    assert sec._run_tables(str(workdir), cik_list=[8])["companies"] == 0
    os.remove(workdir / "raw" / "submissions" / "submissions.zip")
    with pytest.raises(RuntimeError, match="missing .*submissions.zip; run fetch_submissions_bulk first"):
        sec._run_tables(str(workdir), cik_list=[42, 8])


def test_discovery_and_bad_single_file(workdir):
    for name in ("17", "+42", "abc"):
        (workdir / "raw" / "filings" / name).mkdir(parents=True)
    (workdir / "raw" / "filings" / "77").write_text("a file")
    (workdir / "raw" / "financials").mkdir(parents=True)
    (workdir / "raw" / "financials" / "companyfacts_CIK0000000099.json").write_text("{}")
    for cik in (17, 42, 99, 77):
        single(workdir, cik, doc(cik, f"c{cik}"))
    single(workdir, 99, b'{"cik": 99, "name": "caf\xe9"}')  # not UTF-8: a parse error
    out = sec._run_tables(str(workdir))
    assert out["companies"] == 2 and out["submission_parse_errors"] == 1
    assert sorted(r[0] for r in read_rows(processed(workdir, "company"))[1:]) == ["17", "42"]


def test_cik_forms_give_one_company_row(workdir):
    write_zip(workdir / "raw" / "submissions" / "submissions.zip",
              [("CIK1.json", {"cik": 42, "name": "a"}), ("CIK2.json", {"cik": "0000000042", "name": "b"}),
               ("CIK3.json", {"cik": "CIK 42", "name": "c"}), ("CIK4.json", {"cik": None, "name": "d"}),
               ("CIK5.json", {"cik": [42], "name": "e"})])
    out = sec._run_tables(str(workdir))
    assert out["companies"] == 3 and out["submission_parse_errors"] == 0
    assert read_rows(processed(workdir, "company"))[1:] == [["42", "a", "", "", "", "", "", "", "", ""]]
    out = sec._run_tables(str(workdir), cik_list=[43])
    assert out["companies"] == 0


@pytest.mark.parametrize("bad", [{"cik_list": "42"}, {"year_range": (2020,)}, {"form_types": "4"},
                                 {"cik_list": [-1]}])
def test_bad_arguments(workdir, bad):
    with pytest.raises((TypeError, ValueError, OverflowError)):
        sec._run_tables(str(workdir), **bad)
