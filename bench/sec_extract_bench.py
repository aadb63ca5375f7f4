#!/usr/bin/env python3
"""The SEC extraction run on a generated work directory.

The work directory holds a submissions.zip with one company document per
filer, 5,000 13F information tables (40 holdings each), 2,000 XBRL
company-facts documents (the 24 kept concepts and 8 others, 12 facts each)
and 2,000 8-K reports with three items each (all sizes x --scale).

- ombrix: _sec_internal.extract_all_py(workdir, force=True), on up to 8
  cores (ombrix-1t: the same on one core);
- python: the same work in plain Python on one core: zipfile and json for
  the company documents and the filing index, xml.etree.ElementTree for the
  13F tables, json for the company facts, a regular expression for the 8-K
  items, csv for every row written;
- floor: cat of every input file to /dev/null.

Rates are documents (13F tables, company facts and 8-Ks) and input MB per
second; MB is the peak resident memory of the process that ran the system.
The CPU seconds of each run (all threads, and the calling thread alone) are
printed too: on a shared machine they say more than the wall time.
Target: at least 10x the Python reference on 8 cores.

    python3 bench/sec_extract_bench.py              # 9,000 documents
    python3 bench/sec_extract_bench.py --quick      # 900
"""
import argparse
import csv
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import xml.etree.ElementTree as ET
import zipfile

import _harness as H

BENCH = "sec_extract"
SYSTEMS = ["ombrix", "ombrix-1t", "python", "floor: cat"]

CONCEPTS = ["Revenues", "RevenueFromContractWithCustomerExcludingAssessedTax", "CostOfRevenue", "GrossProfit",
            "OperatingIncomeLoss", "NetIncomeLoss", "EarningsPerShareBasic", "EarningsPerShareDiluted",
            "ResearchAndDevelopmentExpense", "SellingGeneralAndAdministrativeExpense", "Assets", "AssetsCurrent",
            "Liabilities", "LiabilitiesCurrent", "StockholdersEquity", "CashAndCashEquivalentsAtCarryingValue",
            "LongTermDebtNoncurrent", "RetainedEarningsAccumulatedDeficit",
            "NetCashProvidedByUsedInOperatingActivities", "NetCashProvidedByUsedInInvestingActivities",
            "NetCashProvidedByUsedInFinancingActivities", "CommonStockSharesOutstanding",
            "WeightedAverageNumberOfSharesOutstandingBasic", "WeightedAverageNumberOfDilutedSharesOutstanding"]
KEPT = set(CONCEPTS)
OTHER = [f"OtherConcept{i}" for i in range(8)]

HOLDING = """  <infoTable>
    <nameOfIssuer>ISSUER {i} &amp; CO</nameOfIssuer><titleOfClass>COM</titleOfClass>
    <cusip>{c:09d}</cusip><value>{v}</value>
    <shrsOrPrnAmt><sshPrnamt>{s}</sshPrnamt><sshPrnamtType>SH</sshPrnamtType></shrsOrPrnAmt>
    <investmentDiscretion>SOLE</investmentDiscretion>
    <votingAuthority><Sole>{s}</Sole><Shared>0</Shared><None>0</None></votingAuthority>
  </infoTable>
"""
EIGHT_K = ("<html><body><p>FORM 8-K</p><p>CURRENT REPORT of Company {n}</p>"
           "<p>Item 1.01 Entry into a Material Definitive Agreement.</p><p>{filler}</p>"
           "<p>Item 8.01 Other Events.</p><p>{filler}</p>"
           "<p>Item 9.01 Financial Statements and Exhibits.</p><p>{filler}</p></body></html>")
FILLER = ("The Company entered into an agreement with its lenders to extend the maturity of its credit "
          "facility and to amend certain covenants. ") * 8


def accession(cik, n):
    return f"{cik:010d}-24-{n:06d}"


