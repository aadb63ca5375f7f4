#!/usr/bin/env bash
# Sets up a machine, builds the module and runs the example program.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/scripts/stage.sh"
stage "Setup (system packages, Python packages, grammar sources)"
"$here/scripts/setup.sh"
stage "Building the module (the first build compiles for a few minutes)"
"$here/scripts/build.sh"
stage "Example"
"${PYTHON:-python3}" "$here/examples/quickstart.py"
stages_total
