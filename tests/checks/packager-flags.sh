#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The packager's flags are kept: the builder's flags for the client,
# configured as CMake takes them (CXXFLAGS; debhelper appends CPPFLAGS to it
# and builds type None), against the level of the C library's checked calls
# that the compiler then sees (none where the flags turn it off or nothing
# optimises), and no hardening flag twice on the line. The client is
# compiled once, with Debian's flags, warnings as errors.
#
#   tests/checks/packager-flags.sh SOURCE_DIR
. "$(dirname "$0")/common.sh"
needs dpkg-buildflags dpkg-dev
source_dir=$1
make_scratch
arch=$(dpkg --print-architecture)
# As dpkg-buildflags gives them on Debian 13, with the level of checked
# calls that it asks for, and each machine's own control-flow protection.
debian13="-g -O2 -fstack-protector-strong"
debian13+=" -fstack-clash-protection -Wformat -Werror=format-security"
case $arch in
  amd64 | i386) debian13+=" -fcf-protection" ;;
  arm64) debian13+=" -mbranch-protection=standard" ;;
esac
debian13+=" -Wdate-time -D_FORTIFY_SOURCE=3"
# name|DEB_BUILD_MAINT_OPTIONS|DEB_BUILD_OPTIONS|build type|CXXFLAGS, or
# "debian" for dpkg-buildflags'|level wanted, or "debian" for theirs
cases=(
  "no flags|||Release||2"
  "level 3 asked for|||Release|-D_FORTIFY_SOURCE=3|3"
  "checked calls turned off|||Release|-U_FORTIFY_SOURCE|"
  "no optimisation|||None|-O0|"
  "Debug|||Debug||"
  "Debian's dpkg-buildflags|||None|debian|debian"
  "Debian's, hardening=-fortify|hardening=-fortify||None|debian|"
  "Debian's, noopt||noopt|None|debian|"
  "Debian 13's dpkg-buildflags|||None|$debian13|3"
)
n=0 debian_dir=
for case in "${cases[@]}"; do
  IFS='|' read -r name maint options type cxxflags want <<<"$case"
  environment=(DEB_BUILD_MAINT_OPTIONS="$maint" DEB_BUILD_OPTIONS="$options")
  if [ "$cxxflags" = debian ]; then
    cxxflags="$(env "${environment[@]}" dpkg-buildflags --get CXXFLAGS)"
    cxxflags+=" $(env "${environment[@]}" dpkg-buildflags --get CPPFLAGS)"
  fi
  if [ "$want" = debian ]; then
    want=$(grep -oE -- '-D_FORTIFY_SOURCE=[0-9]+' <<<"$cxxflags" | tail -n 1 | cut -d= -f2)
    debian_dir=$scratch/flags-$((n + 1))
  fi
  dir=$scratch/flags-$((++n))
  env "${environment[@]}" CXXFLAGS="$cxxflags" cmake -S "$source_dir" -B "$dir" \
    -DCMAKE_BUILD_TYPE="$type" -DCLIENT_TESTS=OFF -DCLIENT_WERROR=ON >"$dir.log" 2>&1 || {
    cat "$dir.log"
    exit 1
  }
  mapfile -t flags < <(client_flags "$dir")
  level=$("${flags[@]}" -dM -E -x c++ /dev/null | sed -n 's/^#define _FORTIFY_SOURCE //p')
  twice=$(printf '%s\n' "${flags[@]}" | sed -nE -e 's/^-[DU](_FORTIFY_SOURCE).*/\1/p' \
    -e 's/^-f(no-)?(stack-protector|stack-clash-protection|cf-protection).*/\2/p' \
    -e 's/^-m(branch-protection).*/\1/p' | sort | uniq -d | tr '\n' ' ')
  echo "$name: _FORTIFY_SOURCE ${level:-undefined}: ${flags[*]}"
  if [ "$level" != "$want" ] || [ -n "$twice" ]; then
    echo "FAILED: $name: wanted _FORTIFY_SOURCE ${want:-undefined}${twice:+; twice: $twice}"
    exit 1
  fi
done
cmake --build "$debian_dir" --target client >/dev/null
echo "compiled with Debian's flags, warnings as errors"
