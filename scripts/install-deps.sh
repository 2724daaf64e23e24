#!/usr/bin/env bash
# Installs the Debian packages that one or more sets of work need, and only those a
# machine still lacks. The sets, the one place where they are named:
#   build    build the program (all the example needs)
#   test     build and run the tests (scripts/test.sh): unit, end-to-end (signed images
#            among them: built with mingw, signed with osslsigncode), terminal,
#            checksum, manual page, completion, package and Ansible tests; and the fuzz
#            targets (scripts/fuzz.sh: libFuzzer and the sanitizers' runtime come with
#            libclang-rt)
#   windows  cross-build for Windows and run its tests under wine (scripts/test-windows.sh)
#   package  make the .deb, .tar.gz and .zip with CPack and check the .deb with lintian
#   bench    build and run the benchmarks
#   fresh-root  make a new Debian root to run the README's commands in (scripts/fresh-root.sh)
# Usage: install-deps.sh SET...     (install-deps.sh --list SET... prints the packages)
# Before installing it says which packages it installs, and that it uses sudo when it is
# not run as root. Packages already present are left alone.
set -euo pipefail

set_packages() {
  case $1 in
    build)   echo cmake ninja-build g++ ;;
    test)    echo cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev python3 pkg-config \
                  libvterm-dev \
                  python3-pefile python3-jsonschema time diffutils e2fsprogs grep sed coreutils mandoc dpkg-dev \
                  acl attr strace xfsprogs btrfs-progs file mount util-linux bindfs \
                  gcc-mingw-w64-x86-64-posix openssl osslsigncode ansible-core ;;
    windows) echo cmake ninja-build g++ python3 libgtest-dev \
                  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine64 wine ;;
    package) echo cmake ninja-build g++ dpkg-dev lintian ;;
    bench)   echo cmake ninja-build g++ libgtest-dev python3 libbenchmark-dev diffutils time git \
                  xfsprogs btrfs-progs xdelta3 bsdiff ;;
    fresh-root) echo mmdebstrap git mount ;;
    *) echo "install-deps.sh: unknown set '$1' (build, test, windows, package, bench, fresh-root)" >&2
       return 1 ;;
  esac
}

list=0
if [ "${1:-}" = "--list" ]; then list=1; shift; fi
if [ $# -eq 0 ]; then
  echo "usage: install-deps.sh [--list] SET... (sets: build, test, windows, package, bench, fresh-root)" >&2
  exit 2
fi

packages=()
for set in "$@"; do
  names=$(set_packages "$set") || exit 2
  for p in $names; do
    case " ${packages[*]} " in *" $p "*) ;; *) packages+=("$p") ;; esac
  done
done
if [ $list -eq 1 ]; then
  echo "${packages[*]}"
  exit 0
fi

# Installed without what they recommend: ansible-core recommends the whole set of
# community collections (hundreds of megabytes), which the tests have no use for.
lean=" ansible-core "

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
plain=()
bare=()
for p in "${missing[@]}"; do
  case $lean in *" $p "*) bare+=("$p") ;; *) plain+=("$p") ;; esac
done

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
  echo "install-deps.sh: installing for $*: ${missing[*]} (with sudo apt-get)"
else
  echo "install-deps.sh: installing for $*: ${missing[*]} (with apt-get)"
fi
"${sudo[@]}" apt-get update -qq
if [ ${#plain[@]} -gt 0 ]; then
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${plain[@]}" </dev/null
fi
if [ ${#bare[@]} -gt 0 ]; then
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${bare[@]}" </dev/null
fi
