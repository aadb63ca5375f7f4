"""What every benchmark script in bench/ shares.

- the command line: sizes scale with --scale (--quick is --scale 0.1),
  --repeat timed runs after --warmup untimed ones, --systems, --module-dir,
  --records FILE (result records appended as JSON lines, what
  bench/report.py reads) and --json (the same records on stdout);
- the timing: the median of the timed runs, each after a garbage collection;
- the child runner: one fresh process per system, so that its peak resident
  memory and its garbage are its own, optionally under an address-space
  cap; a worker reads its own peak so far with own_peak_mb();
- result records: one JSON object per (benchmark, workload, system).

A record is {"bench", "workload", "system", "s" (median seconds or None),
"agree" (True / False / None when nothing compares), "peak_mb" (peak
resident memory of the process that ran it, or None), "error", "note"}.
Systems whose name starts with "ombrix" are the engine; the first of them
in a workload is what the others are compared with.
"""
import argparse
import gc
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The embedded graph database peers share one Python interface: the
# database module's name and the thread count ("-1t": one thread, else the
# peer's default).
GRAPH_DB_PEERS = {"kuzu": ("kuzu", 0), "kuzu-1t": ("kuzu", 1),
                  "ladybug": ("real_ladybug", 0), "ladybug-1t": ("real_ladybug", 1)}


# ---------------------------------------------------------------- command line

def parser(doc, systems=None, repeat=3):
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--scale", type=float, default=1.0,
                    help="multiplies every default size (default 1: full scale)")
    ap.add_argument("--quick", action="store_true", help="reduced scale: the same as --scale 0.1")
    ap.add_argument("--repeat", type=int, default=repeat,
                    help=f"timed runs per measurement, the median counts (default {repeat})")
    ap.add_argument("--warmup", type=int, default=1, help="untimed runs before them (default 1)")
    if systems:
        ap.add_argument("--systems", default=",".join(systems),
                        help=f"comma-separated subset of {', '.join(systems)}")
    ap.add_argument("--module-dir", default=os.environ.get("OMBRIX_MODULE_DIR"),
                    help="directory holding a built ombrix module (default: $OMBRIX_MODULE_DIR, "
                         "else the installed one)")
    ap.add_argument("--records", help="append the result records to this file (JSON lines)")
    ap.add_argument("--json", action="store_true", help="print the result records as JSON lines too")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.set_defaults(known_systems=tuple(systems or ()))
    return ap


def parse(ap, argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    args = ap.parse_args(argv)
    if args.quick:
        args.scale = 0.1
    if args.scale <= 0 or args.repeat < 1 or args.warmup < 0:
        ap.error("--scale must be positive, --repeat at least 1, --warmup at least 0")
    if args.known_systems:
        args.systems = [s.strip() for s in args.systems.split(",") if s.strip()]
        unknown = [s for s in args.systems if s not in args.known_systems]
        if unknown:
            ap.error(f"unknown systems: {', '.join(unknown)}")
    args.argv = argv
    if getattr(args, "default_graph_size", None):
        nodes, edges = args.default_graph_size
        args.nodes = scaled(args, args.nodes, nodes, minimum=2)
        args.edges = scaled(args, args.edges, edges)
    if args.module_dir and args.module_dir not in sys.path:
        sys.path.insert(0, args.module_dir)
    return args


def add_graph_size(ap, nodes=1_000_000, edges=5_000_000):
    """--nodes and --edges of a random graph, scaled by --scale (parse sets
    them), and --shared: a file the parent hands to its worker children."""
    ap.add_argument("--nodes", type=int, help=f"nodes (default {nodes:,} times --scale)")
    ap.add_argument("--edges", type=int, help=f"connections (default {edges:,} times --scale)")
    ap.add_argument("--shared", help=argparse.SUPPRESS)
    ap.set_defaults(default_graph_size=(nodes, edges))


def scaled(args, value, default, minimum=1):
    """An explicit size as given, else the default times --scale."""
    return value if value is not None else max(minimum, int(round(default * args.scale)))


# ---------------------------------------------------------------- timing

def clock(fn, *a):
    gc.collect()
    t0 = time.perf_counter()
    out = fn(*a)
    return time.perf_counter() - t0, out


def median_times(run_once, args):
    """run_once() returns the seconds of one run, or a tuple of seconds of
    its steps; the result is the median (per step) over --repeat runs that
    follow --warmup untimed ones."""
    samples = [run_once() for _ in range(args.warmup + args.repeat)][args.warmup:]
    if isinstance(samples[0], (int, float)):
        return statistics.median(samples)
    return tuple(statistics.median(col) for col in zip(*samples))


def measure(fn, args):
    """(median seconds of fn(), the output of its last run)."""
    last = [None]

    def once():
        last[0] = None  # the previous answer is freed before the next run
        s, last[0] = clock(fn)
        return s

    return median_times(once, args), last[0]


def measure_calls(fn, args, min_seconds=0.05):
    """measure() for calls far shorter than a millisecond: a single call
    timed right after a garbage collection mostly measures the caches the
    collection evicted, so each timed run repeats fn() until it has run for
    at least min_seconds (the count is fixed by the warm-up run) and the
    result is seconds per call."""
    calls = [1]

    def batch():
        out = None
        for _ in range(calls[0]):
            out = fn()
        return out

    s, _ = clock(batch)
    calls[0] = max(1, min(100_000, int(min_seconds / max(s, 1e-9)) + 1))
    s, out = measure(batch, args)
    return s / calls[0], out


# ---------------------------------------------------------------- children

def _cap_address_space(gb):
    # An address-space cap turns a runaway allocation into a failure of that
    # child instead of waking the kernel's out-of-memory killer on a shared
    # machine.
    def apply():
        cap = int(gb * (1 << 30))
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    return apply if gb and gb > 0 else None


def module_env(module_dir):
    env = dict(os.environ)
    if module_dir:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (module_dir, env.get("PYTHONPATH")) if p)
    return env


