#!/usr/bin/env python3
"""The local-workspace fingerprint: `repo_management(update=True)` of a
local `Workspace` over a large tree, which walks the tree with the
ignore-aware walker and hashes every file's path, modification time and
size (metadata only, no file contents).

Systems:

  ombrix       Workspace.open_local(root).repo_management(update=True), in a
               child process of its own; each timed call is an unchanged
               rebuild (fingerprint, inventory update, build skipped)
  find-floor   find . -printf '%p %T@ %s\\n' > /dev/null: the same metadata
               of every entry, printed and thrown away, the floor under any
               metadata fingerprint

Target: within 2x of the floor. Not a test: the numbers depend on the
machine and its load.

    python3 bench/mcp_workspace_bench.py --module-dir build/testmod
    python3 bench/mcp_workspace_bench.py --quick
"""
import os
import subprocess
import sys
import tempfile
import time

import _harness as H

BENCH = "mcp_workspace"
SYSTEMS = ["ombrix", "find-floor"]


def make_tree(root, files):
    for i in range(files):
        d = os.path.join(root, f"pkg{i % 41}", f"mod{i % 13}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"file_{i}.txt"), "w") as f:
            f.write("x" * (i % 97))


def worker(args):
    from ombrix import _mcp_internal as mcp
    ws = mcp.Workspace.open_local(args.root)
    first = ws.repo_management()
    s, reply = H.measure(lambda: ws.repo_management(update=True), args)
    H.emit({"s": s, "first": first, "reply": reply})


def run_floor(root, args):
    """Median wall time and peak memory of find, run from this small parent."""
    times, peak = [], 0.0
    for k in range(args.warmup + args.repeat):
        t0 = time.perf_counter()
        proc = subprocess.Popen(["find", ".", "-printf", "%p %T@ %s\n"], cwd=root, stdout=subprocess.DEVNULL)
        _, _, usage = os.wait4(proc.pid, 0)
        if k >= args.warmup:
            times.append(time.perf_counter() - t0)
        peak = max(peak, usage.ru_maxrss / 1024.0)
    times.sort()
    return times[len(times) // 2], peak


def main():
    ap = H.parser(__doc__, systems=SYSTEMS, repeat=5)
    ap.add_argument("--files", type=int, default=None, help="files in the tree (default 100,000 x scale)")
    ap.add_argument("--root", help=H.argparse.SUPPRESS)
    args = H.parse(ap)
    if args.worker == "ombrix":
        worker(args)
        return 0
    files = H.scaled(args, args.files, 100_000)
    records = []
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "tree")
        make_tree(root, files)
        workload = f"local fingerprint, {files:,} files"
        if "ombrix" in args.systems:
            child = H.run_worker_child(__file__, args, "ombrix", extra=["--root", root])
            rec = (child.lines() or [None])[0]
            ok = rec is not None and rec["reply"].endswith("[build skipped: HEAD matches last-built SHA]")
            records.append(H.record(BENCH, workload, "ombrix", s=rec and rec["s"], peak_mb=child.peak_mb,
                                    error=child.failure() or (None if ok else "unexpected reply")))
        if "find-floor" in args.systems:
            s, peak = run_floor(root, args)
            records.append(H.record(BENCH, workload, "find-floor", s=s, peak_mb=peak, note="metadata printed"))
    H.publish(args, records)
    print(f"median of {args.repeat} after {args.warmup} warm-up")
    H.print_records(records)
    return 0


if __name__ == "__main__":
    sys.exit(main())
