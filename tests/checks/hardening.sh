#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that the client of a build folder carries the hardening that
# Debian gives the programs it ships, as hardening-check (devscripts) and
# lintian look for it:
#
#   tests/hardening.sh BUILD dynamic|static|sanitized [BINARY]
#
# BINARY, where given, is checked in place of BUILD's client: the one a
# package holds, say, stripped, and compiled by BUILD.
# From the binary: a position-independent executable, relocations read-only
# (RELRO) and bound at start-up (BIND_NOW), linked dynamically against the
# C library alone (and the dynamic loader that the binary itself names,
# where its machine's programs take symbols from it) or statically, and
# x86's control-flow protection (IBT, SHSTK) or Arm's branch protection
# (BTI, PAC) wherever the toolchain's own start files carry it (Debian 12's
# do not, on amd64 or arm64, so no program linked there has it). A
# sanitized build links the sanitizers' runtime on purpose: what it links
# against is not checked. From the compiled object: the stack protector,
# and the C library's checked calls and stack-clash protection (where the
# compiler has it for this machine) asked for. A dynamic binary is also given to
# hardening-check itself, whose test for checked calls can only fail here:
# every buffer the client reads into is sized at run time, so the compiler
# finds no call to check.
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
needed=${needed% }
# The dynamic loader that the binary names (PT_INTERP). Where the stack
# protector's guard is a variable of the loader's rather than a word of the
# thread's (arm64), a program built with it needs the loader by name as
# well: the one of its own machine, which its header names, and no other.
loader=$(sed -n 's/.*\[Requesting program interpreter: \(.*\)\]$/\1/p' <<<"$headers")
loader=${loader##*/}
# 32-bit Arm has no instruction for integer division: the compiler calls
# helpers of its runtime's for it (__aeabi_uidiv), which every program built
# by g++ there takes from libgcc_s.so.1. That library may be named for them
# alone; any other symbol from it (its unwinder, say) may not.
helpers='^__aeabi_(u?idiv(mod)?|u?ldivmod)$'
from_libgcc=$(readelf -W --dyn-syms "$client" | awk '$7 == "UND" && $8 ~ /@GCC_/ { sub(/@.*/, "", $8); print $8 }' | sort -u)
others=
for library in $needed; do
  if [ "$library" = libgcc_s.so.1 ] && [ -n "$from_libgcc" ] &&
    ! grep -Evq "$helpers" <<<"$from_libgcc"; then
    continue
  fi
  [ "$library" = libc.so.6 ] || [ "$library" = "$loader" ] || others+="$library "
done
case $linking in
  dynamic)
    if [[ " $needed " == *" libc.so.6 "* ]] && [ -z "$others" ]; then
      against="libc.so.6"
      [[ " $needed " != *" $loader "* ]] || against+=", its dynamic loader $loader"
      [[ " $needed " != *" libgcc_s.so.1 "* ]] ||
        against+=", libgcc_s.so.1 for division ($(echo $from_libgcc))"
      ok "linked against $against alone"
    else
      fail "linked against: ${needed:-nothing}; only libc.so.6${loader:+ and $loader} may be"
    fi
    ;;
  static)
    [ -z "$needed" ] && ! grep -q 'INTERP' <<<"$headers" && ok "linked statically" ||
      fail "not static: it needs ${needed:-a dynamic loader}"
    ;;
  sanitized)
    ok "linked with the sanitizers' runtime, against: ${needed:-nothing}"
    ;;
  *)
    echo "usage: tests/hardening.sh BUILD dynamic|static|sanitized [BINARY]" >&2
    exit 2
    ;;
esac

# The compiler of this build, asked whether its start files let a program
# carry control-flow protection at all: the first word of the client's
# compile command (a toolchain file's compiler is not in the cache), with
# the builder's flags and the machine it compiles for, where it names one.
command=$(grep -F '"command":' "$build/compile_commands.json" | grep -F 'src/client.cpp' || true)
read -ra words <<<"$(sed -E 's/^ *"command": "(.*)",?$/\1/; s/ -o [^ ]+//; s/ -c [^ ]+$//' <<<"$command")"
compiler=${words[0]:-}
[ -n "$compiler" ] || fail "no compile command of src/client.cpp in $build/compile_commands.json"
flags="$(sed -n 's/^CMAKE_CXX_FLAGS:[A-Z]*=//p' "$build/CMakeCache.txt") $(grep -o -e '--target=[^ ]*' <<<"$command" || true)"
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
# Arm's branch protection likewise: Debian 12's arm64 start files carry no
# BTI or PAC note, so that nothing linked with them can.
# shellcheck disable=SC2086 # the build's flags, word by word
if "$compiler" $flags -mbranch-protection=standard -o "$probe/probe" "$probe/probe.cpp" \
  2>/dev/null && grep -q 'AArch64 feature: BTI, PAC' <<<"$(readelf -nW "$probe/probe")"; then
  if grep -q 'AArch64 feature: BTI, PAC' <<<"$notes"; then
    ok "branch protection (BTI, PAC)"
  else
    fail "no branch protection, which this toolchain gives"
  fi
  branch_protection=yes
else
  ok "branch protection: none that this toolchain can give"
  branch_protection=no
fi

# 32-bit x86's position-independent code calls a local stub of it.
grep -Eq ' U __stack_chk_fail(_local)?$' <<<"$(nm "$object")" && ok "stack protector" ||
  fail "no stack protector"
# shellcheck disable=SC2086 # the build's flags, word by word
if ! "$compiler" $flags -Werror -fstack-clash-protection -c -o "$probe/probe.o" "$probe/probe.cpp" \
  2>/dev/null; then
  ok "stack-clash protection: none that this compiler gives for this machine"
elif grep -qe -fstack-clash-protection <<<"$command"; then
  ok "compiled with -fstack-clash-protection"
else
  fail "not compiled with -fstack-clash-protection"
fi
# The checked calls, at level 2 or more, asked for on the line or by the
# compiler itself (Ubuntu's gcc, when it optimises): the compiler, given the
# line's flags without its source and object, says which.
level=$(cd "$build" && "${words[@]}" -dM -E -x c++ /dev/null | sed -n 's/^#define _FORTIFY_SOURCE //p')
[[ $level =~ ^[0-9]+$ ]] && [ "$level" -ge 2 ] && ok "checked calls (_FORTIFY_SOURCE $level)" ||
  fail "checked calls not at level 2 or more: _FORTIFY_SOURCE ${level:-undefined}"

if [ "$linking" = dynamic ] && command -v hardening-check >/dev/null; then
  options=(--nofortify)
  [ "$cf_protection" = yes ] || options+=(--nocfprotection)
  # Arm's branch protection, which newer versions look for on every machine
  # (Debian 12's on none). Its help, read whole: grep -q would end a pipe
  # early, and --help exits 1.
  help=$(hardening-check --help 2>&1 || true)
  if [ "$branch_protection" = no ] && grep -q -e --nobranchprotection <<<"$help"; then
    options+=(--nobranchprotection)
  fi
  hardening-check "${options[@]}" "$client" || fail "hardening-check ${options[*]}"
fi
exit "$failed"
