"""The filing text parsers through _sec_internal._parse_filing: plain text,
8-K items, officer changes and exhibit-21 subsidiaries."""

import subprocess
import sys
import textwrap

import pytest

import ombrix

parse = ombrix._sec_internal._parse_filing


@pytest.mark.parametrize("html,text", [
    ("a &amp; b", "a & b"),
    ("a&nbsp;b", "a b"),
    ("a&#160;b", "a b"),
    ("don&#8217;t &#8216;q", "don't 'q"),
    ("&#xa0; &lt; &quot; &AMP; &Amp;", "&#xa0; &lt; &quot; &AMP; &Amp;"),
    ("ends &amp", "ends &amp"),
    ("x > y", "x   y"),
    ("<p>Item&nbsp;13</p>", " Item 13 "),
    ("a <b>bold</b> &amp; c", "a  bold  & c"),
    ("<a title=&amp;>z", " z"),
    ("text <unclosed", "text "),
    ("<!-- note -->x<?xml v?>y", " x y"),
    # A "<" that opens no tag is text.
    ("revenue < $5 million", "revenue < $5 million"),
    ("3<4 and 5 <6", "3<4 and 5 <6"),
    ("line one\nline <br>two", "line one\nline  two"),
    ("caf\u00e9 <i>na\u00efve</i>", "caf\u00e9  na\u00efve "),
])
def test_html_to_text(html, text):
    assert parse("html_to_text", html) == text


EIGHTK_CASES = [
    ("<p><b>Item 2.02</b> Results of Operations and Financial Condition.</p>",
     [("2.02", "Results of Operations and Financial Condition")]),
    ("Item&nbsp;5.02. Departure of Directors", [("5.02", "Departure of Directors")]),
    ("Item 9.01 Financial Statements and Exhibits\nItem 1.01 Entry into a Material Definitive Agreement",
     [("1.01", "Entry into a Material Definitive Agreement"), ("9.01", "Financial Statements and Exhibits")]),
    ("Item 5.02 Departure of Officers. Later: Item 5.02 Departure again.", [("5.02", "Departure of Officers")]),
    ("ITEM 5.02 DEPARTURE OF DIRECTORS", [("5.02", "DEPARTURE OF DIRECTORS")]),
    ("item 3.03 Material Modification", [("3.03", "Material Modification")]),
    ("Item 10.01 X. Item 5.2 Y. Item 5.02 (a) z. Item  5.03 W. <td>Item</td><td>7.01</td> Reg", []),
    ("Item 8.01 Other Events\nmore text", [("8.01", "Other Events")]),
    ("Item 2.02 revenue < $5 million. Item 7.01 Regulation FD", [("7.01", "Regulation FD")]),
]


@pytest.mark.parametrize("doc,items", EIGHTK_CASES)
def test_eightk_items(doc, items):
    assert [(r["item_code"], r["description"]) for r in parse("eightk_items", doc)] == items


def test_eightk_item_keys():
    assert list(parse("eightk_items", "Item 2.02 Results")[0]) == ["item_code", "description"]


EIGHTK_502 = (
    "<html><body><p>ITEM 5.02 Departure of Directors or Certain Officers.</p>"
    "<p>On March 3, 2024, Mr. John A. Smith notified the Board of his resignation as Chief Financial Officer, "
    "effective March 31, 2024.</p>" + "<p>" + "Filler text about the quarter. " * 20 + "</p>"
    "<p>The Board appointed Ms. Jane Roe&#8217;s team lead, Dr. Alan Poe, as Chief Operating Officer and "
    "Executive Vice President effective as of January 15, 2024, the Company said.</p>"
    "<p>Mr. smith was not there. Dr. A left.</p></body></html>"
)


def test_officer_changes():
    records = parse("officer_change", EIGHTK_502)
    assert [list(r) for r in records][:1] == [["person_name", "change_type", "position_title", "effective_date",
                                               "reason_summary"]]
    got = [(r["person_name"], r["change_type"], r["position_title"], r["effective_date"]) for r in records]
    assert got == [
        ("John A. Smith", "resignation", "Chief Financial Officer", "March 31, 2024"),
        ("Jane Roe", "appointment", "Chief Operating Officer", "January 15, 2024,"),
        ("Alan Poe", "appointment", "Chief Operating Officer", "January 15, 2024,"),
    ]
    for r in records:
        assert len(r["reason_summary"]) <= 241
        assert "  " not in r["reason_summary"]
    assert records[0]["reason_summary"].endswith("\u2026")


