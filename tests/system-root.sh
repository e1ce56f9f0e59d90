#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the test suite on another architecture's own kernel, under qemu's
# full-system emulation: where qemu-user runs a foreign client on this
# machine's amd64 kernel, with 4 KiB pages always, no ptrace and no seccomp
# for it, this boots that architecture's Debian kernel, whose page size,
# pipe sizes, byte order and system calls are the ones a user there has.
#
#   tests/system-root.sh ARCH [RELEASE]
#
# ARCH is ppc64el (64 KiB pages, little-endian), s390x (big-endian),
# arm64, mips64el (the Loongson-3 kernel: 16 KiB pages, as Debian's build
# daemons for it have), riscv64, or one of the 32-bit machines, whose own
# kernel gives a process 3 GiB of address space or less: i386 (686-pae),
# armhf (armmp-lpae) or mipsel (4kc-malta, 2 GiB); or armel, whose 32-bit
# programs run on Debian's arm64 kernel, as on Debian's armel build daemons
# (no armel kernel fits a machine that qemu emulates well). RELEASE is a
# Debian release: bookworm (Debian 12) by default, the one proven, and for
# riscv64, which Debian 12 lacks, trixie (Debian 13).
#
# Emulating every instruction, the guest is many times slower than this
# machine, so everything that can be done here is: the client and its test
# program are built here by Debian's cross compiler for ARCH (GoogleTest
# too, from /usr/src/googletest), twice: once as the presets build, every
# test enabled (CLIENT_TEST_ALL), and once as a distribution builds it, for
# the packager's tier. Both name no emulator in their tests' commands (in
# the guest they run natively), and both scale their time limits as for an
# emulated machine (CLIENT_TESTS_EMULATED), by 12 (CLIENT_TESTS_SLOWDOWN):
# the guest runs the suite about ten times slower than this machine does;
# by 24 on the MIPS machines, whose one CPU runs it. A
# minimal root of ARCH (mmdebstrap's minbase, with that release's kernel and
# what the tests run: cmake's ctest, strace, sqlite3, procps) is made here,
# its maintainer scripts run by qemu-user-static through binfmt_misc, as for
# tests/fresh-root.sh (tests/roots.sh, which both share). The source tree
# and both builds go into it at the paths they have here, since CTest's
# files name them, and the root becomes an ext4 disk image. qemu-system
# boots the root's own kernel and initramfs from it, with a small init of
# its own that mounts what a machine has, prints the machine's facts (its
# page size, pipe sizes, byte order, address space), runs the whole suite
# as root, then the packager's tier as nobody, as a distribution's build
# daemon runs it, and powers the machine off.
#
# The console is shown as it comes. The guest's JUnit reports are read back
# out of the disk image (debugfs, nothing mounted), and each run's failures
# and skips are listed, each skip with the reason the test gave, and how
# many of the tests that trace the client (label strace) passed. The last
# line is the verdict, "system-root: N passed, M failed, K skipped", summed
# over both runs; a run that never reported counts as one failure. The whole
# guest has a time limit (SYSTEM_ROOT_MINUTES, 240 by default), so nothing
# hangs for ever. Set SYSTEM_ROOT_CTEST to ctest's options for both runs
# to run part of them (-R, -L or -LE, say) where the whole would take too
# long, and SYSTEM_ROOT_JOBS to the tests it runs at once (2, one for each
# of the guest's CPUs). On our 2-core machine, for ppc64el: 2 minutes to
# build, 4 to make the root, 15 in the guest (8 for the whole suite, 6 for
# the packager's tier). However the run ends, qemu is stopped, the root,
# the builds and the image are removed, and binfmt_misc is left as it was
# found.
#
# Needs root (mmdebstrap, binfmt_misc); otherwise it says so and exits 77.
# What it needs and this machine lacks (qemu-system for ARCH, the cross
# compiler, GoogleTest's sources, Ninja, e2fsprogs' tools, mmdebstrap,
# arch-test, qemu-user-static) it installs first (tests/prerequisites.sh
# system-root ARCH); where that fails, it exits 77 too.
set -euo pipefail
# shellcheck source=tests/roots.sh
. "$(dirname "$(realpath "$0")")/roots.sh"
who="system root"

