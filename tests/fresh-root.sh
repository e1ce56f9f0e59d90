#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the README's two commands as a newcomer runs them on a new machine:
# makes a minimal Debian root of the release named (mmdebstrap's minbase,
# with git): bookworm (Debian 12, the default), trixie (Debian 13) or forky
# (testing). It clones this repository's checked-out commit into it, and
# runs in it, as root and with no standard input, examples/demo.sh and then
# tests/run.sh, each for the first time there. As the demo starts, another
# process holds the root's apt and dpkg locks for 30 s, as an upgrade
# running in the background would, so both must wait for them rather than
# fail.
#
# The root gets its packages from the mirror this machine gets Debian's
# from. Testing's Release file is let through even when it has expired, as
# a mirror's copy of testing may be; the run says so when that happens. It
# runs in mount and PID namespaces of its own: what is mounted for it is
# seen there alone, and nothing started in it outlives the run. However the
# run ends, everything in the root is killed, its mounts are gone and it is
# removed. Says how long each step took, and ends with "fresh-root: N
# passed, M failed" over the two commands. Needs root; otherwise it says so
# and exits 77 (skipped).
#
#   tests/fresh-root.sh [bookworm|trixie|forky]
set -euo pipefail
self=$(realpath "$0")
root=$(dirname "$(dirname "$self")")

# Whether anything is mounted on the root or below it, as this process sees.
mounted_below() {
  awk -v root="$1" '$5 == root || index($5, root "/") == 1 { found = 1 } END { exit !found }' \
    /proc/self/mountinfo
}

# Inside the namespaces, as their first process: mounts what a machine has,
# runs the two commands in the root, and sums up how they went.
inside() {
  local passed=0 failed=0 command start status held line
  target=$1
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

  for command in examples/demo.sh tests/run.sh; do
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
  printf '\nfresh-root: %d passed, %d failed\n' "$passed" "$failed"
  [ "$failed" -eq 0 ]
}

# Kills every process left in the root, this being the first process of its
# PID namespace, and takes the root's mounts down. They would go with the
# namespace, but are checked gone here all the same.
leave() {
  local status=$?
  kill -KILL -1 2>/dev/null || true
  umount --recursive --lazy "$target" 2>/dev/null || true
  if mounted_below "$target"; then
    echo "fresh root: still mounted below $target after unmounting" >&2
    exit 1
  fi
  exit "$status"
}

# Runs a command in mount and PID namespaces of its own, so that what it
# mounts is seen there alone and nothing it starts outlives it; in the
# background, so that a signal reaches the traps here at once.
contained() {
  local status=0
  unshare --mount --pid --fork --kill-child --mount-proc --propagation private "$@" </dev/null &
  contained_pid=$!
  wait "$contained_pid" || status=$?
  contained_pid=
  return "$status"
}

# A command of the clone, run in the root as a login of root would run it,
# with none of this machine's environment.
run_in_root() {
  chroot "$1" /usr/bin/env -i -C /root/client HOME=/root USER=root LOGNAME=root SHELL=/bin/bash \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$2" </dev/null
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
  inside "$2"
  exit
fi

release=${1:-bookworm}
# The archive's suites for each release: a stable release has its updates
# and security suites; testing has only its own, whose Release file a
# mirror may let expire.
apt_options=()
case $release in
  bookworm) name="Debian 12 (bookworm)" suites=(bookworm bookworm-updates bookworm-security) ;;
  trixie) name="Debian 13 (trixie)" suites=(trixie trixie-updates trixie-security) ;;
  forky)
    name="Debian testing (forky)" suites=(forky)
    apt_options=(--aptopt='Acquire::Check-Valid-Until "false"' --skip=cleanup/apt/lists)
    ;;
  *)
    echo "usage: tests/fresh-root.sh [bookworm|trixie|forky]" >&2
    exit 2
    ;;
esac

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: making a root and entering it need root"
  exit 77
