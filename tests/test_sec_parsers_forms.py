"""One synthetic filing per form, each with its records worked out by hand from
the parsing rules: what a filing of that form yields end to end."""

import subprocess
import sys
import textwrap

import pytest

import ombrix

parse = ombrix._sec_internal._parse_filing

EIGHT_K = (
    "<html><body><p>FORM 8-K</p><p>CURRENT REPORT</p>"
    "<p><b>ITEM 2.02 RESULTS OF OPERATIONS AND FINANCIAL CONDITION.</b></p>"
    "<p>On October 24, 2024, the Company issued a press release announcing its results for the third quarter.</p>"
    "<p>Item 3.03 Material Modification to Rights of Security Holders.</p>"
    "<p>Item 5.02 Departure of Directors or Certain Officers; Election of Directors.</p>"
    "<p>On March 3, 2024, Mr. John A. Smith notified the Board of his resignation as Chief Financial Officer, "
    "effective March 31, 2024.</p>"
    "<p>" + "The Company thanks him for his years of service to its shareholders and staff. " * 6 + "</p>"
    "<p>The Board appointed Ms. Jane Roe&#8217;s successor as Chief Operating Officer and Executive Vice President "
    "effective as of January 15, 2025, the Company said.</p>"
    "<p>Item 9.01 Financial Statements and Exhibits.</p><p>Item 2.02 again later.</p></body></html>"
)
EARN_Q3 = ("<p>EXHIBIT 99.1</p><p>Total revenue was $1.25 billion and net income was $310.5 million, or $1.02 per "
    "diluted share and ($0.15) per basic share, for the third quarter ended September 30, 2024 compared with "
    "$1.10 billion a year earlier.</p>")
EARN_Q4 = ("Net sales were $850 million; net loss was $12.3 million, or $(0.12) per diluted share, for the "
          "fiscal fourth quarter ended December 31, 2024.")
SC13D = """<html><body><p>SCHEDULE 13D</p><p>Under the Securities Exchange Act of 1934 (Amendment No. 2)*</p>
<p>(1) NAMES OF REPORTING PERSONS</p><p>Acme Capital Partners LP</p>
<p>(2) CHECK THE APPROPRIATE BOX IF A MEMBER OF A GROUP (a) [ ] (b) [X]</p>
<p>(3) SEC USE ONLY</p>
<p>(4) SOURCE OF FUNDS: WC</p>
<p>(5) CHECK IF DISCLOSURE OF LEGAL PROCEEDINGS IS REQUIRED [ ]</p>
<p>(6) CITIZENSHIP OR PLACE OF ORGANIZATION: Delaware</p>
<p>(7) SOLE VOTING POWER: 1,250,000</p>
<p>(8) SHARED VOTING POWER: -0-</p>
<p>(9) SOLE DISPOSITIVE POWER: 1,250,000</p>
<p>(10) SHARED DISPOSITIVE POWER: 0</p>
<p>(11) AGGREGATE AMOUNT BENEFICIALLY OWNED BY EACH REPORTING PERSON: 1,250,000</p>
<p>(12) CHECK IF THE AGGREGATE AMOUNT IN ROW (11) EXCLUDES CERTAIN SHARES [ ]</p>
<p>(13) PERCENT OF CLASS REPRESENTED BY AMOUNT IN ROW (11): 6.4%</p>
<p>(14) TYPE OF REPORTING PERSON: PN</p>
<p>(1) NAME OF REPORTING PERSON</p><p>John Q. Investor</p>
<p>(2) CHECK THE APPROPRIATE BOX IF A MEMBER OF A GROUP (a) [ ] (b) [X]</p>
<p>(4) SOURCE OF FUNDS: PF, AF</p>
<p>(6) CITIZENSHIP OR PLACE OF ORGANIZATION: United States</p>
<p>(7) SOLE VOTING POWER: 35,000</p>
<p>(8) SHARED VOTING POWER: 1,250,000</p>
<p>(9) SOLE DISPOSITIVE POWER: 35,000</p>
<p>(10) SHARED DISPOSITIVE POWER: 1,250,000</p>
<p>(11) AGGREGATE AMOUNT BENEFICIALLY OWNED BY EACH REPORTING PERSON: 1,285,000</p>
<p>(13) PERCENT OF CLASS REPRESENTED BY AMOUNT IN ROW (11): 0.3%</p>
<p>(14) TYPE OF REPORTING PERSON: IN</p>
<p>Item 4. Purpose of Transaction.</p><p>The Reporting Persons acquired the shares for investment. They may seek
talks with the Board about 4.1% of the float.</p>
<p>Item 5. Interest in Securities of the Issuer.</p><p>Together they hold 6.4% (not 6.6 % or 120%).</p></body></html>"""

