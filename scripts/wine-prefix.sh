#!/usr/bin/env bash
# The wine side of the Windows test run.
#   wine-prefix.sh start PREFIX   makes the wine prefix once (quietly, without the .NET
#                                 and HTML engines nobody here needs) and starts one wine
#                                 server that stays up during the run, so each program
#                                 start does not pay for the server's start
#   wine-prefix.sh stop PREFIX    ends that server and every wine program of the prefix
# The server also ends by itself 30 s after the last wine program, should stop never come.
set -euo pipefail
what=$1
export WINEPREFIX=$2
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=${NIBLO_WINE:-/usr/lib/wine/wine64}
server=$(dirname "$wine")/wineserver
[ -x "$server" ] || server=wineserver

case $what in
  start)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      mkdir -p "$WINEPREFIX"
      "$wine" wineboot --init >/dev/null 2>&1
      "$server" -w
    fi
    # A server already up for this prefix (a run by hand a moment ago) serves as well.
    "$server" -p30 </dev/null >/dev/null 2>&1 || true
    # Wine's own services start with the first program and hold on to its output streams
    # until the server ends; started here, they hold /dev/null, not a test's pipes.
    "$wine" wineboot </dev/null >/dev/null 2>&1
    ;;
  stop)
    "$server" -k 2>/dev/null || true
    ;;
  *)
    echo "usage: wine-prefix.sh start|stop PREFIX" >&2
    exit 2
    ;;
esac