def test_officer_changes_need_item_502():
    assert parse("officer_change", EIGHTK_502.replace("ITEM 5.02", "ITEM 8.01")) == []


def test_officer_changes_limit_and_order():
    people = " ".join(f"Ms. Person{i} Roe resigned. Mr. Other{i} Doe resigned." for i in range(30))
    records = parse("officer_change", "Item 5.02 " + people)
    assert len(records) == 25
    assert all(r["person_name"].startswith("Other") for r in records)


@pytest.mark.parametrize("window,date", [
    ("effective as of January 15, 2024, the Company", "January 15, 2024,"),
    ("effective January 15, 2024. The", "January 15, 2024"),
    ("effective September 30, 2024", "September 30, 2024"),
    ("at the March meeting the Board approved, on March 5, 2024, and in May 1, 2025", "May 1, 2025"),
    ("effective May 1, 1985", ""),
])
def test_officer_change_dates(window, date):
    records = parse("officer_change", f"Item 5.02 Mr. John Smith resigned {window}")
    assert records[0]["effective_date"] == date


EXHIBIT21 = """<html><body><p>SUBSIDIARIES OF THE REGISTRANT</p><p>Exhibit 21.1</p>
<table><tr><th>Name of Subsidiary</th><th>Jurisdiction of Organization</th></tr>
<tr><td>Acme Widgets LLC</td><td>Delaware</td></tr>
<tr><td>Zeta Labs, Inc.</td><td>California.</td></tr></table>
<p>Acme Widgets GmbH, Germany</p>
<p>Acme Holdings, L.L.C.</p>
Acme UK Limited\tEngland and Wales
Beta Corp    Nevada
<p>Page 1</p><p>As of December 31, 2024</p><p>delaware</p><p>acme llc</p>
<p>Pageant Holdings LLC</p><p>ACME Widgets llc</p>
<div>Smith &amp; Sons Ltd, Ireland</div>
<p>Gamma &lt;Partners&gt; LP</p>
</body></html>"""


def test_exhibit21():
    got = [(r["name"], r["jurisdiction"]) for r in parse("exhibit21", EXHIBIT21)]
    assert got == [
        ("Acme Holdings, L.L.C.", ""),
        ("Acme UK Limited", "England and Wales"),
        ("Acme Widgets GmbH", "Germany"),
        ("Acme Widgets LLC", "Delaware"),
        ("Beta Corp", "Nevada"),
        ("Gamma &lt;Partners&gt; LP", ""),
        ("Pageant Holdings LLC", ""),
        ("Smith & Sons Ltd", "Ireland"),
        ("Zeta Labs, Inc.", "California"),
    ]


@pytest.mark.parametrize("doc", [
    "<table><tr><td>Name</td><td>Jurisdiction</td></tr><tr><td>Beta Corp</td><td>Nevada</td></tr></table>",
    "Name Jurisdiction\nBeta Corp    Nevada\n",
    "<p>Name of Subsidiary State of Incorporation</p>\nBeta Corp    Nevada\n",
    "<table><tr><th>Name of Subsidiary</th><th>State of Incorporation</th><th>Percent Owned</th></tr>"
    "<tr><td>Beta Corp</td><td>Nevada</td><td>100%</td></tr></table>",
    "Company Name\tCountry of Organization\nBeta Corp\tNevada\n",
])
def test_exhibit21_header_lines_are_no_records(doc):
    """Column headers, in cells or on one line, used to become subsidiaries
    ("State of Incorporation", "Name Jurisdiction")."""
    assert [(r["name"], r["jurisdiction"]) for r in parse("exhibit21", doc)] == [("Beta Corp", "Nevada")]


def test_exhibit21_jurisdiction_line_after_a_skipped_line():
    # "Delaware" follows a heading, not a subsidiary: it belongs to nobody.
    assert parse("exhibit21", "Subsidiaries of Acme\nDelaware\nBeta Corp\n") == [
        {"name": "Beta Corp", "jurisdiction": ""}]


def test_parse_filing_errors():
    with pytest.raises(ValueError, match="unknown filing kind 'nope'"):
        parse("nope", "")
    with pytest.raises(TypeError, match="text"):
        parse("exhibit21", b"bytes")