fi
"$root/tests/prerequisites.sh" fresh-root

target=
contained_pid=
# The kernel settings that the protected-files tests change, as found: they
# are the whole machine's, so recorded here, outside the namespaces, and put
# back at the end where a test in the root left them changed, as killing the
# namespace kills the process that would have put them back
# (tests/kernel-settings.sh).
settings_found=$("$root/tests/kernel-settings.sh" record)
# Kill what runs in the root, check that nothing is mounted below it, and
# only then remove it, never leaving its file system.
cleanup() {
  local status=$? init=
  if [ -n "$contained_pid" ]; then
    if kill -0 "$contained_pid" 2>/dev/null; then
      echo "fresh root: stopped early; killing everything in the root" >&2
      # Killing the namespace's first process kills all in it, and unshare
      # ends once they have all gone.
      read -r init _ <"/proc/$contained_pid/task/$contained_pid/children" || true
      kill -KILL "${init:-$contained_pid}" 2>/dev/null || true
    fi
    wait "$contained_pid" 2>/dev/null || true
  fi
  "$root/tests/kernel-settings.sh" restore "$settings_found" || true
  if [ -n "$target" ]; then
    if mounted_below "$target"; then
      echo "fresh root: still mounted below $target; not removing it" >&2
      exit 1
    fi
    rm -rf --one-file-system "$target"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Debian's mirrors as apt reads them here, whatever their format, without
# other vendors' (whose keys the new root lacks): the archive's URI from the
# release's own suite, the security archive's from its -security suite,
# whatever release this machine runs.
archive=$(apt-get indextargets --format '$(ORIGIN) $(RELEASE) $(REPO_URI)' \
  'Target-Of: deb' 'Created-By: Packages' | sort -u)
archive_uri=$(awk '$1 == "Debian" && $2 !~ /-/ { print $3; exit }' <<<"$archive")
security_uri=$(awk '$1 == "Debian" && $2 ~ /-security$/ { print $3; exit }' <<<"$archive")
if [ -z "$archive_uri" ]; then
  echo "fresh root: apt knows no Debian mirror here; run apt-get update first" >&2
  exit 1
fi
sources=
for suite in "${suites[@]}"; do
  case $suite in
    *-security)
      if [ -z "$security_uri" ]; then
        echo "fresh root: apt knows no Debian security mirror here; leaving out $suite"
        continue
      fi
      sources+="deb $security_uri $suite main"$'\n'
      ;;
    *) sources+="deb $archive_uri $suite main"$'\n' ;;
  esac
done
mapfile -t sources <<<"${sources%$'\n'}"

commit=$(git -C "$root" rev-parse HEAD)
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
  echo "fresh root: the changes not committed are not in commit ${commit:0:12}, which is tested"
fi

target=$(mktemp -d "${TMPDIR:-/var/tmp}/fresh-root.XXXXXX")
# A machine's "/": every user may enter it (mktemp made it root's alone).
chmod 0755 "$target"
printf '\n== fresh root: a minimal %s in %s\n' "$name" "$target"
start=$SECONDS
log=$(mktemp "${TMPDIR:-/tmp}/fresh-root-$release.XXXXXX.log")
echo "fresh root: mmdebstrap's output goes to $log"
if ! contained mmdebstrap --variant=minbase --include=git,ca-certificates "${apt_options[@]}" \
  "$release" "$target" "${sources[@]}" >"$log" 2>&1; then
  tail -n 20 "$log"
  echo "fresh root: mmdebstrap failed; its output is in $log" >&2
  exit 1
fi
expired
git -c advice.detachedHead=false clone --quiet --no-local "$root" "$target/root/client"
[ "$(git -C "$target/root/client" rev-parse HEAD)" = "$commit" ] || {
  echo "fresh root: the clone is not at commit $commit" >&2
  exit 1
}
echo "fresh root: made in $((SECONDS - start)) s, commit ${commit:0:12} cloned into /root/client"

contained "$self" --inside "$target"
