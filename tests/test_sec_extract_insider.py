"""Insider XML documents: the ownership, Form 144 and Form D readings
through _sec_internal._run_job("per_filing_ownership_xml_task"), and the
person, role, insider_transaction, holding, planned_sale, offering and
use_of_proceeds rows _run_tables writes from the stored filings."""

import csv
import json
import re

import pytest

import ombrix

sec = ombrix._sec_internal
JOB = "per_filing_ownership_xml_task"


def owner_xml(cik=None, name="", *, director=None, officer=None, ten=None, other=None, title=None):
    ident = (f"<rptOwnerCik>{cik}</rptOwnerCik>" if cik is not None else "") + f"<rptOwnerName>{name}</rptOwnerName>"
    rel = "".join(f"<{tag}>{v}</{tag}>" for tag, v in (("isDirector", director), ("isOfficer", officer),
                                                       ("isTenPercentOwner", ten), ("isOther", other),
                                                       ("officerTitle", title)) if v is not None)
    return (f"<reportingOwner><reportingOwnerId>{ident}</reportingOwnerId>"
            f"<reportingOwnerAddress><rptOwnerCity>X</rptOwnerCity></reportingOwnerAddress>"
            f"<reportingOwnerRelationship>{rel}</reportingOwnerRelationship></reportingOwner>")


def value(tag, v, extra=""):
    return "" if v is None else f"<{tag}><value>{v}</value>{extra}</{tag}>"


def tx_xml(code="A", shares="100", price="10", after="100", *, date="2024-03-01", title="Common Stock",
           derivative=False, price_note="", tcode="P", direct="D"):
    tag = "derivativeTransaction" if derivative else "nonDerivativeTransaction"
    return (f"<{tag}>{value('securityTitle', title)}{value('transactionDate', date)}"
            f"<transactionCoding><transactionFormType>4</transactionFormType>"
            f"<transactionCode>{tcode}</transactionCode></transactionCoding>"
            f"<transactionAmounts>{value('transactionShares', shares)}"
            f"{value('transactionPricePerShare', price, price_note)}"
            f"{value('transactionAcquiredDisposedCode', code)}</transactionAmounts>"
            f"<postTransactionAmounts>{value('sharesOwnedFollowingTransaction', after)}</postTransactionAmounts>"
            f"<ownershipNature>{value('directOrIndirectOwnership', direct)}</ownershipNature></{tag}>")


def holding_xml(shares="50", *, title="Common Stock", derivative=False, direct="I"):
    tag = "derivativeHolding" if derivative else "nonDerivativeHolding"
    return (f"<{tag}>{value('securityTitle', title)}"
            f"<postTransactionAmounts>{value('sharesOwnedFollowingTransaction', shares)}</postTransactionAmounts>"
            f"<ownershipNature>{value('directOrIndirectOwnership', direct)}</ownershipNature></{tag}>")


def ownership_xml(doc_type="4", *, issuer="0000000789", owners=None, txs=(), holdings=(), footnotes=None,
                  period="2024-03-01"):
    owners = [owner_xml("0000001001", "Doe Jane", director="1")] if owners is None else owners
    notes = "".join(f'<footnote id="{k}">{v}</footnote>' for k, v in (footnotes or {}).items())
    issuer_xml = f"<issuerCik>{issuer}</issuerCik>" if issuer is not None else ""
    return (f'<?xml version="1.0"?>\n<ownershipDocument><schemaVersion>X0508</schemaVersion>'
            f"<documentType> {doc_type} </documentType><periodOfReport>{period}</periodOfReport>"
            f"<issuer>{issuer_xml}<issuerName>Acme &amp; Co</issuerName>"
            f"<issuerTradingSymbol>ACME</issuerTradingSymbol></issuer>{''.join(owners)}"
            f"<nonDerivativeTable>{''.join(txs)}{''.join(holdings)}</nonDerivativeTable>"
            f"<footnotes>{notes}</footnotes></ownershipDocument>\n")


