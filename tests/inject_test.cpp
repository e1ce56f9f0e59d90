// SPDX-License-Identifier: MIT
// Every system call the client makes, failed once under strace at each of
// its first few occurrences with errors the kernel really gives for it. A
// failure may end the delivery, but only with the right status and message,
// and never with a wrong command in the pipe reported as success.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "expected.hpp"
#include "harness.hpp"

namespace {

using namespace harness;

// What the kernel may answer to each call the client makes, under every
// name the call goes by on the machines Linux runs on: a 32-bit system
// takes 64-bit offsets, sizes and times by calls of its own (mmap2,
// _llseek, fcntl64, statx, futex_time64), and the newer 64-bit ones (arm64,
// RISC-V) have no open or stat of the old kind. A call that is not listed
// fails the sweep, so that a new call gets its errors chosen.
// EINTR is injected too, and the sweep accepts the failure it may be
// reported as. Whether read, pread and write go on after one cannot be
// told from outside: the client installs no signal handler, so the kernel
// never returns EINTR from them, but restarts them (after a stop, say).
struct CallErrors {
  std::vector<std::string> names;
  std::vector<std::string> errors;
};
const std::vector<CallErrors> kCallErrors{
    {{"openat", "open"}, {"EINTR", "ENOENT", "EACCES", "EMFILE"}},
    {{"newfstatat", "fstatat64", "statx", "fstat", "fstat64", "stat", "stat64", "lstat", "lstat64"},
     {"EIO", "EOVERFLOW"}},
    {{"pipe2", "pipe"}, {"EMFILE", "ENFILE"}},
    {{"ftruncate", "ftruncate64"}, {"EINTR", "EIO", "EPERM"}},
    {{"mmap", "mmap2"}, {"ENOMEM", "EAGAIN"}},
    {{"mremap"}, {"ENOMEM", "EAGAIN"}},
    {{"munmap"}, {"EINVAL", "ENOMEM"}},
    {{"madvise"}, {"EINVAL", "EAGAIN"}},
    {{"mprotect"}, {"ENOMEM", "EACCES"}},
    {{"read"}, {"EINTR", "EIO"}},
    {{"pread64"}, {"EINTR", "EIO"}},
    {{"lseek", "_llseek", "llseek"}, {"EINVAL", "EOVERFLOW"}},
    {{"write"}, {"EINTR", "EIO", "ENOSPC"}},
    {{"writev"}, {"EINTR", "EIO", "ENOSPC"}},
    {{"vmsplice"}, {"EINTR", "ENOMEM", "EINVAL"}},
    {{"fcntl", "fcntl64"}, {"EINVAL", "EBUSY", "EPERM"}},
    {{"close"}, {"EINTR", "EIO"}},
    {{"clone3"}, {"EAGAIN", "ENOMEM"}},
    {{"clone"}, {"EAGAIN", "ENOMEM"}},
    {{"futex", "futex_time64"}, {"EINTR", "EAGAIN"}},
    {{"clock_gettime", "clock_gettime64"}, {"EINVAL"}},
    {{"rseq"}, {"EINVAL"}},
    {{"set_robust_list"}, {"EINVAL"}},
    {{"rt_sigaction"}, {"EINVAL"}},
    {{"rt_sigprocmask"}, {"EINVAL"}},
    {{"rt_sigpending"}, {"EFAULT"}},
    {{"rt_sigtimedwait", "rt_sigtimedwait_time64"}, {"EINTR", "EAGAIN"}},
    // The C library's heap asks for a random key when it starts, and goes
    // on without one.
    {{"getrandom"}, {"EAGAIN", "ENOSYS"}},
};
const std::map<std::string, std::vector<std::string>> kErrors = [] {
  std::map<std::string, std::vector<std::string>> by_name;
  for (const auto& [names, errors] : kCallErrors) {
    for (const std::string& name : names) {
      by_name.emplace(name, errors);
    }
  }
  return by_name;
}();
// The names of the calls that the tests below stop or refuse, as this
// machine's C library makes them and strace names them.
#ifdef SYS_mmap2
const std::string kMmap = "mmap2";
#else
const std::string kMmap = "mmap";
#endif
#ifdef SYS_fcntl64
const std::string kFcntl = "fcntl64";
#else
const std::string kFcntl = "fcntl";
#endif
// Calls left alone: exit and exit_group end a thread or the process, with
// nothing after them to observe; brk never fails with an error number (it
// answers the old break), so a failure strace could inject is not one the
// kernel gives.
const std::set<std::string> kLeftAlone{"exit", "exit_group", "brk"};
// Fast paths whose refusal the plain way makes up for: their failure must
// never be the run's.
const std::set<std::string> kMadeUpFor{"vmsplice", "madvise", "clone3", "clone"};
constexpr int kOccurrences = 3;

struct Scenario {
  std::string name;
  std::size_t size;
  bool into_fifo;              // else into a regular file
  bool from_fifo;              // a command of unknown size
  bool long_lines = false;     // else random bytes, whose lines are short
  std::size_t older_size = 0;  // bytes of an older file in the pipe's place
  // From a pipe on standard input, named /dev/stdin, which the client must
  // tell from a FIFO with a name before it reads it into a regular file.
  bool from_pipe = false;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

// Whether a traced call is one of the client's own that names path: the
// execve that starts the client names both its paths too.
bool names_path(const TracedCall& call, const std::string& path) {
  return call.name != "execve" && call.line.find('"' + path + '"') != std::string::npos;
}

// Skips a test that traces the client, where tracing would not show it.
#define SKIP_UNLESS_TRACEABLE()                                                             \
  do {                                                                                      \
    if (client_build().sanitized) {                                                         \
      GTEST_SKIP() << "the sanitizers' own start-up and allocations would take the "        \
                      "injected failures";                                                  \
    }                                                                                       \
    if (const auto emulator = program_running_the_client()) {                               \
      GTEST_SKIP() << "the client runs as " << *emulator                                    \
                   << ", an emulator, whose own calls strace would trace and fail instead"; \
    }                                                                                       \
    if (const auto why = strace_unusable()) {                                               \
      GTEST_SKIP() << *why;                                                                 \
    }                                                                                       \
  } while (false)

// A command of this size whose lines are longer than PIPE_BUF, so that it
// is spliced: a short first line, then long lines, the first of which
// starts inside a page, so that its first splice takes only part of it.
std::string with_long_lines(std::size_t size, unsigned seed) {
  std::string text = all_bytes(size, seed);
  std::replace(text.begin(), text.end(), '\n', ' ');
  for (const std::size_t at : {std::size_t{99}, size / 2, size - 200, size - 100}) {
    text[at] = '\n';
  }
  return text;
}

// The client's own first call of this name after it opened the file at
// path, found in a trace of a run with these options (a reader on the FIFO
// that the first argument names) that nothing disturbs. The loader of a
// dynamically linked client makes calls of the same names before it.
std::optional<Occurrence> own_call(Options options, const std::string& call,
                                   const std::string& path) {
  const TempDir scratch;
  // Into a FIFO, which no file-size limit of the client's (strace's too)
  // cuts short.
  make_fifo(scratch / "fifo");
  FifoReader trace(scratch / "fifo");
  FifoReader reader(options.args.at(0));
  options.wrapper = {"strace", "-f", "-qq", "-y", "-o", scratch / "fifo"};
  const Result result = run(options);
  reader.finish();
  EXPECT_FALSE(result.timed_out || result.signal != 0) << "the traced run did not end by itself";
  write_file(scratch / "calls", trace.finish().bytes);
  return first_after(traced_calls(scratch / "calls"), "openat", '"' + path + '"', call);
}

// Starts the client under strace with these options, to be stopped by
// SIGSTOP at the call of this name that strace counts as when, its trace
// going into the FIFO trace_path, which trace reads. The process stopped,
// once it is; -1 if it ended first.
pid_t start_stopped(std::optional<Client>& client, Options options, const std::string& call,
                    int when, const std::string& trace_path, FifoReader& trace) {
  options.wrapper = {"strace", "-qq",
                     "-o",     trace_path,
                     "-e",     "trace=" + call,
                     "-e",     "inject=" + call + ":signal=SIGSTOP:when=" + std::to_string(when)};
  client.emplace(options);
  return trace.wait_for("--- stopped by SIGSTOP ---") ? client->wrapped() : -1;
}

struct Attempt {
  Result result;
  std::string delivered;  // what reached the reader or the file
};

class Injection : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    SKIP_UNLESS_TRACEABLE();
    const auto seed = static_cast<unsigned>(GetParam().size);
    text_ = GetParam().long_lines ? with_long_lines(GetParam().size, seed)
                                  : all_bytes(GetParam().size, seed);
    older_ = all_bytes(GetParam().older_size, seed + 1);
    // Made once: check compares with it after each of some seventy runs.
    echo_ = echo_of(text_);
    write_file(dir_ / "command", text_);
    make_fifo(dir_ / "source");
  }

