# SPDX-License-Identifier: MIT
# Debian's armhf: 32-bit Arm (ARMv7, hardware floating point).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(client_triplet arm-linux-gnueabihf)
set(client_qemu qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
