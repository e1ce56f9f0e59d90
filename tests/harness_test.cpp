// SPDX-License-Identifier: MIT
// What the harness itself promises the machine: no process that a test
// started outlives it, and none of its scratch, however the test ends.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

using namespace harness;

// A process that this one may watch end, though it is not its child.
class Watched {
 public:
  explicit Watched(pid_t pid) : fd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  ~Watched() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  [[nodiscard]] bool watching() const { return fd_ >= 0; }
  // True once the process has ended; false if the deadline passed first.
  [[nodiscard]] bool ended(std::chrono::milliseconds deadline = kEventTimeout) const {
    pollfd ended{fd_, POLLIN, 0};
    return poll(&ended, 1, static_cast<int>(deadline.count())) == 1;
  }

 private:
  int fd_;
};

// Whether the directory at path is gone, or goes within the deadline: as
// inotify tells it, awaited.
bool removed(const std::string& path, std::chrono::milliseconds deadline = kEventTimeout) {
  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0) {
    return false;
  }
  pollfd gone{watch, POLLIN, 0};
  const bool removed = inotify_add_watch(watch, path.c_str(), IN_DELETE_SELF) < 0
                           ? errno == ENOENT
                           : poll(&gone, 1, static_cast<int>(deadline.count())) == 1;
  close(watch);
  return removed;
}

// What a stand-in test writes on its standard output: the process id of its
// client and the path of its scratch directory.
struct StandIn {
  pid_t client = -1;  // -1 if it wrote nothing within the deadline
  std::string scratch;
};

// What a stand-in test writes on its standard output, read within the
// deadline.
StandIn said_by(int output) {
  std::string said;
  std::array<char, 32> chunk{};
  for (pollfd readable{output, POLLIN, 0};
       said.find('\n') == std::string::npos &&
       poll(&readable, 1, static_cast<int>(kEventTimeout.count())) == 1;) {
    const ssize_t n = read(output, chunk.data(), chunk.size());
    if (n <= 0) {
      break;
    }
    said.append(chunk.data(), static_cast<std::size_t>(n));
  }
  const std::size_t space = said.find(' ');
  const std::size_t end = said.find('\n');
  if (space == std::string::npos || end == std::string::npos || end < space) {
    return {};
  }
  return {.client = static_cast<pid_t>(std::stol(said.substr(0, space))),
          .scratch = said.substr(space + 1, end - space - 1)};
}

TEST(Harness, NoClientOrScratchOutlivesItsTest) {
  // A client that waits for a reader nobody brings, under a wrapper whose
  // child it is: the test's own deadline passes, or CTest kills the whole
  // test at its time-out with SIGKILL (a stand-in test here). Either way the
  // client must go, not just the wrapper; and a killed test's scratch must
  // go too, before any other test comes to sweep it (the stand-in's is in a
  // folder of its own, which no other test sweeps).
  struct Wrapper {
    std::string name;
    std::vector<std::string> words;
    bool traces;
  };
  const std::vector<Wrapper> wrappers{
      {"a shell", {"sh", "-c", R"("$@"; exit $?)", "sh"}, false},
      {"strace", {"strace", "-f", "-qq", "-o", "/dev/null"}, true},
  };
  std::string not_run;
  for (const auto& [name, wrapper, traces] : wrappers) {
    if (const auto why = traces ? strace_unusable() : std::nullopt) {
      not_run += (not_run.empty() ? "" : "; ") + name + ": " + *why;
      continue;
    }
    for (const bool test_killed : {false, true}) {
      SCOPED_TRACE(name + (test_killed ? ", the test killed" : ", the test's deadline passed"));
      const TempDir dir;
      make_fifo(dir / "fifo");
      write_file(dir / "command", "reload\n");
      if (!test_killed) {
        Client client({.args = {dir / "fifo", dir / "command"}, .wrapper = wrapper});
        const pid_t wrapped = client.wrapped();
        ASSERT_GT(wrapped, 0) << "the wrapper never started the client";
        const Watched watched(wrapped);
        ASSERT_TRUE(watched.watching());
        ASSERT_TRUE(client.wait_until_waiting_for_reader());
        const Result result = client.wait(0ms);
        EXPECT_TRUE(result.timed_out);
        EXPECT_TRUE(watched.ended()) << "the client outlived its test's deadline";
        continue;
      }
      std::array<int, 2> output{};
      ASSERT_EQ(pipe2(output.data(), O_CLOEXEC), 0);
      fs::create_directory(dir / "temp");
      std::vector<std::string> words = tests_runner();
      words.insert(words.end(),
                   {CLIENT_TEST_STAND_IN, dir / "temp", dir / "fifo", dir / "command"});
      words.insert(words.end(), wrapper.begin(), wrapper.end());
      std::vector<char*> argv;
      for (auto& word : words) {
        argv.push_back(word.data());
      }
      argv.push_back(nullptr);
      const pid_t test = fork_in_group();
      if (test == 0) {
        if (dup2(output[1], 1) == 1) {
          execvp(argv[0], argv.data());
        }
        _exit(127);
      }
      close(output[1]);
      const StandIn stand_in = said_by(output[0]);
      close(output[0]);
      ASSERT_GT(stand_in.client, 0) << "the stand-in test never started its client";
      ASSERT_TRUE(fs::is_directory(stand_in.scratch)) << stand_in.scratch;
      const Watched watched(stand_in.client);
      ASSERT_TRUE(watched.watching());
      kill(test, SIGKILL);
      EXPECT_TRUE(watched.ended()) << "the client outlived its killed test";
      EXPECT_TRUE(removed(stand_in.scratch)) << "the killed test's scratch stayed";
      end_group(test);
    }
  }
  if (!not_run.empty()) {
    GTEST_SKIP() << "not run: " << not_run;
  }
}

}  // namespace