  [[nodiscard]] std::string command() const {
    return GetParam().from_pipe   ? "/dev/stdin"
           : GetParam().from_fifo ? dir_ / "source"
                                  : dir_ / "command";
  }

  // One run in a fresh pipe, with strace's arguments before the client.
  Attempt attempt(std::vector<std::string> strace) {
    const std::string pipe = dir_ / ("pipe" + std::to_string(++runs_));
    std::optional<FifoReader> reader;
    if (GetParam().into_fifo) {
      make_fifo(pipe);
      reader.emplace(pipe, Pace{.expect = text_.size()});
    } else if (!older_.empty()) {
      write_file(pipe, older_);
    }
    std::optional<FifoWriter> source;
    if (GetParam().from_fifo) {
      source.emplace(command(), text_);
    }
    // The whole command waits in the pipe, which holds 64 KiB.
    std::array<int, 2> source_pipe{-1, -1};
    if (GetParam().from_pipe) {
      EXPECT_EQ(pipe2(source_pipe.data(), O_CLOEXEC), 0);
      EXPECT_EQ(write(source_pipe[1], text_.data(), text_.size()),
                static_cast<ssize_t>(text_.size()));
      close(source_pipe[1]);
    }
    strace.insert(strace.begin(), "strace");
    Attempt attempt{
        .result = run({.args = {pipe, command()}, .stdin_fd = source_pipe[0], .wrapper = strace})};
    if (source_pipe[0] >= 0) {
      close(source_pipe[0]);
    }
    if (reader) {
      attempt.delivered = reader->finish().bytes;
    } else if (fs::exists(pipe)) {
      attempt.delivered = read_file(pipe);
    }
    last_pipe_ = pipe;
    return attempt;
  }

