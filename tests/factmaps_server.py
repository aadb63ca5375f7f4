"""A FactMaps-like REST server on 127.0.0.1 for the offshore data-set tests.

Serves both FeatureServers (DataService/Data and Factmaps/FactMapsWGS84):
feature counts, GeoJSON pages by resultOffset/resultRecordCount and layer
descriptions. A layer can answer with a fixed status, a non-JSON body, the
same page whatever the offset, or a run of failures before it recovers.
Every request is logged with its arrival time, path and User-Agent, and the
peak number of requests in flight is kept.

The refresh keeps the interpreter lock for its whole run, so the server must
live in a process of its own: `RemoteFactMaps` starts it and drives it through
the "/_control/" paths (log, clear, layer, delay).
"""

import json
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DATA_BASE = "/api/rest/services/DataService/Data/FeatureServer"
FACTMAPS_BASE = "/api/rest/services/Factmaps/FactMapsWGS84/FeatureServer"


class Layer:
    def __init__(self, features=(), fields=(), status=None, body=None, ignore_offset=False, fail_first=(),
                 count=None, description_status=None, huge_body_mib=0):
        self.features = list(features)
        self.fields = list(fields)
        self.status = status  # every request answers with this status
        self.body = body  # raw body text of a 200 answer (e.g. not JSON)
        self.ignore_offset = ignore_offset
        # statuses of the first requests ("drop": close unanswered), then normal answers
        self.fail_first = list(fail_first)
        self.count = count  # count answer override (a dict), else len(features)
        self.description_status = description_status
        self.huge_body_mib = huge_body_mib  # a 200 answer of that many MiB of blanks, then "{}"


class FactMapsServer:
    def __init__(self, delay=0.0):
        self.layers = {}  # (base, layer id) -> Layer
        self.log = []  # (monotonic time, path with query, user agent)
        self.delay = delay
        self.in_flight = 0
        self.peak_in_flight = 0
        self._lock = threading.Lock()
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def reply(self, status, body):
                data = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])) or b"null")
                self.reply(200, json.dumps(server.control(self.path, body)))

            def do_GET(self):
                if self.path.startswith("/_control/"):
                    return self.reply(200, json.dumps(server.control(self.path, None)))
                with server._lock:
                    server.log.append((time.monotonic(), self.path, self.headers.get("User-Agent")))
                    server.in_flight += 1
                    server.peak_in_flight = max(server.peak_in_flight, server.in_flight)
                try:
                    if server.delay:
                        time.sleep(server.delay)
                    if server.stream_huge(self):
                        return
                    status, body = server.answer(self.path)
                finally:
                    with server._lock:
                        server.in_flight -= 1
                if status == "drop":  # a transport failure: the connection closes unanswered
                    self.close_connection = True
                    return
                try:
                    self.reply(status, body)
                except OSError:
                    pass  # the client gave up (a timeout under test)

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.root = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def clear_log(self):
        with self._lock:
            self.log.clear()
            self.peak_in_flight = 0

    def paths(self):
        return [p for _, p, _ in self.log]

    def stream_huge(self, handler):
        layer = next((l for l in self.layers.values() if l.huge_body_mib), None)
        if layer is None or "/query?" not in handler.path:
            return False
        chunk = b" " * (1 << 20)
        handler.send_response(200)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(chunk) * layer.huge_body_mib + 2))
        handler.end_headers()
        try:
            for _ in range(layer.huge_body_mib):
                handler.wfile.write(chunk)
            handler.wfile.write(b"{}")
        except OSError:
            pass  # the client stopped reading
        return True

    def control(self, path, body):
        what = path[len("/_control/"):]
        with self._lock:
            if what == "log":
                return {"log": self.log, "peak_in_flight": self.peak_in_flight}
            if what == "clear":
                self.log.clear()
                self.peak_in_flight = 0
            elif what == "delay":
                self.delay = body
            elif what == "layer":
                self.layers[tuple(body["key"])] = Layer(**body["layer"])
            elif what == "reset":
                self.layers = {}
                install(self, offshore_layers())
        return {}

    def answer(self, path):
        parsed = urllib.parse.urlsplit(path)
        for base in (DATA_BASE, FACTMAPS_BASE):
            if parsed.path.startswith(base + "/"):
                rest = parsed.path[len(base) + 1:]
                break
        else:
            return 404, json.dumps({"error": "no such service"})
        layer_id, _, tail = rest.partition("/")
        layer = self.layers.get((base, int(layer_id))) if layer_id.isdigit() else None
        if layer is None:
            return 404, json.dumps({"error": {"code": 404}})
        if layer.fail_first:
            return layer.fail_first.pop(0), "{}"
        if layer.status is not None:
            return layer.status, json.dumps({"error": {"code": layer.status}})
        if layer.body is not None:
            return 200, layer.body
        query = urllib.parse.parse_qs(parsed.query)
        if tail == "":
            if layer.description_status is not None:
                return layer.description_status, "{}"
            return 200, json.dumps({"name": layer_id, "fields": [{"name": f, "type": "x"} for f in layer.fields]})
        if query.get("returnCountOnly") == ["true"]:
            return 200, json.dumps(layer.count if layer.count is not None else {"count": len(layer.features)})
        offset = 0 if layer.ignore_offset else int(query["resultOffset"][0])
        size = int(query["resultRecordCount"][0])
        page = layer.features[offset:offset + size]
        return 200, json.dumps({"type": "FeatureCollection", "features": page})


