#!/usr/bin/env python3
"""The SEC filing text parsers on generated filings of real sizes.

One generated HTML filing of --mb MB (default 3 x scale, the size of a
typical annual report or proxy statement with inline styling) holds every
section the parsers look for: the ownership table, Item 13, an 8-K item list
with officer changes and an earnings release, Schedule 13D cover pages, the
pay ratio, proposals, audit fees, the summary compensation table, an
offering with underwriters, use of proceeds and selling stockholders, and an
exhibit-21 list, between long runs of styled paragraphs and tables.

- ombrix: _sec_internal._parse_filing(kind, text) for each parser kind;
- floor: lxml.html.document_fromstring of the same text (a bare libxml2
  HTML parse that finds nothing);
- peer: Python's html.parser.HTMLParser fed the text, collecting the data.

Rates are documents and MB per second; MB is the peak resident memory of
the process that ran the system. Target: every parser at least level with
the bare lxml parse.

    python3 bench/sec_parse_bench.py              # a 3 MB filing
    python3 bench/sec_parse_bench.py --quick      # 0.3 MB
"""
import html.parser
import random

import _harness as H

BENCH = "sec_parse"
SYSTEMS = ["ombrix", "lxml", "html.parser"]
KINDS = ["html_to_text", "ownership_table", "related_party", "officer_change", "earnings_release", "sc13d",
         "eightk_items", "pay_ratio", "proposals", "audit_fees", "summary_compensation", "offering",
         "underwriters", "use_of_proceeds", "selling_stockholders", "exhibit21"]

WORDS = ("the company shares fiscal year board directors revenue net income per share stock option award "
         "compensation committee market risk interest rate credit facility operations segment customer").split()


def filler(rng, paragraphs):
    out = []
    for _ in range(paragraphs):
        words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(40, 120)))
        out.append(f'<p style="margin-top:6pt;font-family:Times New Roman;font-size:10pt">'
                   f'<span style="color:#000000">{words}.</span></p>\n')
    return "".join(out)


def sections(rng):
    rows = "".join(f"<tr><td style='padding:2px'>Holder Person{i} Smith</td><td>{rng.randint(1000, 10**7):,}</td>"
                   f"<td>{rng.random() * 9:.1f}%</td></tr>\n" for i in range(120))
    sct = "".join(f"<tr><td>Exec{i} Jones, Officer</td><td>2024</td><td>$</td><td>950,000</td><td>&#8212;</td>"
                  f"<td>3,100,000</td><td>1</td><td>2</td><td>3</td><td>4</td><td>4,000,000</td></tr>" for i in range(8))
    subs = "".join(f"<tr><td>Subsidiary {i} Holdings LLC</td><td>Delaware</td></tr>" for i in range(200))
    return (
        "<p>ITEM 12. SECURITY OWNERSHIP OF CERTAIN BENEFICIAL OWNERS AND MANAGEMENT</p><table>" + rows + "</table>"
        "<p>ITEM 13. Certain Relationships and Related Transactions</p>"
        + "".join(f"<p>Mr. Doe{i}, a director, was paid ${rng.randint(2, 900)},000 in 2023. </p>" for i in range(20))
        + "<p>ITEM 5.02 Departure of Directors or Certain Officers.</p><p>On March 3, 2024, Mr. John A. Smith "
        "resigned as Chief Financial Officer, effective March 31, 2024.</p><p>Item 2.02 Results of Operations.</p>"
        "<p>Total revenue was $1.25 billion and net income was $310.5 million, or $1.02 per diluted share, for the "
        "quarter ended September 30, 2024.</p><p>Item 9.01 Financial Statements and Exhibits.</p>"
        "<p>1. NAMES OF REPORTING PERSONS Acme Capital Partners LP (2) x (4) WC (6) Delaware (7) 1,250,000 "
        "(8) 0 (9) 1,250,000 (10) 0 (11) 1,250,000 (13) 6.4% (14) PN</p><p>ITEM 4. Purpose: investment.</p>"
        "<p>CEO Pay Ratio: the ratio of our CEO's pay of $12,500,000 to the median employee's pay of $61,500 was "
        "203 to 1 for 2024.</p><p>Proposal No. 1: Election of Directors. The Board recommends a vote FOR.</p>"
        "<p>Proposal 2 \u2014 Ratification of Auditors.</p><p>Audit Fees $1,250,000; Tax Fees $50,000; "
        "KPMG LLP.</p><p>Summary Compensation Table</p><table><tr><th>Name</th><th>Salary</th><th>Total</th></tr>"
        + sct + "</table><p>PROSPECTUS. We are offering 8,500,000 shares at $12.50 per share; gross proceeds of "
        "$106 million.</p><p>Use of Proceeds: we will use $100 million for general corporate purposes.</p>"
        "<p>Underwriting: Goldman Sachs and Morgan Stanley.</p><p>Selling Stockholders</p><table>"
        "<tr><td>John Smith</td><td>1,200,000</td><td>400,000</td><td>800,000</td></tr></table>"
        "<p>Exhibit 21 Subsidiaries</p><table>" + subs + "</table>")