  // Each call and the occurrence to fail, counted as strace counts them:
  // per thread, from the thread's start. Only calls the client's own code
  // makes are taken, from its first look at either path on, and the pipe's
  // close wherever it comes. The trace names each descriptor's file (-y). A
  // failure injected at one occurrence meets that occurrence in every
  // thread: one that another thread reaches before the pipe is opened (the
  // dynamic loader's reads of a dynamically linked client, say) is not the
  // client's own, and is left out.
  std::set<std::pair<std::string, int>> calls_to_fail(const std::string& trace) {
    std::map<std::string, std::map<std::string, int>> seen;  // thread -> call -> count
    std::set<std::pair<std::string, int>> chosen;
    std::map<std::string, std::map<std::string, int>> chosen_per_thread;
    std::set<std::pair<std::string, int>> before_start;
    bool started = false;
    for (const TracedCall& traced : traced_calls(trace)) {
      const std::string& call = traced.name;
      const int count = ++seen[traced.thread][call];
      started = started || names_path(traced, last_pipe_) || names_path(traced, command());
      if (!started) {
        before_start.emplace(call, count);
      }
      if (started && !kLeftAlone.contains(call) &&
          ++chosen_per_thread[traced.thread][call] <= kOccurrences) {
        chosen.emplace(call, count);
      }
      if (call == "close" && traced.line.find('<' + last_pipe_ + '>') != std::string::npos) {
        pipe_close_ = count;
        chosen.emplace(call, count);
      }
    }
    std::erase_if(chosen, [&](const auto& chosen_call) {
      return chosen_call.first != "close" && before_start.contains(chosen_call);
    });
    return chosen;
  }

