#!/usr/bin/env bash
# Sets up, builds the agent and runs it on a sample workspace under the build
# tree. Extra arguments go to lantrix. Until the agent can start, a run
# without arguments shows the context-path test mode on a sample path.
set -euo pipefail
source "$(dirname "$0")/env.sh"
cd "$repo_root"

scripts/setup.sh
cmake --preset run >/dev/null
cmake --build build/run --target lantrix

workspace=build/run/workspace
mkdir -p "$workspace"
if [ $# -eq 0 ]; then
  set -- '-ctxp_test=#/system/pipelines/*:{*/id="face_detector"&*/enabled=1}/settings'
fi
exec build/run/agent/src/shell/lantrix "$@"
