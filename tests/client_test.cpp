// SPDX-License-Identifier: MIT
// The client's observable behaviour: bytes in the pipe, on standard output
// and standard error, file modes and contents, and exit statuses.

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "expected.hpp"
#include "harness.hpp"

namespace {

using namespace harness;

TEST(Usage, WrongArgumentCountsOpenNothing) {
  const std::vector<std::vector<std::string>> cases{
      {}, {"pipe"}, {"pipe", "command", "extra"}, {"pipe", "command", "a", "b"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const TempDir dir;
    // Opening the command FIFO for reading would block with no writer,
    // so a client that opened it would time out.
    make_fifo(dir / "command");
    const Result result = run({.args = args, .cwd = dir.path()});
    expect_exit(result, 255);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, kUsage);
    EXPECT_FALSE(fs::exists(dir / "pipe"));
  }
}

TEST(Delivery, FifoReceivesTheCommandExactly) {
  const std::map<std::string, std::string> cases{
      {"empty", ""},
      {"no final line feed", "abc"},
      {"final line feed", "restart\n"},
      {"carriage returns", "a\r\nb\r\n"},
      {"NUL bytes", std::string("x\0y\0", 4)},
      {"every byte value", all_bytes(256, 1)},
      {"exactly PIPE_BUF", std::string(PIPE_BUF, 'p')},
      {"one past PIPE_BUF", all_bytes(PIPE_BUF + 1, 2)},
      {"larger than a pipe", all_bytes(std::size_t{3} << 20, 3)},
      {"read in two halves, odd size", all_bytes((std::size_t{9} << 20) + 4097, 7)},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const TempDir dir;
    make_fifo(dir / "fifo");
    write_file(dir / "command", text);
    FifoReader reader(dir / "fifo");
    const Result result = run({.args = {dir / "fifo", dir / "command"}});
    expect_delivered(result, reader.get(), text);
  }
}

TEST(Delivery, AbsentPathBecomesRegularFileWithModeFromUmask) {
  const std::vector<std::pair<mode_t, mode_t>> cases{
      {000, 0664}, {002, 0664}, {022, 0644}, {077, 0600}};
  for (const auto& [umask, mode] : cases) {
    SCOPED_TRACE("umask " + std::to_string(umask));
    const TempDir dir;
    write_file(dir / "command", "status\n");
    const Result result = run({.args = {dir / "out", dir / "command"}, .umask = umask});
    expect_exit(result, 0);
    EXPECT_EQ(result.out, echo_of("status\n"));
    EXPECT_TRUE(S_ISREG(mode_of(dir / "out")));
    EXPECT_EQ(mode_of(dir / "out") & 07777, mode);
    EXPECT_EQ(read_file(dir / "out"), "status\n");
  }
}

TEST(Delivery, DanglingSymbolicLinkGetsItsTargetCreated) {
  const TempDir dir;
  write_file(dir / "command", "status\n");
  fs::create_symlink(dir / "target", dir / "link");
  const Result result = run({.args = {dir / "link", dir / "command"}});
  expect_exit(result, 0);
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(read_file(dir / "target"), "status\n");
}

TEST(Delivery, LongerRegularFileIsTruncatedToTheCommand) {
  const TempDir dir;
  write_file(dir / "out", std::string(10000, 'o'));
  write_file(dir / "command", "go");
  expect_exit(run({.args = {dir / "out", dir / "command"}}), 0);
  EXPECT_EQ(read_file(dir / "out"), "go");
}

TEST(Delivery, ArgumentsStartingWithADashArePaths) {
  const TempDir dir;
  write_file(dir / "--command", "-x");
  const Result result = run({.args = {"-pipe", "--command"}, .cwd = dir.path()});
  expect_exit(result, 0);
  EXPECT_EQ(result.out, echo_of("-x"));
  EXPECT_EQ(read_file(dir / "-pipe"), "-x");
}

TEST(Delivery, WaitsForAReaderAndWritesNothingUntilThen) {
  const TempDir dir;
  make_fifo(dir / "fifo");
  write_file(dir / "command", "hello");
  Client client({.args = {dir / "fifo", dir / "command"}});
  ASSERT_TRUE(client.wait_until_waiting_for_reader());
  EXPECT_EQ(client.out_so_far(), "");
  EXPECT_EQ(client.err_so_far(), "");
  FifoReader reader(dir / "fifo");
  const Result result = client.wait();
  expect_exit(result, 0);
  EXPECT_EQ(result.out, echo_of("hello"));
  EXPECT_EQ(reader.get().bytes, "hello");
}

TEST(Delivery, EchoIsCompleteWhenTheFirstByteArrives) {
  // Larger than the widest pipe the client may ask for: had it started
  // sending before echoing, it would now be stuck in the send, echo unwritten.
  const std::string text = all_bytes(std::size_t{4} << 20, 9);
  const TempDir dir;
  make_fifo(dir / "fifo");
  write_file(dir / "command", text);
  const int fd = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Client client({.args = {dir / "fifo", dir / "command"}});
  std::string got;
  std::string echo_seen;
  std::array<char, 1 << 16> chunk{};
  // The first byte alone, then a look at standard output, then the rest.
  for (std::size_t want = 1;;) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kRunTimeout).count())) <= 0) {
      break;
    }
    const ssize_t n = read(fd, chunk.data(), want);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      break;
    }
    if (n > 0) {
      got.append(chunk.data(), static_cast<std::size_t>(n));
    }
    if (got.size() == 1 && want == 1) {
      echo_seen = client.out_so_far();
      want = chunk.size();
    }
  }
  close(fd);
  expect_exit(client.wait(), 0);
  EXPECT_TRUE(same_bytes(echo_seen, echo_of(text)));
  EXPECT_TRUE(same_bytes(got, text));
}

TEST(Delivery, CommandFromASourceOfUnknownSizeArrivesWhole) {
  // A FIFO reports no size, so the client must grow its buffer as it reads.
  const TempDir dir;
  make_fifo(dir / "fifo");
  make_fifo(dir / "source");
  const std::string text = all_bytes((std::size_t{3} << 20) + 12345, 4);
  FifoWriter source(dir / "source", text);
  FifoReader reader(dir / "fifo");
  const Result result = run({.args = {dir / "fifo", dir / "source"}});
  expect_exit(result, 0);
  EXPECT_TRUE(source.finished());
  EXPECT_TRUE(same_bytes(reader.get().bytes, text));
  EXPECT_TRUE(same_bytes(result.out, echo_of(text)));
}

TEST(Delivery, LargeCommandArrivesIntact) {
  const std::string text = all_bytes(std::size_t{64} << 20, 5);
  const TempDir dir;
  write_file(dir / "command", text);
  {
    SCOPED_TRACE("through a FIFO");
    make_fifo(dir / "fifo");
    FifoReader reader(dir / "fifo");
    const Result result = run({.args = {dir / "fifo", dir / "command"}});
    expect_delivered(result, reader.get(), text);
  }
  {
    SCOPED_TRACE("into a regular file");
    const Result result = run({.args = {dir / "out", dir / "command"}});
    expect_exit(result, 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "out"), text));
  }
}

