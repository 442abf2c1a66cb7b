#!/usr/bin/env bash
# ./build.sh        install what is missing, build all four flavours, run the main job
# ./build.sh test   the same builds and the fuzz targets (clang, libFuzzer), then every
#                   test, each fuzz target for a bounded number of inputs
set -euo pipefail
cd "$(dirname "$0")"

packages=(cmake ninja-build g++ g++-multilib googletest
          g++-mingw-w64-x86-64 g++-mingw-w64-i686 binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
          clang libclang-rt-14-dev llvm-14)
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

build_flavour() {
  local flavour=$1; shift
  cmake -S . -B "build/$flavour" -G Ninja -DFLAVOUR="$flavour" "$@" >/dev/null
  cmake --build "build/$flavour"
}

build_flavour win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DCMAKE_BUILD_TYPE=Release
build_flavour win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release
build_flavour host64
build_flavour host32
# The main job without the sanitizers that watch every test in build/host64.
cmake -S . -B build/readersim -G Ninja -DFLAVOUR=host64 -DSANITIZE=OFF >/dev/null
cmake --build build/readersim --target readersim

case "${1:-}" in
  test)
    cmake -S . -B build/fuzz64 -G Ninja -DFLAVOUR=fuzz64 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
    cmake --build build/fuzz64 --target fuzz_targets
    jobs=$(nproc)
    ctest --test-dir build/host64 --output-on-failure -j "$jobs" --timeout 600
    ctest --test-dir build/host32 --output-on-failure -j "$jobs" --timeout 600
    ctest --test-dir build/fuzz64 -L fuzz --output-on-failure -j "$jobs" --timeout 600
    ;;
  "")
    build/readersim/readersim --stats info read 0 8 build/readersim/readersim-sectors.bin
    ;;
  *)
    echo "usage: $0 [test]" >&2; exit 2 ;;
esac
