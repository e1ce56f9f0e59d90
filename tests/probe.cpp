// SPDX-License-Identifier: MIT
// A program known to be good, built for the client's machine with the
// client's own flags and link mode and started the way the tests start the
// client, for the tests to ask what that machine allows such a process: does
// a limit of the address space reach it, can it start at all under a small
// file-size limit, which program does the kernel really run for it. Asking
// the client instead would let a client that cannot start turn its own
// failure into a skip.
//
//   client_probe           exits 0 at once, having written nothing
//   client_probe PATH      opens PATH for writing (a FIFO's open waits there
//                          for a reader, where the tests find it), then exits 0
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    return 0;
  }
  const int fd = open(argv[1], O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return 1;
  }
  return close(fd) == 0 ? 0 : 1;
}