def form144_xml(*, filer="0000002001", issuer="0000000789", lots=True):
    planned = ("<securitiesInformation><securitiesToBeSoldInfo><securitiesClassTitle>Common</securitiesClassTitle>"
               "<noOfUnitsToBeSold>1,000</noOfUnitsToBeSold><approxSaleDate>06/01/2024</approxSaleDate>"
               "</securitiesToBeSoldInfo></securitiesInformation>") if lots else ""
    past = ("<securitiesSoldInPast3Months><sellerDetails><sellerName>Roe Rick</sellerName>"
            "<securitiesClassTitle>Common</securitiesClassTitle><saleDate>04/02/2024</saleDate>"
            "<amountSold>500</amountSold><grossProceeds>$7,500.25</grossProceeds></sellerDetails>"
            "</securitiesSoldInPast3Months>") if lots else ""
    filer_xml = f"<filerCik>{filer}</filerCik>" if filer is not None else ""
    return (f"<edgarSubmission><headerData><filerInfo><filer><filerCredentials>{filer_xml}"
            f"</filerCredentials></filer></filerInfo></headerData><formData><issuerInfo>"
            f"<issuerCik>{issuer}</issuerCik><issuerName>Acme</issuerName><nameOfPersonForWhoseAccount>"
            f"</nameOfPersonForWhoseAccount></issuerInfo><personName>Roe Rick</personName>"
            f"<brokerOrDealerName>Big Broker</brokerOrDealerName><aggregateMarketValue>$15,000</aggregateMarketValue>"
            f"<securitiesAcquiredDate>01/01/2020</securitiesAcquiredDate>"
            f"<natureOfAcquisitionTransaction>Grant</natureOfAcquisitionTransaction>"
            f"{planned}{past}</formData></edgarSubmission>")


def formd_xml(*, cik="0000000789", related="0000009999", offering="$1,000,000", sold="250000", invested="12 investors",
              summary="General purposes", types=("isEquityType", "isPooledInvestmentFundType")):
    def el(tag, v):
        return "" if v is None else f"<{tag}>{v}</{tag}>"
    return (f"<edgarSubmission><primaryIssuer>{el('cik', cik)}<entityName>Acme Fund</entityName>"
            f"<jurisdictionOfInc>DELAWARE</jurisdictionOfInc></primaryIssuer>"
            f"<relatedPersonsList><relatedPersonInfo>{el('cik', related)}</relatedPersonInfo></relatedPersonsList>"
            f"<offeringData><typesOfSecuritiesOffered>{''.join(el(t, 'true') for t in types)}"
            f"<isDebtType>True</isDebtType></typesOfSecuritiesOffered>"
            f"<offeringSalesAmounts>{el('totalOfferingAmount', offering)}{el('totalAmountSold', sold)}"
            f"</offeringSalesAmounts><investors>{el('totalNumberAlreadyInvested', invested)}</investors>"
            f"{el('useOfProceedsSummary', summary)}</offeringData></edgarSubmission>")


BAD = {
    "junk.xml": b"\x00\x01not xml at all\xff",
    "malformed.xml": ownership_xml().replace("</issuer>", "</issuerX>").encode(),
    "entity.xml": (b'<?xml version="1.0"?><!DOCTYPE d [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;">'
                   b'<!ENTITY x SYSTEM "file:///etc/passwd">]>'
                   + ownership_xml().split("?>", 1)[1].replace("Doe Jane", "&b;&x;").encode()),
    "nbsp.xml": ownership_xml().replace("Doe Jane", "Doe&nbsp;Jane").encode(),
    "formd_nocik.xml": formd_xml(cik=None, related=None).encode(),
    "truncated.xml": ownership_xml(txs=[tx_xml()]).encode()[:-40],
}


def run_job(tmp_path, docs, **kw):
    paths = []
    for i, data in enumerate(docs):
        p = tmp_path / f"d{i}.xml"
        p.write_bytes(data.encode() if isinstance(data, str) else data)
        paths.append(str(p))
    return sec._run_job(JOB, paths, **kw)


def one(tmp_path, data, **kw):
    return run_job(tmp_path, [data], **kw)[0]