ROBUSTNESS = textwrap.dedent("""
    import random, sys
    sys.path[:0] = {path!r}
    import ombrix
    parse = ombrix._sec_internal._parse_filing
    docs = {docs!r}
    rng = random.Random(7)
    LIMITS = {{"officer_change": 25, "related_party": 30, "proposals": 20, "selling_stockholders": 60}}
    fragments = ["<", ">", "&", "&amp", "&nbsp;", "$", "\\x00", "Item ", "ITEM 5.02", "Mr. ", "\\u00e9", "\\u2019",
              "\\U0001f600", "\\t", "\\n", "  ", ",", "Delaware", "<p>", "</td>", "5.02", "(", ")"]
    for kind in ("html_to_text", "eightk_items", "officer_change", "exhibit21", "related_party", "earnings_release",
                 "sc13d", "pay_ratio", "proposals", "audit_fees", "summary_compensation", "offering",
                 "underwriters", "use_of_proceeds", "selling_stockholders", "ownership_table"):
        for doc in docs:
            raw = doc.encode()
            for cut in range(0, len(raw), 3):
                text = raw[:cut].decode("utf-8", "ignore")
                parse(kind, text)
            for _ in range(150):
                chars = list(doc)
                for _ in range(rng.randint(1, 12)):
                    chars.insert(rng.randrange(len(chars) + 1), rng.choice(fragments))
                    if chars and rng.random() < 0.3:
                        del chars[rng.randrange(len(chars))]
                text = "".join(chars)
                out = parse(kind, text)
                if kind == "html_to_text":
                    assert len(out.encode()) <= len(text.encode())
                elif kind in LIMITS:
                    assert len(out) <= LIMITS[kind]
                if kind == "ownership_table":
                    assert all(r["shares"] >= 1000 for r in out)
                elif kind == "exhibit21":
                    names = [r["name"] for r in out]
                    assert names == sorted(names) and all(names)
        big = ("<tr><td>Item 5.02 Mr. Big Name resigned \\u00e9 Acme LLC</td><td>Delaware</td></tr>\\n" * 12000)
        parse(kind, big)
        parse(kind, "Mr. " * 250000)
        parse(kind, "Item 5.02 " + "Mr. Smith resigned " * 50000 + "Ms. x " * 100000)
        parse(kind, "<" * 300000 + "a")
        parse(kind, "NAMES OF REPORTING PERSONS " * 40000 + "(1) NAME OF REPORTING PERSON")
        parse(kind, "summary compensation table salary total " * 25000 + "<tr><td>A B</td><td>2024</td><td>1</td>" * 5000)
    print("ok")
""")


def test_parsers_survive_bad_input():
    """Truncated and mutated documents, cuts inside multi-byte characters and
    megabyte inputs, in a child so that a crash fails only this test."""
    script = ROBUSTNESS.format(path=sys.path, docs=[EIGHTK_502, EXHIBIT21, ITEM13, EARNINGS, SC13D, PROXY, SCT[-900:], S1, TEN_K])
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == "ok"


ITEM13 = ("<p>Item 13. Certain Relationships.</p><p>Mr. Doe, a director, was paid $120,000 for consulting services "
          "during 2023. Ms. Roe received $5,000.</p><p>Item 14. Fees</p>")


def test_related_party_item13():
    assert parse("related_party", ITEM13) == [
        {"counterparty_name": "", "relationship": "director", "year": "2023", "amount_usd": 120000.0,
         "description": "Doe, a director, was paid $120,000 for consulting services during 2023"},
        {"counterparty_name": "", "relationship": "", "year": "", "amount_usd": 5000.0,
         "description": "Roe received $5,000."},
    ]


@pytest.mark.parametrize("sentence,amount,relationship,year", [
    ("A affiliate got $1.2 million in 1985 and 2024", 1.2e6, "affiliate", "2024"),
    ("An executive officer and director got $3 billion", 3e9, "officer", ""),
    ("Her brother-in-law, a family member of our CEO, got $750 thousand in 2150", 750e3, "family member", ""),
    ("A 5% stockholder got $ 250,000 on account 120245", 250e3, "5% holder", ""),
    ("Paid $250,000.00 to a greater than 5% holder", 250e3, "5% holder", ""),
    ("Paid $900 (reported in thousands)", None, None, None),
    ("Paid $(250) thousand", None, None, None),
    ("Paid $900", None, None, None),
    ("Paid $1.2.3 million", None, None, None),
])
def test_related_party_amounts(sentence, amount, relationship, year):
    records = parse("related_party", "Certain Relationships and Related Transactions. " + sentence)
    if amount is None:
        assert records == []
    else:
        assert [(r["amount_usd"], r["relationship"], r["year"]) for r in records] == [(amount, relationship, year)]