  void check(const Attempt& attempt, const std::string& call, int occurrence) const {
    const Result& result = attempt.result;
    ASSERT_FALSE(result.timed_out) << "did not end in time";
    ASSERT_EQ(result.signal, 0) << "killed by signal " << result.signal;
    // Closing the pipe is the last word on the writes: a file system may
    // report there a write that it could not make.
    if (call == "close" && occurrence == pipe_close_) {
      EXPECT_EQ(result.exit_code, 251);
    }
    if (kMadeUpFor.contains(call)) {
      EXPECT_EQ(result.exit_code, 0) << "a refused fast path ended the run";
    }
    const std::string& pipe = last_pipe_;
    const std::map<int, std::string> messages{{251, cannot_write_pipe(pipe)},
                                              {252, cannot_read_command(command())},
                                              {253, cannot_open_command(command())},
                                              {254, cannot_open_pipe(pipe)}};
    if (result.exit_code == 0) {
      EXPECT_TRUE(same_bytes(attempt.delivered, text_));
      EXPECT_EQ(result.err, "");
      EXPECT_TRUE(echo_.starts_with(result.out)) << "standard output is not a prefix of the echo";
      return;
    }
    ASSERT_TRUE(messages.contains(result.exit_code)) << "status " << result.exit_code;
    // Only one call fails in a run, and a successful run writes nothing to
    // standard error, so the message's own write is never the failed one.
    EXPECT_EQ(result.err, messages.at(result.exit_code));
    switch (result.exit_code) {
      case 251:
        // Whatever went in before the write failed, and nothing else.
        EXPECT_TRUE(text_.starts_with(attempt.delivered))
            << "what arrived, " << attempt.delivered.size()
            << " bytes, is not a prefix of the command";
        break;
      default:
        // The run ended before the echo: nothing on standard output and
        // nothing written, and a file in the pipe's place is emptied only
        // once the command has been read, just before the echo: it is left
        // as it was.
        EXPECT_TRUE(same_bytes(result.out, "")) << "echoed, yet status " << result.exit_code;
        EXPECT_TRUE(same_bytes(attempt.delivered, older_));
    }
  }

  TempDir dir_;
  std::string text_;
  std::string older_;
  std::string echo_;
  std::string last_pipe_;
  int pipe_close_ = 0;  // the occurrence of close that closes the pipe
  int runs_ = 0;
};

TEST_P(Injection, EveryFailedCallEndsInItsStatusAndMessage) {
  const std::string trace = dir_ / "trace";
  const Attempt traced = attempt({"-f", "-qq", "-y", "-o", trace});
  ASSERT_EQ(traced.result.exit_code, 0) << traced.result.err;
  ASSERT_TRUE(same_bytes(traced.delivered, text_));
  const auto calls = calls_to_fail(trace);
  ASSERT_FALSE(calls.empty()) << "no call of the client's own found in " << trace;
  ASSERT_GT(pipe_close_, 0) << "the pipe's close not found in " << trace;
  std::map<std::string, int> failed;
  for (const auto& [call, occurrence] : calls) {
    const auto errors = kErrors.find(call);
    if (errors == kErrors.end()) {
      ADD_FAILURE() << "the client now calls " << call << ": list the errors it may give";
      continue;
    }
    for (const std::string& error : errors->second) {
      const std::string inject =
          "inject=" + call + ":error=" + error + ":when=" + std::to_string(occurrence);
      SCOPED_TRACE(call + " failing with " + error + " at occurrence " +
                   std::to_string(occurrence));
      check(attempt({"-f", "-qq", "-o", "/dev/null", "-e", inject}), call, occurrence);
      ++failed[call];
    }
  }
  std::cout << "failed once each:";
  for (const auto& [call, runs] : failed) {
    std::cout << ' ' << call << " (" << runs << " runs)";
  }
  std::cout << '\n';
}

