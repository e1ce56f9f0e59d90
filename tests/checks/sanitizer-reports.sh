#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# After the last test of a sanitized client: no report in the folder where
# its sanitizers write them, so that none can hide in output that a test
# does not read. The folder goes with the check.
#
#   tests/checks/sanitizer-reports.sh REPORTS_DIR
. "$(dirname "$0")/common.sh"
reports=$1
[ -d "$reports" ] || {
  echo "no folder $reports: the tests never made it"
  exit 1
}
trap 'rm -rf "$reports"' EXIT
if [ -n "$(ls -A "$reports")" ]; then
  for report in "$reports"/*; do
    printf '== %s\n' "$report"
    cat "$report"
  done
  echo "sanitizer reports above"
  exit 1
fi
echo "no sanitizer reports in $reports"
