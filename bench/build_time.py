"""Build time of the Python module from a clean tree, with no compiler cache.

Configures a fresh CMake tree (Release unless --build-type says otherwise,
the module only), builds it with --jobs compile jobs and prints the
compiler's CPU time (the children's user time), the wall time, the slowest
objects (each one's wall time in the build, from ninja's log) and how many
engine objects a touch of each widely included header rebuilds (from ninja's dependency records).
Not a CI step: it takes minutes of every core.

    python3 bench/build_time.py                     # all cores
    python3 bench/build_time.py --jobs 1 --only src/graph/validity.cpp.o
    python3 bench/build_time.py --json              # one record for report.py
"""

import argparse
import json
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
HEADERS = ("src/graph/schema.h", "src/graph/dir_graph.h", "src/datatypes/values.h")


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime, r.ru_stime


def engine_objects(build):
    out = subprocess.run(["ninja", "-C", str(build), "-t", "targets", "all"],
                         capture_output=True, text=True, check=True).stdout
    return sorted({line.split(":")[0] for line in out.splitlines()
                   if "ombrix_engine.dir/" in line and line.split(":")[0].endswith(".o")})


def rebuilt_by_touch(build, header):
    """Engine objects whose recorded dependencies hold `header`: what a touch
    of it rebuilds (a dry run stops at the glob check that re-runs CMake)."""
    out = subprocess.run(["ninja", "-C", str(build), "-t", "deps"], capture_output=True, text=True,
                         check=True).stdout
    path = str(ROOT / header)
    count, current, hit = 0, None, False
    for line in out.splitlines() + [""]:
        if line and not line.startswith(" "):
            count += current is not None and hit
            current, hit = line.split(":")[0], False
            current = current if "ombrix_engine.dir/" in current and current.endswith(".o") else None
        elif current is not None and line.strip() and os.path.realpath(
                os.path.join(build, line.strip())) == path:
            hit = True
    return count + (current is not None and hit)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=str(ROOT / "build" / "build_time"))
    ap.add_argument("--build-type", default="Release")
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--only", help="build this one target (an object path; its precompiled header is built too)")
    ap.add_argument("--pch", default="ON", choices=("ON", "OFF"))
    ap.add_argument("--json", action="store_true")
    a = ap.parse_args()

    build = pathlib.Path(a.build_dir)
    shutil.rmtree(build, ignore_errors=True)
    env = dict(os.environ, CCACHE_DISABLE="1", CC="gcc", CXX="g++")
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                    f"-DCMAKE_BUILD_TYPE={a.build_type}", f"-DPython_EXECUTABLE={sys.executable}",
                    "-DOMBRIX_BUILD_MODULE=ON", f"-DOMBRIX_PCH={a.pch}"],
                   env=env, check=True, stdout=subprocess.DEVNULL)
    target = ["ombrix"] if not a.only else [a.only]
    u0, s0 = children_cpu()
    t0 = time.monotonic()
    subprocess.run(["ninja", "-C", str(build), "-j", str(a.jobs), *target], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    wall = time.monotonic() - t0
    u1, s1 = children_cpu()

    times = []
    for line in (build / ".ninja_log").read_text().splitlines()[1:]:
        start, end, _, out, _ = line.split("\t")
        times.append(((int(end) - int(start)) / 1000.0, out))
    times.sort(reverse=True)
    record = {
        "workload": "build_time", "build_type": a.build_type, "jobs": a.jobs, "pch": a.pch,
        "cpu_user_min": round((u1 - u0) / 60, 1), "cpu_sys_min": round((s1 - s0) / 60, 1),
        "wall_s": round(wall, 1), "objects": len(times),
        "over_20s": sum(1 for t, _ in times if t > 20), "slowest": [[round(t, 1), o] for t, o in times[:10]],
        "load_average": os.getloadavg()[0],
    }
    if not a.only:
        n = len(engine_objects(build))
        record["engine_objects"] = n
        record["rebuilt_by_touch"] = {h: rebuilt_by_touch(build, h) for h in HEADERS}
    if a.json:
        print(json.dumps(record))
        return
    print(f"{a.build_type}, {a.jobs} jobs, precompiled headers {a.pch}: compiler CPU "
          f"{record['cpu_user_min']} min user + {record['cpu_sys_min']} min sys, wall {record['wall_s']} s, "
          f"{record['objects']} steps, {record['over_20s']} over 20 s (load average {record['load_average']:.1f})")
    for t, o in record["slowest"]:
        print(f"  {t:6.1f} s  {o}")
    for h, k in record.get("rebuilt_by_touch", {}).items():
        print(f"  touch {h}: {k} of {record['engine_objects']} engine objects rebuild")


if __name__ == "__main__":
    main()
