"""What a Python call's receiver is, as the CALLS edges tell it: locals and
parameters shadow the module's names, a local made by a call is of what
that call makes, `super()` is the bases', a call on `self` that no class of
the hierarchy declares reaches nothing. Each case is one small package; the
edges of its function `pkg.use.f` (or the method named) are compared whole."""

import textwrap

import pytest

import ombrix

ct = ombrix._ombrix_code_tree

MODELS = """\
class Response:
    def read(self):
        pass

    def seek(self):
        pass

    def close(self):
        pass


class Other:
    def read(self):
        pass

    def open(self):
        pass


def close():
    pass


def helper():
    pass


def make() -> Response:
    return Response()


def make_any():
    return Response()
"""

# (case, body of pkg/use.py, caller, expected callees)
CASES = [
    ("a closure shadows the module function",
     "from .models import helper\ndef f():\n    def helper():\n        pass\n    helper()\n",
     "pkg.use.f", set()),
    ("a parameter called is a callback",
     "from .models import helper\ndef f(helper):\n    helper()\n", "pkg.use.f", set()),
    ("a local of an outside class",
     "import io\ndef f():\n    buf = io.BytesIO()\n    buf.read()\n", "pkg.use.f", set()),
    # `Response.seek` is the one `seek`: only the builtin `open`'s value
    # keeps the call from it, although a method named `open` exists.
    ("a local a builtin makes",
     "def f(p):\n    with open(p) as fh:\n        fh.seek()\n", "pkg.use.f", set()),
    ("a local a project class makes",
     "from .models import Response\ndef f():\n    r = Response()\n    r.read()\n",
     "pkg.use.f", {"pkg.models.Response.read"}),
    ("a class made through its module",
     "from . import models\ndef f():\n    r = models.Response()\n    r.read()\n",
     "pkg.use.f", {"pkg.models.Response.read"}),
    ("a local of a function's return annotation, awaited too",
     "from .models import make\nasync def f():\n    r = make()\n    r.close()\n    s = await make()\n    s.read()\n",
     "pkg.use.f", {"pkg.models.make", "pkg.models.Response.close", "pkg.models.Response.read"}),
    ("a function without a return annotation tells nothing",
     "from .models import make_any\ndef f():\n    r = make_any()\n    r.read()\n",
     "pkg.use.f", {"pkg.models.make_any"}),
    ("the binding before the call decides",
     "import io\nfrom .models import Response\ndef f():\n    r = Response()\n    r.read()\n"
     "    r = io.BytesIO()\n    r.close()\n",
     "pkg.use.f", {"pkg.models.Response.read"}),
    ("an annotated local",
     "from .models import Other\ndef f(x):\n    o: Other = x\n    o.read()\n", "pkg.use.f", {"pkg.models.Other.read"}),
    # Of an expression's type nothing is known: of the two `close`, neither.
    ("a method of an expression is no bare call of the module function",
     "from .models import close, Response\ndef f():\n    Response().close()\n", "pkg.use.f", set()),
    ("super() reaches the base, not the class or a module function",
     "from .models import Response, close\nclass R(Response):\n    def close(self):\n        super().close()\n",
     "pkg.use.R.close", {"pkg.models.Response.close"}),
    ("a base written through its module",
     "from . import models\nclass R(models.Response):\n    def g(self):\n        self.read()\n",
     "pkg.use.R.g", {"pkg.models.Response.read"}),
    ("self.m that no class of the hierarchy declares",
     "import io\nclass R(io.RawIOBase):\n    def g(self):\n        self.read()\n", "pkg.use.R.g", set()),
    # `Other.close(o)`: Other's hierarchy declares no close; Response's is
    # not Other's, however unique the name.
    ("a class as the receiver, without the method",
     "from .models import Other\ndef f(o):\n    Other.close(o)\n    Other.read(o)\n", "pkg.use.f",
     {"pkg.models.Other.read"}),
    ("attributes the class types: annotated, from a typed parameter, made by a call",
     "import io\nfrom .models import Other, Response\nclass R:\n    kept: Other\n"
     "    def __init__(self, r: Response):\n        self.r = r\n        self.buf = io.BytesIO()\n"
     "        self.o = Other()\n    def g(self):\n        self.kept.read()\n        self.r.close()\n"
     "        self.buf.close()\n        self.o.read()\n",
     "pkg.use.R.g", {"pkg.models.Other.read", "pkg.models.Response.close"}),
    ("a local declared global is the module's name",
     "from .models import helper\ndef f():\n    global helper\n    helper = helper\n    helper()\n",
     "pkg.use.f", {"pkg.models.helper"}),
]


@pytest.mark.parametrize("body,caller,want", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_python_receivers(tmp_path, body, caller, want):
    root = tmp_path / "proj"
    (root / "pkg").mkdir(parents=True)
    (root / "pkg" / "__init__.py").write_text("")
    (root / "pkg" / "models.py").write_text(MODELS)
    (root / "pkg" / "use.py").write_text(textwrap.dedent(body))
    g = ct.build(str(root))
    got = {r["b"] for r in g.cypher(
        "MATCH (a:Function)-[:CALLS]->(b:Function) WHERE a.qualified_name = $q RETURN b.qualified_name AS b",
        params={"q": caller}).to_list()}
    assert got == want