# Layer ids of the catalog names the tests use.
LAYER_IDS = {
    "field": (DATA_BASE, 7100), "wellbore": (DATA_BASE, 5000), "licence": (DATA_BASE, 3000),
    "company": (DATA_BASE, 1200), "discovery": (DATA_BASE, 7000), "field_by_status": (FACTMAPS_BASE, 502),
    "petreg_licence": (DATA_BASE, 3400), "petreg_licence_message": (DATA_BASE, 3402),
    "petreg_licence_licensee": (DATA_BASE, 3401), "seismic_acquisition": (DATA_BASE, 4000),
    "seismic_acquisition_progress": (DATA_BASE, 4011), "strat_chrono": (DATA_BASE, 2200),
    "block": (DATA_BASE, 1001), "announced_history": (DATA_BASE, 3106), "facility": (DATA_BASE, 6000),
    "quadrant": (DATA_BASE, 1002), "pipeline": (DATA_BASE, 6100), "play": (DATA_BASE, 7800),
    "tuf": (DATA_BASE, 6200),
}

JAN_2010_MS = 1262304000000


def point(x, y):
    return {"type": "Point", "coordinates": [x, y]}


def feature(props, geometry="absent"):
    f = {"type": "Feature", "properties": props}
    if geometry != "absent":
        f["geometry"] = geometry
    return f


# Odd geometries and features of the discovery layer: (feature, expected wkt cell or None for no column value).
ODD_FEATURES = [
    (feature({"dscName": "tri"}, {"type": "Polygon", "coordinates": [[[1, 2], [3, 4], [5, 6], [1, 2]]]}),
     "POLYGON((1 2, 3 4, 5 6, 1 2))"),
    (feature({"dscName": "p3"}, {"type": "Point", "coordinates": [5, 60, 100]}), "POINT(5 60)"),
    (feature({"dscName": "mls"}, {"type": "MultiLineString", "coordinates": [[[1, 2], [3, 4]]]}), ""),
    (feature({"dscName": "ls1"}, {"type": "LineString", "coordinates": [[1, 2], ["x", 3]]}), ""),
    (feature({"dscName": "ring2"}, {"type": "Polygon", "coordinates": [[[1, 2], [3, 4]]]}), ""),
    (feature({"dscName": "mpt"}, {"type": "MultiPoint", "coordinates": [[1, 2], [3], "no", [0.5, -0.25]]}),
     "MULTIPOINT(1 2, 0.5 -0.25)"),
    (feature({"dscName": "mpoly"}, {"type": "MultiPolygon", "coordinates": [
        [[[0, 0], [1, 0], [1, 1], [0, 0]]], [[[9, 9]]], [[[2, 2], [3, 2], [3, 3], [2, 2]], [[2.1, 2.1], [2.2, 2.1], [2.2, 2.2]]]]}),
     "MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0)), ((2 2, 3 2, 3 3, 2 2), (2.1 2.1, 2.2 2.1, 2.2 2.2)))"),
    (feature({"dscName": "small"}, {"type": "LineString", "coordinates": [[1e-7, 10.0], [-0.0, 1e21]]}),
     "LINESTRING(0.0000001 10, -0 1000000000000000000000)"),
    (feature({"dscName": "nullgeom"}, None), None),
    (feature({"dscName": "nogeom"}), None),
    (feature({"dscName": "lower"}, {"type": "point", "coordinates": [1, 2]}), ""),
    (feature({"dscName": "empty"}, {"type": "Point", "coordinates": []}), ""),
    (feature({"dscName": "str"}, "POINT(1 2)"), ""),
    (7, None),  # not an object: an empty row
]


