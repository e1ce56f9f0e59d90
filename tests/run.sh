#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every check the project has, from a fresh clone: source format, the man
# page, the release build with warnings as errors and the hardening a
# distribution gives its programs, clang-tidy over both the Linux and the
# plain POSIX code, installation, the Debian package (lintian, apt, and
# made twice, under umasks 022 and 077, to the same bytes), the package
# built as a distribution builds it (debhelper from a git archive, by an
# unprivileged user, the tests run), the configure-time check of
# CLIENT_PIPE_BUF, and the test suite against each build CI makes (see
# CMakePresets.json): the sanitizers (clang++), the plain POSIX paths, the
# plain POSIX paths cutting lines at 512 bytes as macOS and the BSDs do (the
# check of each write's cut), a clang++ release build, a static build, the
# client built for other machines by Debian's cross compilers and run by
# qemu-user: for i386 (32-bit x86) by g++, by clang++ and by g++ with the
# UndefinedBehaviorSanitizer, and the plain POSIX one (the tests for 32-bit
# clients), for arm64, armhf, ppc64el and s390x by g++, each also with the
# whole test suite built for it and emulated too (but the tests labelled
# large), the tier a distribution's build runs (unprivileged, without the
# tests labelled root or large; as it is and under fakeroot), and the
# release build (g++). The
# plain POSIX build is also shown to refuse a Linux-only call left outside
# its guard, and the packager's compile flags to be kept. Installs what it
# needs first, where it can (tests/prerequisites.sh).
#
# Each check counts as one test, and so does each test of each suite. The
# last line sums them up: "N passed, M failed, K skipped"; the exit status
# is 0 only when nothing failed. A failing suite does not stop the others;
# only a failure that the rest depends on does (the prerequisites, the
# release build), and the sum is printed all the same. Without root, the
# tests that need it (running clients as other users, changing kernel
# settings, mounting) skip, each saying why, and so does installing the
# Debian package.
#
# Each check prints one line, with its time; what it printed goes to a log
# of its own in a folder named at the start, and the log's end is shown when
# the check fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
scratch=$(mktemp -d)
logs=$(mktemp -d "${TMPDIR:-/tmp}/client-tests.XXXXXX")
# Clients that the tests run as other users write their sanitizer reports
# in here too.
chmod 0755 "$logs"
echo "logs of each check: $logs"
passed=0 failed=0 skipped=0
declare -A built=() tested=()
# Debian's name for this machine's architecture.
host_arch=$(dpkg --print-architecture 2>/dev/null || uname -m)
# Whether this machine's programs run through an emulator, as in a root of
# another machine's that binfmt_misc hands to qemu (tests/fresh-root.sh
# ARCH): the kernel's CPU is x86 where uname, which the emulator answers,
# names another, or Arm where it names neither Arm nor x86.
emulated=
kernel_cpu=$(sed -n 's/^cpu:type:\([^,:]*\).*/\1/p' /sys/devices/system/cpu/modalias \
  2>/dev/null || true)
case $kernel_cpu:$(uname -m) in
  x86:x86_64 | x86:i?86 | aarch64:aarch64 | aarch64:arm*) ;;
  x86:* | aarch64:*) emulated="its $(uname -m) programs run on an $kernel_cpu CPU" ;;
esac
# The kernel settings the protected-files tests change, as found, put back
# at the end where a test left them changed (tests/kernel-settings.sh).
settings_found=$(tests/kernel-settings.sh record)

