#!/usr/bin/env python3
"""Typed columns against numpy: append 10^7 int64, float64 and text values and
read them back, in the engine (bench/cpp/column_bench.cpp) and in numpy.

Prints one line per case with both times and the ratio engine / numpy (below
1.0: the engine is faster). Not a test: the numbers depend on the machine.

    python3 bench/column_vs_numpy.py                  # builds ombrix_bench first
    python3 bench/column_vs_numpy.py --bench PATH     # uses a built ombrix_bench
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

N = 10_000_000
REPEATS = 3
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def best_of(fn):
    best = float("inf")
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
        del out
    return best * 1000.0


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
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DOMBRIX_BUILD_MODULE=OFF", "-DOMBRIX_BUILD_BENCH=ON"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "ombrix_bench"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "ombrix_bench")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bench", help="path of a built ombrix_bench")
    ap.add_argument("--build-dir", default=os.path.join(tempfile.gettempdir(), "ombrix-bench-build"))
    args = ap.parse_args()
    bench = args.bench or build_bench(args.build_dir)

    out = subprocess.run([bench, "--benchmark_format=json", "--benchmark_filter=^BM_(Int64|Float64|String)"],
                         check=True, capture_output=True, text=True).stdout
    engine = {b["name"].split("/")[0]: b["real_time"] for b in json.loads(out)["benchmarks"]
              if b.get("run_type", "iteration") == "iteration"}

    cases = numpy_cases()
    print(f"{N:,} values per case; best of {REPEATS} (numpy) / mean of 3 iterations (engine)")
    print(f"{'case':<24}{'engine ms':>12}{'numpy ms':>12}{'ratio':>9}")
    for name, fn in cases.items():
        if name not in engine:
            continue
        np_ms = best_of(fn)
        print(f"{name[3:]:<24}{engine[name]:>12.1f}{np_ms:>12.1f}{engine[name] / np_ms:>9.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
