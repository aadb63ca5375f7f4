"""Transactions: isolation, commit with the version check, rollback, the
context manager, and a model-based run of random write statements."""

import pandas as pd
import pytest
from hypothesis import settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

import ombrix

CONFLICT = "Invalid argument: Transaction conflict: graph was modified since begin(). Retry the transaction."
FINISHED = "Invalid argument: Transaction already committed or rolled back"


def names(g):
    return sorted(r["n"] for r in g.cypher("MATCH (p:P) RETURN p.name AS n").to_list())


def graph():
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1], "name": ["base"]}), "P", "id", node_title_field="name")
    return g


def test_two_writers_first_commit_wins():
    g = graph()
    t1, t2 = g.begin(), g.begin()
    t1.cypher("CREATE (:P {name: 'one'})")
    t2.cypher("CREATE (:P {name: 'two'})")
    assert names(g) == ["base"]  # nothing seen before commit
    assert t1.cypher("MATCH (p:P) RETURN count(*) AS c").to_list() == [{"c": 2}]
    t1.commit()
    with pytest.raises(ombrix.ArgumentError) as info:
        t2.commit()
    assert str(info.value) == CONFLICT
    assert names(g) == ["base", "one"]
    with pytest.raises(ombrix.ArgumentError) as info:
        t2.cypher("RETURN 1")
    assert str(info.value) == FINISHED


def test_owner_write_makes_a_writing_transaction_conflict_but_not_a_reading_one():
    g = graph()
    reader, writer = g.begin(), g.begin()
    reader.cypher("MATCH (p:P) RETURN p")
    writer.cypher("CREATE (:P {name: 'tx'})")
    g.cypher("CREATE (:P {name: 'owner'})")
    reader.commit()
    with pytest.raises(ombrix.ArgumentError, match="Transaction conflict"):
        writer.commit()
    assert names(g) == ["base", "owner"]


def test_rollback_and_a_raising_block_leave_nothing():
    g = graph()
    tx = g.begin()
    tx.cypher("CREATE (:P {name: 'gone'})")
    tx.rollback()
    assert names(g) == ["base"]
    with pytest.raises(RuntimeError, match="boom"):
        with g.begin() as tx:
            tx.cypher("MATCH (p:P) SET p.name = 'changed'")
            raise RuntimeError("boom")
    assert names(g) == ["base"]
    with g.begin() as tx:
        tx.cypher("MATCH (p:P) SET p.name = 'changed'")
    assert names(g) == ["changed"]
    assert g.last_mutation_stats is None  # statements of a transaction leave the owner's stats alone


def test_commit_installs_a_new_graph_and_old_views_keep_their_rows():
    g = graph()
    before = g.cypher("MATCH (p:P) RETURN p.name AS n")
    with g.begin() as tx:
        view = tx.cypher("CREATE (p:P {name: 'new'}) RETURN p.name AS n")
        assert view.stats["nodes_created"] == 1
    assert before.to_list() == [{"n": "base"}]
    assert names(g) == ["base", "new"]


def test_read_only_modes_refuse_mutating_statements():
    g = graph()
    tx = g.begin_read()
    assert tx.is_read_only is True
    with pytest.raises(ombrix.ArgumentError, match="Read-only transaction does not support mutations"):
        tx.cypher("MERGE (:P {name: 'x'})")
    assert tx.cypher("MATCH (p:P) RETURN count(*) AS c").to_list() == [{"c": 1}]
    tx.commit()
    tx.commit()  # a committed read-only transaction commits again silently
    assert tx.is_read_only is True  # the flag stays readable once finished
    # A read-write transaction honours the owner's read-only mode.
    g.read_only(True)
    tx = g.begin()
    assert tx.is_read_only is False  # the owner's mode does not make the transaction read-only
    with pytest.raises(ombrix.CypherExecutionError, match="read-only mode"):
        tx.cypher("CREATE (:P {name: 'x'})")
    tx.commit()
    g.read_only(False)
    assert names(g) == ["base"]


def test_finished_and_timed_out_transactions():
    g = graph()
    tx = g.begin_read()
    tx.rollback()
    with pytest.raises(ombrix.ArgumentError) as info:
        tx.commit()
    assert str(info.value) == FINISHED
    tx = g.begin(timeout_ms=0)
    with pytest.raises(ombrix.CypherTimeoutError):
        tx.cypher("RETURN 1")
    tx = g.begin()
    assert tx.cypher("RETURN 1 AS x", timeout_ms=0).to_list() == [{"x": 1}]
    tx.commit()
    with pytest.raises(ombrix.ArgumentError) as info:
        tx.commit()
    assert str(info.value) == FINISHED


KEYS = st.sampled_from(["a", "b", "c", "d", "e"])
VALUES = st.integers(-3, 3)


