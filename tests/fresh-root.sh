#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the README's two commands as a newcomer runs them on a new machine,
# and then its install recipes: makes a minimal Debian root of the release
# named (mmdebstrap's minbase, with git): bookworm (Debian 12, the
# default), trixie (Debian 13) or forky (testing), for ARCH, a Debian
# architecture (arm64, armhf, ppc64el, s390x, i386, amd64; this machine's by
# default). It clones this repository's checked-out commit into it, and
# runs in it, as root and with no standard input, examples/demo.sh and then
# tests/run.sh, each for the first time there, and then
# tests/install-recipes.sh, which installs the package as the README does
# and runs the test command's package check over it. As the demo starts,
# another process holds the root's apt and dpkg locks for 30 s, as an
# upgrade running in the background would, so both must wait for them
# rather than fail.
#
# The root gets its packages from the mirror this machine gets Debian's
# from. Testing's Release file is let through even when it has expired, as
# a mirror's copy of testing may be; the run says so when that happens. It
# runs in mount and PID namespaces of its own: what is mounted for it is
# seen there alone, and nothing started in it outlives the run. However the
# run ends, everything in the root is killed, its mounts are gone and it is
# removed. The root is made in memory (a tmpfs of its own, in a mount
# namespace of the run's own) where this machine has room for it, and
# otherwise in TMPDIR, or /var/tmp. Says how long each step took, and ends
# with "fresh-root: N passed, M failed" over the three commands. Needs root;
# otherwise it says so and exits 77 (skipped).
#
# The programs of an ARCH that this machine's kernel cannot run (arm64 on
# amd64, say) run through qemu-user-static, by the kernel's binfmt_misc:
# where binfmt_misc is not mounted, it is mounted for the run, and where
# qemu-user-static's handler for ARCH is not registered, it is registered
# for the run, as that package gives it (flag F: the kernel opens the
# emulator once, here, so the root needs no copy of it); both are undone
# at the end, however the run ends, and what was there before is left
# alone. Where no emulator for ARCH can be had, it says so and exits 77.
# Under emulation everything takes several times as long. What it shares
# with tests/system-root.sh is in tests/roots.sh.
#
#   tests/fresh-root.sh [bookworm|trixie|forky] [ARCH]
set -euo pipefail
# shellcheck source=tests/roots.sh
. "$(dirname "$(realpath "$0")")/roots.sh"
who="fresh root"

# Inside the namespaces, as their first process: mounts what a machine has,
# runs the three commands in the root, and sums up how they went.
inside() {
  local passed=0 failed=0 command start status held line
  target=$1
  local label=$2
  # Killing every other process is only ever meant for this namespace's.
  if [ $$ -ne 1 ]; then
    echo "fresh root: --inside is for the first process of a PID namespace" >&2
    return 1
  fi
  trap leave EXIT
  # "/" in the root is a mount point of its own, as on a machine, so that a
  # test can make its mounts private (mount --make-rprivate /).
  mount --bind "$target" "$target"
  mount -t proc proc "$target/proc"
  mount --rbind /dev "$target/dev"
  mount --rbind /sys "$target/sys"
  # The folder of the lock that every run of the tests on this machine takes
  # while it has a kernel setting changed: the settings are the machine's,
  # the root's /run its own.
  mkdir -p -m 0755 /run/client-tests "$target/run/client-tests"
  mount --bind /run/client-tests "$target/run/client-tests"

  # The locks as apt takes them (fcntl, whole file, for writing): the
  # package lists' for the first 10 s, as an apt-get update would, and
  # dpkg's and the download cache's for all 30 s, as an install would.
  exec {held}< <(exec python3 -c '
import fcntl, os, sys, time
def lock(path):
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o640)
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return fd
lists = lock(sys.argv[1])
for path in sys.argv[2:]:
    lock(path)
print("held", flush=True)
time.sleep(10)
os.close(lists)
print("fresh root: the lock on the package lists let go after 10 s", file=sys.stderr, flush=True)
time.sleep(20)
print("fresh root: the locks of dpkg and the download cache let go after 30 s",
      file=sys.stderr, flush=True)
' "$target/var/lib/apt/lists/lock" "$target/var/lib/dpkg/lock-frontend" \
    "$target/var/lib/dpkg/lock" "$target/var/cache/apt/archives/lock")
  IFS= read -r line <&"$held" || true
  if [ "$line" != held ]; then
    echo "fresh root: could not take the root's apt and dpkg locks" >&2
    return 1
  fi
  echo "fresh root: another process holds the root's apt and dpkg locks for 30 s"

  for command in examples/demo.sh tests/run.sh tests/install-recipes.sh; do
    printf '\n== fresh root: %s, first run\n' "$command"
    start=$SECONDS
    status=0
    run_in_root "$target" "$command" || status=$?
    echo "fresh root: $command exited with $status after $((SECONDS - start)) s"
    if [ "$status" -eq 0 ]; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
    fi
  done
  printf '\nfresh root: %s\n' "$label"
  printf 'fresh-root: %d passed, %d failed\n' "$passed" "$failed"
  [ "$failed" -eq 0 ]
}

