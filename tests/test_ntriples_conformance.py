"""load_ntriples on N-Triples as other producers write it: the W3C N-Triples
test suites (RDF 1.1 and 1.2) and a table of the lines that must load, and
must never load, whatever their layout.

The suites' subjects are no Wikidata items, so every valid IRI of a test file
is first renamed into the entity namespace (the predicate position into the
direct-property namespace), one number per distinct IRI; literals (with
their tags and datatypes), blank nodes, whitespace, comments and bad IRIs
stay byte for byte. rdflib's parse of the renamed file is the oracle.
"""

import gzip
import re
from pathlib import Path

import pytest
import rdflib
from rdflib.namespace import RDF

import ombrix
from ntriples_dump import ENT, WDT, assert_matches, oracle, snapshot

ROOT = Path(__file__).resolve().parent.parent
SUITES = ROOT / ".." / "shared" / "corpus" / "rdf-tests"
MANIFESTS = ["rdf11-n-triples/manifest.ttl", "rdf12-n-triples/syntax/manifest.ttl",
             "rdf12-n-triples/c14n/manifest.ttl"]
MF = rdflib.Namespace("http://www.w3.org/2001/sw/DataAccess/tests/test-manifest#")
RDFT = rdflib.Namespace("http://www.w3.org/ns/rdftest#")


def suite_tests(kind):
    """(id, action path, result path or None) of every test of `kind`."""
    if not SUITES.is_dir():
        return [pytest.param(None, None, None, marks=pytest.mark.skip(
            reason=f"the W3C N-Triples suites are not at {SUITES}"))]
    out = []
    for rel in MANIFESTS:
        path = SUITES / rel
        g = rdflib.Graph()
        g.parse(path, format="turtle")
        for test in g.subjects(RDF.type, RDFT[kind]):
            action = Path(str(g.value(test, MF.action)).removeprefix("file://"))
            result = g.value(test, MF.result)
            result = Path(str(result).removeprefix("file://")) if result is not None else None
            out.append(pytest.param(action.name, action, result, id=f"{rel.split('/')[0]}/{action.stem}"))
    return sorted(out, key=lambda p: p.id)


# ---- renaming --------------------------------------------------------------

IRI = re.compile(r'<((?:[^\x00-\x20<>"{}|^`\\]|\\u[0-9A-Fa-f]{4}|\\U[0-9A-Fa-f]{8})*)>')
LITERAL = re.compile(r'"(?:[^"\\\n\r]|\\.)*"(?:[ \t]*(?:@[A-Za-z0-9-]+|\^\^[ \t]*<[^>\n]*>))?')
BNODE = re.compile(r"_:[^\s<>\"()]*")
SCHEME = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*:")


def unescape(iri):
    return re.sub(r"\\u([0-9A-Fa-f]{4})|\\U([0-9A-Fa-f]{8})", lambda m: chr(int(m.group(1) or m.group(2), 16)), iri)


def rename_line(line, names):
    """(the line with each valid absolute IRI renamed, the same triple with
    single spaces between its terms and no comment). `names` maps an IRI
    (escapes decoded) to its number and is shared by the files of a test."""
    out, canon, i = [], [], 0
    terms = [0]  # terms seen at each triple-term nesting level

    def term(written, canonical=None):
        out.append(written)
        canon.append(written if canonical is None else canonical)
        terms[-1] += 1

    while i < len(line):
        if line.startswith("<<(", i):
            out.append("<<(")
            canon.append("<<(")
            terms.append(0)
            i += 3
            continue
        if line.startswith(")>>", i) and len(terms) > 1:
            out.append(")>>")
            canon.append(")>>")
            terms.pop()
            terms[-1] += 1
            i += 3
            continue
        c = line[i]
        if c == "#":
            out.append(line[i:])
            break
        m = None
        if c == '"':
            m = LITERAL.match(line, i)
            if m:
                # No space between a literal and its tag or datatype.
                q = m.group(0).rindex('"') + 1
                suffix = re.sub(r"[ \t]", "", m.group(0)[q:])
                term(m.group(0), m.group(0)[:q] + suffix)
                i = m.end()
                continue
        elif c == "_":
            m = BNODE.match(line, i)
            if m:
                label = m.group(0).rstrip(".")  # a label never ends in a dot
                term(label)
                i += len(label)
                continue
        elif c == "<":
            m = IRI.match(line, i)
            if m and SCHEME.match(unescape(m.group(1))):
                n = names.setdefault(unescape(m.group(1)), len(names) + 1)
                term(f"<{WDT}P{n}>" if terms[-1] == 1 else f"<{ENT}Q{n}>")
                i = m.end()
                continue
            m = re.compile(r"<[^>\n]*>?").match(line, i)  # a bad IRI, kept as written
            if m:
                term(m.group(0))
                i = m.end()
                continue
        out.append(c)
        if c not in " \t\r":
            canon.append(c)
        i += 1
    return "".join(out), " ".join(canon)


