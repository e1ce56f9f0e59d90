#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times the client against `cat FILE > FIFO` delivering the same command into
# the same reader, and prints a table of medians, their ratio and the peak
# memory of each: for the release build as a distribution ships it (linked
# dynamically), for the same linked statically (CLIENT_STATIC=ON), and for
# the build with CLIENT_PORTABLE=ON, which takes the plain POSIX paths that
# other systems run.
#
#   bench/run.sh [--huge] [--rounds N]
#
# Four kinds of command: random bytes with no line feed (one long line, the
# client's fastest path); 100-byte lines, which the client sends in
# whole-line pieces of at most PIPE_BUF bytes; random bytes as they come,
# NUL bytes and line feeds included, which the client takes for data and
# sends in whole pages; and the first kind from a pipe (`cat FILE |` in
# front of both), whose size nobody knows beforehand, so that the client's
# buffer grows as it arrives. Two readers: a fast drain (cat holding the
# FIFO open) and a server that reads lines (awk counting them, started for
# each run and waited for). --huge adds a 1 GiB command.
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

# Each build's name and its options.
for variant in client: static:-DCLIENT_STATIC=ON portable:-DCLIENT_PORTABLE=ON; do
  # shellcheck disable=SC2086 # no option, or one
  cmake -S "$root" -B "$root/build-bench-${variant%%:*}" -DCMAKE_BUILD_TYPE=Release \
    -DCLIENT_TESTS=OFF ${variant#*:} >/dev/null
  cmake --build "$root/build-bench-${variant%%:*}" --target client >/dev/null
done
declare -A program=([client]=$root/build-bench-client/client
  [static]=$root/build-bench-static/client [portable]=$root/build-bench-portable/client)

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
  "1 MiB" 1048576 lines awk 40 "64 MiB" 67108864 lines awk 8
  "64 MiB" 67108864 binary drain 12 "256 MiB" 268435456 binary drain 4
  "256 MiB" 268435456 piped drain 4)
if [ "$huge" = 1 ]; then
  cases+=("1 GiB" 1073741824 noLF drain 2)
fi

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Peak resident set in KiB, the largest of three runs.
peak() { for _ in 1 2 3; do /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; done | sort -n | tail -n 1; }

# The command as bytes for the pipe: random bytes with every line feed turned
# into a space, lines of 99 characters and a line feed, or random bytes.
make_command() {
  case $2 in
    noLF | piped) head -c "$1" /dev/urandom | tr '\n' ' ' ;;
    binary) head -c "$1" /dev/urandom ;;
    lines) (yes "$(printf '%099d' 0)" || true) | head -c "$1" ;;
  esac
}

printf '| command | reader | cat median | client median | client / cat | static median | static / cat |'
printf ' portable median | portable / cat | client peak RSS | static peak RSS | portable peak RSS |'
printf ' cat peak RSS |\n'
printf '|---|---|---|---|---|---|---|---|---|---|---|---|---|\n'
names=(client static portable cat)
declare -A command median kib
for ((i = 0; i < ${#cases[@]}; i += 5)); do
  name=${cases[i]} bytes=${cases[i + 1]} content=${cases[i + 2]} into=${cases[i + 3]}
  runs=${cases[i + 4]}
  file=$work/command
  make_command "$bytes" "$content" >"$file"
  for who in client static portable; do
    if [ "$content" = piped ]; then
      printf -v "command[$who]" 'cat %q | %q %q /dev/stdin' "$file" "${program[$who]}" "$fifo"
    elif [ "$into" = drain ]; then
      printf -v "command[$who]" '%q ' "${program[$who]}" "$fifo" "$file"
    else
      printf -v server '%q ' awk 'END { print NR }' "$lines_fifo"
      printf -v "command[$who]" '%s >/dev/null & %q %q %q; wait' "$server" "${program[$who]}" \
        "$lines_fifo" "$file"
    fi
  done
  if [ "$content" = piped ]; then
    printf -v 'command[cat]' 'cat %q | cat > %q' "$file" "$fifo"
    shell=()
  elif [ "$into" = drain ]; then
    printf -v 'command[cat]' '%q ' cat "$file"
    shell=(--shell=none)
  else
    printf -v 'command[cat]' '%s >/dev/null & cat %q > %q; wait' "$server" "$file" "$lines_fifo"
    shell=()
  fi
  for who in "${names[@]}"; do : >"$work/$who.times"; done
  for ((round = 0; round < rounds; round++)); do
    # This round's order: the list turned by the round's number.
    for ((k = 0; k < ${#names[@]}; k++)); do
      who=${names[(round + k) % ${#names[@]}]}
      # cat without a shell writes into the drain through hyperfine's own
      # standard output, which then takes hyperfine's report too: the
      # drain swallows it after the runs.
      out=/dev/null options=(--style none)
      if [ "$who" = cat ] && [ "$into" = drain ] && [ "$content" != piped ]; then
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
  for who in "${names[@]}"; do
    median[$who]=$(median <"$work/$who.times")
  done
  for who in client static portable; do
    if [ "$content" = piped ]; then
      kib[$who]=$(peak sh -c 'cat "$1" | exec "$2" "$3" /dev/stdin' sh "$file" "${program[$who]}" "$fifo")
    else
      kib[$who]=$(peak "${program[$who]}" "$fifo" "$file")
    fi
  done
  kib[cat]=$(peak sh -c 'exec cat "$1" > "$2"' sh "$file" "$fifo")
  [ "$content" = lines ] && name="$name of 100-byte lines"
  [ "$content" = noLF ] && [ "$bytes" -gt 4096 ] && name="$name, no line feed"
  [ "$content" = binary ] && name="$name of random bytes (data)"
  [ "$content" = piped ] && name="$name, no line feed, from a pipe"
  [ "$into" = awk ] && into="awk counting lines" || into="fast drain"
  awk -v n="$name" -v r="$into" -v c="${median[cat]}" -v d="${median[client]}" \
    -v s="${median[static]}" -v p="${median[portable]}" -v md="${kib[client]}" \
    -v ms="${kib[static]}" -v mp="${kib[portable]}" -v mc="${kib[cat]}" 'BEGIN {
    printf "| %s | %s | %.3f ms | %.3f ms | %.2f | %.3f ms | %.2f | %.3f ms | %.2f |", n, r,
      c * 1000, d * 1000, d / c, s * 1000, s / c, p * 1000, p / c
    printf " %.1f MiB | %.1f MiB | %.1f MiB | %.1f MiB |\n", md / 1024, ms / 1024, mp / 1024, mc / 1024 }'
done
