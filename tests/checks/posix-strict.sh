#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The plain POSIX build declares nothing beyond POSIX: the client's source
# with a Linux-only call planted after it, outside the CLIENT_LINUX guard
# (madvise with MADV_HUGEPAGE), does not compile with a portable build's
# flags for want of those names. In a build that takes the Linux paths the
# same planted call compiles, which shows that the call itself is sound.
#
#   tests/checks/posix-strict.sh BUILD_DIR SOURCE_DIR
. "$(dirname "$0")/common.sh"
build=$1
make_scratch
probe=$scratch/planted.cpp
printf '#include "%s/src/client.cpp"\nvoid planted(void* at) { madvise(at, 1, MADV_HUGEPAGE); }\n' \
  "$2" >"$probe"
mapfile -t flags < <(client_flags "$build")
if ! grep -q '^CLIENT_PORTABLE:BOOL=ON$' "$build/CMakeCache.txt"; then
  "${flags[@]}" -fsyntax-only "$probe" || {
    echo "the planted call does not compile with the flags of $build, which takes the Linux paths"
    exit 1
  }
  echo "the planted call compiles with the flags of $build, which takes the Linux paths"
  exit 0
fi
if LC_ALL=C "${flags[@]}" -fsyntax-only "$probe" 2>"$scratch/planted.log"; then
  echo "madvise(..., MADV_HUGEPAGE) outside the guard compiles in the plain POSIX build $build"
  exit 1
fi
cat "$scratch/planted.log"
grep -Eq "('|undeclared identifier ')(madvise|MADV_HUGEPAGE)'( was not declared)?" \
  "$scratch/planted.log" || {
  echo "it failed, but not for want of madvise or MADV_HUGEPAGE"
  exit 1
}
echo "refused by the plain POSIX build $build, as above"
