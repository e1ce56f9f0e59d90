// SPDX-License-Identifier: MIT
#include "harness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

namespace harness {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The words of text, split at each separator, empty ones left out.
std::vector<std::string> words_of(std::string_view text, char separator) {
  std::vector<std::string> words;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(separator), text.size());
    if (end > 0) {
      words.emplace_back(text.substr(0, end));
    }
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return words;
}

int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A rep of 64 bits, wider than long on a 32-bit machine.
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

// The soft limit of the address space, as /proc shows it, of the probe
// started with these options and waiting for a reader: what the kernel
// holds a process started so to. Nothing if it never waited.
std::optional<std::string> address_space_limit_of(Options options) {
  const TempDir dir;
  make_fifo(dir / "fifo");
  options.args = {dir / "fifo"};
  options.probe = true;
  Client waiting(options);
  if (!waiting.wait_until_waiting_for_reader()) {
    // A process that cannot start under the limit at all, as qemu-arm
    // under RLIMIT_AS, is not held by it either.
    const Result ended = waiting.wait(kEventTimeout);
    if (ended.exit_code == 0 && ended.err.empty()) {
      fail("the probe " + probe_path() + " ended without waiting for a reader");
    }
    return std::nullopt;
  }
  std::ifstream limits("/proc/" + std::to_string(waiting.pid()) + "/limits");
  const std::string name = "Max address space";
  for (std::string line; std::getline(limits, line);) {
    if (line.starts_with(name)) {
      std::istringstream fields(line.substr(name.size()));
      std::string soft;
      fields >> soft;
      return soft;
    }
  }
  return std::nullopt;
}

// How pread64 reaches the kernel on the machine these tests are built for:
// the audit architecture its calls carry, and where the 32-bit halves of
// its offset are in seccomp_data. A 64-bit system passes the offset in one
// argument; a 32-bit one in two registers, low half first on a
// little-endian machine, and Arm's EABI and MIPS o32 start the pair on an
// even register, which leaves an argument unused before it. Each argument
// is 64 bits there, its low 32 bits first or last by the byte order.
struct PreadConvention {
  std::uint32_t arch;
  int low_arg;
  int high_arg;  // the same as low_arg where one register holds the offset
};
constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

#if !defined(SYS_pread64)
constexpr std::optional<PreadConvention> kPread;
#elif defined(__x86_64__)
// x32 too: its calls are x86-64's, numbered from __X32_SYSCALL_BIT, which
// SYS_pread64 carries.
constexpr std::optional<PreadConvention> kPread = PreadConvention{AUDIT_ARCH_X86_64, 3, 3};
#elif defined(__i386__)
constexpr std::optional<PreadConvention> kPread = PreadConvention{AUDIT_ARCH_I386, 3, 4};
#elif defined(__aarch64__) && !defined(__AARCH64EB__)
constexpr std::optional<PreadConvention> kPread = PreadConvention{AUDIT_ARCH_AARCH64, 3, 3};
#elif defined(__arm__) && defined(__ARM_EABI__)
constexpr std::optional<PreadConvention> kPread =
    PreadConvention{kLittleEndian ? AUDIT_ARCH_ARM : AUDIT_ARCH_ARMEB, kLittleEndian ? 4 : 5,
                    kLittleEndian ? 5 : 4};
#elif defined(__powerpc64__)
constexpr std::optional<PreadConvention> kPread =
    PreadConvention{kLittleEndian ? AUDIT_ARCH_PPC64LE : AUDIT_ARCH_PPC64, 3, 3};
#elif defined(__s390x__)
constexpr std::optional<PreadConvention> kPread = PreadConvention{AUDIT_ARCH_S390X, 3, 3};
#elif defined(__mips__) && defined(_ABIO32) && _MIPS_SIM == _ABIO32
constexpr std::optional<PreadConvention> kPread =
    PreadConvention{kLittleEndian ? AUDIT_ARCH_MIPSEL : AUDIT_ARCH_MIPS, kLittleEndian ? 4 : 5,
                    kLittleEndian ? 5 : 4};
#elif defined(__mips__) && defined(_ABIN32) && _MIPS_SIM == _ABIN32
constexpr std::optional<PreadConvention> kPread =
    PreadConvention{kLittleEndian ? AUDIT_ARCH_MIPSEL64N32 : AUDIT_ARCH_MIPS64N32, 3, 3};
#elif defined(__mips__) && defined(_ABI64) && _MIPS_SIM == _ABI64
constexpr std::optional<PreadConvention> kPread =
    PreadConvention{kLittleEndian ? AUDIT_ARCH_MIPSEL64 : AUDIT_ARCH_MIPS64, 3, 3};
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::optional<PreadConvention> kPread = PreadConvention{AUDIT_ARCH_RISCV64, 3, 3};
#else
constexpr std::optional<PreadConvention> kPread;
#endif

// Where a 32-bit half of an argument is in seccomp_data: of a 64-bit
// offset in one argument, or the whole of a 32-bit register.
constexpr std::uint32_t word_of(int arg, bool high) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * std::size_t(arg) +
                                    (high == kLittleEndian ? 4 : 0));
}

// A seccomp filter that fails pread64 at offsets in [from, to), both below
// 4 GiB, with EIO; calls of another architecture are left alone. Nothing
// where this machine's convention is not known.
std::vector<sock_filter> failing_preads(off_t from, off_t to) {
  if (!kPread || from < 0 || to < from || to > off_t{UINT32_MAX}) {
    return {};
  }
  const PreadConvention& pread = *kPread;
  // The high half: of the same argument, or of the register after the low one.
  const std::uint32_t high = pread.high_arg == pread.low_arg ? word_of(pread.low_arg, true)
                                                             : word_of(pread.high_arg, false);
  const auto low = [](off_t offset) { return static_cast<std::uint32_t>(offset); };
  return {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, pread.arch, 0, 8),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pread64, 0, 6),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, high),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, word_of(pread.low_arg, false)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, low(from), 0, 2),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, low(to), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
}

