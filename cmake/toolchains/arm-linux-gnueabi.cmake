# SPDX-License-Identifier: MIT
# Debian's armel: 32-bit Arm (ARMv5TE, floating point in software).
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
set(client_triplet arm-linux-gnueabi)
set(client_qemu qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
