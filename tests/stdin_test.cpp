// SPDX-License-Identifier: MIT
// A command from a pipe rather than a file: standard input (/dev/stdin) or
// a shell's process substitution (/dev/fd/N). The client reads it to
// end-of-file like any command file, whatever pace the writer keeps.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "expected.hpp"
#include "harness.hpp"

namespace {

using namespace harness;

// A folder holding `client`, run as the tests run it, for shell commands
// that find it on the PATH as a user's shell would.
class ClientOnPath {
 public:
  ClientOnPath() {
    const std::string runner = client_runner().empty() ? "" : client_runner() + " ";
    write_file(dir_ / "client", "#!/bin/sh\nexec " + runner + "'" + client_path() + "' \"$@\"\n");
    fs::permissions(dir_ / "client", fs::perms::owner_all);
  }
  [[nodiscard]] std::string path_entry() const {
    const char* path = std::getenv("PATH");
    return "PATH=" + dir_.path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  }

 private:
  TempDir dir_;
};

// Runs shell commands in dir, with the variables fifo and cmd set, as a user
// would type them. The harness puts the client's own path after them, as
// $1; they ignore it.
Result shell(const std::string& lines, const TempDir& dir, const ClientOnPath& client) {
  return run(
      {.args = {},
       .environment = {client.path_entry(), "fifo=" + (dir / "fifo"), "cmd=" + (dir / "cmd")},
       .wrapper = {"bash", "-c", lines, "bash"},
       .cwd = dir.path()});
}

// The text of a file of the sources, with groff's escapes for a backslash
// and a minus sign undone.
std::string source_text(const std::string& name) {
  std::string text = read_file(std::string(SOURCE_DIR) + "/" + name);
  for (const auto& [escaped, plain] : {std::pair{"\\e", "\\"}, {"\\-", "-"}}) {
    for (std::size_t at = 0; (at = text.find(escaped, at)) != std::string::npos; at += 1) {
      text.replace(at, 2, plain);
    }
  }
  return text;
}

// The recipes of README.md and the manual page that send a command from
// standard input or a string, or one at a time, as they stand there.
TEST(StandardInput, RecipesRunAsWritten) {
  const ClientOnPath client;
  const std::string readme = source_text("README.md");
  const std::string manual = source_text("doc/client.1");
  struct Recipe {
    std::string lines;
    std::string out;  // on standard output
    bool in_manual;
  };
  const std::string echo = echo_of("VOLUME 50\n");
  const std::vector<Recipe> recipes{
      {R"(printf 'VOLUME 50\n' | client "$fifo" /dev/stdin)", echo, true},
      {R"(client "$fifo" <(printf 'VOLUME 50\n'))", echo, true},
      {R"([ -p "$fifo" ] && flock -w 10 "$fifo.lock" timeout 5 client "$fifo" cmd.txt >/dev/null)",
       "", true},
  };
  for (const auto& [lines, out, in_manual] : recipes) {
    SCOPED_TRACE(lines);
    EXPECT_NE(readme.find(lines), std::string::npos) << "not in README.md";
    if (in_manual) {
      EXPECT_NE(manual.find(lines), std::string::npos) << "not in doc/client.1";
    }
    const TempDir dir;
    make_fifo(dir / "fifo");
    write_file(dir / "cmd.txt", "VOLUME 50\n");
    FifoReader reader(dir / "fifo");
    const Result result = shell(lines, dir, client);
    expect_exit(result, 0);
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, "");
    const auto got = reader.get();
    EXPECT_TRUE(got.eof);
    EXPECT_EQ(got.bytes, "VOLUME 50\n");
  }
}

TEST(StandardInput, QuickStartRunsAsWritten) {
  // README.md's, with its FIFO in a folder of the test's own.
  const std::string readme = source_text("README.md");
  const std::string heading = "## Quick start\n\n```sh\n";
  const std::size_t start = readme.find(heading);
  ASSERT_NE(start, std::string::npos) << "README.md has no quick start";
  std::string lines = readme.substr(start + heading.size());
  lines.erase(lines.find("```"));
  for (std::size_t at = 0; (at = lines.find("/tmp/quick.fifo", at)) != std::string::npos;) {
    lines.replace(at, 15, "quick.fifo");
  }
  const ClientOnPath client;
  const TempDir dir;
  const Result result = shell(lines, dir, client);
  expect_exit(result, 0);
  EXPECT_EQ(result.err, "");
  // The server's line comes before the echo, between it and the status, or
  // last: each is one write, and the status follows the client.
  const std::string echo = echo_of("reload\n");
  const std::string status = "status 0\n";
  const std::vector<std::string> orders{"reload\n" + echo + status, echo + "reload\n" + status,
                                        echo + status + "reload\n"};
  EXPECT_NE(std::find(orders.begin(), orders.end(), result.out), orders.end()) << result.out;
  EXPECT_FALSE(fs::exists(dir / "quick.fifo"));
}

TEST(StandardInput, SlowWriterLargerThanAPipeArrivesWhole) {
  // Written in small pieces with pauses, so that nearly every read the
  // client makes comes back with less than it asked for, long before the
  // end: only end-of-file ends the command.
  const std::string text = all_bytes((std::size_t{1} << 20) + 7, 21);
  const TempDir dir;
  make_fifo(dir / "fifo");
  std::array<int, 2> source{};
  ASSERT_EQ(pipe2(source.data(), O_CLOEXEC), 0);
  std::thread writer([&] {
    // A client that stopped reading early must fail the test, not end it:
    // SIGPIPE held back in this thread leaves the write to fail with EPIPE.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    constexpr std::size_t kPiece = 4093;
    for (std::string_view rest = text; !rest.empty();) {
      const ssize_t n = write(source[1], rest.data(), std::min(rest.size(), kPiece));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    close(source[1]);
  });
  FifoReader reader(dir / "fifo");
  Client running({.args = {dir / "fifo", "/dev/stdin"}, .stdin_fd = source[0]});
  close(source[0]);
  const Result result = running.wait();
  writer.join();
  expect_delivered(result, reader.get(), text);
}

TEST(StandardInput, WriterKilledHalfwaySendsWhatArrivedAndThePipelineSaysSo) {
  // A pipe's end-of-file looks the same whether its writer finished or
  // died: the client sends what arrived and exits 0, and only the writer's
  // own status, which set -o pipefail passes on, tells.
  const ClientOnPath client;
  const std::string text = all_bytes(std::size_t{1} << 20, 22);
  const TempDir dir;
  write_file(dir / "cmd", text);
  make_fifo(dir / "fifo");
  FifoReader reader(dir / "fifo");
  // The shell itself reports the killed writer on its standard error, so
  // the client's goes to a file of its own.
  const Result result = shell(
      R"(set -o pipefail
sh -c 'head -c 5000 "$0"; kill -KILL $$' "$cmd" | client "$fifo" /dev/stdin 2>"$cmd.err"
statuses="$? ${PIPESTATUS[*]}"
echo "$statuses" >"$cmd.statuses")",
      dir, client);
  expect_exit(result, 0);
  EXPECT_EQ(read_file(dir / "cmd.statuses"), "137 137 0\n")
      << "the pipeline's status, then each command's";
  EXPECT_EQ(read_file(dir / "cmd.err"), "");
  EXPECT_TRUE(same_bytes(result.out, echo_of(text.substr(0, 5000))));
  const auto got = reader.get();
  EXPECT_TRUE(got.eof);
  EXPECT_TRUE(same_bytes(got.bytes, text.substr(0, 5000)));
}

}  // namespace