PROXY = ("<html><body><p>SCHEDULE 14A</p><p>NOTICE OF ANNUAL MEETING</p>"
    "<p>Proposal No. 1: Election of Directors.</p><p>The Board recommends a vote FOR each nominee.</p>"
    "<p>" + "The nominees bring experience in finance and operations. " * 12 + "</p>"
    "<p>PROPOSAL 2 — Ratification of the Appointment of KPMG LLP.</p>"
    "<p>The Board recommends you vote for the ratification.</p>"
    "<p>" + "The committee reviewed the firm's independence. " * 14 + "</p>"
    "<p>Proposal Number 3: Stockholder Proposal Regarding Political Spending.</p>"
    "<p>The Board recommends a vote against this stockholder proposal.</p>"
    "<p>" + "The proponent's statement follows. " * 20 + "</p>"
    "<p>Principal Accountant Fees</p><p>KPMG LLP billed the following fees for fiscal 2023 and 2024.</p>"
    "<table><tr><td>Audit Fees</td><td>$ 2,450,000</td></tr><tr><td>Audit-Related Fees</td><td>$ 125,000</td></tr>"
    "<tr><td>Tax Fees</td><td>$ 60,500</td></tr><tr><td>All Other Fees</td><td>$ 4,000</td></tr></table>"
    "<p>CEO Pay Ratio</p><p>For 2024, the annual total compensation of our CEO was $ 12,500,000 and that of our "
    "median employee was $61,576. The ratio of these amounts was 203 to 1.</p>"
    "<p>SUMMARY COMPENSATION TABLE</p><table>"
    "<tr><th>Name and Principal Position</th><th>Year</th><th>Salary ($)</th><th>Bonus ($)</th>"
    "<th>Stock Awards ($)</th><th>Option Awards ($)</th><th>Non-Equity Incentive ($)</th><th>Pension ($)</th>"
    "<th>All Other ($)</th><th>Total ($)</th></tr>"
    "<tr><td>Jane Doe, Chief Executive Officer</td><td>2024</td><td>$ 1,000,000</td><td>&#8212;</td>"
    "<td>8,000,000</td><td>2,000,000</td><td>1,200,000</td><td>(1)</td><td>&#8212;</td><td>300,000(2)</td>"
    "<td>12,500,000</td></tr>"
    "<tr><td>2023</td><td>950,000</td><td>100,000</td><td>7,000,000</td><td>1,500,000</td><td>900,000</td>"
    "<td>&#8212;</td><td>250,000</td><td>50,000</td><td>10,750,000</td></tr>"
    "<tr><td>Richard Roe, Chief Financial Officer</td><td>2024</td><td>600,000</td><td>&#8211;</td>"
    "<td>1,800,000</td><td>400,000</td><td>360,000</td><td>12,000</td><td>45,000</td><td>3,217,000</td></tr>"
    "</table><p>Grants of Plan-Based Awards</p></body></html>")
