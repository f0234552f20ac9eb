#!/usr/bin/env bash
# Builds the release tree and runs the simulator CLI (build/bin/rvq8sim) with the given
# arguments; with none, the CLI runs its demo. Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh >&2
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >&2
exec build/bin/rvq8sim "$@"