// A new pipe, for what the kernel says of pipes on this machine.
struct Pipe {
  std::array<int, 2> ends{};
  Pipe() {
    if (pipe2(ends.data(), O_CLOEXEC) != 0) {
      throw std::system_error(errno, std::generic_category(), "pipe2");
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close(ends[0]);
    close(ends[1]);
  }
};

// The capacity the kernel gives a new pipe: 16 of its pages, so 64 KiB
// with 4 KiB pages and 1 MiB with the 64 KiB pages of ppc64el.
std::size_t default_pipe_capacity() {
  const Pipe pipe;
  const int capacity = fcntl(pipe.ends[0], F_GETPIPE_SZ);
  if (capacity <= 0) {
    throw std::system_error(errno, std::generic_category(), "F_GETPIPE_SZ");
  }
  return static_cast<std::size_t>(capacity);
}

// The capacity the kernel gives a pipe asked for this many bytes: a power
// of two of its pages, at least one. Its page is what a pipe asked for one
// byte holds: under an emulator, sysconf(_SC_PAGESIZE) may give the
// emulated machine's instead.
std::size_t pipe_capacity_for(std::size_t bytes) {
  const Pipe pipe;
  const int page = fcntl(pipe.ends[0], F_SETPIPE_SZ, 1);
  if (page <= 0) {
    throw std::system_error(errno, std::generic_category(), "F_SETPIPE_SZ");
  }
  std::size_t capacity = static_cast<std::size_t>(page);
  while (capacity < bytes) {
    capacity *= 2;
  }
  return capacity;
}

// The pipe's capacity once a client has sent a command of this many bytes
// into a FIFO that its server first widened to server_set (0: left as the
// kernel made it); nothing where the server may not widen it so.
std::optional<std::size_t> capacity_after(std::size_t server_set, std::size_t command) {
  const std::string text = all_bytes(command, 18);
  const TempDir dir;
  make_fifo(dir / "fifo");
  write_file(dir / "command", text);
  FifoReader reader(dir / "fifo");
  // The server's own end, through which it may have widened the pipe.
  const int server = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(server, 0);
  if (server_set != 0 && fcntl(server, F_SETPIPE_SZ, static_cast<int>(server_set)) < 0) {
    close(server);
    return std::nullopt;
  }
  const Result result = run({.args = {dir / "fifo", dir / "command"}, .stdout_path = "/dev/null"});
  expect_exit(result, 0);
  const int capacity = fcntl(server, F_GETPIPE_SZ);
  close(server);
  EXPECT_TRUE(same_bytes(reader.get().bytes, text));
  return static_cast<std::size_t>(capacity);
}

// A FIFO narrower than a command larger than PIPE_BUF is widened to hold
// it, up to pipe-max-size, so that the reader is woken less often; one that
// its server widened further than the command needs is never narrowed.
TEST(Delivery, PipeIsWidenedForALargeCommandAndNeverNarrowed) {
  if (client_build().portable) {
    GTEST_SKIP() << "POSIX has no way to widen a pipe, so the plain POSIX client leaves it be";
  }
  const auto widest = static_cast<std::size_t>(std::stoul(read_file("/proc/sys/fs/pipe-max-size")));
  // What the kernel gives a new pipe, which on some machines (64 KiB
  // pages) is already pipe-max-size. A server widens its pipe no further
  // than pipe-max-size here, as an unprivileged one may.
  const std::size_t usual = default_pipe_capacity();
  const std::size_t wider = std::min(widest, usual * 2);
  const std::size_t widest_of_all = std::min(widest, usual * 4);
  struct Case {
    std::string name;
    std::size_t server_set;  // 0: as the kernel made it
    std::size_t command;
    std::size_t after;
  };
  const std::vector<Case> cases{
      {"a default pipe, a command wider than it", 0, usual + usual / 2 + 7,
       std::min(widest, pipe_capacity_for(usual + usual / 2 + 7))},
      {"a default pipe, a command wider than pipe-max-size", 0, widest + 7, widest},
      {"a pipe the server widened, a command wider still", wider, usual * 8 + 7,
       std::min(widest, pipe_capacity_for(usual * 8 + 7))},
      // The command, wider than PIPE_BUF, fits in a pipe narrower than the
      // one the server made: a client that sized the pipe to it would
      // narrow it.
      {"a pipe the server widened past the command", widest_of_all, widest_of_all / 3,
       widest_of_all},
      {"a pipe the server widened to pipe-max-size, a command of a few lines", widest, 5000,
       widest},
  };
  for (const auto& [name, server_set, command, after] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(capacity_after(server_set, command), after);
  }
}

TEST(Delivery, PipeWidenedPastPipeMaxSizeIsNeverNarrowed) {
  if (client_build().portable) {
    GTEST_SKIP() << "POSIX has no way to widen a pipe, so the plain POSIX client leaves it be";
  }
  // Only a server with CAP_SYS_RESOURCE may widen its pipe so far, and some
  // containers take it even from root.
  const auto widest = static_cast<std::size_t>(std::stoul(read_file("/proc/sys/fs/pipe-max-size")));
  const auto after = capacity_after(widest * 2, widest + 7);
  if (!after) {
    GTEST_SKIP() << "needs CAP_SYS_RESOURCE, to widen a pipe past pipe-max-size";
  }
  EXPECT_EQ(*after, widest * 2);
}

TEST(Delivery, ConcurrentSmallCommandsNeverInterleave) {
  // Commands of up to PIPE_BUF bytes, each client's a run of its own letter.
  // A torn write would split a run at a length that is not a multiple of
  // that client's command.
  constexpr int kClients = 8;
  constexpr int kRounds = 12;
  const TempDir dir;
  make_fifo(dir / "fifo");
  std::map<char, std::size_t> length;
  for (int i = 0; i < kClients; ++i) {
    const char letter = static_cast<char>('a' + i);
    length[letter] = PIPE_BUF - static_cast<std::size_t>(i) * 37;
    write_file(dir / std::string(1, letter), std::string(length[letter], letter));
  }
  FifoReader reader(dir / "fifo");
  {
    // Held open so the reader does not meet end-of-file between clients.
    const int hold = open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(hold, 0);
    for (int round = 0; round < kRounds; ++round) {
      std::list<Client> clients;
      for (const auto& entry : length) {
        clients.emplace_back(Options{.args = {dir / "fifo", dir / std::string(1, entry.first)}});
      }
      for (auto& client : clients) {
        expect_exit(client.wait(), 0);
      }
    }
    close(hold);
  }
  const auto got = reader.get();
  ASSERT_TRUE(got.eof);
  std::map<char, std::size_t> total;
  for (std::size_t start = 0; start < got.bytes.size();) {
    const char letter = got.bytes[start];
    const std::size_t end = std::min(got.bytes.find_first_not_of(letter, start), got.bytes.size());
    ASSERT_TRUE(length.count(letter)) << "stray byte at " << start;
    ASSERT_EQ((end - start) % length[letter], 0U)
        << "torn command of '" << letter << "' at " << start;
    total[letter] += end - start;
    start = end;
  }
  for (const auto& [letter, size] : length) {
    EXPECT_EQ(total[letter], size * kRounds) << letter;
  }
}

// Each case sets up one directory and names the run to make in it.
struct FailureCase {
  std::string name;
  std::function<std::vector<std::string>(const TempDir&)> setup;
  bool as_nobody;
  int code;
  std::function<std::string(const std::vector<std::string>&)> message;
  std::function<void(const TempDir&)> check_after;
};

TEST(Failure, EachFailureHasItsMessageAndStatus) {
  const auto pipe_message = [](const auto& args) { return cannot_open_pipe(args[0]); };
  const auto command_message = [](const auto& args) { return cannot_open_command(args[1]); };
  const auto read_message = [](const auto& args) { return cannot_read_command(args[1]); };
  const auto nothing = [](const TempDir&) {};
  const std::vector<FailureCase> cases{
      {"pipe in a missing directory",
       [](const TempDir& dir) {
         // A FIFO with no writer: had the client opened it, it would hang.
         make_fifo(dir / "command");
         return std::vector<std::string>{dir / "missing/pipe", dir / "command"};
       },
       false, 254, pipe_message, nothing},
      // An empty path can be neither opened nor made: no file for a
      // command to be written over, so no swap.
      {"pipe path empty, a FIFO as the command file",
       [](const TempDir& dir) {
         make_fifo(dir / "command");
         return std::vector<std::string>{"", dir / "command"};
       },
       false, 254, pipe_message, nothing},
      {"pipe is a directory",
       [](const TempDir& dir) {
         write_file(dir / "command", "x");
         return std::vector<std::string>{dir.path().string(), dir / "command"};
       },
       false, 254, pipe_message, nothing},
      // No open for writing takes a directory or a socket: the first
      // path's own fault, whatever the second leads to.
      {"pipe is a directory, a FIFO as the command file",
       [](const TempDir& dir) {
         make_fifo(dir / "command");
         return std::vector<std::string>{dir.path().string(), dir / "command"};
       },
       false, 254, pipe_message, nothing},
      {"pipe is a socket, a FIFO as the command file",
       [](const TempDir& dir) {
         make_fifo(dir / "command");
         make_socket(dir / "socket");
         return std::vector<std::string>{dir / "socket", dir / "command"};
       },
       false, 254, pipe_message, nothing},
      {"pipe file not writable",
       [](const TempDir& dir) {
         write_file(dir / "out", "keep");
         write_file(dir / "command", "x");
         return std::vector<std::string>{dir / "out", dir / "command"};
       },
       true, 254, pipe_message,
       [](const TempDir& dir) { EXPECT_EQ(read_file(dir / "out"), "keep"); }},
      {"pipe in a directory not writable",
       [](const TempDir& dir) {
         write_file(dir / "command", "x");
         return std::vector<std::string>{dir / "out", dir / "command"};
       },
       true, 254, pipe_message, [](const TempDir& dir) { EXPECT_FALSE(fs::exists(dir / "out")); }},
      {"command file missing",
       [](const TempDir& dir) -> std::vector<std::string> {
         return {dir / "out", dir / "missing"};
       },
       false, 253, command_message,
       [](const TempDir& dir) {
         EXPECT_TRUE(S_ISREG(mode_of(dir / "out")));
         EXPECT_EQ(read_file(dir / "out"), "");
       }},
      // A file in the pipe's place is emptied only once the command has
      // been read whole.
      {"command file missing, an older file in the pipe's place",
       [](const TempDir& dir) -> std::vector<std::string> {
         write_file(dir / "out", "old");
         return {dir / "out", dir / "missing"};
       },
       false, 253, command_message,
       [](const TempDir& dir) { EXPECT_EQ(read_file(dir / "out"), "old"); }},
      {"command file not readable",
       [](const TempDir& dir) {
         write_file(dir / "out", "old");
         fs::permissions(dir / "out", fs::perms::all & ~fs::perms::owner_exec &
                                          ~fs::perms::group_exec & ~fs::perms::others_exec);
         write_file(dir / "command", "secret");
         fs::permissions(dir / "command", fs::perms::owner_read | fs::perms::owner_write);
         return std::vector<std::string>{dir / "out", dir / "command"};
       },
       true, 253, command_message,
       [](const TempDir& dir) { EXPECT_EQ(read_file(dir / "out"), "old"); }},
      // What the path leads to cannot be seen, so it may be a FIFO: refused
      // before the pipe's file is made.
      {"command file behind a folder not searchable, no file in the pipe's place",
       [](const TempDir& dir) {
         fs::create_directory(dir / "open");
         fs::permissions(dir / "open", fs::perms::all);
         fs::create_directory(dir / "locked");
         write_file(dir / "locked/command", "x");
         fs::permissions(dir / "locked", fs::perms::owner_all);
         return std::vector<std::string>{dir / "open/out", dir / "locked/command"};
       },
       true, 253, command_message,
       [](const TempDir& dir) { EXPECT_FALSE(fs::exists(dir / "open/out")); }},
      {"command file is a directory, an older file in the pipe's place",
       [](const TempDir& dir) {
         write_file(dir / "out", "old");
         return std::vector<std::string>{dir / "out", dir.path().string()};
       },
       false, 252, read_message,
       [](const TempDir& dir) { EXPECT_EQ(read_file(dir / "out"), "old"); }},
  };
  std::string not_run;
  for (const auto& failure : cases) {
    SCOPED_TRACE(failure.name);
    if (failure.as_nobody && !can_run_as_others()) {
      not_run += (not_run.empty() ? "" : ", ") + failure.name;
      continue;
    }
    const TempDir dir;
    const auto args = failure.setup(dir);
    const Result result = run({.args = args, .user = failure.as_nobody ? kNobody : 0});
    expect_exit(result, failure.code);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, failure.message(args));
    failure.check_after(dir);
  }
  if (!not_run.empty()) {
    GTEST_SKIP() << kNeedsRoot << "; not run: " << not_run;
  }
}

