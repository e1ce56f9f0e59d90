// SPDX-License-Identifier: MIT
// Drives the built client as a user would: real processes, real FIFOs, exact
// bytes on its standard streams. Everything that could block has a deadline.
#pragma once

#include <limits.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace harness {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How many times longer than natively the tests may take, where an
// emulator runs them (built for another machine, or on an emulated one:
// CLIENT_TESTS_EMULATED) or the client (CLIENT_TEST_RUNNER): every time
// limit here is multiplied by it. The factor is set once, in
// tests/CMakeLists.txt, which scales CTest's own time-out of emulated tests
// by it too. Nothing here asserts a speed; a limit only stops a test that
// would never end.
int slowdown();
inline std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
  return limit * slowdown();
}

inline const std::chrono::seconds kRunTimeout = 60s * slowdown();
// For an event that comes at once unless the client is wrong.
inline const std::chrono::milliseconds kEventTimeout = scaled(20s);

constexpr uid_t kNobody = 65534;

// What this process may really do, as the kernel reports it in
// /proc/self/status. geteuid() is no guide: under fakeroot, as a
// distribution may run the tests, a preloaded library answers 0 to it and
// only pretends to change users and owners.
bool has_capabilities(std::initializer_list<int> capabilities);
// The effective user id that the kernel checks, whatever geteuid() says.
uid_t kernel_euid();

// Running the client as another user takes root's power to change ids;
// without it, a test or a case that needs to skips, saying so. The rest
// runs as any user.
inline bool can_run_as_others() { return has_capabilities({CAP_SETUID, CAP_SETGID}); }
constexpr const char* kNeedsRoot =
    "needs root (CAP_SETUID and CAP_SETGID), to run the client "
    "as another user";
// The kernel lets only user 0 write its settings (/proc/sys), whatever
// capabilities another user holds.
inline bool can_change_kernel_settings() { return kernel_euid() == 0; }

// A user that no process runs as, for RLIMIT_NPROC, which counts every
// process and thread of a user on the whole machine: drawn at random from
// ids that no system gives out, since other runs of the tests (another
// build's, another root's) may be running such a user at the same time.
uid_t lone_user();

// A fresh directory in $TMPDIR, open to every user so that unprivileged runs
// can reach it, removed with everything in it at the end. A test that is
// killed (CTest's time-out sends SIGKILL) runs no destructor, so the
// directory is locked (flock) for as long as its test lives, and the
// directories of the same user whose lock is free are removed by the
// process that outlives each test to kill its clients, once the test has
// gone, and by the first TempDir of every test: a live test's, locked,
// never are.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] const fs::path& path() const { return path_; }
  [[nodiscard]] std::string operator/(const std::string& name) const {
    return (path_ / name).string();
  }

 private:
  fs::path path_;
  int lock_ = -1;
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
void make_fifo(const std::string& path);
void make_socket(const std::string& path);
mode_t mode_of(const std::string& path);
// Everything written so far to a file open on fd, from its start.
std::string contents_of(int fd);

// The largest file a client may write (RLIMIT_FSIZE), unless a test gives
// it another in Options::limits: the echo into a file or into the capture of
// standard output, the command into a regular file in the pipe's place, a
// wrapper's trace. Four times the largest command that a test not labelled
// large sends (64 MiB), so that a client that never stops writing cannot
// fill the disk or the memory; a test of larger commands allows what it
// expects to be written.
constexpr rlim_t kFileSizeAllowance = rlim_t{256} << 20;

