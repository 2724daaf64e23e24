#!/usr/bin/env bash
# Builds NIBLO with every test in build-test/ (preset test) and runs them through CTest:
# unit tests, the end-to-end tables, the terminal and checksum tests, the manual page's
# lint, the bash completion and the .deb package. Warnings are errors here, under g++ and
# clang alike. The example's build/ (preset release, build/niblo) is left as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
cmake --preset test
cmake --build --preset test
ctest --preset test -j2
# clang must build the program without a warning as well.
cmake --preset clang
cmake --build --preset clang --target niblo niblo_unit