S1 = ("<html><body><p>PRELIMINARY PROSPECTUS</p><p>8,500,000 Shares</p><p>Acme Robotics, Inc.</p>"
    "<p>This is the initial public offering of Acme Robotics, Inc. We are offering 8,000,000 shares of our common "
    "stock and the selling stockholders named in this prospectus are offering 500,000 shares. The initial public "
    "offering price is $21.00 per share. We estimate that the gross proceeds to us will be approximately "
    "$168.0 million and the net proceeds about $152.6 million, after underwriting discounts.</p>"
    "<h2>USE OF PROCEEDS</h2><p>We estimate that our net proceeds will be approximately $152.6 million. We intend "
    "to use them to repay our term loan and for working capital and general corporate purposes.</p>"
    "<h2>SELLING STOCKHOLDERS</h2><table>"
    "<tr><th>Name of Selling Stockholder</th><th>Shares Owned Before</th><th>Shares Offered</th>"
    "<th>Shares Owned After</th><th>Percent After</th></tr>"
    "<tr><td>Acme Founders Trust</td><td>2,400,000</td><td>300,000</td><td>2,100,000</td><td>4.1%</td></tr>"
    "<tr><td>Jane Q. Roe</td><td>(1)</td><td>650,000</td><td>200,000</td></tr>"
    "<tr><td>Total</td><td>3,050,000</td><td>500,000</td></tr></table>"
    "<h2>UNDERWRITING</h2><p>Goldman Sachs &amp; Co. LLC, Morgan Stanley &amp; Co. LLC and J.P. Morgan "
    "Securities LLC are acting as representatives of the underwriters, with Jefferies LLC, Piper Sandler &amp; "
    "Co. and Raymond James &amp; Associates, Inc.; wells fargo securities is not one of them.</p></body></html>")

EXHIBIT21 = """<html><body><p>EXHIBIT 21.1</p><p>SUBSIDIARIES OF ACME ROBOTICS, INC.</p>
<table><tr><th>Name of Subsidiary</th><th>Jurisdiction of Incorporation</th></tr>
<tr><td>Acme Robotics Holdings LLC</td><td>Delaware</td></tr>
<tr><td>Acme Robotics Canada ULC</td><td>Canada.</td></tr></table>
<p>Acme Robotics GmbH, Germany</p>
Acme Robotics UK Limited\tEngland and Wales
Beta Motion Corp      Nevada
<p>Pageant Drives LLC, Texas</p>
<p>Smith &amp; Sons Ltd\tIreland</p>
<p>ACME ROBOTICS HOLDINGS LLC, Ohio</p>
<div>Zeta Sensors, Inc.</div><div>California</div>
<p>Omega Actuators B.V.  Netherlands</p>
<p>Page 2</p><p>As of December 31, 2024</p>
</body></html>"""
TEN_K = ("<html><body><p>ANNUAL REPORT ON FORM 10-K</p><p>Risk factors.</p>"
    "<hr>"
    "<p>ITEM 12. SECURITY OWNERSHIP OF CERTAIN BENEFICIAL OWNERS AND MANAGEMENT</p>"
    "<p>The following table sets forth the number of shares beneficially owned as of February 1, 2025.</p>"
    "<table><tr><td>Name of Beneficial Owner</td><td>Shares</td><td>Percent</td></tr>"
        "<tr><td>BlackRock, Inc.(1)</td><td>6,250,000</td><td>8.1%</td></tr>"
    "<tr><td>The Vanguard Group</td><td>5,100,000</td><td>6.6%</td></tr>"
    "<tr><td>Boston, MA</td><td>2,000,000</td></tr>"
    "<tr><td>Jane A. Doe (2)</td><td>1,234,567(3)</td><td>1.6%</td></tr>"
    "<tr><td>JOHN ROE</td><td>800,000</td><td>1.0%</td></tr>"
    "<tr><td>ROBERT T. ROE</td><td>750,000</td><td>*</td></tr></table><hr><table>"
    "<tr><td>Mar\u00eda Jos\u00e9 Garc\u00eda</td><td>45,000 (4)</td><td>*</td></tr>"
    "<tr><td>Smith Family Trust</td><td>12,500</td><td>*</td></tr>"
    "<tr><td>Smith, Jr.</td><td>10,000</td></tr>"
    "<tr><td>Pat Lee</td><td>900</td><td>*</td></tr>"
    "<tr><td>Chris Poe</td><td>&#8212;</td><td>&#8212;</td></tr>"
    "<tr><td>Kim Diaz</td><td>2,500</td><td>*</td></tr>"
    "<tr><td>Section 16 Holdings LLC</td><td>1,250,000</td><td>5.5%</td></tr>"
    "<tr><td>The Vanguard Group</td><td>5,100,000</td><td>6.6%</td></tr>"
    "<tr><td>All directors and executive officers as a group (9 persons)</td><td>2,852,567</td><td>3.7%</td></tr>"
    "<tr><td>Based solely on a Schedule 13G filed with the SEC</td><td>5,100,000</td></tr></table>"
    "<p>Item 13. Certain Relationships and Related Transactions, and Director Independence</p>"
    "<p>In 2023 we paid $1.2 million to a firm owned by the brother of our CEO, a member of his immediate family. "
    "Mr. Doe, a director and executive officer, received $250 thousand for consulting in fiscal 1989 and 2024. "
    "We lease our headquarters from an affiliate of a 5% stockholder for $ 3 billion over the term. "
    "A greater than 5% holder was paid $45,000.00 in account 120245. "
    "Ms. Roe received $900 (reported in thousands). We paid $(250) to no one.</p>"
    "<p>Item 14. Principal Accountant Fees and Services</p><p>A director got $5,000.</p></body></html>")