def test_related_party_reference_limit_and_summary():
    assert parse("related_party", "ITEM 13. The information required by this Item is incorporated herein by "
                                  "reference to our Proxy Statement. A director got $5,000.") == []
    many = "Related party transactions: " + " ".join(f"Deal {i} cost $2,000." for i in range(40))
    assert len(parse("related_party", many)) == 30
    long = parse("related_party", "Related person transactions. A got $5,000 " + "word " * 80)
    assert len(long[0]["description"]) == 241 and long[0]["description"].endswith("\u2026")
    # Item 13 wins even without amounts; the phrase search is only a fallback.
    assert parse("related_party", "Item 13. Nothing. Item 14. Related party transactions: A got $5,000.") == []


EARNINGS = ("Total revenue was $1.25 billion and net income was $310.5 million, or $1.02 per diluted share and "
            "$1.05 per basic share, for the quarter ended September 30, 2024")


@pytest.mark.parametrize("doc,expected", [
    (EARNINGS, {"period_end_date": "September 30, 2024", "fiscal_period": "", "revenue": 1.25e9,
                "net_income": 310.5e6, "eps_basic": 1.05, "eps_diluted": 1.02}),
    (EARNINGS.replace("$1.05 per basic", "($1.05 per basic"), {"eps_basic": -1.05}),
    ("Revenue of $500,000; net loss of $12.3 million in the fiscal fourth quarter",
     {"revenue": 500000.0, "net_income": 12.3e6, "fiscal_period": "fourth quarter", "eps_diluted": None}),
    ("net sales $3.2 bn, net loss of $(12.3) million", {"revenue": 3.2, "net_income": None}),
    ("revenue grew; xxxxxxxxxxxxxxxxxx diluted earnings per share of $(0.12) vs $2", {"eps_diluted": -0.12}),
    ("revenue; net income; per diluted share $1,234.00 and $0.45", {"eps_diluted": 0.45}),
    ("revenue $1; for the three months ended June 30, 2024 and 2023, net income $2",
     {"period_end_date": "June 30, 2024 and"}),
    ("revenue $1 net income; ended June 30, 2024 compared with March 31, 2024", {"period_end_date": "March 31, 2024"}),
])
def test_earnings_release(doc, expected):
    r = parse("earnings_release", doc)
    assert list(r) == ["period_end_date", "fiscal_period", "revenue", "net_income", "eps_basic", "eps_diluted",
                       "guidance_revenue_low", "guidance_revenue_high", "guidance_eps_low", "guidance_eps_high"]
    for key, value in expected.items():
        assert r[key] == (pytest.approx(value) if isinstance(value, float) else value), key


@pytest.mark.parametrize("doc", [
    "Revenue was $5 million this year.",
    "Net income was $5 million per share.",
    "revenue rose; $1.05 per basic share",
])
def test_earnings_release_none(doc):
    assert parse("earnings_release", doc) is None


SC13D = """<html><body><p>SCHEDULE 13D (Amendment No. 2)</p>
<p>1. NAMES OF REPORTING PERSONS. Acme Capital Partners LP</p>
<p>(2) CHECK THE APPROPRIATE BOX</p>
<p>(4) SOURCE OF FUNDS WC</p>
<p>(6) CITIZENSHIP OR PLACE OF ORGANIZATION Delaware</p>
<p>(7) SOLE VOTING POWER 1,250,000 shares</p>
<p>(8) SHARED VOTING POWER -0-</p>
<p>(9) SOLE DISPOSITIVE POWER 1,250,000</p>
<p>(10) SHARED DISPOSITIVE POWER 0</p>
<p>(11) AGGREGATE AMOUNT BENEFICIALLY OWNED 1,250,000</p>
<p>(13) PERCENT OF CLASS REPRESENTED BY AMOUNT IN ROW (11) 6.4%</p>
<p>(14) TYPE OF REPORTING PERSON PN</p>
<p>(1) NAMES OF REPORTING PERSONS
John Smith</p>
<p>(2) x (7) SOLE VOTING POWER (8) SHARED 500 (13) 5.2 %</p>
<p>NAMES OF REPORTING PERSONS XY</p>
<p>Ratios: 4.9%, 101% and 0.05%; revenue &lt; 5%</p>
<p>Item 4. Purpose of Transaction. The shares were bought for investment.</p>
<p>Item 5. Interest in Securities.</p></body></html>"""


