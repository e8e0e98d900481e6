#!/usr/bin/env bash
# Runs a command where it may install and remove Debian packages as on a
# real machine without changing the machine: in a private mount namespace
# whose /usr, /etc and /var are overlays on the machine's own, with every
# change kept in a tmpfs that goes with the namespace. Everything else (the
# checkout, /tmp, the network namespace) is the caller's. As root.
#
#   sandbox.sh COMMAND [ARG...]
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  scratch=$(mktemp -d)
  trap 'rmdir "$scratch"' EXIT
  status=0
  unshare --mount --propagation private "$0" --inside "$scratch" "$@" || status=$?
  exit "$status"
fi

scratch=$2
shift 2
mount -t tmpfs -o mode=0700 marvok-sandbox "$scratch"
for top in usr etc var; do
  mkdir "$scratch/$top" "$scratch/$top.work"
  mount -t overlay marvok-sandbox \
    -o "lowerdir=/$top,upperdir=$scratch/$top,workdir=$scratch/$top.work" "/$top"
done
# man-db's trigger would rebuild the manual's index on every dpkg run, for
# seconds, into a /var that is thrown away: it is turned off here.
rm -f /var/lib/man-db/auto-update
MARVOK_SANDBOX=1 exec "$@"
