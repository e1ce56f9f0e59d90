#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# cmake --install puts the binary, the manual page, the copyright file and
# the changelog in place, after a build of the client alone, as a user
# installs after the demo, which builds nothing else.
#
#   tests/checks/install.sh SOURCE_DIR
. "$(dirname "$0")/common.sh"
make_scratch
installed=(bin/client share/man/man1/client.1.gz share/doc/client/copyright
  share/doc/client/changelog.gz)
cmake -S "$1" -B "$scratch/alone" -DCLIENT_TESTS=OFF >/dev/null
cmake --build "$scratch/alone" --target client >/dev/null
cmake --install "$scratch/alone" --prefix "$scratch/prefix" >/dev/null
for file in "${installed[@]}"; do
  [ -f "$scratch/prefix/$file" ] || {
    echo "not installed: $file"
    exit 1
  }
done
echo "installed after building the client alone: ${installed[*]}"
