#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need that a fresh machine may lack.
# Idempotent: packages already present are left alone.
set -euo pipefail
packages=(cmake ninja-build g++ clang libgtest-dev libbenchmark-dev python3
          libvterm-dev python3-pefile g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine64 wine
          time diffutils e2fsprogs grep sed coreutils pkg-config acl attr)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