def test_sc13d_covers():
    c = parse("sc13d", SC13D)
    assert list(c) == ["reporting_persons", "purpose_text", "amendment_number", "max_percent"]
    assert c["amendment_number"] == 2 and c["max_percent"] == 6.4
    assert c["purpose_text"] == "Purpose of Transaction. The shares were bought for investment."
    first, second = c["reporting_persons"]
    assert list(first) == ["filer_name", "source_of_funds", "citizenship", "sole_voting_power",
                           "shared_voting_power", "sole_dispositive_power", "shared_dispositive_power",
                           "aggregate_amount", "percent_of_class", "type_of_reporting_person"]
    assert first == {
        "filer_name": "Acme Capital Partners LP", "source_of_funds": "SOURCE OF FUNDS WC",
        "citizenship": "CITIZENSHIP OR PLACE OF ORGANIZATION Delaware", "sole_voting_power": 1250000,
        "shared_voting_power": 0, "sole_dispositive_power": 1250000, "shared_dispositive_power": 0,
        "aggregate_amount": 1250000, "percent_of_class": 6.4, "type_of_reporting_person": "TYPE OF REPORTING PERSON PN"}
    # The heading's "S" stays with the heading, also across a line break.
    assert second["filer_name"] == "John Smith"
    assert (second["sole_voting_power"], second["shared_voting_power"], second["percent_of_class"]) == (8, 500, 0)


def test_sc13d_cover_on_one_line_ends_each_field_at_the_next_label():
    doc = ("<p>(1) NAMES OF REPORTING PERSONS Acme Fund LP (2) CHECK THE APPROPRIATE BOX (a) [ ] (3) SEC USE ONLY "
           "(4) SOURCE OF FUNDS WC (5) CHECK IF DISCLOSURE (6) CITIZENSHIP OR PLACE OF ORGANIZATION Delaware "
           "(7) SOLE VOTING POWER 1,000 (8) SHARED VOTING POWER 0 (11) AGGREGATE AMOUNT 1,000 "
           "(13) PERCENT OF CLASS REPRESENTED BY AMOUNT IN ROW (11) 5.1% (14) TYPE OF REPORTING PERSON PN</p>")
    [p] = parse("sc13d", doc)["reporting_persons"]
    assert (p["source_of_funds"], p["citizenship"], p["type_of_reporting_person"]) == (
        "SOURCE OF FUNDS WC", "CITIZENSHIP OR PLACE OF ORGANIZATION Delaware", "TYPE OF REPORTING PERSON PN")
    assert (p["sole_voting_power"], p["aggregate_amount"], p["percent_of_class"]) == (1000, 1000, 5.1)


@pytest.mark.parametrize("doc,check", [
    ("(1) NAMES OF REPORTING PERSONS John Smith (2) x", lambda c: c["reporting_persons"][0]["filer_name"] == "John Smith"),
    ("(1) NAME OF REPORTING PERSON(S) Jane Roe (2) x", lambda c: c["reporting_persons"][0]["filer_name"] == "Jane Roe"),
    ("NAMES&nbsp;OF REPORTING PERSONS Acme", lambda c: c["reporting_persons"] == []),
    ("no cover, amendment no. 99999999999", lambda c: c["amendment_number"] is None),
    ("ITEM 4. " + "x" * 1500, lambda c: len(c["purpose_text"]) == 1001 and c["purpose_text"].endswith("\u2026")),
    ("1. NAME OF REPORTING PERSON Acme Fund 2. x 4. WC 13. AMOUNT IN ROW (11) 6.4%",
     lambda c: (c["reporting_persons"][0]["filer_name"], c["reporting_persons"][0]["aggregate_amount"]) == (
         "Acme Fund 2. x 4. WC 13. AMOUNT IN ROW (11) 6.4%", 6)),
])
def test_sc13d_edges(doc, check):
    assert check(parse("sc13d", doc))