// Safe between fork and exec: nothing is allocated.
bool set_filter(std::vector<sock_filter>& filter) {
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Scratch directories are named so, and locked by their test while it lives.
constexpr std::string_view kScratch = "client-scratch-";

// The directory functions below use no memory but the stack, and only
// calls that are safe in the child of a fork of a process with threads: the
// guardian of a test runs them there once the test has gone.

// Calls each(name, type) for each entry of the directory open as folder,
// but . and ..
template <typename Each>
void for_each_entry(int folder, Each each) {
  alignas(dirent64) std::array<char, 4096> entries{};
  for (ssize_t n = 0; (n = getdents64(folder, entries.data(), entries.size())) > 0;) {
    for (ssize_t at = 0; at < n;) {
      dirent64 entry{};
      std::memcpy(&entry, entries.data() + at,
                  std::min(sizeof entry, static_cast<std::size_t>(n - at)));
      at += entry.d_reclen;
      const std::string_view name(entry.d_name);
      if (name != "." && name != "..") {
        each(entry.d_name, entry.d_type);
      }
    }
  }
}

// Where the directory open as fd lies: its file system, and its mount where
// the kernel tells it, since a bind mount of the same file system has the
// same device.
struct Place {
  unsigned major = 0;
  unsigned minor = 0;
  std::uint64_t mount = 0;
  bool operator==(const Place&) const = default;
};
std::optional<Place> place_of(int fd) {
  struct statx info = {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &info) != 0) {
    return std::nullopt;
  }
  return Place{.major = info.stx_dev_major,
               .minor = info.stx_dev_minor,
               .mount = (info.stx_mask & STATX_MNT_ID) != 0 ? info.stx_mnt_id : 0};
}

// Removes everything in the directory open as folder, which lies at place,
// following no link and crossing into nothing mounted in it, down to a
// depth that no test's scratch reaches.
void empty_folder(int folder, const Place& place, int depth = 0) {
  constexpr int kDeepest = 16;
  for_each_entry(folder, [&](const char* name, unsigned char type) {
    struct stat info = {};
    const bool inner_folder =
        type == DT_DIR ||
        (type == DT_UNKNOWN && fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(info.st_mode));
    if (inner_folder && depth < kDeepest) {
      const int inner = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (inner >= 0 && place_of(inner) == place) {
        empty_folder(inner, place, depth + 1);
      }
      if (inner >= 0) {
        close(inner);
      }
    }
    unlinkat(folder, name, inner_folder ? AT_REMOVEDIR : 0);
  });
}

// Removes this user's scratch directories in temp whose test has gone, that
// is whose lock is free. Only this user's: another's may be taken over by a
// link put in its place, and is its own next run's to remove.
void remove_what_dead_tests_left(const char* temp) {
  const int folder = open(temp, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    return;
  }
  for_each_entry(folder, [&](const char* name, unsigned char /*type*/) {
    if (!std::string_view(name).starts_with(kScratch)) {
      return;
    }
    const int fd = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      return;
    }
    // Still the directory that was locked: not removed by another run's
    // sweep and its name taken by a new one meanwhile.
    struct stat locked = {};
    struct stat named = {};
    const std::optional<Place> place = place_of(fd);
    if (place && fstat(fd, &locked) == 0 && locked.st_uid == geteuid() &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == locked.st_dev &&
        named.st_ino == locked.st_ino) {
      empty_folder(fd, *place);
      unlinkat(folder, name, AT_REMOVEDIR);
    }
    close(fd);
  });
  close(folder);
}

// The folder that scratch directories are made in, as the kernel names the
// files in it (/proc/PID/fd, strace -y): TMPDIR may be reached through a
// symbolic link.
std::string scratch_folder() { return fs::canonical(fs::temp_directory_path()).string(); }

// Kills, once this test process has gone however it went, every process
// group of clients that it started and was not done with, and then removes
// the scratch it left. CTest ends a test at its time-out with SIGKILL, which
// runs no destructor, and the kernel kills nothing a killed process started:
// a client that strace runs, or one that waits for a reader nobody brings,
// would live on, and its scratch would stay until the next test. So a
// process of its own does it, in a session of its own and adopted by init,
// so that nothing that kills the test reaches it. The test tells it of each
// group as it starts and as it is done with it, over a socket whose other
// end only the test holds (close-on-exec): end-of-file there says that the
// test has gone.
class Guardian {
 public:
  static Guardian& get() {
    static Guardian guardian;
    return guardian;
  }
  void watch(pid_t group) const { tell(group, true); }
  void forget(pid_t group) const { tell(group, false); }

 private:
  struct Message {
    pid_t group;
    bool watch;
  };