TEST(Failure, MissingCommandFileIsReportedOnlyAfterAReaderCame) {
  const TempDir dir;
  make_fifo(dir / "fifo");
  Client client({.args = {dir / "fifo", dir / "missing"}});
  ASSERT_TRUE(client.wait_until_waiting_for_reader());
  EXPECT_EQ(client.err_so_far(), "");
  FifoReader reader(dir / "fifo");
  const Result result = client.wait();
  expect_exit(result, 253);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, cannot_open_command(dir / "missing"));
  const auto got = reader.get();
  EXPECT_TRUE(got.eof);
  EXPECT_EQ(got.bytes, "");
}

TEST(Failure, UnreadableCommandSendsNothingAndEchoesNothing) {
  const TempDir dir;
  make_fifo(dir / "fifo");
  FifoReader reader(dir / "fifo");
  const Result result = run({.args = {dir / "fifo", dir.path().string()}});
  expect_exit(result, 252);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, cannot_read_command(dir.path().string()));
  const auto got = reader.get();
  EXPECT_TRUE(got.eof);
  EXPECT_EQ(got.bytes, "");
}

TEST(Failure, FullDeviceIsAWriteFailureAfterTheEcho) {
  const TempDir dir;
  write_file(dir / "command", "abc");
  const Result result = run({.args = {"/dev/full", dir / "command"}});
  expect_exit(result, 251);
  EXPECT_EQ(result.out, echo_of("abc"));
  EXPECT_EQ(result.err, cannot_write_pipe("/dev/full"));
}

TEST(Failure, ReaderVanishingMidCommandIsNeverSuccess) {
  // Larger than any pipe capacity the client may set, so the reader is gone
  // while most of the command is still to be written.
  const std::string text = all_bytes(std::size_t{8} << 20, 6);
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "SIGPIPE ignored by the parent" : "SIGPIPE default");
    const TempDir dir;
    make_fifo(dir / "fifo");
    write_file(dir / "command", text);
    FifoReader reader(dir / "fifo", 1);
    const Result result = run({.args = {dir / "fifo", dir / "command"},
                               .ignored = ignored ? std::vector{SIGPIPE} : std::vector<int>{}});
    EXPECT_FALSE(result.timed_out);
    if (ignored) {
      EXPECT_EQ(result.exit_code, 251);
      EXPECT_EQ(result.err, cannot_write_pipe(dir / "fifo"));
    } else {
      EXPECT_EQ(result.signal, SIGPIPE);
    }
    EXPECT_EQ(reader.get().bytes.size(), 1U);
  }
}

TEST(Failure, ReaderGoneBeforeASmallCommandEndsItBySigpipe) {
  // A command of at most PIPE_BUF bytes goes out in one plain write, as cat
  // would send it, and a reader gone by then ends the client as it would
  // end cat: by SIGPIPE, or with the failure's status where the parent has
  // SIGPIPE ignored.
  for (const std::size_t size : {std::size_t{7}, std::size_t{PIPE_BUF}}) {
    for (const bool ignored : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + " bytes" + (ignored ? ", SIGPIPE ignored" : ""));
      const std::string text = all_bytes(size, 19);
      const TempDir dir;
      make_fifo(dir / "fifo");
      make_fifo(dir / "source");
      // The command comes through a FIFO that the test holds open at both
      // ends: the client opens it at once and then waits in its read, with
      // the pipe open, until the test writes the command.
      const int source = open((dir / "source").c_str(), O_RDWR | O_CLOEXEC);
      const int reader = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(source, 0);
      ASSERT_GE(reader, 0);
      Client client({.args = {dir / "fifo", dir / "source"},
                     .ignored = ignored ? std::vector{SIGPIPE} : std::vector<int>{}});
      const bool waited = client.wait_until_asleep_in({"pipe_read", "anon_pipe_read"});
      close(reader);
      const bool sent = write(source, text.data(), text.size()) == static_cast<ssize_t>(size);
      close(source);
      ASSERT_TRUE(waited) << "the client never waited for its command";
      ASSERT_TRUE(sent);
      const Result result = client.wait();
      EXPECT_FALSE(result.timed_out);
      EXPECT_TRUE(same_bytes(result.out, echo_of(text)));
      if (ignored) {
        EXPECT_EQ(result.exit_code, 251);
        EXPECT_EQ(result.err, cannot_write_pipe(dir / "fifo"));
      } else {
        EXPECT_EQ(result.signal, SIGPIPE) << "status " << result.exit_code;
        EXPECT_EQ(result.err, "");
      }
    }
  }
}

// A shell that runs the client in a mount namespace of its own, where a
// tmpfs covers /dev and the FIFO first named after the script is bound to
// /dev/fd/7: a FIFO with a name that only a path's text tells from a
// descriptor. Any user may make one, in a user namespace.
const std::vector<std::string> kFifoAsDevFd7{
    "unshare",
    "--user",
    "--map-root-user",
    "--mount",
    "sh",
    "-c",
    R"(mount -t tmpfs tmpfs /dev && mkdir /dev/fd && : >/dev/fd/7 &&
       mount --bind "$0" /dev/fd/7 && exec "$@")"};

// Why the client cannot be run under a wrapper that takes a FIFO's path
// first, if it cannot: asked of the probe, started in its place.
std::optional<std::string> why_no_namespace(std::vector<std::string> wrapper) {
  const TempDir dir;
  make_fifo(dir / "fifo");
  wrapper.push_back(dir / "fifo");
  const Result result = run({.wrapper = wrapper, .probe = true});
  if (result.exit_code == 0) {
    return std::nullopt;
  }
  return "no mount namespace of its own here: " + result.err;
}

