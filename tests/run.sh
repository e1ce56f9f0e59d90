#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every check the project has, from a fresh clone: source format, the man
# page, the release build with warnings as errors, clang-tidy over both the
# Linux and the plain POSIX code, installation, the Debian package, and the
# test suite against each build CI makes (see CMakePresets.json): the
# sanitizers (clang++), the plain POSIX paths, the plain POSIX paths cutting
# lines at 512 bytes as macOS and the BSDs do (the whole-line tests), a
# clang++ release build, the client built for 32-bit x86 by g++, by clang++
# and by g++ with the UndefinedBehaviorSanitizer, each run by qemu-i386, and
# the release build (g++). Installs what it needs first, where it can
# (tests/prerequisites.sh).
#
# Each check counts as one test, and so does each test of each suite. The
# last line sums them up: "N passed, M failed, K skipped"; the exit status
# is 0 only when nothing failed. A failing suite does not stop the others;
# only a failure that the rest depends on does (the prerequisites, the
# release build), and the sum is printed all the same. Without root, each
# suite is skipped, saying why, and so is installing the Debian package.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
scratch=$(mktemp -d)
passed=0 failed=0 skipped=0
declare -A built=() tested=()

verdict() {
  local status=$?
  rm -rf "$scratch"
  # Stopped by a signal or by a command outside every check: that is a
  # failure too, or the sum would say all went well.
  if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then
    failed=1
  fi
  printf '\n%d passed, %d failed, %d skipped\n' "$passed" "$failed" "$skipped"
  if [ "$failed" -eq 0 ]; then
    exit 0
  fi
  exit $((status != 0 ? status : 1))
}
trap verdict EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

title() { printf '\n== %s\n' "$*"; }

# One check, counted as one test. The command says it skipped by setting
# skip_reason and returning 0.
skip_reason=
check() {
  local name=$1
  shift
  title "$name"
  skip_reason=
  if ! "$@"; then
    echo "FAILED: $name"
    failed=$((failed + 1))
    return 1
  fi
  if [ -n "$skip_reason" ]; then
    echo "skipped: $skip_reason"
    skipped=$((skipped + 1))
  else
    passed=$((passed + 1))
  fi
}

stop() {
  echo "stopping: the checks left need what just failed"
  exit 1
}

# Lines that tools print on every run and that say nothing here, matched
# whole so that nothing else can go with them: clang-tidy's count of the
# warnings it found in headers and does not report, and lintian's notice
# that it runs as root.
drop_noise() {
  sed -E -e '/^[0-9]+ warnings? generated\.$/d' \
    -e '/^running with root privileges is not recommended!$/d'
}

build() {
  cmake --preset "$1" >/dev/null &&
    cmake --build --preset "$1" -j "$jobs" &&
    built[$1]=yes
}