def test_form4_record(tmp_path):
    note = "weighted average; prices ranged from $14.50 to $15.50"
    data = ownership_xml(
        txs=[tx_xml("A", "100", "10", "100"),
             tx_xml("D", "100", "1500", "0", tcode="S",
                    price_note='<footnoteId id="F1"/>')],
        holdings=[holding_xml("50", derivative=True)], footnotes={"F1": note})
    out = one(tmp_path, data)
    assert out["outcome"] == "ownership"
    tx = lambda code, shares, price, after, tcode: {
        "security_title": "Common Stock", "transaction_date": "2024-03-01", "transaction_code": tcode,
        "acquired_disposed_code": code, "direct_or_indirect": "D", "shares": shares, "price_per_share": price,
        "shares_owned_after": after, "is_derivative": False}
    owner = {"owner_cik": "1001", "owner_name": "Doe Jane", "officer_title": "", "is_director": True,
             "is_officer": False, "is_ten_percent_owner": False, "is_other": False}
    assert out["record"] == {
        "document_type": "4", "period_of_report": "2024-03-01", "issuer_cik": "789", "issuer_name": "Acme & Co",
        "issuer_trading_symbol": "ACME", "owner_cik": "1001", "owner_name": "Doe Jane", "officer_title": "",
        "transactions": [tx("A", 100.0, 10.0, 100.0, "P"), tx("D", 100.0, 15.0, 0.0, "S")],
        "holdings": [{"security_title": "Common Stock", "direct_or_indirect": "I", "shares_owned": 50.0,
                      "is_derivative": True}],
        "is_director": True, "is_officer": False, "is_ten_percent_owner": False, "is_other": False,
        "owners": [owner]}


RANGE = "weighted average; prices ranged from $14.50 to $15.50"


@pytest.mark.parametrize("price,note,expected", [
    ("1500", RANGE, 15.0),
    ("14.8", RANGE, 14.8),
    ("0", RANGE, 0.0),          # a stated 0 stays 0, never filled in
    (None, RANGE, None),        # nor an absent price
    ("0.5", RANGE, 15.0),       # below a tenth of the low end
    ("1500", "from $15.50 to $14.50", 1500.0),
    ("20000", "from $1,234.50 to $1,300", 1267.25),
    ("60", "from $5.1.2 to $6", 60.0),    # 5.1 .. 6: 60 is exactly ten times the high end
    ("61", "from $5.1.2 to $6", 5.55),
    ("1500", "ranged $14.50 to $15.50", 1500.0),
])
def test_price_correction(tmp_path, price, note, expected):
    data = ownership_xml(txs=[tx_xml(price=price, price_note='<footnoteId id="F1"/>')], footnotes={"F1": note})
    assert one(tmp_path, data)["record"]["transactions"][0]["price_per_share"] == expected


def test_price_references_follow_the_transaction_index(tmp_path):
    # The reference under the third transaction's price corrects index 2;
    # one under its shares, or written as a start and end pair, refers to
    # nothing.
    ref = '<footnoteId id="F1"/>'
    txs = [tx_xml(price="1500"),
           tx_xml(price="1500", shares=None).replace("<transactionAmounts>",
                                                     f"<transactionAmounts><transactionShares>{ref}"
                                                     "</transactionShares>"),
           tx_xml(price="1500", price_note=ref),
           tx_xml(price="1500", price_note='<footnoteId id="F1"></footnoteId>'),
           tx_xml(price="1500", price_note='<footnoteId\n id="F1" />')]
    record = one(tmp_path, ownership_xml(txs=txs, footnotes={"F1": RANGE}))["record"]
    assert [t["price_per_share"] for t in record["transactions"]] == [1500.0, 1500.0, 15.0, 1500.0, 15.0]
    assert record["transactions"][1]["shares"] is None


