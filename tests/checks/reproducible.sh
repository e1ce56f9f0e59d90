#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian package, bit for bit, from two clones of the checked-out commit
# in folders of different names and depths, each built as a user builds it:
# one under the usual umask 022, the other under 077, which would leave
# folders that only their owner may enter. Its members: every folder 0755,
# every file 0644 or 0755.
#
#   tests/checks/reproducible.sh SOURCE_DIR
. "$(dirname "$0")/common.sh"
needs git git
needs dpkg-shlibdeps dpkg-dev
git -C "$1" rev-parse --verify -q HEAD >/dev/null || skip "$1 is not a git checkout"
make_scratch
one=$scratch/reproducible/client two=$scratch/other/place/client

# A clone of the commit, and its package, built as a user builds them.
built_alone() {
  git clone -q "$1" "$2" &&
    cmake -S "$2" -B "$2/build" -DCLIENT_TESTS=OFF >/dev/null &&
    cmake --build "$2/build" --target package >/dev/null
}
(umask 022 && built_alone "$1" "$one")
(umask 077 && built_alone "$1" "$two")
cmp "$one"/build/client_*.deb "$two"/build/client_*.deb
echo "the same bytes from $one (umask 022) and $two (umask 077):" \
  "$(sha256sum "$one"/build/client_*.deb)"
odd=$(dpkg-deb -c "$two"/build/client_*.deb |
  grep -Ev '^(drwxr-xr-x|-rw-r--r--|-rwxr-xr-x) root/root ' || true)
[ -z "$odd" ] || {
  printf '%s\n' "$odd"
  echo "members above with modes other than 0755 for a folder, 0644 or 0755 for a file"
  exit 1
}
echo "every folder 0755, every file 0644 or 0755"