format() {
  clang-format --dry-run --Werror src/*.cpp tests/*.cpp tests/*.hpp
}

man_page() {
  local warnings
  warnings=$(groff -man -ww -z doc/client.1 2>&1) || {
    printf '%s\n' "$warnings"
    return 1
  }
  [ -z "$warnings" ] || {
    printf '%s\n' "$warnings"
    return 1
  }
}

tidy() {
  clang-tidy -p "$1" --quiet src/client.cpp 2>&1 | drop_noise
}

installation() {
  local file installed
  installed=(bin/client share/man/man1/client.1.gz share/doc/client/copyright
    share/doc/client/changelog.gz)
  cmake --install build --prefix "$scratch/prefix" >/dev/null || return 1
  for file in "${installed[@]}"; do
    [ -f "$scratch/prefix/$file" ] || {
      echo "not installed: $file"
      return 1
    }
  done
  echo "installed: ${installed[*]}"
}

deb=
package() {
  rm -f build/client_*.deb
  cmake --build build --target package >/dev/null || return 1
  deb=$(echo build/client_*.deb)
  echo "$deb"
  lintian --fail-on error,warning "$deb" 2>&1 | drop_noise
}

package_with_apt() {
  local output status=0
  output=$(tests/package.sh "$deb") || status=$?
  case $status in
    0) printf '%s\n' "$output" ;;
    77) skip_reason=${output#skipped: } ;;
    *)
      printf '%s\n' "$output"
      return 1
      ;;
  esac
}

# Sanitizer reports go to files, so that none can hide in output a test does
# not read; clients that run as other users write there too.
new_log_dir() {
  mkdir -m 1777 "$scratch/$1"
  echo "$scratch/$1"
}

no_reports() {
  if [ -n "$(ls -A "$1")" ]; then
    cat "$1"/*
    echo "sanitizer reports above"
    return 1
  fi
  echo "no sanitizer reports"
}

# The test suite of one preset, each of its tests counted from ctest's
# JUnit report: run passes, a skip that the test itself declared (GTest's
# SKIPPED, as gtest_discover_tests matches it) or a disabled test is
# skipped, and anything else, a test ctest could not even start among them,
# fails. Arguments after the preset and the client's build are the
# environment to run it in.
suite() {
  local preset=$1 client_build=$2 report=$scratch/$1.xml status=0 total ran skips
  shift 2
  title "tests, preset $preset"
  if [ -z "${built[$client_build]:-}" ]; then
    echo "not run: the $client_build build failed"
    return 1
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: the suite needs root (it runs clients as the user nobody, changes kernel settings)"
    skipped=$((skipped + 1))
    return 0
  fi
  tested[$preset]=yes
  env "$@" ctest --preset "$preset" -j "$jobs" --no-tests=error --output-junit "$report" ||
    status=$?
  if [ ! -f "$report" ]; then
    echo "FAILED: ctest --preset $preset wrote no report"
    failed=$((failed + 1))
    return 1
  fi
  total=$(grep -c '<testcase ' "$report" || true)
  ran=$(grep -c '<testcase [^>]* status="run">' "$report" || true)
  skips=$(($(grep -c '<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>' "$report" || true) +
    $(grep -c '<testcase [^>]* status="disabled">' "$report" || true)))
  passed=$((passed + ran))
  skipped=$((skipped + skips))
  failed=$((failed + total - ran - skips))
  echo "preset $preset: $ran passed, $((total - ran - skips)) failed, $skips skipped"
  if [ "$status" -ne 0 ] && [ "$total" -eq "$((ran + skips))" ]; then
    echo "FAILED: ctest --preset $preset exited with $status"
    failed=$((failed + 1))
  fi
  [ "$status" -eq 0 ]
}

check "prerequisites" tests/prerequisites.sh tests || stop
check "format (clang-format)" format || true
check "man page (groff -man -ww)" man_page || true
check "release build (g++)" build release || stop
check "portable build (POSIX only, g++)" build portable || true
check "clang-tidy, the Linux paths" tidy build || true
check "clang-tidy, the POSIX paths" tidy build-portable || true
check "install" installation || true
if check "Debian package (built, lintian)" package; then
  check "Debian package (installed and removed with apt)" package_with_apt || true
fi

check "sanitizer build (clang++, AddressSanitizer and UndefinedBehaviorSanitizer)" \
  build sanitize || true
logs=$(new_log_dir sanitizer-logs)
suite sanitize sanitize ASAN_OPTIONS="log_path=$logs/asan" \
  UBSAN_OPTIONS="log_path=$logs/ubsan:print_stacktrace=1" || true
if [ -n "${tested[sanitize]:-}" ]; then
  check "sanitizer reports (sanitize)" no_reports "$logs" || true
fi

suite portable portable || true

check "portable build cutting lines at 512 bytes (POSIX only, g++)" build portable-512 || true
suite portable-512 portable-512 || true

check "clang++ release build" build clang || true
suite clang clang || true

check "32-bit build (g++ -m32)" build i386 || true
suite i386 i386 || true

check "32-bit build (clang++ -m32)" build i386-clang || true
suite i386-clang i386-clang || true

check "32-bit build with UndefinedBehaviorSanitizer (g++ -m32)" build i386-ubsan || true
logs=$(new_log_dir sanitizer-logs-i386-ubsan)
suite i386-ubsan i386-ubsan UBSAN_OPTIONS="log_path=$logs/ubsan:print_stacktrace=1" || true
if [ -n "${tested[i386-ubsan]:-}" ]; then
  check "sanitizer reports (i386-ubsan)" no_reports "$logs" || true
fi

suite release release || true
