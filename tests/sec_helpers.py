"""A local EDGAR stand-in for the SEC download tests (see sec_server.py)."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

import ombrix

sec = ombrix._sec_internal
UA = "Example Research research@example.com"


class Edgar:
    """Routes, the request log and the base URL of one server process."""

    def __init__(self, tmp: pathlib.Path):
        self.dir = tmp
        self.routes_file = tmp / "routes.json"
        self.log_file = tmp / "requests.jsonl"
        self._routes = {}
        self._write()
        self.log_file.write_text("")
        self.proc = subprocess.Popen(
            [sys.executable, str(pathlib.Path(__file__).with_name("sec_server.py")),
             str(self.routes_file), str(self.log_file)],
            stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        self.url = f"http://127.0.0.1:{self.port}/"

    def _write(self):
        tmp = self.routes_file.with_suffix(".new")
        tmp.write_text(json.dumps(self._routes))
        os.replace(tmp, self.routes_file)

    def route(self, path, *answers):
        """Answers for a path: dicts, or a str for a 200 with that body."""
        self._routes[path] = [{"status": 200, "body": a} if isinstance(a, str) else a for a in answers]
        self._write()

    def requests(self):
        return [json.loads(line) for line in self.log_file.read_text().splitlines()]

    def paths(self):
        return [r["path"] for r in self.requests()]

    def clear_log(self):
        self.log_file.write_text("")

    def close(self):
        self.proc.kill()
        self.proc.wait()


@pytest.fixture
def edgar(tmp_path_factory, monkeypatch):
    server = Edgar(tmp_path_factory.mktemp("edgar"))
    monkeypatch.setenv("OMBRIX_SEC_ARCHIVE_URL", server.url)
    monkeypatch.setenv("OMBRIX_SEC_API_URL", server.url)
    yield server
    server.close()


def filing_path(cik, accession):
    return f"/Archives/edgar/data/{cik}/{accession.replace('-', '')}/"


def index_json(*entries):
    """A filing index listing (name, type) pairs."""
    return json.dumps({"directory": {"item": [{"name": n, "type": t} for n, t in entries]}})


def files_under(root: pathlib.Path):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())
