#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian package as a distribution builds it from a release: the
# sources of the checked-out commit from git archive, as its tarball, and a
# debian/ folder of a packager's own, made here (upstream carries none),
# whose rules are dh's three lines with no override. dpkg-buildpackage runs
# as an unprivileged user (nobody, where this runs as root), with no root
# for the package either (Rules-Requires-Root: no), in an environment of
# its own, and dh_auto_test runs the tests as a plain ctest: the packager's
# tier, the tests labelled root or large disabled. That tier then runs once
# more in the same build under fakeroot, as some packagers' builds run their
# tests: there the tests must not take fakeroot's pretended root for root's
# power, nor let its preloaded library into a client that strace traces.
# Last, lintian on what it made, with no override.
#
#   tests/checks/debian.sh SOURCE_DIR
. "$(dirname "$0")/common.sh"
needs git git
needs dpkg-buildpackage dpkg-dev
needs dh debhelper
needs lintian lintian
needs fakeroot fakeroot
cd "$1"
git rev-parse --verify -q HEAD >/dev/null || skip "$1 is not a git checkout"
version=$(sed -n '1s/^client (\([^)]*\)) .*/\1/p' packaging/changelog)
[ -n "$version" ] || {
  echo "no version in packaging/changelog's first line"
  exit 1
}
make_scratch
debian=$scratch/debian
mkdir "$debian"
source=$debian/client-$version
git archive --format=tar.gz --prefix="client-$version/" -o "$debian/client_$version.orig.tar.gz" HEAD
tar -C "$debian" -xzf "$debian/client_$version.orig.tar.gz"
mkdir -p "$source/debian/source"
echo '3.0 (quilt)' >"$source/debian/source/format"
printf '#!/usr/bin/make -f\n%%:\n\tdh $@\n' >"$source/debian/rules"
chmod 0755 "$source/debian/rules"
cp packaging/copyright "$source/debian/copyright"
cat >"$source/debian/changelog" <<CHANGELOG
client ($version-1) unstable; urgency=medium

  * Packaged from upstream's commit $(git rev-parse --short HEAD).

 -- The client packagers <packagers@client.invalid>  $(git log -1 --format=%cD HEAD)
CHANGELOG
cat >"$source/debian/control" <<'CONTROL'
Source: client
Section: utils
Priority: optional
Maintainer: The client packagers <packagers@client.invalid>
Build-Depends: debhelper-compat (= 13), cmake (>= 3.25), libgtest-dev <!nocheck>,
 sqlite3 <!nocheck>, strace <!nocheck>
Standards-Version: 4.6.2
Rules-Requires-Root: no

Package: client
Architecture: any
Depends: ${shlibs:Depends}, ${misc:Depends}
Description: deliver one command into a named pipe (FIFO)
 client reads a command file whole, echoes it on standard output, writes it
 into a named pipe that a server reads, and closes the pipe so that the
 server meets end-of-file.
CONTROL
as=()
if [ "$(awk '/^Uid:/ { print $3 }' /proc/self/status)" = 0 ]; then
  chown -R 65534:65534 "$debian"
  as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
# A packager's environment: none of this machine's, nor of the ctest that
# runs this check.
packager=(env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$debian" TMPDIR="$debian"
  DEB_BUILD_OPTIONS="parallel=$(nproc)")
(cd "$source" && ${as[@]+"${as[@]}"} "${packager[@]}" dpkg-buildpackage -us -uc -b) 2>&1 |
  tee "$debian/build.log"
# As dh_auto_test runs it, ctest runs the packager's tier alone.
grep -Eq '^[[:space:]]*[0-9]+ - LargeCommand\.NoCallMovesMoreThanIntMax \(Disabled\)$' \
  "$debian/build.log" || {
  echo "dh_auto_test's plain ctest did not leave out the tests labelled large"
  exit 1
}
echo "built as $(${as[@]+"${as[@]}"} id -un): $(cd "$debian" && echo client*.deb)"
dpkg-deb -c "$debian/client_$version-1_"*.deb
echo "the packager's tier once more, under fakeroot"
(cd "$source" && ${as[@]+"${as[@]}"} "${packager[@]}" fakeroot \
  ctest --test-dir "obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)" -j "$(nproc)" \
  --output-on-failure --no-tests=error)
# The one tag left out is about Debian's archive, not the package: a first
# upload closes the bug that announced it, which this build has not.
TMPDIR=$scratch lintian --fail-on error,warning --suppress-tags initial-upload-closes-no-bugs \
  "$debian"/client_"$version"-1_*.changes 2>&1 | drop_noise
echo "lintian: no error or warning"
