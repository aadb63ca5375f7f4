#!/usr/bin/env python3
"""Timeseries on nodes: bulk loading from a frame and date-range reads, ombrix
against pandas.

One frame of --rows shuffled rows (fixed seed) over --nodes wells: a well id,
year and month keys and two float channels (oil, gas; about 5 % of the gas
values NaN). Both systems run in this one process.

  load     ombrix   g.add_timeseries("Well", data=df, fk="well",
                    time_key=["year", "month"], channels=["oil", "gas"]) into
                    a graph that already holds the wells
           pandas   df.sort_values(["year", "month"], kind="stable"), then
                    groupby("well"): per well numpy arrays of dates and of both
                    channels
  ranges   ombrix   g.timeseries(well, "oil", start, end) for every well, with
                    a start month and an end month drawn per well
           pandas   per well, a boolean mask of the dates between the first
                    day of the start month and the last day of the end month
                    over that well's part of the sorted frame

Answers are compared: every well's dates and both channels after the load
(NaN equal to NaN), and every range's dates and values. The note of the load
gives the seconds that tolist() of the five columns and freeing those lists
take alone: the part of the load the interpreter's objects cost, whatever
the engine does.
Not a test: the numbers depend on the machine and on its load.

    python3 bench/timeseries_bench.py              # 10^6 rows over 10^4 wells
    python3 bench/timeseries_bench.py --quick      # 10^5 rows over 10^3 wells
"""
import math
import sys

import _harness as H

BENCH = "timeseries"
SYSTEMS = ("ombrix", "pandas")
SEED = 20261216


def make_frame(rows, nodes, seed=SEED):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    gas = rng.normal(50.0, 10.0, rows)
    gas[rng.random(rows) < 0.05] = np.nan
    return pd.DataFrame({
        "well": rng.integers(1, nodes + 1, rows, dtype=np.int64),
        "year": rng.integers(1990, 2025, rows, dtype=np.int64),
        "month": rng.integers(1, 13, rows, dtype=np.int64),
        "oil": rng.normal(100.0, 20.0, rows),
        "gas": gas,
    })


def make_ranges(nodes, seed=SEED + 1):
    import numpy as np

    rng = np.random.default_rng(seed)
    out = []
    for w in range(1, nodes + 1):
        a, b = sorted((int(rng.integers(1990 * 12, 2025 * 12)), int(rng.integers(1990 * 12, 2025 * 12))))
        out.append((w, f"{a // 12}-{a % 12 + 1}", f"{b // 12}-{b % 12 + 1}"))
    return out


def same_floats(a, b):
    return len(a) == len(b) and all((math.isnan(x) and math.isnan(y)) or x == y for x, y in zip(a, b))


def pandas_load(df):
    import pandas as pd

    ordered = df.sort_values(["year", "month"], kind="stable")
    dates = pd.to_datetime(pd.DataFrame({"year": ordered.year, "month": ordered.month, "day": 1})).to_numpy()
    oil, gas = ordered.oil.to_numpy(), ordered.gas.to_numpy()
    return {int(w): (dates[i], oil[i], gas[i]) for w, i in ordered.groupby("well", sort=False).indices.items()}


def main():
    ap = H.parser(__doc__, systems=SYSTEMS, repeat=3)
    ap.add_argument("--rows", type=int, help="rows of the frame (default 10^6 x --scale)")
    ap.add_argument("--nodes", type=int, help="wells (default 10^4 x --scale)")
    args = H.parse(ap)
    rows = H.scaled(args, args.rows, 1_000_000)
    nodes = H.scaled(args, args.nodes, 10_000)

    import numpy as np
    import pandas as pd

    import ombrix

    df = make_frame(rows, nodes)
    ranges = make_ranges(nodes)
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": np.arange(1, nodes + 1, dtype=np.int64)}), "Well", "id")

    def ombrix_load():
        return g.add_timeseries("Well", data=df, fk="well", time_key=["year", "month"], channels=["oil", "gas"])

    def tolist_only():
        # The lists are freed inside the timing, as the load frees them.
        cols = [df[c].tolist() for c in ("well", "year", "month", "oil", "gas")]
        n = sum(map(len, cols))
        del cols
        return n

    load_s, counts = H.measure(ombrix_load, args)
    tolist_s, _ = H.measure(tolist_only, args)
    pd_load_s, peer = H.measure(lambda: pandas_load(df), args)

    agree = counts == {"nodes_loaded": len(peer), "total_records": rows, "total_rows": rows}
    for w, (dates, oil, gas) in peer.items():
        got = g.timeseries(w)
        if (got["keys"] != np.datetime_as_string(dates, unit="D").tolist()
                or not same_floats(got["channels"]["oil"], oil.tolist())
                or not same_floats(got["channels"]["gas"], gas.tolist())):
            agree = False
            break

    def ombrix_ranges():
        return [g.timeseries(w, "oil", start, end) for w, start, end in ranges]

    frames = {w: pd.DataFrame({"date": d, "oil": o}) for w, (d, o, _) in peer.items()}
    bounds = [(w, pd.Timestamp(start + "-1"), pd.Timestamp(end + "-1") + pd.offsets.MonthEnd(0))
              for w, start, end in ranges]

    def pandas_ranges():
        out = []
        for w, first, last in bounds:
            part = frames.get(w)
            if part is None:
                out.append(None)
                continue
            sel = part[(part.date >= first) & (part.date <= last)]
            out.append((sel.date, sel.oil))
        return out

    range_s, got_ranges = H.measure(ombrix_ranges, args)
    pd_range_s, want_ranges = H.measure(pandas_ranges, args)
    range_agree = True
    for got, want in zip(got_ranges, want_ranges):
        if want is None:
            range_agree &= got is None
            continue
        range_agree &= (got["keys"] == want[0].dt.strftime("%Y-%m-%d").tolist()
                        and got["values"] == want[1].tolist())

    workload_load = f"load {rows:,} rows"
    workload_ranges = f"ranges {nodes:,} nodes"
    records = []
    if "ombrix" in args.systems:
        records.append(H.record(BENCH, workload_load, "ombrix", s=load_s, agree=agree,
                                note=f"tolist() of the 5 columns and freeing the lists: {tolist_s:.3f} s", origin=ombrix.__file__))
        records.append(H.record(BENCH, workload_ranges, "ombrix", s=range_s, agree=range_agree))
    if "pandas" in args.systems:
        records.append(H.record(BENCH, workload_load, "pandas", s=pd_load_s, agree=agree))
        records.append(H.record(BENCH, workload_ranges, "pandas", s=pd_range_s, agree=range_agree))
    H.publish(args, records)
    print(f"{rows:,} rows over {nodes:,} wells; median of {args.repeat} after {args.warmup} warm-up; "
          "ratio = pandas time / ombrix time (above 1: ombrix is faster)")
    H.print_results(records)
    return 0 if agree and range_agree else 1


if __name__ == "__main__":
    sys.exit(main())
