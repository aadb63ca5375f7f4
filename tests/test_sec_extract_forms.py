"""The proxy, 10-K, offering and 8-K extractors of an extraction run: their
rows against the parsers' own records of the same documents (through
_sec_internal._parse_filing), form labels, the counting rules, the file
choice and the order of rows across parse batches."""

import csv
import json
import zipfile

import pytest

import ombrix
from test_sec_parsers_forms import EARN_Q3, EIGHT_K, EXHIBIT21, PROXY, S1, TEN_K

sec = ombrix._sec_internal
parse = sec._parse_filing

CIK = 3333
# accession, form, stored documents
FILINGS = [
    ("0000003333-24-000001", "PRE 14A", {"proxy.htm": PROXY.replace("</body></html>", "") + TEN_K}),
    ("0000003333-24-000002", "10-K", {"tenk.htm": TEN_K, "ex21.htm": EXHIBIT21, "ex21.pdf": EXHIBIT21}),
    ("0000003333-24-000003", "S-1/A", {"s1.htm": S1}),
    ("0000003333-24-000004", "424B3", {"prospectus.htm": S1}),
    ("0000003333-24-000005", "424B6", {"prospectus.htm": S1}),
    ("0000003333-24-000006", "8-K", {"a.htm": EIGHT_K + EARN_Q3, "b.PDF": EIGHT_K, "c.txt": b"\xff\xfe bad"}),
    ("0000003333-24-000007", "8-K/A", {"D.HTM": EIGHT_K}),
]
UNINDEXED = ("0000003333-24-000099", {"ex21.htm": EXHIBIT21, "tenk.htm": TEN_K})


def put(root, acc, docs):
    d = root / "raw" / "filings" / str(CIK) / acc.replace("-", "")
    d.mkdir(parents=True, exist_ok=True)
    for name, text in docs.items():
        (d / name).write_bytes(text if isinstance(text, bytes) else text.encode())


def submission(filings):
    return {"cik": CIK, "name": "Acme Robotics, Inc.", "sic": "3569", "sicDescription": "Machinery",
            "filings": {"recent": {"accessionNumber": [f[0] for f in filings], "form": [f[1] for f in filings],
                                   "filingDate": ["2024-06-01"] * len(filings),
                                   "reportDate": [""] * len(filings), "primaryDocument": [""] * len(filings)}}}


@pytest.fixture
def workdir(tmp_path):
    (tmp_path / "raw" / "submissions").mkdir(parents=True)
    with zipfile.ZipFile(tmp_path / "raw" / "submissions" / "submissions.zip", "w") as z:
        z.writestr(f"CIK{CIK:010d}.json", json.dumps(submission(FILINGS)))
    for acc, _, docs in FILINGS:
        put(tmp_path, acc, docs)
    put(tmp_path, *UNINDEXED)
    return tmp_path


@pytest.fixture
def run(workdir):
    return workdir, sec.extract_all_py(str(workdir), force=True)


