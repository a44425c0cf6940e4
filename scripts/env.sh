# Sourced by the scripts: ccache settings that let a clone in another folder
# reuse the cache of this one.
repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export CCACHE_BASEDIR="$repo_root"
export CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}

# The ONNX Runtime library that setup.sh fetches (onnxruntime-node on npm),
# kept outside the work tree; the build and the tests get the folder from
# here (-DVUD_ONNXRUNTIME_DIR).
onnxruntime_version=1.31.1
onnxruntime_sha256=d7a3de2b1bba92614abc74af909cc0ba4f4dd5347735418794edeb58cfef2d22
onnxruntime_dir="${XDG_CACHE_HOME:-$HOME/.cache}/lantrix/onnxruntime-$onnxruntime_version"

# The ULD face detector networks and test pictures that setup.sh makes with
# tools/make_uld_models.py (-DVUD_ULD_MODELS_DIR).
uld_models_dir="${XDG_CACHE_HOME:-$HOME/.cache}/lantrix/uld-models-1"
