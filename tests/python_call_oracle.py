"""The call sites of Python functions, each callee resolved by the jedi
static analyser (an oracle that shares nothing with the code tree's call
matcher: it infers types through assignments, return annotations, `self`
attributes, base classes and imports).

A call site belongs to the nearest enclosing function that is an entity of
the tree: a method or a function of a module or of a class body. Calls in a
nested function, a lambda or an undecorated class inside a function belong
to the function around them, as the code tree counts them.

Each site's verdict is "decided" when jedi names what is called (a
function, a class, in the project or outside it) and "undecided" when it
names nothing or only a value it cannot see into (a decorated classmethod
of an enum reads as an instance of `classmethod`; a parameter without a
type). The targets of a decided site are the project functions it names,
as qualified names of the tree's entities.

jedi's answer depends on the order it meets the members of a set of
values: it gives up at its limits of function executions and recursion,
keeps what it inferred (or gave up on) for the later calls of the same
file, and of a union in a tuple it unpacks one member. Its sets are frozensets of objects hashed
by their address, so that order changes from run to run (a fixed
PYTHONHASHSEED orders strings only), and with it a few dozen sites of click.
The workers therefore iterate every value set in the order its members
were first met in, the same in every run (one spot of click, the overloads
of `get_current_context`, still varies: some order other than the value
sets' is left).

This module imports neither the engine nor the tests' helpers, so that the
worker processes that run jedi load only jedi."""

import ast
import concurrent.futures
import hashlib
import multiprocessing
import os
import pathlib


def callers_of(tree, module):
    """(caller qualified name, function node) of every function of the
    module and of its class bodies, same-named ones each (overloads, a
    property's getter and setter)."""
    out = []

    def walk(stmts, scope):
        for s in stmts:
            if isinstance(s, (ast.FunctionDef, ast.AsyncFunctionDef)):
                out.append((f"{scope}.{s.name}", s))
            elif isinstance(s, ast.ClassDef):
                walk(s.body, f"{scope}.{s.name}")
    walk(tree.body, module)
    return out


def own_calls(fn):
    """The calls of a function's body, closures and lambdas included,
    decorated classes (entities of their own) left out."""
    def own(n):
        return not (isinstance(n, ast.ClassDef) and n.decorator_list)
    stack = [s for s in fn.body if own(s)]
    while stack:
        n = stack.pop()
        if isinstance(n, ast.Call):
            yield n
        stack.extend(c for c in ast.iter_child_nodes(n) if own(c))


def _callee_position(call):
    """(line, column, text) of the called name: `f` of `f()`, `m` of
    `a.b.m()`; None for other callees (a call of a call, a subscript)."""
    f = call.func
    if isinstance(f, ast.Name):
        return f.lineno, f.col_offset, f.id
    if isinstance(f, ast.Attribute):
        return f.end_lineno, f.end_col_offset - len(f.attr), ast.unparse(f)
    return None


# The order each value of the file being resolved was first met in (the
# value kept with it, so that its address is not reused meanwhile). jedi
# builds every set from a list or from other sets, so the first meeting of
# a value follows the lists' orders, the same in every run.
_MET = {}


def _meet(values):
    for value in values:
        if id(value) not in _MET:
            _MET[id(value)] = (value, len(_MET))


def _met_at(value):
    _meet((value,))
    return _MET[id(value)][1]


class _OrderedValues(frozenset):
    """A frozenset that is iterated in the order its members were first
    met in, not in the order of their addresses."""

    __slots__ = ()

    def __iter__(self):
        members = frozenset.__iter__(self)
        return members if len(self) < 2 else iter(sorted(members, key=_met_at))