def renamed(path, names, tmp_path):
    """The renamed file's path, and its text with one canonical triple a
    line (what the oracle reads)."""
    # Lines end at LF only; CR, FF and VT inside a line stay where they are.
    text = path.read_bytes().decode("utf-8", errors="surrogateescape")
    pairs = [rename_line(line, names) for line in text.split("\n")]
    out = tmp_path / path.name
    out.write_bytes("\n".join(p[0] for p in pairs).encode("utf-8", errors="surrogateescape"))
    return out, "\n".join(p[1] for p in pairs)


def for_rdflib(text):
    """The RDF 1.2 forms rdflib does not read, as what the loader keeps of
    them: a triple term object stores nothing (like a blank node) and a base
    direction is not kept (the language tag is)."""
    inner = re.compile(r"<<\((?:(?!<<\(|\)>>).)*\)>>")
    n = 0
    while True:
        text, k = inner.subn(lambda m: f"_:tripleterm{n}x{m.start()}", text)
        n += 1
        if not k:
            break
    return re.sub(r'("(?:[^"\\]|\\.)*"@[A-Za-z0-9-]+?)--(?:ltr|rtl)', r"\1", text)


def load(path):
    g = ombrix.KnowledgeGraph()
    return g, g.load_ntriples(str(path))


# ---- the suites ------------------------------------------------------------

@pytest.mark.parametrize("name,action,result", suite_tests("TestNTriplesPositiveSyntax"))
def test_positive_syntax_loads_what_rdflib_reads(name, action, result, tmp_path):
    path, text = renamed(action, {}, tmp_path)
    g, r = load(path)
    assert r["lines_skipped"] == 0
    assert_matches(g, r, oracle(for_rdflib(text)))


@pytest.mark.parametrize("name,action,result", suite_tests("TestNTriplesNegativeSyntax"))
def test_negative_syntax_stores_nothing_and_counts_its_lines(name, action, result, tmp_path):
    path, text = renamed(action, {}, tmp_path)
    bad = [ln for ln in text.split("\n") if ln]
    assert bad, "a negative test without a line to refuse"
    g, r = load(path)
    assert (r["lines_skipped"], r["entities"], r["edges"]) == (len(bad), 0, 0)
    assert snapshot(g) == ({}, [])


@pytest.mark.parametrize("name,action,result", suite_tests("TestNTriplesPositiveC14N"))
def test_canonical_form_loads_the_same_values(name, action, result, tmp_path):
    names = {}
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    a_path, a_text = renamed(action, names, tmp_path / "a")
    b_path, _ = renamed(result, names, tmp_path / "b")
    ga, ra = load(a_path)
    gb, rb = load(b_path)
    assert (ra["lines_skipped"], rb["lines_skipped"]) == (0, 0)
    assert snapshot(ga) == snapshot(gb)
    assert_matches(ga, ra, oracle(for_rdflib(a_text)))


# ---- named cases -----------------------------------------------------------

S, P = f"<{ENT}Q1>", f"<{WDT}P1>"


@pytest.mark.parametrize("line", [
    rf'{S} {P} "\uWXYZ" .',                   # \u without four hex digits
    rf'{S} {P} "\U0000WXYZ" .',
    rf'{S} {P} "\u00e" .',
    rf'{S} {P} "\uD800x" .',                  # a lone surrogate
    rf'{S} {P} "\U00110000" .',               # beyond Unicode
    rf'{S} {P} "\u+0e9" .',
    rf'{S} {P} "a\zb" .',                     # no such escape
    rf'{S} {P} "abc\" .',
    f"{S} {P} \"abc' .",                       # unterminated
    f'{S} {P} "unclosed',
    f'{S} {P} """abc""" .',
    f"{S} {P} '''abc''' .",
    f'{S} {P} "string"@1 .',                  # bad language tag
    f'{S} {P} "bare"@ .',
    f'{S} {P} "x"@cantbethislong .',
    f'{S} {P} "x"@en--LTR .',
    f'{S} {P} "x"^^<http://www.w3.org/1999/02/22-rdf-syntax-ns#langString> .',
    f'{S} {P} "x" trailing .',
    f'{S} {P} "2.5"^^<http://www.w3.org/2001/XMLSchema#double>> .',
    f'{S} {P} "x"^^<dt> .',                   # relative datatype
    f"{S} {P} <{ENT}Q2>, <{ENT}Q3> .",          # lists
    f"{S} {P} <{ENT}Q2>; {P} <{ENT}Q3> .",
    f"{S} {P} <{ENT}Q 2> .",                   # bad IRIs
    f"{S} {P} <o> .",
    f"{S} <p> <{ENT}Q2> .",
    f"{S} {P} <{ENT}Q2> . junk",              # after the dot
    f"{S} {P} <{ENT}Q2>",
    f"{S} {P} 1 .",
    f"{S} {P} _::a .",                         # bad blank nodes
    f"{S} {P} << {S} {P} <{ENT}Q2> >> .",
    f"{S} {P} <{ENT}Q2> .\f",                  # FF is no white space
    "<http://www.wikidata.org/entity/Q1> <http://www.wikidata.org/prop/direct/P1> \"\xff\" .",
])
def test_invalid_item_lines_store_nothing(line, tmp_path):
    p = tmp_path / "bad.nt"
    p.write_bytes(line.encode("utf-8", errors="surrogateescape").replace(b"\xc3\xbf", b"\xff") + b"\n")
    g, r = load(p)
    assert (r["lines_skipped"], r["entities"], r["triples_scanned"]) == (1, 0, 1)
    assert snapshot(g) == ({}, [])


