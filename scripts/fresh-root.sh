#!/usr/bin/env bash
# Runs the README's two commands, `bash scripts/example.sh` and `bash scripts/test.sh`, in a
# new Debian root, as on a machine that nothing was installed on by hand: the root is made
# by mmdebstrap (Debian bookworm, its essential and important packages, with git), the
# commit is cloned into /root/niblo inside it (/root is 0700 there, as on any Debian
# machine), /proc, /dev, /dev/pts and /sys are bound in and /tmp is a tmpfs, and both
# commands run there as root without a terminal or standard input.
#
#   usage: bash scripts/fresh-root.sh [--keep] [COMMIT]     (default: HEAD; needs root)
#
# The root is made in a directory of its own under TMPDIR (or /tmp) and removed at the end
# unless --keep is given. Each command's status and time are printed; a failing command's
# log ends the output. The status is 0 when both commands pass.
set -uo pipefail
cd "$(dirname "$0")/.."

keep=0
if [ "${1:-}" = "--keep" ]; then keep=1; shift; fi
commit=${1:-HEAD}
commit=$(git rev-parse --verify "$commit^{commit}") || { echo "fresh-root.sh: no commit $1" >&2; exit 2; }
if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-root.sh: needs root (mmdebstrap, chroot and mounts)" >&2
  exit 2
fi
bash scripts/install-deps.sh fresh-root </dev/null || exit 2

work=$(mktemp -d "${TMPDIR:-/tmp}/niblo-fresh-root-XXXXXX") || exit 2
root=$work/root
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null; done
  mounted=()
  if [ $keep -eq 1 ]; then
    echo "fresh-root.sh: the root is kept in $root, the logs in $work"
  else
    rm -rf --one-file-system "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

t0=$SECONDS
if ! mmdebstrap --quiet --variant=important --include=git,ca-certificates bookworm "$root" \
    >"$work/mmdebstrap.log" 2>&1; then
  echo "fresh-root.sh: mmdebstrap failed:"
  tail -n 30 "$work/mmdebstrap.log"
  exit 1
fi
echo "fresh-root.sh: a new Debian root in $((SECONDS - t0)) s"
cp /etc/resolv.conf "$root/etc/" 2>/dev/null
chmod 0700 "$root/root"
git clone -q --no-checkout "$PWD" "$root/root/niblo" && git -C "$root/root/niblo" checkout -q "$commit" \
  || { echo "fresh-root.sh: the clone failed"; exit 1; }
# /dev/shm too: a bind of /dev leaves out the file systems mounted below it, and programs
# of any user make their semaphores there (Python's multiprocessing, which Ansible uses).
for m in proc dev dev/pts dev/shm sys; do
  mount --bind "/$m" "$root/$m" && mounted+=("$root/$m") || { echo "fresh-root.sh: cannot bind /$m"; exit 1; }
done
mount -t tmpfs -o size=8g,mode=1777 tmpfs "$root/tmp" && mounted+=("$root/tmp") \
  || { echo "fresh-root.sh: cannot mount a tmpfs on /tmp"; exit 1; }

failed=0
run() {
  local t=$SECONDS log=$work/$2.log
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 bash -c "cd /root/niblo && $1" </dev/null >"$log" 2>&1
  local rc=$?
  echo "fresh-root.sh: $1: status $rc after $((SECONDS - t)) s"
  if [ $rc -ne 0 ]; then
    failed=1
    echo "---- the last 80 lines of its output:"
    tail -n 80 "$log"
    echo "----"
  fi
}
run "bash scripts/example.sh" example
run "bash scripts/test.sh" test
# CTest's summary and the tests it skipped (their reasons are in the log; --keep keeps it).
grep -E "\*\*\*Skipped|tests passed|Total Test time" "$work/test.log" | sed 's/^/  /'
echo "fresh-root.sh: $commit: $([ $failed -eq 0 ] && echo passed || echo FAILED) after $((SECONDS - t0)) s"
exit $failed
