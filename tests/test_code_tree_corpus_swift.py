"""The code tree of a real Swift package (../shared/corpus/code/
swift-argument-parser), checked against the Swift grammar's own Python
bindings for its declarations and inheritance clauses, against the
package's Package.swift (read here with a pattern of its own) for the
module of every file, and against a table of hand-checked entities and
edges.

Measured on the corpus at the time of writing: entity recall 1.000 at
precision 1.000; every inheritance clause of a declared type or of an
extension gives its EXTENDS or IMPLEMENTS edge; no name carries the
checkout folder, a `Sources`/`Tests` folder or a file stem."""

import pathlib
import re

import pytest

from test_code_tree_corpus import CHECKOUT, SUFFIX, built, recall_and_precision, rows, ts_language

REPO = "swift-argument-parser"

# The standard types an enum's raw values have: `enum Kind: String` names
# its raw type, not a protocol it conforms to.
RAW_TYPES = {"String", "Character", "Int", "Int8", "Int16", "Int32", "Int64", "UInt", "UInt8", "UInt16", "UInt32",
             "UInt64", "Float", "Double"}
TYPE_LABEL = {"struct": "Struct", "enum": "Enum", "class": "Class", "actor": "Class"}


def package_targets(root):
    """target name -> folder, from Package.swift read as text: each
    `.target(`-like call up to the next one, its `name:` and `path:`; the
    plugin products (which list `targets:`) left out."""
    text = re.sub(r"//[^\n]*", "", (root / "Package.swift").read_text())
    calls = list(re.finditer(r"\.(target|executableTarget|testTarget|plugin|macro)\(", text))
    out = {}
    for m, nxt in zip(calls, calls[1:] + [None]):
        chunk = text[m.end():nxt.start() if nxt else len(text)]
        name = re.search(r'name:\s*"([^"]+)"', chunk)
        if not name or "targets:" in chunk:
            continue
        path = re.search(r'path:\s*"([^"]+)"', chunk)
        default = {"testTarget": "Tests", "plugin": "Plugins"}.get(m.group(1), "Sources")
        out[name.group(1)] = path.group(1) if path else f"{default}/{name.group(1)}"
    return out


def module_of(targets, rel):
    """The module SwiftPM names the file's target by (a name that is no
    identifier imported with '_' for each other character), None outside
    every target."""
    best = max((d for d in targets.values() if rel.startswith(d + "/")), key=len, default=None)
    if best is None:
        return None
    name = next(n for n, d in targets.items() if d == best)
    return re.sub(r"[^A-Za-z0-9_]", "_", name)


def type_name(node):
    """`Base<T>` -> Base, `A.B` -> A.B, as the grammar's user_type reads."""
    if node.type != "user_type":
        return node.text.decode()
    return ".".join(c.text.decode() for c in node.named_children if c.type == "type_identifier")