# Kills every process left in the root, this being the first process of its
# PID namespace, and takes the root's mounts down. They would go with the
# namespace, but are checked gone here all the same. A root in memory is
# its own mount beneath them: that goes too, here only (the run's namespace
# keeps its own until its cleanup).
leave() {
  local status=$?
  kill -KILL -1 2>/dev/null || true
  while umount --recursive --lazy "$target" 2>/dev/null; do
    :
  done
  if mounted_below "$target"; then
    echo "fresh root: still mounted below $target after unmounting" >&2
    exit 1
  fi
  exit "$status"
}

# A command of the clone, run in the root as a login of root would run it,
# with none of this machine's environment.
run_in_root() {
  chroot "$1" /usr/bin/env -i -C /root/client HOME=/root USER=root LOGNAME=root SHELL=/bin/bash \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$2" </dev/null
}

# Whether the root goes in memory, on a tmpfs of its own, rather than on
# disk: where this machine has room for it and for what the tests hold
# besides, and no other run has its root in memory, so that two runs side
# by side cannot run the machine out of memory. Such a run holds a lock to
# its end, in a file of root's that no other user may open (a user who
# could would hold every run off memory). In memory, dpkg syncs nothing and
# the tests' gigabytes go to no disk (the test of a command above 2 GiB
# took 19 s there, against 32 on disk); the client reads a command alike
# from every file system. With the test command's prerequisites installed
# and every build made, a root takes about 9.5 GiB: its tmpfs may grow to
# 14 GiB, and 6 GiB besides must be available.
memory_root=14 memory_spare=6
memory_lock=
in_memory_room() {
  local available mask
  available=$(awk '$1 == "MemAvailable:" { print int($2 / 1048576) }' /proc/meminfo)
  [ "${available:-0}" -ge $((memory_root + memory_spare)) ] || return 1
  mask=$(umask)
  umask 077
  exec {memory_lock}>>/run/client-fresh-root-in-memory.lock || memory_lock=
  umask "$mask"
  [ -n "$memory_lock" ] || return 1
  if ! flock --nonblock "$memory_lock"; then
    exec {memory_lock}>&-
    memory_lock=
    return 1
  fi
}

