"""The code tree of a real PHP framework (../shared/corpus/code/Slim),
checked against the tree-sitter PHP grammar's own Python bindings, read
here with PHP's own naming rules: declarations named inside their
namespace, every extends/implements name resolved through the file's `use`
aliases and namespace, plus a short table of hand-checked entities and
edges.

Measured on the corpus at the time of writing: entity recall 1.000 at
precision 1.000 (classes, interfaces, functions and methods); every
inheritance clause of a declared class or interface has its edge."""

import re

import pytest

from test_code_tree_corpus import CHECKOUT, SUFFIX, built, entities, recall_and_precision, rows, ts_language

REPO = "Slim"
SKIP_DIRS = {"vendor", "node_modules"}
TYPE_KINDS = {"class_declaration": "Class", "trait_declaration": "Class", "interface_declaration": "Interface"}


def join(prefix, name):
    return f"{prefix}\\{name}" if prefix else name


class PhpOracle:
    """Declarations and inheritance clauses of every PHP file of the tree,
    named as PHP names them."""

    def __init__(self, root):
        tree_sitter, lang = ts_language("tree_sitter_php", "language_php")
        parser = tree_sitter.Parser(lang)
        self.entities = []  # (label, qualified name, file, line)
        self.relations = set()  # (source qualified, edge type, target qualified)
        self.modules = {}  # file -> namespace
        self.uses = []  # (file, fully qualified class name of a `use`)
        self.imported = []  # (file, fully qualified name of any `use`: classes, functions, constants)
        for p in sorted(root.rglob("*.php")):
            rel = p.relative_to(root)
            if any(part in SKIP_DIRS or part.startswith(".") for part in rel.parts):
                continue
            self.path = rel.as_posix()
            self.modules[self.path] = ""
            self._walk(parser.parse(p.read_bytes()).root_node, {"ns": "", "aliases": {}}, top=True)

    def _walk(self, node, scope, top=False):
        for c in node.named_children:
            if c.type == "namespace_definition":
                name = c.child_by_field_name("name")
                ns = name.text.decode() if name is not None else ""
                body = c.child_by_field_name("body")
                if body is None:
                    scope = {"ns": ns, "aliases": {}}
                    if top and not self.modules[self.path]:
                        self.modules[self.path] = ns
                else:
                    self._walk(body, {"ns": ns, "aliases": {}})
            elif c.type == "namespace_use_declaration":
                self._use(c, scope)
            elif c.type in TYPE_KINDS:
                self._type(c, scope)
            elif c.type == "function_definition":
                self._entity("Function", join(scope["ns"], c.child_by_field_name("name").text.decode()), c)

    def _use(self, node, scope):
        keywords = {k.type for k in node.children if not k.is_named}
        prefix = ""
        for c in node.named_children:
            if c.type in ("name", "namespace_name", "qualified_name"):
                prefix = c.text.decode()
            clauses = [c] if c.type == "namespace_use_clause" else \
                [g for g in c.named_children if g.type == "namespace_use_clause"] if c.type == "namespace_use_group" \
                else []
            for clause in clauses:
                target = clause.named_children[0].text.decode()
                full = join(prefix, target).lstrip("\\")
                self.imported.append((self.path, full))
                if keywords & {"function", "const"} or {k.type for k in clause.children} & {"function", "const"}:
                    continue
                alias = clause.child_by_field_name("alias")
                scope["aliases"][alias.text.decode() if alias is not None else full.rsplit("\\", 1)[-1]] = full
                self.uses.append((self.path, full))

    def _resolve(self, name, scope):
        if name.startswith("\\"):
            return name[1:]
        if name.startswith("namespace\\"):
            return join(scope["ns"], name[len("namespace\\"):])
        head, sep, rest = name.partition("\\")
        if head in scope["aliases"]:
            return scope["aliases"][head] + sep + rest
        return join(scope["ns"], name)

    def _type(self, node, scope):
        q = join(scope["ns"], node.child_by_field_name("name").text.decode())
        self._entity(TYPE_KINDS[node.type], q, node)
        for clause in node.named_children:
            if clause.type not in ("base_clause", "class_interface_clause"):
                continue
            edge = "EXTENDS" if clause.type == "base_clause" and node.type != "interface_declaration" \
                else "IMPLEMENTS"
            for n in clause.named_children:
                if n.type in ("name", "qualified_name", "relative_name"):
                    self.relations.add((q, edge, self._resolve(n.text.decode(), scope)))
        body = node.child_by_field_name("body")
        for m in body.named_children if body is not None else []:
            if m.type == "method_declaration":
                self._entity("Function", join(q, m.child_by_field_name("name").text.decode()), m)

    def _entity(self, label, q, node):
        self.entities.append((label, q, self.path, node.start_point[0] + 1))


_ORACLE = {}


def php_case(tmp_path_factory):
    g, root = built(tmp_path_factory, REPO)
    if REPO not in _ORACLE:
        _ORACLE[REPO] = PhpOracle(root)
    return g, _ORACLE[REPO]


