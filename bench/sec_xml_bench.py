"""SEC extraction readers: 13F information tables and Form 4 ownership
documents (files/s) through _sec_internal._run_job on 1 and 8 threads
against lxml.etree parsing the same bytes on one thread (the floor: a C XML
parser with no field logic), and XBRL company facts (MB/s) against Python's
json.loads.

Each system runs in a child process of its own (peak memory is that
child's); the thread count of the engine is set by the child's CPU
affinity, which the worker pool follows.

    python3 bench/sec_xml_bench.py [--quick] [--module-dir build/testmod]
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HOLDING = """  <infoTable>
    <nameOfIssuer>ISSUER {i} &amp; CO</nameOfIssuer><titleOfClass>COM</titleOfClass>
    <cusip>{i:09d}</cusip><value>{v:,}</value>
    <shrsOrPrnAmt><sshPrnamt>{s}</sshPrnamt><sshPrnamtType>SH</sshPrnamtType></shrsOrPrnAmt>
    <investmentDiscretion>SOLE</investmentDiscretion>
    <votingAuthority><Sole>{s}</Sole><Shared>0</Shared><None>0</None></votingAuthority>
  </infoTable>
"""


FORM4_TX = """    <nonDerivativeTransaction>
      <securityTitle><value>Common Stock</value></securityTitle>
      <transactionDate><value>2024-03-0{d}</value></transactionDate>
      <transactionCoding><transactionFormType>4</transactionFormType><transactionCode>S</transactionCode>
        <equitySwapInvolved>0</equitySwapInvolved></transactionCoding>
      <transactionAmounts>
        <transactionShares><value>{shares}</value></transactionShares>
        <transactionPricePerShare><value>{price}</value><footnoteId id="F1"/></transactionPricePerShare>
        <transactionAcquiredDisposedCode><value>D</value></transactionAcquiredDisposedCode>
      </transactionAmounts>
      <postTransactionAmounts><sharesOwnedFollowingTransaction><value>{after}</value>
        </sharesOwnedFollowingTransaction></postTransactionAmounts>
      <ownershipNature><directOrIndirectOwnership><value>D</value></directOrIndirectOwnership></ownershipNature>
    </nonDerivativeTransaction>
"""


def form4_doc(f):
    txs = "".join(FORM4_TX.format(d=i + 1, shares=100 * (i + 1), price=f"{15 + i * 0.25:.2f}",
                                  after=10000 - 100 * (i + 1)) for i in range(4))
    return f"""<?xml version="1.0"?>
<ownershipDocument>
  <schemaVersion>X0508</schemaVersion><documentType>4</documentType><periodOfReport>2024-03-01</periodOfReport>
  <notSubjectToSection16>0</notSubjectToSection16>
  <issuer><issuerCik>{789 + f:010d}</issuerCik><issuerName>Acme &amp; Co</issuerName>
    <issuerTradingSymbol>ACME</issuerTradingSymbol></issuer>
  <reportingOwner>
    <reportingOwnerId><rptOwnerCik>{100000 + f:010d}</rptOwnerCik><rptOwnerName>Doe Jane</rptOwnerName></reportingOwnerId>
    <reportingOwnerAddress><rptOwnerStreet1>1 Main St</rptOwnerStreet1><rptOwnerCity>Springfield</rptOwnerCity>
      <rptOwnerState>IL</rptOwnerState><rptOwnerZipCode>62701</rptOwnerZipCode></reportingOwnerAddress>
    <reportingOwnerRelationship><isDirector>1</isDirector><isOfficer>1</isOfficer>
      <officerTitle>Chief Executive Officer</officerTitle></reportingOwnerRelationship>
  </reportingOwner>
  <aff10b5One>0</aff10b5One>
  <nonDerivativeTable>
{txs}    <nonDerivativeHolding><securityTitle><value>Common Stock</value></securityTitle>
      <postTransactionAmounts><sharesOwnedFollowingTransaction><value>2500</value>
        </sharesOwnedFollowingTransaction></postTransactionAmounts>
      <ownershipNature><directOrIndirectOwnership><value>I</value></directOrIndirectOwnership>
        <natureOfOwnership><value>By trust</value></natureOfOwnership></ownershipNature>
    </nonDerivativeHolding>
  </nonDerivativeTable>
  <footnotes>
    <footnote id="F1">The price reported is a weighted average price. These shares were sold in multiple
      transactions at prices ranging from $14.50 to $16.25, inclusive.</footnote>
  </footnotes>
  <remarks>None.</remarks>
  <ownerSignature><signatureName>/s/ Jane Doe</signatureName><signatureDate>2024-03-05</signatureDate></ownerSignature>
