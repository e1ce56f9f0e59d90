#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The kernel settings that the protected-files tests change for the whole
# machine (fs.protected_fifos and fs.protected_regular), recorded at the start
# of a run and put back at its end where they differ, for tests/run.sh and
# tests/fresh-root.sh. A test puts them back itself, by a process of its own;
# this is for when that process is killed too, as killing the namespace
# tests/fresh-root.sh runs in kills it.
#
#   tests/kernel-settings.sh record         prints NAME=VALUE for each
#   tests/kernel-settings.sh restore LINE   writes back each value that differs
#
# Both hold the lock that those tests hold while they have a setting changed,
# so that what is recorded is never another run's test value, and another
# run's test in progress is not undone. Without root both do nothing: such a
# run changes no setting.
set -euo pipefail
# In a folder of root's own, where no other user may write (the tests make it
# so, and so does this).
folder=/run/client-tests
lock=$folder/kernel-settings.lock
settings=(protected_fifos protected_regular)

[ "$(id -u)" -eq 0 ] || exit 0
mkdir -p -m 0755 "$folder" 2>/dev/null || exit 0
if [ -L "$folder" ] || [ "$(stat -c %u "$folder")" != 0 ] ||
  [ -n "$(find "$folder" -maxdepth 0 -perm /022)" ]; then
  echo "kernel settings: $folder is not a folder that root alone may write; leaving the settings alone" >&2
  exit 0
fi
umask 077
exec 9>>"$lock"
if ! flock -w 120 9; then
  echo "kernel settings: another run has held $lock for over two minutes; leaving the settings alone" >&2
  exit 0
fi
case $1 in
  record)
    for name in "${settings[@]}"; do
      [ -r "/proc/sys/fs/$name" ] || continue
      printf '%s=%s ' "$name" "$(cat "/proc/sys/fs/$name")"
    done
    echo
    ;;
  restore)
    for entry in ${2:-}; do
      name=${entry%%=*} value=${entry#*=}
      case " ${settings[*]} " in
        *" $name "*) ;;
        *) continue ;;
      esac
      if [ "$(cat "/proc/sys/fs/$name")" != "$value" ]; then
        echo "kernel settings: fs.$name was left at $(cat "/proc/sys/fs/$name"); putting back $value" >&2
        echo "$value" >"/proc/sys/fs/$name"
      fi
    done
    ;;
  *)
    echo "usage: tests/kernel-settings.sh record | restore 'NAME=VALUE ...'" >&2
    exit 2
    ;;
esac