class TransactionModel(RuleBasedStateMachine):
    """Random write statements inside transactions, checked against a model:
    nodes by key with their value and id, and links between keys."""

    def __init__(self):
        super().__init__()
        self.g = ombrix.KnowledgeGraph()
        self.nodes = {}  # key -> {"v": value or None, "id": node id}
        self.links = set()
        self.tx = None

    # -- transactions --
    @precondition(lambda self: self.tx is None)
    @rule()
    def begin(self):
        self.tx = self.g.begin()
        self.tx_nodes = {k: dict(v) for k, v in self.nodes.items()}
        self.tx_links = set(self.links)

    @precondition(lambda self: self.tx is not None)
    @rule()
    def commit(self):
        self.tx.commit()
        self.nodes, self.links, self.tx = self.tx_nodes, self.tx_links, None
        self.check_owner()

    @precondition(lambda self: self.tx is not None)
    @rule()
    def rollback(self):
        self.tx.rollback()
        self.tx = None
        self.check_owner()

    # -- statements --
    @precondition(lambda self: self.tx is not None)
    @rule(k=KEYS, v=VALUES)
    def create(self, k, v):
        if k in self.tx_nodes:
            return
        got = self.tx.cypher("CREATE (n:M {k: $k, v: $v}) RETURN n.id AS id", params={"k": k, "v": v})
        assert got.stats["nodes_created"] == 1
        self.tx_nodes[k] = {"v": v, "id": got.to_list()[0]["id"]}

    @precondition(lambda self: self.tx is not None)
    @rule(k=KEYS, v=VALUES)
    def merge(self, k, v):
        got = self.tx.cypher("MERGE (n:M {k: $k}) ON CREATE SET n.v = $v ON MATCH SET n.v = $v + 10 "
                             "RETURN n.id AS id", params={"k": k, "v": v})
        if k in self.tx_nodes:
            assert got.stats["nodes_created"] == 0
            self.tx_nodes[k]["v"] = v + 10
        else:
            assert got.stats["nodes_created"] == 1
            self.tx_nodes[k] = {"v": v, "id": got.to_list()[0]["id"]}

    @precondition(lambda self: self.tx is not None)
    @rule(k=KEYS, v=VALUES)
    def set_value(self, k, v):
        got = self.tx.cypher("MATCH (n:M {k: $k}) SET n.v = $v", params={"k": k, "v": v})
        assert got.stats["properties_set"] == (1 if k in self.tx_nodes else 0)
        if k in self.tx_nodes:
            self.tx_nodes[k]["v"] = v

    @precondition(lambda self: self.tx is not None)
    @rule(k=KEYS)
    def remove_value(self, k):
        got = self.tx.cypher("MATCH (n:M {k: $k}) REMOVE n.v", params={"k": k})
        had = k in self.tx_nodes and self.tx_nodes[k]["v"] is not None
        assert got.stats["properties_removed"] == (1 if had else 0)
        if k in self.tx_nodes:
            self.tx_nodes[k]["v"] = None

    @precondition(lambda self: self.tx is not None)
    @rule(a=KEYS, b=KEYS)
    def link(self, a, b):
        q = "MATCH (a:M {k: $a}), (b:M {k: $b}) MERGE (a)-[:L]->(b)"
        got = self.tx.cypher(q, params={"a": a, "b": b})
        # A MATCH that finds nothing gives MERGE no row: nothing is written and
        # nothing raised (it used to raise "must be bound by prior MATCH").
        new = a in self.tx_nodes and b in self.tx_nodes and (a, b) not in self.tx_links
        assert got.stats["relationships_created"] == (1 if new else 0)
        if a in self.tx_nodes and b in self.tx_nodes:
            self.tx_links.add((a, b))

    @precondition(lambda self: self.tx is not None)
    @rule(k=KEYS)
    def delete(self, k):
        got = self.tx.cypher("MATCH (n:M {k: $k}) DETACH DELETE n", params={"k": k})
        touching = {link for link in self.tx_links if k in link}
        assert got.stats["nodes_deleted"] == (1 if k in self.tx_nodes else 0)
        assert got.stats["relationships_deleted"] == len(touching)
        self.tx_nodes.pop(k, None)
        self.tx_links -= touching

    # -- checks --
    def check_owner(self):
        rows = self.g.cypher("MATCH (n:M) RETURN n.k AS k, n.v AS v, n.id AS id").to_list()
        assert {r["k"]: {"v": r["v"], "id": r["id"]} for r in rows} == self.nodes
        assert len(rows) == len(self.nodes)
        for k, node in self.nodes.items():
            assert self.g.cypher("MATCH (n:M {id: $id}) RETURN n.k AS k",
                                 params={"id": node["id"]}).to_list() == [{"k": k}]
        links = self.g.cypher("MATCH (a:M)-[:L]->(b:M) RETURN a.k AS a, b.k AS b").to_list()
        assert sorted((r["a"], r["b"]) for r in links) == sorted(self.links)

    @invariant()
    def ids_stay_unique(self):
        ids = [n["id"] for n in (self.tx_nodes if self.tx is not None else self.nodes).values()]
        assert len(ids) == len(set(ids))


TransactionModel.TestCase.settings = settings(max_examples=60, stateful_step_count=30, deadline=None)
test_transaction_model = TransactionModel.TestCase
