#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian package with apt as a user would, checks that client
# is on the PATH with its manual page, removes it, and checks that both are
# gone. Needs root; leaves alone a package named client that is not ours.
# When it cannot check, it says why and exits 77, the status that test
# drivers (automake's, tests/run.sh) count as skipped. Another apt or dpkg at
# work is waited for, up to five minutes, instead of failing on its lock.
#
#   tests/package.sh build/client_VERSION_ARCH.deb
set -euo pipefail
lock_wait=300
deb=$(realpath "$1")
name=$(dpkg-deb -f "$deb" Package)
maintainer=$(dpkg-deb -f "$deb" Maintainer)
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing a package needs root"
  exit 77
fi
if installed=$(dpkg-query -W -f '${Status}|${Maintainer}' "$name" 2>/dev/null) &&
  [ "${installed%%|*}" = "install ok installed" ] && [ "${installed#*|}" != "$maintainer" ]; then
  echo "skipped: another package named $name is installed"
  exit 77
fi
fail() { echo "package: $*" >&2; exit 1; }

DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$lock_wait" \
  install -y -qq "$deb" </dev/null >/dev/null
[ "$(command -v client)" = /usr/bin/client ] || fail "client is not on the PATH after installing"
[ "$(man -w client 2>/dev/null)" = /usr/share/man/man1/client.1.gz ] ||
  fail "man does not find the page after installing"
grep -qx 'License: Expat' /usr/share/doc/client/copyright ||
  fail "the copyright file does not give the MIT (Expat) licence"
# The installed client works: it delivers into a file and exits 0.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'status\n' >"$work/command"
client "$work/out" "$work/command" >/dev/null || fail "the installed client failed"
cmp -s "$work/command" "$work/out" || fail "the installed client did not deliver"

DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$lock_wait" \
  remove -y -qq "$name" </dev/null >/dev/null
hash -r
! command -v client >/dev/null || fail "client is still on the PATH after removing"
[ ! -e /usr/share/man/man1/client.1.gz ] || fail "the manual page is still there after removing"
echo "installed with apt: client on the PATH, man client found, the licence in its copyright file; removed: both gone"
