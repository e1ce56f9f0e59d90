// SPDX-License-Identifier: MIT
// A stand-in for a test that CTest kills at its time-out, for the harness's
// own test of what then becomes of the clients it started and of its
// scratch: makes a scratch directory in the folder TEMP, as a test does in
// $TMPDIR; starts a client as a test does, under the wrapper that its
// arguments name, to wait for a reader of the FIFO that nobody brings;
// writes the process id of the client itself (the wrapper's child) and the
// scratch directory's path on standard output, on one line; and waits to
// be killed.
//
//   client_test_stand_in TEMP FIFO COMMAND WRAPPER...
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.hpp"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fputs("usage: client_test_stand_in TEMP FIFO COMMAND WRAPPER...\n", stderr);
    return 2;
  }
  try {
    if (setenv("TMPDIR", argv[1], 1) != 0) {
      return 1;
    }
    const harness::TempDir scratch;
    // As a test's scratch holds files and folders.
    std::filesystem::create_directory(scratch.path() / "folder");
    harness::write_file(scratch / "folder/command", "reload\n");
    harness::make_fifo(scratch / "fifo");
    const harness::Client client(
        {.args = {argv[2], argv[3]}, .wrapper = std::vector<std::string>(argv + 4, argv + argc)});
    const pid_t wrapped = client.wrapped();
    if (wrapped <= 0 || !client.wait_until_waiting_for_reader()) {
      std::fputs("client_test_stand_in: the client never waited for a reader\n", stderr);
      return 1;
    }
    if (std::printf("%d %s\n", static_cast<int>(wrapped), scratch.path().c_str()) < 0 ||
        std::fflush(stdout) != 0) {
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