TEST(Refusals, EveryFastPathRefusedStillDelivers) {
  SKIP_UNLESS_TRACEABLE();
  // Each refused every time it is asked, or from some occurrence on; the
  // plain way must take over, from the first byte not yet sent. Splices are
  // tried only for lines longer than PIPE_BUF, and the second splice of a
  // line comes after the first took part of it.
  // Occurrences count from the client's own first call of that name after
  // it opened the pipe: a dynamic loader's would come first.
  struct Case {
    std::string call;  // or several, split by '|': the first the client makes
    std::string error;
    int nth;         // of the client's own calls
    bool and_after;  // and every one after it
    std::size_t size;
    bool long_lines;
    bool linux_only;  // a fast path that the plain POSIX build does not take
  };
  const std::size_t kSpliced = (std::size_t{3} << 20) + 12;
  const std::vector<Case> cases{
      {"vmsplice", "EINVAL", 1, true, kSpliced, true, true},
      {"vmsplice", "ENOMEM", 2, true, kSpliced, true, true},
      {"vmsplice", "EINVAL", 2, false, kSpliced, true, true},
      {kFcntl, "EPERM", 1, true, (std::size_t{2} << 20) + 3, false, true},
      {"madvise", "EINVAL", 1, true, (std::size_t{9} << 20) + 5, false, true},
      // The reading thread: made by clone3 where the C library makes
      // threads with it, by clone where it does not (Debian 12's on
      // ppc64el and s390x). Whichever the client makes is refused.
      {"clone3|clone", "EAGAIN", 1, true, (std::size_t{9} << 20) + 5, false, false},
  };
  for (const auto& [names, error, nth, and_after, size, long_lines, linux_only] : cases) {
    if (client_build().portable && linux_only) {
      continue;
    }
    SCOPED_TRACE(names + " refused with " + error + " at the client's own call " +
                 std::to_string(nth) + (and_after ? " and after" : " only"));
    const std::string text = long_lines ? with_long_lines(size, 13) : all_bytes(size, 13);
    const TempDir dir;
    write_file(dir / "command", text);
    make_fifo(dir / "fifo");
    const Options options{.args = {dir / "fifo", dir / "command"}};
    std::string call;
    std::optional<Occurrence> own;
    for (std::istringstream alternatives(names); !own && std::getline(alternatives, call, '|');) {
      own = own_call(options, call, dir / "fifo");
    }
    ASSERT_TRUE(own) << "the client made no " << names << " of its own";
    const std::string refusal = call + ":error=" + error +
                                ":when=" + std::to_string(own->when + nth - 1) +
                                (and_after ? "+" : "");
    FifoReader reader(dir / "fifo");
    Options refused = options;
    refused.wrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=" + refusal};
    const Result result = run(refused);
    expect_exit(result, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(result.out, echo_of(text)));
    EXPECT_TRUE(same_bytes(reader.get().bytes, text));
  }
}

TEST(ChangingCommand, TheFileAsReadIsSent) {
  SKIP_UNLESS_TRACEABLE();
  // The client is stopped once it has measured the file and taken memory
  // for it (its first mmap after opening it: a dynamic loader maps memory
  // before), the file changes, and the client goes on.
  struct Case {
    std::string name;
    std::size_t size;
    std::function<std::string(const std::string&)> change;
  };
  const auto grow = [](const std::string& text) { return text + all_bytes(5000, 14); };
  const auto cut_to = [](std::size_t size) {
    return [size](const std::string& text) { return text.substr(0, size); };
  };
  const std::vector<Case> cases{
      {"grows, read at once", (std::size_t{1} << 20) + 3, grow},
      {"shrinks, read at once", (std::size_t{1} << 20) + 3, cut_to(4097)},
      {"grows, read in two halves", (std::size_t{9} << 20) + 5, grow},
      {"shrinks into the second half", (std::size_t{9} << 20) + 5,
       cut_to((std::size_t{6} << 20) + 3)},
      {"shrinks into the first half", (std::size_t{9} << 20) + 5,
       cut_to((std::size_t{1} << 20) + 3)},
  };
  for (const auto& [name, size, change] : cases) {
    SCOPED_TRACE(name);
    const std::string before = all_bytes(size, 15);
    const std::string after = change(before);
    const TempDir dir;
    write_file(dir / "command", before);
    make_fifo(dir / "fifo");
    make_fifo(dir / "trace");
    Options options{.args = {dir / "fifo", dir / "command"}, .stdout_path = "/dev/null"};
    const auto mmap = own_call(options, kMmap, dir / "command");
    ASSERT_TRUE(mmap) << "the client took no memory after opening the command file";
    // Memory of its own for the whole file as measured, and the byte more
    // that meets end-of-file: anonymous, or in the plain POSIX build, where
    // none is declared, a private mapping of /dev/zero.
    const std::string kAnonymous = kMmap + "(NULL, ";
    const std::size_t length = mmap->line.find(kAnonymous);
    ASSERT_NE(length, std::string::npos) << mmap->line;
    ASSERT_TRUE(std::regex_search(
        mmap->line, std::regex(R"(MAP_PRIVATE(\|MAP_ANONYMOUS, -1|, [0-9]+</dev/zero>), 0\))")))
        << mmap->line;
    ASSERT_GT(std::stoull(mmap->line.substr(length + kAnonymous.size())), size) << mmap->line;
    FifoReader reader(dir / "fifo");
    FifoReader trace(dir / "trace");
    std::optional<Client> client;
    const pid_t traced = start_stopped(client, options, kMmap, mmap->when, dir / "trace", trace);
    ASSERT_GT(traced, 0) << "never stopped at its mmap";
    // The same file, changed in place: the client holds it open.
    if (after.size() < before.size()) {
      fs::resize_file(dir / "command", after.size());
    } else {
      std::ofstream(dir / "command", std::ios::binary | std::ios::app) << after.substr(size);
    }
    ASSERT_EQ(kill(traced, SIGCONT), 0);
    expect_exit(client->wait(), 0);
    EXPECT_TRUE(same_bytes(reader.get().bytes, after));
  }
}

