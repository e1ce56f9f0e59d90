#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# README.md's two ways to install, run as written, line for line from its
# "Install" section, on a machine that has just run tests/run.sh (for CI,
# tests/fresh-root.sh runs it in its root, after the test command), as
# root, in the clone:
#
# 1. the package, built and installed with apt;
# 2. with it installed, the test command's check that installs the build's
#    own package over it and removes it (package.apt), which must put it
#    back: installed, at the same version, its files as dpkg recorded them;
# 3. the install into a prefix from the same build folder, where man finds
#    its page, and its removal, which must leave the package's files alone
#    and none of its own;
# 4. the package's removal.
#
# Ends with "install recipes: passed" or the step that failed. It needs a
# machine with no client package installed, and leaves none; the prefix is
# the README's, root's ~/.local, which holds no client file before or after,
# and the folders that the install made in it are removed again.
set -euo pipefail
cd "$(dirname "$0")/.."
fail() {
  echo "install recipes: FAILED: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || {
  echo "install recipes: skipped: installing a package needs root"
  exit 77
}
[ "$(dpkg-query -W -f '${db:Status-Status}' client 2>/dev/null || true)" != installed ] ||
  fail "a client package is installed already; this is for a machine without one"

# The lines of the nth shell block of the README's "Install" section.
recipe() {
  awk -v want="$1" '/^## / { section = $0 } section != "## Install" { next }
    /^```sh$/ { n++; inside = n == want; next } /^```$/ { inside = 0 } inside' README.md
}
# Runs lines in one shell, as a user pastes them, showing each.
run() {
  # A question (apt remove asks one) is answered yes.
  { yes || true; } | bash -euo pipefail -xc "$1"
}
package=$(recipe 1)
prefix_lines=$(recipe 2)
[ -n "$package" ] && [ -n "$prefix_lines" ] || fail "README.md's Install section has no two recipes"
prefix=$(eval echo ~/.local)
owned() {
  find "$prefix" -name '*client*' 2>/dev/null || true
}
[ -z "$(owned)" ] || fail "$prefix holds client files before the install: $(owned)"
# The folders that the install may make, deepest first, and those of them
# not there yet.
folders=("$prefix/share/man/man1" "$prefix/share/man" "$prefix/share/doc" "$prefix/share"
  "$prefix/bin" "$prefix")
made=()
for folder in "${folders[@]}"; do
  [ -e "$folder" ] || made+=("$folder")
done

echo "== install recipes: the package, installed"
run "$(grep -v '^apt remove' <<<"$package")" >/dev/null
version=$(dpkg-query -W -f '${Version}' client)
manual=$(apt-mark showmanual client)
sum=$(md5sum /usr/bin/client)
# The package as installed, and kept so: same version, mark and files.
as_installed() {
  [ "$(dpkg-query -W -f '${db:Status-Status} ${Version}' client 2>/dev/null)" = "installed $version" ] ||
    fail "$1: the package is not installed at $version"
  [ "$(apt-mark showmanual client)" = "$manual" ] || fail "$1: apt's mark of the package changed"
  [ -z "$(dpkg -V client)" ] || fail "$1: its files are not as dpkg recorded them: $(dpkg -V client)"
  [ "$(md5sum /usr/bin/client)" = "$sum" ] || fail "$1: /usr/bin/client changed"
}
as_installed "installed"

echo "== install recipes: the test command's package check, with the package installed"
ctest --preset release -R '^package\.apt$' --output-on-failure ||
  fail "package.apt failed with the package installed"
as_installed "after package.apt"

echo "== install recipes: the install into a prefix, and its removal"
run "$(grep -v '^rm' <<<"$prefix_lines")" >/dev/null
page=$(PATH=$prefix/bin:$PATH man -w client)
[ "$page" = "$prefix/share/man/man1/client.1.gz" ] ||
  fail "man finds $page, not the page in $prefix, through the PATH"
run "$(grep '^rm' <<<"$prefix_lines")" >/dev/null
[ -z "$(owned)" ] || fail "the removal left client files in $prefix: $(owned)"
for folder in "${made[@]}"; do
  rmdir "$folder" || fail "the install made $folder, which the removal left with something in it"
done
as_installed "after the install into $prefix and its removal"

echo "== install recipes: the package, removed"
run "$(grep '^apt remove' <<<"$package")" >/dev/null
[ -z "$(dpkg-query -W -f '${db:Status-Status}' client 2>/dev/null | grep -x installed)" ] ||
  fail "the package is still installed after its removal"
[ ! -e /usr/bin/client ] || fail "/usr/bin/client is still there after the removal"
echo "install recipes: passed"
