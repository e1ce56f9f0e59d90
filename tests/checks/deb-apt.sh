#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a build's Debian package (tests/checks/deb.sh leaves it there)
# with apt as a user would, checks that client is on the PATH with its
# manual page and licence and delivers a command, removes it, and checks
# that it is gone. Needs root, as the kernel sees it (fakeroot only
# pretends). Another apt or dpkg at work is waited for, up to five minutes,
# instead of failing on its lock, and another run of this check (another
# build's, another clone's) for up to ten, by a lock of the machine's.
#
# The machine is left with the client package it had. One of ours that is
# installed already, as README.md installs it, is kept first (dpkg-repack)
# and installed again at the end, at the same version, its files as dpkg
# recorded them; where none was, none is left. Should the check be killed on
# the way (CTest's time-out sends SIGKILL, and no trap runs), a process of
# its own, in a session of its own and adopted by init, does the same once
# the check has gone, and only then lets go of the lock. Another package of
# that name, or one held, is left alone, and the check skips.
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
installed() {
  [ "$(dpkg-query -W -f '${db:Status-Status}' "$name" 2>/dev/null || true)" = installed ]
}

# The lock, in the folder of root's own where the tests keep their locks
# (tests/kernel-settings.sh).
folder=/run/client-tests
mkdir -p -m 0755 "$folder"
if [ -L "$folder" ] || [ "$(stat -c %u "$folder")" != 0 ] ||
  [ -n "$(find "$folder" -maxdepth 0 -perm /022)" ]; then
  fail "$folder is not a folder that root alone may write"
fi
exec {lock}>>"$folder/package.lock"
flock -w 600 "$lock" || fail "another run has held $folder/package.lock for ten minutes"

fields='${Maintainer}|${Homepage}|${Description}'
if installed; then
  [ "$(dpkg-query -W -f "$fields" "$name")" = "$(dpkg-deb -W --showformat "$fields" "$deb")" ] ||
    skip "another package named $name is installed: $(dpkg-query -W -f '${Maintainer}, ${Version}' "$name")"
  [ -z "$(apt-mark showhold "$name")" ] ||
    skip "the $name package installed is held, to be left as it is"
  needs dpkg-repack dpkg-repack
fi

# The restorer reads what to put back on its standard input, line by line,
# until every process of this check has let go of the other end, which the
# kernel does for a killed one too: the folder of a kept copy ("keep
# FOLDER"), whether apt had the package as installed automatically and the
# copy ("kept auto|manual DEB"), and "done" once the check has put it
# back itself. Short of "done", it finishes what a dpkg killed with the
# check left half done, then installs the copy, or removes the build's
# package where nothing was kept, waiting for apt and dpkg for up to five
# minutes. It removes the folder, unless the copy could not be installed,
# which is then left for root to install by hand. It keeps the lock, and
# closes every other descriptor of the check's that it was born with.
exec {restorer}> >(exec setsid -f env DEBIAN_FRONTEND=noninteractive bash -c '
  for fd in /proc/$$/fd/*; do
    fd=${fd##*/}
    [ "$fd" -le 2 ] || [ "$fd" = "$2" ] || eval "exec $fd>&-"
  done
  name=$1 keep= kept= auto= last=
  while read -r word rest; do
    case $word in
      keep) keep=$rest ;;
      kept) read -r auto kept <<<"$rest" ;;
    esac
    last=$word
  done
  [ "$last" != done ] || exec rm -rf "$keep"
  for _ in $(seq 30); do
    if dpkg --configure -a; then
      if [ -n "$kept" ]; then
        apt-get -o DPkg::Lock::Timeout=10 install -y -qq --reinstall --allow-downgrades "$kept" &&
          { [ "$auto" = manual ] || apt-mark auto "$name"; } && exec rm -rf "$keep"
      elif [ "$(dpkg-query -W -f "\${db:Status-Status}" "$name" 2>/dev/null)" != installed ] ||
        apt-get -o DPkg::Lock::Timeout=10 remove -y -qq "$name"; then
        exec rm -rf "$keep"
      fi
    fi
    sleep 10
  done' restorer "$name" "$lock" >/dev/null 2>&1)
tell() {
  echo "$*" >&"$restorer"
}

# The package found installed, if any: a copy of it, its version, and
# whether apt had it as installed automatically.
kept= keep= version= auto=
if installed; then
  version=$(dpkg-query -W -f '${Version}' "$name")
  auto=$(apt-mark showauto "$name")
  keep=$(mktemp -d "${TMPDIR:-/tmp}/client-kept.XXXXXX")
  tell keep "$keep"
  (cd "$keep" && dpkg-repack --tag=none "$name" >repack.log 2>&1) || {
    cat "$keep/repack.log"
    fail "could not keep a copy of the installed $name package"
  }
  kept=$(echo "$keep"/*.deb)
  [ -f "$kept" ] || fail "dpkg-repack made no copy of the installed $name package"
  if [ -n "$auto" ]; then tell kept auto "$kept"; else tell kept manual "$kept"; fi
  echo "kept a copy of the installed $name package, $version, to put back afterwards"
fi

# Puts back the package found installed, if any, as it was, and tells the
# restorer so, once.
put=
put_back() {
  [ -z "$put" ] || return 0
  if [ -n "$kept" ]; then
    apt_get install -y -qq --reinstall --allow-downgrades "$kept" >/dev/null || return 1
    [ -z "$auto" ] || apt-mark auto "$name" >/dev/null || return 1
  fi
  rm -rf "$keep"
  tell done
  put=1
}
make_scratch
ours=1 # the build's package may be installed
trap '[ -z "$ours" ] || apt_get remove -y -qq "$name" >/dev/null || true; put_back || true; rm -rf "$scratch"' EXIT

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

apt_get remove -y -qq "$name" >/dev/null
ours=
hash -r
! command -v client >/dev/null || fail "client is still on the PATH after removing"
[ ! -e /usr/share/man/man1/client.1.gz ] || fail "the manual page is still there after removing"
echo "installed with apt: client on the PATH, man client found, the licence in its copyright file, a command delivered; removed: both gone"

put_back || fail "could not put back the $name package found installed"
if [ -n "$version" ]; then
  [ "$(dpkg-query -W -f '${Version}' "$name" 2>/dev/null)" = "$version" ] ||
    fail "the $name package found installed, $version, is not installed again"
  [ -z "$(dpkg -V "$name")" ] || fail "the files of the $name package put back are not as dpkg recorded them"
  echo "put back the $name package found installed, $version, its files as dpkg recorded them"
fi
