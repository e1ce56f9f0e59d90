// SPDX-License-Identifier: MIT
// Commands of gigabytes: for a client built for a 32-bit machine, where a
// file's size can exceed what the process can address and what one system
// call may move, and for any client under the bound of macOS, which refuses
// a read or write of more than INT_MAX bytes in one call. Sparse files keep
// them cheap to make.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <vector>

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
// offset or a cut size would show, and one every so many bytes, where a
// stretch lost or moved would show.
void make_large(const std::string& path, std::uintmax_t size, std::uintmax_t every = 0) {
  write_file(path, "");
  fs::resize_file(path, size);
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  std::vector<std::uintmax_t> marks{0, 2 * kGiB - 3, 2 * kGiB + 4093, size - 20};
  for (std::uintmax_t at = every; every > 0 && at < size; at += every) {
    marks.push_back(at);
  }
  for (const std::uintmax_t at : marks) {
    if (at + 20 > size) {
      continue;
    }
    file.seekp(static_cast<std::streamoff>(at));
    file << "mark@" << at;
  }
  if (!file.flush()) {
    throw std::runtime_error("cannot mark " + path);
  }
}

// The client ended by itself with status 0 and no message, and the reader
// got size bytes, the same as the file it compared them with, then
// end-of-file.
void expect_delivered_as_compared(const Result& result, const FifoReader::Got& got,
                                  std::uintmax_t size) {
  expect_exit(result, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(got.eof);
  EXPECT_EQ(got.count, size);
  EXPECT_FALSE(got.first_difference) << "first difference at byte " << *got.first_difference;
}

// Whether a client here has room for a buffer of this many bytes in its
// address space, which a 32-bit kernel, and an emulator of a 32-bit
// machine, may make smaller than 4 GiB (2 GiB for MIPS): asked of the
// probe, started as the client is.
bool room_for(std::uintmax_t bytes) {
  const bool room = run({.args = {"--map", std::to_string(bytes)}, .probe = true}).exit_code == 0;
  if (!room) {
    std::cout << "no room for " << bytes << " bytes in one piece here, the probe says: "
              << "a command that needs them is refused whole\n";
  }
  return room;
}

// The client refused the command at path whole, with its message and
// status 252: nothing echoed into the file echo (where given), nothing sent.
void expect_refused_whole(const Result& result, const FifoReader::Got& got, const std::string& path,
                          const std::string& echo = "") {
  expect_exit(result, 252);
  EXPECT_EQ(result.err, cannot_read_command(path));
  if (!echo.empty()) {
    EXPECT_EQ(fs::file_size(echo), 0U);
  }
  EXPECT_TRUE(got.eof);
  EXPECT_EQ(got.count, 0U);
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
  // Run by an emulator on a 64-bit kernel, a call that asked for more than
  // SSIZE_MAX bytes would only be cut short, not refused as a native 32-bit
  // kernel refuses it; no machine here runs one, so such a call would pass.
  const std::uintmax_t size = 2 * kGiB + (16 << 20) + 5;
  // Where the address space has no room for it, it is refused whole.
  const bool fits = room_for(size + (2 << 20));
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
    // The echo, and not a byte more.
    options.limits.emplace_back(RLIMIT_FSIZE, std::string("Client writing: ").size() + size + 1);
    const Result result = run(options, scaled(5min));
    if (!fits) {
      expect_refused_whole(result, reader.finish(), dir / "command", dir / "echo");
      fs::remove(dir / "fifo");
      continue;
    }
    expect_delivered_as_compared(result, reader.finish(), size);
    EXPECT_EQ(fs::file_size(dir / "echo"), std::string("Client writing: ").size() + size + 1);
    fs::remove(dir / "fifo");
  }
  if (!not_run.empty()) {
    GTEST_SKIP() << kNeedsRoot << "; not run: " << not_run;
  }
}

