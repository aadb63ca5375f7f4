#!/usr/bin/env python3
"""Turns the result records of the benchmark scripts (JSON lines, see
bench/_harness.py) into one Markdown report: a header naming the machine,
the date, the commit and the scale, then one table with a row per workload
and peer.

    python3 bench/report.py --records RECORDS.jsonl --out bench/REPORT.md --scale 1

scripts/bench.sh runs every benchmark and then this.
"""
import argparse
import datetime
import json
import os
import platform
import subprocess
import sys
from importlib import metadata

import _harness as H

PEER_PACKAGES = ("numpy", "pandas", "scipy", "networkx", "igraph", "kuzu", "real_ladybug", "zstandard")
TRAILING = 5
GRAPH_PEERS = ("networkx", "igraph", *H.GRAPH_DB_PEERS)


def git(*cmd):
    try:
        return subprocess.run(["git", "-C", H.ROOT, *cmd], capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return ""


def commit_text():
    head = git("rev-parse", "--short=12", "HEAD") or "unknown"
    dirty = git("status", "--porcelain", "--untracked-files=no")
    return f"{head} (with uncommitted changes)" if dirty else head


def versions():
    out = []
    for name in PEER_PACKAGES:
        try:
            out.append(f"{name} {metadata.version(name)}")
        except metadata.PackageNotFoundError:
            pass
    return ", ".join(out)


def cell_s(r):
    if r is None:
        return "-"
    if r.get("error"):
        return "failed"
    return H.fmt_s(r.get("s"))


def cell_mb(r):
    return f"{r['peak_mb']:,.0f}" if r and r.get("peak_mb") else "-"


def ratio(peer, ref):
    if not peer or not ref or peer.get("s") is None or not ref.get("s"):
        return None
    return peer["s"] / ref["s"]


def agree_text(peer, ref):
    values = [r.get("agree") for r in (peer, ref) if r]
    if False in values:
        return "NO"
    if peer is not None and peer.get("agree") is True:
        return "yes"
    return "-"


def note_text(peer, ref):
    parts = []
    if ref and peer and ref.get("mb_per_s") and peer.get("mb_per_s"):
        parts.append(f"MB/s of the file: ombrix {ref['mb_per_s']:,.0f}, "
                     f"{peer['system']} {peer['mb_per_s']:,.0f}")
    else:
        ref_note, peer_note = (ref or {}).get("note"), (peer or {}).get("note")
        if ref_note:
            parts.append(ref_note if ref_note == peer_note else f"ombrix: {ref_note}")
        if peer_note and peer_note != ref_note:
            parts.append(peer_note)
    if ref and peer and ref.get("added_bytes") is not None and peer.get("added_bytes") is not None:
        parts.append(f"resident bytes per {ref['added_per']}: ombrix {ref['added_bytes']:,.0f}, "
                     f"{peer['system']} {peer['added_bytes']:,.0f}")
    for r in (ref, peer):
        if r and r.get("error"):
            parts.append(f"{r['system']}: {short_error(r['error'])}")
    return "; ".join(parts).replace("|", "/")


def short_error(text):
    if text.startswith("MemoryError"):
        return "out of memory (MemoryError under the child's address-space cap)"
    return text if len(text) <= 90 else text[:87] + "..."


def trailing_list(trailing, title):
    """The workloads with the lowest ratios, each workload once."""
    lines = ["", title, ""]
    seen = set()
    for x, bench, workload, system in sorted(trailing):
        if workload in seen:
            continue
        seen.add(workload)
        lines.append(f"{len(seen)}. {workload}: {system} {1 / x:,.0f}x faster (ratio {H.fmt_ratio(x)})")
        if len(seen) == TRAILING:
            break
    return lines


def rows_of(records):
    """(bench, workload, reference, peer record or None) per table row."""
    out = []
    benches = []
    for r in records:
        if r["bench"] not in benches:
            benches.append(r["bench"])
    for bench in benches:
        for workload, rows in H.group_by_workload([r for r in records if r["bench"] == bench]):
            ref = H.reference(rows)
            peers = [r for r in rows if r is not ref]
            for peer in peers or [None]:
                out.append((bench, workload, ref, peer))
    return out


def render(records, args):
    now = datetime.datetime.now(datetime.timezone.utc)
    scale = "full scale" if args.scale == 1 else f"reduced scale (sizes x {args.scale:g})"
    lines = [
        "# Benchmark report",
        "",
        "Written by `bash scripts/bench.sh` (bench/report.py); see bench/README.md for what each",
        "workload does. Not a test: the numbers depend on the machine and on its load.",
        "",
        f"- date: {now:%Y-%m-%d %H:%M} UTC; commit {args.commit or commit_text()}",
        f"- machine: {os.cpu_count()} cores ({platform.machine()}, {platform.system()} "
        f"{platform.release()}); load average {args.load_before or '?'} before the run, "
        f"{args.load_after or ' '.join(f'{x:.1f}' for x in os.getloadavg())} after",
        f"- {scale}; every time is the median of the timed runs after a warm-up "
        f"({args.run_args or 'default repeats'})",
        f"- ombrix module: {args.module or 'the installed one'}",
        f"- Python {platform.python_version()}; {versions()}",
        "",
        "ratio = peer time / ombrix time: above 1, ombrix is faster. A workload's first ombrix",
        "system is the reference (match: ombrix at one thread, as both peers run on one); other",
        "ombrix variants (mapped storage, all threads) are listed as peers of it. MB is the peak",
        "resident memory of the process that ran the system (frames or graph included), where",
        "each system had a process of its own. agree: the peer's answer equals ombrix's (or both",
        "equal the known answer); '-' where nothing compares.",
        "",
        "| benchmark | workload | ombrix s | peer | peer s | ratio | agree | ombrix MB | peer MB | note |",
        "|---|---|---:|---|---:|---:|:---:|---:|---:|---|",
    ]
    trailing = []
    for bench, workload, ref, peer in rows_of(records):
        x = ratio(peer, ref)
        lines.append(f"| {bench} | {workload} | {cell_s(ref)} | {peer['system'] if peer else '-'} | "
                     f"{cell_s(peer)} | {H.fmt_ratio(x) if x is not None else '-'} | "
                     f"{agree_text(peer, ref)} | {cell_mb(ref)} | {cell_mb(peer)} | {note_text(peer, ref)} |")
        # Variants of ombrix and floors (no graph at all) are not peers.
        name = peer["system"] if peer else ""
        if x is not None and not name.startswith("ombrix") and not name.endswith("-floor"):
            trailing.append((x, bench, workload, peer["system"]))
    lines += trailing_list(trailing, "Where ombrix trails a peer the most (lowest ratios, one line per "
                                     "workload; floors and ombrix variants left out):")
    lines += trailing_list([t for t in trailing if t[3] in GRAPH_PEERS],
                           "The same against the graph libraries and databases alone "
                           f"({', '.join(GRAPH_PEERS)}):")
    failed = sorted({f"{r['workload']} ({r['system']}): {short_error(r['error'])}" for r in records
                     if r["system"].startswith("ombrix") and r.get("error")})
    if failed:
        lines += ["", "ombrix failed on:", ""] + [f"- {f}" for f in failed]
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--records", required=True, help="JSON lines written by the benchmark scripts")
    ap.add_argument("--out", default=os.path.join(H.ROOT, "bench", "REPORT.md"))
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--module", help="the ombrix module file the benchmarks used")
    ap.add_argument("--run-args", default="", help="the options every benchmark got")
    ap.add_argument("--load-before", help="the load average when the run began")
    ap.add_argument("--load-after", help="the load average when the run ended (default: now)")
    ap.add_argument("--commit", help="the commit the run began on (default: the current one)")
    args = ap.parse_args()
    with open(args.records) as f:
        records = [json.loads(line) for line in f if line.strip()]
    if not records:
        raise SystemExit(f"{args.records}: no records")
    text = render(records, args)
    with open(args.out, "w") as f:
        f.write(text)
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