def test_declarations_agree_with_the_grammar_bindings(tmp_path_factory):
    g, oracle = php_case(tmp_path_factory)
    got = [(e["label"], SUFFIX.sub("", e["q"]), e["f"], e["l"])
           for e in entities(g) if e["f"].endswith(".php")]
    recall, precision, missing, extra = recall_and_precision(got, oracle.entities)
    assert len(oracle.entities) > 300
    assert recall >= 0.99, missing
    assert precision == 1.0, extra
    assert len(got) == len(set(got))


def test_names_follow_the_namespaces_never_the_checkout(tmp_path_factory):
    g, oracle = php_case(tmp_path_factory)
    named = [r["q"] for r in rows(g, "MATCH (n) WHERE n.qualified_name IS NOT NULL RETURN n.qualified_name AS q")]
    assert named and not [q for q in named if CHECKOUT in q][:5]
    modules = {r["p"]: r["m"] for r in rows(g, "MATCH (f:File) WHERE f.language = 'php' "
                                               "RETURN f.path AS p, f.module AS m")}
    assert modules == oracle.modules


def test_every_inheritance_clause_has_its_edge(tmp_path_factory):
    """From the declaration it is written on, to the type its name resolves
    to: a declared type or an outside one (the PSR interfaces)."""
    g, oracle = php_case(tmp_path_factory)
    got = {(r["a"], r["t"], r["b"]) for r in rows(
        g, "MATCH (a)-[r:EXTENDS|IMPLEMENTS]->(b) WHERE a.file_path ENDS WITH '.php' "
           "RETURN a.qualified_name AS a, type(r) AS t, b.qualified_name AS b")}
    assert len(oracle.relations) > 50
    assert not sorted(oracle.relations - got)[:10]
    assert not sorted(got - oracle.relations)[:10]


def test_uses_import_exactly_the_namespaces_they_name(tmp_path_factory):
    """A `use` of a project class reaches that class's namespace; a `use`
    reaches a namespace of the tree only when it names it or a member of it,
    never a shorter namespace, and outside packages (Psr, FastRoute) reach
    nothing."""
    g, oracle = php_case(tmp_path_factory)
    declared = {q for label, q, _, _ in oracle.entities if label != "Function"}
    want = {(f, c.rpartition("\\")[0]) for f, c in oracle.uses if c in declared}
    got = {(r["f"], r["m"]) for r in rows(g, "MATCH (f:File)-[:IMPORTS]->(m:Module) WHERE f.path ENDS WITH '.php' "
                                             "RETURN f.path AS f, m.qualified_name AS m")}
    assert len(want) > 50
    assert not sorted(want - got)[:10]
    namespaces = set(oracle.modules.values())
    named = {(f, n if n in namespaces else n.rpartition("\\")[0]) for f, n in oracle.imported}
    assert not sorted(got - {(f, n) for f, n in named if n in namespaces})[:10]


HAND_CHECKED = {
    "entities": [("Class", "Slim\\App", "Slim/App.php"),
                 ("Function", "Slim\\App\\handle", "Slim/App.php"),
                 ("Interface", "Slim\\Interfaces\\RouteInterface", "Slim/Interfaces/RouteInterface.php"),
                 ("Function", "Slim\\Interfaces\\RouteInterface\\getPattern", "Slim/Interfaces/RouteInterface.php"),
                 ("Class", "Slim\\Exception\\HttpSpecializedException", "Slim/Exception/HttpSpecializedException.php")],
    "edges": [("Slim\\App", "EXTENDS", "Slim\\Routing\\RouteCollectorProxy"),
              ("Slim\\App", "IMPLEMENTS", "Psr\\Http\\Server\\RequestHandlerInterface"),
              ("Slim\\Interfaces\\AdvancedCallableResolverInterface", "IMPLEMENTS",
               "Slim\\Interfaces\\CallableResolverInterface"),
              ("Slim\\Exception\\HttpNotFoundException", "EXTENDS", "Slim\\Exception\\HttpSpecializedException"),
              ("Slim\\Exception\\HttpException", "EXTENDS", "RuntimeException"),
              ("Slim\\Factory\\Psr17\\SlimPsr17Factory", "EXTENDS", "Slim\\Factory\\Psr17\\Psr17Factory")],
    "methods": [("Slim\\Routing\\Route", "run"), ("Slim\\App", "handle")],
}


@pytest.mark.parametrize("kind", list(HAND_CHECKED))
def test_hand_checked_entities_and_edges(tmp_path_factory, kind):
    g, _ = built(tmp_path_factory, REPO)
    for case in HAND_CHECKED[kind]:
        if kind == "entities":
            label, q, f = case
            found = [r for r in rows(g, f"MATCH (n:{label}) RETURN n.qualified_name AS q, n.file_path AS f")
                     if r["q"] == q]
            assert found == [{"q": q, "f": f}], case
        elif kind == "edges":
            a, t, b = case
            assert [r for r in rows(g, f"MATCH (a)-[:{t}]->(b) RETURN a.qualified_name AS a, b.qualified_name AS b")
                    if (r["a"], r["b"]) == (a, b)], case
        else:
            owner, method = case
            assert [r for r in rows(g, "MATCH (o)-[:HAS_METHOD]->(f:Function) "
                                       "RETURN o.qualified_name AS o, f.qualified_name AS f")
                    if (r["o"], r["f"]) == (owner, join(owner, method))], case
