# Shared by the bench/*.sh scripts: sourced, not run.
#
# bench_build BUILD_DIR TARGET...
#   Builds TARGET... in BUILD_DIR, configuring it first when it has no build files yet
#   (RelWithDebInfo, ccache when installed). A tree that already exists is used as it is, with
#   its own build type, except that the benchmarks are switched on when it was configured
#   without them: the drivers are targets of bench/.
bench_build() {
  local build=$1
  shift
  local args=()
  if [ ! -f "$build/build.ninja" ]; then
    args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
    if command -v ccache >/dev/null; then
      args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    fi
  fi
  if [ ${#args[@]} -gt 0 ] || ! grep -q '^TVX_BUILD_BENCH:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
    cmake -S "$BENCH_ROOT" -B "$build" "${args[@]}" -DTVX_BUILD_BENCH=ON >/dev/null
  fi
  cmake --build "$build" --target "$@" >/dev/null
}

BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
