#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A CLIENT_PIPE_BUF that the system's PIPE_BUF does not allow stops the
# build when it is configured, saying why; one that it allows configures.
#
#   tests/checks/pipe-buf.sh SOURCE_DIR
. "$(dirname "$0")/common.sh"
source_dir=$1
make_scratch
dir=$scratch/pipe-buf
largest=$(getconf PIPE_BUF /)
for value in 0 -1 4k "$((largest + 1))" 18446744073709551617; do
  if cmake -S "$source_dir" -B "$dir" -DCLIENT_TESTS=OFF -DCLIENT_PIPE_BUF="$value" \
    >"$dir.log" 2>&1 || ! grep -q "CLIENT_PIPE_BUF must be a number of bytes from 1" "$dir.log"; then
    cat "$dir.log"
    echo "CLIENT_PIPE_BUF=$value was not refused as above"
    exit 1
  fi
  echo "refused: CLIENT_PIPE_BUF=$value"
done
for value in 1 512 "$largest"; do
  cmake -S "$source_dir" -B "$dir" -DCLIENT_TESTS=OFF -DCLIENT_PIPE_BUF="$value" >"$dir.log" 2>&1 || {
    cat "$dir.log"
    exit 1
  }
  echo "configured: CLIENT_PIPE_BUF=$value"
done