@pytest.mark.parametrize("doc,expected", [
    ("<p>CEO Pay Ratio</p> For 2024, the ratio of our CEO's pay of $12,500,000 to the median employee's pay of "
     "$ 61,500 was 203 to 1.", {"ceo_total_comp": 12.5e6, "median_employee_comp": 61500.0, "ratio": 203.0,
                                "fiscal_year": "2024"}),
    ("pay ratio: the ratio was 2024 to 1, a ratio of 1:1 and a ratio of approximately 1,234:1",
     {"ceo_total_comp": None, "median_employee_comp": None, "ratio": 1234.0, "fiscal_year": "2024"}),
    ("pay ratio 2009 and 12024; the ratio is 250-to-1", {"ratio": 250.0, "fiscal_year": ""}),
    ("pay ratio; our CEO received $5,000,000", None),
    # The first amount after "median employee" is the CEO's here.
    ("The ratio of the pay of our CEO to the median employee was 250 to 1. CEO total compensation $5,000,000 "
     "median employee $20,000", {"ceo_total_comp": 5e6, "median_employee_comp": 20000.0, "ratio": 250.0}),
    # The only amount near the median employee belongs to the CEO: none is read.
    ("pay ratio: the median employee was paid less than our chief executive officer, $900,000", None),
    ("no disclosure here", None),
])
def test_pay_ratio(doc, expected):
    r = parse("pay_ratio", doc)
    if expected is None:
        assert r is None
        return
    assert list(r) == ["ceo_total_comp", "median_employee_comp", "ratio", "fiscal_year"]
    assert {k: r[k] for k in expected} == expected


PROXY = ("<p>Proposal No. 1: Election of Directors.</p><p>The Board recommends a vote FOR each nominee.</p>"
         + "<p>" + "Biography text. " * 50 + "</p>"
         "<p>Proposal 2 \u2014 Ratification of the Appointment of Auditors.</p><p>The Board recommends that you "
         "vote for it.</p><p>" + "More text. " * 70 + "</p><p>Proposal 2 again.</p><p>Proposal 21 is none.</p>"
         "<p>Proposal Three: Stockholder Proposal on Climate Reporting.</p><p>The Board recommends you vote "
         "against.</p>")


def test_proposals():
    got = [tuple(r.values()) for r in parse("proposals", PROXY)]
    assert got == [
        ("1", "Election of Directors", "FOR", "company"),
        ("2", "Ratification of the Appointment of Auditors", "FOR", "company"),
        ("3", "Three: Stockholder Proposal on Climate Reporting", "AGAINST", "shareholder"),
    ]
    assert list(parse("proposals", PROXY)[0]) == ["proposal_number", "description", "board_recommendation",
                                                  "proposal_type"]
    assert len(parse("proposals", " ".join(f"Proposal {i} Matter {i}." for i in range(1, 30)))) == 20


@pytest.mark.parametrize("doc,expected", [
    ("Fees for fiscal 2023 and 2024. Audit Fees $1,250,000. Audit-Related Fees $50,000. All Other Fees $3,000. "
     "Deloitte &amp; Touche LLP and KPMG",
     {"audit_fees": 1.25e6, "audit_related_fees": 50000.0, "tax_fees": None, "other_fees": 3000.0,
      "fiscal_year": "2024", "auditor_name": "Deloitte & Touche"}),
    ("<td>Audit fees</td><td>$ 900,000</td> Tax fees $7. Ernst &amp; Young", {"tax_fees": 7.0,
                                                                               "auditor_name": "Ernst & Young"}),
    ("Audit fees $45,000", None),
    ("Audit fees were paid", None),
])
def test_audit_fees(doc, expected):
    r = parse("audit_fees", doc)
    if expected is None:
        assert r is None
        return
    assert list(r) == ["audit_fees", "audit_related_fees", "tax_fees", "other_fees", "fiscal_year", "auditor_name"]
    assert {k: r[k] for k in expected} == expected


SCT = ("<p>Summary Compensation Table</p><p>see page 40</p>" + "<p>filler</p>" * 600 +
       "<p>SUMMARY COMPENSATION TABLE</p><table>"
       "<tr><th>Name and Principal Position</th><th>Year</th><th>Salary</th><th>Total</th></tr>"
       "<tr><td>Jane Doe, Chief Executive Officer</td><td>2024</td><td>$</td><td>950,000</td><td>&#8212;</td>"
       "<td>3,100,000</td><td>(2)</td><td>45,000(3)</td><td>1</td><td>2</td><td>3</td><td>4,000,000</td></TR>"
       "<TR><TD>2023</TD><TD>900,000</TD><TD>(1,234)</TD><td>1</td><td>2</td><td>3</td><td>4</td><td>5</td>"
       "<td>6</td><td>1,000,000</td></TR>"
       "<tr><td>John A. Smith</td><td>2025</td><td>500,000</td></tr>"
       "<tr><td>Appointed in 2023</td><td>2022</td><td>5</td></tr>"
       "<tr><td>J. Li</td><td>FY2024</td><td>1994</td><td>7</td></tr>"
       "<tr><td>Some One, CFO</td><td>2024</td><td>n/a</td></tr></table>")


