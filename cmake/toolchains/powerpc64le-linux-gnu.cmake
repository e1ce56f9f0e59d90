# SPDX-License-Identifier: MIT
# Debian's ppc64el: 64-bit POWER, little-endian.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(client_triplet powerpc64le-linux-gnu)
set(client_qemu qemu-ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