@pytest.mark.parametrize("line,skipped", [
    (f'_::a {P} "x" .', 1),                    # not an item, not valid: counted
    (f'<http://example/ s> {P} "x" .', 1),
    (f'@prefix : <http://example/> .', 1),
    (f'<http://example/s> {P} "a\\zb" .', 1),
    (f'\t_:a {P} "x" , "y" .', 1),
    (f'<http://example/s> {P} "x" .', 0),       # not an item, valid: left out
    (f'_:a {P} _:b .', 0),
    (f'   # a comment', 0),
    (' \t ', 0),
])
def test_other_subjects_are_counted_only_when_invalid(line, skipped, tmp_path):
    p = tmp_path / "other.nt"
    p.write_text(f"{S} {P} \"kept\" .\n{line}\n{S} <{WDT}P2> \"also\" .\n")
    g, r = load(p)
    assert (r["lines_skipped"], r["entities"], r["triples_scanned"]) == (skipped, 1, 2)
    assert g.cypher("MATCH (n) RETURN n.P1 AS a, n.P2 AS b").to_list() == [{"a": "kept", "b": "also"}]


@pytest.mark.parametrize("obj,want", [
    (r'"\t\b\n\r\f\"\'\\"', "\t\b\n\r\f\"'\\"),
    (r'"caf\u00E9 \U0001F600"', "caf\u00e9 \U0001F600"),
    (r'"\u0000"', "\x00"),
    ('"x"@en-GB', "x"),
    ('"x"@en--rtl', "x"),
    ('"x" @en', "x"),
    (f'"7"  ^^  <http://www.w3.org/2001/XMLSchema#integer>', 7),
    (f"<<( {S} {P} <{ENT}Q2> )>>", None),
    ("_:b.c", None),
])
def test_layouts_and_escapes_load_like_the_canonical_line(obj, want, tmp_path):
    layouts = [f"{S} {P} {obj} .", f"{S}\t{P}  {obj}\t.", f"{S}{P}{obj}.",
               f"  {S} {P} {obj} . # comment", f"{S} {P} {obj} .\r"]
    p = tmp_path / "forms.nt"
    p.write_text("".join(f"{line}\n" for line in layouts), newline="")
    g, r = load(p)
    assert (r["lines_skipped"], r["entities"], r["triples_scanned"]) == (0, 1, len(layouts))
    assert g.cypher("MATCH (n) RETURN n.P1 AS v").to_list() == [{"v": want}]


def test_languages_filter_reads_the_tag_without_its_direction(tmp_path):
    p = tmp_path / "dir.nt"
    p.write_text(f'{S} <{WDT}P1> "left"@en--ltr .\n{S} <{WDT}P2> "gauche"@fr--ltr .\n')
    g = ombrix.KnowledgeGraph()
    g.load_ntriples(str(p), languages=["en"])
    assert g.cypher("MATCH (n) RETURN n.P1 AS a, n.P2 AS b").to_list() == [{"a": "left", "b": None}]


# ---- compression by content -------------------------------------------------

def test_compression_is_told_by_content(tmp_path):
    data = f'{S} {P} "x" .\n'.encode()
    for name, body in [("upper.NT.GZ", gzip.compress(data)), ("named-plain.nt", gzip.compress(data)),
                       ("named-zst.nt.zst", gzip.compress(data)), ("plain.nt", data)]:
        p = tmp_path / name
        p.write_bytes(body)
        g, r = load(p)
        assert (r["entities"], r["lines_skipped"]) == (1, 0), name
        assert g.cypher("MATCH (n) RETURN n.P1 AS v").to_list() == [{"v": "x"}], name


@pytest.mark.parametrize("name,body,said", [
    ("text.nt.gz", b'<a> <b> "c" .\n', "gzip"),
    ("text.nt.BZ2", b'<a> <b> "c" .\n', "bzip2"),
    ("text.nt.zstd", b"", "zstd"),
])
def test_a_file_named_compressed_that_is_not_fails(name, body, said, tmp_path):
    p = tmp_path / name
    p.write_bytes(body)
    with pytest.raises(RuntimeError) as e:
        ombrix.KnowledgeGraph().load_ntriples(str(p))
    assert str(e.value) == f"Read error in {p}: not a {said} stream (no {said} header at its start)"
