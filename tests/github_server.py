"""A local stand-in for the GitHub REST and GraphQL services (127.0.0.1 only).

The server runs in a child process, because `git_api` keeps the interpreter
lock for its whole request. Tests steer it through `GithubServer`: routes map
a request path (with its query) to a canned answer; paginated lists answer
`?page=N` with `Link` headers the way the service does; every request is
logged with its method, path, headers and body. The control calls go over
http.client, which ignores proxy variables.
"""

import http.client
import json
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Answer:
    def __init__(self, status=200, body=None, headers=None, raw=None):
        self.status = status
        self.body = body
        self.headers = dict(headers or {})
        self.raw = raw

    def to_dict(self):
        return {"status": self.status, "body": self.body, "headers": self.headers, "raw": self.raw}


# --- the child process -------------------------------------------------------

class _State:
    def __init__(self):
        self.routes = {}
        self.lists = {}
        self.log = []
        self.graphql = []
        self.delay = 0.0
        self.url = ""
        self.lock = threading.Lock()

    def answer(self, full_path):
        path, _, query = full_path.partition("?")
        for key in (full_path, path + "?*"):
            if key in self.routes:
                answers = self.routes[key]
                return answers.pop(0) if len(answers) > 1 else answers[0]
        if path in self.lists:
            pages = self.lists[path]
            params = dict(p.split("=", 1) for p in query.split("&") if "=" in p)
            page = int(params.get("page", "1"))
            if not 1 <= page <= len(pages):
                return {"status": 404, "body": {"message": "Not Found"}}
            links = []
            if page < len(pages):
                links.append('<%s%s?page=%d>; rel="next"' % (self.url, path, page + 1))
                links.append('<%s%s?per_page=30&page=%d>; rel="last"' % (self.url, path, len(pages)))
            return {"status": 200, "body": pages[page - 1], "headers": {"Link": ", ".join(links)} if links else {}}
        return {"status": 404, "body": {"message": "Not Found", "documentation_url": "https://docs.example/rest"}}


def _serve():
    state = _State()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def _send(self, answer):
            raw = answer.get("raw")
            data = raw.encode() if raw is not None else json.dumps(answer.get("body")).encode()
            try:
                self.send_response(answer.get("status", 200))
                for k, v in (answer.get("headers") or {}).items():
                    self.send_header(k, v)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError):
                pass

        def _body(self):
            return self.rfile.read(int(self.headers.get("Content-Length") or 0))

        def _control(self, body):
            cmd = self.path[len("/_control/"):]
            with state.lock:
                if cmd == "log":
                    return self._send({"body": state.log})
                arg = json.loads(body or b"null")
                if cmd == "route":
                    state.routes[arg["path"]] = arg["answers"]
                elif cmd == "list":
                    state.lists[arg["path"]] = arg["pages"]
                elif cmd == "graphql":
                    state.graphql = arg
                elif cmd == "delay":
                    state.delay = arg
                elif cmd == "reset":
                    state.routes.clear()
                    state.lists.clear()
                    state.log.clear()
                    state.graphql = []
                    state.delay = 0.0
            self._send({"body": True})

        def _record(self, body):
            with state.lock:
                state.log.append({"method": self.command, "path": self.path,
                                  "headers": {k.lower(): v for k, v in self.headers.items()},
                                  "body": body.decode("utf-8", "replace"), "time": time.monotonic()})
                return state.delay

        def do_GET(self):
            if self.path.startswith("/_control/"):
                return self._control(b"")
            delay = self._record(b"")
            if delay:
                time.sleep(delay)
            with state.lock:
                answer = state.answer(self.path)
            self._send(answer)

        def do_POST(self):
            body = self._body()
            if self.path.startswith("/_control/"):
                return self._control(body)
            self._record(body)
            with state.lock:
                if len(state.graphql) > 1:
                    answer = state.graphql.pop(0)
                else:
                    answer = state.graphql[0] if state.graphql else {"status": 404, "body": {"message": "no"}}
            self._send(answer)

    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    state.url = "http://127.0.0.1:%d" % httpd.server_address[1]
    print(httpd.server_address[1], flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), httpd.shutdown()), daemon=True).start()
    httpd.serve_forever()


# --- the test side -----------------------------------------------------------

class _Routes:
    def __init__(self, server):
        self._server = server

    def __setitem__(self, path, answer):
        """`path` with its query, or "path?*" for any query. A list of
        answers is served in turn, the last one repeated."""
        answers = answer if isinstance(answer, list) else [answer]
        self._server._call("route", {"path": path, "answers": [a.to_dict() for a in answers]})


class GithubServer:
    def __init__(self):
        self._proc = subprocess.Popen([sys.executable, __file__], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = int(self._proc.stdout.readline())
        self.url = "http://127.0.0.1:%d" % self.port
        self.routes = _Routes(self)

    def _call(self, cmd, arg=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            if arg is None and cmd == "log":
                conn.request("GET", "/_control/log")
            else:
                conn.request("POST", "/_control/" + cmd, body=json.dumps(arg))
            return json.loads(conn.getresponse().read())
        finally:
            conn.close()

    def add_list(self, path, pages):
        """`pages`: a list of item lists, page 1 first."""
        self._call("list", {"path": path, "pages": pages})

    @property
    def graphql(self):
        raise AttributeError("write-only")

    @graphql.setter
    def graphql(self, answers):
        """Answers to successive POSTs; the last one repeats."""
        self._call("graphql", [a.to_dict() for a in answers])

    def set_delay(self, seconds):
        self._call("delay", seconds)

    def reset(self):
        """Forget routes, lists, answers, delay and the log."""
        self._call("reset", True)

    @property
    def log(self):
        return self._call("log")

    def paths(self):
        return [r["path"] for r in self.log]

    def use(self, monkeypatch, token):
        """Fresh state, and the tools pointed at this server with `token`."""
        self.reset()
        monkeypatch.setenv("OMBRIX_GITHUB_API_URL", self.url)
        monkeypatch.delenv("OMBRIX_GITHUB_GRAPHQL_URL", raising=False)
        monkeypatch.setenv("GITHUB_TOKEN", token)
        monkeypatch.delenv("GH_TOKEN", raising=False)
        return self

    def close(self):
        self._proc.stdin.close()
        self._proc.terminate()
        self._proc.wait()


if __name__ == "__main__":
    _serve()
