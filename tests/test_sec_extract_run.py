"""The SEC extraction run through _sec_internal.extract_all_py: the 33 tables
with their headers and provenance, the 13F, XBRL, Schedule 13 and 8-K rows
against independent readings of the same documents, the filters, the report
and reruns (the completion marker)."""

import csv
import json
import os
import re
import shutil
import time
import xml.etree.ElementTree as ET
import zipfile

import pandas as pd
import pytest

import ombrix

sec = ombrix._sec_internal

PROVENANCE = ["source_form", "source_accession", "source_document", "source_url", "source_lot",
              "source_page", "source_paragraph", "source_extracted_at"]
# The catalogue: name, own columns; the first four are identity tables.
CATALOGUE = [
    ("company", "cik name sic sic_description state_of_incorporation fiscal_year_end tickers exchanges entity_type "
                "former_names"),
    ("person", "person_nid display_name cik"),
    ("security", "cusip name title_of_class"),
    ("institutional_manager", "manager_cik name"),
    ("insider_transaction", "transaction_nid person_nid issuer_cik direction security_title transaction_date "
                            "transaction_code shares price_per_share total_value direct_indirect is_derivative "
                            "equity_swap footnote_text"),
    ("holding", "holding_nid person_nid issuer_cik security_title as_of_date shares percent_of_class "
                "direct_indirect is_derivative"),
    ("role", "role_nid person_nid issuer_cik role_type officer_title since_date"),
    ("planned_sale", "planned_sale_nid person_nid issuer_cik security_class shares approx_sale_date broker_name "
                     "aggregate_market_value payment_date securities_acquired_date nature_of_acquisition"),
    ("institutional_holding", "institutional_holding_nid manager_cik cusip name_of_issuer title_of_class figi value "
                              "shares shares_type put_call investment_discretion voting_sole voting_shared "
                              "voting_none other_managers quarter"),
    ("activist_filing", "activist_filing_nid filer_nid filer_type filer_name issuer_cik security_cusip "
                        "security_class aggregate_amount percent_of_class sole_voting_power shared_voting_power "
                        "sole_dispositive_power shared_dispositive_power type_of_reporting_person citizenship "
                        "purpose_text source_of_funds member_of_group is_amendment original_filing_accession"),
    ("holder_group", "group_link_nid filer_a_nid filer_b_nid issuer_cik"),
    ("subsidiary", "subsidiary_nid parent_cik name jurisdiction"),
    ("related_party_transaction", "rpt_nid issuer_cik counterparty_name relationship year amount_usd description"),
    ("auditor", "auditor_record_nid issuer_cik auditor_name auditor_location pcaob_id fiscal_year"),
    ("corporate_event", "event_nid issuer_cik item_code description event_date"),
    ("officer_change", "officer_change_nid issuer_cik person_name person_nid change_type position_title "
                       "effective_date reason_summary"),
    ("ma_event", "ma_event_nid issuer_cik counterparty_name counterparty_cik transaction_type effective_date "
                 "consideration_summary deal_value_usd"),
    ("vote_result", "vote_result_nid issuer_cik meeting_date proposal_number proposal_description votes_for "
                    "votes_against votes_abstain broker_non_votes outcome"),
    ("auditor_change", "auditor_change_nid issuer_cik prior_auditor new_auditor change_date reason_summary"),
    ("restatement", "restatement_nid issuer_cik filing_date period_restated_start period_restated_end "
                    "items_affected reason_summary"),
    ("earnings_release", "earnings_release_nid issuer_cik period_end_date fiscal_period revenue net_income eps_basic "
                         "eps_diluted guidance_revenue_low guidance_revenue_high guidance_eps_low guidance_eps_high"),
    ("proposal", "proposal_nid issuer_cik meeting_date proposal_number description board_recommendation "
                 "proposal_type"),
    ("compensation", "compensation_nid person_name person_nid issuer_cik fiscal_year position_title salary bonus "
                     "stock_awards option_awards non_equity_incentive pension_change other_compensation total"),
    ("pay_vs_performance", "pvp_nid issuer_cik fiscal_year ceo_actual_comp ceo_reported_comp avg_neo_actual_comp "
                           "avg_neo_reported_comp total_shareholder_return peer_tsr net_income "
                           "company_selected_measure"),
    ("ceo_pay_ratio", "ceo_pay_ratio_nid issuer_cik fiscal_year ceo_total_comp median_employee_comp ratio"),
    ("audit_fees", "audit_fees_nid issuer_cik fiscal_year auditor_name audit_fees audit_related_fees tax_fees "
                   "other_fees"),
    ("fund_vote", "fund_vote_nid manager_cik series_id issuer_name security_cusip meeting_date proposal_description "
                  "shares_voted shares_on_loan vote_for vote_against vote_abstain vote_withhold "
                  "management_recommendation vote_source"),
    ("offering", "offering_nid issuer_cik offering_type shares_offered price_per_share gross_proceeds net_proceeds "
                 "currency is_overallotment_exercised"),
    ("selling_stockholder", "ss_nid person_nid holder_name issuer_cik shares_before shares_offered shares_after "
                            "pct_before pct_after"),
    ("underwriter", "underwriter_nid underwriter_name issuer_cik role shares_underwritten discount_per_share"),
    ("use_of_proceeds", "uop_nid issuer_cik category amount_usd narrative"),
    ("merger", "merger_nid target_cik target_name acquirer_cik acquirer_name consideration_type cash_per_share "
               "exchange_ratio deal_value_usd expected_close_date"),
    ("metric_fact", "metric_fact_nid issuer_cik tag ddate qtrs uom value dimensional_context"),
]
NONE_TABLES = ["auditor", "ma_event", "vote_result", "auditor_change", "restatement", "pay_vs_performance",
               "fund_vote", "merger"]