verdict() {
  local status=$?
  rm -rf "$scratch" ${tier:+"$tier"} ${debian:+"$debian"}
  "$root/tests/kernel-settings.sh" restore "$settings_found" || true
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

# A log's file name from a check's name.
log_of() {
  local name
  name=$(tr -cs 'A-Za-z0-9+' '-' <<<"$1")
  printf '%s/%02d-%s.log' "$logs" "$((passed + failed + skipped + 1))" "${name%-}"
}

# What a failed check printed last, and where the rest is.
show_failure() {
  tail -n 30 "$2" | sed 's/^/  | /'
  echo "FAILED: $1 (after $3 s; its whole output is in $2)"
}

# One check, counted as one test, on one line with its time. The command
# says it skipped by setting skip_reason and returning 0. With --show, what
# it prints is shown as it comes as well (a few lines, such as where apt's
# output goes), from a command that sets nothing here.
skip_reason=
check() {
  local show='' name log start=$SECONDS status=0
  if [ "$1" = --show ]; then
    show=yes
    shift
  fi
  name=$1
  shift
  log=$(log_of "$name")
  skip_reason=
  if [ -n "$show" ]; then
    "$@" 2>&1 | tee "$log" || status=${PIPESTATUS[0]}
  else
    "$@" >"$log" 2>&1 || status=$?
  fi
  if [ "$status" -ne 0 ]; then
    [ -n "$show" ] || show_failure "$name" "$log" "$((SECONDS - start))"
    [ -z "$show" ] || echo "FAILED: $name (after $((SECONDS - start)) s; its output is in $log)"
    failed=$((failed + 1))
    return 1
  fi
  if [ -n "$skip_reason" ]; then
    echo "skipped: $name: $skip_reason"
    skipped=$((skipped + 1))
  else
    echo "passed: $name ($((SECONDS - start)) s)"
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

# lintian leaves a temporary file behind on every run, in TMPDIR: here in
# the scratch folder, which goes at the end.
run_lintian() {
  TMPDIR=$scratch lintian "$@"
}

# On an emulated machine the tests' time limits grow, as for tests built for
# another machine.
build() {
  cmake --preset "$1" ${emulated:+-DCLIENT_TESTS_EMULATED=ON} >/dev/null &&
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

# clang-tidy reads the compile line of g++'s build, whose flags clang may
# not use on every machine (-fstack-clash-protection on arm64): a word that
# the line has and clang leaves unused says nothing of the code.
tidy() {
  clang-tidy -p "$1" --quiet --extra-arg=-Wno-unused-command-line-argument src/client.cpp 2>&1 |
    drop_noise
}

# As a user installs after the demo, which builds the client alone.
installation() {
  local file installed
  installed=(bin/client share/man/man1/client.1.gz share/doc/client/copyright
    share/doc/client/changelog.gz)
  cmake -S . -B "$scratch/alone" -DCLIENT_TESTS=OFF >/dev/null &&
    cmake --build "$scratch/alone" --target client >/dev/null &&
    cmake --install "$scratch/alone" --prefix "$scratch/prefix" >/dev/null || return 1
  for file in "${installed[@]}"; do
    [ -f "$scratch/prefix/$file" ] || {
      echo "not installed: $file"
      return 1
    }
  done
  echo "installed after building the client alone: ${installed[*]}"
}

# The Debian package of a build, dynamic or static: its dependencies (the C
# library, or none), lintian with no override but the one a static PIE
# needs, and the binary it holds, stripped, hardened as the build's.
deb=
package() {
  local dir=$1 linking=$2 depends
  rm -f "$dir"/client_*.deb
  cmake --build "$dir" --target package >/dev/null || return 1
  deb=$(echo "$dir"/client_*.deb)
  echo "$deb"
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  case $linking in
    dynamic) [[ $depends == libc6* ]] ;;
    static) [ -z "$depends" ] ;;
  esac || {
    echo "a $linking client's package should not depend on that"
    return 1
  }
  run_lintian --fail-on error,warning "$deb" 2>&1 | drop_noise || return 1
  rm -rf "$scratch/unpacked"
  dpkg-deb -x "$deb" "$scratch/unpacked" &&
    tests/hardening.sh "$dir" "$linking" "$scratch/unpacked/usr/bin/client"
}

# The package, bit for bit, from two clones of this commit in folders of
# different names and depths, each built as a user builds it: one under the
# usual umask 022, the other under 077, which would leave folders that only
# their owner may enter. Its members: every folder 0755, every file 0644 or
# 0755.
reproducible_package() {
  local one=$scratch/reproducible/client two=$scratch/other/place/client odd
  (umask 022 && built_alone "$one") && (umask 077 && built_alone "$two") || return 1
  cmp "$one"/build/client_*.deb "$two"/build/client_*.deb || return 1
  echo "the same bytes from $one (umask 022) and $two (umask 077):" \
    "$(sha256sum "$one"/build/client_*.deb)"
  odd=$(dpkg-deb -c "$two"/build/client_*.deb |
    grep -Ev '^(drwxr-xr-x|-rw-r--r--|-rwxr-xr-x) root/root ' || true)
  [ -z "$odd" ] || {
    printf '%s\n' "$odd"
    echo "members above with modes other than 0755 for a folder, 0644 or 0755 for a file"
    return 1
  }
  echo "every folder 0755, every file 0644 or 0755"
}

# A clone of this commit, and its package, built as a user builds them.
built_alone() {
  git clone -q "$root" "$1" &&
    cmake -S "$1" -B "$1/build" -DCLIENT_TESTS=OFF >/dev/null &&
    cmake --build "$1/build" --target package >/dev/null
}

# The Debian package as a distribution builds it from a release: the
# sources of this commit from git archive, as its tarball, and a debian/
# folder of the packager's own, made here (upstream carries none), whose
# rules are dh's three lines with no override. dpkg-buildpackage runs as an
# unprivileged user (nobody, where this runs as root), with no root for the
# package either (Rules-Requires-Root: no), and dh_auto_test runs the tests
# as a plain ctest: the packager's tier, the tests labelled root or large
# disabled. Then lintian on what it made, with no override.
debian=
debian_build() {
  local version source as=()
  version=$(sed -n '1s/^client (\([^)]*\)) .*/\1/p' packaging/changelog)
  [ -n "$version" ] || {
    echo "no version in packaging/changelog's first line"
    return 1
  }
  debian=$(mktemp -d "${TMPDIR:-/tmp}/client-debian.XXXXXX")
  source=$debian/client-$version
  git archive --format=tar.gz --prefix="client-$version/" -o "$debian/client_$version.orig.tar.gz" \
    HEAD &&
    tar -C "$debian" -xzf "$debian/client_$version.orig.tar.gz" &&
    mkdir -p "$source/debian/source" || return 1
  echo '3.0 (quilt)' >"$source/debian/source/format"
  printf '#!/usr/bin/make -f\n%%:\n\tdh $@\n' >"$source/debian/rules"
  chmod 0755 "$source/debian/rules"
  cp packaging/copyright "$source/debian/copyright"
  cat >"$source/debian/changelog" <<CHANGELOG
client ($version-1) unstable; urgency=medium

  * Packaged from upstream's commit $(git rev-parse --short HEAD).

 -- The client packagers <packagers@client.invalid>  $(git log -1 --format=%cD HEAD)
CHANGELOG
  cat >"$source/debian/control" <<'CONTROL'
Source: client
Section: utils
Priority: optional
Maintainer: The client packagers <packagers@client.invalid>
Build-Depends: debhelper-compat (= 13), cmake (>= 3.25), libgtest-dev <!nocheck>,
 sqlite3 <!nocheck>, strace <!nocheck>
Standards-Version: 4.6.2
Rules-Requires-Root: no

Package: client
Architecture: any
Depends: ${shlibs:Depends}, ${misc:Depends}
Description: deliver one command into a named pipe (FIFO)
 client reads a command file whole, echoes it on standard output, writes it
 into a named pipe that a server reads, and closes the pipe so that the
 server meets end-of-file.
CONTROL
  if [ "$(id -u)" -eq 0 ]; then
    chown -R 65534:65534 "$debian"
    as=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$debian")
  fi
  (cd "$source" && ${as[@]+"${as[@]}"} env DEB_BUILD_OPTIONS="parallel=$jobs" \
    dpkg-buildpackage -us -uc -b) 2>&1 | tee "$debian/build.log" || return 1
  # As dh_auto_test runs it, ctest runs the packager's tier alone.
  grep -Eq '^[[:space:]]*[0-9]+ - LargeCommand\.NoCallMovesMoreThanIntMax \(Disabled\)$' \
    "$debian/build.log" || {
    echo "dh_auto_test's plain ctest did not leave out the tests labelled large"
    return 1
  }
  echo "built as $(${as[@]+"${as[@]}"} id -un): $(cd "$debian" && echo client*.deb)"
  dpkg-deb -c "$debian/client_$version-1_"*.deb
  # The one tag left out is about Debian's archive, not the package: a
  # first upload closes the bug that announced it, which this build has not.
  run_lintian --fail-on error,warning --suppress-tags initial-upload-closes-no-bugs \
    "$debian"/client_"$version"-1_*.changes 2>&1 | drop_noise
}

# The client built for another machine (a preset of CMakePresets.json, named
# for Debian's architecture) by Debian's cross compiler for it, where this
# machine has that compiler, the emulator, and the C library that the
# emulator loads for it. Skipped, saying why, where one is missing
# (tests/prerequisites.sh installs them where Debian has them for this
# machine), and on a machine of that architecture, whose own client the
# release build is.
cross_build() {
  local arch=$1 triplet=$2 emulator=$3 loader=$4 what=$5 reason=
  if [ "$arch" = "$host_arch" ]; then
    reason="this machine is $arch: the release build is its client"
  elif [ -n "$emulated" ]; then
    reason="this machine is itself emulated ($emulated): the $arch client would be emulated inside the emulator"
  elif ! command -v "$triplet-g++" >/dev/null; then
    reason="no $triplet-g++ here (Debian's g++-$triplet)"
  elif ! command -v "$emulator" >/dev/null; then
    reason="no $emulator here (Debian's qemu-user)"
  elif [ ! -e "$loader" ]; then
    reason="no $loader here, which $emulator loads the $arch client with"
  fi
  check "build for $arch ($what, $triplet-g++)" cross_made "$arch" "$reason" || true
}

cross_made() {
  if [ -n "$2" ]; then
    skip_reason=$2
    return 0
  fi
  build "$1"
}

# The release build's tests against a client built by cross_build, where
# it was; and then the whole test suite built for that machine too, with
# GoogleTest from Debian's sources, run by the emulator as well (preset
# ARCH-tests), where there is one for it. The tests labelled large are left
# to the client's run above: with a test program that is emulated too, they
# take minutes each, and the client they test is the same.
cross_suite() {
  [ -n "${built[$1]:-}" ] || return 0
  suite "$1" "$1" || true
  [ "$1" != i386 ] || return 0
  check "whole test suite built for $1" tests_for "$1" || true
  [ -z "${built[$1-tests]:-}" ] || suite --not-large "$1-tests" "$1-tests" || true
}

tests_for() {
  if [ ! -f /usr/src/googletest/CMakeLists.txt ]; then
    skip_reason="no GoogleTest sources in /usr/src/googletest (Debian's googletest)"
    return 0
  fi
  build "$1-tests"
}

# A CLIENT_PIPE_BUF that the system's PIPE_BUF does not allow stops the
# build when it is configured, saying why; one that it allows configures.
pipe_buf_checked() {
  local dir=$scratch/pipe-buf largest value
  largest=$(getconf PIPE_BUF /)
  for value in 0 -1 4k "$((largest + 1))" 18446744073709551617; do
    if cmake -S . -B "$dir" -DCLIENT_TESTS=OFF -DCLIENT_PIPE_BUF="$value" >"$dir.log" 2>&1 ||
      ! grep -q "CLIENT_PIPE_BUF must be a number of bytes from 1" "$dir.log"; then
      cat "$dir.log"
      echo "CLIENT_PIPE_BUF=$value was not refused as above"
      return 1
    fi
    echo "refused: CLIENT_PIPE_BUF=$value"
  done
  for value in 1 512 "$largest"; do
    cmake -S . -B "$dir" -DCLIENT_TESTS=OFF -DCLIENT_PIPE_BUF="$value" >"$dir.log" 2>&1 || {
      cat "$dir.log"
      return 1
    }
    echo "configured: CLIENT_PIPE_BUF=$value"
  done
}

# The compile line of the client in a build, without its source and
# object, one word a line: the flags alone.
client_flags() {
  grep -F '"command":' "$1/compile_commands.json" | grep -F src/client.cpp |
    sed -E 's/^ *"command": "(.*)",?$/\1/; s/ -o [^ ]+//; s/ -c [^ ]+$//' | tr -s ' ' '\n'
}

# The plain POSIX build declares nothing beyond POSIX: the client's source
# with a Linux-only call planted after it, outside the CLIENT_LINUX guard
# (madvise with MADV_HUGEPAGE), does not compile with the portable build's
# flags for want of those names, and compiles with the release build's, so
# that the planted call itself is sound.
posix_strict() {
  local probe=$scratch/planted.cpp flags
  printf '#include "%s/src/client.cpp"\nvoid planted(void* at) { madvise(at, 1, MADV_HUGEPAGE); }\n' \
    "$root" >"$probe"
  mapfile -t flags < <(client_flags build)
  "${flags[@]}" -fsyntax-only "$probe" || {
    echo "the planted call does not compile with the release build's flags"
    return 1
  }
  mapfile -t flags < <(client_flags build-portable)
  if LC_ALL=C "${flags[@]}" -fsyntax-only "$probe" 2>"$scratch/planted.log"; then
    echo "madvise(..., MADV_HUGEPAGE) outside the guard compiles in the plain POSIX build"
    return 1
  fi
  cat "$scratch/planted.log"
  grep -Eq "('|undeclared identifier ')(madvise|MADV_HUGEPAGE)'( was not declared)?" \
    "$scratch/planted.log" || {
    echo "it failed, but not for want of madvise or MADV_HUGEPAGE"
    return 1
  }
  echo "refused by the plain POSIX build, as above; compiled by the release build"
}

# The packager's flags kept: the builder's flags for the client, configured
# as CMake takes them (CXXFLAGS; debhelper appends CPPFLAGS to it and builds
# type None), against the level of the C library's checked calls that the
# compiler then sees (none where the flags turn it off or nothing
# optimises), and no hardening flag twice on the line. The client is
# compiled once, with Debian's flags, warnings as errors.
flags_kept() {
  local debian13 case name maint type cxxflags want dir level twice flags n=0 debian_dir=
  # As dpkg-buildflags gives them there, with the level of checked calls
  # that Debian 13 asks for, and each machine's own control-flow protection.
  debian13="-g -O2 -fstack-protector-strong"
  debian13+=" -fstack-clash-protection -Wformat -Werror=format-security"
  case $host_arch in
    amd64 | i386) debian13+=" -fcf-protection" ;;
    arm64) debian13+=" -mbranch-protection=standard" ;;
  esac
  debian13+=" -Wdate-time -D_FORTIFY_SOURCE=3"
  # name|DEB_BUILD_MAINT_OPTIONS|DEB_BUILD_OPTIONS|build type|CXXFLAGS, or
  # "debian" for dpkg-buildflags'|level wanted, or "debian" for theirs
  local cases=(
    "no flags|||Release||2"
    "level 3 asked for|||Release|-D_FORTIFY_SOURCE=3|3"
    "checked calls turned off|||Release|-U_FORTIFY_SOURCE|"
    "no optimisation|||None|-O0|"
    "Debug|||Debug||"
    "Debian's dpkg-buildflags|||None|debian|debian"
    "Debian's, hardening=-fortify|hardening=-fortify||None|debian|"
    "Debian's, noopt||noopt|None|debian|"
    "Debian 13's dpkg-buildflags|||None|$debian13|3"
  )
  for case in "${cases[@]}"; do
    IFS='|' read -r name maint options type cxxflags want <<<"$case"
    local environment=(DEB_BUILD_MAINT_OPTIONS="$maint" DEB_BUILD_OPTIONS="$options")
    if [ "$cxxflags" = debian ]; then
      cxxflags="$(env "${environment[@]}" dpkg-buildflags --get CXXFLAGS)"
      cxxflags+=" $(env "${environment[@]}" dpkg-buildflags --get CPPFLAGS)"
    fi
    if [ "$want" = debian ]; then
      want=$(grep -oE -- '-D_FORTIFY_SOURCE=[0-9]+' <<<"$cxxflags" | tail -n 1 | cut -d= -f2)
      debian_dir=$scratch/flags-$((n + 1))
    fi
    dir=$scratch/flags-$((++n))
    env "${environment[@]}" CXXFLAGS="$cxxflags" cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" \
      -DCLIENT_TESTS=OFF -DCLIENT_WERROR=ON >"$dir.log" 2>&1 || {
      cat "$dir.log"
      return 1
    }
    mapfile -t flags < <(client_flags "$dir")
    level=$("${flags[@]}" -dM -E -x c++ /dev/null | sed -n 's/^#define _FORTIFY_SOURCE //p')
    twice=$(printf '%s\n' "${flags[@]}" | sed -nE -e 's/^-[DU](_FORTIFY_SOURCE).*/\1/p' \
      -e 's/^-f(no-)?(stack-protector|stack-clash-protection|cf-protection).*/\2/p' \
      -e 's/^-m(branch-protection).*/\1/p' | sort | uniq -d | tr '\n' ' ')
    echo "$name: _FORTIFY_SOURCE ${level:-undefined}: ${flags[*]}"
    if [ "$level" != "$want" ] || [ -n "$twice" ]; then
      echo "FAILED: $name: wanted _FORTIFY_SOURCE ${want:-undefined}${twice:+; twice: $twice}"
      return 1
    fi
  done
  cmake --build "$debian_dir" --target client >/dev/null &&
    echo "compiled with Debian's flags, warnings as errors"
}

