#!/usr/bin/env bash
# Builds NIBLO (release, build/niblo) and runs every test: unit tests and the end-to-end
# tables through CTest. Warnings are errors here, under g++ and clang alike.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build --preset release
ctest --preset release -j2
# clang must build the program without a warning as well.
cmake --preset clang
cmake --build --preset clang --target niblo niblo_unit
