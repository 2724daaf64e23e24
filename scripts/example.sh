#!/usr/bin/env bash
# Builds NIBLO (preset release, build/niblo) and runs it on a small example: lists a value,
# then patches a copy. Needs only cmake, ninja-build and g++, installed when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
cmake --preset release >/dev/null
cmake --build --preset release --target niblo
work=$(mktemp -d)
printf 'Hello, world! Hello again.\n' > "$work/greeting.txt"
echo "== find:hello (letters match without regard to case)"
build/niblo "-s$work/greeting.txt" -m:text find:hello || true
echo "== change:hello to:Bye"
build/niblo "-s$work/greeting.txt" -m:text change:hello to:Bye || true
echo "== the file now holds:"
cat "$work/greeting.txt"
rm -rf "$work"