FORM_KEYS = ["form3", "form4", "form5", "form144", "form13f", "schedule13", "def14a", "eightk", "ten_k", "ten_q",
             "s1", "s3", "s4", "prospectus", "formd", "npx", "xbrl"]
REPORT_KEYS = ["extracted_at", "total_rows", "submission_parse_errors", "distinct_sic_codes", "total_ms",
               "identity_ms", "companies", "people", "securities", "managers"] + FORM_KEYS
STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

MANAGER, ISSUER = 1111, 2222
ACC_13F, ACC_13F_UNINDEXED = "0000001111-24-000001", "0000001111-24-000099"
ACC_13D, ACC_8K = "0000002222-24-000003", "0000002222-24-000004"

HOLDING = """  <infoTable>
    <nameOfIssuer>{name}</nameOfIssuer><titleOfClass>{title}</titleOfClass><cusip>{cusip}</cusip>
    <figi>{figi}</figi><value>{value}</value>
    <shrsOrPrnAmt><sshPrnamt>{shares}</sshPrnamt><sshPrnamtType>SH</sshPrnamtType></shrsOrPrnAmt>{put}
    <investmentDiscretion>SOLE</investmentDiscretion>{others}
    <votingAuthority><Sole>{sole}</Sole><Shared>{shared}</Shared><None>0</None></votingAuthority>
  </infoTable>
"""
INFO_TABLE = ('<?xml version="1.0" encoding="UTF-8"?>\n'
              '<informationTable xmlns="http://www.sec.gov/edgar/document/thirteenf/informationtable">\n' + "".join(
                  HOLDING.format(**h) for h in [
                      dict(name="ALPHA CORP", title="COM", cusip="000111AAA", figi="BBG001", value="0",
                           shares="1250000", put="", others="", sole="1250000", shared="0.25"),
                      dict(name="NO CUSIP INC", title="COM", cusip="", figi="", value="5", shares="5", put="",
                           others="", sole="5", shared="0"),
                      dict(name="ALPHA CORP", title="COM", cusip="000111AAA", figi="", value="1,250,000",
                           shares="10", put="<putCall>Put</putCall>",
                           others="<otherManagers><otherManager>1</otherManager><otherManager>3</otherManager>"
                                  "</otherManagers>", sole="0", shared="10"),
                      dict(name="BETA &amp; SONS", title="CL A", cusip="000222BBB", figi="", value="12.5",
                           shares="7", put="", others="", sole="7", shared="0")]) +
              "</informationTable>\n")

COVER = """(1) NAMES OF REPORTING PERSONS
{name}
(2) CHECK THE APPROPRIATE BOX IF A MEMBER OF A GROUP (a) [ ] (b) [X]
(4) SOURCE OF FUNDS: {funds}
(6) CITIZENSHIP OR PLACE OF ORGANIZATION: {citizen}
(7) SOLE VOTING POWER: {sole}
(8) SHARED VOTING POWER: 0
(9) SOLE DISPOSITIVE POWER: {sole}
(10) SHARED DISPOSITIVE POWER: 0
(11) AGGREGATE AMOUNT BENEFICIALLY OWNED BY EACH REPORTING PERSON: {sole}
(13) PERCENT OF CLASS REPRESENTED BY AMOUNT IN ROW (11): {pct}%
(14) {code}
"""
# Entity by code, person despite "Capital" (code IN, no marker), entity by the " LLC" marker.
PERSONS = [("Alpha Capital Partners L.P.", "WC", "Delaware", "1,000,000", "6.4", "PN"),
           ("Gamma Capital", "PF", "United States", "25,000", "0", "IN"),
           ("Beta Holdings LLC", "AF", "Delaware", "500", "0.3", "OO")]
SCHEDULE_13D = ("SCHEDULE 13D\nUnder the Securities Exchange Act of 1934 (Amendment No. 1)\n" + "".join(
    COVER.format(name=n, funds=f, citizen=c, sole=s, pct=p, code=t) for n, f, c, s, p, t in PERSONS) +
    "Item 4. Purpose of Transaction.\nInvestment.\nItem 5. Interest in Securities of the Issuer.\nNone.\n")