usage() {
  echo "usage: tests/system-root.sh ppc64el|s390x|arm64|i386|armhf|armel|mips64el|mipsel|riscv64 [RELEASE]" >&2
  exit 2
}
[ $# -ge 1 ] && [ $# -le 2 ] || usage
arch=$1
# Per architecture: the cross compiler's triplet and toolchain file, the
# qemu-user name of its programs, its kernel's package, the qemu-system
# program, the machine, and the kernel's console. Where a machine differs
# from the rest: the guest's memory in MiB (4 GiB, which holds the tests'
# largest buffers), its CPUs (2), the swap it makes in MiB (none), how many
# times slower than this machine it runs the tests (12), the release it
# boots (bookworm), and the other architecture whose packages the root also
# takes (none).
memory=4096 cpus=2 swap=0 slowdown=12 default_release=bookworm foreign=
case $arch in
  ppc64el)
    triplet=powerpc64le-linux-gnu qemu=ppc64le kernel_package=linux-image-powerpc64le
    system=qemu-system-ppc64 console=hvc0
    # Virtual Open Firmware: the kernel is entered directly, without SLOF's
    # minutes of emulated firmware.
    # The machine's defaults ask for the Spectre workarounds that only KVM
    # can give; the emulator gives none, and says so four times unless told.
    machine=(-machine "pseries,x-vof=on,cap-cfpc=broken,cap-sbbc=broken,cap-ibs=broken,cap-ccf-assist=off"
      -cpu power9)
    ;;
  s390x)
    triplet=s390x-linux-gnu qemu=s390x kernel_package=linux-image-s390x
    system=qemu-system-s390x console=ttysclp0
    machine=(-machine s390-ccw-virtio -cpu max)
    ;;
  arm64)
    triplet=aarch64-linux-gnu qemu=aarch64 kernel_package=linux-image-arm64
    system=qemu-system-aarch64 console=ttyAMA0
    # An implementation-defined pointer authentication is much cheaper to
    # emulate than the architected one, and the guest cannot tell.
    machine=(-machine virt -cpu "max,pauth-impdef=on")
    ;;
  # The two 32-bit machines get 3 GiB, all of it below 4 GiB: with memory
  # above 4 GiB, qemu-system 7.2 let their kernels (with the physical
  # address extension, as a 32-bit machine with much memory runs) fault on
  # it, the 686-pae kernel in its first second, armmp-lpae's first program
  # in an external abort on a page-table walk.
  i386)
    triplet=i686-linux-gnu qemu=i386 kernel_package=linux-image-686-pae
    system=qemu-system-i386 console=ttyS0 memory=3072
    machine=(-machine pc -cpu max)
    ;;
  armhf)
    # The machine's memory starts at 1 GiB.
    triplet=arm-linux-gnueabihf qemu=arm kernel_package=linux-image-armmp-lpae
    system=qemu-system-arm console=ttyAMA0 memory=3072
    machine=(-machine virt,highmem=off -cpu cortex-a15)
    ;;
  armel)
    # Debian's armel kernels (marvell, rpi) fit no machine that qemu
    # emulates well, and Debian's armel build daemons are 64-bit machines
    # whose arm64 kernel runs 32-bit programs: so is this one. The root is
    # armel's, and takes arm64's kernel package alone from that
    # architecture (dpkg's foreign architecture); the root's own
    # initramfs-tools make its initramfs. A Cortex-A72 runs AArch32
    # programs, and has none of the later features whose emulation costs.
    triplet=arm-linux-gnueabi qemu=arm kernel_package=linux-image-arm64:arm64 foreign=arm64
    system=qemu-system-aarch64 console=ttyAMA0
    machine=(-machine virt -cpu cortex-a72)
    ;;
  # qemu runs a MIPS machine's CPUs on one thread of this machine, so a
  # second CPU would make the guest no faster: each MIPS guest has one,
  # which runs the tests, two at a time, half as fast as two would.
  mips64el)
    # Loongson-3, as Debian's mips64el build daemons are: 16 KiB pages.
    # Given two CPUs, this kernel fails to start the second under qemu 7.2,
    # and the first then runs everything about 75 times slower.
    triplet=mips64el-linux-gnuabi64 qemu=mips64el kernel_package=linux-image-loongson-3
    system=qemu-system-mips64el console=ttyS0 cpus=1 slowdown=24
    machine=(-machine loongson3-virt -cpu Loongson-3A1000)
    ;;
  mipsel)
    # Malta keeps all but its first 256 MiB of memory where only a kernel
    # with highmem reaches, and Debian's 4kc-malta kernel has none: 256 MiB
    # it is, and 2 GiB of swap on its disk (the most this kernel takes from
    # one file) make room for the tests' largest buffers. A process there
    # gets 2 GiB of address space.
    triplet=mipsel-linux-gnu qemu=mipsel kernel_package=linux-image-4kc-malta
    system=qemu-system-mipsel console=ttyS0 memory=256 swap=2048 cpus=1 slowdown=24
    machine=(-machine malta -cpu 24Kf)
    ;;
  riscv64)
    # A release architecture from Debian 13 on. OpenSBI, the firmware
    # qemu brings for the machine, starts the kernel.
    triplet=riscv64-linux-gnu qemu=riscv64 kernel_package=linux-image-riscv64
    system=qemu-system-riscv64 console=ttyS0 default_release=trixie
    machine=(-machine virt -bios default)
    ;;
  *) usage ;;