TEST(Mistakes, SwappedArgumentsTakeNothingFromTheFifo) {
  // client X fifo: a FIFO with a name given as the command file, and as the
  // first path anything but another FIFO with a name. Read, the FIFO would
  // hand the swapped client what another client sends the server: both
  // would exit 0, the server would get nothing, and the other's command
  // would be lost where the first path leads. The swap is refused before
  // either path is opened, however the FIFO is named and whatever the
  // server does with its end: nothing is created, cmd stays whole, a
  // watcher of cmd or of the FIFO sees nothing (not even an open that
  // writes nothing), and the other client's command reaches the server.
  struct Server {
    std::string name;
    int flags;  // of its open, before the swapped call; -1 for after it
  };
  const std::vector<Server> servers{
      // So as never to meet end-of-file, as many servers do.
      {"a server holding its FIFO open for reading and writing", O_RDWR},
      // As one that reopens its FIFO for each command does.
      {"a server reading each command up to end-of-file", O_RDONLY},
      // The other client waits in its open for a reader: a client that
      // opened the FIFO to read would let it go on, and take its command.
      {"no server yet, and the other client waiting for one", -1},
  };
  // The first path, as the swapped call gives it, and what is in cmd's
  // place.
  enum class Cmd { kWhole, kAbsent, kUnused };
  struct First {
    std::string path;  // empty where the wrapper gives it
    Cmd cmd;
    int stdin_fd = -1;
    int held = -1;  // a descriptor the test holds until the call has ended
    std::vector<std::string> wrapper;
  };
  struct FirstKind {
    std::string name;
    bool every_naming;  // else only the FIFO named directly or by a link
    std::function<First(const TempDir&)> make;
  };
  const auto whole_cmd = [](const TempDir& dir) {
    write_file(dir / "cmd", "restart\n");
    return dir / "cmd";
  };
  const auto regular_file = [&](const TempDir& dir) { return First{whole_cmd(dir), Cmd::kWhole}; };
  const auto nothing = [](const TempDir& dir) { return First{dir / "cmd", Cmd::kAbsent}; };
  const auto dev_null = [](const TempDir&) { return First{"/dev/null", Cmd::kUnused}; };
  const std::vector<FirstKind> firsts{
      {"a regular file", true, regular_file},
      {"nothing, which its open would make a file", true, nothing},
      {"a link to a regular file", false,
       [&](const TempDir& dir) {
         fs::create_symlink(whole_cmd(dir), dir / "cmd.link");
         return First{dir / "cmd.link", Cmd::kWhole};
       }},
      // printf 'VOLUME 50\n' | client /dev/stdin fifo
      {"/dev/stdin, a shell's pipe", false,
       [](const TempDir&) {
         std::array<int, 2> ends{-1, -1};
         EXPECT_EQ(pipe2(ends.data(), O_CLOEXEC), 0);
         EXPECT_EQ(write(ends[1], "VOLUME 50\n", 10), 10);
         close(ends[1]);
         return First{"/dev/stdin", Cmd::kUnused, ends[0]};
       }},
      // client <(printf 'VOLUME 50\n') fifo, the last word the FIFO's path.
      {"a shell's process substitution, <(...)", false,
       [](const TempDir&) {
         return First{
             "",
             Cmd::kUnused,
             -1,
             -1,
             {"bash", "-c", R"("${@:1:$#-1}" <(printf 'VOLUME 50\n') "${@: -1}")", "bash"}};
       }},
      {"/dev/null", false, dev_null},
      {"a pseudo-terminal", false,
       [](const TempDir&) {
         const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
         EXPECT_GE(master, 0);
         EXPECT_EQ(grantpt(master), 0);
         EXPECT_EQ(unlockpt(master), 0);
         const char* terminal = ptsname(master);
         return First{terminal != nullptr ? terminal : "", Cmd::kUnused, -1, master};
       }},
  };
  // The FIFO as the command file: its path, and the descriptor that the
  // client is to have as its standard input, where the path leads there.
  struct Named {
    std::string path;
    int stdin_fd = -1;
    std::vector<std::string> wrapper;  // that runs the client
  };
  struct Naming {
    std::string name;
    std::function<Named(const TempDir&)> path;
  };
  const std::vector<Naming> namings{
      {"the FIFO named directly", [](const TempDir& dir) { return Named{dir / "fifo"}; }},
      {"through a symbolic link",
       [](const TempDir& dir) {
         fs::create_symlink(dir / "fifo", dir / "link");
         return Named{dir / "link"};
       }},
      // A user's shortcut to a server's FIFO, through a folder of links.
      {"through a relative link to a link",
       [](const TempDir& dir) {
         fs::create_symlink(dir / "fifo", dir / "link");
         fs::create_directory(dir / "shortcuts");
         fs::create_symlink("../link", dir / "shortcuts/server.cmd");
         return Named{dir / "shortcuts/server.cmd"};
       }},
      // As many links as the kernel follows, each to the next.
      {"through a chain of 40 links",
       [](const TempDir& dir) {
         fs::create_symlink("fifo", dir / "link40");
         for (int n = 39; n >= 1; --n) {
           fs::create_symlink("link" + std::to_string(n + 1), dir / ("link" + std::to_string(n)));
         }
         return Named{dir / "link1"};
       }},
      // A path into /proc that leaves it again: where the path leads counts,
      // not how it is spelled.
      {"through /proc/.. and a relative link",
       [](const TempDir& dir) {
         fs::create_symlink("fifo", dir / "link");
         return Named{"/proc/.." + (dir / "link")};
       }},
      // A path as long as a path may be, through a link whose folder and
      // target, joined, would be longer.
      {"through a relative link whose folder and target reach PATH_MAX",
       [](const TempDir& dir) {
         fs::create_directory(dir / "deep");
         const std::string folder = dir / "deep";
         std::string target;
         while (folder.size() + 1 + target.size() + std::string("../fifo").size() < PATH_MAX) {
           target += "./";
         }
         fs::create_symlink(target + "../fifo", dir / "deep/link");
         return Named{dir / "deep/link"};
       }},
      // A name of the FIFO's removed while a descriptor holds it: the
      // descriptor's link then names what is no longer there.
      {"through /dev/fd/0, held open by a name since removed",
       [](const TempDir& dir) {
         fs::create_hard_link(dir / "fifo", dir / "gone");
         const int held = open((dir / "gone").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         fs::remove(dir / "gone");
         return Named{"/dev/fd/0", held};
       }},
      // The kernel's name for a pipe without a name, pipe:[INODE], is the
      // text of a link that any user may make, to the FIFO, with the FIFO's
      // own inode number: the text of a path or of a link tells nothing.
      {"through a link named for a pipe, pipe:[INODE], and one to it",
       [](const TempDir& dir) {
         struct stat fifo = {};
         EXPECT_EQ(stat((dir / "fifo").c_str(), &fifo), 0);
         const std::string kernels_name = "pipe:[" + std::to_string(fifo.st_ino) + "]";
         fs::create_symlink(dir / "fifo", dir / kernels_name);
         fs::create_symlink(kernels_name, dir / "short");
         return Named{dir / "short"};
       }},
      {"as /dev/fd/7, where it is no descriptor",
       [](const TempDir& dir) {
         std::vector<std::string> wrapper = kFifoAsDevFd7;
         wrapper.push_back(dir / "fifo");
         return Named{"/dev/fd/7", -1, wrapper};
       }},
  };
  const std::optional<std::string> no_namespace = why_no_namespace(kFifoAsDevFd7);
  for (const auto& [server_name, server_flags] : servers) {
    for (const FirstKind& kind : firsts) {
      for (std::size_t n = 0; n < (kind.every_naming ? namings.size() : 2); ++n) {
        const Naming& naming = namings[n];
        SCOPED_TRACE(server_name + "; the first path " + kind.name + "; the FIFO " + naming.name);
        const TempDir dir;
        make_fifo(dir / "fifo");
        write_file(dir / "other", "status\n");
        const Named command = naming.path(dir);
        if (!command.wrapper.empty() && no_namespace) {
          std::cout << "not run here: " << naming.name << ": " << *no_namespace << '\n';
          continue;
        }
        // A descriptor that the naming holds is a reader already: no
        // other client waits for one there.
        if (server_flags < 0 && command.stdin_fd >= 0) {
          close(command.stdin_fd);
          continue;
        }
        const First first = kind.make(dir);
        int server = -1;
        std::optional<Client> waiting;
        if (server_flags >= 0) {
          server = open((dir / "fifo").c_str(), server_flags | O_NONBLOCK | O_CLOEXEC);
          ASSERT_GE(server, 0);
        } else {
          waiting.emplace(Options{.args = {dir / "fifo", dir / "other"}});
          ASSERT_TRUE(waiting->wait_until_waiting_for_reader());
        }
        FolderWatch watch(dir.path());
        watch.also_by_any_path("fifo");
        std::vector<std::string> words = command.wrapper;
        words.insert(words.end(), first.wrapper.begin(), first.wrapper.end());
        Options options{.stdin_fd = std::max(command.stdin_fd, first.stdin_fd), .wrapper = words};
        if (!first.path.empty()) {
          options.args.push_back(first.path);
        }
        options.args.push_back(command.path);
        Client swapped(options);
        for (const int fd : {command.stdin_fd, first.stdin_fd}) {
          if (fd >= 0) {
            close(fd);
          }
        }
        // Refused, it has ended by now; reading, it has opened the FIFO, or
        // waits in its open or read for what the other client sends.
        swapped.wait_until_asleep_in({"wait_for_partner", "pipe_read", "anon_pipe_read"});
        EXPECT_EQ(watch.seen("fifo"), std::vector<std::string>{})
            << "what a watcher of the FIFO saw";
        if (waiting) {
          server = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          ASSERT_GE(server, 0);
          expect_exit(waiting->wait(), 0);
        } else {
          expect_exit(run({.args = {dir / "fifo", dir / "other"}}), 0);
        }
        const Result result = swapped.wait(scaled(5s));
        if (first.held >= 0) {
          close(first.held);
        }
        EXPECT_EQ(taken_by_server(server), "status\n")
            << "the server did not get the other client's command";
        expect_exit(result, 253);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, cannot_open_command(command.path));
        // Asked before the test reads cmd itself.
        EXPECT_EQ(watch.seen("cmd"), std::vector<std::string>{}) << "what a watcher of cmd saw";
        if (first.cmd == Cmd::kWhole) {
          EXPECT_EQ(read_file(dir / "cmd"), "restart\n");
        } else if (first.cmd == Cmd::kAbsent) {
          EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "cmd"))) << "created what it refused";
        }
      }
    }
  }
}

TEST(Mistakes, PipesWithoutANameAndFifoIntoFifoAreRead) {
  // What a shell hands over as a command, its pipe or a process
  // substitution, is a pipe without a name, reached through a link into the
  // client's own descriptors; and a FIFO with a name into another, as a
  // relay sends, is no swap. Each is read as ever, into a regular file or
  // into the FIFO named first.
  struct Form {
    std::string name;
    std::string command;  // the path given, where it is one of the client's own
    bool from_fifo;       // else from a pipe on standard input
    bool into_fifo;       // else into a regular file
    bool through_shell = false;
    bool into_link = false;  // the first path a link to where it leads
  };
  const std::vector<Form> forms{
      {"/dev/stdin, a pipe", "/dev/stdin", false, false},
      {"/dev/fd/0, a pipe", "/dev/fd/0", false, false},
      {"/proc/self/fd/0, a pipe", "/proc/self/fd/0", false, false},
      {"a shell's process substitution, <(...)", "", false, false, true},
      {"/dev/stdin, a pipe, into a FIFO", "/dev/stdin", false, true},
      {"a shell's process substitution, <(...), into a FIFO", "", false, true, true},
      {"a FIFO into a FIFO", "", true, true},
      {"a FIFO through a link into a FIFO", "link", true, true},
      {"a FIFO into a FIFO through a link", "", true, true, false, true},
  };
  const std::string text = "reload\n";
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    const TempDir dir;
    const std::string pipe = form.into_fifo ? dir / "fifo" : dir / "out";
    std::optional<FifoReader> reader;
    if (form.into_fifo) {
      make_fifo(pipe);
      reader.emplace(pipe);
    }
    if (form.into_link) {
      fs::create_symlink(pipe, dir / "to-pipe");
    }
    Options options{.args = {form.into_link ? dir / "to-pipe" : pipe}};
    // The test writes into the FIFO, so that the client's open and read of
    // it never wait for a writer; it closes once the client waits for more.
    int writer = -1;
    std::array<int, 2> standard_input{-1, -1};
    if (form.from_fifo) {
      make_fifo(dir / "source");
      fs::create_symlink(dir / "source", dir / "link");
      writer = open((dir / "source").c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(writer, 0);
      ASSERT_EQ(write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      options.args.push_back(form.command.empty() ? dir / "source" : dir / form.command);
    } else if (form.through_shell) {
      options.wrapper = {"bash", "-c", R"("$@" <(printf 'reload\n'))", "bash"};
    } else {
      ASSERT_EQ(pipe2(standard_input.data(), O_CLOEXEC), 0);
      ASSERT_EQ(write(standard_input[1], text.data(), text.size()),
                static_cast<ssize_t>(text.size()));
      close(standard_input[1]);
      options.stdin_fd = standard_input[0];
      options.args.push_back(form.command);
    }
    Client client(options);
    if (writer >= 0) {
      EXPECT_TRUE(client.wait_until_asleep_in({"pipe_read", "anon_pipe_read"}))
          << "the client never waited for more of its command";
      close(writer);
    }
    const Result result = client.wait();
    if (standard_input[0] >= 0) {
      close(standard_input[0]);
    }
    expect_exit(result, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, echo_of(text));
    const bool written = form.into_fifo || fs::exists(pipe);
    EXPECT_EQ(form.into_fifo ? reader->get().bytes : written ? read_file(pipe) : "", text);
  }
}

TEST(SameFile, BothNamesForOneFileLeaveItUntouched) {
  const std::vector<std::pair<std::string, std::function<std::string(const TempDir&)>>> cases{
      {"same path", [](const TempDir& dir) { return dir / "command"; }},
      {"hard link",
       [](const TempDir& dir) {
         fs::create_hard_link(dir / "command", dir / "link");
         return dir / "link";
       }},
      {"symbolic link",
       [](const TempDir& dir) {
         fs::create_symlink(dir / "command", dir / "link");
         return dir / "link";
       }},
  };
  for (const auto& [name, pipe_name] : cases) {
    SCOPED_TRACE(name);
    const TempDir dir;
    write_file(dir / "command", "precious\n");
    const std::string pipe = pipe_name(dir);
    const Result result = run({.args = {pipe, dir / "command"}});
    expect_exit(result, 254);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, cannot_open_pipe(pipe));
    EXPECT_EQ(read_file(dir / "command"), "precious\n");
  }
}

