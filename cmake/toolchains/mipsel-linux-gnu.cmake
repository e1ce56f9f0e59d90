# SPDX-License-Identifier: MIT
# Debian's mipsel: 32-bit MIPS, little-endian, which numbers several
# signals, errors and open flags its own way (SIGXFSZ is 31).
set(CMAKE_SYSTEM_PROCESSOR mips)
set(client_triplet mipsel-linux-gnu)
set(client_qemu qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
