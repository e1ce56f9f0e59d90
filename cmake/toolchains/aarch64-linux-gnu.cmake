# SPDX-License-Identifier: MIT
# Debian's arm64: 64-bit Arm.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(client_triplet aarch64-linux-gnu)
set(client_qemu qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
