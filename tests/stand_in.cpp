// SPDX-License-Identifier: MIT
// A stand-in for a test that CTest kills at its time-out, for the harness's
// own test of what then becomes of the clients it started: starts a client
// as a test does, under the wrapper that its arguments name, to wait for a
// reader of the FIFO that nobody brings; writes the process id of the client
// itself (the wrapper's child) on standard output; and waits to be killed.
//
//   client_test_stand_in FIFO COMMAND WRAPPER...
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "harness.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: client_test_stand_in FIFO COMMAND WRAPPER...\n", stderr);
    return 2;
  }
  try {
    const harness::Client client(
        {.args = {argv[1], argv[2]}, .wrapper = std::vector<std::string>(argv + 3, argv + argc)});
    const pid_t wrapped = client.wrapped();
    if (wrapped <= 0 || !client.wait_until_waiting_for_reader()) {
      std::fputs("client_test_stand_in: the client never waited for a reader\n", stderr);
      return 1;
    }
    if (std::printf("%d\n", static_cast<int>(wrapped)) < 0 || std::fflush(stdout) != 0) {
      return 1;
    }
    for (;;) {
      pause();
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "client_test_stand_in: %s\n", error.what());
    return 1;
  }
}