EIGHT_K = ("<html><body><p>FORM 8-K</p><p>CURRENT REPORT</p>\n"
           "<p>Item 2.02 Results of Operations and Financial Condition.</p>\n"
           "<p>The Company issued a press release.</p>\n"
           "<p>Item 9.01 Financial Statements and Exhibits.</p></body></html>\n")

CONCEPT_FACTS = {
    "us-gaap": {
        "Revenues": {"units": {"USD": [
            {"start": "2023-01-01", "end": "2023-12-31", "val": 1250000, "accn": "0000002222-24-000010", "fy": 2023,
             "fp": "FY", "form": "10-K", "frame": "CY2023"},
            {"start": "2024-01-01", "end": "2024-03-31", "val": 2e15, "accn": "0000002222-24-000011", "fy": 2024,
             "fp": "Q1", "form": "10-Q"},
            {"start": "2024-01-01", "end": "2024-06-30", "val": 7, "accn": "0000002222-24-000012", "fy": 2024,
             "fp": "H1"}]}},
        "Assets": {"units": {"USD": [
            {"end": "2023-12-31", "val": 0, "accn": "0000002222-24-000010", "fy": 2023, "fp": "FY", "form": "10-K"}]}},
        "SomethingElse": {"units": {"USD": [
            {"end": "2023-12-31", "val": 3, "accn": "0000002222-24-000010", "fy": 2023, "fp": "FY", "form": "10-K"}]}},
        "EarningsPerShareBasic": {"units": {"USD/shares": [
            {"start": "2023-01-01", "end": "2023-12-31", "val": 1.25, "accn": "0000002222-24-000010", "fy": 2023,
             "fp": "FY", "form": "10-K"}]}},
    },
    "dei": {
        "CommonStockSharesOutstanding": {"units": {"shares": [
            {"end": "2024-02-01", "val": 123456789, "accn": "0000002222-24-000010", "fy": 2023, "fp": "FY",
             "form": "10-K"}]}},
    },
}
KEPT = {"Revenues", "Assets", "EarningsPerShareBasic", "CommonStockSharesOutstanding"}


def submission(cik, name, filings):
    return {"cik": f"{cik:010d}", "name": name, "sic": "6211", "sicDescription": "Brokers",
            "tickers": [], "exchanges": [], "entityType": "operating", "stateOfIncorporation": "DE",
            "fiscalYearEnd": "1231", "formerNames": [],
            "filings": {"recent": {"accessionNumber": [f[0] for f in filings], "form": [f[1] for f in filings],
                                   "filingDate": [f[2] for f in filings], "reportDate": [f[2] for f in filings],
                                   "primaryDocument": ["d.htm" for _ in filings]}, "files": []}}