class Child:
    """What a finished child left: exit code, output, its own peak RSS."""

    def __init__(self, returncode, stdout, stderr, peak_mb):
        self.returncode, self.stdout, self.stderr, self.peak_mb = returncode, stdout, stderr, peak_mb

    def lines(self):
        """Every JSON object the child printed, in order."""
        out = []
        for line in self.stdout.splitlines():
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            if isinstance(rec, dict):
                out.append(rec)
        return out

    def failure(self):
        """None when the child exited cleanly, else a one-line reason."""
        if self.returncode == 0:
            return None
        if "bad_alloc" in self.stderr or "MemoryError" in self.stderr:
            return "out of memory under the address-space cap"
        tail = (self.stderr.strip().splitlines() or [f"exit status {self.returncode}"])[-1]
        return tail.strip()[:160]


# The kernel's account of a child (wait4's ru_maxrss) starts from the
# parent's own peak: a fork copies the parent's resident size and an exec
# keeps the largest one seen. A parent that holds the frames would lend the
# child its footprint, so each command runs under GNU time, a process of a
# megabyte whose child starts from that.
PEAK_REPORTER = "/usr/bin/time"


def run_command(cmd, env=None, mem_limit_gb=0):
    """Runs cmd to its end. The output goes through files (no pipe to fill
    up); the peak RSS is that of cmd and the processes it waited for, as
    the small reporter in front of it saw them (wait4's own figure when
    there is no reporter on this machine)."""
    reporter = os.access(PEAK_REPORTER, os.X_OK)
    with tempfile.TemporaryFile("w+") as so, tempfile.TemporaryFile("w+") as se, \
            tempfile.NamedTemporaryFile("r", suffix=".peak") as peak:
        full = [PEAK_REPORTER, "-o", peak.name, "-f", "%M", *cmd] if reporter else list(cmd)
        proc = subprocess.Popen(full, env=env, stdout=so, stderr=se, text=True,
                                preexec_fn=_cap_address_space(mem_limit_gb))
        _, status, usage = os.wait4(proc.pid, 0)
        returncode = os.waitstatus_to_exitcode(status)
        peak_mb = usage.ru_maxrss / 1024.0
        if reporter:
            lines = peak.read().split("\n")
            words = [w for line in lines for w in line.split()]
            if "signal" in words:  # the reporter exits with 128 + the signal
                returncode = -int(words[words.index("signal") + 1])
            kb = [int(line) for line in lines if line.strip().isdigit()]
            peak_mb = kb[-1] / 1024.0 if kb else None
        so.seek(0)
        se.seek(0)
        return Child(returncode, so.read(), se.read(), peak_mb)


def own_peak_mb():
    """This process's peak resident memory so far, in MB (VmHWM)."""
    return _status_mb("VmHWM")


def reset_own_peak():
    """Sets this process's peak RSS back to its current RSS (Linux), so that
    a workload's peak leaves out what the setup used and freed again."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def settle_memory():
    """Collects Python's garbage and hands the C heap's free pages back to
    the kernel (glibc), so that a reading of rss_mb() counts what is held,
    not what earlier work freed and the heap kept."""
    gc.collect()
    try:
        import ctypes
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


def rss_mb():
    """This process's resident memory now, in MB (VmRSS)."""
    return _status_mb("VmRSS")


def _status_mb(field):
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    if field == "VmHWM":
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    return None


def run_worker_child(script, args, system, extra=(), mem_limit_gb=0):
    """The same script again as the worker of one system, with the parent's
    own command line (so sizes, repeats and scale carry over)."""
    cmd = [sys.executable, os.path.abspath(script), *args.argv, *extra, "--worker", system]
    return run_command(cmd, env=module_env(args.module_dir), mem_limit_gb=mem_limit_gb)


