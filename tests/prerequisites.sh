#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs from Debian's packages what one task needs and this machine lacks
# (as root; otherwise it names what to install and fails):
#
#   tests/prerequisites.sh build        building the client (examples/demo.sh)
#   tests/prerequisites.sh package      building its Debian package
#   tests/prerequisites.sh tests        every check and test (tests/run.sh)
#   tests/prerequisites.sh bench        the benchmark (bench/run.sh)
#   tests/prerequisites.sh fresh-root [ARCH]
#                                       a new Debian root to run the others in
#                                       (tests/fresh-root.sh), of the Debian
#                                       architecture ARCH (this machine's by
#                                       default): for another one, what
#                                       tells whether this machine runs its
#                                       programs, and where it does not, the
#                                       emulator that runs them
#   tests/prerequisites.sh system-root ARCH
#                                       the same, and what boots ARCH's own
#                                       kernel to run the tests on
#                                       (tests/system-root.sh): its
#                                       qemu-system, its cross compiler,
#                                       GoogleTest's sources, Ninja and the
#                                       tools that make a disk image
#
# Another apt or dpkg at work (an unattended upgrade, a second install) is
# waited for, up to five minutes, instead of failing on its lock.
set -euo pipefail

usage() {
  echo "usage: tests/prerequisites.sh build|package|tests|bench|fresh-root [ARCH]|system-root ARCH" >&2
  exit 2
}
task=${1:-}
arch=
case $#:$task in 1:build | 1:package | 1:tests | 1:bench | 1:fresh-root) ;;
  2:fresh-root | 2:system-root) arch=$2 ;;
  *) usage ;;
esac
# A root of another architecture than this machine's.
foreign=
if [ -n "$arch" ] && [ "$arch" != "$(dpkg --print-architecture)" ]; then
  foreign=$arch
fi

lock_wait=300
missing=()
lean=()  # installed without the packages they recommend
# Installed only where Debian has them for this machine, and only where
# nothing installed here must go for them: the suites that need them skip,
# saying why, without them.
optional=()

# Debian's cross compilers, by GNU triplet, for the client built for other
# machines and run by qemu-user (the presets named for them). They conflict with
# g++-multilib and gcc-multilib, which are never removed for them.
cross_triplets=(i686-linux-gnu aarch64-linux-gnu arm-linux-gnueabihf arm-linux-gnueabi powerpc64le-linux-gnu
  s390x-linux-gnu riscv64-linux-gnu mips64el-linux-gnuabi64 mipsel-linux-gnu)