</ownershipDocument>
"""


def make_form4_files(root, files):
    paths = []
    for f in range(files):
        d = os.path.join(root, "filings", str(789 + f), f"{789 + f:010d}24{f:06d}")
        os.makedirs(d, exist_ok=True)
        p = os.path.join(d, "form4.xml")
        with open(p, "w") as out:
            out.write(form4_doc(f))
        paths.append(p)
    return paths


def make_files(root, files, holdings):
    paths = []
    for f in range(files):
        d = os.path.join(root, "filings", str(1000 + f), "000100000024000001")
        os.makedirs(d, exist_ok=True)
        p = os.path.join(d, "infotable.xml")
        with open(p, "w") as out:
            out.write('<?xml version="1.0"?>\n<informationTable xmlns="http://www.sec.gov/x">\n')
            for i in range(holdings):
                out.write(HOLDING.format(i=i, v=i * 1000 + 7, s=i * 10 + 1))
            out.write("</informationTable>\n")
        paths.append(p)
    facts = {"cik": 1, "facts": {"us-gaap": {c: {"units": {"USD": [
        {"start": "2020-01-01", "end": f"20{y:02d}-12-31", "val": y * 1e6 + 0.5, "fy": 2000 + y, "fp": "FY",
         "form": "10-K", "accn": "0000000001-21-000001", "frame": f"CY20{y:02d}"} for y in range(2000)]}}
        for c in ("Revenues", "Assets", "NetIncomeLoss", "Liabilities", "OtherThing")}}}
    fp = os.path.join(root, "companyfacts_CIK0000000001.json")
    with open(fp, "w") as out:
        json.dump(facts, out)
    return paths, fp


def work(system, paths, facts_path, form4_paths, repeat):
    if system.startswith("ombrix"):
        import ombrix
        sec = ombrix._sec_internal
    times = []
    for _ in range(repeat + 1):
        t = time.perf_counter()
        if system in ("ombrix-13f", "ombrix-13f-1t"):
            out = sec._run_job("per_filing_13f_task", paths)
            assert all(o["outcome"] == "parsed" for o in out)
        elif system in ("lxml-13f-1t", "lxml-form4-1t"):
            from lxml import etree
            for p in paths if system == "lxml-13f-1t" else form4_paths:
                with open(p, "rb") as f:
                    etree.fromstring(f.read())
        elif system in ("ombrix-form4", "ombrix-form4-1t"):
            out = sec._run_job("per_filing_ownership_xml_task", form4_paths)
            assert all(o["outcome"] == "ownership" for o in out)
        elif system == "ombrix-facts-1t":
            out = sec._run_job("per_filing_xbrl_task", [facts_path])
            assert out[0]["outcome"] == "parsed"
        elif system == "json-facts-1t":
            with open(facts_path, "rb") as f:
                json.loads(f.read())
        times.append(time.perf_counter() - t)
    return statistics.median(times[1:])


def child(system, args, paths, facts_path):
    env = dict(os.environ)
    if args.module_dir:
        env["PYTHONPATH"] = args.module_dir + os.pathsep + env.get("PYTHONPATH", "")
    cmd = [sys.executable, __file__, "--worker", system, "--data", args.data, "--repeat", str(args.repeat)]
    r = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if r.returncode:
        return None, None, r.stderr.strip().splitlines()[-1]
    seconds, peak_kb = r.stdout.split()
    return float(seconds), float(peak_kb), None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--module-dir", default=os.environ.get("OMBRIX_MODULE_DIR"))
    ap.add_argument("--worker")
    ap.add_argument("--data")
    args = ap.parse_args()
    files, holdings = (40, 200) if args.quick else (400, 500)
    form4_files = 300 if args.quick else 3000
    if args.worker:
        with open(os.path.join(args.data, "paths.json")) as f:
            paths, facts_path, form4_paths = json.load(f)
        # One thread for the "-1t" systems; eight otherwise.
        cpus = sorted(os.sched_getaffinity(0))
        os.sched_setaffinity(0, cpus[:1] if args.worker.endswith("-1t") else cpus[:8])
        s = work(args.worker, paths, facts_path, form4_paths, args.repeat)
        print(s, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
        return
    with tempfile.TemporaryDirectory() as root:
        paths, facts_path = make_files(root, files, holdings)
        form4_paths = make_form4_files(root, form4_files)
        args.data = root
        with open(os.path.join(root, "paths.json"), "w") as f:
            json.dump([paths, facts_path, form4_paths], f)
        mb = sum(os.path.getsize(p) for p in paths) / 1e6
        facts_mb = os.path.getsize(facts_path) / 1e6
        form4_kb = sum(os.path.getsize(p) for p in form4_paths) / 1e3 / form4_files
        print(f"13F: {files} files x {holdings} holdings ({mb:.1f} MB); Form 4: {form4_files} files of "
              f"{form4_kb:.1f} KB; company facts: {facts_mb:.1f} MB")
        rows = {}
        for system in ("ombrix-13f-1t", "ombrix-13f", "lxml-13f-1t", "ombrix-form4-1t", "ombrix-form4",
                       "lxml-form4-1t", "ombrix-facts-1t", "json-facts-1t"):
            s, peak, err = child(system, args, paths, facts_path)
            rows[system] = s
            if err:
                print(f"{system:18s} error: {err}")
                continue
            if "13f" in system or "form4" in system:
                rate = f"{(files if '13f' in system else form4_files) / s:10.0f} files/s"
            else:
                rate = f"{facts_mb / s:10.1f} MB/s"
            print(f"{system:18s} {s * 1000:9.1f} ms {rate}  peak {peak / 1024:.0f} MB")
        if rows.get("lxml-13f-1t") and rows.get("ombrix-13f-1t"):
            print(f"13F 1 thread vs lxml floor: {rows['ombrix-13f-1t'] / rows['lxml-13f-1t']:.2f}x the time; "
                  f"8 threads: {rows['ombrix-13f'] / rows['lxml-13f-1t']:.2f}x")
        if rows.get("lxml-form4-1t") and rows.get("ombrix-form4-1t"):
            print(f"Form 4 1 thread vs lxml floor: {rows['ombrix-form4-1t'] / rows['lxml-form4-1t']:.2f}x the time; "
                  f"8 threads: {rows['ombrix-form4'] / rows['lxml-form4-1t']:.2f}x")
        if rows.get("json-facts-1t") and rows.get("ombrix-facts-1t"):
            print(f"facts vs json: {rows['ombrix-facts-1t'] / rows['json-facts-1t']:.2f}x the time")


if __name__ == "__main__":
    main()