TEST(SameFile, OneFifoForBothIsRefusedUnopened) {
  // Reading a FIFO the client itself holds open for writing would never
  // end. The call is refused before the FIFO is opened at all, so that its
  // server meets no writer that leaves without a command.
  const TempDir dir;
  make_fifo(dir / "fifo");
  FifoReader reader(dir / "fifo");
  FolderWatch watch(dir.path());
  watch.also_by_any_path("fifo");
  const Result result = run({.args = {dir / "fifo", dir / "fifo"}});
  expect_exit(result, 254);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, cannot_open_pipe(dir / "fifo"));
  EXPECT_EQ(watch.seen("fifo"), std::vector<std::string>{}) << "what a watcher of the FIFO saw";
  EXPECT_EQ(reader.finish().bytes, "");
}

TEST(SameFile, OneDeviceForBothIsNotRefused) {
  // Only regular files and FIFOs are read and written through one buffer
  // that the other side could destroy; /dev/null is both sink and source.
  const Result result = run({.args = {"/dev/null", "/dev/null"}});
  expect_exit(result, 0);
  EXPECT_EQ(result.out, echo_of(""));
  EXPECT_EQ(result.err, "");
}

// Two tmpfs mounts, seen only by this process and the clients it starts.
class TwoFileSystems {
 public:
  explicit TwoFileSystems(const TempDir& dir) : first_(dir / "first"), second_(dir / "second") {
    fs::create_directory(first_);
    fs::create_directory(second_);
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_not_ = std::string("no mount namespace of its own: ") + std::strerror(errno);
      return;
    }
    if (mount("tmpfs", first_.c_str(), "tmpfs", 0, "mode=0755") != 0 ||
        mount("tmpfs", second_.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      why_not_ = std::string("cannot mount tmpfs: ") + std::strerror(errno);
    }
  }
  TwoFileSystems(const TwoFileSystems&) = delete;
  TwoFileSystems& operator=(const TwoFileSystems&) = delete;
  ~TwoFileSystems() {
    umount2(first_.c_str(), MNT_DETACH);
    umount2(second_.c_str(), MNT_DETACH);
  }
  [[nodiscard]] const std::string& why_not() const { return why_not_; }
  [[nodiscard]] const std::string& first() const { return first_; }
  [[nodiscard]] const std::string& second() const { return second_; }

 private:
  std::string first_;
  std::string second_;
  std::string why_not_;
};

TEST(SameFile, SameInodeNumberOnAnotherFileSystemIsAnotherFile) {
  const TempDir dir;
  const TwoFileSystems mounts(dir);
  if (!mounts.why_not().empty()) {
    GTEST_SKIP() << mounts.why_not();
  }
  // A fresh tmpfs numbers its files from the same start, so the first file
  // made in each has the same inode number.
  write_file(mounts.first() + "/command", "sync\n");
  write_file(mounts.second() + "/out", "old contents");
  struct stat command = {};
  struct stat out = {};
  ASSERT_EQ(stat((mounts.first() + "/command").c_str(), &command), 0);
  ASSERT_EQ(stat((mounts.second() + "/out").c_str(), &out), 0);
  if (command.st_ino != out.st_ino) {
    GTEST_SKIP() << "this kernel numbered the two files " << command.st_ino << " and "
                 << out.st_ino;
  }
  const Result result = run({.args = {mounts.second() + "/out", mounts.first() + "/command"}});
  expect_exit(result, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(mounts.second() + "/out"), "sync\n");
}

// The lock that a run of the tests holds while it has a kernel setting
// changed. The settings are the machine's, so the lock is one file that every
// run on the machine shares, whatever its TMPDIR. Only root changes them, so
// the file is in a folder of root's own in /run, where no other user may
// write: none can take the lock, or make its file first, to hold the tests
// off. tests/fresh-root.sh binds the folder into its roots, whose /run is
// their own.
constexpr const char* kSettingsLockFolder = "/run/client-tests";
constexpr const char* kSettingsLock = "/run/client-tests/kernel-settings.lock";

