"""The KnowledgeGraph object: construction, access rule, defaults, copies."""

import copy

import pytest

import ombrix


def test_new_graph_is_empty():
    g = ombrix.KnowledgeGraph()
    assert repr(g) == "KnowledgeGraph(0 nodes, 0 edges)"
    assert g.shape == (0, 0)
    assert g.get_default_timeout() is None
    assert g.get_default_max_rows() is None
    assert g.compact() == 0
    g.clear()
    assert g.shape == (0, 0)
    g.rebuild_caches()
    # Docstrings start with the text signature, which Python splits off.
    assert ombrix.KnowledgeGraph.__text_signature__ == "(*, storage=None, path=None)"
    assert g.set_default_timeout.__text_signature__ == "($self, timeout_ms=None)"


@pytest.mark.parametrize("kwargs,exc,message", [
    ({"storage": "memory"}, ombrix.ArgumentError,
     "Invalid argument: Unknown storage mode 'memory'. Expected 'mapped', 'disk', or None."),
    ({"storage": "Disk"}, ombrix.ArgumentError,
     "Invalid argument: Unknown storage mode 'Disk'. Expected 'mapped', 'disk', or None."),
    ({"storage": "disk"}, ValueError,
     "storage='disk' requires a path parameter, e.g. KnowledgeGraph(storage='disk', path='./my_graph')"),
    ({"storage": 3}, TypeError, "argument 'storage': 'int' object is not an instance of 'str'"),
    ({"path": b"x"}, TypeError, "argument 'path': 'bytes' object is not an instance of 'str'"),
    ({"colour": "red"}, TypeError, "KnowledgeGraph() got an unexpected keyword argument 'colour'"),
])
def test_constructor_errors(kwargs, exc, message):
    with pytest.raises(exc) as info:
        ombrix.KnowledgeGraph(**kwargs)
    assert str(info.value) == message


def test_constructor_forms(tmp_path):
    with pytest.raises(TypeError):
        ombrix.KnowledgeGraph("disk")
    # The mapped form ignores the path.
    assert ombrix.KnowledgeGraph(storage="mapped", path="/nonexistent/x").shape == (0, 0)
    assert ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g")).shape == (0, 0)
    assert (tmp_path / "g" / "seg_000" / "node_slots.bin").is_file()


def test_cannot_subclass():
    with pytest.raises(TypeError):
        class Sub(ombrix.KnowledgeGraph):
            pass


@pytest.mark.parametrize("getter,setter,name", [
    ("get_default_timeout", "set_default_timeout", "timeout_ms"),
    ("get_default_max_rows", "set_default_max_rows", "max_rows"),
    ("get_query_memory_limit", "set_query_memory_limit", "limit_bytes"),
])
def test_default_setters(getter, setter, name):
    g = ombrix.KnowledgeGraph()
    get, put = getattr(g, getter), getattr(g, setter)
    put(0)
    assert get() == 0
    put(250)
    assert get() == 250
    with pytest.raises(OverflowError):
        put(-5)
    with pytest.raises(OverflowError):
        put(2 ** 64)
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        put("10")
    assert get() == 250
    put(**{name: None})
    assert get() is None
    put(7)
    put()
    assert get() is None


@pytest.mark.parametrize("inner, message", [
    (lambda g: g.get_default_timeout(), "Already mutably borrowed"),  # a read
    (lambda g: g.set_default_max_rows(3), "Already borrowed"),        # a change
], ids=["shared", "exclusive"])
def test_claim_conflict_through_a_callback(inner, message):
    g = ombrix.KnowledgeGraph()

    class Sneaky:
        def __index__(self):
            inner(g)  # runs while the setter holds its exclusive claim
            return 5

    with pytest.raises(RuntimeError, match=f"^{message}$"):
        g.set_default_timeout(Sneaky())
    assert g.get_default_timeout() is None
    assert g.get_default_max_rows() is None


@pytest.mark.parametrize("make_copy", [
    lambda g: g.copy(), lambda g: copy.copy(g), lambda g: copy.deepcopy(g)])
def test_copies_are_independent_and_keep_defaults(make_copy):
    g = ombrix.KnowledgeGraph()
    g.set_default_timeout(1000)
    g.set_default_max_rows(10)
    c = make_copy(g)
    assert c is not g and type(c) is ombrix.KnowledgeGraph
    assert c.get_default_timeout() == 1000 and c.get_default_max_rows() == 10
    c.set_default_timeout(5)
    assert g.get_default_timeout() == 1000