def make_document(mb, seed=5):
    rng = random.Random(seed)
    body = sections(rng)
    target = int(mb * 1e6)
    head, tail = [], []
    size = len(body)
    while size < target:
        chunk = filler(rng, 50)
        (head if len(head) <= len(tail) else tail).append(chunk)
        size += len(chunk)
    return "<html><body>" + "".join(head) + body + "".join(tail) + "</body></html>"


class Collector(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.parts = []

    def handle_data(self, data):
        self.parts.append(data)


def worker(args, system, doc):
    if system == "ombrix":
        import ombrix
        parse = ombrix._sec_internal._parse_filing
        parse("html_to_text", doc)  # the UTF-8 form of the str is made once
        for kind in KINDS:
            H.emit({"kind": kind, "s": H.measure(lambda: parse(kind, doc), args)[0]})
    elif system == "lxml":
        import lxml.html
        H.emit({"kind": None, "s": H.measure(lambda: lxml.html.document_fromstring(doc), args)[0]})
    else:
        def run():
            c = Collector()
            c.feed(doc)
            c.close()
            return len(c.parts)
        H.emit({"kind": None, "s": H.measure(run, args)[0]})


def main():
    ap = H.parser(__doc__, systems=SYSTEMS, repeat=5)
    ap.add_argument("--mb", type=float, help="size of the filing in MB (default 3 x scale)")
    args = H.parse(ap)
    mb = args.mb if args.mb else 3.0 * args.scale
    doc = make_document(mb)
    size_mb = len(doc.encode()) / 1e6
    if args.worker:
        worker(args, args.worker, doc)
        return
    records, floor = [], {}
    for system in args.systems:
        child = H.run_worker_child(__file__, args, system)
        got = child.lines()
        if child.failure() or not got:
            records.append(H.record(BENCH, f"parse ({size_mb:.1f} MB)", system, error=child.failure() or "no output"))
            continue
        for r in got:
            floor[system] = r["s"] if r["kind"] is None else floor.get(system)
            if r["kind"] is not None:
                records.append(H.record(BENCH, f"{r['kind']} ({size_mb:.1f} MB)", "ombrix", s=r["s"],
                                        peak_mb=child.peak_mb,
                                        note=f"{1 / r['s']:,.0f} docs/s, {size_mb / r['s']:,.0f} MB/s"))
        if system != "ombrix":
            peak = child.peak_mb
            for kind in KINDS:
                records.append(H.record(BENCH, f"{kind} ({size_mb:.1f} MB)",
                                        "floor: lxml" if system == "lxml" else "html.parser",
                                        s=floor[system], peak_mb=peak,
                                        note=f"{size_mb / floor[system]:,.0f} MB/s"))
    records.sort(key=lambda r: (KINDS.index(r["workload"].split(" (")[0]) if " (" in r["workload"] else 0,
                                r["system"] != "ombrix"))
    H.print_records(records)
    H.publish(args, records)


if __name__ == "__main__":
    main()
