#!/usr/bin/env bash
# Cross-builds NIBLO for Windows with mingw-w64 (64-bit with its tests, and the 32-bit
# program) and runs the unit tests and the end-to-end tables against niblo.exe under wine.
# Warnings are errors here too. The wine prefix lives in build-windows/wineprefix and is
# made on the first run only; one wine server serves the whole run and is ended with it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh windows
cmake --preset windows -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build --preset windows
cmake --preset windows-i686 -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build --preset windows-i686
# One test at a time: wine 8 now and then ends a program early when many of its
# programs start and end side by side, and the whole run is only a minute longer.
ctest --preset windows
