#!/usr/bin/env bash
# Sets up, builds the agent and runs it on a sample workspace under the build
# tree. Extra arguments go to lantrix.
set -euo pipefail
source "$(dirname "$0")/env.sh"
cd "$repo_root"

scripts/setup.sh
cmake --preset run >/dev/null
cmake --build build/run --target lantrix

workspace=build/run/workspace
mkdir -p "$workspace"
exec build/run/agent/src/lantrix "$@"