TEST(HeldSignals, OnlyTheSignalTheFailedWriteRaisedIsTakenOff) {
  SKIP_UNLESS_TRACEABLE();
  // The echo's failed write raises a signal, which the client takes off
  // again; the other one held back, sent by another process meanwhile, must
  // still end it. The kernel hands a thread its own signals first, the
  // lowest first, so the other one goes to the client's thread, while the
  // client is stopped just after that write with the raised one pending.
  struct Case {
    std::string name;
    Options options;
    int sent;
  };
  const std::vector<Case> cases{
      {"the echo past the file-size limit raised SIGXFSZ",
       {.stdout_path = "echo", .stdout_offset = 4096, .limits = {{RLIMIT_FSIZE, 1024}}},
       SIGPIPE},
      {"the echo into a pipe nobody reads raised SIGPIPE", {.stdout_unread = true}, SIGXFSZ},
  };
  for (const auto& [name, case_options, sent] : cases) {
    SCOPED_TRACE(name);
    const TempDir dir;
    write_file(dir / "command", "reload\n");
    write_file(dir / "echo", "");
    make_fifo(dir / "fifo");
    make_fifo(dir / "trace");
    Options options = case_options;
    options.args = {dir / "fifo", dir / "command"};
    if (!options.stdout_path.empty()) {
      options.stdout_path = dir / options.stdout_path;
    }
    // SIGXFSZ would leave a core dump.
    options.limits.emplace_back(RLIMIT_CORE, 0);
    // The echo's writev, the client's first after it opened the command file.
    const auto echo = own_call(options, "writev", dir / "command");
    ASSERT_TRUE(echo) << "the client wrote nothing after opening the command file";
    ASSERT_NE(echo->line.find("\"Client writing: \""), std::string::npos) << echo->line;
    FifoReader reader(dir / "fifo");
    FifoReader trace(dir / "trace");
    std::optional<Client> client;
    const pid_t traced = start_stopped(client, options, "writev", echo->when, dir / "trace", trace);
    ASSERT_GT(traced, 0) << "never stopped at its echo";
    ASSERT_EQ(syscall(SYS_tgkill, traced, traced, sent), 0);
    ASSERT_EQ(kill(traced, SIGCONT), 0);
    const Result result = client->wait();
    EXPECT_EQ(result.signal, sent) << "status " << result.exit_code;
    reader.finish();
  }
}

// The client's calls in a trace of a run with these options that nothing
// disturbs, strace's -f lines, each naming the thread that made it.
std::vector<TracedCall> traced_run(Options options, const std::vector<std::string>& strace) {
  const TempDir scratch;
  // Into a FIFO, which no file-size limit of the client's (strace's too)
  // cuts short.
  make_fifo(scratch / "fifo");
  FifoReader trace(scratch / "fifo");
  options.wrapper = {"strace", "-f", "-qq", "-o", scratch / "fifo"};
  options.wrapper.insert(options.wrapper.end(), strace.begin(), strace.end());
  const Result result = run(options);
  EXPECT_FALSE(result.timed_out || result.signal != 0) << "the traced run did not end by itself";
  write_file(scratch / "calls", trace.finish().bytes);
  return traced_calls(scratch / "calls");
}

// How many calls of its name a thread had made up to and including this
// one, as strace's when= counts them.
int occurrence(const std::vector<TracedCall>& calls, std::size_t at) {
  return static_cast<int>(std::count_if(
      calls.begin(), calls.begin() + static_cast<long>(at) + 1, [&](const TracedCall& call) {
        return call.thread == calls[at].thread && call.name == calls[at].name;
      }));
}