esac
release=${2:-$default_release}
release_suites

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: making the root and registering its emulator need root"
  exit 77
fi
if ! "$root/tests/prerequisites.sh" system-root "$arch"; then
  echo "skipped: what it needs could not be installed"
  exit 77
fi
limit=${SYSTEM_ROOT_MINUTES:-240}
[[ $limit =~ ^[1-9][0-9]*$ ]] || {
  echo "system root: SYSTEM_ROOT_MINUTES must be a number of minutes" >&2
  exit 2
}
read -r -a ctest_options <<<"${SYSTEM_ROOT_CTEST:-}"

scratch=
guest_pid=
tail_pid=
# Stops the guest and whatever still runs contained, gives binfmt_misc back
# as it was found, and removes everything the run made.
cleanup() {
  local status=$? emulator=''
  cleanup_begins
  if [ -n "$guest_pid" ] && kill -0 "$guest_pid" 2>/dev/null; then
    echo "system root: stopped early; stopping the guest" >&2
    read -r emulator _ <"/proc/$guest_pid/task/$guest_pid/children" || true
    # timeout(1) passes the signal on to qemu, and ends with it.
    kill -TERM "$guest_pid" 2>/dev/null || true
    sleep 2
    [ -z "$emulator" ] || kill -KILL "$emulator" 2>/dev/null || true
    kill -KILL "$guest_pid" 2>/dev/null || true
  fi
  [ -z "$guest_pid" ] || wait "$guest_pid" 2>/dev/null || true
  if [ -n "$tail_pid" ]; then
    kill "$tail_pid" 2>/dev/null || true
    wait "$tail_pid" 2>/dev/null || true
  fi
  stop_contained
  undo_emulation
  remove_below "$scratch" || exit 1
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Configures and builds the client and its test program for $arch in a
# folder, with the options given after it.
cross_build() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja --toolchain "$root/cmake/toolchains/$triplet.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCLIENT_WERROR=ON -DCLIENT_GTEST_SOURCE=/usr/src/googletest \
    -DCLIENT_TESTS_EMULATED=ON -DCLIENT_TESTS_SLOWDOWN="$slowdown" \
    -DCMAKE_CROSSCOMPILING_EMULATOR= "$@" &&
    cmake --build "$dir"
}

debian_sources
emulate
scratch=$(mktemp -d "${TMPDIR:-/var/tmp}/system-root.XXXXXX")
chmod 0755 "$scratch"
target=$scratch/root
build=$scratch/build
packager=$scratch/build-packager
mkdir -m 0755 "$target"
started=$SECONDS

printf '\n== system root: %s for %s, in %s\n' "$release" "$arch" "$scratch"
start=$SECONDS
log=$scratch/build.log
# The presets' build, every test enabled, and a distribution's.
if ! { cross_build "$build" -DCLIENT_TEST_ALL=ON && cross_build "$packager"; } >"$log" 2>&1; then
  tail -n 30 "$log"
  echo "system root: the build for $arch failed" >&2
  exit 1
