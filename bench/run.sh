#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times the client against `cat FILE > FIFO` delivering the same command into
# the same reader, and prints a table of medians, their ratio and the peak
# memory of each: for the release build, with the Linux fast paths, and for
# the build with CLIENT_PORTABLE=ON, which takes the plain POSIX paths that
# other systems run.
#
#   bench/run.sh [--huge] [--rounds N]
#
# Two kinds of command: random bytes with no line feed (one long line, the
# client's fastest path) and 100-byte lines, which the client sends in
# whole-line pieces of at most PIPE_BUF bytes. Two readers: a fast drain
# (cat holding the FIFO open) and a server that reads lines (awk counting
# them, started for each run and waited for). --huge adds a 1 GiB command.
# The commands take turns in going first from round to round, so drift in
# the machine's speed falls on all of them. Into the drain no shell runs:
# hyperfine starts the client itself, and cat with the FIFO as its standard
# output, as `cat FILE > FIFO` has it (hyperfine's own standard output,
# opened once), so that a small command's time is measured, not what is left
# of it after subtracting a shell's start-up. Into awk each run starts its
# own server, which takes a shell; hyperfine measures and subtracts the
# shell's start-up, small beside those runs. Uses hyperfine and GNU time,
# installed with the build's needs from Debian's packages where missing
# (tests/prerequisites.sh bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

huge=0
rounds=6
while [ $# -gt 0 ]; do
  case $1 in
    --huge) huge=1 ;;
    --rounds) rounds=$2; shift ;;
    *) echo "usage: bench/run.sh [--huge] [--rounds N]" >&2; exit 2 ;;
  esac
  shift
done

"$root/tests/prerequisites.sh" bench

for variant in fast:OFF portable:ON; do
  cmake -S "$root" -B "$root/build-bench-${variant%:*}" -DCMAKE_BUILD_TYPE=Release \
    -DCLIENT_TESTS=OFF -DCLIENT_PORTABLE="${variant#*:}" >/dev/null
  cmake --build "$root/build-bench-${variant%:*}" --target client >/dev/null
done
client=$root/build-bench-fast/client
portable=$root/build-bench-portable/client

work=$(mktemp -d)
reader=
cleanup() {
  [ -n "$reader" ] && kill "$reader" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The drain holds its FIFO open for reading and writing, so it never meets
# end-of-file between runs and no writer ever waits for it to reopen. The
# line server's FIFO has no reader between runs: each run starts its own.
fifo=$work/fifo
mkfifo "$fifo"
exec 3<>"$fifo"
cat <&3 >/dev/null &
reader=$!
exec 3>&-
lines_fifo=$work/lines
mkfifo "$lines_fifo"

# name, bytes, content (noLF or lines), reader (drain or awk), runs per command per round
cases=("7 B" 7 noLF drain 150 "4 KiB" 4096 noLF drain 150 "1 MiB" 1048576 noLF drain 60
  "64 MiB" 67108864 noLF drain 12 "256 MiB" 268435456 noLF drain 4
  "1 MiB" 1048576 lines drain 60 "64 MiB" 67108864 lines drain 12
  "1 MiB" 1048576 lines awk 40 "64 MiB" 67108864 lines awk 8)
if [ "$huge" = 1 ]; then
  cases+=("1 GiB" 1073741824 noLF drain 2)
fi

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Peak resident set in KiB, the largest of three runs.
peak() { for _ in 1 2 3; do /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; done | sort -n | tail -n 1; }

# The command as bytes for the pipe: random bytes with every line feed turned
# into a space, or lines of 99 characters and a line feed.
make_command() {
  case $2 in
    noLF) head -c "$1" /dev/urandom | tr '\n' ' ' ;;
    lines) (yes "$(printf '%099d' 0)" || true) | head -c "$1" ;;
  esac
}

printf '| command | reader | client median | cat median | client / cat | portable median | portable / cat | client peak RSS | portable peak RSS | cat peak RSS |\n'
printf '|---|---|---|---|---|---|---|---|---|---|\n'
names=(client portable cat)
declare -A command
for ((i = 0; i < ${#cases[@]}; i += 5)); do
  name=${cases[i]} bytes=${cases[i + 1]} content=${cases[i + 2]} into=${cases[i + 3]}
  runs=${cases[i + 4]}
  file=$work/command
  make_command "$bytes" "$content" >"$file"
  if [ "$into" = drain ]; then
    printf -v 'command[client]' '%q ' "$client" "$fifo" "$file"
    printf -v 'command[portable]' '%q ' "$portable" "$fifo" "$file"
    printf -v 'command[cat]' '%q ' cat "$file"
    shell=(--shell=none)
  else
    printf -v server '%q ' awk 'END { print NR }' "$lines_fifo"
    server="$server >/dev/null &"
    printf -v 'command[client]' '%s %q %q %q; wait' "$server" "$client" "$lines_fifo" "$file"
    printf -v 'command[portable]' '%s %q %q %q; wait' "$server" "$portable" "$lines_fifo" "$file"
    printf -v 'command[cat]' '%s cat %q > %q; wait' "$server" "$file" "$lines_fifo"
    shell=()
  fi
  for who in "${names[@]}"; do : >"$work/$who.times"; done
  for ((round = 0; round < rounds; round++)); do
    # This round's order: the list turned by the round's number.
    for ((k = 0; k < 3; k++)); do
      who=${names[(round + k) % 3]}
      # cat without a shell writes into the drain through hyperfine's own
      # standard output, which then takes hyperfine's report too: the
      # drain swallows it after the runs.
      out=/dev/null options=(--style none)
      if [ "$who" = cat ] && [ "$into" = drain ]; then
        out=$fifo options=(--show-output)
      fi
      if ! hyperfine "${shell[@]}" "${options[@]}" --warmup 1 --runs "$runs" \
        --export-json "$work/round.json" "${command[$who]}" >"$out" 2>"$work/hyperfine.log"; then
        cat "$work/hyperfine.log" >&2
        exit 1
      fi
      tr -d ' \n' <"$work/round.json" | grep -o '"times":\[[^]]*\]' | sed 's/.*\[//; s/\]//' |
        tr ',' '\n' >>"$work/$who.times"
    done
  done
  client_s=$(median <"$work/client.times")
  portable_s=$(median <"$work/portable.times")
  cat_s=$(median <"$work/cat.times")
  client_kib=$(peak "$client" "$fifo" "$file")
  portable_kib=$(peak "$portable" "$fifo" "$file")
  cat_kib=$(peak sh -c 'exec cat "$1" > "$2"' sh "$file" "$fifo")
  [ "$content" = lines ] && name="$name of 100-byte lines"
  [ "$content" = noLF ] && [ "$bytes" -gt 4096 ] && name="$name, no line feed"
  [ "$into" = awk ] && into="awk counting lines" || into="fast drain"
  awk -v n="$name" -v r="$into" -v a="$client_s" -v p="$portable_s" -v b="$cat_s" \
    -v ma="$client_kib" -v mp="$portable_kib" -v mb="$cat_kib" 'BEGIN {
    printf "| %s | %s | %.3f ms | %.3f ms | %.2f | %.3f ms | %.2f | %.1f MiB | %.1f MiB | %.1f MiB |\n",
      n, r, a * 1000, b * 1000, a / b, p * 1000, p / b, ma / 1024, mp / 1024, mb / 1024 }'
done