def run_system_children(script, args, systems, extra=(), mem_limit_gb=0):
    """{system: child} for each of `systems`, run in a fresh worker child of
    `script` one after the other, so that each one's peak is its own."""
    out = {}
    for system in systems:
        print(f"running {system} ...", file=sys.stderr, flush=True)
        out[system] = run_worker_child(script, args, system, extra=extra, mem_limit_gb=mem_limit_gb)
    return out


def worker_result(child):
    """The last JSON object a worker child printed, or None; and why the
    child failed (None when it did not)."""
    lines = child.lines()
    why = child.failure() or (None if lines else "no output")
    return (lines[-1] if lines else None), why


def system_results(script, args, systems, extra=()):
    """{system: the last JSON object its worker child printed}, for
    benchmarks whose table needs every system: the first child that fails
    stops the run."""
    out = {}
    for system, child in run_system_children(script, args, systems, extra=extra).items():
        out[system], why = worker_result(child)
        if why:
            raise SystemExit(f"{system} failed: {why}")
    return out


def run_named_children(script, args, system, names, option, mem_limit_gb=0):
    """Runs the workloads `names` of one system in worker children of
    `script`, handed over as `option` (a comma-separated list). The worker
    prints {"load_s", ...} once, then {"start": name} before and
    {"query": name, ...} after each workload. A child that dies costs only
    the workload it was running: the rest run in a fresh child. Returns
    {"system", "queries": {name: record}, the load record's fields, and
    "error" when a child died before or while loading}."""
    result = {"system": system, "queries": {}}
    todo = list(names)
    while todo:
        child = run_worker_child(script, args, system, extra=[option, ",".join(todo)], mem_limit_gb=mem_limit_gb)
        running = None
        for rec in child.lines():
            if "load_s" in rec and "load_s" not in result:
                result.update(rec)
            elif "start" in rec:
                running = rec["start"]
            elif "query" in rec:
                result["queries"][rec.pop("query")] = rec
                todo.remove(running)
                running = None
        why = child.failure()
        if why is None:
            break
        if running is None:
            result["error"] = why
            break
        result["queries"][running] = {"error": why, "peak_mb": child.peak_mb}
        todo.remove(running)
    return result


# ---------------------------------------------------------------- records

def record(bench, workload, system, s=None, agree=None, peak_mb=None, error=None, note=None, **extra):
    rec = {"bench": bench, "workload": workload, "system": system, "s": s, "agree": agree,
           "peak_mb": peak_mb, "error": error, "note": note}
    rec.update(extra)
    return rec


def emit(obj):
    """One JSON line on stdout, flushed: how a worker reports to its parent."""
    print(json.dumps(obj), flush=True)


def emit_measured(name, fn, args, answer=lambda out: out, profile=None):
    """Measures one workload of a worker (H.measure) and reports it: a
    {"start"} line before, then {"query", "s", "rows" (answer() of the last
    output), "profile" (profile() when given), "peak_mb"} or the error."""
    emit({"start": name})
    try:
        s, out = measure(fn, args)
        entry = {"s": s, "rows": plain(answer(out))}
        if profile:
            entry["profile"] = profile()
    except Exception as e:  # a failing workload is reported, the others still run
        entry = {"error": error_text(e)}
    entry["peak_mb"] = own_peak_mb()
    emit({"query": name, **entry})


def add_answer_options(ap, workloads):
    """--workloads, --show-answers and --mem-limit-gb (the ombrix child's cap)."""
    ap.add_argument("--workloads", default=",".join(workloads),
                    help=f"comma-separated subset of {', '.join(workloads)}")
    ap.add_argument("--show-answers", action="store_true", help="print every system's answers")
    ap.add_argument("--mem-limit-gb", type=float, default=8,
                    help="address-space cap of the ombrix child in GiB, 0 for none (default 8)")


def named_records(bench, results, names, agree, supports=lambda system, name: True, keep_rows=False):
    """The records of run_named_children results: a load row per system
    ("<bench> load"), then per workload it supports its row, agreeing when
    agree(name, ombrix's rows, its rows) says so (the first ombrix system
    without an error is the reference)."""
    ref = next((r for r in results if r["system"] == "ombrix" and "error" not in r), None)
    out = []
    for r in results:
        out.append(record(bench, f"{bench} load", r["system"], s=r.get("load_s"), error=r.get("error"),
                          peak_mb=r.get("load_peak_mb"),
                          note=f"one run; {r['counts'][0]:,} nodes, {r['counts'][1]:,} connections"
                          if "counts" in r else None, origin=r.get("origin")))
        for name in names:
            if not supports(r["system"], name):
                continue
            q = r["queries"].get(name, {"error": r.get("error", "not run")})
            mine = ref["queries"].get(name, {}) if ref else {}
            ok = None
            if r is not ref and "rows" in q and "rows" in mine:
                ok = agree(name, mine["rows"], q["rows"])
            extra = {"rows": q.get("rows")} if keep_rows else {}
            out.append(record(bench, name, r["system"], s=q.get("s"), agree=ok, peak_mb=q.get("peak_mb"),
                              error=q.get("error"), profile=q.get("profile"), **extra))
    return out