struct Options {
  std::vector<std::string> args;  // after the program name
  mode_t umask = 022;
  uid_t user = 0;              // else drop to this user and group before exec
  std::vector<int> ignored;    // signals to start with ignored, as some parents do
  std::vector<int> blocked;    // signals to start with blocked, as some parents do
  std::vector<int> pending;    // signals raised just before exec: blocked, they wait
  std::vector<int> closed;     // standard descriptors to close before exec
  int stdin_fd = -1;           // standard input from here, not a silent pipe
  std::string stdout_path;     // instead of capturing standard output
  off_t stdout_offset = 0;     // where standard output starts in that file
  bool stdout_unread = false;  // standard output a pipe whose reader is gone
  bool stderr_unread = false;  // standard error a pipe whose reader is gone
  // Resource limits, such as RLIMIT_AS; RLIMIT_FSIZE is kFileSizeAllowance
  // unless given here.
  std::vector<std::pair<int, rlim_t>> limits;
  std::vector<std::string> environment;  // NAME=value added to the client's
  std::vector<std::string> wrapper;      // a command that runs the client, like strace
  // pread calls at offsets in [first, second), below 4 GiB, fail with EIO,
  // by a seccomp filter, as reads from a failing disk would. Only where
  // failing_preads_check() says it works.
  std::optional<std::pair<off_t, off_t>> failing_preads;
  std::string cwd;
  // Runs the probe (tests/probe.cpp) in the client's place, built and started
  // as the client is: a program known to be good, for asking what the
  // machine allows such a process.
  bool probe = false;
};

struct Result {
  bool timed_out = false;
  int exit_code = -1;  // -1 when it did not exit normally
  int signal = 0;      // the signal that ended it, if any
  bool core_dumped = false;
  std::string out;
  std::string err;
};

// Whether Options::failing_preads works in this process, by a probe of the
// filter in a child of it: not where no filter is written for the machine,
// nor where an emulator runs this process (qemu-user refuses seccomp
// filters, and a kernel that took one would see the emulator's calls).
struct PreadFilterCheck {
  bool works = false;
  bool broken = false;  // the filter acts here, but not as it should
  std::string why;      // why it does not work
};
const PreadFilterCheck& failing_preads_check();

// The threads that a process started here has before it starts any: 1,
// but more where an emulator runs this process and starts threads of its
// own in every process, which RLIMIT_NPROC counts as the process's.
std::size_t threads_of_a_fresh_process();

// Why strace cannot trace a program here, if it cannot: it is not
// installed, or ptrace is refused (an emulator gives its programs none).
// Found once.
std::optional<std::string> strace_unusable();

// The probes below ask the machine, never the client under test: each
// starts the probe program, built for the client's machine with its flags
// and run the same way, so that a client that cannot start under a limit
// fails its test instead of turning its failure into a skip.

// Why a limit of the address space of this many bytes, set as a test sets
// its limits, would not hold a client here, if it would not: an emulator
// that runs these tests keeps its guest's limits of memory to itself
// (qemu-user does), so that a process it runs has none.
std::optional<std::string> address_space_limit_missed(rlim_t bytes);

// Why the file-size limit that options set cannot be given to the client
// here, if it cannot: it is above this process's own hard limit, which no
// child can raise; or it would end a process started as the client is
// before it does anything of its own, as where qemu-user writes the
// /proc/self/maps it makes up for its guest into a file, which the limit
// cuts short, and a sanitizer's runtime reads that file as it starts.
std::optional<std::string> file_size_limit_unusable(const Options& options);

// Processes that a test starts besides clients (a server, a feeder, a
// stand-in for a test that is killed) go in a process group of their own
// too, watched as a client's is (see Client). fork_in_group forks as fork
// does, the child leading a new group. end_group kills the group, after
// waiting for its leader to end by itself where wait_first says so, and
// reaps the leader: its wait status.
pid_t fork_in_group();
int end_group(pid_t leader, bool wait_first = false);

// True while a child of this process has not ended.
bool running(pid_t child);

// True once root, a child of this process, or a process it started sleeps
// in one of these functions of the kernel's (as /proc/PID/wchan names them);
// false if root ended or the deadline passed first.
bool wait_until_asleep_in(pid_t root, const std::vector<std::string>& functions,
                          std::chrono::milliseconds deadline);

