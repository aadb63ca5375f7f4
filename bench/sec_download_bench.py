#!/usr/bin/env python3
"""Downloading the SEC bulk submissions archive from a local server.

A --mb file (default 1024 MB x scale) of incompressible bytes is served by
tests/sec_server.py (a separate process on 127.0.0.1, answering with
sendfile) under EDGAR's bulk-archive path.

- ombrix: _sec_internal.fetch_raw(years=0, force_refetch=True), which
  streams the archive into a temporary file beside its final name, syncs it
  and renames it into place (plus the small tickers file);
- curl: "curl -s -o DEST URL", the strongest plain downloader (no sync, no
  rename);
- floor: "cat FILE > DEST" then sync, the cost of writing the bytes from the
  page cache with no network at all.

The rate is MB per second; MB is the peak resident memory of the process
that ran the download. Target: ombrix at least 0.9x curl's rate.

    python3 bench/sec_download_bench.py              # 1 GB
    python3 bench/sec_download_bench.py --quick      # ~100 MB
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import _harness as H

BENCH = "sec_download"
SYSTEMS = ["ombrix", "curl", "floor"]
ZIP = "Archives/edgar/daily-index/bulkdata/submissions.zip"
UA = "Example Research research@example.com"


def write_payload(path, mb):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(mb):
            f.write(block)


def worker(args):
    import ombrix

    work = args.workdir
    H.emit({"s": H.measure(lambda: ombrix._sec_internal.fetch_raw(
        work, user_agent=UA, years=0, current_year=2024, current_quarter=1, force_refetch=True), args)[0]})


def timed_command(cmd, args):
    """Median seconds and the peak RSS of the runs of a command."""
    times, peak = [], 0.0
    for _ in range(args.warmup + args.repeat):
        t0 = time.perf_counter()
        child = H.run_command(cmd)
        times.append(time.perf_counter() - t0)
        if child.returncode != 0:
            raise RuntimeError(child.stderr.strip()[-200:])
        peak = max(peak, child.peak_mb)
    times = times[args.warmup:]
    return sorted(times)[len(times) // 2], peak


def main():
    ap = H.parser(__doc__, systems=SYSTEMS, repeat=3)
    ap.add_argument("--mb", type=int, help="size of the archive in MB (default 1024 x scale)")
    ap.add_argument("--tmp", default=None, help="directory for the files (default: the system's)")
    ap.add_argument("--workdir", help=__import__("argparse").SUPPRESS)
    args = H.parse(ap)
    if args.worker:
        worker(args)
        return
    mb = H.scaled(args, args.mb, 1024, minimum=8)
    root = pathlib.Path(tempfile.mkdtemp(prefix="sec_download_bench_", dir=args.tmp))
    server = None
    records = []
    try:
        payload = root / "payload.bin"
        write_payload(payload, mb)
        routes = root / "routes.json"
        routes.write_text('{"/%s": [{"status": 200, "body_file": "%s"}], "/files/company_tickers.json": '
                          '[{"status": 200, "body": "{}"}]}' % (ZIP, payload))
        script = pathlib.Path(H.ROOT) / "tests" / "sec_server.py"
        server = subprocess.Popen([sys.executable, str(script), str(routes), str(root / "log.jsonl")],
                                  stdout=subprocess.PIPE, text=True)
        url = f"http://127.0.0.1:{int(server.stdout.readline())}/"
        workload = f"download {mb:,} MB"
        for system in args.systems:
            try:
                if system == "ombrix":
                    work = root / "work"
                    env_args = args.argv + ["--workdir", str(work)]
                    os.environ["OMBRIX_SEC_ARCHIVE_URL"] = url
                    os.environ["OMBRIX_SEC_API_URL"] = url
                    child = H.run_command([sys.executable, os.path.abspath(__file__), *env_args, "--worker", "ombrix"],
                                          env=H.module_env(args.module_dir))
                    got = child.lines()
                    if child.failure() or not got:
                        raise RuntimeError(child.failure() or "no output")
                    stored = work / "raw" / "submissions" / "submissions.zip"
                    agree = stored.stat().st_size == payload.stat().st_size
                    secs, peak = got[-1]["s"], child.peak_mb
                elif system == "curl":
                    dest = root / "curl.out"
                    secs, peak = timed_command(["curl", "-s", "-o", str(dest), url + ZIP], args)
                    agree = dest.stat().st_size == payload.stat().st_size
                else:
                    dest = root / "floor.out"
                    secs, peak = timed_command(["bash", "-c", f"cat {payload} > {dest} && sync {dest}"], args)
                    agree = None
                records.append(H.record(BENCH, workload, system if system != "floor" else "floor: cat+sync",
                                        s=secs, peak_mb=peak, agree=agree, note=f"{mb / secs:,.0f} MB/s"))
            except Exception as e:  # one system failing must not lose the others
                records.append(H.record(BENCH, workload, system, error=H.error_text(e)))
        H.print_records(records)
        H.publish(args, records)
    finally:
        if server:
            server.kill()
            server.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