@pytest.mark.parametrize("field,text,expected", [
    ("isDirector", "1", True), ("isDirector", "true", True), ("isDirector", "TRUE", True),
    ("isDirector", "True", True), ("isDirector", "Y", False), ("isDirector", "yes", False),
    ("isDirector", "0", False),
    ("shares", "1,000", None), ("shares", " 12.5 ", 12.5), ("shares", "1e3", 1000.0), ("shares", "0", 0.0),
    ("shares", "inf", None), ("shares", "$5", None), ("shares", "-2", -2.0),
    ("issuerCik", "0000000789", "789"), ("issuerCik", "0000", "0"),
    ("rptOwnerCik", "0000", "0"),
])
def test_ownership_readers(tmp_path, field, text, expected):
    if field == "shares":
        record = one(tmp_path, ownership_xml(txs=[tx_xml(shares=text)]))["record"]
        assert record["transactions"][0]["shares"] == expected
    elif field == "issuerCik":
        assert one(tmp_path, ownership_xml(issuer=text))["record"]["issuer_cik"] == expected
    elif field == "rptOwnerCik":
        record = one(tmp_path, ownership_xml(owners=[owner_xml(text, "Z")]))["record"]
        assert record["owner_cik"] == expected and record["owners"][0]["owner_cik"] == expected
    else:
        record = one(tmp_path, ownership_xml(owners=[owner_xml("1", "Z", director=text)]))["record"]
        assert record["is_director"] is expected


def test_joint_filing_keeps_every_owner_in_order(tmp_path):
    owners = [owner_xml("0000001001", "First", officer="1", title="CFO"),
              owner_xml(None, "No CIK", director="1"),
              owner_xml("0000001003", "Third", ten="true", other="1")]
    record = one(tmp_path, ownership_xml("4/A", owners=owners))["record"]
    assert [(o["owner_cik"], o["owner_name"]) for o in record["owners"]] == [("1001", "First"), ("1003", "Third")]
    assert record["owners"][1]["is_ten_percent_owner"] and record["owners"][1]["is_other"]
    # The single fields are the first owner's, not the last one's.
    assert (record["owner_cik"], record["owner_name"], record["officer_title"], record["is_officer"],
            record["is_ten_percent_owner"]) == ("1001", "First", "CFO", True, False)


OUTCOMES = {
    "4/A": (ownership_xml("4/A"), {}, "ownership"),
    "3": (ownership_xml("3"), {}, "ownership"),
    "4/B": (ownership_xml("4/B"), {}, "unrecognised"),
    "owner without CIK": (ownership_xml(owners=[owner_xml(None, "Nobody")]), {}, "skipped"),
    "no owner": (ownership_xml(owners=[]), {}, "skipped"),
    "no issuer CIK": (ownership_xml(issuer=None), {}, "skipped"),
    "empty filter": (ownership_xml(), {"cik_list": []}, "skipped"),
    "issuer wanted": (ownership_xml(), {"cik_list": [789]}, "ownership"),
    "owner wanted only": (ownership_xml(), {"cik_list": [1001]}, "skipped"),  # the filter tests the issuer
    # Names compare with their prefix.
    "prefixed type": (ownership_xml().replace("documentType>", "ns:documentType>")
                      .replace("<ownershipDocument>", '<ownershipDocument xmlns:ns="u">'), {}, "unrecognised"),
    "144": (form144_xml(), {}, "form144"),
    "144 filtered": (form144_xml(), {"cik_list": []}, "skipped"),
    "144 without filer": (form144_xml(filer=None), {}, "skipped"),
    "144 without lots": (form144_xml(lots=False), {}, "unrecognised"),
    "D": (formd_xml(), {}, "formd"),
    "D filtered": (formd_xml(), {"cik_list": [788]}, "skipped"),
    "D related CIK first": (formd_xml(cik=None), {"cik_list": [9999]}, "formd"),
    "D sold 0": (formd_xml(offering="Indefinite", sold="0", invested=None), {}, "formd"),  # a stated 0 counts
    "D no amounts": (formd_xml(offering="Indefinite", sold=None, invested=None), {}, "unrecognised"),
    **{name: (data, {}, "unrecognised") for name, data in BAD.items()},
    "empty file": (b"", {}, "unrecognised"),
}


@pytest.mark.parametrize("data,kw,outcome", OUTCOMES.values(), ids=OUTCOMES.keys())
def test_outcomes(tmp_path, data, kw, outcome):
    assert one(tmp_path, data, **kw)["outcome"] == outcome


