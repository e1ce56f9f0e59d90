# SPDX-License-Identifier: MIT
# Debian's mips64el: 64-bit MIPS, little-endian, which numbers several
# signals, errors and open flags its own way (SIGXFSZ is 31).
set(CMAKE_SYSTEM_PROCESSOR mips64)
set(client_triplet mips64el-linux-gnuabi64)
set(client_qemu qemu-mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