# What a command or a file on disk shows.
first_round() {
  case $task in build | package | tests | bench)
    command -v cmake >/dev/null || missing+=(cmake)
    command -v make >/dev/null || missing+=(make)
    command -v g++ >/dev/null || missing+=(g++)
    ;;
  esac
  case $task in package | tests)
    # The package's dependencies are found by dpkg-shlibdeps, which asks
    # file which files are programs.
    command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev)
    command -v file >/dev/null || missing+=(file)
    ;;
  esac
  case $task in
    tests)
      # Every preset's builds are Ninja's.
      command -v ninja >/dev/null || missing+=(ninja-build)
      [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
      command -v clang-format >/dev/null || missing+=(clang-format)
      command -v clang-tidy >/dev/null || missing+=(clang-tidy)
      command -v groff >/dev/null || missing+=(groff-base)
      command -v clang++ >/dev/null || missing+=(clang)
      command -v strace >/dev/null || missing+=(strace)
      # The packager's tier is run under it too, as some packagers' builds
      # run their tests.
      command -v fakeroot >/dev/null || missing+=(fakeroot)
      # The client built for other machines, run by an emulator: also the
      # 32-bit x86 one, as these kernels run no 32-bit programs. That one
      # takes the host's own 32-bit C library. Without its recommendation,
      # qemu-user-binfmt, which would hand every other machine's program on
      # this one to the emulator, and whose handlers would then stand in the
      # way of those a fresh root needs (qemu-user-static's).
      command -v qemu-i386 >/dev/null || lean+=(qemu-user)
      local triplet
      for triplet in "${cross_triplets[@]}"; do
        command -v "$triplet-g++" >/dev/null || optional+=("g++-$triplet")
      done
      [ -e /lib/ld-linux.so.2 ] || optional+=(libc6-i386)
      # The Debian package, checked by lintian and hardening-check,
      # installed and removed with apt.
      command -v lintian >/dev/null || missing+=(lintian)
      # Its recommendations would bring a mail system, keyrings and more.
      command -v hardening-check >/dev/null || lean+=(devscripts)
      command -v man >/dev/null || missing+=(man-db)
      # A client package found installed is kept to be put back.
      command -v dpkg-repack >/dev/null || missing+=(dpkg-repack)
      # The package built as a distribution builds it, by debhelper, with
      # what every Debian build may take as installed.
      command -v dh >/dev/null || missing+=(debhelper)
      [ -f /usr/share/build-essential/list ] || missing+=(build-essential)
      # A real server for the tests to drive.
      command -v sqlite3 >/dev/null || missing+=(sqlite3)
      ;;
    bench)
      command -v hyperfine >/dev/null || missing+=(hyperfine)
      # GNU time, for peak memory; the shell's time keyword cannot tell it.
      [ -x /usr/bin/time ] || missing+=(time)
      ;;
    system-root)
      local system package triplet
      case $arch in
        ppc64el) system=qemu-system-ppc64 package=qemu-system-ppc triplet=powerpc64le-linux-gnu ;;
        s390x) system=qemu-system-s390x package=qemu-system-misc triplet=s390x-linux-gnu ;;
        arm64) system=qemu-system-aarch64 package=qemu-system-arm triplet=aarch64-linux-gnu ;;
        i386) system=qemu-system-i386 package=qemu-system-x86 triplet=i686-linux-gnu ;;
        armhf) system=qemu-system-arm package=qemu-system-arm triplet=arm-linux-gnueabihf ;;
        # 32-bit programs on an arm64 kernel.
        armel) system=qemu-system-aarch64 package=qemu-system-arm triplet=arm-linux-gnueabi ;;
        mips64el) system=qemu-system-mips64el package=qemu-system-mips triplet=mips64el-linux-gnuabi64 ;;
        mipsel) system=qemu-system-mipsel package=qemu-system-mips triplet=mipsel-linux-gnu ;;
        # Its firmware, OpenSBI, comes with it (qemu-system-data).
        riscv64) system=qemu-system-riscv64 package=qemu-system-misc triplet=riscv64-linux-gnu ;;
        *) usage ;;
      esac
      command -v "$system" >/dev/null || missing+=("$package")
      command -v "$triplet-g++" >/dev/null || missing+=("g++-$triplet")
      [ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
      command -v cmake >/dev/null || missing+=(cmake)
      command -v ninja >/dev/null || missing+=(ninja-build)
      { command -v mke2fs && command -v debugfs; } >/dev/null || missing+=(e2fsprogs)
      ;;&
    fresh-root | system-root)
      command -v mmdebstrap >/dev/null || missing+=(mmdebstrap)
      command -v git >/dev/null || missing+=(git)
      command -v mount >/dev/null || missing+=(mount)
      # Holds apt's locks in the new root as another apt would (fcntl locks).
      command -v python3 >/dev/null || missing+=(python3)
      # Whether this machine runs the root's programs, itself or through an
      # emulator, as mmdebstrap asks it for another architecture.
      [ -z "$foreign" ] || command -v arch-test >/dev/null || missing+=(arch-test)
      ;;
  esac
}

# What only a compiler can tell, once the first round has brought it: where
# the compiler is missing, so is what it would have been asked about.
second_round() {
  # The emulator's handlers for binfmt_misc, where this machine's kernel
  # cannot run the root's programs itself (arm64's on amd64, say): those of
  # qemu-user-static, whose flag F lets the kernel open the emulator
  # outside the root. qemu-user-binfmt's, of the same names, lack it; the
  # two packages exclude each other, and apt replaces the one with the other.
  if [ "$task" != "${task%-root}" ] && [ -n "$foreign" ] && command -v arch-test >/dev/null &&
    [ "$(arch-test -n "$foreign" 2>&1)" != "$foreign: ok" ] &&
    [ "$(dpkg-query -W -f '${db:Status-Abbrev}' qemu-user-static 2>/dev/null || true)" != "ii " ]; then
    missing+=(qemu-user-static)
  fi
  [ "$task" = tests ] || return 0
  # The sanitizer runtimes of the clang++ that builds the sanitizer preset,
  # found as the build finds them: by linking a program with them.
  if ! command -v clang++ >/dev/null || ! links_sanitized; then
    missing+=(libclang-rt-dev)
  fi
}

links_sanitized() {
  local dir status=0
  dir=$(mktemp -d)
  echo 'int main() { return 0; }' >"$dir/probe.cpp"
  clang++ -fsanitize=address,undefined -o "$dir/probe" "$dir/probe.cpp" >/dev/null 2>&1 ||
    status=$?
  rm -rf "$dir"
  return "$status"
}

