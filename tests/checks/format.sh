#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The sources follow .clang-format, as clang-format 14, 19 and 21 (Debian 12,
# 13 and testing) read it: the options whose defaults moved between them
# are set explicitly.
#
#   tests/checks/format.sh SOURCE_DIR
. "$(dirname "$0")/common.sh"
needs clang-format clang-format
cd "$1"
clang-format --version
clang-format --dry-run --Werror src/*.cpp tests/*.cpp tests/*.hpp
echo "formatted as .clang-format asks: $(echo src/*.cpp tests/*.cpp tests/*.hpp)"
