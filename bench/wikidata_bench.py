#!/usr/bin/env python3
"""Fetching the Wikidata dump with _wikidata_internal.ensure_dump.

A dump of --mb MiB (default 2048 x scale, random bytes) is served from
127.0.0.1 by the test suite's dump server (threads, sendfile), and fetched
two ways, each in a child of its own:

- fresh: no local file; ombrix downloads it into a new work directory,
  curl runs "curl -s -o FILE URL".
- resumed: half of the file is already there (the partial file of an
  interrupted download, written just before, so it is resumed); ombrix
  resumes with Range/If-Range, curl runs "curl -s -C - -o FILE URL".

curl is the floor: the same transfer with nothing but a write per chunk.
Each system's time is measured inside its child (ombrix: the ensure_dump
call, HEAD included; curl: its own %{time_total}); the rate counts the
bytes actually transferred. Peak RSS is the child's own (wait4). Both
results are compared byte for byte with the served file.
Target: ombrix at least 0.9x curl's rate, with memory flat in the size.

    python3 bench/wikidata_bench.py             # 2 GiB
    python3 bench/wikidata_bench.py --quick     # about 205 MiB
"""
import filecmp
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import _harness as H

sys.path.insert(0, os.path.join(H.ROOT, "tests"))
from wikidata_dump_server import DumpServer  # noqa: E402

BENCH = "wikidata"
SYSTEMS = ["ombrix", "curl"]
DUMP = "latest-truthy.nt.bz2"

WORKER = r"""
import json, sys, time
import ombrix
t0 = time.perf_counter()
ombrix._wikidata_internal.ensure_dump(sys.argv[1], verbose=False)
print(json.dumps({"s": time.perf_counter() - t0}))
"""


def make_body(path, mib):
    block = bytearray(os.urandom(1 << 20))
    with open(path, "wb") as f:
        for i in range(mib):
            # Every MiB differs, so a misplaced block cannot compare equal.
            block[:8] = i.to_bytes(8, "little")
            f.write(block)


def copy_prefix(src, dst, n):
    # In the kernel: no buffer of ours grows the parent, whose size a forked
    # child's peak would otherwise inherit.
    with open(src, "rb") as a, open(dst, "wb") as b:
        done = 0
        while done < n:
            done += os.copy_file_range(a.fileno(), b.fileno(), n - done, done, done)


def run_once(system, workload, server, body, work, args):
    """(seconds, peak MB, agree, error) of one fetch into an empty `work`."""
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    target = os.path.join(work, DUMP)
    if workload == "resumed":
        partial = target + ".part" if system == "ombrix" else target
        copy_prefix(body, partial, os.path.getsize(body) // 2)
    env = H.module_env(args.module_dir)
    env["OMBRIX_WIKIDATA_DUMPS_URL"] = server.root
    if system == "ombrix":
        child = H.run_command([sys.executable, "-c", WORKER, work], env=env)
        seconds = child.lines()[-1]["s"] if child.returncode == 0 and child.lines() else None
    else:
        cmd = ["curl", "-s", "-S", "-w", '{"s": %{time_total}}\n', "-o", target]
        if workload == "resumed":
            cmd[1:1] = ["-C", "-"]
        child = H.run_command(cmd + [server.url], env=env)
        seconds = child.lines()[-1]["s"] if child.returncode == 0 and child.lines() else None
    error = child.failure()
    agree = error is None and filecmp.cmp(target, body, shallow=False)
    return seconds, child.peak_mb, agree, error


def main():
    ap = H.parser(__doc__, SYSTEMS, repeat=3)
    ap.add_argument("--mb", type=int, default=None, help="dump size in MiB (default 2048 x scale)")
    args = H.parse(ap)
    if args.worker:
        return
    mib = H.scaled(args, args.mb, 2048)
    tmp = tempfile.mkdtemp(prefix="ombrix_wikidata_bench_")
    records = []
    try:
        body = os.path.join(tmp, "served.bin")
        make_body(body, mib)
        size = os.path.getsize(body)
        server = DumpServer(body)
        try:
            for workload in ("fresh", "resumed"):
                moved = size if workload == "fresh" else size - size // 2
                for system in args.systems:
                    runs = [run_once(system, workload, server, body, os.path.join(tmp, "work"), args)
                            for _ in range(args.warmup + args.repeat)][args.warmup:]
                    errors = [r[3] for r in runs if r[3]]
                    times = sorted(r[0] for r in runs if r[0] is not None)
                    s = times[len(times) // 2] if times else None
                    rate = f"{moved / (1 << 20) / s:,.0f} MB/s" if s else None
                    records.append(H.record(BENCH, f"{workload} {mib:,} MiB", system, s=s,
                                            agree=all(r[2] for r in runs), peak_mb=max(r[1] for r in runs),
                                            error=errors[0] if errors else None, note=rate))
        finally:
            server.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    H.print_records(records)
    H.publish(args, records)


if __name__ == "__main__":
    main()
