#!/usr/bin/env python3
"""The MCP source search: `grep` of ombrix._mcp_internal over a large tree.

The corpus is a generated git working tree (an empty .git directory and a
.gitignore whose rules match nothing in it, so every entry is checked and
every file searched by all systems): --files source files of 150 lines in
nested directories, with rare marker lines and many function lines.

Systems, each in a child process of its own (its peak resident memory is
that child's):

  ombrix       _mcp_internal.grep(pattern, [root]) on the calling thread
  rg-1t        rg -j1 -n PATTERN . (one thread, as ombrix)
  grep         grep -rnE PATTERN . (GNU grep: no ignore rules, one thread)
  read-floor   find . -type f | xargs cat > /dev/null: walking the tree and
               reading every byte, the floor under any search

A second tree is real material: this project's src/, tests/ and bench/
copied beside an installed Python library (numpy: compiled modules and
__pycache__ bytecode), as an agent meets it. Binary files (a NUL in the
first 8 KiB) are skipped by ombrix and rg alike, and ombrix cuts output
lines after 500 characters; rg's lines are cut the same way (and their
trailing white space dropped, as ombrix drops it) before the comparison.

The answers are compared as sorted lists of path:line:text. Target: at
least level with rg -j1 on the generated tree, within 2x of it on the real
one. Not a test: the numbers depend on the machine and its load.

    python3 bench/mcp_grep_bench.py --module-dir build/testmod
    python3 bench/mcp_grep_bench.py --quick
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

import _harness as H

BENCH = "mcp_grep"
SYSTEMS = ["ombrix", "rg-1t", "grep", "read-floor"]
PATTERNS = {
    "rare literal": "MARKER_[0-9]+_[0-9]+_XYZZY",
    "frequent regex": r"def [a-z]+_[0-9]+\(",
    "word class": r"return \w+ \+ [0-9]{2,}",
}
REAL_PATTERNS = {
    "real: definitions": r"def [a-z_]+\(",
    "real: a word": r"\bdtype\b",
}
MAX_LINE_CHARS = 500


def make_tree(root, files):
    rng = random.Random(7)
    os.makedirs(os.path.join(root, ".git"))
    with open(os.path.join(root, ".gitignore"), "w") as f:
        f.write("*.pyc\n__pycache__/\n/build/\nnode_modules\n!keep.pyc\n")
    words = ["alpha", "beta", "gamma", "delta", "value", "count", "item", "total"]
    for i in range(files):
        d = os.path.join(root, f"pkg{i % 37}", f"mod{i % 11}", f"sub{i % 5}")
        os.makedirs(d, exist_ok=True)
        lines = []
        for j in range(150):
            r = rng.random()
            if r < 0.0005:
                lines.append(f"# MARKER_{i}_{j}_XYZZY")
            elif r < 0.15:
                lines.append(f"def {rng.choice(words)}_{j}(x, y):")
            elif r < 0.25:
                lines.append(f"    return {rng.choice(words)} + {rng.randint(0, 999)}")
            else:
                lines.append(f"    {rng.choice(words)} = {rng.choice(words)}({rng.randint(0, 99)}) * {j}")
        with open(os.path.join(d, f"file_{i}.py"), "w") as f:
            f.write("\n".join(lines) + "\n")


def make_real_tree(root):
    """This project's sources beside an installed library; False when the
    library is not installed."""
    try:
        import numpy
    except ImportError:
        return False
    os.makedirs(os.path.join(root, ".git"))
    for part in ("src", "tests", "bench"):
        shutil.copytree(os.path.join(H.ROOT, part), os.path.join(root, "ombrix", part), symlinks=True)
    shutil.copytree(os.path.dirname(numpy.__file__), os.path.join(root, "numpy"), symlinks=True)
    return True


def cut(line):
    """A peer's output line as ombrix writes it: trailing white space gone,
    cut after MAX_LINE_CHARS characters with a marker of the length."""
    line = line.rstrip()
    text = line.split(":", 2)[2] if line.count(":") >= 2 else line
    if len(text) <= MAX_LINE_CHARS:
        return line
    head = line[:len(line) - len(text)]
    return f"{head}{text[:MAX_LINE_CHARS]} \u2026 [line cut: {len(text)} characters]"


def worker(args):
    from ombrix import _mcp_internal as mcp
    for name, pattern in (REAL_PATTERNS if args.tree == "real" else PATTERNS).items():
        s, out = H.measure(lambda: mcp.grep(pattern, [args.root]), args)
        lines = [] if out.startswith("No matches") else out.split("\n")
        # The closing summary ("(skipped N binary files)") is no match line.
        skipped = next((l for l in lines if l.startswith("(skipped ")), "")
        lines = [l for l in lines if l and not l.startswith("(skipped ")]
        H.emit({"query": name, "s": s, "lines": sorted(lines), "skipped": skipped})


def tool_worker(args):
    """Runs one shell command --repeat times after --warmup ones, from this
    small process, so that the peak resident memory wait4 reports is the
    tool's and not that of the large parent it would inherit it from."""
    times, peak, out = [], 0.0, ""
    for k in range(args.warmup + args.repeat):
        with tempfile.TemporaryFile("w+", errors="replace") as so:
            t0 = time.perf_counter()
            proc = subprocess.Popen(["sh", "-c", args.cmd], cwd=args.root, stdout=so, text=True)
            _, status, usage = os.wait4(proc.pid, 0)
            if k >= args.warmup:
                times.append(time.perf_counter() - t0)
            peak = max(peak, usage.ru_maxrss / 1024.0)
            so.seek(0)
            out = so.read()
    lines = sorted(cut(l[2:] if l.startswith("./") else l) for l in out.splitlines())
    times.sort()
    H.emit({"query": "tool", "s": times[len(times) // 2], "lines": lines, "peak_mb": peak,
            "status": os.waitstatus_to_exitcode(status)})


def run_tool(cmd, root, args):
    """Median wall time of the shell command, its sorted lines and its peak
    resident memory."""
    child = H.run_worker_child(__file__, args, "tool", extra=["--root", root, "--cmd", cmd])
    rec = (child.lines() or [None])[0]
    if rec is None:
        raise RuntimeError(child.failure() or "no result")
    return rec["s"], rec["lines"], rec["peak_mb"]


def run_tree(args, root, tree, patterns, label):
    """The records of every system on one tree."""
    records = []
    mb = sum(os.path.getsize(os.path.join(d, n)) for d, _, ns in os.walk(root) for n in ns
             if not os.path.islink(os.path.join(d, n))) / 1e6
    results = {}
    if "ombrix" in args.systems:
        child = H.run_worker_child(__file__, args, "ombrix", extra=["--root", root, "--tree", tree])
        results["ombrix"] = ({r["query"]: r for r in child.lines()}, child.peak_mb, child.failure())
    floor = None
    if "read-floor" in args.systems:
        floor = run_tool("find . -type f -not -path './.git/*' -print0 | xargs -0 cat > /dev/null", root, args)
    for name, pattern in patterns.items():
        workload = f"{name}, {label} ({mb:,.0f} MB)"
        ours = results.get("ombrix")
        ours_rec = ours and ours[0].get(name)
        if ours:
            note = ours_rec and f"{len(ours_rec['lines']):,} lines"
            if ours_rec and ours_rec.get("skipped"):
                note += ", " + ours_rec["skipped"].strip("()")
            records.append(H.record(BENCH, workload, "ombrix", s=ours_rec and ours_rec["s"], peak_mb=ours[1],
                                    error=ours[2], note=note))
        for system, cmd in (("rg-1t", ["rg", "-j1", "-n", "--no-heading", "--color=never", "-e"]),
                            ("grep", ["grep", "-rnE", "-e"])):
            if system not in args.systems:
                continue
            if shutil.which(cmd[0]) is None:
                records.append(H.record(BENCH, workload, system, error=f"{cmd[0]} not installed"))
                continue
            if system == "grep" and tree == "real":
                continue  # no ignore rules, no binary skipping: another answer
            s, lines, peak = run_tool(" ".join(cmd + [quote(pattern), "."]), root, args)
            agree = None if not ours_rec else lines == ours_rec["lines"]
            note = f"{len(lines):,} lines"
            if agree is False:
                mine = set(ours_rec["lines"])
                note += f", {len(set(lines) - mine):,} only here, {len(mine - set(lines)):,} only in ombrix"
            records.append(H.record(BENCH, workload, system, s=s, agree=agree, peak_mb=peak, note=note))
        if floor:
            records.append(H.record(BENCH, workload, "read-floor", s=floor[0], peak_mb=floor[2],
                                    note=f"{mb:,.0f} MB read"))
    return records


def quote(p):
    return "'" + p.replace("'", "'\\''") + "'"


def main():
    ap = H.parser(__doc__, systems=SYSTEMS, repeat=3)
    ap.add_argument("--files", type=int, default=None, help="source files in the tree (default 20,000 x scale)")
    ap.add_argument("--root", help=H.argparse.SUPPRESS)
    ap.add_argument("--cmd", help=H.argparse.SUPPRESS)
    ap.add_argument("--tree", default="generated", help=H.argparse.SUPPRESS)
    args = H.parse(ap)
    if args.worker == "ombrix":
        worker(args)
        return 0
    if args.worker == "tool":
        tool_worker(args)
        return 0
    files = H.scaled(args, args.files, 20_000)
    records = []
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "tree")
        make_tree(root, files)
        records += run_tree(args, root, "generated", PATTERNS, f"{files:,} files")
        real = os.path.join(tmp, "real")
        if make_real_tree(real):
            n = sum(len(ns) for d, _, ns in os.walk(real))
            records += run_tree(args, real, "real", REAL_PATTERNS, f"this project + numpy, {n:,} files")
    H.publish(args, records)
    print(f"median of {args.repeat} after {args.warmup} warm-up")
    H.print_records(records)
    return 0


if __name__ == "__main__":
    sys.exit(main())
