# SPDX-License-Identifier: MIT
# Debian's i386: 32-bit x86. The emulator takes the host's own 32-bit
# C library (libc6-i386, /lib/ld-linux.so.2): with the cross one as its
# prefix, qemu 7.2 hangs a thread of the client's.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(client_triplet i686-linux-gnu)
set(client_qemu qemu-i386)
set(client_qemu_prefix "")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