def test_summary_compensation():
    rows = parse("summary_compensation", SCT)
    assert list(rows[0]) == ["salary", "bonus", "stock_awards", "option_awards", "non_equity_incentive",
                             "pension_change", "other_compensation", "total", "person_name", "position_title",
                             "fiscal_year"]
    got = [(r["person_name"], r["position_title"], r["fiscal_year"], r["salary"], r["bonus"], r["option_awards"],
            r["total"]) for r in rows]
    assert got == [
        # Eight amounts: every field, the em dash as 0, the footnote cell and the glued mark passed over.
        ("Jane Doe", "Chief Executive Officer", "2024", 950000.0, 0.0, 45000.0, 4e6),
        # Nine amounts: salary and total only; the name comes from the row above.
        ("Jane Doe", "Chief Executive Officer", "2023", 900000.0, None, None, 1e6),
        ("John A. Smith", "", "2025", 500000.0, None, None, 500000.0),
        ("John A. Smith", "", "2022", 5.0, None, None, 5.0),
    ]
    assert parse("summary_compensation", "Summary&nbsp;Compensation Table salary total <tr><td>A B</td>") == []


S1 = ("<p>PROSPECTUS</p><p>This is our initial public offering. We are offering 8,500,000 shares of our common "
      "stock at $12.50 per share. We estimate gross proceeds of approximately $1.2 billion and net proceeds of "
      "$850 million. Some shares are sold by a selling stockholder.</p>"
      "<h2>Use of Proceeds</h2><p>We intend to use the net proceeds of $850 million for general corporate "
      "purposes.</p><h2>Underwriting</h2><p>Goldman Sachs &amp; Co. LLC, J.P. Morgan Securities, JPMorgan, "
      "morgan stanley, Raymond James and Allen &amp; Company</p>"
      "<h2>Selling Stockholders</h2><table><tr><td>Name of Selling Stockholder</td><td>Shares Before</td></tr>"
      "<tr><td>John Smith</td><td>1,200,000</td><td>400,000</td><td>800,000</td><td>2.1%</td></tr>"
      "<tr><td>Jane Roe Trust</td><td>5,000</td></tr>"
      "<tr><td>Acme Capital Fund LP</td><td>3,000</td><td>(1)</td><td>2,000</td></tr></table>")


def test_offering():
    assert parse("offering", S1) == {"shares_offered": 8.5e6, "price_per_share": 12.5, "gross_proceeds": 1.2e9,
                                     "net_proceeds": 850e6, "offering_type": "ipo"}
    assert [r["underwriter_name"] for r in parse("underwriters", S1)] == [
        "Goldman Sachs", "J.P. Morgan", "JPMorgan", "Raymond James", "Allen & Company"]
    assert all(r["shares_underwritten"] is None for r in parse("underwriters", S1))
    u = parse("use_of_proceeds", S1)
    assert (u["amount_usd"], u["category"]) == (850e6, "")
    assert u["narrative"].startswith("We intend to use the net proceeds of $850 million")
    assert [tuple(r.values()) for r in parse("selling_stockholders", S1)] == [
        (1.2e6, 4e5, 8e5, "John Smith"), (3000.0, 2000.0, None, "Acme Capital Fund LP")]


@pytest.mark.parametrize("doc,expected", [
    ("prospectus; gross proceeds $1.234.567", {"gross_proceeds": 1.234, "offering_type": ""}),
    ("prospectus, we are offering 500 shares; net proceeds $3,000,000 from time to time",
     {"shares_offered": None, "net_proceeds": 3e6, "offering_type": "shelf"}),
    ("registration statement of a selling stockholder. The offering price is $9.00 and the price "
     "..................................... per share; gross proceeds $5 million",
     {"price_per_share": 9.0, "gross_proceeds": 5e6, "offering_type": "secondary"}),
    ("prospectus: initial public offering at $10 per share", None),
    ("we are offering 8,500,000 shares", None),
])
def test_offering_terms(doc, expected):
    r = parse("offering", doc)
    if expected is None:
        assert r is None
    else:
        assert {k: r[k] for k in expected} == expected