// A running client. Standard input is a pipe that stays open and silent
// until the client ends: a client that read it would hang and time out.
// The client, its wrapper and whatever they start run in a process group of
// their own, which is killed whole once the test is done with it, on a
// time-out too: a client that strace runs is strace's child, not the
// test's. Where the test process itself is killed (CTest's time-out sends
// SIGKILL, and no destructor runs), a process of the harness's own that
// outlives it kills every group still there.
class Client {
 public:
  explicit Client(const Options& options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();
  [[nodiscard]] pid_t pid() const { return pid_; }
  // True once the client waits in its open(2) of a FIFO for a reader, or
  // false if it ended or the deadline passed first.
  bool wait_until_waiting_for_reader(std::chrono::milliseconds deadline = kEventTimeout) const;
  // True once the client sleeps in one of these functions of the kernel's,
  // or false if it ended or the deadline passed first.
  bool wait_until_asleep_in(const std::vector<std::string>& functions,
                            std::chrono::milliseconds deadline = kEventTimeout) const {
    return harness::wait_until_asleep_in(pid_, functions, deadline);
  }
  [[nodiscard]] bool running() const { return harness::running(pid_); }
  // The process the wrapper started, once there is one.
  [[nodiscard]] pid_t wrapped(std::chrono::milliseconds deadline = kEventTimeout) const;
  // What the client has written to standard output and error so far.
  [[nodiscard]] std::string out_so_far() const;
  [[nodiscard]] std::string err_so_far() const;
  Result wait(std::chrono::milliseconds deadline = kRunTimeout);

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_writer_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
};

Result run(const Options& options, std::chrono::milliseconds deadline = kRunTimeout);

// How a FifoReader reads.
struct Pace {
  // Stops and closes its end after this many bytes, as a reader that dies
  // in the middle of a command would.
  std::size_t stop_after = SIZE_MAX;
  // The sizes of successive reads, taken in turn, and a pause after each:
  // a slow reader keeps the pipe full, so every write into it comes back short.
  std::vector<std::size_t> reads{std::size_t{1} << 20};
  std::chrono::microseconds pause{0};
  // Compares what arrives with this file as it comes, instead of keeping it:
  // for commands of gigabytes.
  std::string compare_with;
  // Room made at the start for what is expected to arrive, so that
  // megabytes are not copied again each time what arrived outgrows it.
  std::size_t expect = 0;
};

// Reads one FIFO on a thread of its own. The FIFO is opened for reading at
// construction, without blocking, so a client's open finds a reader at once.
class FifoReader {
 public:
  explicit FifoReader(const std::string& path, Pace pace = {});
  FifoReader(const std::string& path, std::size_t stop_after)
      : FifoReader(path, Pace{.stop_after = stop_after}) {}
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;
  ~FifoReader();

  struct Got {
    std::string bytes;  // empty when compared with a file
    std::size_t count = 0;
    std::optional<std::size_t> first_difference;  // from the file compared with
    bool eof = false;                // met end-of-file (rather than stopping or timing out)
    std::vector<std::size_t> reads;  // what each read returned, in turn
  };
  // What arrived up to end-of-file, or the deadline.
  Got get();
  // What arrived, once the client has ended: also when it never opened
  // the FIFO, or left it open in a process of its own.
  Got finish();
  // True once what arrived holds text; false if the reading ended first.
  bool wait_for(const std::string& text);
  // True once at least count bytes arrived; false if the reading ended first.
  bool wait_for_count(std::size_t count);

 private:
  int fd_ = -1;
  int stop_ = -1;
  std::atomic<bool> finishing_ = false;
  Pace pace_;
  std::mutex lock_;  // over got_ and done_, while the thread runs
  std::condition_variable changed_;
  bool done_ = false;
  Got got_;
  std::thread thread_;
};

// Feeds bytes into a FIFO on a thread of its own, as the source of a command
// whose size nobody knows in advance. A second, idle read end is held so the
// write end opens at once and a write never meets a FIFO without readers.
class FifoWriter {
 public:
  FifoWriter(const std::string& path, std::string bytes);
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;
  ~FifoWriter();
  bool finished();  // every byte was written before the deadline

