# SPDX-License-Identifier: MIT
# Shared by the toolchain files here, each of which names one of Debian's
# architectures by its GNU triplet and the qemu-user program that runs its
# programs: Debian's cross compiler for it (g++-TRIPLET), its libraries
# from /usr/TRIPLET alone, and programs built for it (the tests, when they
# are built too) run by that emulator, which finds its C library there.
#
#   cmake -S . -B build-arm64 --toolchain cmake/toolchains/aarch64-linux-gnu.cmake
#
# A compiler given by the builder (clang++ with CMAKE_CXX_COMPILER_TARGET
# set to the triplet, say) is kept.
set(CMAKE_SYSTEM_NAME Linux)
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${client_triplet}-g++)
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${client_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
#
# An emulator given by the builder (-DCMAKE_CROSSCOMPILING_EMULATOR=...) is
# kept, and so is none (an empty one): the tests built for a machine of that
# kind to run natively, as tests/system-root.sh runs them on its own kernel,
# must name no emulator in their commands.
if(NOT DEFINED client_qemu_prefix)
  set(client_qemu_prefix /usr/${client_triplet})
endif()
if(DEFINED CACHE{CMAKE_CROSSCOMPILING_EMULATOR})
  # The cache's, as given; a variable of the same name would hide it.
elseif(client_qemu_prefix)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${client_qemu} -L ${client_qemu_prefix})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${client_qemu})
endif()