# Whether any package is still to be installed.
anything_missing() { [ $((${#missing[@]} + ${#lean[@]})) -gt 0 ]; }

# The optional packages that the archive has for this machine (the lists
# read), leaving out the cross compilers where a multilib compiler is
# installed, which they would remove.
installable_optional() {
  local package multilib candidate
  # dpkg-query fails for a package it has never heard of.
  multilib=$({ dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' gcc-multilib g++-multilib \
    2>/dev/null || true; } | awk '$1 == "ii" { print $2 }' | tr '\n' ' ')
  for package in "${optional[@]}"; do
    if [ -n "$multilib" ] && [[ $package == g++-*-linux-* ]]; then
      echo "not installing $package: it would remove ${multilib% }" >&3
      continue
    fi
    candidate=$(apt-cache policy "$package" 2>/dev/null | sed -n 's/^ *Candidate: //p')
    if [ -n "$candidate" ] && [ "$candidate" != "(none)" ]; then
      printf '%s\n' "$package"
    else
      echo "not installing $package: Debian has none for this machine" >&3
    fi
  done
}

# The packages missing, all on one line.
named() {
  local all=("${missing[@]}" "${lean[@]}")
  echo "${all[*]}"
}

# Each package once, in order.
sort_missing() {
  [ ${#missing[@]} -eq 0 ] || mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
  [ ${#lean[@]} -eq 0 ] || mapfile -t lean < <(printf '%s\n' "${lean[@]}" | sort -u)
}

# apt-get update takes the lock on the package lists without waiting (unlike
# DPkg::Lock::Timeout's locks), so another apt's update would fail ours.
# Says on descriptor 3 that it waits.
update_lists() {
  local errors deadline=$((SECONDS + lock_wait)) said=
  until errors=$(apt-get update -qq 2>&1 >/dev/null </dev/null); do
    grep -q '^E: Could not get lock /var/lib/apt/lists/lock' <<<"$errors" || {
      printf '%s\n' "$errors" >&2
      return 1
    }
    if [ "$SECONDS" -ge "$deadline" ]; then
      printf '%s\n' "$errors" >&2
      echo "gave up after ${lock_wait} s waiting for /var/lib/apt/lists/lock" >&2
      return 1
    fi
    [ -n "$said" ] || echo "waiting for another apt to let go of /var/lib/apt/lists/lock" >&3
    said=yes
    sleep 2
  done
  # Warnings, if any.
  [ -z "$errors" ] || printf '%s\n' "$errors" >&2
}

# apt's and dpkg's output goes to a log, whose end is shown if they fail.
log=
install_missing() {
  local start=$SECONDS
  anything_missing || [ ${#optional[@]} -gt 0 ] || return 0
  sort_missing
  if [ -z "$log" ]; then
    log=$(mktemp "${TMPDIR:-/tmp}/client-prerequisites.XXXXXX.log")
    chmod 0644 "$log"
  fi
  echo "installing $(named)${optional[*]:+ and, where Debian has them, ${optional[*]}}," \
    "waiting up to ${lock_wait} s for any other apt or dpkg at work (apt's output: $log)"
  if ! { update_lists && apt_install "${missing[@]}" &&
    apt_install --no-install-recommends "${lean[@]}" &&
    if [ ${#optional[@]} -gt 0 ]; then
      mapfile -t optional < <(installable_optional)
      # Never at the cost of a package installed here.
      apt_install --no-remove "${optional[@]}"
    fi; } 3>&1 >>"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "installing failed; apt's output is in $log" >&2
    return 1
  fi
  echo "installed in $((SECONDS - start)) s"
  missing=()
  lean=()
  optional=()
}

# apt-get install of the packages named, if any, after its options.
apt_install() {
  local options=()
  while [ $# -gt 0 ] && [ "${1#-}" != "$1" ]; do
    options+=("$1")
    shift
  done
  [ $# -gt 0 ] || return 0
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$lock_wait" \
    install -y -q "${options[@]}" "$@" </dev/null
}

if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
  first_round
  second_round
  [ ${#optional[@]} -eq 0 ] ||
    echo "not installed: ${optional[*]} (the suites that need them will skip)"
  anything_missing || exit 0
  sort_missing
  echo "missing: $(named) (install these packages, or run as root on Debian)" >&2
  exit 1
fi

first_round
install_missing
second_round
install_missing
first_round
second_round
# Those that could not be had were said so when installing.
optional=()
if anything_missing; then
  sort_missing
  echo "still missing after installing: $(named)" >&2
  exit 1
fi