def _order_value_sets():
    """Makes every jedi value set an _OrderedValues (once per process)."""
    from jedi.inference import base_value

    values = base_value.ValueSet
    if getattr(values, "_ordered", False):
        return
    plain_init = values.__init__
    plain_from_sets = values.from_sets.__func__

    def __init__(self, iterable):
        members = list(iterable)
        _meet(members)
        plain_init(self, members)
        self._set = _OrderedValues(self._set)

    def _from_frozen_set(cls, members):
        self = cls.__new__(cls)
        self._set = members if type(members) is _OrderedValues else _OrderedValues(members)
        return self

    def from_sets(cls, sets):
        parts = []
        for part in sets:
            if not isinstance(part, values):
                part = list(part)
                _meet(part)
            parts.append(part)
        return plain_from_sets(cls, parts)

    values.__init__ = __init__
    values._from_frozen_set = classmethod(_from_frozen_set)
    values.from_sets = classmethod(from_sets)
    values._ordered = True


def _resolve_files(root, sys_path, files, entity_at):
    """The sites of some files, with a jedi project of their own."""
    import jedi

    # No search of other files for the arguments a parameter is called
    # with: what it finds depends on which files a search limit lets in, in
    # an order that varies from run to run; the oracle keeps to what the
    # code declares and infers.
    jedi.settings.dynamic_params = False
    jedi.settings.dynamic_params_for_other_modules = False
    _order_value_sets()
    root = pathlib.Path(root)
    project = jedi.Project(str(root), sys_path=sys_path, smart_sys_path=False)
    sites = []
    for rel, module in files:
        _MET.clear()
        text = (root / rel).read_text(encoding="utf-8")
        script = jedi.Script(text, path=str(root / rel), project=project)
        for caller, fn in callers_of(ast.parse(text), module):
            for call in own_calls(fn):
                where = _callee_position(call)
                if where is None:
                    sites.append((caller, call.lineno, "", "undecided", []))
                    continue
                line, column, written = where
                try:
                    names = script.goto(line, column, follow_imports=True)
                    if not any(n.type in ("function", "class") for n in names):
                        names = script.infer(line, column)
                except Exception:  # jedi's own faults on odd code: nothing decided
                    names = []
                seen = [n for n in names if n.type in ("function", "class")]
                if not seen:
                    sites.append((caller, call.lineno, written, "undecided", []))
                    continue
                targets = []
                for n in seen:
                    if n.type != "function" or n.module_path is None:
                        continue
                    try:
                        at = pathlib.Path(n.module_path).resolve().relative_to(root.resolve()).as_posix()
                    except ValueError:
                        continue
                    q = entity_at.get(f"{at}:{n.line}")
                    if q is not None:
                        targets.append(q)
                sites.append((caller, call.lineno, written, "decided", sorted(set(targets))))
    return sites


def jedi_call_sites(root, files, import_roots, entity_at, workers=4):
    """Every call site of the files' functions: (caller, line, callee as
    written, verdict, project targets). `files` are (relative path, module
    name); `import_roots` the folders the project's imports start from (they
    come before the installed packages, which may hold other versions of
    the same project); `entity_at` maps "path:line" of each function
    entity to its qualified name."""
    import jedi

    base = [p for p in jedi.get_default_environment().get_sys_path() if p not in import_roots]
    sys_path = [str(p) for p in import_roots] + base
    chunks = [files[i::workers] for i in range(workers)]
    spawn = multiprocessing.get_context("spawn")
    # One hash seed for the workers, so that jedi meets names in one order.
    seed = os.environ.get("PYTHONHASHSEED")
    os.environ["PYTHONHASHSEED"] = "0"
    try:
        with concurrent.futures.ProcessPoolExecutor(workers, mp_context=spawn) as pool:
            parts = pool.map(_resolve_files, [str(root)] * workers, [sys_path] * workers, chunks,
                             [entity_at] * workers)
            return [tuple(s) for part in parts for s in part]
    finally:
        if seed is None:
            del os.environ["PYTHONHASHSEED"]
        else:
            os.environ["PYTHONHASHSEED"] = seed


def content_key(root, files):
    """A digest of the files and of jedi's version: the sites of one key
    are always the same."""
    import jedi

    h = hashlib.sha256(jedi.__version__.encode() + b"\0static\0met")
    for rel, module in files:
        h.update(rel.encode() + b"\0" + module.encode() + b"\0")
        h.update((pathlib.Path(root) / rel).read_bytes())
    return h.hexdigest()


def default_workers():
    return max(1, min(4, os.cpu_count() or 1))