fi
echo "system root: client and tests built for $arch, twice, in $((SECONDS - start)) s"

start=$SECONDS
log=$scratch/mmdebstrap.log
# The kernel's initramfs must find the root on a virtio disk, and nothing
# more: initramfs-tools' own choice (MODULES=most) copies thousands of
# modules one emulated cp at a time, minutes here, and then makes the guest
# unpack them all. So it takes the list alone, which a hook of its own gives,
# in place before the kernel is installed, whose installation makes the
# initramfs.
hooks=$scratch/initramfs
mkdir "$hooks"
echo MODULES=list >"$hooks/conf"
cat >"$hooks/hook" <<'EOF'
#!/bin/sh
[ "$1" = prereqs ] && exit 0
. /usr/share/initramfs-tools/hook-functions
# Each architecture has some of these only (virtio_ccw on s390x alone), and
# has some built in.
for module in virtio_pci virtio_mmio virtio_ccw virtio_blk ext4; do
  manual_add_modules "$module" 2>/dev/null || true
done
EOF
make_root "$target" "$log" ${foreign:+"--arch=$foreign"} \
  --include="$kernel_package,cmake,strace,sqlite3,util-linux,procps,mount" \
  --essential-hook="mkdir -p \"\$1/etc/initramfs-tools/hooks\" \"\$1/etc/initramfs-tools/conf.d\"" \
  --essential-hook="install -m 0644 '$hooks/conf' \"\$1/etc/initramfs-tools/conf.d/client-system-root\"" \
  --essential-hook="install -m 0755 '$hooks/hook' \"\$1/etc/initramfs-tools/hooks/client-system-root\"" || {
  echo "system root: mmdebstrap failed" >&2
  exit 1
}
echo "system root: the root made in $((SECONDS - start)) s"

# The root's own kernel and initramfs, which qemu boots directly.
kernel=$(find "$target/boot" -maxdepth 1 -name 'vmlinu[xz]-*' | sort -V | tail -n 1)
initrd=$(find "$target/boot" -maxdepth 1 -name 'initrd.img-*' | sort -V | tail -n 1)
if [ -z "$kernel" ] || [ -z "$initrd" ]; then
  echo "system root: no kernel or initramfs in the root's /boot" >&2
  exit 1
fi
cp "$kernel" "$initrd" "$scratch/"
kernel=$scratch/$(basename "$kernel")
initrd=$scratch/$(basename "$initrd")

# The tests' CTest files run discovery with the modules of the cmake that
# configured them, by their path here, which a release with another cmake
# than this machine's lacks; its own serve.
host_modules=$(sed -n 's/^CMAKE_ROOT:INTERNAL=//p' "$build/CMakeCache.txt")
if [ -n "$host_modules" ] && [ ! -e "$target$host_modules" ]; then
  guest_modules=$(find "$target/usr/share" -maxdepth 1 -name 'cmake-*' | head -n 1)
  [ -z "$guest_modules" ] || ln -s "${guest_modules#"$target"}" "$target$host_modules"
fi

# The source tree, as git knows its files (the changes not committed
# included), and both builds, each where it is here.
mkdir -p "$target$root"
git -C "$root" ls-files -z | tar -C "$root" --null --ignore-failed-read -T - -cf - 2>/dev/null |
  tar -C "$target$root" -xf -
mkdir -p "$target$scratch"
cp -a "$build" "$packager" "$target$scratch/"

