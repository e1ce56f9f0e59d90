#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that the client of a build folder carries the hardening that
# Debian gives the programs it ships, as hardening-check (devscripts) and
# lintian look for it:
#
#   tests/hardening.sh BUILD dynamic|static [BINARY]
#
# BINARY, where given, is checked in place of BUILD's client: the one a
# package holds, say, stripped, and compiled by BUILD.
# From the binary: a position-independent executable, relocations read-only
# (RELRO) and bound at start-up (BIND_NOW), linked dynamically against the
# C library alone or statically, and control-flow protection (IBT, SHSTK)
# wherever the toolchain's own start files carry it (Debian 12's do not, so
# no program linked there has it). From the compiled object: the stack
# protector, and the C library's checked calls and stack-clash protection
# asked for. A dynamic binary is also given to hardening-check itself,
# whose test for checked calls can only fail here: every buffer the client
# reads into is sized at run time, so the compiler finds no call to check.
# Its test for Arm's branch protection is for Arm binaries alone.
set -euo pipefail
build=$1
linking=$2
client=${3:-$build/client}
object=$build/CMakeFiles/client.dir/src/client.cpp.o
failed=0
fail() {
  echo "FAILED: $client: $*"
  failed=1
}
ok() { echo "ok: $*"; }

headers=$(readelf -hlW "$client")
dynamic=$(readelf -dW "$client")
notes=$(readelf -nW "$client")

grep -Eq 'Type: +DYN' <<<"$headers" && grep -Eq 'FLAGS_1.*PIE' <<<"$dynamic" &&
  ok "position-independent executable" || fail "not a position-independent executable"
grep -q GNU_RELRO <<<"$headers" && ok "read-only relocations (RELRO)" ||
  fail "no read-only relocations (RELRO)"
grep -Eq 'BIND_NOW|FLAGS_1.* NOW' <<<"$dynamic" && ok "immediate binding (BIND_NOW)" ||
  fail "no immediate binding (BIND_NOW)"

needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic" | tr '\n' ' ')
case $linking in
  dynamic)
    [ "$needed" = "libc.so.6 " ] && ok "linked against libc.so.6 alone" ||
      fail "linked against: ${needed:-nothing}"
    ;;
  static)
    [ -z "$needed" ] && ! grep -q 'INTERP' <<<"$headers" && ok "linked statically" ||
      fail "not static: it needs ${needed:-a dynamic loader}"
    ;;
  *)
    echo "usage: tests/hardening.sh BUILD dynamic|static [BINARY]" >&2
    exit 2
    ;;
esac

# The compiler of this build, asked whether its start files let a program
# carry control-flow protection at all.
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
flags=$(sed -n 's/^CMAKE_CXX_FLAGS:[A-Z]*=//p' "$build/CMakeCache.txt")
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'int main() { return 0; }' >"$probe/probe.cpp"
# shellcheck disable=SC2086 # the build's flags, word by word
if "$compiler" $flags -fcf-protection -o "$probe/probe" "$probe/probe.cpp" 2>/dev/null &&
  grep -q 'x86 feature: IBT, SHSTK' <<<"$(readelf -nW "$probe/probe")"; then
  grep -q 'x86 feature: IBT, SHSTK' <<<"$notes" && ok "control-flow protection (IBT, SHSTK)" ||
    fail "no control-flow protection, which this toolchain gives"
  cf_protection=yes
else
  ok "control-flow protection: none that this toolchain can give"
  cf_protection=no
fi

grep -q ' U __stack_chk_fail$' <<<"$(nm "$object")" && ok "stack protector" ||
  fail "no stack protector"
command=$(grep -F '"command":' "$build/compile_commands.json" | grep -F 'src/client.cpp' || true)
grep -qe -fstack-clash-protection <<<"$command" && ok "compiled with -fstack-clash-protection" ||
  fail "not compiled with -fstack-clash-protection"
# The checked calls, at level 2 or more, asked for on the line or by the
# compiler itself (Ubuntu's gcc, when it optimises): the compiler, given the
# line's flags without its source and object, says which.
read -ra words <<<"$(sed -E 's/^ *"command": "(.*)",?$/\1/; s/ -o [^ ]+//; s/ -c [^ ]+$//' <<<"$command")"
level=$(cd "$build" && "${words[@]}" -dM -E -x c++ /dev/null | sed -n 's/^#define _FORTIFY_SOURCE //p')
[[ $level =~ ^[0-9]+$ ]] && [ "$level" -ge 2 ] && ok "checked calls (_FORTIFY_SOURCE $level)" ||
  fail "checked calls not at level 2 or more: _FORTIFY_SOURCE ${level:-undefined}"

if [ "$linking" = dynamic ] && command -v hardening-check >/dev/null; then
  options=(--nofortify)
  [ "$cf_protection" = yes ] || options+=(--nocfprotection)
  # Arm's branch protection, which newer versions look for on every machine.
  # Its help, read whole: grep -q would end a pipe early, and --help exits 1.
  help=$(hardening-check --help 2>&1 || true)
  if ! grep -Eq 'Machine: +AArch64' <<<"$headers" && grep -q -e --nobranchprotection <<<"$help"; then
    options+=(--nobranchprotection)
  fi
  hardening-check "${options[@]}" "$client" || fail "hardening-check ${options[*]}"
fi
exit "$failed"