TEN_K_BY_REFERENCE = ("<p>Item 13. Certain Relationships and Related Transactions</p><p>The information required by this "
    "Item is incorporated herein by reference to our Proxy Statement. A director was paid $120,000 in 2024.</p>"
    "<p>Item 14. Principal Accountant Fees</p>")


OFFICER_SUMMARIES = [
    "ress release announcing its results for the third quarter. Item 3.03 Material Modification to Rights of "
    "Security Holders. Item 5.02 Departure of Directors or Certain Officers; Election of Directors. On March 3, "
    "2024, Mr. John A. Smith notif\u2026",
    "service to its shareholders and staff. The Company thanks him for his years of service to its shareholders "
    "and staff. The Company thanks him for his years of service to its shareholders and staff. The Board "
    "appointed Ms. Jane Roe's successo\u2026",
]

PROCEEDS_NARRATIVE = (
    "We estimate that our net proceeds will be approximately $152.6 million. We intend to use them to repay our "
    "term loan and for working capital and general corporate purposes. SELLING STOCKHOLDERS Name of Selling "
    "Stockholder Shares Owned Before Shares Offered Shares Owned After Percent After Acme Founders Trust 2,400,000 "
    "300,000 2,100,000 4.1% Jane Q. Roe (1) 650,000 200,000 Total 3,050,000 500,000 U\u2026")

