"""A stand-in for the EDGAR hosts, run as its own process on 127.0.0.1.

Usage: python sec_server.py ROUTES_JSON LOG_JSONL. Prints the port, then
serves until killed. The routes file is read again on every request, so a
test can change the answers between calls:

    {"/path": [answer, answer, ...]}

The n-th request for a path gets the n-th answer (the last one repeats); an
unknown path gets 404. An answer is {"status": 200, "body": "text"} with
optional "body_file" (served from that file), "gzip" (send the body
gzip-compressed), "location" (a redirect target), "delay" (seconds before
answering) and "sigint_pid" (send SIGINT to that process on arrival). Every
request is logged as one JSON line: path, user agent, accepted encodings and
the arrival time.

It runs outside the test process because fetch_raw keeps the interpreter
lock for its whole run, which would starve a server thread.
"""

import gzip
import http.server
import json
import os
import signal
import sys
import threading
import time

ROUTES, LOG = sys.argv[1], sys.argv[2]
_lock = threading.Lock()
_counts = {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with _lock:
            with open(LOG, "a") as f:
                f.write(json.dumps({"path": self.path, "ua": self.headers.get("User-Agent"),
                                    "accept_encoding": self.headers.get("Accept-Encoding"),
                                    "t": time.monotonic()}) + "\n")
            with open(ROUTES) as f:
                routes = json.load(f)
            answers = routes.get(self.path)
            n = _counts.get(self.path, 0)
            _counts[self.path] = n + 1
        if not answers:
            answer = {"status": 404, "body": "not found"}
        else:
            answer = answers[min(n, len(answers) - 1)]
        if "sigint_pid" in answer:
            os.kill(answer["sigint_pid"], signal.SIGINT)
        time.sleep(answer.get("delay", 0))
        status = answer.get("status", 200)
        self.send_response(status)
        if "location" in answer:
            self.send_header("Location", answer["location"])
        if "body_file" in answer:
            size = os.path.getsize(answer["body_file"])
            self.send_header("Content-Length", str(size))
            self.end_headers()
            with open(answer["body_file"], "rb") as f:
                self.wfile.flush()
                self.connection.sendfile(f)
            return
        body = answer.get("body", "").encode()
        if answer.get("gzip"):
            body = gzip.compress(body)
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