TEST(Races, CommandFileReplacedByAFifoOnceCheckedTakesNothingFromIt) {
  SKIP_UNLESS_TRACEABLE();
  // client out cmd, the paths the right way round, is stopped between its
  // look at where cmd leads and its opening of cmd, and cmd is replaced
  // meanwhile by a server's FIFO, into which another client has sent its
  // command. What the client opens is not what it looked at: it refuses it
  // unread, and the server gets the other's command. A client that read the
  // FIFO would take it, and wait there for more.
  const TempDir dir;
  write_file(dir / "cmd", "restart\n");
  write_file(dir / "other", "status\n");
  // There before each run, so that both make the same calls.
  write_file(dir / "out", "old\n");
  Options options{.args = {dir / "out", dir / "cmd"}};
  // Where to stop: just after the last call that names cmd before the
  // client opens it.
  const std::vector<TracedCall> calls = traced_run(options, {});
  const auto names_cmd = [&](const TracedCall& call) { return names_path(call, dir / "cmd"); };
  const auto command = std::find_if(calls.begin(), calls.end(), [&](const TracedCall& call) {
    return call.name == "openat" && names_cmd(call);
  });
  ASSERT_NE(command, calls.end()) << "the client never opened cmd";
  const auto look = std::find_if(std::make_reverse_iterator(command), calls.rend(), names_cmd);
  ASSERT_NE(look, calls.rend()) << "the client opened cmd without a look at it first";
  const auto stop = static_cast<std::size_t>(std::prev(look.base()) - calls.begin());
  const std::string call = calls[stop].name;
  write_file(dir / "out", "old\n");
  make_fifo(dir / "trace");
  FifoReader trace(dir / "trace");
  std::optional<Client> client;
  const pid_t traced =
      start_stopped(client, options, call, occurrence(calls, stop), dir / "trace", trace);
  ASSERT_GT(traced, 0) << "never stopped at its " << call << " of cmd";
  fs::remove(dir / "cmd");
  make_fifo(dir / "cmd");
  // A server that never meets end-of-file, as many are.
  const int server = open((dir / "cmd").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(server, 0);
  expect_exit(run({.args = {dir / "cmd", dir / "other"}}), 0);
  ASSERT_EQ(kill(traced, SIGCONT), 0);
  const Result result = client->wait(scaled(10s));
  EXPECT_EQ(taken_by_server(server), "status\n")
      << "the server did not get the other client's command";
  expect_exit(result, 253);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, cannot_open_command(dir / "cmd"));
  EXPECT_EQ(read_file(dir / "out"), "old\n");
}

TEST(Refusals, SwapThatCannotBeToldIsRefused) {
  SKIP_UNLESS_TRACEABLE();
  // client cmd fifo, the paths swapped, while a call that the client needs
  // to tell a FIFO with a name from a pipe without one fails, as a failing
  // disk or a process out of descriptors would fail it: the look at where
  // the FIFO's path leads, the pipe made to learn where pipes live, the
  // look at that pipe. Where the client cannot tell, it must still refuse,
  // before it opens either path: nothing taken from the FIFO, cmd whole,
  // and neither of them even opened. And where the pipe's path cannot be
  // looked at either, it is refused as what cannot be opened.
  struct Failure {
    std::string name;
    std::function<bool(const TracedCall&)> call;  // the first such call fails
    std::string error;
    bool and_after;  // and every call of its name after it
    int status;
  };
  const std::vector<std::string> namings{"fifo", "link"};
  for (const std::string& naming : namings) {
    const TempDir dir;
    make_fifo(dir / "fifo");
    fs::create_symlink(dir / "fifo", dir / "link");
    write_file(dir / "other", "status\n");
    const std::string command = dir / naming;
    const auto write_cmd = [&] { write_file(dir / "cmd", "restart\n"); };
    write_cmd();
    const Options options{.args = {dir / "cmd", command}};
    const auto names_command = [command](const TracedCall& call) {
      return names_path(call, command);
    };
    const auto is_pipe = [](const TracedCall& call) {
      return call.name == "pipe" || call.name == "pipe2";
    };
    const std::vector<Failure> failures{
        {"the look at the command path", names_command, "EIO", false, 253},
        {"the pipe made to learn where pipes live", is_pipe, "EMFILE", false, 253},
        // strace -y names the pipe beside the descriptors that pipe2
        // returns too: the look is the first other call on one of them.
        {"the look at that pipe",
         [is_pipe](const TracedCall& call) {
           return call.line.find("<pipe:[") != std::string::npos && !is_pipe(call) &&
                  call.name != "close";
         },
         "EIO", false, 253},
        {"every look from the command path's on", names_command, "EIO", true, 254},
    };
    const std::vector<TracedCall> calls = traced_run(options, {"-y"});
    for (const Failure& failure : failures) {
      SCOPED_TRACE(naming + ": " + failure.name + " failing with " + failure.error +
                   (failure.and_after ? ", and every call of its name after it" : ""));
      const auto first = std::find_if(calls.begin(), calls.end(), failure.call);
      ASSERT_NE(first, calls.end()) << "the client made no such call";
      const auto at = static_cast<std::size_t>(first - calls.begin());
      write_cmd();
      const int server = open((dir / "fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(server, 0);
      FolderWatch watch(dir.path());
      watch.also_by_any_path("fifo");
      Client swapped({.args = options.args,
                      .wrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                  "inject=" + first->name + ":error=" + failure.error +
                                      ":when=" + std::to_string(occurrence(calls, at)) +
                                      (failure.and_after ? "+" : "")}});
      swapped.wait_until_asleep_in({"wait_for_partner", "pipe_read", "anon_pipe_read"});
      // Asked before the other client opens the FIFO.
      EXPECT_EQ(watch.seen("fifo"), std::vector<std::string>{}) << "what a watcher of the FIFO saw";
      expect_exit(run({.args = {dir / "fifo", dir / "other"}}), 0);
      const Result result = swapped.wait(scaled(5s));
      EXPECT_EQ(taken_by_server(server), "status\n")
          << "the server did not get the other client's command";
      expect_exit(result, failure.status);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, failure.status == 253 ? cannot_open_command(command)
                                                  : cannot_open_pipe(dir / "cmd"));
      EXPECT_EQ(watch.seen("cmd"), std::vector<std::string>{}) << "what a watcher of cmd saw";
      EXPECT_EQ(read_file(dir / "cmd"), "restart\n");
    }
  }
}

