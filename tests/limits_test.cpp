// SPDX-License-Identifier: MIT
// The client held to the limits a real system sets: writes and reads that
// take part of what was asked, refused threads, memory just large enough.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "expected.hpp"
#include "harness.hpp"

namespace {

using namespace harness;

TEST(Limits, FileSizeLimitMakesAShortWriteThenAFailure) {
  // Under RLIMIT_FSIZE the write that crosses the limit takes what fits and
  // the next one fails with EFBIG and raises SIGXFSZ, which by default would
  // end the client; a parent may have it ignored. Either way it is a write
  // that failed.
  const std::string text = all_bytes(std::size_t{1} << 20, 10);
  std::string not_run;
  for (const bool ignored : {false, true}) {
    for (const rlim_t limit : {rlim_t{4097}, rlim_t{100000}}) {
      const std::string name =
          "limit " + std::to_string(limit) + (ignored ? ", SIGXFSZ ignored" : "");
      SCOPED_TRACE(name);
      const TempDir dir;
      Options options{.args = {dir / "out", dir / "command"},
                      .ignored = ignored ? std::vector{SIGXFSZ} : std::vector<int>{},
                      .stdout_path = "/dev/null",
                      .limits = {{RLIMIT_FSIZE, limit}}};
      if (const auto why = file_size_limit_unusable(options)) {
        not_run += "; not run: " + name + ": " + *why;
        continue;
      }
      write_file(dir / "command", text);
      const Result result = run(options);
      expect_exit(result, 251);
      EXPECT_EQ(result.err, cannot_write_pipe(dir / "out"));
      EXPECT_TRUE(
          same_bytes(read_file(dir / "out"), text.substr(0, static_cast<std::size_t>(limit))));
    }
  }
  if (!not_run.empty()) {
    GTEST_SKIP() << not_run.substr(2);
  }
}

TEST(Limits, SlowReaderGetsEveryByteThroughShortWrites) {
  // Lines longer than the pipe, which no writer can keep whole, go out in
  // writes or splices as large as the client likes; a reader that takes a
  // little at a time, with pauses, keeps the pipe full, so each splice puts
  // in only the pages that fit and comes back short, and the client must go
  // on from the first byte not taken. (On Linux a write into a pipe waits
  // for room until it has written all; the plain POSIX client's writes come
  // back short only when a signal stops them: see ShortWrites.)
  for (const std::size_t size : {(std::size_t{3} << 20) + 7, (std::size_t{9} << 20) + 5}) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::string text = all_bytes(size, static_cast<unsigned>(size));
    std::replace(text.begin(), text.end(), '\n', ' ');
    // Three long lines, the second starting inside a page.
    text[size / 3 + 1] = '\n';
    text[2 * size / 3] = '\n';
    const TempDir dir;
    make_fifo(dir / "fifo");
    write_file(dir / "command", text);
    FifoReader reader(dir / "fifo",
                      Pace{.reads = {1, 7, 4093, 65537}, .pause = std::chrono::microseconds(50)});
    const Result result =
        run({.args = {dir / "fifo", dir / "command"}, .stdout_path = "/dev/null"});
    expect_exit(result, 0);
    const auto got = reader.get();
    EXPECT_TRUE(got.eof);
    EXPECT_TRUE(same_bytes(got.bytes, text));
  }
}

TEST(Limits, RefusedThreadStillReadsTheWholeCommand) {
  if (!client_runner().empty()) {
    GTEST_SKIP() << "the emulator " << client_runner() << " starts threads of its own";
  }
  if (!can_run_as_others()) {
    GTEST_SKIP() << kNeedsRoot;
  }
  if (const std::size_t threads = threads_of_a_fresh_process(); threads != 1) {
    GTEST_SKIP() << "every new process here has " << threads
                 << " threads, an emulator's among them, which RLIMIT_NPROC counts";
  }
  // RLIMIT_NPROC counts every process and thread of a user. Run as a user
  // that nothing else runs as, allowed one: the client itself may run, its
  // reading thread may not.
  const uid_t lone = lone_user();
  const std::string text = all_bytes((std::size_t{9} << 20) + 4097, 11);
  const TempDir dir;
  make_fifo(dir / "fifo");
  fs::permissions(dir / "fifo", fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec &
                                    ~fs::perms::others_exec);
  write_file(dir / "command", text);
  FifoReader reader(dir / "fifo");
  const Result result = run({.args = {dir / "fifo", dir / "command"},
                             .user = lone,
                             .limits = {{RLIMIT_NPROC, 1}},
                             .environment = {without_leak_check()}});
  expect_delivered(result, reader.get(), text);
}

TEST(Limits, MemoryJustAboveTheCommandIsEnough) {
  if (client_build().sanitized) {
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space, so no address-space "
                    "limit can be just above the command";
  }
  if (!client_runner().empty()) {
    GTEST_SKIP() << "the emulator " << client_runner() << " reserves the guest's address space";
  }
  // The command and the huge page of room the buffer keeps beyond it, and
  // the program, its stacks and the kernel's mappings: linked dynamically,
  // about 6 MiB with Debian 13's libstdc++. A second copy of the command
  // would need 64 MiB more, and does not fit.
  constexpr std::size_t kCommand = std::size_t{64} << 20;
  constexpr rlim_t kLimit = kCommand + (rlim_t{16} << 20);
  if (const auto why = address_space_limit_missed(kLimit)) {
    GTEST_SKIP() << *why;
  }
  const std::string text = all_bytes(kCommand, 12);
  const TempDir dir;
  make_fifo(dir / "fifo");
  write_file(dir / "command", text);
  FifoReader reader(dir / "fifo");
  const Result result = run({.args = {dir / "fifo", dir / "command"},
                             .stdout_path = "/dev/null",
                             .limits = {{RLIMIT_AS, kLimit}}});
  expect_exit(result, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(same_bytes(reader.get().bytes, text));
}

}  // namespace
