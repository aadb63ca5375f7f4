#!/usr/bin/env bash
# Sets up a machine, builds the module and runs the example program.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh"
"$here/scripts/build.sh"
"${PYTHON:-python3}" "$here/examples/quickstart.py"
