// SPDX-License-Identifier: MIT
// A program known to be good, built for the client's machine with the
// client's own flags and link mode and started the way the tests start the
// client, for the tests to ask what that machine allows such a process: does
// a limit of the address space reach it, can it start at all under a small
// file-size limit, which program does the kernel really run for it, how much
// memory can it map at once. Asking the client instead would let a client
// that cannot start turn its own failure into a skip.
//
//   client_probe             exits 0 at once, having written nothing
//   client_probe PATH        opens PATH for writing (a FIFO's open waits there
//                            for a reader, where the tests find it), then exits 0
//   client_probe --map SIZE  maps SIZE bytes of memory in one piece, as the
//                            client maps a command's buffer: 0 where it could
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

int map(const char* size_text) {
  const auto size = static_cast<std::size_t>(std::strtoull(size_text, nullptr, 10));
#ifdef MAP_ANONYMOUS
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS;
  const int zero = -1;
#else
  // As the client maps its memory where anonymous memory is not declared.
  const int flags = MAP_PRIVATE;
  const int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
#endif
  return size > 0 && mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, zero, 0) != MAP_FAILED ? 0
                                                                                               : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--map") == 0) {
    return map(argv[2]);
  }
  const int fd = open(argv[1], O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return 1;
  }
  return close(fd) == 0 ? 0 : 1;
}