  Guardian() {
    std::array<int, 2> ends{};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()) != 0) {
      fail("socketpair");
    }
    const std::string temp = scratch_folder();
    const pid_t test = getpid();
    const pid_t child = fork();
    if (child < 0) {
      fail("fork");
    }
    if (child == 0) {
      guard(ends[1], test, temp.c_str());
    }
    close(ends[1]);
    tell_ = ends[0];
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fail("the guardian of the clients' process groups could not start");
    }
  }

  // In the child of fork, so only what is async-signal-safe, and no memory
  // but the stack.
  [[noreturn]] static void guard(int listen, pid_t test, const char* temp) {
    if (setsid() < 0) {
      _exit(1);
    }
    const pid_t guardian = fork();
    if (guardian != 0) {
      _exit(guardian < 0 ? 1 : 0);
    }
    // Nothing of the test's but its end of the socket: not its standard
    // streams, which CTest waits on.
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) != 0 || dup2(null, 1) != 1 || dup2(null, 2) != 2 ||
        dup2(listen, 3) != 3 || close_range(4, ~0U, 0) != 0) {
      _exit(1);
    }
    // Opened while the test lives, so that it cannot be another process's.
    const int test_ended = static_cast<int>(syscall(SYS_pidfd_open, test, 0));
    constexpr std::size_t kMost = 4096;
    std::array<pid_t, kMost> groups{};
    std::size_t count = 0;
    for (;;) {
      Message message{};
      const ssize_t n = recv(3, &message, sizeof message, 0);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n != static_cast<ssize_t>(sizeof message)) {
        break;  // end-of-file: the test has gone
      }
      pid_t* const end = groups.begin() + count;
      pid_t* const known = std::find(groups.begin(), end, message.group);
      if (message.watch && known == end && count < kMost) {
        groups[count++] = message.group;
      } else if (!message.watch && known != end) {
        *known = groups[--count];
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      kill(-groups[i], SIGKILL);
    }
    // Its locks go only once the whole test has: its threads may still be
    // closing its descriptors.
    constexpr int kLongestExit = 60'000;  // milliseconds
    if (test_ended >= 0) {
      pollfd ended{test_ended, POLLIN, 0};
      while (poll(&ended, 1, kLongestExit) < 0 && errno == EINTR) {
      }
    }
    remove_what_dead_tests_left(temp);
    _exit(0);
  }

  void tell(pid_t group, bool watch) const {
    const Message message{group, watch};
    while (send(tell_, &message, sizeof message, MSG_NOSIGNAL) < 0) {
      if (errno != EINTR) {
        fail("tell the guardian of the clients' process groups");
      }
    }
  }

  int tell_ = -1;
};

}  // namespace

pid_t fork_in_group() {
  const Guardian& guardian = Guardian::get();
  const pid_t pid = fork();
  if (pid < 0) {
    fail("fork");
  }
  if (pid == 0) {
    if (setpgid(0, 0) != 0) {
      _exit(127);
    }
    return 0;
  }
  // Here as well as in the child, so that the group is there whichever goes
  // on first.
  setpgid(pid, pid);
  guardian.watch(pid);
  return pid;
}

int end_group(pid_t leader, bool wait_first) {
  if (wait_first) {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
  }
  // The leader is not reaped yet, so the group's id cannot be another's.
  kill(-leader, SIGKILL);
  Guardian::get().forget(leader);
  int status = 0;
  while (waitpid(leader, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TempDir::TempDir() {
  // What this test leaves, killed, its guardian removes.
  Guardian::get();
  const fs::path temp = scratch_folder();
  static std::once_flag swept;
  std::call_once(swept, [&] { remove_what_dead_tests_left(temp.c_str()); });
  // Made under a name that no sweep looks at, and given its name only once
  // locked, so that no sweep can take it for a dead test's.
  for (;;) {
    std::string making = (temp / ("." + std::string(kScratch) + "XXXXXX")).string();
    if (mkdtemp(making.data()) == nullptr) {
      fail("mkdtemp");
    }
    lock_ = open(making.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock_ < 0 || flock(lock_, LOCK_EX | LOCK_NB) != 0) {
      fail("lock " + making);
    }
    path_ = temp / fs::path(making).filename().string().substr(1);
    if (renameat2(AT_FDCWD, making.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) == 0) {
      break;
    }
    if (errno != EEXIST) {
      fail("rename " + making);
    }
    close(std::exchange(lock_, -1));
    rmdir(making.c_str());
  }
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  close(lock_);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file.flush()) {
    fail("write " + path);
  }
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    fail("read " + path);
  }
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return std::move(bytes).str();
}

void make_fifo(const std::string& path) {
  if (mkfifo(path.c_str(), 0666) != 0) {
    fail("mkfifo " + path);
  }
}

void make_socket(const std::string& path) {
  // A socket's file is made by binding to its path, which must fit a
  // sockaddr_un: reached through a descriptor of its folder, any does.
  const fs::path name(path);
  const int folder = open(name.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int bound = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const std::string short_path =
      "/proc/self/fd/" + std::to_string(folder) + "/" + name.filename().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const bool fits = folder >= 0 && bound >= 0 && short_path.size() < sizeof address.sun_path;
  if (fits) {
    std::memcpy(address.sun_path, short_path.c_str(), short_path.size() + 1);
  }
  const bool made =
      fits && bind(bound, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(bound);
  close(folder);
  if (!made) {
    fail("cannot make a socket at " + path);
  }
}

mode_t mode_of(const std::string& path) {
  struct stat info = {};
  if (lstat(path.c_str(), &info) != 0) {
    fail("stat " + path);
  }
  return info.st_mode;
}

std::string contents_of(int fd) {
  std::string bytes;
  // Room for all of it at once: a capture of megabytes, grown a chunk at a
  // time, would be copied over and over into ever larger new memory.
  struct stat info = {};
  if (fstat(fd, &info) == 0 && info.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  }
  std::array<char, 1 << 16> chunk{};
  off_t offset = 0;
  for (;;) {
    const ssize_t n = pread(fd, chunk.data(), chunk.size(), offset);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return bytes;
    }
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
    offset += n;
  }
}

std::string client_path() {
  const char* chosen = std::getenv("CLIENT_TEST_BINARY");
  return chosen != nullptr && *chosen != '\0' ? fs::absolute(chosen).string() : CLIENT_BINARY;
}

std::string client_runner() {
  const char* runner = std::getenv("CLIENT_TEST_RUNNER");
  return runner != nullptr ? runner : "";
}

std::vector<std::string> tests_runner() { return words_of(CLIENT_TESTS_RUNNER, '\t'); }

const ClientBuild& client_build() {
  static const ClientBuild build = [] {
    const char* given = std::getenv("CLIENT_TEST_BUILT");
    ClientBuild built;
    for (const std::string& word : words_of(given != nullptr ? given : CLIENT_BUILT, ' ')) {
      if (word == "portable") {
        built.portable = true;
      } else if (word == "static") {
        built.linked_statically = true;
      } else if (word == "sanitize") {
        built.sanitized = true;
      } else if (word.starts_with("pipe-buf=")) {
        built.pipe_buf = std::stoul(word.substr(word.find('=') + 1));
      } else {
        throw std::invalid_argument("CLIENT_TEST_BUILT: no such word: " + word);
      }
    }
    return built;
  }();
  return build;
}

std::string probe_path() {
  const char* chosen = std::getenv("CLIENT_TEST_PROBE");
  if (chosen != nullptr && *chosen != '\0') {
    return fs::absolute(chosen).string();
  }
  const char* client = std::getenv("CLIENT_TEST_BINARY");
  if (client != nullptr && *client != '\0') {
    return (fs::absolute(client).parent_path() / "client_probe").string();
  }
  return CLIENT_PROBE;
}

namespace {

// One line of /proc/self/status, after its name and colon.
std::string status_of_this_process(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name + ":")) {
      return line.substr(name.size() + 1);
    }
  }
  return "";
}

}  // namespace

