#!/usr/bin/env bash
# ./build.sh        install what the main job needs, build both readersim tools (no
#                   sanitizers) and run the main job: a few minutes on a fresh clone
# ./build.sh test   install the rest, build every flavour (the Windows drivers, the
#                   sanitizer test builds, the fuzz targets), then run every test, the
#                   host64 tests a second time on a loaded host, and each fuzz target
#                   for a bounded number of inputs
set -euo pipefail
cd "$(dirname "$0")"

case "${1:-}" in
  "" | test) ;;
  *) echo "usage: $0 [test]" >&2; exit 2 ;;
esac

# The main job: the host compilers (-m32 for the 32-bit tool) and GoogleTest's sources,
# which the host build's configuration takes in.
packages=(cmake ninja-build g++ g++-multilib googletest)
if [ "${1:-}" = test ]; then
  packages+=(g++-mingw-w64-x86-64 g++-mingw-w64-i686 binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
             clang libclang-rt-14-dev llvm-14)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

configure() {
  local tree=$1; shift
  cmake -S . -B "build/$tree" -G Ninja "$@" >/dev/null
}

# Both readersim tools: Tavrel's without the sanitizers that watch every test in
# build/host64, Orlune's in build/host32 (which has none).
configure readersim -DFLAVOUR=host64 -DSANITIZE=OFF
cmake --build build/readersim --target readersim
configure host32 -DFLAVOUR=host32
cmake --build build/host32 --target readersim

if [ "${1:-}" = "" ]; then
  build/readersim/readersim --stats info read 0 8 build/readersim/readersim-sectors.bin
  exit 0
fi

configure win64 -DFLAVOUR=win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DCMAKE_BUILD_TYPE=Release
cmake --build build/win64
configure win32 -DFLAVOUR=win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release
cmake --build build/win32
configure host64 -DFLAVOUR=host64
cmake --build build/host64
cmake --build build/host32
configure fuzz64 -DFLAVOUR=fuzz64 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build build/fuzz64 --target fuzz_targets
jobs=$(nproc)
ctest --test-dir build/host64 --output-on-failure -j "$jobs" --timeout 600
ctest --test-dir build/host32 --output-on-failure -j "$jobs" --timeout 600
# Tavrel's suite once more with twice as many tests at once as there are processors: the
# host loaded, so that a result that depends on how fast or busy the host is fails here.
ctest --test-dir build/host64 --output-on-failure -j "$((2 * jobs))" --timeout 600
ctest --test-dir build/fuzz64 -L fuzz --output-on-failure -j "$jobs" --timeout 600
