# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# What tests/fresh-root.sh and tests/system-root.sh both do to make a
# minimal Debian root, sourced by each: the suites of a release and the
# mirror they come from, mmdebstrap run in namespaces of its own, another
# architecture's programs run through qemu-user-static by binfmt_misc, and
# each of these undone however the run ends. The script sets `who`, which
# its messages start with, and `arch`, `release` and `qemu`, qemu's name for
# the architecture's programs; its cleanup calls stop_contained,
# undo_emulation and remove_below, in that order.

# The script's own path, and the source tree it is in.
self=$(realpath "$0")
root=$(dirname "$(dirname "$self")")

contained_pid=
binfmt=/proc/sys/fs/binfmt_misc
# What emulate did to binfmt_misc, for undo_emulation: mounted it,
# registered a handler, or enabled one that was registered but disabled.
binfmt_mounted=
binfmt_registered=
binfmt_enabled=
# How $arch's programs run here, for the run's messages: empty where this
# machine's kernel runs them itself.
emulation=

# The archive's suites of $release in `suites`: a stable release has its
# updates and security suites; testing has only its own, whose Release file
# a mirror may let expire, which apt is then told to let through
# (`apt_options`, mmdebstrap's options).
release_suites() {
  apt_options=()
  case $release in
    bookworm | trixie) suites=("$release" "$release-updates" "$release-security") ;;
    *)
      suites=("$release")
      apt_options=(--aptopt='Acquire::Check-Valid-Until "false"')
      ;;
  esac
}

# The sources of `suites` in `sources`, one line each, from Debian's mirrors
# as apt reads them here, whatever their format, without other vendors'
# (whose keys the new root lacks): the archive's URI from the release's own
# suite, the security archive's from its -security suite, whatever release
# this machine runs.
debian_sources() {
  local archive archive_uri security_uri suite
  archive=$(apt-get indextargets --format '$(ORIGIN) $(RELEASE) $(REPO_URI)' \
    'Target-Of: deb' 'Created-By: Packages' | sort -u)
  archive_uri=$(awk '$1 == "Debian" && $2 !~ /-/ { print $3; exit }' <<<"$archive")
  security_uri=$(awk '$1 == "Debian" && $2 ~ /-security$/ { print $3; exit }' <<<"$archive")
  if [ -z "$archive_uri" ]; then
    echo "$who: apt knows no Debian mirror here; run apt-get update first" >&2
    exit 1
  fi
  sources=()
  for suite in "${suites[@]}"; do
    case $suite in
      *-security)
        if [ -z "$security_uri" ]; then
          echo "$who: apt knows no Debian security mirror here; leaving out $suite"
          continue
        fi
        sources+=("deb $security_uri $suite main")
        ;;
      *) sources+=("deb $archive_uri $suite main") ;;
    esac
  done
}

# Whether anything is mounted on a folder or below it, as this process sees.
mounted_below() {
  awk -v root="$1" '$5 == root || index($5, root "/") == 1 { found = 1 } END { exit !found }' \
    /proc/self/mountinfo
}

# Runs a command in mount and PID namespaces of its own, so that what it
# mounts is seen there alone and nothing it starts outlives it; in the
# background, so that a signal reaches the traps here at once. Killed with
# the script, even by SIGKILL, which no trap sees: unshare then goes too,
# and with it, the namespace's first process and everything in it.
contained() {
  local status=0
  setpriv --pdeathsig KILL \
    unshare --mount --pid --fork --kill-child --mount-proc --propagation private "$@" </dev/null &
  contained_pid=$!
  wait "$contained_pid" || status=$?
  contained_pid=
  return "$status"
}

# Makes a minimal root of $release for $arch in a folder with mmdebstrap,
# contained, its output in a log, whose end is shown if it fails; the
# arguments after those two are mmdebstrap's options.
make_root() {
  local target=$1 log=$2
  shift 2
  if ! contained mmdebstrap --variant=minbase --arch="$arch" "${apt_options[@]}" "$@" \
    "$release" "$target" "${sources[@]}" >"$log" 2>&1; then
    tail -n 30 "$log"
    return 1
  fi
}

# A cleanup's first step. Its output's reader may be gone (a pipe into tee
# that was stopped with it): a message must not end the cleanup, by SIGPIPE
# or by set -e once its write fails. What must hold, the cleanup checks by
# name.
cleanup_begins() {
  trap '' PIPE
  set +e
}

# Kills whatever still runs contained, with the namespace's first process.
stop_contained() {
  local init=
  [ -n "$contained_pid" ] || return 0
  if kill -0 "$contained_pid" 2>/dev/null; then
    echo "$who: stopped early; killing everything started in the root's namespaces" >&2
    # Killing the namespace's first process kills all in it, and unshare
    # ends once they have all gone.
    read -r init _ <"/proc/$contained_pid/task/$contained_pid/children" || true
    kill -KILL "${init:-$contained_pid}" 2>/dev/null || true
  fi
  wait "$contained_pid" 2>/dev/null || true
  contained_pid=
}