bool has_capabilities(std::initializer_list<int> capabilities) {
  const std::string effective = status_of_this_process("CapEff");
  if (effective.empty()) {
    return false;
  }
  const std::uint64_t held = std::stoull(effective, nullptr, 16);
  return std::all_of(capabilities.begin(), capabilities.end(),
                     [&](int capability) { return ((held >> capability) & 1U) != 0; });
}

uid_t kernel_euid() {
  // Real, effective, saved and file-system ids, in that order.
  std::istringstream ids(status_of_this_process("Uid"));
  uid_t real = 0;
  uid_t effective = 0;
  if (!(ids >> real >> effective)) {
    return static_cast<uid_t>(-1);
  }
  return effective;
}

uid_t lone_user() {
  std::random_device random;
  return 3000000000U + std::uniform_int_distribution<uid_t>(0, 999999999)(random);
}

std::string client_path_for_others() {
  // The build tree may sit below a directory that only root can enter.
  static const TempDir dir;
  static const std::string copy = [] {
    const std::string target = dir / "client";
    fs::copy_file(client_path(), target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    return target;
  }();
  return copy;
}

std::string without_leak_check() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
}

std::string all_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  std::generate(bytes.begin(), bytes.end(), [&] { return static_cast<char>(random() & 0xff); });
  // Every byte value, NUL, CR and LF among them, whenever there is room.
  std::array<unsigned char, 256> values{};
  std::iota(values.begin(), values.end(), 0);
  std::shuffle(values.begin(), values.end(), random);
  std::copy_n(values.begin(), std::min(size, values.size()), bytes.begin());
  return bytes;
}

std::vector<TracedCall> traced_calls(const std::string& trace) {
  std::ifstream lines(trace);
  std::vector<TracedCall> calls;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    TracedCall call;
    words >> call.thread >> call.name;
    if (call.name.starts_with("<...") || call.name.starts_with("+++") ||
        call.name.starts_with("---")) {
      continue;
    }
    call.name = call.name.substr(0, call.name.find('('));
    call.line = std::move(line);
    calls.push_back(std::move(call));
  }
  return calls;
}

std::optional<Occurrence> first_after(const std::vector<TracedCall>& trace,
                                      const std::string& anchor, const std::string& text,
                                      const std::string& call) {
  std::map<std::string, int> counts;  // thread -> calls of call so far
  std::optional<std::string> thread;  // the anchor's, once it is met
  for (const TracedCall& traced : trace) {
    if (traced.name == call) {
      const int count = ++counts[traced.thread];
      if (thread && traced.thread == *thread) {
        return Occurrence{.when = count, .line = traced.line};
      }
    }
    if (!thread && traced.name == anchor && traced.line.find(text) != std::string::npos) {
      thread = traced.thread;
    }
  }
  return std::nullopt;
}

std::optional<std::string> program_running_the_client() {
  static const std::optional<std::string> program = []() -> std::optional<std::string> {
    const TempDir dir;
    make_fifo(dir / "fifo");
    const Client probe({.args = {dir / "fifo"}, .probe = true});
    if (!probe.wait_until_waiting_for_reader()) {
      fail("the probe " + probe_path() + " never waited for a reader");
    }
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(probe.pid()) + "/exe", error);
    if (error) {
      fail("readlink /proc/PID/exe");
    }
    if (fs::equivalent(exe, probe_path(), error)) {
      return std::nullopt;
    }
    return exe.string();
  }();
  return program;
}

std::optional<std::string> address_space_limit_missed(rlim_t bytes) {
  const auto held = address_space_limit_of({.limits = {{RLIMIT_AS, bytes}}});
  if (held == std::to_string(bytes)) {
    return std::nullopt;
  }
  return "a limit of the address space set for a process started as the client is does not "
         "reach it (it runs with " +
         held.value_or("no limit seen") + "): an emulator keeps its guest's limits to itself";
}

std::optional<std::string> file_size_limit_unusable(const Options& options) {
  const auto limit = std::find_if(options.limits.begin(), options.limits.end(),
                                  [](const auto& each) { return each.first == RLIMIT_FSIZE; });
  if (limit == options.limits.end()) {
    return std::nullopt;
  }
  struct rlimit ours = {};
  if (getrlimit(RLIMIT_FSIZE, &ours) != 0) {
    fail("getrlimit");
  }
  if (limit->second > ours.rlim_max) {
    return "the tests themselves may write files of at most " + std::to_string(ours.rlim_max) +
           " bytes (RLIMIT_FSIZE), and no child can be given more";
  }
  static std::mutex lock;
  static std::map<rlim_t, std::optional<std::string>> found;
  const std::lock_guard<std::mutex> hold(lock);
  const auto [known, added] = found.try_emplace(limit->second);
  if (added) {
    // The probe writes nothing, so only what starts with it, as the client
    // is started, can cross the limit. Without one, it must start.
    if (run({.limits = {{RLIMIT_FSIZE, ours.rlim_cur}}, .probe = true}).exit_code != 0) {
      fail("the probe " + probe_path() + " does not start here even without a small limit");
    }
    const Result started = run({.closed = {STDERR_FILENO}, .limits = {*limit}, .probe = true});
    if (started.exit_code != 0) {
      known->second =
          "a process cannot start under a file-size limit of " + std::to_string(limit->second) +
          " bytes here (the probe " +
          (started.signal != 0 ? "was killed by " + std::string(strsignal(started.signal))
                               : "exited with " + std::to_string(started.exit_code)) +
          "): something that starts with it writes a file first, as qemu-user does where a "
          "sanitizer's runtime reads the /proc/self/maps it makes up";
    }
  }
  return known->second;
}

