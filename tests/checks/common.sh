# SPDX-License-Identifier: MIT
# Sourced by each check here, every one of them a test that CTest runs
# (tests/checks/CMakeLists.txt): exit status 77 is a skip, the line before
# it the reason.
set -euo pipefail

# Ends the check as skipped, saying why.
skip() {
  echo "skipped: $*"
  exit 77
}

# Skips unless the command is installed, naming the package that has it.
needs() {
  command -v "$1" >/dev/null || skip "$1 is not installed (Debian's $2)"
}

# A folder of the check's own in TMPDIR, in $scratch, removed when the check
# ends. It is named and locked as the test harness names and locks its own
# (client-scratch-*, flock), so that where CTest kills the check at its
# time-out, when no trap runs, the next test run removes it.
scratch=
make_scratch() {
  local making
  making=$(mktemp -d "${TMPDIR:-/tmp}/.client-scratch-XXXXXX")
  exec {scratch_lock}<"$making"
  flock -n "$scratch_lock"
  scratch=${making%/*}/${making##*/.}
  mv -T -n "$making" "$scratch"
  [ -d "$scratch" ] && [ ! -e "$making" ] || {
    echo "could not name $making $scratch" >&2
    exit 1
  }
  chmod 0755 "$scratch"
  trap 'rm -rf "$scratch"' EXIT
}

# Lines that tools print on every run and that say nothing here, matched
# whole so that nothing else can go with them: clang-tidy's count of the
# warnings it found in headers and does not report, and lintian's notice
# that it runs as root.
drop_noise() {
  sed -E -e '/^[0-9]+ warnings? generated\.$/d' \
    -e '/^running with root privileges is not recommended!$/d'
}

# The compile line of the client in a build, without its source and
# object, one word a line: the flags alone.
client_flags() {
  grep -F '"command":' "$1/compile_commands.json" | grep -F src/client.cpp |
    sed -E 's/^ *"command": "(.*)",?$/\1/; s/ -o [^ ]+//; s/ -c [^ ]+$//' | tr -s ' ' '\n'
}