def rows(workdir, table):
    with open(workdir / "processed" / f"{table}.csv", newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def of(workdir, table, acc):
    return [r for r in rows(workdir, table) if r["source_accession"] == acc]


def cell(v):
    return "" if v is None else (str(int(v)) if float(v).is_integer() else repr(float(v)))


def slug(name):
    return "".join(c.lower() if c.isascii() and c.isalnum() else "-" if c.isspace() else "" for c in name)


def cells(r, names):
    return [r[n] for n in names]


def test_proxy(run):
    workdir, report = run
    acc, doc = FILINGS[0][0], FILINGS[0][2]["proxy.htm"]
    holders = parse("ownership_table", doc)
    assert holders and any(h["holder_kind"] == "director_officer" for h in holders)
    assert [cells(r, ["holding_nid", "person_nid", "shares", "percent_of_class", "security_title"])
            for r in of(workdir, "holding", acc)] == [
        [f"{acc}-{i}", "p-" + slug(h["holder_name"]), str(h["shares"]), cell(h["percent_of_class"]), "Common Stock"]
        for i, h in enumerate(holders)]
    assert [r["role_nid"] for r in of(workdir, "role", acc)] == [
        f"{acc}-{i}-p-{slug(h['holder_name'])}-role" for i, h in enumerate(holders)
        if h["holder_kind"] == "director_officer"]
    comp = parse("summary_compensation", doc)
    money = ["salary", "bonus", "stock_awards", "option_awards", "non_equity_incentive", "pension_change",
             "other_compensation", "total"]
    assert [cells(r, ["compensation_nid", "person_name", "person_nid", "fiscal_year"] + money)
            for r in of(workdir, "compensation", acc)] == [
        [f"{acc}-comp-{i}", c["person_name"], "p-" + slug(c["person_name"]), c["fiscal_year"]] +
        [cell(c[m]) for m in money] for i, c in enumerate(comp)]
    assert [cells(r, ["proposal_nid", "proposal_number", "board_recommendation", "meeting_date"])
            for r in of(workdir, "proposal", acc)] == [
        [f"{acc}-prop-{i}", p["proposal_number"], p["board_recommendation"], ""]
        for i, p in enumerate(parse("proposals", doc))]
    ratio, fees = parse("pay_ratio", doc), parse("audit_fees", doc)
    assert [cells(r, ["ceo_pay_ratio_nid", "fiscal_year", "ceo_total_comp", "median_employee_comp", "ratio"])
            for r in of(workdir, "ceo_pay_ratio", acc)] == [
        [f"{acc}-payratio", ratio["fiscal_year"], cell(ratio["ceo_total_comp"]),
         cell(ratio["median_employee_comp"]), cell(ratio["ratio"])]]
    assert [cells(r, ["audit_fees_nid", "auditor_name", "audit_fees", "tax_fees"])
            for r in of(workdir, "audit_fees", acc)] == [
        [f"{acc}-auditfees", fees["auditor_name"], cell(fees["audit_fees"]), cell(fees["tax_fees"])]]
    rpt = parse("related_party", doc)
    assert [cells(r, ["rpt_nid", "relationship", "year", "amount_usd"])
            for r in of(workdir, "related_party_transaction", acc)] == [
        [f"{acc}-rpt-{i}", t["relationship"], t["year"], cell(t["amount_usd"])] for i, t in enumerate(rpt)]
    proxy_rows = [r for name in ("holding", "role", "compensation", "proposal", "ceo_pay_ratio", "audit_fees",
                                 "related_party_transaction") for r in of(workdir, name, acc)]
    # A PRE 14A is labelled as the definitive statement.
    assert {r["source_form"] for r in proxy_rows} == {"DEF 14A"}
    assert (report["def14a"]["files_read"], report["def14a"]["rows_written"]) == (1, len(proxy_rows))


def test_ten_k_three_passes(run):
    workdir, report = run
    acc = FILINGS[1][0]
    holders = parse("ownership_table", TEN_K)
    assert [cells(r, ["holding_nid", "person_nid", "shares", "percent_of_class"])
            for r in of(workdir, "holding", acc)] == [
        [f"{acc}-it12-{i}", "p-" + slug(h["holder_name"]), str(h["shares"]), cell(h["percent_of_class"])]
        for i, h in enumerate(holders)]
    # Every holder is a person, whatever the parser's classification; the
    # proxy met the same names first, so each is written once.
    people = [r["person_nid"] for r in rows(workdir, "person")]
    assert len(people) == len(set(people)) and {"p-" + slug(h["holder_name"]) for h in holders} <= set(people)
    rpt = of(workdir, "related_party_transaction", acc)
    assert [r["rpt_nid"] for r in rpt] == [f"{acc}-rpt-{i}" for i in range(len(parse("related_party", TEN_K)))]
    subs = rows(workdir, "subsidiary")
    # The exhibit of the unindexed filing and the .pdf copy are never read.
    assert [cells(r, ["subsidiary_nid", "parent_cik", "name", "jurisdiction", "source_accession",
                      "source_document"]) for r in subs] == [
        [f"{CIK}-{acc}-{i}", str(CIK), s["name"], s["jurisdiction"], acc, "ex21.htm"]
        for i, s in enumerate(parse("exhibit21", EXHIBIT21))]
    assert {r["source_form"] for r in subs + rpt} == {"10-K"}
    # Files and errors count the exhibit pass only; rows count all three.
    assert (report["ten_k"]["files_read"], report["ten_k"]["parse_errors"], report["ten_k"]["rows_written"]) == \
        (1, 0, len(holders) + len(rpt) + len(subs))


@pytest.mark.parametrize("index,label,key", [(2, "S-1", "s1"), (3, "424B", "prospectus")])
def test_offerings(run, index, label, key):
    workdir, report = run
    acc = FILINGS[index][0]
    o, uop = parse("offering", S1), parse("use_of_proceeds", S1)
    sellers, underwriters = parse("selling_stockholders", S1), parse("underwriters", S1)
    assert [cells(r, ["offering_nid", "offering_type", "shares_offered", "price_per_share", "gross_proceeds",
                      "net_proceeds", "currency", "is_overallotment_exercised"])
            for r in of(workdir, "offering", acc)] == [
        [f"{acc}-offering", o["offering_type"], cell(o["shares_offered"]), cell(o["price_per_share"]),
         cell(o["gross_proceeds"]), cell(o["net_proceeds"]), "USD", ""]]
    assert [cells(r, ["ss_nid", "person_nid", "holder_name", "shares_before", "shares_offered", "shares_after",
                      "pct_before"]) for r in of(workdir, "selling_stockholder", acc)] == [
        [f"{acc}-ss-{i}", "p-" + slug(s["holder_name"]), s["holder_name"], cell(s["shares_before"]),
         cell(s["shares_offered"]), cell(s["shares_after"]), ""] for i, s in enumerate(sellers)]
    assert [cells(r, ["underwriter_nid", "underwriter_name", "role"]) for r in of(workdir, "underwriter", acc)] == [
        [f"{acc}-uw-{i}", u["underwriter_name"], ""] for i, u in enumerate(underwriters)]
    assert [cells(r, ["uop_nid", "amount_usd", "narrative"]) for r in of(workdir, "use_of_proceeds", acc)] == [
        [f"{acc}-uop", cell(uop["amount_usd"]), uop["narrative"]]]
    written = [r for t in ("offering", "selling_stockholder", "underwriter", "use_of_proceeds")
               for r in of(workdir, t, acc)]
    assert {r["source_form"] for r in written} == {label}
    assert (report[key]["files_read"], report[key]["rows_written"]) == (1, len(written))
    # 424B6 is not among the prospectus forms.
    assert of(workdir, "offering", FILINGS[4][0]) == []


def test_eightk_two_passes(run):
    workdir, report = run
    acc, acc_a = FILINGS[5][0], FILINGS[6][0]
    items = parse("eightk_items", EIGHT_K + EARN_Q3)
    events = rows(workdir, "corporate_event")
    # b.PDF is no document; D.HTM is one.
    assert [(r["event_nid"], r["source_document"]) for r in events] == \
        [(f"{acc}-{i['item_code']}", "a.htm") for i in items] + \
        [(f"{acc_a}-{i['item_code']}", "D.HTM") for i in parse("eightk_items", EIGHT_K)]
    changes = parse("officer_change", EIGHT_K + EARN_Q3)
    assert [cells(r, ["officer_change_nid", "person_name", "person_nid", "change_type", "effective_date"])
            for r in of(workdir, "officer_change", acc)] == [
        [f"{acc}-oc-{i}", c["person_name"], "p-" + slug(c["person_name"]), c["change_type"], c["effective_date"]]
        for i, c in enumerate(changes)]
    e = parse("earnings_release", EIGHT_K + EARN_Q3)
    assert [cells(r, ["earnings_release_nid", "period_end_date", "revenue", "net_income", "eps_basic",
                      "eps_diluted", "guidance_eps_low"]) for r in of(workdir, "earnings_release", acc)] == [
        [f"{acc}-earnings", e["period_end_date"], cell(e["revenue"]), cell(e["net_income"]), cell(e["eps_basic"]),
         cell(e["eps_diluted"]), ""]]
    # a.htm counts in both passes, D.HTM in the first; the bad c.txt fails both.
    eightk = report["eightk"]
    assert (eightk["files_read"], eightk["parse_errors"]) == (3, 2)
    assert eightk["rows_written"] == len(events) + len(rows(workdir, "officer_change")) + 1


def test_batches_keep_document_order(tmp_path):
    """300 8-Ks: two parse batches, rows in walk order (byte order of the
    names at every level)."""
    (tmp_path / "raw" / "submissions").mkdir(parents=True)
    filings = [(f"0000003333-24-{n:06d}", "8-K") for n in range(300)]
    with zipfile.ZipFile(tmp_path / "raw" / "submissions" / "submissions.zip", "w") as z:
        z.writestr(f"CIK{CIK:010d}.json", json.dumps(submission(filings)))
    one_item = "<p>Item {code} Other Events.</p>"
    for n, (acc, _) in enumerate(filings):
        put(tmp_path, acc, {"r.htm": one_item.format(code=f"8.{n % 100:02d}")})
    report = sec.extract_all_py(str(tmp_path))
    got = [r["event_nid"] for r in rows(tmp_path, "corporate_event")]
    assert got == sorted(got) and len(got) == 300
    assert report["eightk"]["files_read"] == 300


@pytest.mark.parametrize("level", ["company", "filing"])
def test_linked_folders_are_not_walked(tmp_path, level):
    """A link in place of a company or filing folder is not followed: the
    walk stays inside the work directory."""
    (tmp_path / "raw" / "submissions").mkdir(parents=True)
    acc = "0000003333-24-000001"
    with zipfile.ZipFile(tmp_path / "raw" / "submissions" / "submissions.zip", "w") as z:
        z.writestr(f"CIK{CIK:010d}.json", json.dumps(submission([(acc, "8-K")])))
    outside = tmp_path / "outside" / str(CIK) / acc.replace("-", "")
    outside.mkdir(parents=True)
    (outside / "a.htm").write_text(EIGHT_K)
    filings = tmp_path / "raw" / "filings"
    if level == "company":
        filings.mkdir(parents=True)
        (filings / str(CIK)).symlink_to(outside.parent, target_is_directory=True)
    else:
        (filings / str(CIK)).mkdir(parents=True)
        (filings / str(CIK) / acc.replace("-", "")).symlink_to(outside, target_is_directory=True)
    report = sec.extract_all_py(str(tmp_path))
    assert rows(tmp_path, "corporate_event") == [] and report["eightk"]["files_read"] == 0