# The tier that a distribution's build runs (CONTRIBUTING.md): the tests not
# labelled root or large, by an unprivileged user (nobody, where this runs
# as root) in a copy of the sources that the user owns, configures and
# builds.
tier=
tier_as=()
tier_build() {
  tier=$(mktemp -d "${TMPDIR:-/tmp}/client-packager.XXXXXX")
  tar -C "$root" --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$tier" || return 1
  if [ "$(id -u)" -eq 0 ]; then
    chown -R 65534:65534 "$tier"
    tier_as=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$tier")
  fi
  (cd "$tier" && ${tier_as[@]+"${tier_as[@]}"} cmake --preset release >/dev/null &&
    ${tier_as[@]+"${tier_as[@]}"} cmake --build --preset release -j "$jobs") || return 1
  built[packager]=yes
  echo "built in $tier as $(${tier_as[@]+"${tier_as[@]}"} id -un)"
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
# not read. The folder is in the logs' folder, which every user may enter,
# and open to all, so that clients that the tests run as other users write
# there too.
new_report_dir() {
  mkdir -m 1777 "$logs/$1"
  chmod 1777 "$logs/$1"
  echo "$logs/$1"
}

no_reports() {
  if [ -n "$(ls -A "$1")" ]; then
    cat "$1"/*
    echo "sanitizer reports above"
    return 1
  fi
  echo "no sanitizer reports"
}

# What each failed test of a ctest log printed, up to 40 lines each: ctest
# prints it right below the test's line.
failed_tests() {
  awk '/^ *[0-9]+\/[0-9]+ Test +#/ { shown = 0; taken = 0; if ($0 ~ /\*\*\*/ && $0 !~ /\*\*\*Skipped/) shown = 1 }
    /^ +Start +[0-9]+:/ || /tests passed, / { shown = 0 }
    shown && taken++ < 40 { print "  | " $0 }' "$1"
}

