// SPDX-License-Identifier: MIT
// Commands of gigabytes for a client built for a 32-bit machine, where a
// file's size can exceed what the process can address and what one system
// call may move. Sparse files keep them cheap to make.

#include <array>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

#include "expected.hpp"
#include "harness.hpp"

namespace {

using namespace harness;

constexpr std::uintmax_t kGiB = std::uintmax_t{1} << 30;

bool client_is_32_bit() {
  std::ifstream program(client_path(), std::ios::binary);
  std::array<char, 5> ident{};
  program.read(ident.data(), ident.size());
  return program && ident[4] == 1;  // ELFCLASS32
}

#define SKIP_UNLESS_32_BIT()                                                                     \
  do {                                                                                           \
    if (!client_is_32_bit()) {                                                                   \
      GTEST_SKIP() << "for a 32-bit client (CLIENT_TEST_BINARY); this one would read the whole " \
                      "gigabytes";                                                               \
    }                                                                                            \
  } while (false)

// A sparse file of this size with a few marks at places where a wrong
// offset or a cut size would show.
void make_large(const std::string& path, std::uintmax_t size) {
  write_file(path, "");
  fs::resize_file(path, size);
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  for (const std::uintmax_t at : {std::uintmax_t{0}, 2 * kGiB - 3, 2 * kGiB + 4093, size - 20}) {
    file.seekp(static_cast<std::streamoff>(at));
    file << "mark@" << at;
  }
  if (!file.flush()) {
    throw std::runtime_error("cannot mark " + path);
  }
}

TEST(LargeCommand, BeyondTheAddressSpaceIsRefusedWhole) {
  SKIP_UNLESS_32_BIT();
  for (const std::uintmax_t size : {4 * kGiB + (16 << 20), 4 * kGiB + 100}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const TempDir dir;
    make_large(dir / "command", size);
    make_fifo(dir / "fifo");
    FifoReader reader(dir / "fifo");
    const Result result = run({.args = {dir / "fifo", dir / "command"}});
    expect_exit(result, 252);
    EXPECT_TRUE(same_bytes(result.out, ""));
    EXPECT_EQ(result.err, cannot_read_command(dir / "command"));
    const auto got = reader.get();
    EXPECT_TRUE(got.eof);
    EXPECT_EQ(got.count, 0U);
  }
}

// How many threads a client runs as before it starts its own: one, or the
// emulator's. Seen on a client that waits for a reader of a FIFO.
std::size_t threads_before_reading() {
  const TempDir dir;
  make_fifo(dir / "fifo");
  write_file(dir / "command", "");
  Client waiting({.args = {dir / "fifo", dir / "command"}});
  if (!waiting.wait_until_waiting_for_reader()) {
    return 0;
  }
  const auto tasks = fs::directory_iterator("/proc/" + std::to_string(waiting.pid()) + "/task");
  return static_cast<std::size_t>(std::distance(tasks, fs::directory_iterator()));
}

TEST(LargeCommand, AboveTwoGiBIsDeliveredWhole) {
  SKIP_UNLESS_32_BIT();
  // More than one read, write or splice may take, and more than a signed
  // 32-bit count can hold; the address space has room for the buffer.
  const std::uintmax_t size = 2 * kGiB + (16 << 20) + 5;
  const std::size_t threads = threads_before_reading();
  ASSERT_GT(threads, 0U) << "the client never waited for a reader";
  // RLIMIT_NPROC counts every thread of a user: run as a user that nothing
  // else runs as, allowed no thread beyond those the client starts with.
  const uid_t lone = lone_user();
  const std::vector<std::pair<std::string, Options>> cases{
      {"read in two halves by two threads", {}},
      {"no reading thread, read by one",
       {.user = lone, .limits = {{RLIMIT_NPROC, static_cast<rlim_t>(threads)}}}},
  };
  const TempDir dir;
  make_large(dir / "command", size);
  std::string not_run;
  for (const auto& [name, limits] : cases) {
    SCOPED_TRACE(name);
    if (limits.user != 0 && !can_run_as_others()) {
      not_run += (not_run.empty() ? "" : ", ") + name;
      continue;
    }
    make_fifo(dir / "fifo");
    fs::permissions(dir / "fifo", fs::perms::owner_read | fs::perms::owner_write |
                                      fs::perms::group_read | fs::perms::group_write |
                                      fs::perms::others_read | fs::perms::others_write);
    write_file(dir / "echo", "");
    FifoReader reader(dir / "fifo", Pace{.compare_with = dir / "command"});
    Options options = limits;
    options.args = {dir / "fifo", dir / "command"};
    options.stdout_path = dir / "echo";
    const Result result = run(options, 5min);
    expect_exit(result, 0);
    EXPECT_EQ(result.err, "");
    const auto got = reader.finish();
    EXPECT_TRUE(got.eof);
    EXPECT_EQ(got.count, size);
    EXPECT_FALSE(got.first_difference) << "first difference at byte " << *got.first_difference;
    EXPECT_EQ(fs::file_size(dir / "echo"), std::string("Client writing: ").size() + size + 1);
    fs::remove(dir / "fifo");
  }
  if (!not_run.empty()) {
    GTEST_SKIP() << kNeedsRoot << "; not run: " << not_run;
  }
}

TEST(LargeCommand, AboveTwoGiBWithTooLittleMemoryIsRefusedWhole) {
  SKIP_UNLESS_32_BIT();
  const std::uintmax_t size = 2 * kGiB + (16 << 20) + 5;
  const TempDir dir;
  make_large(dir / "command", size);
  make_fifo(dir / "fifo");
  write_file(dir / "echo", "");
  FifoReader reader(dir / "fifo");
  // 1 GiB of address space: the emulator's own limit where there is one,
  // else the process's.
  Options options{.args = {dir / "fifo", dir / "command"}, .stdout_path = dir / "echo"};
  if (client_runner().find("qemu") != std::string::npos) {
    options.environment = {"QEMU_RESERVED_VA=1G"};
  } else {
    options.limits = {{RLIMIT_AS, rlim_t{1} << 30}};
  }
  const Result result = run(options, 5min);
  expect_exit(result, 252);
  EXPECT_EQ(result.err, cannot_read_command(dir / "command"));
  EXPECT_EQ(fs::file_size(dir / "echo"), 0U);
  const auto got = reader.finish();
  EXPECT_TRUE(got.eof);
  EXPECT_EQ(got.count, 0U);
}

}  // namespace
