#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every check and test the project has, from a fresh clone: installs what
# they need where it is missing (tests/prerequisites.sh tests), then runs
# each workflow preset of CMakePresets.json in turn, as
# cmake --workflow --list-presets lists them: each configures a build,
# builds it, and runs its tests and the project's checks that it holds with
# CTest. The last line is the verdict, summed from the JUnit reports that
# CTest writes: "N passed, M failed, K skipped"; the exit status is 0 only
# when nothing failed. A workflow that fails before its tests counts as one
# failure.
#
# A workflow that cannot run here is skipped, saying why, and counted as one
# skip: the client for another machine where this machine lacks the cross
# compiler or the emulator that its toolchain file names (Debian has them
# for some machines only), or the C library that the emulator loads it
# with; on a machine of that kind itself, whose own client the release
# build is; and on a machine whose own programs are emulated (a root of
# another architecture), where the client would be emulated twice.
#
# Each workflow prints one line, with its counts and time; what it printed
# is in a folder of logs named at the start, and the end of it is shown when
# it fails.
set -euo pipefail
cd "$(dirname "$0")/.."
tests/prerequisites.sh tests
logs=$(mktemp -d "${TMPDIR:-/tmp}/client-tests.XXXXXX")
echo "what each workflow printed: $logs"
passed=0 failed=0 skipped=0

verdict() {
  local status=$?
  # Stopped by a signal or by a command outside every workflow: that is a
  # failure too, or the sum would say that all went well.
  if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then
    failed=1
  fi
  printf '\n%d passed, %d failed, %d skipped\n' "$passed" "$failed" "$skipped"
  [ "$failed" -eq 0 ] || exit $((status != 0 ? status : 1))
}
trap verdict EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Every build uses both cores; how many tests run at once the presets say.
CMAKE_BUILD_PARALLEL_LEVEL=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL
emulated=$(cmake -P cmake/emulated.cmake 2>&1)
machine=$(g++ -dumpmachine)

# Why a workflow preset cannot run here, if it cannot: one whose client is
# another machine's, by the toolchain file named for that machine's GNU
# triplet, needs Debian's cross compiler for it and the emulator that the
# file names. For i386 the emulator loads the client with this machine's
# own 32-bit C library; for the others, with the cross compiler's.
unavailable() {
  local toolchain triplet emulator
  # Where it cannot be told, the workflow runs, and fails where it cannot.
  toolchain=$(cmake -DPRESET="$1" -P cmake/preset-toolchain.cmake) || return 0
  [ -n "$toolchain" ] || return 0
  triplet=$(basename "$toolchain" .cmake)
  emulator=$(sed -n 's/^set(client_qemu \(.*\))$/\1/p' "$toolchain")
  if [ "$triplet" = "$machine" ]; then
    echo "this machine is $triplet: the release build is its client"
  elif [ -n "$emulated" ]; then
    echo "this machine is itself emulated ($emulated): its $triplet client would be emulated twice"
  elif ! command -v "$triplet-g++" >/dev/null; then
    echo "no $triplet-g++ here (Debian's g++-$triplet)"
  elif ! command -v "$emulator" >/dev/null; then
    echo "no $emulator here (Debian's qemu-user)"
  elif [ "$triplet" = i686-linux-gnu ] && [ ! -e /lib/ld-linux.so.2 ]; then
    echo "no /lib/ld-linux.so.2 here (Debian's libc6-i386), which $emulator loads the client with"
  fi
}

# What CTest's JUnit report says of each test, summed: a test that ran and
# passed, one that skipped, saying why (GoogleTest's SKIPPED, or a check's
# status 77) or was disabled, and every other one, one that could not even
# start among them, failed.
counted() {
  awk '/<testcase / {
      if (open) failed++
      open = 1
      if ($0 ~ /status="run"/) { passed++; open = 0 }
      else if ($0 ~ /status="disabled"/) { skipped++; open = 0 }
    }
    open && /<skipped message="SKIP_/ { skipped++; open = 0 }
    open && /<\/testcase>/ { failed++; open = 0 }
    END { print passed + 0, failed + 0, skipped + 0 }' "$1"
}

for preset in $(cmake --workflow --list-presets | sed -n 's/^ *"\([^"]*\)".*/\1/p'); do
  reason=$(unavailable "$preset")
  if [ -n "$reason" ]; then
    echo "$preset: skipped: $reason"
    skipped=$((skipped + 1))
    continue
  fi
  log=$logs/$preset.log
  report=build-$preset/junit.xml
  start=$SECONDS
  rm -f "$report"
  status=0
  cmake --workflow --preset "$preset" >"$log" 2>&1 || status=$?
  if [ ! -f "$report" ]; then
    tail -n 30 "$log" | sed 's/^/  | /'
    echo "$preset: FAILED before its tests, with status $status after $((SECONDS - start)) s; its output is in $log"
    failed=$((failed + 1))
    continue
  fi
  read -r ran bad skips < <(counted "$report")
  passed=$((passed + ran)) failed=$((failed + bad)) skipped=$((skipped + skips))
  if [ "$status" -ne 0 ]; then
    # Each failed test's first words on what failed (GoogleTest's "Failure"
    # and what follows it), then CTest's list of them.
    grep -A 12 -m 5 -e ': Failure$' -e '^FAILED: ' "$log" | sed 's/^/  | /' || true
    sed -n '/^The following tests FAILED:/,$p' "$log" | sed 's/^/  | /'
  fi
  echo "$preset: $ran passed, $bad failed, $skips skipped ($((SECONDS - start)) s)"
  if [ "$status" -ne 0 ] && [ "$bad" -eq 0 ]; then
    echo "$preset: FAILED: cmake --workflow exited with $status; its output is in $log"
    failed=$((failed + 1))
  fi
done