# Says which of the root's Release files have expired: only testing's can
# have, with apt told to let that through.
expired() {
  local file until
  for file in "$target"/var/lib/apt/lists/*Release; do
    [ -f "$file" ] || continue
    until=$(sed -n 's/^Valid-Until: //p' "$file")
    [ -n "$until" ] || continue
    if [ "$(date -d "$until" +%s)" -lt "$(date +%s)" ]; then
      echo "fresh root: the mirror's Release file $(basename "$file") expired on $until;" \
        "let through, as for testing only"
    fi
  done
}

if [ "${1:-}" = --inside ]; then
  inside "$2" "$3"
  exit
fi
own_mounts=
if [ "${1:-}" = --own-mounts ]; then
  # Only this script, re-run in a mount namespace of its own, says so.
  if [ "$(readlink /proc/self/ns/mnt)" = "$(readlink "/proc/$PPID/ns/mnt")" ]; then
    echo "fresh root: --own-mounts is for this script's own run in a mount namespace of its own" >&2
    exit 1
  fi
  own_mounts=yes
  shift
fi

usage() {
  echo "usage: tests/fresh-root.sh [bookworm|trixie|forky] [ARCH]" >&2
  exit 2
}
[ $# -le 2 ] || usage
release=${1:-bookworm}
native=$(dpkg --print-architecture)
arch=${2:-$native}
# The name qemu gives each architecture's programs, for those of Debian's
# release architectures that have an emulator.
case $arch in
  amd64) qemu=x86_64 ;;
  arm64) qemu=aarch64 ;;
  armel | armhf) qemu=arm ;;
  i386) qemu=i386 ;;
  mips64el) qemu=mips64el ;;
  mipsel) qemu=mipsel ;;
  ppc64el) qemu=ppc64le ;;
  riscv64) qemu=riscv64 ;;
  s390x) qemu=s390x ;;
  *) usage ;;
esac
case $release in
  bookworm) name="Debian 12 (bookworm)" ;;
  trixie) name="Debian 13 (trixie)" ;;
  forky) name="Debian testing (forky)" ;;
  *) usage ;;
esac
release_suites

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: making a root and entering it need root"
  exit 77
fi
# What the run needs, installed as on any machine, and then the rest of
# the run in a mount namespace of its own, for the root's file system in
# memory: no other process sees it, and it goes with the run's last
# process.
if [ -z "$own_mounts" ]; then
  "$root/tests/prerequisites.sh" fresh-root "$arch"
  exec unshare --mount --propagation private "$self" --own-mounts "$@"
fi

target=
# mmdebstrap's output: kept only where it failed.
log=
# The kernel settings that the protected-files tests change, as found: they
# are the whole machine's, so recorded here, outside the root's namespaces,
# and put back at the end where a test in the root left them changed, as
# killing the namespace kills the process that would have put them back
# (tests/kernel-settings.sh).
settings_found=$("$root/tests/kernel-settings.sh" record)
# Kill what runs in the root, give binfmt_misc back, check that nothing is
# mounted below the root, and only then remove it.
cleanup() {
  local status=$?
  cleanup_begins
  stop_contained
  undo_emulation
  "$root/tests/kernel-settings.sh" restore "$settings_found" || true
  [ -z "$memory_lock" ] || umount --lazy "$target"
  [ -z "$log" ] || rm -f "$log"
  remove_below "$target" || exit 1
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

[ "$arch" = "$native" ] || emulate
debian_sources

commit=$(git -C "$root" rev-parse HEAD)
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
  echo "fresh root: the changes not committed are not in commit ${commit:0:12}, which is tested"
fi

target=$(mktemp -d "${TMPDIR:-/var/tmp}/fresh-root.XXXXXX")
# A machine's "/": every user may enter it (mktemp made it root's alone).
chmod 0755 "$target"
where=
if in_memory_room; then
  mount -t tmpfs -o "mode=0755,size=${memory_root}G" fresh-root "$target"
  where=", in memory (a tmpfs of $memory_root GiB)"
fi
printf '\n== fresh root: a minimal %s for %s in %s%s\n' "$name" "$arch" "$target" "$where"
start=$SECONDS
log=$(mktemp "${TMPDIR:-/tmp}/fresh-root-$release-$arch.XXXXXX.log")
echo "fresh root: mmdebstrap's output goes to $log (kept only if it fails)"
# Testing's package lists stay in the root, for expired to read.
[ "$release" != forky ] || apt_options+=(--skip=cleanup/apt/lists)
make_root "$target" "$log" --include=git,ca-certificates || {
  echo "fresh root: mmdebstrap failed; its output is in $log" >&2
  log=
  exit 1
}
rm -f "$log"
log=
expired
git -c advice.detachedHead=false clone --quiet --no-local "$root" "$target/root/client"
[ "$(git -C "$target/root/client" rev-parse HEAD)" = "$commit" ] || {
  echo "fresh root: the clone is not at commit $commit" >&2
  exit 1
}
echo "fresh root: made in $((SECONDS - start)) s, commit ${commit:0:12} cloned into /root/client"

label="$name for $arch"
[ -z "$emulation" ] || label+=", emulated ($emulation)"
# The lock on memory stays this script's: the root's processes get no
# descriptor of it.
if [ -n "$memory_lock" ]; then
  contained "$self" --inside "$target" "$label" {memory_lock}>&-
else
  contained "$self" --inside "$target" "$label"
fi
