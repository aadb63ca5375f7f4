"""The module's face: version, registration order, exception classes, exports."""

import importlib.util
import os
import shutil
import subprocess
import sys

import pytest

import ombrix

EXCEPTIONS = [
    # (class, base)
    ("ObError", Exception),
    ("CypherError", "ObError"),
    ("CypherSyntaxError", "CypherError"),
    ("CypherTimeoutError", "CypherError"),
    ("CypherExecutionError", "CypherError"),
    ("CypherTypeMismatchError", "CypherError"),
    ("SchemaError", "ObError"),
    ("ValidationError", "ObError"),
    ("ExprError", "ObError"),
    ("NodeNotFoundError", "ObError"),
    ("ConnectionNotFoundError", "ObError"),
    ("PropertyNotFoundError", "ObError"),
    ("FileError", "ObError"),
    ("FileFormatError", "ObError"),
    ("FileIoError", "ObError"),
    ("ArgumentError", "ObError"),
    ("MissingArgumentError", "ObError"),
    ("InternalError", "ObError"),
]

SUBMODULES = ["_ombrix_code_tree", "_mcp_internal", "_sec_internal", "_sodir_internal", "_wikidata_internal"]

# Everything the module registers at import, in registration order.
FULL_ORDER = (
    ["__version__", "load", "from_blueprint_native", "cypher_pass_names",
     "KnowledgeGraph", "Transaction", "ResultView", "ResultIter"]
    + [name for name, _ in EXCEPTIONS]
    + SUBMODULES
)

# Each submodule's members, in registration order.
SUBMODULE_MEMBERS = {
    "_ombrix_code_tree": ["build", "read_manifest", "repo_tree"],
    "_mcp_internal": ["read_source", "grep", "list_source", "ping", "git_api", "has_github_token",
                      "start_watch", "load_env_walk",
                      "GithubIssues", "Manifest", "Workspace", "WatchHandle", "Skill", "SkillRegistry"],
    "_sec_internal": ["fetch_raw", "fetch_form4_batch", "fetch_13f_batch", "fetch_filing_batch",
                      "fetch_exhibit21_batch", "fetch_company_facts_batch", "fetch_company_submissions_batch",
                      "extract_all_py", "predict_graph_size_gb", "pick_storage_mode", "graph_dir",
                      "graph_exists"],
    "_sodir_internal": ["refresh", "merge_blueprint", "datasets_for_blueprint", "graph_dir", "graph_exists",
                        "disk_graph_age_days"],
    "_wikidata_internal": ["ensure_dump", "remote_last_modified"],
}
# Members whose code is still being written; each takes its place in the
# order above once it is registered.
NOT_YET_REGISTERED = {("_sec_internal", "extract_all_py")}


def test_version():
    assert ombrix.__version__ == "0.10.0"
    assert ombrix.__all__[0] == "__version__"


def test_all_lists_every_registration_in_order():
    assert ombrix.__all__ == FULL_ORDER
    for name in ombrix.__all__:
        assert hasattr(ombrix, name), name
    # Private helpers are attributes but not part of the listing.
    assert "_read_blueprint" not in ombrix.__all__ and callable(ombrix._read_blueprint)


@pytest.mark.parametrize("name", ["KnowledgeGraph", "Transaction", "ResultView", "ResultIter"])
def test_classes_are_final_and_belong_to_the_module(name):
    cls = getattr(ombrix, name)
    assert cls.__module__ == "ombrix" and cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("short", SUBMODULES)
def test_submodule_registration(short):
    import importlib
    sub = getattr(ombrix, short)
    assert sub.__name__ == short
    assert sys.modules["ombrix." + short] is sub
    assert importlib.import_module("ombrix." + short) is sub
    expected = SUBMODULE_MEMBERS[short]
    missing = [n for n in expected if not hasattr(sub, n)]
    assert {(short, n) for n in missing} <= NOT_YET_REGISTERED
    assert sub.__all__ == [n for n in expected if n not in missing]
    for name in sub.__all__:
        member = getattr(sub, name)
        if not isinstance(member, type):
            # Built-in functions of the submodule itself, with text signatures.
            assert member.__module__ == short, name
            assert member.__text_signature__ and member.__doc__, name