def canonical_rows(rows):
    return sorted(rows, key=lambda row: json.dumps(row, sort_keys=True, default=str))


def top_rows_agree(mine, theirs, col):
    """Two top-k answers agree: the sort column `col` in order, and the rows
    above the cut-off value as sets (rows tied at the cut may differ)."""
    if len(mine) != len(theirs) or [r[col] for r in mine] != [r[col] for r in theirs]:
        return False
    cut = mine[-1][col] if mine else None
    return canonical_rows([r for r in mine if r[col] != cut]) == canonical_rows([r for r in theirs if r[col] != cut])


def emit_load(system, load_s, counts, origin=None):
    """A worker's load line: the seconds, the (nodes, connections) counts
    and the child's peak right after loading, the frames included."""
    emit({"system": system, "load_s": load_s, "counts": list(counts), "origin": origin,
          "load_peak_mb": own_peak_mb()})


def publish(args, records):
    """The parent's records: appended to --records, printed with --json."""
    if args.records:
        with open(args.records, "a") as f:
            for r in records:
                f.write(json.dumps(r) + "\n")
    if args.json:
        for r in records:
            print(json.dumps(r))


# ---------------------------------------------------------------- peers

def open_graph_db(system):
    """(database, connection) of an empty in-memory database of one of the
    embedded graph database peers, its thread count set."""
    import importlib

    module, threads = GRAPH_DB_PEERS[system]
    lib = importlib.import_module(module)
    db = lib.Database(":memory:")
    conn = lib.Connection(db)
    if threads:
        conn.set_max_threads_for_exec(threads)
    return db, conn


def plain(v):
    """Answers as JSON-able Python values (the peers hand out Decimal sums,
    NumPy hands out its own scalars)."""
    if type(v).__name__ == "Decimal":
        return int(v) if v == v.to_integral_value() else float(v)
    if hasattr(v, "item"):
        return v.item()
    if isinstance(v, (list, tuple)):
        return [plain(x) for x in v]
    return v


def error_text(e):
    return f"{type(e).__name__}: {str(e).splitlines()[0] if str(e) else ''}"


def fmt_ratio(x):
    # Two decimals, but small ratios keep two significant digits.
    return f"{x:.2f}" if x >= 0.1 else f"{x:.2g}"


def fmt_s(s):
    if s is None:
        return "-"
    return f"{s:.3f}" if s >= 0.1 else f"{s:.4f}"


def print_records(records):
    """A plain table of one script's records: the reference ombrix system of
    each workload first, every other system with its ratio to it."""
    head = f"{'workload':<28}{'system':<16}{'s':>10}{'ratio':>8}{'MB':>8}  agree / note"
    print(head)
    print("-" * len(head))
    for workload, rows in group_by_workload(records):
        ref = reference(rows)
        for r in rows:
            ratio = ("" if r is ref else fmt_ratio(r["s"] / ref["s"])
                     if ref and ref["s"] and r["s"] is not None else "-")
            mb = f"{r['peak_mb']:.0f}" if r.get("peak_mb") else "-"
            agree = {True: "yes", False: "NO", None: "-"}[r.get("agree")]
            note = r.get("error") or r.get("note") or ""
            print(f"{workload:<28}{r['system']:<16}{fmt_s(r['s']):>10}{ratio:>8}{mb:>8}  {agree} {note}")


def print_results(records):
    """The ombrix module used, the table of print_records, then ombrix's
    PROFILE of every record that carries one."""
    for origin in sorted({r["origin"] for r in records if r.get("origin")}):
        print(f"ombrix module: {origin}")
    print_records([{k: v for k, v in r.items() if k not in ("rows", "profile")} for r in records])
    for r in records:
        for step in r.get("profile") or []:
            print(f"  PROFILE {r['workload']:<25}{step['clause']:<58}{step['rows_in']:>11,} -> "
                  f"{step['rows_out']:>11,}{step['elapsed_us'] / 1000:>10.1f} ms")


def group_by_workload(records):
    order, groups = [], {}
    for r in records:
        key = r["workload"]
        if key not in groups:
            order.append(key)
            groups[key] = []
        groups[key].append(r)
    return [(k, groups[k]) for k in order]


def reference(rows):
    return next((r for r in rows if r["system"].startswith("ombrix")), None)