FORMS = [
    # 10-K: the place, the two-word capitals, the amounts below 1000, the em dashes, the repeated holder and
    # the boilerplate line give no row; the glued footnote stays out of the count; an <hr> starts page 3.
    ("10-K", TEN_K, "ownership_table", [
        ("BlackRock, Inc.(1)", 6250000, 8.1, "5pct_holder", 2, 3),
        ("The Vanguard Group", 5100000, 6.6, "5pct_holder", 2, 4),
        ("Jane A. Doe (2)", 1234567, 1.6, "director_officer", 2, 6),
        ("ROBERT T. ROE", 750000, None, "director_officer", 2, 8),
        ("Mar\u00eda Jos\u00e9 Garc\u00eda", 45000, None, "director_officer", 3, 11),
        ("Smith Family Trust", 12500, None, "5pct_holder", 3, 12),
        ("Smith, Jr.", 10000, None, "director_officer", 3, 13),
        ("Kim Diaz", 2500, None, "director_officer", 3, 16),
        ("Section 16 Holdings LLC", 1250000, 5.5, "5pct_holder", 3, 17),
        ("All directors and executive officers as a group (9 persons)", 2852567, 3.7, "group_total", 3, 19),
    ]),
    ("10-K", TEN_K, "related_party", [
        ("", "family member", "2023", 1.2e6,
         "Certain Relationships and Related Transactions, and Director Independence In 2023 we paid $1.2 million "
         "to a firm owned by the brother of our CEO, a member of his immediate family"),
        ("", "officer", "2024", 250e3,
         "Doe, a director and executive officer, received $250 thousand for consulting in fiscal 1989 and 2024"),
        ("", "5% holder", "", 3e9,
         "We lease our headquarters from an affiliate of a 5% stockholder for $ 3 billion over the term"),
        ("", "5% holder", "", 45000.0, "A greater than 5% holder was paid $45,000.00 in account 120245"),
    ]),
    ("10-K", TEN_K_BY_REFERENCE, "related_party", []),
    ("8-K", EIGHT_K, "eightk_items", [
        ("2.02", "RESULTS OF OPERATIONS AND FINANCIAL CONDITION"),
        ("3.03", "Material Modification to Rights of Security Holders"),
        ("5.02", "Departure of Directors or Certain Officers; Election of Directors"),
        ("9.01", "Financial Statements and Exhibits"),
    ]),
    ("8-K", EIGHT_K, "officer_change", [
        ("John A. Smith", "resignation", "Chief Financial Officer", "March 31, 2024", OFFICER_SUMMARIES[0]),
        ("Jane Roe", "appointment", "Chief Operating Officer", "January 15, 2025,", OFFICER_SUMMARIES[1]),
    ]),
    ("EX-99.1", EARN_Q3, "earnings_release",
     ("September 30, 2024", "third quarter", 1.25e9, 310.5e6, -0.15, 1.02, None, None, None, None)),
    # The 18 characters after the month keep the sentence's period.
    ("EX-99.1", EARN_Q4, "earnings_release",
     ("December 31, 2024.", "fourth quarter", 850e6, 12.3e6, None, -0.12, None, None, None, None)),
    ("DEF 14A", PROXY, "pay_ratio", (12.5e6, 61576.0, 203.0, "2024")),
    ("DEF 14A", PROXY, "proposals", [
        ("1", "Election of Directors", "FOR", "company"),
        ("2", "Ratification of the Appointment of KPMG LLP", "FOR", "company"),
        ("3", "Stockholder Proposal Regarding Political Spending", "AGAINST", "shareholder"),
    ]),
    ("DEF 14A", PROXY, "audit_fees", (2.45e6, 125e3, 60500.0, 4000.0, "2024", "KPMG")),
    ("DEF 14A", PROXY, "summary_compensation", [
        (1e6, 0.0, 8e6, 2e6, 1.2e6, 0.0, 300e3, 12.5e6, "Jane Doe", "Chief Executive Officer", "2024"),
        # Nine amounts: salary and total only, the executive remembered from the row above.
        (950e3, None, None, None, None, None, None, 10.75e6, "Jane Doe", "Chief Executive Officer", "2023"),
        (600e3, 0.0, 1.8e6, 400e3, 360e3, 12000.0, 45000.0, 3.217e6, "Richard Roe", "Chief Financial Officer",
         "2024"),
    ]),
    ("S-1", S1, "offering", (8e6, 21.0, 168e6, 152.6e6, "ipo")),
    ("S-1", S1, "underwriters", [(None, name) for name in (
        "Goldman Sachs", "Morgan Stanley", "J.P. Morgan", "Jefferies", "Piper Sandler", "Raymond James")]),
    ("S-1", S1, "use_of_proceeds", (152.6e6, "", PROCEEDS_NARRATIVE)),
    ("S-1", S1, "selling_stockholders", [
        (2.4e6, 300e3, 2.1e6, "Acme Founders Trust"),
        (650e3, 200e3, None, "Jane Q. Roe"),
    ]),
    ("EX-21", EXHIBIT21, "exhibit21", [
        ("Acme Robotics Canada ULC", "Canada"),
        ("Acme Robotics GmbH", "Germany"),
        ("Acme Robotics Holdings LLC", "Delaware"),
        ("Acme Robotics UK Limited", "England and Wales"),
        ("Beta Motion Corp", "Nevada"),
        ("Omega Actuators B.V.", "Netherlands"),
        ("Pageant Drives LLC", "Texas"),
        ("Smith & Sons Ltd", "Ireland"),
        ("Zeta Sensors, Inc.", "California"),
    ]),
]


