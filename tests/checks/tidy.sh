#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# clang-tidy over the client, with the checks of .clang-tidy and warnings as
# errors, as a build compiles it: the Linux paths in a build that takes them,
# the plain POSIX ones in a portable build.
#
#   tests/checks/tidy.sh BUILD_DIR SOURCE_DIR
. "$(dirname "$0")/common.sh"
needs clang-tidy clang-tidy
# clang-tidy reads the compile line of g++'s build, whose flags clang may not
# use on every machine (-fstack-clash-protection on arm64): a word that the
# line has and clang leaves unused says nothing of the code.
clang-tidy -p "$1" --quiet --extra-arg=-Wno-unused-command-line-argument \
  "$2/src/client.cpp" 2>&1 | drop_noise
echo "clang-tidy found nothing in src/client.cpp as $1 compiles it"
