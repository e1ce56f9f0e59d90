# SPDX-License-Identifier: MIT
# Whether this machine's own programs run through an emulator, as in a root
# of another architecture whose programs binfmt_misc hands to qemu-user
# (tests/fresh-root.sh ARCH): the kernel's CPU, as
# /sys/devices/system/cpu/modalias names it, is x86 where uname, which the
# emulator answers, names another machine, or Arm where it names neither
# Arm nor x86. Sets client_emulated to why, or to nothing; run alone
# (cmake -P cmake/emulated.cmake), prints it.
set(client_emulated "")
if(EXISTS /sys/devices/system/cpu/modalias)
  file(READ /sys/devices/system/cpu/modalias modalias)
  execute_process(COMMAND uname -m OUTPUT_VARIABLE machine OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(modalias MATCHES "^cpu:type:([^,:]*)")
    set(cpu ${CMAKE_MATCH_1})
    if((cpu STREQUAL "x86" AND NOT machine MATCHES "^(x86_64|i.86)$")
       OR (cpu STREQUAL "aarch64" AND NOT machine MATCHES "^(aarch64|arm.*)$"))
      set(client_emulated "its ${machine} programs run on an ${cpu} CPU")
    endif()
  endif()
endif()
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  message("${client_emulated}")
endif()