class SwiftOracle:
    """Declarations and clauses of every .swift file, read with the
    grammar's bindings: types, protocols, functions, initialisers and
    protocol requirements at the top level and in type bodies (not inside
    function bodies), each with its qualified name."""

    def __init__(self, root):
        tree_sitter, lang = ts_language("tree_sitter_swift")
        parser = tree_sitter.Parser(lang)
        self.targets = package_targets(root)
        self.module = {}
        self.entities = []  # (label, name, file, line, qualified name or None for extension members)
        self.clauses = []  # (file, line of the declaration, owner as written or None, kind, target)
        self.extension_members = []  # (extended type as written, member name, file, line)
        for p in sorted(root.rglob("*.swift")):
            rel = p.relative_to(root).as_posix()
            self.module[rel] = module_of(self.targets, rel)
            tree = parser.parse(p.read_bytes())
            self._walk(tree.root_node, rel, self.module[rel], None)

    def _walk(self, body, rel, scope, extended, in_extension=False):
        """`scope`: the qualified name of the enclosing type, None where it
        depends on what an extension extends; `extended`: the extended type
        as written, for an extension's own members."""
        for n in body.named_children:
            line = n.start_point[0] + 1
            if n.type in ("function_declaration", "protocol_function_declaration", "init_declaration"):
                name = "init" if n.type == "init_declaration" else n.child_by_field_name("name").text.decode()
                if extended is not None:
                    self.extension_members.append((extended, name, rel, line))
                q = None if in_extension else (f"{scope}.{name}" if body.type != "source_file" else name)
                self.entities.append(("Function", name, rel, line, q))
            elif n.type in ("class_declaration", "protocol_declaration"):
                kind = n.child_by_field_name("declaration_kind")
                kind = kind.type if kind is not None else "class"
                name_node = n.child_by_field_name("name")
                inner = n.child_by_field_name("body")
                bases = [type_name(c.child_by_field_name("inherits_from")) for c in n.named_children
                         if c.type == "inheritance_specifier"]
                if kind == "enum" and bases and bases[0] in RAW_TYPES:
                    bases = bases[1:]
                if kind == "extension":
                    written = type_name(name_node)
                    self.clauses += [(rel, line, written, kind, b) for b in bases]
                    if inner is not None:
                        self._walk(inner, rel, None, written, True)
                    continue
                name = name_node.text.decode()
                label = "Protocol" if n.type == "protocol_declaration" else TYPE_LABEL[kind]
                q = None if in_extension else ".".join(x for x in (scope, name) if x)
                self.entities.append((label, name, rel, line, q))
                self.clauses += [(rel, line, None, kind, b) for b in bases]
                if inner is not None:
                    self._walk(inner, rel, q, None, in_extension)


_ORACLE = {}


def case(tmp_path_factory):
    g, root = built(tmp_path_factory, REPO)
    if REPO not in _ORACLE:
        _ORACLE[REPO] = SwiftOracle(root)
    return g, _ORACLE[REPO]


LABELS = ("Function", "Class", "Struct", "Enum", "Protocol")


def swift_entities(g):
    out = []
    for label in LABELS:
        out += [dict(r, label=label) for r in rows(
            g, f"MATCH (n:{label}) WHERE n.file_path ENDS WITH '.swift' RETURN n.qualified_name AS q, "
               f"n.name AS n, n.file_path AS f, n.line_number AS l")]
    return out


def test_declarations_agree_with_the_grammar_bindings(tmp_path_factory):
    g, oracle = case(tmp_path_factory)
    got = [(e["label"], e["n"], e["f"], e["l"]) for e in swift_entities(g)]
    want = [e[:4] for e in oracle.entities]
    recall, precision, missing, extra = recall_and_precision(got, want)
    assert len(want) > 1500
    assert recall >= 0.99, missing
    assert precision == 1.0, extra
    assert len(got) == len(set(got))
    # An extension is no type of its own, an enum no class, an init a method.
    assert sum(1 for e in want if e[1] == "init") > 100
    assert sum(1 for e in want if e[0] == "Enum") > 100


def test_names_follow_the_targets_of_package_swift(tmp_path_factory):
    """A file's module is its target's; a type is `<module>.<outer types>.
    <name>`, a member `<type>.<name>`, a top-level function its bare name;
    a member of an extension hangs on the extended type."""
    g, oracle = case(tmp_path_factory)
    modules = {r["p"]: r["m"] for r in rows(g, "MATCH (f:File) WHERE f.path ENDS WITH '.swift' "
                                               "RETURN f.path AS p, f.module AS m")}
    in_targets = {f: m for f, m in oracle.module.items() if m is not None}
    assert len(in_targets) > 150
    assert {f: modules.get(f) for f in in_targets} == in_targets
    # Same-name declarations (a private `Foo` in many files of one target)
    # are told apart by "#n" after their own segment.
    by_place = {(e["label"], e["f"], e["l"]): re.sub(r"#\d+", "", e["q"]) for e in swift_entities(g)}
    want = {(label, f, line): q for label, _, f, line, q in oracle.entities if q and oracle.module[f]}
    wrong = {k: (by_place.get(k), q) for k, q in want.items() if by_place.get(k) != q}
    assert len(want) > 800
    assert not sorted(wrong.items())[:10]