 private:
  int hold_ = -1;
  int fd_ = -1;
  int stop_ = -1;
  std::string bytes_;
  bool finished_ = false;
  std::thread thread_;
};

// The client under test: the one built beside the tests, or the one that
// CLIENT_TEST_BINARY names, run by the command CLIENT_TEST_RUNNER names if
// set, its words split by spaces (an emulator and its options, for a
// client built for another machine).
std::string client_path();
std::string client_runner();

// The command that runs the tests' own programs, word by word, where they
// are another machine's: the emulator of the build that made them.
std::vector<std::string> tests_runner();

// How the client under test was built, where what a test expects depends
// on it: as the build beside the tests says, or for a client built
// elsewhere, as CLIENT_TEST_BUILT says, in words: portable (the plain POSIX
// paths), static, sanitize, and pipe-buf=N (the largest write it counts on
// no other writer splitting, where not the system's PIPE_BUF).
struct ClientBuild {
  bool portable = false;
  bool linked_statically = false;
  bool sanitized = false;
  std::size_t pipe_buf = PIPE_BUF;
};
const ClientBuild& client_build();
// A copy of the client that any user may execute.
std::string client_path_for_others();

// The probe program: CLIENT_TEST_PROBE, else the client_probe beside the
// client under test.
std::string probe_path();

// The program that the kernel really runs as the client, where that is not
// the client's own binary: the runner, or an emulator that binfmt_misc
// starts for a binary of another machine. Found once, from /proc/PID/exe of
// the probe, started as the client is and waiting for a reader.
std::optional<std::string> program_running_the_client();

// The environment entry that turns LeakSanitizer off in a sanitized client
// and keeps the rest of ASAN_OPTIONS: it needs a thread of its own at exit,
// and cannot run under ptrace.
std::string without_leak_check();

// Deterministic bytes covering every value.
std::string all_bytes(std::size_t size, unsigned seed = 0);

// One system call in a trace that strace wrote with -f (and -y, for the
// paths beside descriptors): the thread that made it, its name and its
// line. A call that another thread interrupted counts where it started;
// the lines that resume it, and those of signals and exits, are left out.
struct TracedCall {
  std::string thread;
  std::string name;
  std::string line;
};
std::vector<TracedCall> traced_calls(const std::string& trace);

// strace's inject=CALL:...:when=N counts each call per thread from the
// thread's start, and a dynamically linked client's loader makes mmap,
// openat, read, pread64 and fstat calls of its own before main. So a test
// that stops or fails one of the client's own calls finds it in a trace of
// the same run first: after the first call named anchor whose line holds
// text (such as the openat of the command file), the first call named call
// in the same thread, and its number as when= counts it. Nothing if either
// is not in the trace.
struct Occurrence {
  int when;
  std::string line;
};
std::optional<Occurrence> first_after(const std::vector<TracedCall>& trace,
                                      const std::string& anchor, const std::string& text,
                                      const std::string& call);

// What a watcher of a folder sees happen to the files in it, as inotify
// reports it to a systemd path unit or to inotifywait: each open, close
// after writing, creation, change of contents or of attributes, from
// construction on. The kernel queues each as the call is made, so once the
// client has ended, everything it did is there.
class FolderWatch {
 public:
  explicit FolderWatch(const std::string& folder);
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  ~FolderWatch();
  // Watches the file of that name in the folder itself as well, whatever
  // path reaches it: a link, a bind mount, a descriptor's name in /proc,
  // another name since removed. What happens to it is seen under its name.
  void also_by_any_path(const std::string& name);
  // What happened so far to the file of that name, in words, in turn.
  std::vector<std::string> seen(const std::string& name);

 private:
  int fd_ = -1;
  std::string folder_;
  std::map<int, std::string> files_;                         // watch -> name
  std::vector<std::pair<std::string, std::string>> events_;  // name, what
};

// What a server's end of a FIFO, opened without blocking, holds by now (a
// command or two), which it then closes.
std::string taken_by_server(int server);

}  // namespace harness