std::optional<std::string> strace_unusable() {
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    if (system("strace -V >/dev/null 2>&1") != 0) {
      return "strace is not installed";
    }
    if (system("strace -qq -o /dev/null true >/dev/null 2>&1") != 0) {
      return "strace cannot trace a program here: ptrace is refused, as an emulator refuses it";
    }
    return std::nullopt;
  }();
  return why;
}

int slowdown() { return CLIENT_TESTS_EMULATED || !client_runner().empty() ? CLIENT_SLOWDOWN : 1; }

std::size_t threads_of_a_fresh_process() {
  std::array<int, 2> report{};
  if (pipe2(report.data(), O_CLOEXEC) != 0) {
    fail("pipe2");
  }
  const pid_t child = fork();
  if (child < 0) {
    fail("fork");
  }
  if (child == 0) {
    // Counted by the kernel's own calls alone, which are safe after fork.
    std::size_t threads = 0;
    const int tasks = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::array<char, 4096> entries{};
    for (long n = 0;
         tasks >= 0 && (n = syscall(SYS_getdents64, tasks, entries.data(), entries.size())) > 0;) {
      for (long at = 0; at < n;) {
        dirent64 entry{};
        std::memcpy(&entry, entries.data() + at, offsetof(dirent64, d_name) + 2);
        threads += entry.d_name[0] != '.' ? 1 : 0;
        at += entry.d_reclen;
      }
    }
    _exit(write(report[1], &threads, sizeof threads) == sizeof threads ? 0 : 1);
  }
  close(report[1]);
  std::size_t threads = 0;
  const bool reported = read(report[0], &threads, sizeof threads) == sizeof threads;
  close(report[0]);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (!reported || threads == 0) {
    throw std::runtime_error("cannot count the threads of a new process");
  }
  return threads;
}

const PreadFilterCheck& failing_preads_check() {
  static const PreadFilterCheck checked = [] {
    PreadFilterCheck check;
    utsname machine = {};
    const std::string name = uname(&machine) == 0 ? machine.machine : "this machine";
    constexpr off_t kFrom = 1000;
    constexpr off_t kTo = 2000;
    std::vector<sock_filter> filter = failing_preads(kFrom, kTo);
    if (filter.empty()) {
      check.why = "no seccomp filter for pread64 is written for " + name +
                  " (its audit architecture and argument layout)";
      return check;
    }
    // Another filter, on a call that cannot fail, tells whether the kernel
    // sees this process's calls as made for the architecture the filter
    // names: not where an emulator makes them for another machine.
    std::vector<sock_filter> sentinel{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kPread->arch, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getppid, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EXDEV),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const TempDir dir;
    write_file(dir / "file", std::string(3000, 'f'));
    const int file = open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
    std::array<int, 2> report{};
    if (file < 0 || pipe2(report.data(), O_CLOEXEC) != 0) {
      fail("probe files");
    }
    // What the child found: the step that went wrong (0 for none) and errno.
    std::array<int, 2> found{0, 0};
    const pid_t child = fork();
    if (child < 0) {
      fail("fork");
    }
    if (child == 0) {
      char byte = 0;
      const auto failed = [&](off_t offset) {
        return pread(file, &byte, 1, offset) < 0 && errno == EIO;
      };
      if (!set_filter(sentinel) || !set_filter(filter)) {
        found = {1, errno};
      } else if (syscall(SYS_getppid) >= 0 || errno != EXDEV) {
        found = {2, 0};
      } else if (!failed(kFrom) || !failed(kTo - 1)) {
        found = {3, 0};
      } else if (failed(kFrom - 1) || failed(kTo) || failed((off_t{1} << 32) + kFrom)) {
        found = {4, 0};
      }
      _exit(write(report[1], found.data(), sizeof found) == sizeof found ? 0 : 1);
    }
    close(report[1]);
    int status = 0;
    const bool reported = read(report[0], found.data(), sizeof found) == sizeof found;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    close(report[0]);
    close(file);
    const std::string arch = std::to_string(kPread->arch);
    if (!reported) {
      check.broken = true;
      check.why = "the probe of the pread64 filter died";
    } else if (found[0] == 1) {
      check.why = "this process cannot set a seccomp filter (prctl(PR_SET_SECCOMP): " +
                  std::string(std::strerror(found[1])) + "), as an emulator refuses it";
    } else if (found[0] == 2) {
      check.why = "the kernel does not see this process's calls as " + name +
                  "'s: an emulator makes them for it";
    } else if (found[0] == 3 || found[0] == 4) {
      check.broken = true;
      check.why = std::string("the seccomp filter for ") + name +
                  (found[0] == 3 ? " lets" : " fails") + " pread64 calls at offsets it should " +
                  (found[0] == 3 ? "fail" : "let through") + ": its argument layout is wrong";
    } else {
      check.works = true;
    }
    return check;
  }();
  return checked;
}