// The lock's file, open; -1 where it cannot be, with why_not saying why.
int open_settings_lock(std::string& why_not) {
  if (mkdir(kSettingsLockFolder, 0755) != 0 && errno != EEXIST) {
    why_not = std::string("cannot make ") + kSettingsLockFolder + ": " + std::strerror(errno);
    return -1;
  }
  const int folder = open(kSettingsLockFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat info = {};
  if (folder < 0 || fstat(folder, &info) != 0 || info.st_uid != 0 ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why_not = std::string(kSettingsLockFolder) + " is not a folder that root alone may write";
    if (folder >= 0) {
      close(folder);
    }
    return -1;
  }
  const int lock =
      openat(folder, "kernel-settings.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0) {
    why_not = std::string("cannot open ") + kSettingsLock + ": " + std::strerror(errno);
  }
  close(folder);
  return lock;
}

// Sets file-system protections of the kernel's for one test and puts the old
// values back however the test ends, even killed by CTest at its time-out,
// when no destructor runs. A process of its own does it (the restorer), in a
// session of its own and adopted by init, so that nothing that kills the test
// and its children reaches it. It first takes the lock above, so that another
// run waits instead of taking this one's values for old ones, then reads the
// old values and says it is ready; nothing changes before that, so where it
// cannot start or get the lock in time, why_not says so and nothing changes.
// Once the test lets go of a pipe, which the kernel does for a killed test
// too, it writes each old value back where the setting still holds the
// test's (a later change by someone else is left alone), and only then lets
// go of the lock, which its end does for it.
//
// Where tell is a descriptor, the restorer holds it open until it is done, so
// that whoever reads the other end of its pipe meets end-of-file then.
class KernelSettings {
 public:
  explicit KernelSettings(const std::vector<std::pair<std::string, std::string>>& settings,
                          int tell = -1) {
    // Made before fork: after it, only what is async-signal-safe.
    std::vector<std::string> paths;
    std::vector<std::string> lines;
    for (const auto& [name, value] : settings) {
      paths.push_back("/proc/sys/fs/" + name);
      lines.push_back(value + "\n");
    }
    constexpr std::size_t kMost = 32;
    std::vector<std::array<char, kMost>> olds(settings.size());
    std::vector<std::array<char, kMost>> now(settings.size());
    std::vector<ssize_t> sizes(settings.size());
    const int lock = open_settings_lock(why_not_);
    if (lock < 0) {
      return;
    }
    std::array<int, 2> ready{};
    std::array<int, 2> held{};
    std::array<int, 2> restored{};
    if (pipe2(ready.data(), O_CLOEXEC) != 0 || pipe2(held.data(), O_CLOEXEC) != 0 ||
        pipe2(restored.data(), O_CLOEXEC) != 0) {
      why_not_ = std::string("pipe2: ") + std::strerror(errno);
      close(lock);
      return;
    }
    const pid_t child = fork();
    if (child == 0) {
      if (setsid() < 0) {
        _exit(errno);
      }
      const pid_t restorer = fork();
      if (restorer != 0) {
        _exit(restorer < 0 ? errno : 0);
      }
      // The restorer keeps the read end of the pipe the test holds, the write
      // ends of the pipes it says ready and done on, the lock and tell, on
      // descriptors 3 to 7, and nothing else of the test's: not its standard
      // streams, which CTest waits on. Each is moved out of the way first, so
      // that none lands on another.
      constexpr int kOutOfTheWay = 10;
      const int hold = fcntl(held[0], F_DUPFD, kOutOfTheWay);
      const int done = fcntl(restored[1], F_DUPFD, kOutOfTheWay);
      const int said = fcntl(ready[1], F_DUPFD, kOutOfTheWay);
      const int locked = fcntl(lock, F_DUPFD, kOutOfTheWay);
      const int told = tell >= 0 ? fcntl(tell, F_DUPFD, kOutOfTheWay) : -1;
      const int null = open("/dev/null", O_RDWR);
      if (hold < 0 || done < 0 || said < 0 || locked < 0 || (tell >= 0 && told < 0) || null < 0 ||
          dup2(hold, 3) != 3 || dup2(done, 4) != 4 || dup2(said, 5) != 5 || dup2(locked, 6) != 6 ||
          (told >= 0 && dup2(told, 7) != 7) || dup2(null, 0) != 0 || dup2(null, 1) != 1 ||
          dup2(null, 2) != 2 || close_range(told >= 0 ? 8 : 7, ~0U, 0) != 0 ||
          signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        _exit(1);
      }
      while (flock(6, LOCK_EX) != 0) {
        if (errno != EINTR) {
          _exit(1);
        }
      }
      // The old values, read under the lock, are what it says ready with.
      const auto read_setting = [](const std::string& path, std::array<char, kMost>& into) {
        const int fd = open(path.c_str(), O_RDONLY);
        const ssize_t n = fd >= 0 ? read(fd, into.data(), into.size()) : -1;
        if (fd >= 0) {
          close(fd);
        }
        return n;
      };
      for (std::size_t i = 0; i < paths.size(); ++i) {
        sizes[i] = read_setting(paths[i], olds[i]);
        if (sizes[i] <= 0 || static_cast<std::size_t>(sizes[i]) == kMost ||
            write(5, olds[i].data(), static_cast<std::size_t>(sizes[i])) != sizes[i]) {
          _exit(1);
        }
      }
      close(5);
      // The test writes a byte just before it changes anything.
      bool changed = false;
      char byte = 0;
      for (ssize_t n = 0; (n = read(3, &byte, 1)) != 0;) {
        if (n > 0) {
          changed = true;
        } else if (errno != EINTR) {
          break;
        }
      }
      bool put_back = true;
      for (std::size_t i = 0; changed && i < paths.size(); ++i) {
        const ssize_t n = read_setting(paths[i], now[i]);
        if (n != static_cast<ssize_t>(lines[i].size()) ||
            lines[i].compare(0, lines[i].size(), now[i].data(), lines[i].size()) != 0) {
          continue;  // not the test's value: someone else's, or never set
        }
        const int setting = open(paths[i].c_str(), O_WRONLY);
        put_back = setting >= 0 &&
                   write(setting, olds[i].data(), static_cast<std::size_t>(sizes[i])) == sizes[i] &&
                   put_back;
      }
      _exit(put_back ? 0 : 1);  // closes 4 and the lock: the test sees it done
    }
    close(lock);
    close(ready[1]);
    close(held[0]);
    close(restored[1]);
    hold_ = held[1];
    restored_ = restored[0];
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      const int error = child < 0 ? errno : WIFEXITED(status) != 0 ? WEXITSTATUS(status) : 0;
      why_not_ = "cannot start the process that puts the settings back" +
                 (error != 0 ? std::string(": ") + std::strerror(error) : std::string());
      close(ready[0]);
      return;
    }
    // Ready once it has the lock and has read every old value.
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
    for (std::array<char, 256> chunk{};;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd readable{ready[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) == 0) {
        why_not_ = std::string("another run of the tests has held ") + kSettingsLock +
                   " (it changes kernel settings) for too long";
        break;
      }
      const ssize_t n = read(ready[0], chunk.data(), chunk.size());
      if (n > 0) {
        said.append(chunk.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    close(ready[0]);
    if (!why_not_.empty()) {
      return;
    }
    std::istringstream values(said);
    for (std::string value; values >> value;) {
      old_.push_back(value);
    }
    if (old_.size() != settings.size()) {
      why_not_ = "the process that puts the settings back could not read them";
      return;
    }
    changed_ = write(hold_, "c", 1) == 1;
    for (std::size_t i = 0; i < settings.size() && changed_ && why_not_.empty(); ++i) {
      std::ofstream set(paths[i]);
      if (!(set << settings[i].second << std::flush)) {
        why_not_ = "cannot write " + paths[i];
      }
    }
    if (!changed_) {
      why_not_ = std::string("cannot tell the process that puts the settings back: ") +
                 std::strerror(errno);
    }
  }
  KernelSettings(const KernelSettings&) = delete;
  KernelSettings& operator=(const KernelSettings&) = delete;
  ~KernelSettings() {
    // Let go, and where anything changed, wait until the old values are back.
    if (hold_ >= 0) {
      close(hold_);
    }
    if (changed_) {
      pollfd done{restored_, POLLIN, 0};
      poll(&done, 1, static_cast<int>(std::chrono::milliseconds(kRunTimeout).count()));
    }
    if (restored_ >= 0) {
      close(restored_);
    }
  }
  [[nodiscard]] const std::string& why_not() const { return why_not_; }
  [[nodiscard]] const std::vector<std::string>& old() const { return old_; }

 private:
  std::vector<std::string> old_;
  std::string why_not_;
  bool changed_ = false;
  int hold_ = -1;
  int restored_ = -1;
};

std::string setting_of(const std::string& name) {
  std::ifstream current("/proc/sys/fs/" + name);
  std::string value;
  current >> value;
  return value;
}

// Holds kSettingsLock, which the restorer of every run's test holds while
// its test has a setting changed: meanwhile a setting holds no other run's
// test value, and may be read as it is at rest or put back.
class SettingsAtRest {
 public:
  SettingsAtRest() : fd_(open_settings_lock(why_not_)) {
    while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  SettingsAtRest(const SettingsAtRest&) = delete;
  SettingsAtRest& operator=(const SettingsAtRest&) = delete;
  ~SettingsAtRest() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }

 private:
  std::string why_not_;
  int fd_;
};

// What a setting holds while no test of any run has it changed.
std::string setting_at_rest(const std::string& name) {
  const SettingsAtRest at_rest;
  return setting_of(name);
}

// Changes the whole machine for its duration, so CTest runs it alone.
TEST(ProtectedFiles, SettingsComeBackWhenTheTestIsKilled) {
  // As CTest kills a test at its time-out: SIGKILL, with no destructor run.
  if (!can_change_kernel_settings()) {
    GTEST_SKIP() << "needs root, to change kernel settings";
  }
  const std::string name = "protected_fifos";
  const std::string before = setting_at_rest(name);
  ASSERT_FALSE(before.empty());
  const std::string other = before == "1" ? "2" : "1";
  std::array<int, 2> ready{};
  std::array<int, 2> restored{};
  ASSERT_EQ(pipe2(ready.data(), O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(restored.data(), O_CLOEXEC), 0);
  const pid_t test = fork_in_group();
  ASSERT_GE(test, 0);
  if (test == 0) {
    const KernelSettings setting({{name, other}}, restored[1]);
    const char said = setting.why_not().empty() ? 'y' : 'n';
    if (write(ready[1], &said, 1) != 1) {
      _exit(1);
    }
    pause();
    _exit(0);
  }
  close(ready[1]);
  close(restored[1]);
  char said = 0;
  const bool told = read(ready[0], &said, 1) == 1;
  close(ready[0]);
  const std::string during = setting_of(name);
  end_group(test);
  // End-of-file once the process that puts the setting back is done.
  pollfd done{restored[0], POLLIN, 0};
  const bool ended =
      poll(&done, 1, static_cast<int>(std::chrono::milliseconds(kRunTimeout).count())) == 1;
  close(restored[0]);
  ASSERT_TRUE(told && said == 'y') << "the setting could not be changed";
  EXPECT_EQ(during, other);
  EXPECT_TRUE(ended) << "the process that puts the setting back never ended";
  EXPECT_EQ(setting_at_rest(name), before) << "not put back after the test was killed";
}

// Puts a setting back to what it was before a test that failed found it
// changed, so that the failure does not stay on the machine.
void put_back(const std::string& name, const std::string& before) {
  const SettingsAtRest at_rest;
  if (setting_of(name) != before) {
    std::ofstream("/proc/sys/fs/" + name) << before << std::flush;
  }
}

// True once a process waits for kSettingsLock (an arrow in /proc/locks), or
// once ready is readable; false if the deadline passed first. The kernel
// has no event for "now waiting", so look until then.
bool waiting_for_the_lock_or(int ready) {
  struct stat lock = {};
  if (stat(kSettingsLock, &lock) != 0) {
    return false;
  }
  const std::string inode = ":" + std::to_string(lock.st_ino) + " ";
  const auto until = std::chrono::steady_clock::now() + kEventTimeout;
  while (std::chrono::steady_clock::now() < until) {
    pollfd readable{ready, POLLIN, 0};
    if (poll(&readable, 1, 1) != 0) {
      return false;
    }
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

// Changes the whole machine for its duration, so CTest runs it alone.
TEST(ProtectedFiles, NothingChangesWhereTheRestorerCannotStart) {
  if (!can_change_kernel_settings() || !can_run_as_others()) {
    GTEST_SKIP() << "needs root, to change kernel settings and run as another user";
  }
  if (const std::size_t threads = threads_of_a_fresh_process(); threads != 1) {
    GTEST_SKIP() << "every new process here has " << threads
                 << " threads, an emulator's among them, which RLIMIT_NPROC counts: no limit "
                    "leaves room for the test's processes alone";
  }
  const std::string name = "protected_fifos";
  const std::string before = setting_at_rest(name);
  ASSERT_FALSE(before.empty());
  const std::string other = before == "1" ? "2" : "1";
  std::array<int, 2> said{};
  ASSERT_EQ(pipe2(said.data(), O_CLOEXEC), 0);
  const uid_t lone = lone_user();
  const pid_t test = fork_in_group();
  ASSERT_GE(test, 0);
  if (test == 0) {
    // A test allowed two processes, as under a pids limit: the restorer
    // would be a third. RLIMIT_NPROC spares root's processes and those with
    // CAP_SYS_RESOURCE or CAP_SYS_ADMIN, so this one's are counted as
    // another user's, without those two; still root by its effective id,
    // it may write the settings. The ids change by the kernel's own call,
    // which a preloaded fakeroot cannot fake.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, 2> caps{};
    const rlimit two{2, 2};
    bool limited = syscall(SYS_capget, &header, caps.data()) == 0;
    caps[0].effective &= ~((1U << CAP_SYS_RESOURCE) | (1U << CAP_SYS_ADMIN));
    limited = limited && syscall(SYS_capset, &header, caps.data()) == 0 &&
              syscall(SYS_setresuid, lone, 0, 0) == 0 && setrlimit(RLIMIT_NPROC, &two) == 0;
    std::string why_not = "!could not limit the test's processes";
    if (limited) {
      const KernelSettings setting({{name, other}});
      why_not = setting.why_not();
    }
    const bool told =
        write(said[1], why_not.data(), why_not.size()) == static_cast<ssize_t>(why_not.size());
    _exit(told ? 0 : 1);
  }
  close(said[1]);
  end_group(test, true);
  const std::string after = setting_at_rest(name);
  put_back(name, before);
  std::string why_not(256, '\0');
  const ssize_t n = read(said[0], why_not.data(), why_not.size());
  close(said[0]);
  why_not.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  ASSERT_FALSE(why_not.starts_with("!")) << why_not.substr(1);
  EXPECT_EQ(after, before) << "changed with nothing to put it back";
  EXPECT_EQ(why_not, "cannot start the process that puts the settings back: " +
                         std::string(strerror(EAGAIN)));
}

// Changes the whole machine for its duration, so CTest runs it alone.
TEST(ProtectedFiles, TwoRunsAtOnceLeaveTheOldValue) {
  // Two runs of the suite at once, two builds or two users, each changing
  // the same setting; the first killed, as CTest kills at a time-out, while
  // the second has started.
  if (!can_change_kernel_settings()) {
    GTEST_SKIP() << "needs root, to change kernel settings";
  }
  const std::string name = "protected_fifos";
  const std::string before = setting_at_rest(name);
  ASSERT_FALSE(before.empty());
  std::vector<std::string> others;
  for (const std::string value : {"0", "1", "2"}) {
    if (value != before) {
      others.push_back(value);
    }
  }
  ASSERT_EQ(others.size(), 2U);
  struct Run {
    pid_t pid = -1;
    int said = -1;      // 'y' once it has changed the setting
    int restored = -1;  // end-of-file once its restorer is done
  };
  const auto start = [&](const std::string& value) {
    std::array<int, 2> said{};
    std::array<int, 2> restored{};
    Run run;
    if (pipe2(said.data(), O_CLOEXEC) != 0 || pipe2(restored.data(), O_CLOEXEC) != 0) {
      return run;
    }
    run.pid = fork_in_group();
    if (run.pid == 0) {
      const KernelSettings setting({{name, value}}, restored[1]);
      const char yes = setting.why_not().empty() ? 'y' : 'n';
      if (write(said[1], &yes, 1) != 1) {
        _exit(1);
      }
      pause();
      _exit(0);
    }
    close(said[1]);
    close(restored[1]);
    run.said = said[0];
    run.restored = restored[0];
    return run;
  };
  const auto changed = [](const Run& run) {
    pollfd readable{run.said, POLLIN, 0};
    char yes = 0;
    return poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(kRunTimeout).count())) ==
               1 &&
           read(run.said, &yes, 1) == 1 && yes == 'y';
  };
  const auto end = [](const Run& run) {
    end_group(run.pid);
    pollfd done{run.restored, POLLIN, 0};
    const bool ended =
        poll(&done, 1, static_cast<int>(std::chrono::milliseconds(kRunTimeout).count())) == 1;
    close(run.said);
    close(run.restored);
    return ended;
  };
  const Run first = start(others[0]);
  ASSERT_GT(first.pid, 0);
  const bool first_changed = changed(first);
  const Run second = start(others[1]);
  // The second waits for the first's lock; a second that did not would be
  // done changing the setting instead.
  const bool waited = second.pid > 0 && waiting_for_the_lock_or(second.said);
  const bool first_ended = end(first);
  const bool second_changed = second.pid > 0 && changed(second);
  const std::string during_second = setting_of(name);
  const bool second_ended = second.pid > 0 && end(second);
  const std::string after = setting_at_rest(name);
  put_back(name, before);
  ASSERT_TRUE(first_changed && second_changed) << "the setting could not be changed";
  EXPECT_TRUE(waited) << "the second run did not wait for the first to be done";
  EXPECT_EQ(during_second, others[1]);
  EXPECT_TRUE(first_ended && second_ended) << "a process that puts the setting back never ended";
  EXPECT_EQ(after, before) << "not the value found before both runs";
}

// Changes the whole machine for its duration, so CTest runs it alone.
TEST(ProtectedFiles, OtherUsersFifoAndFileInAStickyDirectoryAreDelivered) {
  // Debian's and Ubuntu's defaults: asking to create a FIFO or a regular
  // file that exists in a sticky world-writable directory and belongs to
  // another user is refused, even to root; opening it is not.
  if (!can_change_kernel_settings() || !has_capabilities({CAP_CHOWN})) {
    GTEST_SKIP() << "needs root (and CAP_CHOWN), to change kernel settings and give files to "
                    "another user";
  }
  const KernelSettings settings({{"protected_fifos", "1"}, {"protected_regular", "2"}});
  if (!settings.why_not().empty()) {
    GTEST_SKIP() << settings.why_not();
  }
  const TempDir dir;
  const std::string shared = dir / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  make_fifo(shared + "/fifo");
  write_file(shared + "/file", "the previous command, longer");
  for (const std::string name : {"/fifo", "/file"}) {
    fs::permissions(shared + name, fs::perms::owner_read | fs::perms::owner_write |
                                       fs::perms::group_read | fs::perms::group_write |
                                       fs::perms::others_read | fs::perms::others_write);
    // By the kernel itself: a preloaded library (fakeroot's) would only
    // pretend to.
    ASSERT_EQ(syscall(SYS_fchownat, AT_FDCWD, (shared + name).c_str(), kNobody, kNobody, 0), 0);
  }
  write_file(dir / "command", "reload\n");
  {
    SCOPED_TRACE("FIFO");
    FifoReader reader(shared + "/fifo");
    const Result result = run({.args = {shared + "/fifo", dir / "command"}});
    expect_exit(result, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(reader.finish().bytes, "reload\n");
  }
  {
    SCOPED_TRACE("regular file");
    const Result result = run({.args = {shared + "/file", dir / "command"}});
    expect_exit(result, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(shared + "/file"), "reload\n");
  }
}

TEST(StandardStreams, ClosedStreamsNeverLeakIntoThePipe) {
  struct Case {
    std::vector<int> closed;
    bool command_exists;
    int code;
  };
  const std::vector<Case> cases{
      {{1}, true, 0},    {{2}, true, 0},          {{0, 1, 2}, true, 0},
      {{2}, false, 253}, {{0, 1, 2}, false, 253}, {{0}, true, 0},
  };
  for (const auto& [closed, command_exists, code] : cases) {
    SCOPED_TRACE(::testing::PrintToString(closed) + (command_exists ? "" : ", command missing"));
    const TempDir dir;
    if (command_exists) {
      write_file(dir / "command", "reload\n");
    }
    const Result result = run({.args = {dir / "out", dir / "command"}, .closed = closed});
    expect_exit(result, code);
    EXPECT_EQ(read_file(dir / "out"), command_exists ? "reload\n" : "");
  }
}

TEST(Delivery, NeedsNoMoreOfTheSystemThanItsTwoFiles) {
  // A delivery into a regular file takes the two paths and memory: no more
  // descriptors at once than the pipe and the command (and /dev/zero where
  // the system declares no anonymous memory), and no /proc.
  struct Case {
    std::string name;
    Options options;
    bool needs_root;
  };
  const rlim_t descriptors = client_build().portable ? 6 : 5;
  const std::vector<Case> cases{
      {"no more descriptors than standard streams, pipe and command",
       {.limits = {{RLIMIT_NOFILE, descriptors}}},
       false},
      // A tmpfs of mode 000 in /proc's place, in a mount namespace of the
      // client's own, and the client as another user, for whom mode 000
      // means no entry.
      {"/proc unreadable, as another user",
       {.wrapper = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                    "mount -t tmpfs -o mode=000 hidden /proc && "
                    "exec setpriv --reuid=65534 --regid=65534 --clear-groups -- \"$@\"",
                    "sh"}},
       true},
  };
  std::string not_run;
  for (const auto& [name, case_options, needs_root] : cases) {
    SCOPED_TRACE(name);
    const TempDir dir;
    write_file(dir / "command", "reload\n");
    // An older file, that another user may write over.
    write_file(dir / "out", "old\n");
    fs::permissions(dir / "out", fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec &
                                     ~fs::perms::others_exec);
    Options options = case_options;
    options.args = {dir / "out", dir / "command"};
    if (needs_root) {
      // Asked of the probe, which opens the file for writing as the client
      // would.
      Options probe = options;
      probe.args = {"/dev/null"};
      probe.probe = true;
      if (!can_run_as_others() || run(probe).exit_code != 0) {
        not_run += (not_run.empty() ? "" : ", ") + name;
        continue;
      }
    }
    const Result result = run(options);
    expect_exit(result, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, echo_of("reload\n"));
    EXPECT_EQ(read_file(dir / "out"), "reload\n");
  }
  if (!not_run.empty()) {
    GTEST_SKIP() << kNeedsRoot << ", a mount namespace and setpriv(1); not run: " << not_run;
  }
}

// The largest offset that a file on this file system may be written at:
// the one furthest out that lseek accepts. A write there fails.
off_t largest_offset(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  off_t low = 0;
  for (off_t high = std::numeric_limits<off_t>::max(); low < high;) {
    const off_t middle = low + (high - low) / 2 + 1;
    if (lseek(fd, middle, SEEK_SET) == middle) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  close(fd);
  return low;
}

TEST(StandardStreams, EchoThatCannotBeWrittenDoesNotStopDelivery) {
  // Larger than a pipe's capacity, for an echo that cannot fit anywhere.
  const std::string text = all_bytes(std::size_t{1} << 20, 8);
  const auto echo_file = [](const TempDir& dir) {
    write_file(dir / "echo", "");
    return dir / "echo";
  };
  const std::vector<std::pair<std::string, std::function<Options(const TempDir&)>>> cases{
      {"full device", [](const TempDir&) { return Options{.stdout_path = "/dev/full"}; }},
      {"pipe nobody reads", [](const TempDir&) { return Options{.stdout_unread = true}; }},
      {"pipe nobody reads, SIGPIPE ignored",
       [](const TempDir&) { return Options{.ignored = {SIGPIPE}, .stdout_unread = true}; }},
      // ulimit -f 1: the echo crosses the limit, which under the default
      // disposition of SIGXFSZ would end the client before it sends.
      {"file past the file-size limit",
       [&](const TempDir& dir) {
         return Options{.stdout_path = echo_file(dir), .limits = {{RLIMIT_FSIZE, 1024}}};
       }},
      // The write fails with EFBIG as it does past the limit, but no signal
      // comes with it: one waited for would never come. Without any
      // file-size limit, not even the harness's allowance, which the kernel
      // checks first and which would raise SIGXFSZ after all. Nothing can
      // be written at that offset, so the allowance guards nothing here.
      {"file at its file system's largest size",
       [&](const TempDir& dir) {
         const std::string echo = echo_file(dir);
         return Options{.stdout_path = echo,
                        .stdout_offset = largest_offset(echo),
                        .limits = {{RLIMIT_FSIZE, RLIM_INFINITY}}};
       }},
  };
  std::string not_run;
  for (const auto& [name, stdout_options] : cases) {
    SCOPED_TRACE(name);
    const TempDir dir;
    Options options = stdout_options(dir);
    if (const auto why = file_size_limit_unusable(options)) {
      not_run += "; not run: " + name + ": " + *why;
      continue;
    }
    write_file(dir / "command", text);
    make_fifo(dir / "fifo");
    FifoReader reader(dir / "fifo");
    options.args = {dir / "fifo", dir / "command"};
    const Result result = run(options);
    expect_exit(result, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(reader.get().bytes, text));
  }
  if (!not_run.empty()) {
    GTEST_SKIP() << not_run.substr(2);
  }
}

TEST(StandardStreams, SignalSentWhileTheEchoWaitsIsNotSwallowed) {
  // The signals held back for the echo are only those its own failed write
  // raises: one that another process sends meanwhile must still end the
  // client, as it would end cat.
  const std::string text = all_bytes(std::size_t{1} << 20, 17);
  for (const int signal : {SIGPIPE, SIGXFSZ}) {
    SCOPED_TRACE(strsignal(signal));
    const TempDir dir;
    write_file(dir / "command", text);
    make_fifo(dir / "fifo");
    make_fifo(dir / "echo");
    FifoReader reader(dir / "fifo");
    // Standard output a pipe that nobody reads yet: the echo waits in it.
    const int echo = open((dir / "echo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(echo, 0);
    Client client({.args = {dir / "fifo", dir / "command"}, .stdout_path = dir / "echo"});
    // Where a write into a full pipe sleeps, by the kernel's version.
    ASSERT_TRUE(client.wait_until_asleep_in({"pipe_write", "anon_pipe_write"}))
        << "the echo never waited";
    ASSERT_EQ(kill(client.pid(), signal), 0);
    std::array<char, 1 << 16> chunk{};
    for (pollfd ready{echo, POLLIN, 0};
         poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kRunTimeout).count())) > 0;) {
      if (read(echo, chunk.data(), chunk.size()) == 0) {
        break;
      }
    }
    close(echo);
    const Result result = client.wait();
    EXPECT_EQ(result.signal, signal) << "status " << result.exit_code;
    reader.finish();
  }
}

TEST(StandardStreams, SignalsTheParentBlockedStayBlocked) {
  // While the client holds signals back for the echo and the messages, and
  // after, those the parent blocked stay blocked: one already pending must
  // not get through, and one that a failed write raises must not either.
  const std::string text = "reload\n";
  struct Case {
    std::string name;
    Options options;
  };
  const std::vector<Case> cases{
      {"SIGINT blocked and pending", {.blocked = {SIGINT}, .pending = {SIGINT}}},
      {"SIGPIPE blocked, standard output a pipe nobody reads",
       {.blocked = {SIGPIPE}, .stdout_unread = true}},
      {"SIGXFSZ blocked, standard output past the file-size limit",
       {.blocked = {SIGXFSZ}, .stdout_path = "echo", .limits = {{RLIMIT_FSIZE, 4}}}},
  };
  std::string not_run;
  for (const auto& [name, case_options] : cases) {
    SCOPED_TRACE(name);
    if (const auto why = file_size_limit_unusable(case_options)) {
      not_run += "; not run: " + name + ": " + *why;
      continue;
    }
    const TempDir dir;
    write_file(dir / "command", text);
    write_file(dir / "echo", "");
    make_fifo(dir / "fifo");
    FifoReader reader(dir / "fifo");
    Options options = case_options;
    options.args = {dir / "fifo", dir / "command"};
    if (!options.stdout_path.empty()) {
      options.stdout_path = dir / options.stdout_path;
    }
    const Result result = run(options);
    expect_exit(result, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(reader.get().bytes, text);
  }
  if (!not_run.empty()) {
    GTEST_SKIP() << not_run.substr(2);
  }
}

TEST(StandardStreams, SigxfszSentWhileTheCommandWaitsOnAFullFifoEndsTheClient) {
  // Only a write into a regular file can raise SIGXFSZ, so only there may it
  // be held back: one that another process sends while the command waits
  // for room in a full FIFO must end the client at once, as it would end
  // cat, not once the server makes room.
  std::string lines;
  for (int i = 0; lines.size() <= 5000; ++i) {
    lines += "PROCESS_SERVICE_CHECK_RESULT;host;service" + std::to_string(i) + ";0;OK\n";
  }
  const std::vector<std::pair<std::string, std::string>> cases{
      {"one write, at most PIPE_BUF bytes", "reload\n"},
      {"whole lines in pieces, more than PIPE_BUF bytes", lines},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const TempDir dir;
    write_file(dir / "command", text);
    make_fifo(dir / "fifo");
    // A server that does not read yet, and another writer that filled the
    // pipe to the last byte.
    const int server = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int other = open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(server, 0);
    ASSERT_GE(other, 0);
    std::size_t filled = 0;
    for (const std::size_t chunk : {std::size_t{4096}, std::size_t{1}}) {
      const std::string filler(chunk, 'f');
      while (write(other, filler.data(), chunk) == static_cast<ssize_t>(chunk)) {
        filled += chunk;
      }
    }
    ASSERT_EQ(errno, EAGAIN);
    Client client({.args = {dir / "fifo", dir / "command"}});
    ASSERT_TRUE(client.wait_until_asleep_in({"pipe_write", "anon_pipe_write"}))
        << "the command never waited for room";
    ASSERT_EQ(kill(client.pid(), SIGXFSZ), 0);
    const Result result = client.wait();
    EXPECT_FALSE(result.timed_out) << "SIGXFSZ held back while the pipe stayed full";
    EXPECT_EQ(result.signal, SIGXFSZ) << "status " << result.exit_code;
    EXPECT_TRUE(same_bytes(result.out, echo_of(text)));
    // Nothing of the command went in: the pipe holds the other writer's bytes.
    std::string in_pipe(filled + 1, '\0');
    const ssize_t n = read(server, in_pipe.data(), in_pipe.size());
    EXPECT_TRUE(same_bytes(in_pipe.substr(0, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
                           std::string(filled, 'f')));
    close(other);
    close(server);
  }
}

TEST(StandardStreams, BrokenStandardErrorKeepsEveryStatus) {
  // Standard error a pipe whose reader has gone: the message cannot be
  // written, and the status must still tell the failure, not SIGPIPE.
  struct Case {
    std::string name;
    std::function<std::vector<std::string>(const TempDir&)> args;
    int code;
  };
  const std::vector<Case> cases{
      {"usage", [](const TempDir&) { return std::vector<std::string>{"one"}; }, 255},
      {"pipe cannot be opened",
       [](const TempDir& dir) {
         return std::vector<std::string>{dir / "missing/pipe", dir / "command"};
       },
       254},
      {"command file missing",
       [](const TempDir& dir) -> std::vector<std::string> {
         return {dir / "out", dir / "missing"};
       },
       253},
      {"command file is a directory",
       [](const TempDir& dir) {
         return std::vector<std::string>{dir / "out", dir.path().string()};
       },
       252},
      {"pipe is a full device",
       [](const TempDir& dir) -> std::vector<std::string> {
         return {"/dev/full", dir / "command"};
       },
       251},
  };
  for (const auto& [name, args, code] : cases) {
    for (const bool ignored : {false, true}) {
      SCOPED_TRACE(name + (ignored ? ", SIGPIPE ignored" : ""));
      const TempDir dir;
      write_file(dir / "command", "reload\n");
      const Result result = run({.args = args(dir),
                                 .ignored = ignored ? std::vector{SIGPIPE} : std::vector<int>{},
                                 .stderr_unread = true,
                                 .cwd = dir.path()});
      expect_exit(result, code);
      // Only a failed write comes after the echo.
      EXPECT_EQ(result.out, code == 251 ? echo_of("reload\n") : "");
    }
  }
}

}  // namespace