def offshore_layers():
    """The synthetic layers of the first refresh, by dataset name."""
    L = {}
    L["field"] = Layer([feature({"fldName": f"F{i}", "fldNpdidField": 100 + i,
                                 "fldDateUpdated": JAN_2010_MS + i * 86400000 if i % 7 else None},
                                point(5 + i / 1000, 60.25)) for i in range(2500)])
    L["wellbore"] = Layer([feature({"wlbName": f"W{i}", "wlbNpdidWellbore": 9000 + i,
                                    "fldNpdidField": 100 + (i * 7) % 2500 if i % 10 else None, "wlbEntryDate": JAN_2010_MS + i * 1000},
                                   {"type": "LineString", "coordinates": [[i, 60], [i + 0.5, 60.5]]})
                           for i in range(1200)])
    L["licence"] = Layer([], fields=["prlName", "prlNpdidLicence"])
    L["company"] = Layer([
        feature({"cmpName": "int", "cmpValue": 12, "cmpDateUpdated": JAN_2010_MS, "validTo": 100, "flag": True}),
        feature({"cmpName": "float", "cmpValue": 12.0, "cmpDateUpdated": JAN_2010_MS + 86400000 * 31,
                 "validTo": JAN_2010_MS, "flag": False}),
        feature({"cmpName": "big", "cmpValue": 1e16, "cmpDateUpdated": "2011-01-01", "note": 'he said "hi"'}),
        feature({"cmpName": "tiny", "cmpValue": 1.5e-6, "cmpDateUpdated": None, "note": "a,b"}),
        feature({"cmpName": "json", "cmpValue": {"b": [1, 2.5, 1e16], "a": None, "c": "x\"y"}, "note": "line\nfeed"}),
        feature({"cmpName": "neg", "cmpValue": -0.5, "cmpDateUpdated": -86400001, "note": "crlf\r\n"}),
    ])
    L["discovery"] = Layer([f for f, _ in ODD_FEATURES])
    L["field_by_status"] = Layer([feature({"fldName": f"S{i}", "status": "PRODUCING"}, point(i, i))
                                  for i in range(3)])
    L["petreg_licence"] = Layer([feature({"ptlPetregLicenceID": f"PL{i % 5}", "ptlName": f"L{i}"}) for i in range(6)])
    L["petreg_licence_message"] = Layer([feature({"ptlPetregLicenceID": k, "msg": m})
                                         for k, m in [("PL1", "a"), ("PL0", "b"), ("", "c"), ("PL9", "d")]])
    L["petreg_licence_licensee"] = Layer([feature({"ptlPetregLicenceID": "PL3", "cmp": "x"})])
    L["seismic_acquisition"] = Layer([feature({"seaName": f"S{i}", "seaNpdidSurvey": 500 + i}) for i in range(4)])
    L["seismic_acquisition_progress"] = Layer([feature({"seaSurveyName": n, "week": w})
                                               for w, n in enumerate(["S1", "S3", "S9", "S1"])])
    L["strat_chrono"] = Layer([feature({"strat_chrono_name": n, "NPDID_strat_chrono": i, "strat_chrono_parent_name": p})
                               for i, (n, p) in enumerate([("Cenozoic", None), ("Neogene", "Cenozoic"),
                                                           ("Miocene", "Neogene"), ("Odd", "Nowhere")])])
    L["block"] = Layer([feature({"blcName": f"{q}/{b}", "blcNpdidBlock": q * 100 + b},
                                {"type": "Polygon", "coordinates": [[[q, b], [q + 1, b], [q + 1, b + 1], [q, b]]]})
                        for q in range(1, 4) for b in range(1, 4)])
    L["announced_history"] = Layer([feature({"block": n, "round": r})
                                    for r, n in enumerate(["1/1", "2/3", "3/3", "9/9", "1/1"])])
    L["facility"] = Layer(status=404)
    L["quadrant"] = Layer([feature({"qdrName": str(q)}) for q in range(3)])
    return L


def install(server, layers):
    for name, layer in layers.items():
        server.layers[LAYER_IDS[name]] = layer


class RemoteFactMaps:
    """The server in a child process, seen from the test."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, __file__], stdout=subprocess.PIPE, text=True)
        self.root = self.proc.stdout.readline().strip()

    def _call(self, what, body=None):
        import urllib.request
        data = None if body is None and what == "log" else json.dumps(body).encode()
        with urllib.request.urlopen(self.root + "/_control/" + what, data=data, timeout=10) as r:
            return json.loads(r.read())

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)

    def clear_log(self):
        self._call("clear")

    def reset(self):
        self._call("reset")

    def set_delay(self, seconds):
        self._call("delay", seconds)

    def set_layer(self, name, **layer):
        self._call("layer", {"key": list(LAYER_IDS[name]), "layer": layer})

    @property
    def log(self):
        return [tuple(e) for e in self._call("log")["log"]]

    @property
    def peak_in_flight(self):
        return self._call("log")["peak_in_flight"]

    def paths(self):
        return [p for _, p, _ in self.log]


if __name__ == "__main__":
    srv = FactMapsServer()
    install(srv, offshore_layers())
    print(srv.root, flush=True)
    srv.httpd.serve_forever()