# QEMU's handler for i386 programs, which Debian's qemu-user-static leaves
# out on amd64, whose kernel mostly runs them itself; where it does not (a
# kernel built without IA32 emulation), the root's maintainer scripts need
# it. QEMU's own magic and mask for the machine; QEMU takes the -binfmt-P
# at the end of its name as binfmt_misc's flag P.
i386_handler() {
  local emulator=/usr/bin/qemu-i386-static folder
  [ -x "$emulator" ] || return 1
  # With flag F the kernel opens the emulator as it registers it, so the
  # name it goes by need not outlast the registration. (A colon in the
  # name would end the handler's field: not TMPDIR.)
  folder=$(mktemp -d /tmp/client-binfmt.XXXXXX) || return 1
  ln -s "$emulator" "$folder/i386-binfmt-P" || {
    rm -r "$folder"
    return 1
  }
  printf ':qemu-i386:M::%s:%s:%s:OPF\n' \
    '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00' \
    '\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff' \
    "$folder/i386-binfmt-P" >"$binfmt/register" || {
    rm -r "$folder"
    return 1
  }
  rm -r "$folder"
}

# Makes the programs of $arch run here where this machine's kernel does not
# run them itself (arch-test -n says): through qemu-user-static's handler
# for them, registered as that package registers it (flag F: the kernel
# opens the emulator once, here, so the root needs no copy of it). Says how
# in `emulation`. Exits 77 where no emulator can be had.
emulate() {
  local conf=/usr/lib/binfmt.d/qemu-$qemu.conf entry=$binfmt/qemu-$qemu line
  if [ "$(arch-test -n "$arch" 2>&1)" = "$arch: ok" ]; then
    return
  fi
  if [ ! -f "$conf" ] && { [ "$qemu" != i386 ] || [ ! -x /usr/bin/qemu-i386-static ]; }; then
    echo "skipped: this machine cannot run $arch programs, and qemu-user-static has no" \
      "handler for them ($conf)"
    exit 77
  fi
  # A systemd machine mounts it when it is first looked at.
  if [ ! -e "$binfmt/register" ]; then
    binfmt_mounted=yes
    mount -t binfmt_misc binfmt_misc "$binfmt" || {
      binfmt_mounted=
      echo "$who: could not mount binfmt_misc on $binfmt" >&2
      exit 1
    }
  fi
  if [ ! -e "$entry" ]; then
    binfmt_registered=$entry
    if [ -f "$conf" ]; then
      line=$(grep -v '^[#;]' "$conf" | grep -m 1 .)
      printf '%s\n' "$line" >"$binfmt/register"
    else
      i386_handler
    fi || {
      echo "$who: could not register a handler for $arch programs with binfmt_misc" >&2
      exit 1
    }
    emulation="registered for this run"
  elif ! grep -qx enabled "$entry"; then
    binfmt_enabled=$entry
    echo 1 >"$entry"
    emulation="registered before, disabled, enabled for this run"
  else
    emulation="registered before"
  fi
  emulation="qemu-$qemu, binfmt_misc's handler $entry ($emulation)"
  # Without F, the kernel would look for the emulator in the root.
  if ! grep -Eq '^flags: [A-Z]*F' "$entry"; then
    echo "skipped: $entry, registered before without the flag F, would need its emulator" \
      "copied into the root"
    exit 77
  fi
  if [ "$(arch-test "$arch" 2>&1)" != "$arch: ok" ]; then
    echo "$who: $arch programs do not run here even through $emulation" >&2
    exit 1
  fi
  echo "$who: $arch programs run through $emulation"
}

# Gives binfmt_misc back as emulate found it; only once nothing of the root
# runs any more.
undo_emulation() {
  if [ -n "$binfmt_enabled" ]; then
    echo 0 >"$binfmt_enabled" || echo "$who: could not disable $binfmt_enabled again" >&2
  fi
  if [ -n "$binfmt_registered" ] && [ -e "$binfmt_registered" ]; then
    echo -1 >"$binfmt_registered" || echo "$who: could not remove $binfmt_registered" >&2
  fi
  # Unmounting takes every handler with it: one that another run registered
  # meanwhile keeps it mounted, and stays mounted after that run too, which
  # did not mount it; it is the kernel's own mount point, and costs nothing.
  # (tests/fresh-root.sh mounts it in the run's own mount namespace, where
  # it goes with the run.)
  if [ -n "$binfmt_mounted" ] &&
    [ -z "$(find "$binfmt" -mindepth 1 -maxdepth 1 ! -name register ! -name status)" ]; then
    umount "$binfmt" || echo "$who: could not unmount $binfmt" >&2
  fi
  binfmt_enabled= binfmt_registered= binfmt_mounted=
}

# Removes a folder the run made, never leaving its file system, and only
# once nothing is mounted on it or below it.
remove_below() {
  [ -n "$1" ] || return 0
  if mounted_below "$1"; then
    echo "$who: still mounted below $1; not removing it" >&2
    return 1
  fi
  rm -rf --one-file-system "$1"
}