def test_use_of_proceeds_limits():
    assert parse("use_of_proceeds", "Use of proceeds: short.") is None
    long = parse("use_of_proceeds", "USE OF PROCEEDS " + "word " * 200)
    assert len(long["narrative"]) == 401 and long["narrative"].endswith("\u2026")
    assert long["amount_usd"] is None


TEN_K = """<p>Risk factors mention nothing.</p><hr>
<p>ITEM 12. SECURITY OWNERSHIP OF CERTAIN BENEFICIAL OWNERS AND MANAGEMENT</p>
<table><tr><td>Name of Beneficial Owner</td><td>Shares</td><td>Percent</td></tr>
<tr><td>John A. Smith (1)</td><td>1,234,567</td><td>5.2%</td></tr>
<tr><td>All directors and executive officers as a group (12 persons)</td><td>3,456,789</td><td>12.1%</td></tr>
<tr><td>BlackRock, Inc.</td><td>5,000,000</td><td>8.1%</td></tr><hr>
<tr><td>Vanguard Group</td><td>4,000,000</td><td>6.0%</td></tr>
<tr><td>Jane Doe</td><td>500</td><td>*</td></tr>
<tr><td>Jane Roe</td><td>1,234,567(2)</td><td>5.0%</td></tr>
<tr><td>Jim Poe</td><td>1,234,567 (2)</td><td>5.0%</td></tr>
<tr><td>JOHN SMITH</td><td>1,000,000</td><td>5%</td></tr>
<tr><td>JOHN Q. SMITH</td><td>1,000,000</td><td>5%</td></tr>
<tr><td>New York, NY</td><td>10,000,000</td></tr>
<tr><td>Smith, Jr.</td><td>1,000,000</td></tr>
<tr><td>BlackRock, Inc.</td><td>5,000,000</td><td>8.1%</td></tr>
<tr><td>Section 16 Holdings LLC</td><td>1,250,000</td><td>5.5%</td></tr>
<tr><td>Jos\u00e9 O\u2019Neil</td><td>2,000</td></tr>
<tr><td>Shares of common stock beneficially owned</td><td>9,000</td></tr>
<p>Item 13. Certain Relationships</p>
<tr><td>After Stop</td><td>9,999</td></tr>"""


def test_ownership_table():
    rows = parse("ownership_table", TEN_K)
    assert list(rows[0]) == ["holder_name", "shares", "percent_of_class", "holder_kind", "source_page",
                             "source_paragraph"]
    assert rows[0] == {"holder_name": "John A. Smith (1)", "shares": 1234567, "percent_of_class": 5.2,
                       "holder_kind": "director_officer", "source_page": 2, "source_paragraph": 4}
    got = [(r["holder_name"], r["shares"], r["percent_of_class"], r["holder_kind"], r["source_page"]) for r in rows]
    assert got == [
        ("John A. Smith (1)", 1234567, 5.2, "director_officer", 2),
        ("All directors and executive officers as a group (12 persons)", 3456789, 12.1, "group_total", 2),
        ("BlackRock, Inc.", 5000000, 8.1, "5pct_holder", 2),
        ("Vanguard Group", 4000000, 6.0, "5pct_holder", 3),
        # The footnote mark glued to the count stays out of it.
        ("Jane Roe", 1234567, 5.0, "director_officer", 3),
        ("Jim Poe", 1234567, 5.0, "director_officer", 3),
        ("JOHN Q. SMITH", 1000000, 5.0, "director_officer", 3),
        ("Smith, Jr.", 1000000, None, "director_officer", 3),
        ("Section 16 Holdings LLC", 1250000, 5.5, "5pct_holder", 3),
        ("Jos\u00e9 O\u2019Neil", 2000, None, "director_officer", 3),
    ]


def test_ownership_table_needs_a_heading():
    assert parse("ownership_table", "<tr><td>John Smith</td><td>1,000,000</td></tr>") == []
    lines = "\n".join(f"Holder Number{chr(65 + i % 26)} Person {1000 + i}" for i in range(600))
    assert len(parse("ownership_table", "principal stockholders\n" + lines)) == 500