TEST(SplitRead, EitherHalfFailingSendsNothing) {
  const PreadFilterCheck& filter = failing_preads_check();
  ASSERT_FALSE(filter.broken) << filter.why;
  if (!filter.works) {
    GTEST_SKIP() << "cannot fail the client's preads: " << filter.why;
  }
  // Read in two halves, the second from 4 MiB (on a huge-page boundary)
  // or from the middle, 4.5 MiB; a disk error in either is the whole
  // command's.
  constexpr off_t kMiB = off_t{1} << 20;
  const std::string text = all_bytes((std::size_t{9} << 20) + 5, 16);
  for (const auto& [name, range] : std::vector<std::pair<std::string, std::pair<off_t, off_t>>>{
           {"first half", {0, 1}}, {"second half", {4 * kMiB, 5 * kMiB}}}) {
    SCOPED_TRACE(name);
    // A runner is filtered too, and must still start the client: the
    // probe, started as the client is, says whether it does.
    if (!client_runner().empty() && run({.failing_preads = range, .probe = true}).exit_code != 0) {
      GTEST_SKIP() << "the filter also fails the reads of " << client_runner()
                   << ", which then cannot start a program";
    }
    const TempDir dir;
    write_file(dir / "command", text);
    make_fifo(dir / "fifo");
    FifoReader reader(dir / "fifo");
    const Result result = run({.args = {dir / "fifo", dir / "command"}, .failing_preads = range});
    expect_exit(result, 252);
    EXPECT_TRUE(same_bytes(result.out, ""));
    EXPECT_EQ(result.err, cannot_read_command(dir / "command"));
    EXPECT_TRUE(same_bytes(reader.get().bytes, ""));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, Injection,
    ::testing::Values(Scenario{"TinyIntoAFifo", 7, true, false},
                      Scenario{"LargerThanThePipe", (std::size_t{2} << 20) + 3, true, false},
                      Scenario{"ReadInTwoHalves", (std::size_t{9} << 20) + 5, true, false},
                      Scenario{"IntoARegularFile", (std::size_t{100} << 10) + 1, false, false},
                      Scenario{"FromAFifoOfUnknownSize", (std::size_t{300} << 10) + 1, true, true},
                      Scenario{"LongLinesSpliced", (std::size_t{3} << 20) + 12, true, false, true},
                      Scenario{"OverALongerRegularFile", (std::size_t{100} << 10) + 1, false, false,
                               false, std::size_t{300} << 10},
                      Scenario{"FromAPipeIntoARegularFile", (std::size_t{30} << 10) + 1, false,
                               false, false, 0, true}),
    [](const auto& scenario) { return scenario.param.name; });

}  // namespace
