# SPDX-License-Identifier: MIT
# Debian's riscv64: 64-bit RISC-V.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(client_triplet riscv64-linux-gnu)
set(client_qemu qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