def make_workdir(root, n13f, nfacts, n8k):
    companies = {}
    filings = os.path.join(root, "raw", "filings")

    def put(cik, acc, name, text):
        d = os.path.join(filings, str(cik), acc.replace("-", ""))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, name), "w") as f:
            f.write(text)

    for f in range(n13f):
        cik, acc = 100000 + f, accession(100000 + f, 1)
        companies.setdefault(cik, []).append((acc, "13F-HR"))
        put(cik, acc, "infotable.xml",
            '<?xml version="1.0" encoding="UTF-8"?>\n'
            '<informationTable xmlns="http://www.sec.gov/edgar/document/thirteenf/informationtable">\n' +
            "".join(HOLDING.format(i=i, c=(f * 7 + i) % 20000, v=i * 1000 + 7, s=i * 10 + 1) for i in range(40)) +
            "</informationTable>\n")
    for k in range(n8k):
        cik, acc = 200000 + k, accession(200000 + k, 2)
        companies.setdefault(cik, []).append((acc, "8-K"))
        put(cik, acc, "form8k.htm", EIGHT_K.format(n=k, filler=FILLER))
    fin = os.path.join(root, "raw", "financials")
    os.makedirs(fin, exist_ok=True)
    for c in range(nfacts):
        cik = 300000 + c
        companies.setdefault(cik, [])
        facts = {"cik": cik, "entityName": f"Company {c}", "facts": {"us-gaap": {
            concept: {"label": concept, "units": {"USD": [
                {"start": f"{2012 + y}-01-01", "end": f"{2012 + y}-12-31", "val": (c + 1) * 1000 * (y + 1) + 0.5 * y,
                 "accn": accession(cik, y), "fy": 2012 + y, "fp": "FY", "form": "10-K", "filed": f"{2013 + y}-02-01",
                 **({"frame": f"CY{2012 + y}"} if y % 2 else {})} for y in range(12)]}}
            for concept in CONCEPTS + OTHER}}}
        with open(os.path.join(fin, f"companyfacts_CIK{cik:010d}.json"), "w") as f:
            json.dump(facts, f)
    sub = os.path.join(root, "raw", "submissions")
    os.makedirs(sub, exist_ok=True)
    with zipfile.ZipFile(os.path.join(sub, "submissions.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for cik, fl in companies.items():
            z.writestr(f"CIK{cik:010d}.json", json.dumps({
                "cik": f"{cik:010d}", "name": f"Company {cik}", "sic": str(1000 + cik % 50),
                "sicDescription": f"Industry {cik % 50}", "tickers": [], "exchanges": [],
                "filings": {"recent": {"accessionNumber": [a for a, _ in fl], "form": [t for _, t in fl],
                                       "filingDate": ["2024-02-14"] * len(fl), "reportDate": [""] * len(fl),
                                       "primaryDocument": [""] * len(fl)}}}))


def input_files(root):
    out = []
    for d, _, names in os.walk(os.path.join(root, "raw")):
        out.extend(os.path.join(d, n) for n in names)
    return sorted(out)


# ---------------------------------------------------------------- the Python reference

def python_extract(root, out_dir):
    """Company rows, the filing index, 13F holdings, 8-K items and metric
    facts, as the engine writes them (one thread)."""
    os.makedirs(out_dir, exist_ok=True)
    open_csv = lambda name: open(os.path.join(out_dir, name + ".csv"), "w", newline="", encoding="utf-8")
    at = "2024-01-01T00:00:00Z"
    prov = lambda form, acc, cik, doc: [form, acc, doc, f"/Archives/edgar/data/{cik}/{acc.replace('-', '')}/{doc}",
                                        "", "", "", at]
    index, rows = {}, 0
    with open_csv("company") as cf, open_csv("filing_index") as xf:
        company, fidx = csv.writer(cf, lineterminator="\n"), csv.writer(xf, lineterminator="\n")
        with zipfile.ZipFile(os.path.join(root, "raw", "submissions", "submissions.zip")) as z:
            for name in z.namelist():
                d = json.loads(z.read(name))
                cik = str(int(d["cik"]))
                company.writerow([cik, d["name"], d["sic"], d["sicDescription"], "", "", "", "", "", ""])
                r = d["filings"]["recent"]
                for acc, form, filed in zip(r["accessionNumber"], r["form"], r["filingDate"]):
                    index[acc] = form
                    fidx.writerow([acc, cik, form, filed, "", ""])
    clean = lambda n: f"{n[:10]}-{n[10:12]}-{n[12:]}" if len(n) == 18 and n.isdigit() else n
    docs = []
    filings = os.path.join(root, "raw", "filings")
    for cik in sorted(os.listdir(filings)):
        for acc_dir in sorted(os.listdir(os.path.join(filings, cik))):
            for name in sorted(os.listdir(os.path.join(filings, cik, acc_dir))):
                docs.append((cik, clean(acc_dir), name, os.path.join(filings, cik, acc_dir, name)))
    local = lambda e: e.tag.rsplit("}", 1)[-1]
    num = lambda t: (lambda v: "" if v is None else (str(int(v)) if v.is_integer() else repr(v)))(
        float(t.replace(",", "")) if t else None)
    securities, managers = set(), set()
    with open_csv("institutional_holding") as hf, open_csv("security") as sf, \
            open_csv("institutional_manager") as mf:
        holding, security, manager = (csv.writer(f, lineterminator="\n") for f in (hf, sf, mf))
        for cik, acc, name, path in docs:
            if not (name.endswith(".xml") and ("13f" in name or "13F" in name or "infotable" in name)) or \
                    acc not in index:
                continue
            if cik not in managers:
                managers.add(cik)
                manager.writerow([cik, cik])
            for i, t in enumerate(e for e in ET.parse(path).getroot() if local(e) == "infoTable"):
                f = {local(e): (e.text or "").strip() for e in t.iter()}
                if not f.get("cusip"):
                    continue
                if f["cusip"] not in securities:
                    securities.add(f["cusip"])
                    security.writerow([f["cusip"], f.get("nameOfIssuer", ""), f.get("titleOfClass", "")])
                holding.writerow([f"{acc}-{i}-{f['cusip']}", cik, f["cusip"], f.get("nameOfIssuer", ""),
                                  f.get("titleOfClass", ""), f.get("figi", ""), num(f.get("value")),
                                  num(f.get("sshPrnamt")), f.get("sshPrnamtType", ""), f.get("putCall", ""),
                                  f.get("investmentDiscretion", ""), num(f.get("Sole")), num(f.get("Shared")),
                                  num(f.get("None")), "", ""] + prov("13F-HR", acc, cik, name))
                rows += 1
    tags = re.compile(r"<[^>]*>")
    item = re.compile(r"\bItem\s+(\d{1,2}\.\d{2})\s+([^\n]{0,200}?)(?=\s{2,}|$)", re.I | re.M)
    with open_csv("corporate_event") as ef:
        event = csv.writer(ef, lineterminator="\n")
        for cik, acc, name, path in docs:
            if not name.lower().endswith((".htm", ".html", ".txt")) or index.get(acc) not in ("8-K", "8-K/A"):
                continue
            with open(path, encoding="utf-8") as f:
                text = tags.sub("\n", f.read())
            for m in item.finditer(text):
                event.writerow([f"{acc}-{m.group(1)}", cik, m.group(1), m.group(2).strip(), ""] +
                               prov("8-K", acc, cik, name))
                rows += 1
    fin = os.path.join(root, "raw", "financials")
    with open_csv("metric_fact") as mf:
        metric = csv.writer(mf, lineterminator="\n")
        for name in sorted(os.listdir(fin)):
            if not (name.startswith("companyfacts_CIK") and name.endswith(".json") and len(name) > 20):
                continue
            cik = str(int(name[16:-5]))
            with open(os.path.join(fin, name), "rb") as f:
                doc = json.load(f)
            i = 0
            for taxonomy, concepts in doc["facts"].items():
                for concept, body in concepts.items():
                    if concept not in KEPT:
                        continue
                    for unit, facts in body["units"].items():
                        for fact in facts:
                            fp, v = fact.get("fp", ""), float(fact["val"])
                            qtrs = "0" if "start" not in fact or len(fp) != 2 else {"FY": "4"}.get(fp, "1")
                            value = str(int(v)) if v.is_integer() and abs(v) < 1e15 else repr(v)
                            tag = f"{taxonomy}:{concept}"
                            metric.writerow([f"{fact['accn']}-{i}-{tag}", cik, tag, fact["end"], qtrs, unit, value,
                                             fact.get("frame") or f"{fact['fy']}{fp}"] +
                                            prov(fact.get("form") or "10-K", fact["accn"], cik, ""))
                            i += 1
                            rows += 1
    return rows


# ---------------------------------------------------------------- systems

def cpu_measure(fn, args):
    """(median wall seconds, CPU seconds of the process per run, CPU seconds
    of the calling thread per run): the CPU figures do not depend on how
    busy the machine is."""
    runs = args.warmup + args.repeat
    t0, c0, m0 = time.perf_counter(), time.process_time(), time.thread_time()
    s, out = H.measure(fn, args)
    return s, (time.process_time() - c0) / runs, (time.thread_time() - m0) / runs, out


def worker(args, system, root):
    cpus = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, cpus[:1] if system.endswith("-1t") or system == "python" else cpus[:8])
    if system.startswith("ombrix"):
        import ombrix
        sec = ombrix._sec_internal
        s, cpu, main_cpu, report = cpu_measure(lambda: sec.extract_all_py(root, force=True), args)
        H.emit({"s": s, "cpu": cpu, "main_cpu": main_cpu, "rows": report["total_rows"]})
    elif system == "python":
        out = os.path.join(root, "processed_py")
        s, cpu, main_cpu, rows = cpu_measure(lambda: python_extract(root, out), args)
        H.emit({"s": s, "cpu": cpu, "main_cpu": main_cpu, "rows": rows})
    else:
        files = input_files(root)

        def cat():
            with open(os.devnull, "wb") as null:
                for i in range(0, len(files), 500):
                    subprocess.run(["cat", *files[i:i + 500]], stdout=null, check=True)
        H.emit({"s": H.measure(cat, args)[0], "cpu": None, "main_cpu": None, "rows": None})


def main():
    ap = H.parser(__doc__, systems=SYSTEMS, repeat=3)
    ap.add_argument("--data", help=argparse.SUPPRESS)
    args = H.parse(ap)
    n13f, nfacts, n8k = (H.scaled(args, None, n) for n in (5000, 2000, 2000))
    if args.worker:
        worker(args, args.worker, args.data)
        return
    root = tempfile.mkdtemp(prefix="sec_extract_bench_")
    try:
        make_workdir(root, n13f, nfacts, n8k)
        files = input_files(root)
        mb = sum(os.path.getsize(p) for p in files) / 1e6
        docs = n13f + nfacts + n8k
        workload = f"extract {docs:,} documents ({mb:,.0f} MB)"
        records, rows = [], {}
        for system in args.systems:
            child = H.run_worker_child(__file__, args, system, extra=["--data", root])
            got = child.lines()
            if child.failure() or not got:
                records.append(H.record(BENCH, workload, system, error=child.failure() or "no output"))
                continue
            s, cpu, main_cpu = got[-1]["s"], got[-1]["cpu"], got[-1]["main_cpu"]
            rows[system] = got[-1]["rows"]
            cpu_note = "" if cpu is None else f", CPU {cpu:.2f} s (calling thread {main_cpu:.2f} s)"
            records.append(H.record(BENCH, workload, system, s=s, peak_mb=child.peak_mb,
                                    note=f"{docs / s:,.0f} docs/s, {mb / s:,.0f} MB/s{cpu_note}"))
        # The reference writes the 13F, 8-K and XBRL rows the engine writes.
        if rows.get("ombrix") is not None and rows.get("python") is not None:
            agree = rows["ombrix"] == rows["python"]
            for r in records:
                if r["system"] in ("ombrix", "python"):
                    r["agree"] = agree
        H.print_records(records)
        H.publish(args, records)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