def test_unreadable_path_and_order(tmp_path):
    out = run_job(tmp_path, [formd_xml(), ownership_xml(), BAD["junk.xml"], form144_xml()])
    missing = sec._run_job(JOB, [str(tmp_path / "absent.xml"), str(tmp_path)])
    assert [o["outcome"] for o in out + missing] == ["formd", "ownership", "unrecognised", "form144",
                                                     "unrecognised", "unrecognised"]
    assert set(out[2]) == {"outcome"}


def test_form144_and_formd_records(tmp_path):
    extra = ("<approxSaleDate>07/07/2024</approxSaleDate><noOfUnitsToBeSold>9</noOfUnitsToBeSold>"
             "<securitiesClassTitle>Top</securitiesClassTitle><saleDate>ignored</saleDate></formData>")
    f144 = one(tmp_path, form144_xml().replace("</formData>", extra))["record"]
    assert f144["planned_lots"] == [{"security_class": "Common", "approx_sale_date": "06/01/2024", "units": 1000.0}]
    assert f144["past_sales"] == [{"seller_name": "Roe Rick", "security_class": "Common", "sale_date": "04/02/2024",
                                   "units_sold": 500.0, "gross_proceeds": 7500.25}]
    assert (f144["approx_sale_date"], f144["units_to_be_sold"], f144["security_class"]) == ("07/07/2024", 9.0, "Top")
    assert (f144["filer_cik"], f144["issuer_cik"], f144["person_name"], f144["broker_name"],
            f144["aggregate_market_value"]) == ("0000002001", "0000000789", "Roe Rick", "Big Broker", 15000.0)
    d = one(tmp_path, formd_xml())["record"]
    assert (d["cik"], d["entity_name"], d["jurisdiction"], d["security_types"]) == \
        ("0000000789", "Acme Fund", "DELAWARE", ["equity", "pooled_fund"])
    assert (d["total_offering_amount"], d["total_amount_sold"], d["total_number_already_invested"],
            d["total_remaining"], d["non_accredited_investors_count"]) == (1000000.0, 250000.0, 12, None, None)


# --- rows written by the extraction ---------------------------------------

def acc(n):
    return f"0000000789-24-{n:06d}"


def write_filing(root, n, name, data, cik_dir="789"):
    d = root / "raw" / "filings" / cik_dir / acc(n).replace("-", "")
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(data.encode() if isinstance(data, str) else data)


def write_submissions(root, accessions):
    (root / "raw" / "submissions").mkdir(parents=True, exist_ok=True)
    doc = {"cik": 789, "name": "Acme", "filings": {"recent": {
        "accessionNumber": accessions, "form": ["4"] * len(accessions), "filingDate": ["2024-03-01"] * len(accessions),
        "reportDate": [""] * len(accessions), "primaryDocument": ["x.xml"] * len(accessions)}}}
    (root / "raw" / "submissions" / "CIK0000000789.json").write_text(json.dumps(doc))


def rows(root, table):
    with open(root / "processed" / f"{table}.csv", newline="", encoding="utf-8") as f:
        return list(csv.reader(f))[1:]


def prov(form, n, cik, doc, lot, at):
    return [form, acc(n), doc, f"/Archives/edgar/data/{cik}/{acc(n).replace('-', '')}/{doc}",
            "" if lot is None else str(lot), "", "", at]