def write_workdir(root):
    with zipfile.ZipFile(root / "raw" / "submissions" / "submissions.zip", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(f"CIK{MANAGER:010d}.json", json.dumps(submission(MANAGER, "Manager LLC", [
            (ACC_13F, "13F-HR", "2024-02-14")])))
        # The 13D is indexed as an amendment of the 13G: its file name decides the label.
        z.writestr(f"CIK{ISSUER:010d}.json", json.dumps(submission(ISSUER, "Issuer Inc", [
            (ACC_13D, "SC 13G/A", "2024-03-01"), (ACC_8K, "8-K", "2024-05-01")])))

    def put(cik, acc, name, text):
        d = root / "raw" / "filings" / str(cik) / acc.replace("-", "")
        d.mkdir(parents=True, exist_ok=True)
        (d / name).write_text(text, encoding="utf-8")

    put(MANAGER, ACC_13F, "form13fInfoTable.xml", INFO_TABLE)
    put(MANAGER, ACC_13F, "primary_doc.xml", "<edgarSubmission/>")  # not an information table by name
    put(MANAGER, ACC_13F_UNINDEXED, "infotable.xml", INFO_TABLE)
    put(ISSUER, ACC_13D, "sc13d.htm", SCHEDULE_13D)
    put(ISSUER, ACC_8K, "form8k.htm", EIGHT_K)
    fin = root / "raw" / "financials"
    fin.mkdir(parents=True)
    facts = {"cik": ISSUER, "entityName": "Issuer Inc", "facts": CONCEPT_FACTS}
    (fin / f"companyfacts_CIK{ISSUER:010d}.json").write_text(json.dumps(facts))
    (fin / "companyfacts.json").write_text(json.dumps(facts))
    return root


@pytest.fixture
def workdir(tmp_path):
    (tmp_path / "raw" / "submissions").mkdir(parents=True)
    return write_workdir(tmp_path)


def rows(workdir, table):
    with open(workdir / "processed" / f"{table}.csv", newline="", encoding="utf-8") as f:
        return [dict(r) for r in csv.DictReader(f)]


def snapshot(workdir):
    return {p.name: p.read_bytes() for p in sorted((workdir / "processed").iterdir())}


def provenance(form, accession, cik, document, at):
    return {"source_form": form, "source_accession": accession, "source_document": document,
            "source_url": f"/Archives/edgar/data/{cik}/{accession.replace('-', '')}/{document}",
            "source_lot": "", "source_page": "", "source_paragraph": "", "source_extracted_at": at}


def own(row):
    """The row without its provenance columns."""
    return {k: v for k, v in row.items() if k not in PROVENANCE}


def cell(v):
    return "" if v is None else (str(int(v)) if float(v).is_integer() else repr(float(v)))


@pytest.fixture
def run(workdir):
    return workdir, sec.extract_all_py(str(workdir), force=True)


def test_tables_and_headers(run):
    workdir, report = run
    for name, cols in CATALOGUE:
        path = workdir / "processed" / f"{name}.csv"
        header = cols.split() + ([] if name in ("company", "person", "security", "institutional_manager")
                                 else PROVENANCE)
        with open(path, newline="") as f:
            assert next(csv.reader(f)) == header, name
        frame = pd.read_csv(path, dtype=str, keep_default_na=False)
        assert list(frame.columns) == header
        if name in NONE_TABLES:
            assert frame.empty, name
    assert len(CATALOGUE) == 33 and sum(name not in ("company", "person", "security", "institutional_manager")
                                        for name, _ in CATALOGUE) == 29
    assert {"filing_index.csv", "sic.csv", ".extraction_complete"} <= set(snapshot(workdir))
    # No insider filing is stored: those tables keep their headers alone.
    # (The insider stage still looks at the 13F filing's XML documents and
    # counts what it cannot read as ownership documents.)
    for table in ("insider_transaction", "planned_sale", "role"):
        assert rows(workdir, table) == []
    for key in ("form3", "form4", "form5", "form144", "formd"):
        assert (report[key]["files_read"], report[key]["rows_written"]) == (0, 0)


def info_table_oracle(text):
    local = lambda e: e.tag.rsplit("}", 1)[-1]
    out = []
    for i, t in enumerate(e for e in ET.fromstring(text).iter() if local(e) == "infoTable"):
        found = {}
        for e in t.iter():
            if e is not t and not len(e):
                found.setdefault(local(e), []).append((e.text or "").strip())
        one = lambda tag: found.get(tag, [""])[0]
        number = lambda tag: cell(float(one(tag).replace(",", "")))
        if not one("cusip"):
            continue
        out.append({
            "institutional_holding_nid": f"{ACC_13F}-{i}-{one('cusip')}", "manager_cik": str(MANAGER),
            "cusip": one("cusip"), "name_of_issuer": one("nameOfIssuer"), "title_of_class": one("titleOfClass"),
            "figi": one("figi"), "value": number("value"), "shares": number("sshPrnamt"),
            "shares_type": one("sshPrnamtType"), "put_call": one("putCall"),
            "investment_discretion": one("investmentDiscretion"), "voting_sole": number("Sole"),
            "voting_shared": number("Shared"), "voting_none": number("None"),
            "other_managers": ",".join(found.get("otherManager", [])), "quarter": ""})
    return out


def test_13f_rows_against_etree(run):
    workdir, report = run
    at = report["extracted_at"]
    got = rows(workdir, "institutional_holding")
    assert [own(r) for r in got] == info_table_oracle(INFO_TABLE)
    # Spelled out once: the ids skip the empty CUSIP at index 1, zeros stay "0".
    assert [r["institutional_holding_nid"] for r in got] == [
        f"{ACC_13F}-0-000111AAA", f"{ACC_13F}-2-000111AAA", f"{ACC_13F}-3-000222BBB"]
    assert (got[0]["value"], got[0]["shares"], got[0]["voting_shared"], got[0]["voting_none"]) == \
        ("0", "1250000", "0.25", "0")
    assert all(r | provenance("13F-HR", ACC_13F, MANAGER, "form13fInfoTable.xml", at) == r for r in got)
    assert rows(workdir, "security") == [
        {"cusip": "000111AAA", "name": "ALPHA CORP", "title_of_class": "COM"},
        {"cusip": "000222BBB", "name": "BETA & SONS", "title_of_class": "CL A"}]
    assert {"manager_cik": "1111", "name": "1111"} in rows(workdir, "institutional_manager")
    # The unindexed table is never read: one file, three rows.
    assert (report["form13f"]["files_read"], report["form13f"]["parse_errors"],
            report["form13f"]["rows_written"]) == (1, 0, 3)


def xbrl_oracle(facts, at):
    out = []
    i = 0
    for taxonomy, concepts in facts.items():
        for concept, body in concepts.items():
            for unit, values in body["units"].items():
                for f in values:
                    if concept not in KEPT:
                        continue
                    tag = f"{taxonomy}:{concept}"
                    fp = f.get("fp", "")
                    qtrs = "0" if "start" not in f or len(fp) != 2 else \
                        {"FY": "4", "Q1": "1", "Q2": "1", "Q3": "1", "Q4": "1"}.get(fp, "0")
                    v = f["val"]
                    value = str(int(v)) if float(v).is_integer() and abs(v) < 1e15 else \
                        (f"{v:.0f}" if float(v).is_integer() else repr(float(v)))
                    row = {"metric_fact_nid": f"{f['accn']}-{i}-{tag}", "issuer_cik": str(ISSUER), "tag": tag,
                           "ddate": f["end"], "qtrs": qtrs, "uom": unit, "value": value,
                           "dimensional_context": f.get("frame") or f"{f['fy']}{fp}"}
                    row.update(provenance(f.get("form", "10-K"), f["accn"], ISSUER, "", at))
                    out.append(row)
                    i += 1
    return out


def test_xbrl_rows_against_json(run):
    workdir, report = run
    got = rows(workdir, "metric_fact")
    assert got == xbrl_oracle(CONCEPT_FACTS, report["extracted_at"])
    assert got[0]["source_url"] == f"/Archives/edgar/data/{ISSUER}/000000222224000010/"
    assert [r["value"] for r in got[:4]] == ["1250000", "2000000000000000", "7", "0"]
    # companyfacts.json is no company's file: skipped, not counted.
    assert (report["xbrl"]["files_read"], report["xbrl"]["parse_errors"], report["xbrl"]["rows_written"]) == \
        (1, 0, len(got))


def test_schedule13_three_persons(run):
    workdir, report = run
    at = report["extracted_at"]
    nids = ["rp-alpha-capital-partners-lp", "rp-gamma-capital", "rp-beta-holdings-llc"]
    acts = rows(workdir, "activist_filing")
    assert [own(r) for r in acts] == [
        {"activist_filing_nid": f"{ACC_13D}-{i}-act", "filer_nid": nids[i], "filer_type": kind, "filer_name": name,
         "issuer_cik": str(ISSUER), "security_cusip": "", "security_class": "Common Stock",
         "aggregate_amount": amount.replace(",", ""), "percent_of_class": pct,
         "sole_voting_power": amount.replace(",", ""), "shared_voting_power": "0",
         "sole_dispositive_power": amount.replace(",", ""), "shared_dispositive_power": "0",
         "type_of_reporting_person": code, "citizenship": f"CITIZENSHIP OR PLACE OF ORGANIZATION: {citizen}",
         "purpose_text": acts[0]["purpose_text"], "source_of_funds": f"SOURCE OF FUNDS: {funds}",
         "member_of_group": "", "is_amendment": "1", "original_filing_accession": ""}
        for i, ((name, funds, citizen, amount, pct, code), kind) in
        enumerate(zip(PERSONS, ["entity", "person", "entity"]))]
    assert "Investment." in acts[0]["purpose_text"]
    holdings = [r for r in rows(workdir, "holding") if r["source_accession"] == ACC_13D]
    assert [(r["holding_nid"], r["person_nid"], r["shares"], r["percent_of_class"], r["is_derivative"])
            for r in holdings] == [(f"{ACC_13D}-{i}-h", nids[i], p[3].replace(",", ""), p[4], "0")
                                   for i, p in enumerate(PERSONS)]
    groups = rows(workdir, "holder_group")
    assert [own(r) for r in groups] == [
        {"group_link_nid": f"{ACC_13D}-grp-{k}", "filer_a_nid": nids[0], "filer_b_nid": nids[k],
         "issuer_cik": str(ISSUER)} for k in (1, 2)]
    for r in acts + holdings + groups:
        assert r | provenance("SC 13D", ACC_13D, ISSUER, "sc13d.htm", at) == r
    assert rows(workdir, "person") == [{"person_nid": nids[1], "display_name": "Gamma Capital", "cik": ""}]
    managers = rows(workdir, "institutional_manager")
    assert {"manager_cik": nids[0], "name": PERSONS[0][0]} in managers
    assert {"manager_cik": nids[2], "name": PERSONS[2][0]} in managers
    assert report["schedule13"]["rows_written"] == 8 and report["schedule13"]["files_read"] == 1


@pytest.mark.parametrize("name,slug", [
    ("Jane  Q.\tDoe", "jane--q-doe"),
    ("MAR\u00cdA\u00a0JOS\u00c9\u2003Garc\u00eda 2nd", "mara-jos-garca-2nd"),
    ("O'Brien & Co., 3rd", "obrien--co-3rd"),
])
def test_name_slug_in_ids(workdir, name, slug):
    """Filer ids: ASCII letters lower-cased, digits kept, every Unicode
    White_Space character a dash (no-break and em spaces too), the rest
    dropped."""
    doc = workdir / "raw" / "filings" / str(ISSUER) / ACC_13D.replace("-", "") / "sc13d.htm"
    doc.write_text(SCHEDULE_13D.replace("Gamma Capital", name), encoding="utf-8")
    sec.extract_all_py(str(workdir), force=True, form_types=["SC 13G/A"])
    act = rows(workdir, "activist_filing")[1]
    assert (act["filer_name"], act["filer_nid"]) == (name, "rp-" + slug)


def test_eightk_items(run):
    workdir, report = run
    events = rows(workdir, "corporate_event")
    assert [(r["event_nid"], r["item_code"], r["issuer_cik"]) for r in events] == [
        (f"{ACC_8K}-2.02", "2.02", str(ISSUER)), (f"{ACC_8K}-9.01", "9.01", str(ISSUER))]
    for r in events:
        assert r | provenance("8-K", ACC_8K, ISSUER, "form8k.htm", report["extracted_at"]) == r
    assert report["eightk"]["rows_written"] == 2 + len(rows(workdir, "earnings_release")) + \
        len(rows(workdir, "officer_change"))


def test_report(run):
    workdir, report = run
    assert list(report) == REPORT_KEYS
    assert STAMP.match(report["extracted_at"])
    for key in FORM_KEYS:
        assert list(report[key]) == ["files_read", "parse_errors", "rows_written", "duration_ms"]
    assert report["total_rows"] == sum(report[k]["rows_written"] for k in FORM_KEYS)
    info = sum(len(rows(workdir, name)) for name, _ in CATALOGUE[4:])
    assert report["total_rows"] == info
    assert (report["companies"], report["people"], report["securities"], report["managers"]) == (
        len(rows(workdir, "company")), len(rows(workdir, "person")), len(rows(workdir, "security")),
        len(rows(workdir, "institutional_manager")))
    assert report["companies"] == 2 and report["distinct_sic_codes"] == 1
    assert report["submission_parse_errors"] == 0
    assert (workdir / "processed" / ".extraction_complete").read_text() == report["extracted_at"] + "\n"
    for key in ("ten_q", "s3", "s4", "npx", "s1", "prospectus", "def14a", "ten_k"):
        assert report[key]["rows_written"] == 0


def rows_by_table(workdir):
    return {name: len(rows(workdir, name)) for name, _ in CATALOGUE}


@pytest.mark.parametrize("kwargs,check", [
    ({"cik_list": [ISSUER]}, lambda w, r: r["form13f"]["rows_written"] == 0 and
     {"manager_cik": "1111", "name": "1111"} not in rows(w, "institutional_manager") and
     r["schedule13"]["rows_written"] == 8 and r["companies"] == 1),
    ({"cik_list": []}, lambda w, r: r["form13f"]["rows_written"] == 3 and r["companies"] == 2),
    ({"cik_list": [MANAGER]}, lambda w, r: r["form13f"]["rows_written"] == 3 and r["xbrl"]["rows_written"] == 0
     and r["eightk"]["rows_written"] == 0),
    ({"form_types": ["8-K"]}, lambda w, r: r["eightk"]["rows_written"] == 2 and r["xbrl"]["rows_written"] > 0 and
     r["form13f"]["rows_written"] == r["schedule13"]["rows_written"] == 0),
    ({"form_types": []}, lambda w, r: r["eightk"]["rows_written"] == 2 and r["form13f"]["rows_written"] == 3),
    ({"year_range": (2010, 2011)}, lambda w, r: r["total_rows"] == r["xbrl"]["rows_written"] > 0 and
     r["companies"] == 2),
    ({"year_range": (2024, 2024)}, lambda w, r: r["form13f"]["rows_written"] == 3 and r["eightk"]["rows_written"]),
])
def test_filters(workdir, kwargs, check):
    report = sec.extract_all_py(str(workdir), force=True, **kwargs)
    assert check(workdir, report)
    assert report["total_rows"] == sum(rows_by_table(workdir)[name] for name, _ in CATALOGUE[4:])


@pytest.mark.parametrize("year_range,exc,text", [
    ((2020, 2021, 2022), ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ((2020,), ValueError, "expected tuple of length 2, but got tuple of length 1"),
    ([2020, 2021], TypeError, "year_range"),
    ("2020", TypeError, "year_range"),
    ((2020, 70000), OverflowError, "year_range"),
    ((-1, 2020), OverflowError, "year_range"),
])
def test_year_range_errors(tmp_path, year_range, exc, text):
    with pytest.raises(exc, match=re.escape(text)):
        sec.extract_all_py(str(tmp_path), year_range=year_range)
    assert not (tmp_path / "processed").exists()


@pytest.mark.parametrize("kwargs,exc,text", [
    ({"force": 1}, TypeError, "force"),
    ({"force": None}, TypeError, "force"),
    ({"cik_list": "2222"}, TypeError, "cik_list"),
    ({"cik_list": [-1]}, OverflowError, "cik_list"),
    ({"form_types": "8-K"}, TypeError, "form_types"),
    ({"bogus": 1}, TypeError, "bogus"),
])
def test_argument_errors(tmp_path, kwargs, exc, text):
    with pytest.raises(exc, match=text):
        sec.extract_all_py(str(tmp_path), **kwargs)


def test_unforced_rerun_is_a_no_op(workdir):
    first = sec.extract_all_py(str(workdir))
    assert first["total_rows"] > 0
    before = snapshot(workdir)
    time.sleep(1.05)  # the stamp has whole seconds
    again = sec.extract_all_py(str(workdir))
    assert snapshot(workdir) == before
    assert STAMP.match(again["extracted_at"]) and again["extracted_at"] > first["extracted_at"]
    assert again["total_rows"] == again["total_ms"] == again["identity_ms"] == again["companies"] == 0
    assert all(v == 0 for k in FORM_KEYS for v in again[k].values())


def test_failed_run_is_not_taken_for_a_finished_one(workdir):
    sec.extract_all_py(str(workdir))
    full = rows_by_table(workdir)
    # A table path that is a directory makes the next forced run fail once
    # the marker is gone and some tables are already truncated.
    (workdir / "processed" / "metric_fact.csv").unlink()
    (workdir / "processed" / "metric_fact.csv").mkdir()
    with pytest.raises(RuntimeError, match="open .*metric_fact.csv"):
        sec.extract_all_py(str(workdir), force=True)
    assert not (workdir / "processed" / ".extraction_complete").exists()
    assert (workdir / "processed" / "holding.csv").exists()
    (workdir / "processed" / "metric_fact.csv").rmdir()
    report = sec.extract_all_py(str(workdir))
    assert report["total_rows"] > 0 and report["companies"] == 2
    assert rows_by_table(workdir) == full


def test_archive_without_filings_fills_only_the_companies(workdir):
    for d in ("filings", "financials"):
        shutil.rmtree(workdir / "raw" / d)
    report = sec.extract_all_py(str(workdir))
    assert report["total_rows"] == 0 and report["companies"] == 2
    assert {name: len(rows(workdir, name)) for name, _ in CATALOGUE} == {
        name: 2 if name == "company" else 0 for name, _ in CATALOGUE}


def test_missing_archive_fails_after_the_tables_exist(tmp_path):
    (tmp_path / "raw" / "submissions").mkdir(parents=True)
    with pytest.raises(RuntimeError, match="missing .*submissions.zip; run fetch_submissions_bulk first"):
        sec.extract_all_py(str(tmp_path))
    assert len([p for p in (tmp_path / "processed").iterdir() if p.name != "filing_index.csv"]) >= 33
    assert not (tmp_path / "processed" / ".extraction_complete").exists()
    # Still unfinished: the next unforced run tries again rather than reporting zeros.
    with pytest.raises(RuntimeError, match="missing"):
        sec.extract_all_py(str(tmp_path))


def test_rows_are_the_same_on_every_run(workdir):
    sec.extract_all_py(str(workdir), force=True)
    first = snapshot(workdir)
    sec.extract_all_py(str(workdir), force=True)
    second = snapshot(workdir)
    stamp = lambda b: re.sub(rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", b"T", b)
    assert {k: stamp(v) for k, v in first.items()} == {k: stamp(v) for k, v in second.items()}


def test_table_rewrite_by_the_test_entry_clears_the_marker(workdir):
    # _run_tables truncates the form tables; the next unforced run must
    # extract them again rather than report the earlier run as standing.
    sec.extract_all_py(str(workdir))
    full = rows_by_table(workdir)
    sec._run_tables(str(workdir))
    assert not (workdir / "processed" / ".extraction_complete").exists()
    assert sec.extract_all_py(str(workdir))["total_rows"] > 0
    assert rows_by_table(workdir) == full


def test_batches_keep_walk_order_and_the_first_identity(tmp_path):
    """600 managers: company documents load in two batches and 13F tables
    parse in three, each batch overlapping the writing of the one before.
    Rows still follow the walk, and a CUSIP every table holds is written
    once, with the issuer name of the first table in walk order."""
    ciks = list(range(500000, 500600))
    acc = lambda cik: f"{cik:010d}-24-000001"
    (tmp_path / "raw" / "submissions").mkdir(parents=True)
    with zipfile.ZipFile(tmp_path / "raw" / "submissions" / "submissions.zip", "w") as z:
        for cik in reversed(ciks):
            z.writestr(f"CIK{cik:010d}.json",
                       json.dumps(submission(cik, f"Manager {cik}", [(acc(cik), "13F-HR", "2024-02-14")])))
    holding = dict(title="COM", figi="", value="1", shares="1", put="", others="", sole="1", shared="0")
    for cik in reversed(ciks):  # created against name order
        d = tmp_path / "raw" / "filings" / str(cik) / acc(cik).replace("-", "")
        d.mkdir(parents=True)
        (d / "infotable.xml").write_text(
            '<?xml version="1.0"?><informationTable>' +
            HOLDING.format(name=f"ISSUER {cik}", cusip="SHARED001", **holding) +
            HOLDING.format(name=f"OWN {cik}", cusip=f"C{cik}", **holding) + "</informationTable>")
    report = sec.extract_all_py(str(tmp_path), force=True)
    assert report["form13f"]["files_read"] == 600 and report["form13f"]["rows_written"] == 1200
    assert [r["cik"] for r in rows(tmp_path, "company")] == [str(c) for c in ciks]
    assert [r["manager_cik"] for r in rows(tmp_path, "institutional_manager")] == [str(c) for c in ciks]
    assert [(r["cusip"], r["name"]) for r in rows(tmp_path, "security")] == \
        [("SHARED001", f"ISSUER {ciks[0]}")] + [(f"C{c}", f"OWN {c}") for c in ciks]
    assert [r["institutional_holding_nid"] for r in rows(tmp_path, "institutional_holding")] == \
        [f"{acc(c)}-{i}-{cusip}" for c in ciks for i, cusip in enumerate(["SHARED001", f"C{c}"])]


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("facts", [3, 6000], ids=["at the final flush", "written behind the rows"])
def test_a_failed_table_write_fails_the_run(workdir, facts):
    """A table whose writes fail (here: a device that is always full) fails
    the run and leaves no marker, whether the failure comes at the final
    flush or while later rows are appended and the full buffer is written
    on its own thread (6,000 facts are over a megabyte of rows)."""
    many = {"us-gaap": {"Revenues": {"units": {"USD": [
        {"start": "2023-01-01", "end": "2023-12-31", "val": n, "accn": f"0000002222-24-{n:06d}", "fy": 2023,
         "fp": "FY", "form": "10-K"} for n in range(facts)]}}}}
    (workdir / "raw" / "financials" / f"companyfacts_CIK{ISSUER:010d}.json").write_text(
        json.dumps({"cik": ISSUER, "facts": many}))
    (workdir / "processed").mkdir()
    os.symlink("/dev/full", workdir / "processed" / "metric_fact.csv")
    with pytest.raises((RuntimeError, OSError), match="No space left on device"):
        sec.extract_all_py(str(workdir), force=True)
    assert not (workdir / "processed" / ".extraction_complete").exists()


@pytest.mark.parametrize("where", ["after the document", "between two documents"])
def test_a_nul_byte_makes_a_submission_a_parse_error(tmp_path, where):
    """A NUL used to end the document for the reader: the text before it
    passed as the whole document, and whatever followed went unread."""
    good = json.dumps(submission(700001, "Kept Corp", [("0000700001-24-000001", "8-K", "2024-05-01")]))
    bad = json.dumps(submission(700002, "Cut Corp", [("0000700002-24-000001", "8-K", "2024-05-01")]))
    bad += "\0" + ("garbage" if where == "after the document" else bad)
    (tmp_path / "raw" / "submissions").mkdir(parents=True)
    with zipfile.ZipFile(tmp_path / "raw" / "submissions" / "submissions.zip", "w") as z:
        z.writestr("CIK0000700001.json", good)
        z.writestr("CIK0000700002.json", bad)
    report = sec.extract_all_py(str(tmp_path), force=True)
    assert report["submission_parse_errors"] == 1
    assert [r["name"] for r in rows(tmp_path, "company")] == ["Kept Corp"]


def test_a_filing_index_larger_than_a_read_buffer(tmp_path):
    """20,000 filings make an index of more than 1 MiB, read a buffer at a
    time: the form of the last accession (past the first buffer) still
    labels its document, and quoted cells (commas, doubled quotes) cut at
    any buffer edge still parse."""
    cik = 880001
    n = 20_000
    accs = [f"{cik:010d}-24-{i:06d}" for i in range(n)]
    sub = submission(cik, "Big Filer Inc", [(a, "10-Q", "2024-01-02") for a in accs[:-1]] +
                     [(accs[-1], "8-K", "2024-05-01")])
    sub["filings"]["recent"]["primaryDocument"] = [f'q,"{i}".htm' for i in range(n - 1)] + ["form8k.htm"]
    (tmp_path / "raw" / "submissions").mkdir(parents=True)
    with zipfile.ZipFile(tmp_path / "raw" / "submissions" / "submissions.zip", "w") as z:
        z.writestr(f"CIK{cik:010d}.json", json.dumps(sub))
    folder = tmp_path / "raw" / "filings" / str(cik) / accs[-1].replace("-", "")
    folder.mkdir(parents=True)
    (folder / "form8k.htm").write_text(EIGHT_K, encoding="utf-8")
    report = sec.extract_all_py(str(tmp_path), force=True)
    index = tmp_path / "processed" / "filing_index.csv"
    assert index.stat().st_size > 1 << 20
    assert rows(tmp_path, "filing_index")[5]["primary_document"] == 'q,"5".htm'
    assert report["eightk"]["rows_written"] >= 2
    assert {r["source_accession"] for r in rows(tmp_path, "corporate_event")} == {accs[-1]}
