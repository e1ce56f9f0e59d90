#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The manual page renders without a warning.
#
#   tests/checks/man-page.sh SOURCE_DIR
. "$(dirname "$0")/common.sh"
needs groff groff-base
warnings=$(groff -man -ww -z "$1/doc/client.1" 2>&1) || {
  printf '%s\n' "$warnings"
  exit 1
}
if [ -n "$warnings" ]; then
  printf '%s\n' "$warnings"
  exit 1
fi
echo "doc/client.1 renders without a warning"