def test_names_carry_neither_the_checkout_nor_a_folder(tmp_path_factory):
    g, oracle = case(tmp_path_factory)
    named = [r["q"] for r in rows(g, "MATCH (n) WHERE n.qualified_name IS NOT NULL RETURN n.qualified_name AS q")]
    assert named
    declared = {e[1] for e in oracle.entities}
    # Layout folders, but for one the tests declare as a type (`class Tests`).
    folders = {"Sources", "Tests", "Plugins", "Examples", "Tools"} - declared
    stems = {pathlib.PurePosixPath(f).stem for f in oracle.module} - declared
    assert len(folders) == 4 and len(stems) > 20
    assert not [q for q in named if CHECKOUT in q][:5]
    assert not [q for q in named if set(q.split(".")) & folders][:5]
    assert not [q for q in named if q.split(".")[0] in stems][:5]


def test_extension_members_hang_on_the_extended_type(tmp_path_factory):
    """A member of `extension T` has a HAS_METHOD edge from T: the declared
    type where the project declares one of that name, else an outside
    placeholder (no file); no extension is a Class of its own."""
    g, oracle = case(tmp_path_factory)
    declared = {}
    for label, name, f, line, q in oracle.entities:
        if label != "Function":
            declared.setdefault(name, set()).add(label)
    owners = {}
    for r in rows(g, "MATCH (o)-[:HAS_METHOD]->(m:Function) WHERE m.file_path ENDS WITH '.swift' "
                     "RETURN o.qualified_name AS o, o.file_path AS of, m.file_path AS f, m.line_number AS l"):
        owners.setdefault((r["f"], r["l"]), []).append((r["o"], r["of"]))
    assert len(oracle.extension_members) > 300
    wrong = []
    for written, name, f, line in oracle.extension_members:
        simple = written.split(".")[-1]
        got = owners.get((f, line), [])
        ok = [o for o, of in got if o == simple or o.endswith("." + simple)]
        if len(ok) != 1 or (simple in declared) != (next(of for o, of in got if o in ok) is not None):
            wrong.append((written, name, f, line, got))
    assert not wrong[:10]


def test_every_inheritance_clause_gives_a_relation(tmp_path_factory):
    """Every name in the inheritance clause of a type, protocol or extension
    gives an EXTENDS or IMPLEMENTS edge from that declaration (an
    extension's from the extended type) to a node of that name."""
    g, oracle = case(tmp_path_factory)
    edges = rows(g, "MATCH (a)-[r:EXTENDS|IMPLEMENTS]->(b) RETURN a.qualified_name AS a, a.file_path AS af, "
                    "a.line_number AS al, b.qualified_name AS b, type(r) AS t")
    from_place, from_name = {}, {}
    for e in edges:
        target = SUFFIX.sub("", e["b"]).split(".")[-1]
        from_place.setdefault((e["af"], e["al"]), set()).add(target)
        from_name.setdefault(SUFFIX.sub("", e["a"]).split(".")[-1], set()).add(target)
    assert len(oracle.clauses) > 800
    missing = []
    for f, line, written, kind, base in oracle.clauses:
        have = from_place.get((f, line), set()) if written is None else from_name.get(written.split(".")[-1], set())
        if base.split(".")[-1] not in have:
            missing.append((f, line, written, base))
    assert not missing[:10]
    # Declared protocols are implemented, declared classes extended.
    kinds = {(SUFFIX.sub("", e["a"]), SUFFIX.sub("", e["b"])): e["t"] for e in edges}
    assert kinds[("ArgumentParser.ParsableCommand", "ArgumentParser.ParsableArguments")] == "IMPLEMENTS"
    assert kinds[("ArgumentParserEndToEndTests.Vig", "ArgumentParserEndToEndTests.Toks")] == "EXTENDS"