# The guest's first process: the machine's facts, the whole suite as root,
# the packager's tier as nobody, then power off. Each line the host reads
# starts with "system-root-guest:".
init=/usr/local/sbin/client-system-root
{
  printf '#!/bin/sh\n'
  printf 'build=%s\npackager=%s\njobs=%s\nswap=%s\nctest_options="%s"\n' "$build" "$packager" \
    "${SYSTEM_ROOT_JOBS:-2}" "$swap" "${ctest_options[*]}"
  cat <<'EOF'
# Whatever happens, the machine powers off, so that qemu ends.
off() {
  sync
  echo o >/proc/sysrq-trigger
  sleep 60
}
trap off EXIT
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
# The initramfs moves its /proc, /sys, /dev and /run here; mounted again
# only where it did not.
mountpoint -q /proc || mount -t proc proc /proc
mountpoint -q /sys || mount -t sysfs sysfs /sys
mountpoint -q /dev || mount -t devtmpfs devtmpfs /dev
mountpoint -q /run || mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs /run
mount -o remount,rw /
mkdir -p /dev/pts /dev/shm
mountpoint -q /dev/pts || mount -t devpts -o gid=5,mode=620 devpts /dev/pts
mountpoint -q /dev/shm || mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /dev/shm
# What udev would make: the tests name a command file /dev/stdin, /dev/fd/0,
# and bash's <(...) is /dev/fd/N.
[ -e /dev/fd ] || ln -s /proc/self/fd /dev/fd
[ -e /dev/stdin ] || ln -s /proc/self/fd/0 /dev/stdin
[ -e /dev/stdout ] || ln -s /proc/self/fd/1 /dev/stdout
[ -e /dev/stderr ] || ln -s /proc/self/fd/2 /dev/stderr
# /tmp stays on the disk, as Debian 12 has it: the large tests write
# gigabytes there, which a tmpfs would hold in the guest's memory.
chmod 1777 /tmp
# The folder of the tests' lock on the kernel's settings: root's own.
mkdir -p -m 0755 /run/client-tests
chown root:root /run/client-tests
hostname system-root 2>/dev/null || true
# Swap, where the machine has too little memory for the tests' largest
# buffers: a file on the disk, allocated whole, as swapon takes no file
# with holes.
if [ "$swap" -gt 0 ]; then
  fallocate -l "${swap}M" /swap && chmod 0600 /swap && mkswap /swap >/dev/null && swapon /swap
fi

echo "system-root-guest: booted in $(cut -d ' ' -f 1 /proc/uptime) s"
echo "system-root-guest: machine: $(uname -m), kernel $(uname -r), $(nproc) CPUs," \
  "$(awk '/^MemTotal/ { memory = int($2 / 1024) } /^SwapTotal/ { swap = int($2 / 1024) }
    END { print memory " MiB of memory, " swap " MiB of swap" }' /proc/meminfo)," \
  "running $(dpkg --print-architecture) programs"
echo "system-root-guest: page size: $(getconf PAGESIZE) bytes"
# A new pipe's capacity, asked of the kernel itself (F_GETPIPE_SZ is 1032 on
# every architecture): 16 pages.
echo "system-root-guest: default pipe size: $(perl -e 'pipe(my $r, my $w) or die; print fcntl($w, 1032, 0) + 0') bytes;" \
  "pipe-max-size: $(cat /proc/sys/fs/pipe-max-size) bytes; PIPE_BUF: $(getconf PIPE_BUF /) bytes"
case $(printf '\001\000' | od -An -tu2 | tr -d ' ') in
  1) order=little-endian ;;
  256) order=big-endian ;;
  *) order=unknown ;;
esac
echo "system-root-guest: byte order: $order"
# The address space a process gets: where its stack ends, near the top of
# it, and the most that the tests' probe maps in one piece, as a command's
# buffer is mapped (to the MiB, below 4 GiB, which is all a 32-bit size
# can ask for).
low=0
high=4096
while [ $((high - low)) -gt 1 ]; do
  middle=$(((low + high) / 2))
  if "$build/client_probe" --map $((middle * 1048576)); then
    low=$middle
  else
    high=$middle
  fi
done
echo "system-root-guest: address space: the stack ends at" \
  "0x$(awk -F '[- ]' '/\[stack\]/ { print $2 }' /proc/self/maps)," \
  "one mapping of $low MiB at most (of 4095 tried)"