TEST(LargeCommand, AboveTwoGiBThatGrowsAfterItWasMeasuredIsSentAsRead) {
  SKIP_UNLESS_32_BIT();
  if (const auto why = strace_unusable()) {
    GTEST_SKIP() << *why;
  }
  // What is read after the measured size lands just after the measured
  // bytes, which the client moves past in steps of at most 2 GiB: a step
  // that lands short has the new bytes overwrite the last measured ones.
  const std::uintmax_t size = 2 * kGiB + (16 << 20) + 5;
  const TempDir dir;
  make_large(dir / "command", size);
  make_fifo(dir / "fifo");
  make_fifo(dir / "trace");
  FifoReader reader(dir / "fifo", Pace{.compare_with = dir / "command"});
  FifoReader trace(dir / "trace");
  // Stopped just after it measured the command file. Only calls on that
  // file are traced (-P), whatever the emulator or a dynamic loader calls
  // around them, and when= counts only those: into a FIFO, the client's
  // first is its measure of the file it opened. strace's class of fstat's
  // variants names them on every machine (statx on a 32-bit one, which has
  // no newfstatat, a name its strace refuses).
  Client client({.args = {dir / "fifo", dir / "command"},
                 .stdout_path = "/dev/null",
                 .wrapper = {"strace", "-qq", "-o", dir / "trace", "-P", dir / "command", "-e",
                             "trace=%fstat", "-e", "inject=%fstat:signal=SIGSTOP:when=1"}});
  ASSERT_TRUE(trace.wait_for("--- stopped by SIGSTOP ---"));
  const pid_t traced = client.wrapped();
  ASSERT_GT(traced, 0);
  std::ofstream(dir / "command", std::ios::binary | std::ios::app) << all_bytes(5000, 20);
  ASSERT_EQ(kill(traced, SIGCONT), 0);
  const Result result = client.wait(scaled(5min));
  if (!room_for(size + 5000 + (2 << 20))) {
    expect_refused_whole(result, reader.finish(), dir / "command");
    return;
  }
  expect_delivered_as_compared(result, reader.finish(), size + 5000);
}

TEST(LargeCommand, AboveTwoGiBWithTooLittleMemoryIsRefusedWhole) {
  SKIP_UNLESS_32_BIT();
  const std::uintmax_t size = 2 * kGiB + (16 << 20) + 5;
  const TempDir dir;
  make_large(dir / "command", size);
  make_fifo(dir / "fifo");
  write_file(dir / "echo", "");
  // 1 GiB of address space: the emulator's own limit where there is one,
  // else the process's. Either must still let a program start, which the
  // probe, started as the client is, tells: qemu-arm 7.2 aborts on any
  // program given QEMU_RESERVED_VA, and under RLIMIT_AS cannot reserve the
  // guest's space.
  Options options{.args = {dir / "fifo", dir / "command"}, .stdout_path = dir / "echo"};
  std::vector<Options> ways;
  if (client_runner().find("qemu") != std::string::npos) {
    ways.push_back({.environment = {"QEMU_RESERVED_VA=1G"}});
  }
  ways.push_back({.limits = {{RLIMIT_AS, rlim_t{1} << 30}}});
  std::string refused;
  const auto limit = std::find_if(ways.begin(), ways.end(), [&](Options way) {
    way.probe = true;
    const Result started = run(way);
    refused += (refused.empty() ? "" : "; ") +
               (way.limits.empty() ? way.environment.front() : std::string("RLIMIT_AS of 1 GiB")) +
               ": status " + std::to_string(started.exit_code) + ", signal " +
               std::to_string(started.signal);
    if (started.exit_code != 0 || way.limits.empty()) {
      return started.exit_code == 0;
    }
    const auto missed = address_space_limit_missed(way.limits.front().second);
    if (missed) {
      refused += ", yet " + *missed;
    }
    return !missed;
  });
  if (limit == ways.end()) {
    GTEST_SKIP() << "no limit of the address space both holds for a program started as "
                 << client_path() << " is"
                 << (client_runner().empty() ? "" : " (under " + client_runner() + ")")
                 << " and lets it start: the probe " << probe_path() << " says (" << refused << ")";
  }
  options.environment = limit->environment;
  options.limits = limit->limits;
  // Compared, not kept: a client that sent the command anyway must fail
  // this test, not exhaust a 32-bit test's own memory.
  FifoReader reader(dir / "fifo", Pace{.compare_with = dir / "command"});
  const Result result = run(options, scaled(5min));
  expect_exit(result, 252);
  EXPECT_EQ(result.err, cannot_read_command(dir / "command"));
  EXPECT_EQ(fs::file_size(dir / "echo"), 0U);
  const auto got = reader.finish();
  EXPECT_TRUE(got.eof);
  EXPECT_EQ(got.count, 0U);
}

// Where the file at path, from offset on, first differs from the whole of
// the file at want, compared a chunk at a time; nothing if it holds it all.
std::optional<std::uintmax_t> first_difference(const std::string& path, std::uintmax_t offset,
                                               const std::string& want) {
  std::ifstream got_file(path, std::ios::binary);
  std::ifstream want_file(want, std::ios::binary);
  got_file.seekg(static_cast<std::streamoff>(offset));
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::vector<char> got(kChunk);
  std::vector<char> expected(kChunk);
  for (std::uintmax_t at = 0;;) {
    want_file.read(expected.data(), kChunk);
    const auto wanted = static_cast<std::size_t>(want_file.gcount());
    if (wanted == 0) {
      return std::nullopt;
    }
    got_file.read(got.data(), static_cast<std::streamsize>(wanted));
    const auto present = static_cast<std::size_t>(got_file.gcount());
    const auto same = static_cast<std::size_t>(
        std::mismatch(got.begin(), got.begin() + static_cast<long>(present), expected.begin())
            .first -
        got.begin());
    if (same < wanted) {
      return at + same;
    }
    at += wanted;
  }
}