@pytest.fixture
def insider_workdir(tmp_path):
    note = "weighted average; prices ranged from $14.50 to $15.50"
    write_filing(tmp_path, 1, "form4.xml", ownership_xml(
        owners=[owner_xml("0000001001", "Doe Jane", director="1", officer="1", title="CEO")],
        txs=[tx_xml("A", "100", "10", "100"),
             tx_xml("D", "100", "1500", "0", tcode="S", price_note='<footnoteId id="F1"/>')],
        holdings=[holding_xml("50")], footnotes={"F1": note}))
    write_filing(tmp_path, 2, "joint.xml", ownership_xml(
        "4/A", owners=[owner_xml("1001", "Doe Jane", director="1"), owner_xml("0000001002", "Big Holder", ten="1")],
        txs=[tx_xml("X", "5", "2", "105", tcode="J")]))
    write_filing(tmp_path, 3, "initial.xml", ownership_xml(
        "3/A", period="2024-01-15", owners=[owner_xml("1003", "New Director", director="true")],
        txs=[tx_xml()], holdings=[holding_xml("7", direct="D")]))
    write_filing(tmp_path, 4, "annual.xml", ownership_xml(
        "5", owners=[owner_xml("1001", "Doe Jane", other="1")],
        txs=[tx_xml("A", "3", None, "3", tcode="G"), tx_xml("D", "3", "0", "0", tcode="G")]))
    write_filing(tmp_path, 5, "f144.xml", form144_xml())
    write_filing(tmp_path, 6, "formd.xml", formd_xml())
    for name, data in BAD.items():
        write_filing(tmp_path, 7, name, data)
    write_filing(tmp_path, 7, "skipped.xml", ownership_xml(owners=[owner_xml(None, "Nobody")]))
    # Never read: an upper-case extension, files above the filing level and
    # a filing the index does not list.
    write_filing(tmp_path, 1, "other.XML", ownership_xml(owners=[owner_xml("9001", "Upper")]))
    (tmp_path / "raw" / "filings" / "789" / "shallow.xml").write_text(ownership_xml())
    (tmp_path / "raw" / "filings" / "top.xml").write_text(ownership_xml())
    write_filing(tmp_path, 99, "form4.xml", ownership_xml(owners=[owner_xml("9002", "Unlisted")]))
    write_submissions(tmp_path, [acc(n) for n in range(1, 8)])
    return tmp_path