# The test suite of one preset, each of its tests counted from ctest's
# JUnit report: run passes, a skip that the test itself declared (GTest's
# SKIPPED, as gtest_discover_tests matches it) or a disabled test is
# skipped, and anything else, a test ctest could not even start among them,
# fails. Arguments after the preset and the client's build are the
# environment to run it in. With --fakeroot first, the suite runs under
# fakeroot, as a package build may run it.
suite() {
  local wrap=() only=()
  if [ "$1" = --fakeroot ]; then
    wrap=(fakeroot)
    shift
  fi
  if [ "$1" = --not-large ]; then
    only=(--label-exclude large)
    shift
  fi
  local preset=$1 client_build=$2 report=$scratch/$1${wrap:+-fakeroot}.xml status=0
  local total ran skips bad
  local name="tests, preset $1${wrap:+, under fakeroot}${only:+, but those labelled large}"
  local log start=$SECONDS where=. as=()
  shift 2
  log=$(log_of "$name")
  if [ -z "${built[$client_build]:-}" ]; then
    echo "not run: $name, the $client_build build failed"
    return 1
  fi
  tested[$preset]=yes
  # The packager's tier runs in its own copy, as its own user.
  if [ "$preset" = packager ]; then
    where=$tier report=$tier/${report##*/} as=(${tier_as[@]+"${tier_as[@]}"})
  fi
  (cd "$where" && env "$@" ${as[@]+"${as[@]}"} ${wrap[@]+"${wrap[@]}"} ctest --preset "$preset" \
    ${only[@]+"${only[@]}"} -j "$jobs" --no-tests=error --output-junit "$report") >"$log" 2>&1 ||
    status=$?
  if [ ! -f "$report" ]; then
    show_failure "$name" "$log" "$((SECONDS - start))"
    echo "FAILED: ctest --preset $preset wrote no report"
    failed=$((failed + 1))
    return 1
  fi
  total=$(grep -c '<testcase ' "$report" || true)
  ran=$(grep -c '<testcase [^>]* status="run">' "$report" || true)
  skips=$(($(grep -c '<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>' "$report" || true) +
    $(grep -c '<testcase [^>]* status="disabled">' "$report" || true)))
  bad=$((total - ran - skips))
  passed=$((passed + ran))
  skipped=$((skipped + skips))
  failed=$((failed + bad))
  if [ "$status" -ne 0 ]; then
    failed_tests "$log"
    show_failure "$name" "$log" "$((SECONDS - start))"
  fi
  echo "$name: $ran passed, $bad failed, $skips skipped ($((SECONDS - start)) s)"
  if [ "$status" -ne 0 ] && [ "$bad" -eq 0 ]; then
    echo "FAILED: ctest --preset $preset exited with $status"
    failed=$((failed + 1))
  fi
  [ "$status" -eq 0 ]
}

check --show "prerequisites" tests/prerequisites.sh tests || stop
check "format (clang-format)" format || true
check "man page (groff -man -ww)" man_page || true
check "release build (g++)" build release || stop
check "hardening of the release build (dynamic PIE)" tests/hardening.sh build dynamic || true
check "portable build (POSIX only, g++)" build portable || true
if [ -n "${built[portable]:-}" ]; then
  check "portable build refuses a Linux-only call outside its guard" posix_strict || true
fi
check "packager's flags kept (CXXFLAGS, dpkg-buildflags)" flags_kept || true
check "clang-tidy, the Linux paths" tidy build || true
check "clang-tidy, the POSIX paths" tidy build-portable || true
check "install" installation || true
if check "Debian package (built, lintian, hardening)" package build dynamic; then
  check "Debian package (installed and removed with apt)" package_with_apt || true
fi
check "Debian package made twice (umask 022 and 077), the same bytes" reproducible_package || true
check "Debian package built as a distribution builds it (debhelper, unprivileged, tests run)" \
  debian_build || true
check "CLIENT_PIPE_BUF checked when configuring" pipe_buf_checked || true

# LeakSanitizer stops the world through ptrace, which an emulator does not
# give the programs it runs: on an emulated machine, leaks go unchecked
# (the build runs the tests once, to list them).
leaks=
if [ -n "$emulated" ]; then
  echo "leaks unchecked in the sanitizer build: this machine is emulated ($emulated)"
  leaks=:detect_leaks=0
  export ASAN_OPTIONS=detect_leaks=0
fi
check "sanitizer build (clang++, AddressSanitizer and UndefinedBehaviorSanitizer)" \
  build sanitize || true
reports=$(new_report_dir sanitizer-reports)
suite sanitize sanitize ASAN_OPTIONS="log_path=$reports/asan$leaks" \
  UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1" || true
if [ -n "${tested[sanitize]:-}" ]; then
  check "sanitizer reports (sanitize)" no_reports "$reports" || true
fi

suite portable portable || true

check "portable build cutting lines at 512 bytes (POSIX only, g++)" build portable-512 || true
suite portable-512 portable-512 || true

check "clang++ release build" build clang || true
suite clang clang || true

if check "static build (g++, static PIE)" build static; then
  check "hardening of the static build (static PIE)" tests/hardening.sh build-static static || true
  check "Debian package of the static build (built, lintian, hardening)" \
    package build-static static || true
fi
suite static static || true

# The client for other machines, built by Debian's cross compilers and run
# by qemu-user, each tested by the release build's tests.
cross_build i386 i686-linux-gnu qemu-i386 /lib/ld-linux.so.2 "32-bit x86"
cross_suite i386
if [ -n "${built[i386]:-}" ]; then
  check "build for i386 by clang++ (--target=i686-linux-gnu)" build i386-clang || true
  suite i386-clang i386-clang || true

  check "build for i386 with UndefinedBehaviorSanitizer" build i386-ubsan || true
  reports=$(new_report_dir sanitizer-reports-i386-ubsan)
  suite i386-ubsan i386-ubsan UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1" || true
  if [ -n "${tested[i386-ubsan]:-}" ]; then
    check "sanitizer reports (i386-ubsan)" no_reports "$reports" || true
  fi

  check "build for i386, the plain POSIX paths" build i386-portable || true
  suite i386-portable i386-portable || true
fi
cross_build arm64 aarch64-linux-gnu qemu-aarch64 /usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1 \
  "64-bit Arm"
cross_suite arm64
cross_build armhf arm-linux-gnueabihf qemu-arm /usr/arm-linux-gnueabihf/lib/ld-linux-armhf.so.3 \
  "32-bit Arm"
cross_suite armhf
cross_build ppc64el powerpc64le-linux-gnu qemu-ppc64le /usr/powerpc64le-linux-gnu/lib/ld64.so.2 \
  "64-bit POWER, little-endian"
cross_suite ppc64el
cross_build s390x s390x-linux-gnu qemu-s390x /usr/s390x-linux-gnu/lib/ld64.so.1 \
  "64-bit IBM Z, big-endian"
cross_suite s390x

check "build for the packager's tier, unprivileged" tier_build || true
suite packager packager || true
suite --fakeroot packager packager || true

suite release release || true
