#!/usr/bin/env python3
"""The GitHub FETCH mode: the detail lists of a pull request fetched at the
same time, and budget compaction of a very large record.

Workload "fetch": a pull request whose six detail lists (comments,
timeline, reviews, review comments, files, and the pull-request object)
are served by a local stand-in server on 127.0.0.1 that answers every
request after --delay seconds (default 50 ms, a typical round trip to the
service); the five lists have 10 pages each. Comments are read as pages
1-5 and 6-10, the timeline as 1-3 and 9-10, the others in full: 47
requests in all.

  ombrix             GithubIssues.fetch(refresh=True): one thread per list
  ombrix-sequential  the same fetch with the lists read one after another
                     (needs the _ombrix_testing module of a test build)
  python-threads     urllib on six threads, the same 47 requests
  floor              the longest chain of requests that must follow each
                     other (the item, then the ten pages of one list) times
                     the delay: no client can be faster

Target: ombrix at least 4x faster than ombrix-sequential.

Workload "compact": compact_issue on a generated pull-request record of
--mb megabytes (default 5): long comments with code blocks, large patches,
review threads; against Python's json.loads + json.dumps of the same text,
the floor of reading and writing the record once (needs _ombrix_testing).

    python3 bench/mcp_github_bench.py --module-dir build/testmod
    python3 bench/mcp_github_bench.py --quick
"""
import json
import os
import sys
import threading
import urllib.request

import _harness as H

BENCH = "mcp_github"
SYSTEMS = ["ombrix", "ombrix-sequential", "python-threads", "floor", "json-floor"]
HERE = os.path.dirname(os.path.abspath(__file__))
PAGES = 10
NUMBER = 42


def serve_pull_request(server, per_page):
    def page(kind, p):
        return [{"id": p * 1000 + k, "user": {"login": f"u{k}"}, "body": f"{kind} {p}.{k}",
                 "created_at": "2024-01-01T00:00:00Z", "event": "commented", "filename": f"f{p}_{k}.py",
                 "patch": "+x\n-y", "path": "a.py", "state": "APPROVED"} for k in range(per_page)]

    base = f"/repos/o/r/issues/{NUMBER}"
    pulls = f"/repos/o/r/pulls/{NUMBER}"
    server.routes[base] = _answer({"number": NUMBER, "title": "Big", "user": {"login": "a"}, "pull_request": {},
                                   "body": "the change", "comments": PAGES * per_page})
    server.routes[pulls] = _answer({"merged": False, "base": {"ref": "main"}, "head": {"label": "a:b"}})
    for path, kind in ((base + "/comments", "comment"), (base + "/timeline", "event"), (pulls + "/reviews", "review"),
                       (pulls + "/comments", "inline"), (pulls + "/files", "file")):
        server.add_list(path, [page(kind, p) for p in range(1, PAGES + 1)])


def _answer(body):
    sys.path.insert(0, os.path.join(HERE, "..", "tests"))
    from github_server import Answer
    return Answer(200, body)


def request_urls(url):
    """The 47 URLs the fetch reads, grouped by list (each list in order)."""
    base = f"{url}/repos/o/r/issues/{NUMBER}"
    pulls = f"{url}/repos/o/r/pulls/{NUMBER}"

    def pages(path, numbers):
        return [path if p == 1 else f"{path}?page={p}" for p in numbers]

    return [pages(base + "/comments", range(1, 11)), pages(base + "/timeline", [1, 2, 3, 9, 10]), [pulls],
            pages(pulls + "/reviews", range(1, 11)), pages(pulls + "/comments", range(1, 11)),
            pages(pulls + "/files", range(1, 11))]