def test_insider_rows(insider_workdir):
    root = insider_workdir
    out = sec._run_tables(str(root))
    at = rows(root, "role")[0][-1]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", at)
    assert {k: out[k] for k in ("form3", "form4", "form5", "form144", "formd")} == {
        "form3": {"files_read": 1, "parse_errors": 0, "rows_written": 2},
        "form4": {"files_read": 2, "parse_errors": 6, "rows_written": 10},
        "form5": {"files_read": 1, "parse_errors": 0, "rows_written": 5},
        "form144": {"files_read": 1, "parse_errors": 0, "rows_written": 2},
        "formd": {"files_read": 1, "parse_errors": 0, "rows_written": 2}}

    p1 = lambda lot: prov("4", 1, 1001, "form4.xml", lot, at)
    p2 = lambda lot: prov("4/A", 2, 1001, "joint.xml", lot, at)
    p3 = lambda lot: prov("3/A", 3, 1003, "initial.xml", lot, at)
    p4 = lambda lot: prov("5", 4, 1001, "annual.xml", lot, at)
    p5 = lambda lot: prov("144", 5, 2001, "f144.xml", lot, at)
    p6 = lambda lot: prov("D", 6, 789, "formd.xml", lot, at)
    a = acc
    assert rows(root, "person") == [["cik-1001", "Doe Jane", "1001"], ["cik-1002", "Big Holder", "1002"],
                                    ["cik-1003", "New Director", "1003"], ["cik-2001", "Roe Rick", "2001"]]
    assert rows(root, "role") == [
        ["1001-789-director", "cik-1001", "789", "director", "", ""] + p1(None),
        ["1001-789-officer", "cik-1001", "789", "officer", "CEO", ""] + p1(None),
        ["1001-789-director", "cik-1001", "789", "director", "", ""] + p2(None),
        ["1002-789-ten_pct_owner", "cik-1002", "789", "ten_pct_owner", "", ""] + p2(None),
        ["1003-789-initial-director", "cik-1003", "789", "director", "", "2024-01-15"] + p3(None),
        ["1001-789-other", "cik-1001", "789", "other", "", ""] + p4(None)]
    assert rows(root, "insider_transaction") == [
        [f"{a(1)}-0-purchase", "cik-1001", "789", "purchase", "Common Stock", "2024-03-01", "P", "100", "10", "1000",
         "D", "0", "", ""] + p1(0),
        [f"{a(1)}-1-sale", "cik-1001", "789", "sale", "Common Stock", "2024-03-01", "S", "100", "15", "1500",
         "D", "0", "", ""] + p1(1),
        [f"{a(4)}-0-purchase", "cik-1001", "789", "purchase", "Common Stock", "2024-03-01", "G", "3", "", "",
         "D", "0", "", ""] + p4(0),
        # A stated price of 0 is "0" and values the lot at 0.
        [f"{a(4)}-1-sale", "cik-1001", "789", "sale", "Common Stock", "2024-03-01", "G", "3", "0", "0",
         "D", "0", "", ""] + p4(1),
        [f"{a(5)}-hist-0", "cik-2001", "789", "sale", "Common", "04/02/2024", "S", "500", "", "7500.25",
         "", "0", "", ""] + p5(1)]
    assert rows(root, "holding") == [
        [f"{a(1)}-0-h", "cik-1001", "789", "Common Stock", "2024-03-01", "100", "", "D", "0"] + p1(0),
        [f"{a(1)}-1-h", "cik-1001", "789", "Common Stock", "2024-03-01", "0", "", "D", "0"] + p1(1),
        [f"{a(1)}-sh-0", "cik-1001", "789", "Common Stock", "2024-03-01", "50", "", "I", "0"] + p1(2),
        [f"{a(2)}-0-h", "cik-1001", "789", "Common Stock", "2024-03-01", "105", "", "D", "0"] + p2(0),
        [f"{a(3)}-h-0", "cik-1003", "789", "Common Stock", "2024-01-15", "7", "", "D", "0"] + p3(0),
        [f"{a(4)}-0-h", "cik-1001", "789", "Common Stock", "2024-03-01", "3", "", "D", "0"] + p4(0),
        [f"{a(4)}-1-h", "cik-1001", "789", "Common Stock", "2024-03-01", "0", "", "D", "0"] + p4(1)]
    assert rows(root, "planned_sale") == [
        [f"{a(5)}-plan-0", "cik-2001", "789", "Common", "1000", "06/01/2024", "Big Broker", "15000", "",
         "01/01/2020", "Grant"] + p5(0)]
    assert rows(root, "offering") == [
        [f"{a(6)}-d", "789", "private_placement", "", "", "1000000", "250000", "USD", "0"] + p6(None)]
    assert rows(root, "use_of_proceeds") == [[f"{a(6)}-uop", "789", "general", "", "General purposes"] + p6(None)]


def test_cik_filter(insider_workdir):
    # The filing index holds only the wanted companies' filings, so an
    # empty CIK list reads no insider file at all.
    wanted = sec._run_tables(str(insider_workdir), cik_list=[789])
    assert (wanted["form4"]["files_read"], wanted["form4"]["parse_errors"], wanted["formd"]["files_read"]) == (2, 6, 1)
    out = sec._run_tables(str(insider_workdir), cik_list=[])
    assert all(out[f] == {"files_read": 0, "parse_errors": 0, "rows_written": 0}
               for f in ("form3", "form4", "form5", "form144", "formd"))
    assert rows(insider_workdir, "person") == []


def test_rows_keep_walk_order_across_chunks(tmp_path):
    # 300 filings, created in an order unlike their names: rows follow the
    # names in byte order through chunks of 256 and 44.
    numbers = list(range(1, 301))
    order = numbers[150:] + numbers[:150][::-1]
    for n in order:
        write_filing(tmp_path, n, "f.xml", ownership_xml(txs=[tx_xml(shares=str(n))]))
    write_submissions(tmp_path, [acc(n) for n in order])
    out = sec._run_tables(str(tmp_path))
    assert out["form4"] == {"files_read": 300, "parse_errors": 0, "rows_written": 900}
    got = rows(tmp_path, "insider_transaction")
    assert [r[0] for r in got] == [f"{acc(n)}-0-purchase" for n in numbers]
    assert [r[7] for r in got] == [str(n) for n in numbers]
    assert len(rows(tmp_path, "person")) == 1