// Copies the file at from into the FIFO at into, or into the pipe whose
// write end into is, from a process of its own, as the source of a command
// whose size nobody knows in advance. The FIFO is opened by the shell,
// whose open waits for the client.
class Feeder {
 public:
  Feeder(const std::string& from, const std::string& into)
      : Feeder({"sh", "-c", R"(exec cat -- "$0" > "$1")", from, into}, -1) {}
  Feeder(const std::string& from, int into) : Feeder({"cat", "--", from}, into) {}
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;
  ~Feeder() { end_group(pid_); }
  [[nodiscard]] bool started() const { return pid_ > 0; }

 private:
  Feeder(std::vector<std::string> words, int out) {
    std::vector<char*> argv;
    for (auto& word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_ = fork_in_group();
    if (pid_ == 0) {
      if (out < 0 || dup2(out, STDOUT_FILENO) == STDOUT_FILENO) {
        execvp(argv[0], argv.data());
      }
      _exit(127);
    }
  }

  pid_t pid_ = -1;
};

TEST(LargeCommand, NoCallMovesMoreThanIntMax) {
  if (client_build().linked_statically) {
    GTEST_SKIP() << "for a client linked dynamically, as the portable suite's is: no preloaded "
                    "library reaches this one";
  }
  // The refusals of macOS, made by a library preloaded into the client.
  const TempDir lib;
  fs::copy_file(REFUSE_LARGE_IO, lib / "refuse_large_io.so");
  fs::permissions(lib / "refuse_large_io.so", fs::perms::owner_all | fs::perms::group_read |
                                                  fs::perms::group_exec | fs::perms::others_read |
                                                  fs::perms::others_exec);
  const std::string preload = "LD_PRELOAD=" + (lib / "refuse_large_io.so");
  {
    // The library is built for the machine the tests are built for, and
    // preloads only into a program of the same: not into another machine's
    // that a runner runs, whose loader says why. The probe, started as the
    // client is, tells.
    const Result started = run({.environment = {preload}, .probe = true});
    if (started.exit_code != 0 || !started.err.empty()) {
      GTEST_SKIP() << "the library cannot be preloaded into a program started as "
                   << (client_runner().empty() ? client_path()
                                               : client_runner() + " " + client_path())
                   << " is (the probe " << probe_path() << " exited with " << started.exit_code
                   << "): " << started.err.substr(0, started.err.find('\n'));
    }
  }
  {
    // The library is at work: bounded below a command ten times as long,
    // it refuses the read of the command, and lets the message through,
    // whose path may be long.
    const TempDir dir;
    const std::size_t bound = cannot_read_command(dir / "command").size() + 100;
    write_file(dir / "command", std::string(10 * bound, 'c'));
    const Result result =
        run({.args = {dir / "out", dir / "command"},
             .environment = {preload, "CLIENT_TEST_MAX_TRANSFER=" + std::to_string(bound)}});
    expect_exit(result, 252);
    EXPECT_EQ(result.out, "");
    ASSERT_EQ(result.err, cannot_read_command(dir / "command"))
        << "the preloaded library does not reach the client";
  }
  // More than INT_MAX bytes, and so more than one call may move.
  const std::uintmax_t size = 2 * kGiB + (16 << 20) + 5;
  const std::size_t threads = threads_before_reading();
  ASSERT_GT(threads, 0U) << "the client never waited for a reader";
  // Read in halves by two threads, no read asks for more than INT_MAX: one
  // thread reads the whole known size, and a source of unknown size is read
  // into a buffer grown past it.
  // RLIMIT_NPROC counts every thread of a user: run as a user that nothing
  // else runs as.
  const uid_t lone = lone_user();
  // The last: a command that one call may move, whose echo's three pieces
  // (16 + INT_MAX - 8 + 1 bytes) may not go in one writev.
  constexpr std::uintmax_t kBelow = INT_MAX - 8;
  const std::vector<std::tuple<std::string, std::uintmax_t, Options>> cases{
      {"no reading thread, read by one",
       size,
       {.user = lone, .limits = {{RLIMIT_NPROC, static_cast<rlim_t>(threads)}}}},
      {"from standard input, a pipe, no size known", size, {}},
      {"INT_MAX - 8 bytes, echoed in pieces that together are more than INT_MAX", kBelow, {}},
  };
  const TempDir dir;
  make_large(dir / "command", size);
  make_large(dir / "below", kBelow);
  const std::string echo_start = "Client writing: ";
  std::string not_run;
  std::string refused;
  for (const auto& [name, command_size, limits] : cases) {
    SCOPED_TRACE(name);
    const std::string command = command_size == size ? dir / "command" : dir / "below";
    if (limits.user != 0 && !can_run_as_others()) {
      not_run += (not_run.empty() ? "" : ", ") + name;
      continue;
    }
    // Open to the lone user; emptied by the client.
    write_file(dir / "out", "");
    fs::permissions(dir / "out", fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec &
                                     ~fs::perms::others_exec);
    write_file(dir / "echo", "");
    const bool from_standard_input = name.starts_with("from standard input");
    std::optional<Feeder> feeder;
    int source = -1;
    if (from_standard_input) {
      // A pipe without a name, as a shell's pipeline hands it over.
      std::array<int, 2> pipe{};
      ASSERT_EQ(pipe2(pipe.data(), O_CLOEXEC), 0);
      feeder.emplace(dir / "command", pipe[1]);
      close(pipe[1]);
      ASSERT_TRUE(feeder->started());
      source = pipe[0];
    }
    Options options = limits;
    options.args = {dir / "out", from_standard_input ? "/dev/stdin" : command};
    options.stdin_fd = source;
    options.stdout_path = dir / "echo";
    options.environment = {preload, without_leak_check()};
    // The echo, the larger of the two files it writes, and not a byte more.
    options.limits.emplace_back(RLIMIT_FSIZE, echo_start.size() + command_size + 1);
    const Result result = run(options, scaled(5min));
    if (source >= 0) {
      close(source);
    }
    // Growing as it arrives, a 32-bit client's buffer may need the old and
    // the new side by side, which an address space of 4 GiB need not have
    // room for: such a client may refuse this command, but only whole. So
    // may one whose address space has no room for the command at all, as
    // a 32-bit MIPS kernel's 2 GiB has none, the probe says.
    if (client_is_32_bit() && result.exit_code == 252 &&
        (from_standard_input || !room_for(command_size + (2 << 20)))) {
      EXPECT_EQ(result.err, cannot_read_command(options.args.back()));
      EXPECT_EQ(fs::file_size(dir / "out"), 0U);
      EXPECT_EQ(fs::file_size(dir / "echo"), 0U);
      refused += (refused.empty() ? "" : ", ") + name;
      continue;
    }
    expect_exit(result, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(fs::file_size(dir / "out"), command_size);
    EXPECT_EQ(first_difference(dir / "out", 0, command), std::nullopt);
    EXPECT_EQ(fs::file_size(dir / "echo"), echo_start.size() + command_size + 1);
    std::ifstream echo(dir / "echo", std::ios::binary);
    std::string start(echo_start.size(), '\0');
    echo.read(start.data(), static_cast<std::streamsize>(start.size()));
    EXPECT_EQ(start, echo_start);
    EXPECT_EQ(first_difference(dir / "echo", echo_start.size(), command), std::nullopt);
    echo.seekg(-1, std::ios::end);
    EXPECT_EQ(echo.get(), '\n');
  }
  if (!refused.empty()) {
    std::cout << "refused whole by this 32-bit client: " << refused << '\n';
  }
  if (!not_run.empty()) {
    GTEST_SKIP() << kNeedsRoot << "; not run: " << not_run;
  }
}

TEST(LargeCommand, FromAPipeAboveOneGiBIsDeliveredWhole) {
  SKIP_UNLESS_32_BIT();
  // A source of unknown size fills a buffer that doubles: from 1 GiB, a
  // 32-bit process has no room for 2 GiB more beside it, but has for the
  // rest of this command.
  const std::uintmax_t size = kGiB + (100 << 20) + 5;
  const TempDir dir;
  make_large(dir / "command", size, std::uintmax_t{1} << 20);
  make_fifo(dir / "source");
  make_fifo(dir / "fifo");
  FifoReader reader(dir / "fifo", Pace{.compare_with = dir / "command"});
  const Feeder feeder(dir / "command", dir / "source");
  ASSERT_TRUE(feeder.started());
  const Result result =
      run({.args = {dir / "fifo", dir / "source"}, .stdout_path = "/dev/null"}, scaled(5min));
  // Growing by moving needs the old buffer and the new one at once: where
  // the address space has no room for twice the command, it may be
  // refused, but whole.
  const FifoReader::Got got = reader.finish();
  if (result.exit_code == 252 && !room_for(2 * size)) {
    expect_refused_whole(result, got, dir / "source");
    return;
  }
  expect_delivered_as_compared(result, got, size);
}

}  // namespace