# Each run's JUnit report is read by the host out of the disk image.
run() {
  local name=$1 start=$(date +%s)
  shift
  echo "system-root-guest: $name: starting"
  # Through a pipe, so that ctest colours nothing on the console.
  { "$@" </dev/null; echo $? >/run/client-system-root.status; } 2>&1 | cat
  echo "system-root-guest: $name: ctest exited with $(cat /run/client-system-root.status)" \
    "after $(($(date +%s) - start)) s"
  if [ "$(cat /run/client-system-root.status)" = 0 ]; then
    passed_runs=$((passed_runs + 1))
  else
    failed_runs=$((failed_runs + 1))
  fi
}
passed_runs=0
failed_runs=0
# The machine's memory in MiB, less 512 for the rest, as ctest's resource
# "memory", which each large test asks 2304 of (tests/CMakeLists.txt): no
# two such tests at once where it holds one. At least one runs.
memory=$(awk '/^MemTotal/ { print int($2 / 1024) - 512 }' /proc/meminfo)
[ "$memory" -ge 2304 ] || memory=2304
resources=/run/client-system-root.resources.json
printf '{"version": {"major": 1, "minor": 0}, "local": [{"memory": [{"id": "0", "slots": %d}]}]}\n' \
  "$memory" >"$resources"
echo "system-root-guest: memory for the tests: $memory MiB"
# Each run's tests and their labels, which its report leaves out, for the
# host to count those that trace the client (label strace).
for dir in "$build" "$packager"; do
  # shellcheck disable=SC2086 # the options are words
  (cd "$dir" && ctest --show-only=json-v1 $ctest_options >"$dir/tests.json")
done
cd "$build"
# shellcheck disable=SC2086 # the options are words
run "full suite (root)" ctest --output-on-failure --output-junit "$build/junit.xml" -j "$jobs" \
  --resource-spec-file "$resources" $ctest_options
# A distribution's build daemon: an unprivileged user owning its build,
# with an environment of its own and a home that does not exist.
chown -R nobody:nogroup "$packager"
cd "$packager"
# shellcheck disable=SC2086 # the options are words
run "packager's tier (nobody)" setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env -i PATH=/usr/bin:/bin HOME=/nonexistent USER=nobody LOGNAME=nobody LC_ALL=C.UTF-8 \
  ctest --output-on-failure --output-junit "$packager/junit.xml" -j "$jobs" \
  --resource-spec-file "$resources" $ctest_options
cd /
echo "system-root-guest: done: $passed_runs passed, $failed_runs failed (ctest runs)"
EOF
} >"$target$init"
chmod 0755 "$target$init"

# The disk: the root as an ext4 file system, with room for the tests'
# gigabytes and the guest's swap; sparse, so only what is written takes
# space here.
start=$SECONDS
image=$scratch/disk.img
size=$(($(du -s -B 1M "$target" | cut -f1) + 12 * 1024 + swap))
mke2fs -q -t ext4 -L system-root -d "$target" "$image" "${size}M" >/dev/null
rm -rf --one-file-system "$target"
echo "system root: the disk image made in $((SECONDS - start)) s (${size} MiB)"

# Boots it. Every instruction is emulated (no KVM here), so two CPUs, each
# on a thread of this machine's own, make the guest's two-at-a-time ctest
# cheaper. No network: the tests need none.
printf '\n== system root: booting %s (%s), at most %s minutes\n' "$(basename "$kernel")" \
  "$system" "$limit"
start=$SECONDS
console_log=$scratch/console.log
# There before tail looks for it.
: >"$console_log"
status=0
timeout --kill-after=30 "${limit}m" "$system" "${machine[@]}" -smp "$cpus" -m "$memory" \
  -nographic -vga none -monitor none -serial stdio -nic none -no-reboot \
  -drive "file=$image,format=raw,if=virtio,cache=unsafe" \
  -kernel "$kernel" -initrd "$initrd" \
  -append "root=/dev/vda rw rootfstype=ext4 fsck.mode=skip console=$console quiet panic=10 init=$init" \
  </dev/null >"$console_log" 2>&1 &
guest_pid=$!
# Shown as it comes.
tail -n +1 -f --pid="$guest_pid" "$console_log" &
tail_pid=$!
wait "$guest_pid" || status=$?
guest_pid=
wait "$tail_pid" || true
tail_pid=
guest_time=$((SECONDS - start))
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  echo "system root: the guest was stopped after its limit of $limit minutes" >&2
else
  echo "system root: the guest ran for $guest_time s; qemu exited with $status"
fi
echo "system root: $((SECONDS - started)) s in all"

