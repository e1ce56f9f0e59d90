#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a build's Debian package (tests/checks/deb.sh leaves it there)
# with apt as a user would, checks that client is on the PATH with its
# manual page and licence and delivers a command, removes it, and checks
# that it is gone. Needs root, as the kernel sees it (fakeroot only
# pretends). A package named client that is installed already is removed
# first where it is ours, left by a run of this check that was killed (its
# maintainer, homepage and description are this package's); another one of
# that name is left alone, and the check skips. Another apt or dpkg at work
# is waited for, up to five minutes, instead of failing on its lock.
#
#   tests/checks/deb-apt.sh BUILD_DIR
. "$(dirname "$0")/common.sh"
lock_wait=300
deb=$(realpath "$(echo "$1"/client_*.deb)")
[ -f "$deb" ] || {
  echo "no package in $1: tests/checks/deb.sh makes it"
  exit 1
}
name=$(dpkg-deb -f "$deb" Package)
[ "$(awk '/^Uid:/ { print $3 }' /proc/self/status)" = 0 ] || skip "installing a package needs root"
needs man man-db
fail() {
  echo "FAILED: $*"
  exit 1
}
removed() {
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$lock_wait" \
    remove -y -qq "$name" </dev/null >/dev/null
}
fields='${Maintainer}|${Homepage}|${Description}'
if [ -n "$(dpkg-query -W -f '${db:Status-Abbrev}' "$name" 2>/dev/null || true)" ]; then
  [ "$(dpkg-query -W -f "$fields" "$name")" = "$(dpkg-deb -W --showformat "$fields" "$deb")" ] ||
    skip "another package named $name is installed: $(dpkg-query -W -f '${Maintainer}, ${Version}' "$name")"
  removed || fail "could not remove the $name package that an earlier run left installed"
  echo "removed the $name package that an earlier run left installed"
fi
make_scratch

DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$lock_wait" \
  install -y -qq "$deb" </dev/null >/dev/null
trap 'removed || true; rm -rf "$scratch"' EXIT
[ "$(command -v client)" = /usr/bin/client ] || fail "client is not on the PATH after installing"
[ "$(man -w client 2>/dev/null)" = /usr/share/man/man1/client.1.gz ] ||
  fail "man does not find the page after installing"
grep -qx 'License: Expat' /usr/share/doc/client/copyright ||
  fail "the copyright file does not give the MIT (Expat) licence"
printf 'status\n' >"$scratch/command"
client "$scratch/out" "$scratch/command" >/dev/null || fail "the installed client failed"
cmp -s "$scratch/command" "$scratch/out" || fail "the installed client did not deliver"

removed
trap 'rm -rf "$scratch"' EXIT
hash -r
! command -v client >/dev/null || fail "client is still on the PATH after removing"
[ ! -e /usr/share/man/man1/client.1.gz ] || fail "the manual page is still there after removing"
echo "installed with apt: client on the PATH, man client found, the licence in its copyright file, a command delivered; removed: both gone"