def test_module_definition():
    assert ombrix.__name__ == "ombrix"
    assert ombrix.__doc__ in ("", None)


@pytest.mark.parametrize("name,base", EXCEPTIONS)
def test_exception_class(name, base):
    cls = getattr(ombrix, name)
    expected_base = base if isinstance(base, type) else getattr(ombrix, base)
    assert cls.__bases__ == (expected_base,)
    assert cls.__module__ == "ombrix"
    assert cls.__qualname__ == name
    assert cls.__doc__
    assert issubclass(cls, ombrix.ObError)
    # Plain subclasses of Exception: the message is the only argument.
    exc = cls("boom")
    assert exc.args == ("boom",) and str(exc) == "boom"
    assert not hasattr(exc, "line")


def test_exception_mro_and_catching():
    assert ombrix.CypherSyntaxError.__mro__ == (
        ombrix.CypherSyntaxError, ombrix.CypherError, ombrix.ObError,
        Exception, BaseException, object)
    with pytest.raises(ombrix.CypherError):
        raise ombrix.CypherTimeoutError("Cypher query exceeded timeout: elapsed 1500ms, limit 1000ms")
    # Not OS / value / type errors: users catch them by their own bases only.
    assert not issubclass(ombrix.FileError, OSError)
    assert not issubclass(ombrix.FileIoError, OSError)
    assert not issubclass(ombrix.ArgumentError, (ValueError, TypeError))
    assert not issubclass(ombrix.MissingArgumentError, (ValueError, TypeError))


def test_exception_docstrings():
    assert ombrix.ObError.__doc__ == (
        "Base class for every ombrix-raised exception. Catch this to handle any ombrix error.")
    assert ombrix.InternalError.__doc__ == (
        "Invariant violation \u2014 ombrix-internal bug. Reports the source location.")


def test_classes_are_created_once():
    import importlib
    first = ombrix.ObError
    # A fresh module object from the same shared library reuses the classes.
    spec = importlib.util.find_spec("ombrix")
    again = importlib.util.module_from_spec(spec)
    # The initialiser files its submodules in sys.modules; put the first
    # module's back so later tests still see one module per name.
    saved = {k: v for k, v in sys.modules.items() if k.startswith("ombrix.")}
    try:
        spec.loader.exec_module(again)
    finally:
        sys.modules.update(saved)
    assert again.ObError is first
    assert again.__all__ == ombrix.__all__


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm not installed")
def test_only_the_initialiser_is_exported():
    out = subprocess.run(["nm", "-D", "--defined-only", ombrix.__file__],
                         capture_output=True, text=True, check=True).stdout
    names = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert names == ["PyInit_ombrix"]


def test_built_for_the_stable_abi():
    assert ombrix.__file__.endswith(".abi3.so")



@pytest.mark.parametrize("first", ["ombrix", "_ombrix_testing"])
def test_importing_numpy_after_the_module(first):
    # Our allocator must not capture the C++ runtime that NumPy and pandas
    # load after us (a crash in their static initialisers otherwise).
    if importlib.util.find_spec(first) is None:
        pytest.skip(f"could not import '{first}'")
    code = f"import {first}; import numpy, pandas; print(numpy.arange(3).sum())"
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                       env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "3"


def test_cypher_pass_names():
    names = ombrix.cypher_pass_names()
    assert len(names) == 28 and len(set(names)) == 28
    assert names[:4] == ["optimize_nested_queries", "push_where_into_match.1", "fold_or_to_in",
                         "push_where_into_match.2"]
    assert names[-1] == "mark_skip_target_type_check"
    names.append("x")
    assert len(ombrix.cypher_pass_names()) == 28  # a fresh list each call
    assert ombrix.cypher_pass_names.__module__ == "ombrix"
    assert ombrix.cypher_pass_names.__doc__.startswith("Names of every Cypher optimizer pass")