# What the guest said of itself, and each run's report, read out of the disk
# image without mounting it.
printf '\n== system root: %s, %s\n' "$release" "$arch"
grep -a '^system-root-guest: ' "$console_log" | sed 's/^system-root-guest: /system root: guest: /' |
  tr -d '\r' || true
reports=()
for each in "$build:full suite (root)" "$packager:packager's tier (nobody)"; do
  dir=${each%%:*}
  reports+=("${each#*:}")
  for file in junit.xml tests.json; do
    copy=$scratch/$(basename "$dir").$file
    debugfs -R "dump $dir/$file $copy" "$image" >/dev/null 2>&1 || true
    [ -s "$copy" ] || rm -f "$copy"
    reports+=("$copy")
  done
done
# Each run's counts, its failures, each skip with the reason the test gave,
# and how many of the tests that trace the client ran; a run with no report
# counts as one failure. The last line sums them.
python3 - "$(grep -ac '^system-root-guest: done' "$console_log" || true)" "${reports[@]}" <<'EOF'
import json, os, re, sys
import xml.etree.ElementTree as ET

done = int(sys.argv[1] or 0) > 0
runs = sys.argv[2:]
total = {"passed": 0, "failed": 0, "skipped": 0}
for name, path, listing in zip(runs[::3], runs[1::3], runs[2::3]):
    if not os.path.exists(path):
        print(f"system root: {name}: no report (the guest did not finish it)")
        total["failed"] += 1
        continue
    # The tests that trace the client, by CTest's label, from the run's list.
    traced = set()
    if os.path.exists(listing):
        with open(listing) as file:
            for test in json.load(file).get("tests", []):
                for each in test.get("properties", []):
                    if each.get("name") == "LABELS" and "strace" in each.get("value", []):
                        traced.add(test["name"])
    by_status = {}
    passed, failed, skipped, disabled = [], [], [], []
    for case in ET.parse(path).getroot().iter("testcase"):
        status = case.get("status")
        if case.get("name") in traced:
            by_status[status] = by_status.get(status, 0) + 1
        out = case.findtext("system-out") or ""
        # A parameterised test's name carries its parameter after "  #".
        test = case.get("name").split("  #")[0]
        if status == "run":
            passed.append(test)
        elif status == "disabled":
            disabled.append(test)
        elif status == "notrun":
            # GoogleTest's reason: the lines between "file:line: Skipped" and its
            # "[  SKIPPED ]" line.
            found = re.search(r": Skipped\n(.*?)\n\[  SKIPPED \]", out, re.S)
            skipped.append((test, found.group(1).strip().replace("\n", " ") if found else
                            (case.find("skipped").get("message", "") if case.find("skipped")
                             is not None else "")))
        else:
            # GoogleTest's first failure: its "file:line: Failure" and what follows,
            # up to the next failure or the test's end; or the time-out CTest gave.
            found = re.search(r"\n([^\n]*: Failure\n.*?)\n(?:[^\n]*: Failure\n|\[  FAILED  \])",
                              out, re.S)
            why = found.group(1) if found else (out.strip().splitlines() or [status])[-1]
            failed.append((test, " ".join(why.split())[:600]))
    print(f"system root: {name}: {len(passed)} passed, {len(failed)} failed, "
          f"{len(skipped)} skipped, {len(disabled)} disabled (not run by this tier)")
    if os.path.exists(listing):
        ran, notrun, off = (by_status.get(each, 0) for each in ("run", "notrun", "disabled"))
        print(f"  traced by strace (label strace): {len(traced)} tests, {ran} passed, "
              f"{notrun} skipped, {off} disabled, {len(traced) - ran - notrun - off} failed")
    else:
        print("  no list of its tests, to count those that trace the client")
    for test, why in failed:
        print(f"  failed: {test}: {why}")
    for test, why in skipped:
        print(f"  skipped: {test}: {why}")
    total["passed"] += len(passed)
    total["failed"] += len(failed)
    total["skipped"] += len(skipped) + len(disabled)
if not done:
    print("system root: the guest did not finish")
    total["failed"] += 1 if all(os.path.exists(p) for p in runs[1::3]) else 0
print(f"system-root: {total['passed']} passed, {total['failed']} failed, "
      f"{total['skipped']} skipped")
sys.exit(1 if total["failed"] else 0)
EOF
