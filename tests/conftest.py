"""Puts the test-only extension module `_ombrix_testing` on the import path.

scripts/test.sh builds it into build/testmod (or OMBRIX_TEST_MODULE_DIR).
"""

import os
import pathlib
import sys

_root = pathlib.Path(__file__).resolve().parent.parent
_dir = os.environ.get("OMBRIX_TEST_MODULE_DIR", str(_root / "build" / "testmod"))
if os.path.isdir(_dir) and _dir not in sys.path:
    sys.path.insert(0, _dir)

# The whole Cypher corpus as a check of the optimiser: every read query runs
# again with the optimiser off and with each pass off (slow; on request).
if os.environ.get("OMBRIX_CYPHER_SETTINGS_CHECK"):
    pytest_plugins = ["cypher_settings_check"]
