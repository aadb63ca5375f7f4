"""A dump server on 127.0.0.1 for the Wikidata dump cache: HEAD and GET of
/wikidatawiki/entities/latest-truthy.nt.bz2 with `Last-Modified`, `Range:
bytes=N-` and `If-Range`, answered 206 or 200 as a careful server would.

Faults are queued per GET (`server.faults.append(...)`), each used once:
  "cut"           the whole length announced, `cut_at` bytes sent, then the
                  connection is closed;
  "ignore_range"  200 and the whole file, whatever was asked;
  "wrong_offset"  206 whose Content-Range starts 7 bytes past the offset;
  "short_206"     206 that announces the whole rest but sends `short_by`
                  bytes fewer, with a matching Content-Length (a clean end);
  "slow"          the file in 4 KiB pieces, `slow_delay` seconds apart;
  "chunked"       200 without a length, in chunked transfer coding;
  an int          that status (404, 500) with a short body.
`swap_on_get` = (body, last_modified) replaces the served file just before
the next GET is answered (the dump changing between HEAD and GET).

Every request is recorded as (method, Range or None, If-Range or None).
The body is bytes or a file path (served with sendfile, for benchmarks).
"""
import email.utils
import http.server
import os
import threading
import time

DUMP_PATH = "/wikidatawiki/entities/latest-truthy.nt.bz2"
DEFAULT_LAST_MODIFIED = "Mon, 06 Jan 2025 21:09:37 GMT"


def http_date(epoch_seconds):
    return email.utils.formatdate(epoch_seconds, usegmt=True)


class DumpServer:
    def __init__(self, body=b"", last_modified=DEFAULT_LAST_MODIFIED):
        self.body = body
        self.last_modified = last_modified
        self.faults = []
        self.swap_on_get = None
        self.requests = []
        self.cut_at = 300_000
        self.short_by = 1000
        self.slow_delay = 0.05
        self.slow_limit_s = 30.0
        self.lock = threading.Lock()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_HEAD(self):
                owner._answer(self, head=True)

            def do_GET(self):
                owner._answer(self, head=False)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    @property
    def root(self):
        return "http://127.0.0.1:%d" % self.httpd.server_address[1]

    @property
    def url(self):
        return self.root + DUMP_PATH

    def size(self):
        return os.path.getsize(self.body) if isinstance(self.body, (str, os.PathLike)) else len(self.body)

    def gets(self):
        return [r for r in self.requests if r[0] == "GET"]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    # ------------------------------------------------------------ answering

    def _answer(self, h, head):
        with self.lock:
            self.requests.append(("HEAD" if head else "GET", h.headers.get("Range"), h.headers.get("If-Range")))
            fault = None
            if not head:
                if self.swap_on_get is not None:
                    self.body, self.last_modified = self.swap_on_get
                    self.swap_on_get = None
                fault = self.faults.pop(0) if self.faults else None
        if h.path != DUMP_PATH:
            return self._status(h, 404, head)
        if isinstance(fault, int):
            return self._status(h, fault, head)
        size = self.size()
        start = 0
        rng = h.headers.get("Range")
        if_range = h.headers.get("If-Range")
        partial = False
        if rng and fault != "ignore_range" and (if_range is None or if_range == self.last_modified):
            if rng.startswith("bytes=") and rng.endswith("-") and rng[6:-1].isdigit():
                start = int(rng[6:-1])
                if start >= size:
                    h.send_response(416)
                    h.send_header("Content-Range", "bytes */%d" % size)
                    h.send_header("Content-Length", "0")
                    h.end_headers()
                    return
                partial = True
        if fault == "wrong_offset":
            partial, start = True, min(start + 7, size - 1)
        end = size
        if fault == "short_206":
            partial = True
            end = max(start, size - self.short_by)
        h.send_response(206 if partial else 200)
        if self.last_modified is not None:
            h.send_header("Last-Modified", self.last_modified)
        h.send_header("Accept-Ranges", "bytes")
        if partial:
            # A short 206 still claims the whole rest of the file.
            h.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
        if fault == "chunked" and not head:
            h.send_header("Transfer-Encoding", "chunked")
            h.end_headers()
            data = self._read(start, end)
            for i in range(0, len(data), 65536):
                piece = data[i:i + 65536]
                h.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            h.wfile.write(b"0\r\n\r\n")
            return
        h.send_header("Content-Length", str(end - start))
        h.end_headers()
        if head:
            return
        if fault == "cut":
            h.wfile.write(self._read(start, min(end, start + self.cut_at)))
            h.wfile.flush()
            h.close_connection = True
            return
        if fault == "slow":
            deadline = time.monotonic() + self.slow_limit_s
            pos = start
            try:
                while pos < end and time.monotonic() < deadline:
                    h.wfile.write(self._read(pos, min(end, pos + 4096)))
                    h.wfile.flush()
                    pos += 4096
                    time.sleep(self.slow_delay)
            except OSError:
                pass
            h.close_connection = True
            return
        self._send(h, start, end)

    def _status(self, h, code, head):
        body = b"error %d\n" % code
        h.send_response(code)
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        if not head:
            h.wfile.write(body)

    def _read(self, start, end):
        if isinstance(self.body, (bytes, bytearray)):
            return bytes(self.body[start:end])
        with open(self.body, "rb") as f:
            f.seek(start)
            return f.read(end - start)

    def _send(self, h, start, end):
        try:
            if isinstance(self.body, (bytes, bytearray)):
                h.wfile.write(memoryview(self.body)[start:end])
            else:
                h.wfile.flush()
                with open(self.body, "rb") as f:
                    h.connection.sendfile(f, start, end - start)
        except OSError:
            h.close_connection = True
