#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a build's Debian package (tests/checks/deb.sh leaves it there)
# with apt as a user would, checks that client is on the PATH with its
# manual page and licence and delivers a command, removes it, and checks
# that it is gone. Needs root, as the kernel sees it (fakeroot only
# pretends). Another apt or dpkg at work is waited for, up to five minutes,
# instead of failing on its lock.
#
# A client package that is installed already, as README.md installs it, is
# put back as it was found: where it is ours (its maintainer, homepage and
# description are this package's), a copy of it is kept first (dpkg-repack),
# and once the check is done it is installed again, at the same version,
# its files as dpkg recorded them. Should the check be killed before that
# (CTest's time-out sends SIGKILL, and no trap runs), a process of its own,
# in a session of its own and adopted by init, puts it back once the check
# has gone. Another package of that name is left alone, and the check skips.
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
apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$lock_wait" "$@" </dev/null
}
removed() {
  apt_get remove -y -qq "$name" >/dev/null
}

# The package found installed, if any: a copy of it, its version, and
# whether apt had it as installed automatically.
kept= keep= version= auto= restorer=
if [ "$(dpkg-query -W -f '${db:Status-Status}' "$name" 2>/dev/null || true)" = installed ]; then
  fields='${Maintainer}|${Homepage}|${Description}'
  [ "$(dpkg-query -W -f "$fields" "$name")" = "$(dpkg-deb -W --showformat "$fields" "$deb")" ] ||
    skip "another package named $name is installed: $(dpkg-query -W -f '${Maintainer}, ${Version}' "$name")"
  needs dpkg-repack dpkg-repack
  version=$(dpkg-query -W -f '${Version}' "$name")
  auto=$(apt-mark showauto "$name")
  # Not a scratch folder, which the next test run would sweep away: the
  # restorer needs it after this check has gone, and removes it.
  keep=$(mktemp -d "${TMPDIR:-/tmp}/client-kept.XXXXXX")
  (cd "$keep" && dpkg-repack --tag=none "$name" >repack.log 2>&1) || {
    cat "$keep/repack.log"
    rm -rf "$keep"
    fail "could not keep a copy of the installed $name package"
  }
  kept=$(realpath "$(echo "$keep"/*.deb)")
  # The restorer waits for this check to let go of its pipe, which the
  # kernel does for a killed check too, and reinstalls the copy unless the
  # check said that it did. It holds nothing else of the check's, not the
  # standard streams that CTest waits on.
  # A dpkg killed with the check has left its work half done, which dpkg
  # finishes first; another apt or dpkg at work is waited for, for up to
  # five minutes. Where the copy cannot be installed even then, it stays,
  # for root to install by hand.
  exec {restorer}> >(exec setsid -f env DEBIAN_FRONTEND=noninteractive bash -c '
    name=$1 kept=$2 keep=$3 auto=$4
    [ "$(cat)" != restored ] || exit 0
    for _ in $(seq 30); do
      dpkg --configure -a && apt-get -o DPkg::Lock::Timeout=10 install -y -qq --reinstall \
        --allow-downgrades "$kept" && { [ -z "$auto" ] || apt-mark auto "$name"; } &&
        exec rm -rf "$keep"
      sleep 10
    done' restorer "$name" "$kept" "$keep" "$auto" >/dev/null 2>&1)
  echo "kept a copy of the installed $name package, $version, to put back afterwards"
fi

# Puts back the package found installed, if any, as it was, and tells the
# restorer so (where it has gone, there is no one to tell).
put_back() {
  [ -n "$kept" ] || return 0
  apt_get install -y -qq --reinstall --allow-downgrades "$kept" >/dev/null || return 1
  [ -z "$auto" ] || apt-mark auto "$name" >/dev/null || return 1
  (
    trap '' PIPE
    echo restored >&"$restorer"
  ) 2>/dev/null || true
  rm -rf "$keep"
  kept=
}
make_scratch
ours=1 # the build's package may be installed
trap '[ -z "$ours" ] || removed || true; put_back || true; rm -rf "$scratch"' EXIT

# The build's package, over the one found installed, whatever its version.
apt_get install -y -qq --reinstall --allow-downgrades "$deb" >/dev/null
[ "$(command -v client)" = /usr/bin/client ] || fail "client is not on the PATH after installing"
[ "$(man -w client 2>/dev/null)" = /usr/share/man/man1/client.1.gz ] ||
  fail "man does not find the page after installing"
grep -qx 'License: Expat' /usr/share/doc/client/copyright ||
  fail "the copyright file does not give the MIT (Expat) licence"
printf 'status\n' >"$scratch/command"
client "$scratch/out" "$scratch/command" >/dev/null || fail "the installed client failed"
cmp -s "$scratch/command" "$scratch/out" || fail "the installed client did not deliver"

removed
ours=
hash -r
! command -v client >/dev/null || fail "client is still on the PATH after removing"
[ ! -e /usr/share/man/man1/client.1.gz ] || fail "the manual page is still there after removing"
echo "installed with apt: client on the PATH, man client found, the licence in its copyright file, a command delivered; removed: both gone"

if [ -n "$version" ]; then
  put_back || fail "could not put back the $name package found installed"
  [ "$(dpkg-query -W -f '${Version}' "$name" 2>/dev/null)" = "$version" ] ||
    fail "the $name package found installed, $version, is not installed again"
  [ -z "$(dpkg -V "$name")" ] || fail "the files of the $name package put back are not as dpkg recorded them"
  echo "put back the $name package found installed, $version, its files as dpkg recorded them"
fi