Client::Client(const Options& options) {
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are allowed, since the tests run threads.
  std::vector<std::string> words = options.wrapper;
  std::vector<std::string> added = options.environment;
  const std::vector<std::string> runner = words_of(client_runner(), ' ');
  if (!runner.empty()) {
    words.insert(words.end(), runner.begin(), runner.end());
    // A library to preload into the client is the guest's: qemu hands it
    // to the client's loader, and keeps it from its own (a dynamically
    // linked qemu's loader would refuse it, and say so on standard error).
    if (fs::path(runner.front()).filename().string().starts_with("qemu-")) {
      for (auto entry = added.begin(); entry != added.end();) {
        if (entry->starts_with("LD_PRELOAD=")) {
          words.insert(words.end(), {"-E", *entry});
          entry = added.erase(entry);
        } else {
          ++entry;
        }
      }
    }
  }
  words.push_back(options.probe       ? probe_path()
                  : options.user != 0 ? client_path_for_others()
                                      : client_path());
  words.insert(words.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  // The test's environment, with the options' entries in place of any of
  // the same name. A library preloaded into the tests (fakeroot's, as a
  // distribution's build may run them) is kept from a client that a
  // wrapper traces, whose calls would be counted as the client's, and from
  // one run as another user, whose ids the kernel changes behind its back.
  const bool preload_kept = options.wrapper.empty() && options.user == 0;
  std::vector<std::string> environment = added;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view inherited = *entry;
    const auto name = inherited.substr(0, inherited.find('=') + 1);
    if ((preload_kept || name != "LD_PRELOAD=") &&
        std::none_of(options.environment.begin(), options.environment.end(),
                     [&](const std::string& given) { return given.starts_with(name); })) {
      environment.emplace_back(inherited);
    }
  }
  std::vector<char*> envp;
  for (auto& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  std::array<int, 2> in{};
  if (pipe2(in.data(), O_CLOEXEC) != 0) {
    fail("pipe2");
  }
  out_ = memfd_create("stdout", MFD_CLOEXEC);
  err_ = memfd_create("stderr", MFD_CLOEXEC);
  // A pipe whose reader has gone: every write into it fails with EPIPE.
  const auto unread_pipe = [] {
    std::array<int, 2> unread{};
    if (pipe2(unread.data(), O_CLOEXEC) != 0) {
      fail("pipe2");
    }
    close(unread[0]);
    return unread[1];
  };
  int out_target = out_;
  if (!options.stdout_path.empty()) {
    out_target = open(options.stdout_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (out_target >= 0 && options.stdout_offset != 0 &&
        lseek(out_target, options.stdout_offset, SEEK_SET) < 0) {
      fail("lseek " + options.stdout_path);
    }
  } else if (options.stdout_unread) {
    out_target = unread_pipe();
  }
  const int err_target = options.stderr_unread ? unread_pipe() : err_;
  if (out_ < 0 || err_ < 0 || out_target < 0) {
    fail("capture files");
  }
  std::vector<std::pair<int, struct rlimit>> limits;
  for (const auto& [resource, value] : options.limits) {
    limits.emplace_back(resource, rlimit{value, value});
  }
  if (std::none_of(options.limits.begin(), options.limits.end(),
                   [](const auto& limit) { return limit.first == RLIMIT_FSIZE; })) {
    // Never above what this process may write, which the client could not raise.
    struct rlimit ours = {};
    if (getrlimit(RLIMIT_FSIZE, &ours) != 0) {
      fail("getrlimit");
    }
    const rlim_t allowed = std::min(ours.rlim_max, kFileSizeAllowance);
    limits.emplace_back(RLIMIT_FSIZE, rlimit{allowed, allowed});
  }

  std::vector<sock_filter> filter;
  if (options.failing_preads) {
    filter = failing_preads(options.failing_preads->first, options.failing_preads->second);
    if (filter.empty()) {
      throw std::invalid_argument("no seccomp filter for these preads here: ask failing_preads()");
    }
  }

  sigset_t start_mask;
  sigemptyset(&start_mask);
  for (const int number : options.blocked) {
    sigaddset(&start_mask, number);
  }
  pid_ = fork_in_group();
  if (pid_ == 0) {
    const bool ready = dup2(options.stdin_fd >= 0 ? options.stdin_fd : in[0], 0) == 0 &&
                       dup2(out_target, 1) == 1 && dup2(err_target, 2) == 2 &&
                       std::all_of(options.closed.begin(), options.closed.end(),
                                   [](int fd) { return close(fd) == 0; }) &&
                       signal(SIGPIPE, SIG_DFL) != SIG_ERR && signal(SIGXFSZ, SIG_DFL) != SIG_ERR &&
                       sigprocmask(SIG_SETMASK, &start_mask, nullptr) == 0 &&
                       std::all_of(options.ignored.begin(), options.ignored.end(),
                                   [](int number) { return signal(number, SIG_IGN) != SIG_ERR; }) &&
                       (options.cwd.empty() || chdir(options.cwd.c_str()) == 0) &&
                       // Before the user changes: a 32-bit MIPS kernel, whose
                       // RLIM_INFINITY is 2^31 - 1, takes a larger limit for a raise,
                       // which only root may make.
                       std::all_of(limits.begin(), limits.end(),
                                   [](const auto& limit) {
                                     return setrlimit(static_cast<__rlimit_resource_t>(limit.first),
                                                      &limit.second) == 0;
                                   }) &&
                       // By the kernel itself: a preloaded library (fakeroot's) would
                       // only pretend to change them.
                       (options.user == 0 || (syscall(SYS_setgroups, 0, nullptr) == 0 &&
                                              syscall(SYS_setgid, options.user) == 0 &&
                                              syscall(SYS_setuid, options.user) == 0)) &&
                       (filter.empty() || set_filter(filter));
    umask(options.umask);
    // Nothing but the standard streams goes to the client, whatever this
    // process inherited: a limit of descriptors counts their numbers.
    close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    // Last, so that nothing before exec is cut short by one: a blocked
    // signal stays pending across exec, and the client starts with it.
    if (ready && std::all_of(options.pending.begin(), options.pending.end(),
                             [](int number) { return kill(getpid(), number) == 0; })) {
      // The wrapper and the runner are found on the PATH, as a shell would.
      execvpe(argv[0], argv.data(), envp.data());
    }
    _exit(127);
  }
  close(in[0]);
  stdin_writer_ = in[1];
  if (out_target != out_) {
    close(out_target);
  }
  if (err_target != err_) {
    close(err_target);
  }
  // glibc 2.36 declares pidfd_open without C linkage, so call it directly.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) {
    fail("pidfd_open");
  }
}

Client::~Client() {
  if (!reaped_) {
    end_group(pid_);
  }
  for (const int fd : {pidfd_, stdin_writer_, out_, err_}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

bool running(pid_t child) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

bool wait_until_asleep_in(pid_t root, const std::vector<std::string>& functions,
                          std::chrono::milliseconds deadline) {
  // The kernel shows where a blocked process sleeps. There is no event for
  // "now asleep", so look until then.
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until && running(root)) {
    std::vector<pid_t> family{root};
    for (std::size_t i = 0; i < family.size(); ++i) {
      const std::string proc = "/proc/" + std::to_string(family[i]);
      std::ifstream wchan(proc + "/wchan");
      std::string sleeping_in;
      if (wchan >> sleeping_in &&
          std::find(functions.begin(), functions.end(), sleeping_in) != functions.end()) {
        return true;
      }
      std::ifstream children(proc + "/task/" + std::to_string(family[i]) + "/children");
      for (pid_t child = 0; children >> child;) {
        family.push_back(child);
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

pid_t Client::wrapped(std::chrono::milliseconds deadline) const {
  // The wrapper may start other children first, to probe the system; the
  // one wanted is the one that has become the client.
  const std::vector<std::string> runner = words_of(client_runner(), ' ');
  const std::string client = runner.empty() ? client_path() : runner.front();
  const auto until = std::chrono::steady_clock::now() + deadline;
  const std::string children =
      "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children";
  while (std::chrono::steady_clock::now() < until && running()) {
    std::ifstream list(children);
    for (pid_t child = 0; list >> child;) {
      // An emulator that binfmt_misc starts for another machine's program
      // (a root of another architecture) comes first on the command line,
      // and the program's path second.
      std::ifstream command_line("/proc/" + std::to_string(child) + "/cmdline");
      std::string program;
      std::string emulated;
      if (std::getline(command_line, program, '\0') &&
          (program == client ||
           (std::getline(command_line, emulated, '\0') && emulated == client))) {
        return child;
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  return -1;
}

std::string Client::out_so_far() const { return contents_of(out_); }
std::string Client::err_so_far() const { return contents_of(err_); }

bool Client::wait_until_waiting_for_reader(std::chrono::milliseconds deadline) const {
  // A FIFO's open waits for its other end in wait_for_partner.
  return wait_until_asleep_in({"wait_for_partner"}, deadline);
}

Result Client::wait(std::chrono::milliseconds deadline) {
  Result result;
  pollfd ended{pidfd_, POLLIN, 0};
  const int ready = poll(&ended, 1, static_cast<int>(deadline.count()));
  result.timed_out = ready <= 0;
  // Whatever the client's group still holds goes too: a client whose
  // wrapper has gone, something a wrapper left running.
  const int status = end_group(pid_);
  reaped_ = true;
  close(stdin_writer_);
  stdin_writer_ = -1;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.core_dumped = WCOREDUMP(status);
  }
  result.out = contents_of(out_);
  result.err = contents_of(err_);
  return result;
}

Result run(const Options& options, std::chrono::milliseconds deadline) {
  return Client(options).wait(deadline);
}

FifoReader::FifoReader(const std::string& path, Pace pace)
    : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
      stop_(eventfd(0, EFD_CLOEXEC)),
      pace_(std::move(pace)) {
  if (fd_ < 0 || stop_ < 0) {
    fail("open " + path);
  }
  const int expected =
      pace_.compare_with.empty() ? -1 : open(pace_.compare_with.c_str(), O_RDONLY | O_CLOEXEC);
  if (!pace_.compare_with.empty() && expected < 0) {
    fail("open " + pace_.compare_with);
  }
  if (expected < 0) {
    got_.bytes.reserve(pace_.expect);
  }
  // Until a first writer comes, Linux reports no hang-up on a FIFO opened
  // this way, so poll waits for the client instead of seeing end-of-file.
  thread_ = std::thread([this, expected] {
    const auto deadline = std::chrono::steady_clock::now() + 2 * kRunTimeout;
    const std::size_t largest = *std::max_element(pace_.reads.begin(), pace_.reads.end());
    std::vector<char> chunk(largest);
    std::vector<char> want(expected >= 0 ? largest : 0);
    for (std::size_t turn = 0;; ++turn) {
      std::array<pollfd, 2> ready{{{fd_, POLLIN, 0}, {stop_, POLLIN, 0}}};
      if (poll(ready.data(), ready.size(), milliseconds_until(deadline)) <= 0) {
        break;
      }
      // Told to stop: at once, or once what is in the FIFO now has been read.
      const bool last_reads = ready[1].revents != 0;
      if (last_reads && !finishing_) {
        break;
      }
      const std::size_t room =
          std::min(pace_.reads[turn % pace_.reads.size()], pace_.stop_after - got_.count);
      const ssize_t n = read(fd_, chunk.data(), room);
      if (n == 0) {
        got_.eof = true;
        break;
      }
      if (n < 0) {
        if ((errno == EAGAIN && !last_reads) || errno == EINTR) {
          continue;
        }
        break;
      }
      const auto size = static_cast<std::size_t>(n);
      if (expected < 0) {
        const std::lock_guard<std::mutex> hold(lock_);
        got_.bytes.append(chunk.data(), size);
      } else if (!got_.first_difference) {
        const ssize_t w = pread(expected, want.data(), size, static_cast<off_t>(got_.count));
        const auto same = static_cast<std::size_t>(std::max<ssize_t>(w, 0));
        const auto diverge =
            std::mismatch(chunk.begin(), chunk.begin() + static_cast<long>(same), want.begin());
        if (same < size || diverge.first != chunk.begin() + static_cast<long>(same)) {
          got_.first_difference =
              got_.count + static_cast<std::size_t>(diverge.first - chunk.begin());
        }
      }
      {
        const std::lock_guard<std::mutex> hold(lock_);
        got_.count += size;
        got_.reads.push_back(size);
        changed_.notify_all();
      }
      if (got_.count >= pace_.stop_after) {
        break;
      }
      if (pace_.pause.count() > 0 && !last_reads) {
        std::this_thread::sleep_for(pace_.pause);
      }
    }
    close(std::exchange(fd_, -1));
    if (expected >= 0) {
      close(expected);
    }
    const std::lock_guard<std::mutex> hold(lock_);
    done_ = true;
    changed_.notify_all();
  });
}

bool FifoReader::wait_for(const std::string& text) {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [&] { return done_ || got_.bytes.find(text) != std::string::npos; });
  return got_.bytes.find(text) != std::string::npos;
}

bool FifoReader::wait_for_count(std::size_t count) {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [&] { return done_ || got_.count >= count; });
  return got_.count >= count;
}

FifoReader::~FifoReader() {
  // A test that failed early must not wait out the reader's deadline.
  eventfd_write(stop_, 1);
  if (thread_.joinable()) {
    thread_.join();
  }
  close(stop_);
}

FifoReader::Got FifoReader::finish() {
  finishing_ = true;
  eventfd_write(stop_, 1);
  return get();
}

FifoReader::Got FifoReader::get() {
  if (thread_.joinable()) {
    thread_.join();
  }
  return got_;
}

FifoWriter::FifoWriter(const std::string& path, std::string bytes)
    : hold_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
      fd_(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)),
      stop_(eventfd(0, EFD_CLOEXEC)),
      bytes_(std::move(bytes)) {
  if (hold_ < 0 || fd_ < 0 || stop_ < 0) {
    fail("open " + path);
  }
  thread_ = std::thread([this] {
    const auto deadline = std::chrono::steady_clock::now() + 2 * kRunTimeout;
    std::string_view rest = bytes_;
    while (!rest.empty()) {
      std::array<pollfd, 2> ready{{{fd_, POLLOUT, 0}, {stop_, POLLIN, 0}}};
      if (poll(ready.data(), ready.size(), milliseconds_until(deadline)) <= 0 ||
          ready[1].revents != 0) {
        break;
      }
      const ssize_t n = write(fd_, rest.data(), rest.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        continue;
      }
      if (n < 0) {
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    finished_ = rest.empty();
    // A FIFO's open for reading waits for a writer. Where the pipe holds
    // the whole command (1 MiB by default with 64 KiB pages), this end
    // would otherwise be closed before the client comes, which would then
    // wait for ever, as any reader would: it is kept open, as a writer
    // blocked in its last write would be, until every byte has been read.
    int unread = 0;
    while (finished_ && std::chrono::steady_clock::now() < deadline &&
           ioctl(hold_, FIONREAD, &unread) == 0 && unread > 0) {
      pollfd stop{stop_, POLLIN, 0};
      if (poll(&stop, 1, 5) != 0) {
        break;
      }
    }
    close(std::exchange(fd_, -1));
  });
}

bool FifoWriter::finished() {
  if (thread_.joinable()) {
    thread_.join();
  }
  return finished_;
}

FifoWriter::~FifoWriter() {
  eventfd_write(stop_, 1);
  if (thread_.joinable()) {
    thread_.join();
  }
  close(stop_);
  close(hold_);
}

namespace {
constexpr std::uint32_t kWatched = IN_OPEN | IN_CLOSE_WRITE | IN_CREATE | IN_MODIFY | IN_ATTRIB;
}  // namespace

FolderWatch::FolderWatch(const std::string& folder)
    : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), folder_(folder) {
  if (fd_ < 0 || inotify_add_watch(fd_, folder.c_str(), kWatched) < 0) {
    fail("cannot watch " + folder);
  }
}

void FolderWatch::also_by_any_path(const std::string& name) {
  // Not following a link: the file itself is watched, and its own events
  // carry no name.
  const int watch =
      inotify_add_watch(fd_, (fs::path(folder_) / name).c_str(), kWatched | IN_DONT_FOLLOW);
  if (watch < 0) {
    fail("cannot watch " + name + " in " + folder_);
  }
  files_[watch] = name;
}

FolderWatch::~FolderWatch() { close(fd_); }

std::vector<std::string> FolderWatch::seen(const std::string& name) {
  const std::vector<std::pair<std::uint32_t, std::string>> kinds{
      {IN_OPEN, "opened"},
      {IN_CLOSE_WRITE, "closed after writing"},
      {IN_CREATE, "created"},
      {IN_MODIFY, "changed"},
      {IN_ATTRIB, "changed in its attributes"}};
  alignas(inotify_event) std::array<char, 4096> buffer{};
  for (ssize_t n = 0; (n = read(fd_, buffer.data(), buffer.size())) > 0;) {
    for (ssize_t at = 0; at < n;) {
      inotify_event event{};
      std::memcpy(&event, buffer.data() + at, sizeof event);
      // The name, padded with NULs, of a file in the folder; none for the
      // folder itself, nor for a file watched by any path, which is known.
      std::string file = event.len > 0 ? std::string(buffer.data() + at + sizeof event) : "";
      if (const auto watched = files_.find(event.wd); watched != files_.end()) {
        file = watched->second;
      }
      for (const auto& [mask, what] : kinds) {
        if ((event.mask & mask) != 0) {
          events_.emplace_back(file, what);
        }
      }
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
  std::vector<std::string> seen;
  for (const auto& [file, what] : events_) {
    if (file == name) {
      seen.push_back(what);
    }
  }
  return seen;
}

std::string taken_by_server(int server) {
  std::array<char, 64> got{};
  const ssize_t n = read(server, got.data(), got.size());
  close(server);
  return {got.data(), static_cast<std::size_t>(std::max<ssize_t>(n, 0))};
}

}  // namespace harness
