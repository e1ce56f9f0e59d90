#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian package of a build, linked dynamically or statically: built,
# depending on the C library (or, static, on nothing), found clean by
# lintian with no override but the ones a static PIE needs, and holding the
# build's binary, stripped and hardened as the build's own. The package is
# left in the build folder, for the check that installs it.
#
#   tests/checks/deb.sh BUILD_DIR dynamic|static
. "$(dirname "$0")/common.sh"
needs dpkg-shlibdeps dpkg-dev
needs lintian lintian
build=$1 linking=$2
make_scratch
rm -f "$build"/client_*.deb
cmake --build "$build" --target package >/dev/null
deb=$(echo "$build"/client_*.deb)
echo "$deb"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
case $linking in
  dynamic) [[ $depends == libc6* ]] ;;
  static) [ -z "$depends" ] ;;
esac || {
  echo "a $linking client's package should not depend on that"
  exit 1
}
# lintian leaves a temporary file behind on every run, in TMPDIR: here in
# the scratch folder.
TMPDIR=$scratch lintian --fail-on error,warning "$deb" 2>&1 | drop_noise
echo "lintian: no error or warning"
dpkg-deb -x "$deb" "$scratch/unpacked"
"$(dirname "$0")/hardening.sh" "$build" "$linking" "$scratch/unpacked/usr/bin/client"