def values(record):
    return tuple(pytest.approx(v) if isinstance(v, float) else v for v in record.values())


@pytest.mark.parametrize("form,doc,kind,expected", FORMS, ids=[f"{f[0]}-{f[2]}" for f in FORMS])
def test_form_records(form, doc, kind, expected):
    got = parse(kind, doc)
    if isinstance(expected, list):
        assert [values(r) for r in got] == expected
    else:
        assert values(got) == expected


def test_schedule_13d_covers():
    cover = parse("sc13d", SC13D)
    # "6.6 %" in Item 5 has a space before the sign and 120% is out of range: 6.4 stays the largest.
    assert (cover["amendment_number"], cover["max_percent"]) == (2, 6.4)
    assert cover["purpose_text"] == ("Purpose of Transaction.  The Reporting Persons acquired the shares for "
                                     "investment. They may seek\ntalks with the Board about 4.1% of the float.")
    assert [values(r) for r in cover["reporting_persons"]] == [
        ("Acme Capital Partners LP", "SOURCE OF FUNDS: WC", "CITIZENSHIP OR PLACE OF ORGANIZATION: Delaware",
         1250000, 0, 1250000, 0, 1250000, 6.4, "TYPE OF REPORTING PERSON: PN"),
        ("John Q. Investor", "SOURCE OF FUNDS: PF, AF", "CITIZENSHIP OR PLACE OF ORGANIZATION: United States",
         35000, 1250000, 35000, 1250000, 1285000, 0.3, "TYPE OF REPORTING PERSON: IN"),
    ]


KINDS = ("html_to_text", "eightk_items", "officer_change", "exhibit21", "related_party", "earnings_release", "sc13d",
         "pay_ratio", "proposals", "audit_fees", "summary_compensation", "offering", "underwriters", "use_of_proceeds",
         "selling_stockholders", "ownership_table")

MULTIBYTE = textwrap.dedent("""
    import random, sys
    sys.path[:0] = {path!r}
    import ombrix
    parse = ombrix._sec_internal._parse_filing
    rng = random.Random(11)
    for doc in {docs!r}:
        variants = []
        # Runs of 2-, 3- and 4-byte characters of every length up to 8 between paragraphs and rows move the
        # fixed-size windows of every parser across all alignments inside a character.
        for c in ("\\u00e9", "\\u2019", "\\U0001f600"):
            for n in range(1, 9):
                run = " " + c * n + " "
                variants.append(doc.replace("<p>", run + "<p>").replace("<tr>", run + "<tr>").replace("<TR>", run + "<TR>"))
        for text in variants:
            raw = text.encode()
            windows = [text] + [raw[a:a + rng.randint(1, 9000)].decode("utf-8", "ignore")
                                for a in (rng.randrange(len(raw)) for _ in range(6))]
            for window in windows:
                for kind in {kinds!r}:
                    out = parse(kind, window)
                    if kind == "html_to_text":
                        assert len(out.encode()) <= len(window.encode())
                    elif kind == "ownership_table":
                        assert all(r["shares"] >= 1000 for r in out)
    print("ok")
""")


def test_windows_inside_multibyte_characters():
    """Every parser over the form documents with multi-byte characters at every alignment, in a child so that
    a crash or an invalid UTF-8 result fails only this test."""
    docs = sorted({doc for _, doc, _, _ in FORMS} | {SC13D})
    script = MULTIBYTE.format(path=sys.path, docs=docs, kinds=KINDS)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == "ok"


@pytest.mark.parametrize("line,rows", [
    # A name without lower-case letters is dropped only below three words, so a three-word capitals
    # heading with a figure next to it still reads as a holder.
    ("NAME OF OWNER 1,000,000", [("NAME OF OWNER", 1000000)]),
    ("JOHN SMITH 1,000,000 5%", []),
    ("JOHN Q. SMITH 1,000,000 5%", [("JOHN Q. SMITH", 1000000)]),
])
def test_ownership_capital_names(line, rows):
    got = parse("ownership_table", "Security ownership of management\n" + line)
    assert [(r["holder_name"], r["shares"]) for r in got] == rows
