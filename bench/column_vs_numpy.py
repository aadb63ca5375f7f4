#!/usr/bin/env python3
"""Typed columns against numpy: append 10^7 int64, float64 and text values and
read them back, in the engine (bench/cpp/column_bench.cpp) and in numpy.

Prints one line per case with both times (medians of --repeat runs after
--warmup), the ratio numpy / engine (above 1: the engine is faster) and the
peak resident memory of each side's process (the benchmark binary, a Python
child running the numpy cases). Not a test: the numbers depend on the
machine.

    python3 bench/column_vs_numpy.py                  # builds ombrix_bench first
    python3 bench/column_vs_numpy.py --bench PATH     # uses a built ombrix_bench
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile

import numpy as np

import _harness as H

BENCH = "column"
N = 10_000_000


def texts():
    # "row0" .. "row9999999", as the engine's benchmark writes them.
    return np.char.add(np.bytes_(b"row"), np.arange(N).astype("S8"))


def mapped_append():
    with tempfile.TemporaryDirectory() as d:
        a = np.memmap(os.path.join(d, "n.i64"), dtype="<i8", mode="w+", shape=(N,))
        a[:] = np.arange(N, dtype=np.int64)
        n = a.shape[0]
        del a
    return n


def numpy_cases():
    ints = np.arange(N, dtype=np.int64)
    floats = np.arange(N, dtype=np.float64) * 0.5
    strs = texts()
    return {
        "BM_Int64Append": lambda: np.arange(N, dtype=np.int64),
        "BM_Float64Append": lambda: np.arange(N, dtype=np.float64) * 0.5,
        "BM_StringAppend": texts,
        "BM_Int64AppendMapped": mapped_append,
        "BM_Int64Read": lambda: int(ints.sum()),
        "BM_Float64Read": lambda: float(floats.sum()),
        "BM_StringRead": lambda: int(np.char.str_len(strs).sum()),
    }


def build_bench(build_dir):
    subprocess.run(["cmake", "-S", H.ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DOMBRIX_BUILD_MODULE=OFF", "-DOMBRIX_BUILD_BENCH=ON"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "ombrix_bench"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "ombrix_bench")


def engine_times(bench, args):
    """{case: median ms} of the engine's column benchmarks, the first
    --warmup repetitions of each dropped."""
    child = H.run_command([bench, "--benchmark_format=json", "--benchmark_filter=^BM_(Int64|Float64|String)",
                           f"--benchmark_repetitions={args.warmup + args.repeat}"])
    if child.failure():
        raise SystemExit(f"{bench} failed: {child.failure()}")
    runs = {}
    for b in json.loads(child.stdout)["benchmarks"]:
        if b.get("run_type", "iteration") == "iteration":
            name = b["name"].split("/")[0]
            runs.setdefault(name, []).append((b.get("repetition_index", 0), b["real_time"]))
    return {name: statistics.median([t for _, t in sorted(r)[args.warmup:]] or [t for _, t in r])
            for name, r in runs.items()}, child.peak_mb


def main():
    ap = H.parser(__doc__, repeat=3)
    ap.add_argument("--bench", default=os.environ.get("OMBRIX_BENCH"),
                    help="path of a built ombrix_bench (or $OMBRIX_BENCH; default: build one)")
    ap.add_argument("--build-dir", default=os.path.join(tempfile.gettempdir(), "ombrix-bench-build"))
    args = H.parse(ap)
    if args.worker:
        # numpy in a process of its own, so that its peak is its own too.
        H.emit({"s": {name: H.measure(fn, args)[0] for name, fn in numpy_cases().items()},
                "peak_mb": H.own_peak_mb()})
        return 0
    bench = args.bench or build_bench(args.build_dir)
    engine, engine_mb = engine_times(bench, args)
    got = H.system_results(__file__, args, ["numpy"])["numpy"]

    records = []
    for name in numpy_cases():
        if name not in engine:
            continue
        workload = f"column {name[3:]}"
        # Each peak covers every case: one process ran them all.
        records.append(H.record(BENCH, workload, "ombrix", s=engine[name] / 1000.0, peak_mb=engine_mb,
                                note="C++ column, mean of 3 iterations"))
        records.append(H.record(BENCH, workload, "numpy", s=got["s"][name], peak_mb=got["peak_mb"]))
    H.publish(args, records)
    print(f"{N:,} values per case; median of {args.repeat} after {args.warmup} warm-up; "
          "ratio = numpy time / engine time (above 1: the engine is faster)")
    H.print_records(records)
    return 0


if __name__ == "__main__":
    sys.exit(main())