def python_threads(url):
    urlopen = urllib.request.build_opener(urllib.request.ProxyHandler({})).open
    json.load(urlopen(f"{url}/repos/o/r/issues/{NUMBER}"))
    out = []

    def read(urls):
        for u in urls:
            out.append(json.load(urlopen(u)))

    threads = [threading.Thread(target=read, args=(g,)) for g in request_urls(url)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return len(out)


def big_record(mb):
    """A pull-request record of about `mb` megabytes."""
    code = "```python\n" + "\n".join(f"    value_{i} = compute({i}) * {i}" for i in range(60)) + "\n```"
    comments, files, reviews = [], [], []
    size, i = 0, 0
    while size < mb * 1e6:
        body = f"Comment {i} about #{i % 97} and o/x#{i}.\n" + code + "\n" + "detail text " * 200
        comments.append({"author": "bot[bot]" if i % 10 == 0 else f"user{i % 37}",
                         "author_association": "MEMBER" if i % 7 == 0 else "NONE",
                         "created_at": f"2024-01-{i % 28 + 1:02d}", "body": body})
        patch = "\n".join(f"+line {i}.{k} of the new file" for k in range(150))
        files.append({"filename": f"src/file_{i}.py", "status": "modified", "additions": 150, "deletions": 0,
                      "patch": patch})
        reviews.append({"author": f"rev{i}", "author_association": "MEMBER", "state": "COMMENTED", "body": "ok",
                        "submitted_at": "2024", "inline_comments": [
                            {"author": f"rev{i}", "path": "a.py", "line": i, "diff_hunk": "@@", "created_at": "t",
                             "body": "\n".join(["please change this line"] * 8),
                             "replies": [{"author": "a", "created_at": "t", "body": "done"}]}]})
        size += len(body) + len(patch) + 300
        i += 1
    return {"type": "pull_request", "number": 1, "repo": "o/r", "title": "Large", "body": "x" * 20000,
            "comment_count": len(comments), "comments": comments, "files": files, "reviews": reviews}


def fetch_worker(args):
    from ombrix import _mcp_internal as mi
    sequential = args.worker == "ombrix-sequential"
    if sequential:
        import _ombrix_testing as T
        run = lambda: T.github_fetch_item("o/r", NUMBER, True)[1]
    elif args.worker == "python-threads":
        run = lambda: python_threads(os.environ["OMBRIX_GITHUB_API_URL"])
    else:
        gi = mi.GithubIssues()
        run = lambda: gi.fetch("o/r", NUMBER, refresh=True)
    s, out = H.measure(run, args)
    H.emit({"query": "fetch", "s": s, "size": out if isinstance(out, int) else len(out)})


def compact_worker(args):
    with open(args.record) as f:
        text = f.read()
    if args.worker == "json-floor":
        s, out = H.measure(lambda: json.dumps(json.loads(text)), args)
        H.emit({"query": "compact", "s": s, "size": len(out)})
        return
    import _ombrix_testing as T
    s, out = H.measure(lambda: T.github_compact_issue(text, '{"_n":0}', 60000, 15000), args)
    ok, result, _ = out
    H.emit({"query": "compact", "s": s, "size": len(result) if ok else -1})


def main():
    ap = H.parser(__doc__, systems=SYSTEMS, repeat=3)
    ap.add_argument("--delay", type=float, default=0.05, help="seconds the server waits before each answer")
    ap.add_argument("--per-page", type=int, default=30, help="items on each page (default 30)")
    ap.add_argument("--mb", type=float, default=None, help="size of the compacted record (default 5 x scale)")
    ap.add_argument("--record", help=H.argparse.SUPPRESS)
    ap.add_argument("--part", help=H.argparse.SUPPRESS)
    args = H.parse(ap)
    if args.worker:
        (fetch_worker if args.part == "fetch" else compact_worker)(args)
        return 0
    sys.path.insert(0, os.path.join(HERE, "..", "tests"))
    from github_server import GithubServer
    records = []
    server = GithubServer()
    saved = {k: os.environ.get(k) for k in ("OMBRIX_GITHUB_API_URL", "GITHUB_TOKEN", "GH_TOKEN")}
    try:
        serve_pull_request(server, args.per_page)
        server.set_delay(args.delay)
        os.environ["OMBRIX_GITHUB_API_URL"] = server.url
        os.environ["GITHUB_TOKEN"] = "bench-token"
        workload = f"fetch: PR with six 10-page lists, {args.delay * 1000:.0f} ms per request"
        for system in ("ombrix", "ombrix-sequential", "python-threads"):
            if system not in args.systems:
                continue
            child = H.run_worker_child(__file__, args, system, extra=["--part", "fetch"])
            rec = (child.lines() or [{}])[0]
            records.append(H.record(BENCH, workload, system, s=rec.get("s"), peak_mb=child.peak_mb,
                                    error=child.failure()))
        if "floor" in args.systems:
            records.append(H.record(BENCH, workload, "floor", s=(1 + PAGES) * args.delay,
                                    note="11 requests in a row x delay"))
    finally:
        server.close()
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
    mb = H.scaled(args, args.mb, 5.0, minimum=0.1) if args.mb is None else args.mb
    import tempfile
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(big_record(mb), f)
        path = f.name
    try:
        real_mb = os.path.getsize(path) / 1e6
        workload = f"compact_issue of a {real_mb:.1f} MB pull-request record"
        for system in ("ombrix", "json-floor"):
            if system not in args.systems:
                continue
            child = H.run_worker_child(__file__, args, system, extra=["--part", "compact", "--record", path])
            rec = (child.lines() or [{}])[0]
            records.append(H.record(BENCH, workload, system, s=rec.get("s"), peak_mb=child.peak_mb,
                                    error=child.failure(), note=rec.get("size") and f"{rec['size']:,} bytes out"))
    finally:
        os.unlink(path)
    H.publish(args, records)
    print(f"median of {args.repeat} after {args.warmup} warm-up")
    H.print_records(records)
    return 0


if __name__ == "__main__":
    sys.exit(main())