HAND_CHECKED = {
    "entities": [
        ("Protocol", "ArgumentParser.ParsableCommand", "Sources/ArgumentParser/Parsable Types/ParsableCommand.swift"),
        ("Struct", "ArgumentParser.CommandConfiguration",
         "Sources/ArgumentParser/Parsable Types/CommandConfiguration.swift"),
        ("Class", "ArgumentParser.ArgumentDecoder", "Sources/ArgumentParser/Parsing/ArgumentDecoder.swift"),
        ("Enum", "ArgumentParser.SplitArguments.Element.Value", "Sources/ArgumentParser/Parsing/SplitArguments.swift"),
        # Targets whose names are no identifiers, and a `path:` outside Sources.
        ("Struct", "generate_manual.GenerateManual", "Tools/generate-manual/GenerateManual.swift"),
        ("Struct", "default_as_flag.DefaultAsFlag", "Examples/default-as-flag/DefaultAsFlag.swift"),
        ("Function", "ArgumentParser.CommandConfiguration.init",
         "Sources/ArgumentParser/Parsable Types/CommandConfiguration.swift"),
    ],
    "edges": [
        ("ArgumentParser.AsyncParsableCommand", "IMPLEMENTS", "ArgumentParser.ParsableCommand"),
        ("ArgumentParser.CommandConfiguration", "IMPLEMENTS", "Sendable"),
        # `final class ArgumentDecoder: Decoder`: an outside protocol, which
        # the project's structs conform to elsewhere.
        ("ArgumentParser.ArgumentDecoder", "IMPLEMENTS", "Decoder"),
        ("ArgumentParserUnitTests.HelpGenerationTests", "EXTENDS", "XCTestCase"),
        # `extension ArgumentParser.SplitArguments.InputIndex: Swift.ExpressibleByIntegerLiteral`
        # in a test target.
        ("ArgumentParser.SplitArguments.InputIndex", "IMPLEMENTS", "ExpressibleByIntegerLiteral"),
        ("ArgumentParser.SplitArguments.Element", "IMPLEMENTS", "CustomDebugStringConvertible"),
        # A protocol's requirement, its extension's default and an outside
        # type's extension.
        ("ArgumentParser.ParsableCommand", "HAS_METHOD", "ArgumentParser.ParsableCommand.run"),
        ("ArgumentParser.ParsableCommand", "HAS_METHOD", "ArgumentParser.ParsableCommand.run#2"),
        ("ArgumentParser.ParsableCommand", "HAS_METHOD", "ArgumentParser.ParsableCommand.main"),
        ("URL", "HAS_METHOD", "URL.init"),
    ],
    "imports": [("Tests/ArgumentParserUnitTests/HelpGenerationTests.swift", "ArgumentParser")],
}


def test_hand_checked_entities_and_edges(tmp_path_factory):
    g, _ = case(tmp_path_factory)
    for label, q, f in HAND_CHECKED["entities"]:
        assert rows(g, f"MATCH (n:{label} {{qualified_name: '{q}'}}) RETURN n.file_path AS f") == [{"f": f}], q
    for a, rel, b in HAND_CHECKED["edges"]:
        assert rows(g, f"MATCH (a {{qualified_name: '{a}'}})-[:{rel}]->(b {{qualified_name: '{b}'}}) "
                       f"RETURN count(*) AS c") == [{"c": 1}], (a, rel, b)
    imports = {(r["f"], r["m"]) for r in rows(g, "MATCH (f:File)-[:IMPORTS]->(m:Module) "
                                                 "RETURN f.path AS f, m.qualified_name AS m")}
    assert set(HAND_CHECKED["imports"]) <= imports
    # An extension of a project type adds no second node for it.
    assert not rows(g, "MATCH (n) WHERE n.qualified_name STARTS WITH 'ArgumentParser.SplitArguments#' "
                       "RETURN n.qualified_name AS q")


def test_declared_types_keep_their_qualified_names(tmp_path_factory):
    """No placeholder of an outside type (`extension Foundation.URL`, a
    conformance to `Sendable`) takes the qualified name of a declared type,
    and no declared type has a second node under another label."""
    g, _ = case(tmp_path_factory)
    labels, declared = {}, set()
    for label in LABELS[1:]:
        for r in rows(g, f"MATCH (n:{label}) RETURN n.qualified_name AS q, n.file_path AS f"):
            labels.setdefault(r["q"], set()).add(label)
            if r["f"] is not None:
                declared.add(r["q"])
    assert len(declared) > 700
    assert not {q: sorted(labels[q]) for q in declared if len(labels[q]) > 1}
