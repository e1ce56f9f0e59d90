// SPDX-License-Identifier: MIT
// client: deliver one command into a named pipe.
//
//   client namedPipe commandFile
//
// Reads commandFile whole, echoes it on standard output, writes it byte for
// byte into namedPipe and closes the pipe, so that the server reading the
// other end meets end-of-file.

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

// The Linux fast paths (huge pages, mremap, vmsplice, wider pipes) are used
// where the kernel has them; every other system, and a build with
// CLIENT_PORTABLE, takes the plain POSIX path beside each.
#if defined(__linux__) && !defined(CLIENT_PORTABLE)
#define CLIENT_LINUX 1
#else
#define CLIENT_LINUX 0
#endif
#include <sys/mman.h>

namespace {

// What main returns; a shell sees the low eight bits (0, 255, 254, ...).
enum Status : std::int8_t {
  kDelivered = 0,
  kUsage = -1,
  kPipeOpen = -2,
  kCommandOpen = -3,
  kCommandRead = -4,
  kPipeWrite = -5,
  // The mistakes in the paths, refused as what the path at fault cannot do.
  kOneFileForBoth = kPipeOpen,
  kSwapped = kCommandOpen,
};

// The longest path this system takes, its terminating NUL included.
#ifdef PATH_MAX
constexpr std::size_t kPathMax = PATH_MAX;
#else
constexpr std::size_t kPathMax = 4096;
#endif
constexpr std::size_t kUnknownSizeStart = std::size_t{64} << 10;
constexpr std::size_t kSplitReadAt = std::size_t{8} << 20;
constexpr std::size_t kHelperStack = std::size_t{64} << 10;
// No single read or write, nor the pieces of one writev, may ask for more:
// macOS refuses such a call outright (EINVAL) where Linux moves less.
constexpr std::size_t kMaxTransfer = INT_MAX;
// The most one write into a pipe may carry and still never be mixed with
// another writer's bytes. A system where it varies by file may leave it out
// of <limits.h>; the least that POSIX allows is then safe everywhere. A build
// may cut smaller (CLIENT_PIPE_BUF), as macOS and the BSDs do at 512, but
// never larger.
#ifdef PIPE_BUF
constexpr std::size_t kSystemPipeBuf = PIPE_BUF;
#else
constexpr std::size_t kSystemPipeBuf = _POSIX_PIPE_BUF;
#endif
#ifdef CLIENT_PIPE_BUF
constexpr std::size_t kPipeBuf = CLIENT_PIPE_BUF;
static_assert(kPipeBuf > 0 && kPipeBuf <= kSystemPipeBuf,
              "a write larger than the system's PIPE_BUF may be split");
#else
constexpr std::size_t kPipeBuf = kSystemPipeBuf;
#endif

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  [[nodiscard]] int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Closing by hand lets the caller see the result: on some file systems a
  // failed close is the only sign of a lost write.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// A 32-bit command of 2 GiB or more is larger than PTRDIFF_MAX, and the
// compilers take a larger offset into it as negative: it is only ever moved
// through in steps of at most kMaxTransfer bytes.
static_assert(kMaxTransfer <= PTRDIFF_MAX);
char* advance(char* at, std::size_t by) {
  for (; by > kMaxTransfer; by -= kMaxTransfer) {
    at += kMaxTransfer;
  }
  return at + by;
}

// Holds the command in memory mapped for it alone: sized once when the size
// is known, never zero-filled by us, and grown when it is not. Unlike the C
// library's heap, it holds more than PTRDIFF_MAX bytes on a 32-bit system.
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&&) = delete;
  Buffer& operator=(Buffer&&) = delete;
  ~Buffer() {
    if (data_ != nullptr) {
      munmap(data_, capacity_);
    }
  }

  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

  bool reserve(std::size_t wanted) {
    const std::size_t page = page_for(wanted);
    if (wanted > SIZE_MAX - page) {
      return false;
    }
    const std::size_t capacity = (wanted + page - 1) / page * page;
    void* memory = mapping_grown_to(capacity);
    if (memory == MAP_FAILED) {
      return false;
    }
    data_ = static_cast<char*>(memory);
    end_ = advance(data_, size_);
    capacity_ = capacity;
#if CLIENT_LINUX
    // Faulting in a large buffer page by page costs more than copying into
    // it; huge pages cut the faults by a factor of 512. Refusal is harmless.
    if (page == kHugePage) {
      madvise(data_, capacity_, MADV_HUGEPAGE);
    }
#endif
    return true;
  }

  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  [[nodiscard]] bool full() const { return size_ == capacity_; }
  std::span<char> spare() { return {end_, capacity_ - size_}; }
  void commit(std::size_t n) {
    end_ = advance(end_, n);
    size_ += n;
  }
  [[nodiscard]] std::string_view text() const { return {data_, size_}; }

 private:
  // Maps memory of the buffer's own: the address of the mapping, or
  // MAP_FAILED. An address asked for is only a hint, which the system may
  // pass over for another, unless flags say more.
#ifdef MAP_ANONYMOUS
  static void* map(std::size_t size, void* at = nullptr, int flags = 0) {
    return mmap(at, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
  }
#else
  // Anonymous memory is in POSIX only since 2024, and a system asked for
  // POSIX 2008 alone hides it (glibc, and macOS its MAP_ANON too): a private
  // mapping of /dev/zero is the same memory, the way POSIX has always had.
  // The mapping outlives the descriptor, and the close has nothing to lose.
  static void* map(std::size_t size, void* at = nullptr, int flags = 0) {
    const Fd zero(open("/dev/zero", O_RDONLY | O_CLOEXEC));
    if (!zero) {
      return MAP_FAILED;
    }
    return mmap(at, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | flags, zero.get(), 0);
  }
#endif

  // Past a few dozen pages, the buffer is sized in steps of a huge page. On
  // Linux it is backed by them, and every small page would cost a fault, so
  // one huge page (at most 2 MiB more memory) comes out cheaper. Everywhere
  // the steps leave room, address space that is never touched unless read
  // into, for a file that grew a little since it was measured: a 32-bit
  // process holding 2 GiB may have no room left to grow the buffer.
  static std::size_t page_for(std::size_t wanted) {
    constexpr std::size_t kHugePageWorthIt = std::size_t{256} << 10;
    return wanted > kHugePageWorthIt ? kHugePage : static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  }

  // The buffer's mapping grown to capacity bytes, or MAP_FAILED: in place
  // where the addresses just after it are free, and moved where they are
  // not. Moving needs room for the old buffer and the new one at once, which
  // a 32-bit process holding a gigabyte may not have.
  void* mapping_grown_to(std::size_t capacity) {
    if (data_ == nullptr) {
      return map(capacity);
    }
    // Linux's mremap extends a mapping in place where it can, and otherwise
    // moves its pages without copying them. On other systems, and in a 32-bit
    // process, the rest is first asked for just after the buffer: POSIX
    // cannot extend a mapping otherwise, and may pass over the address for
    // another, as may a kernel older than MAP_FIXED_NOREPLACE; that mapping
    // is undone. qemu-user, which runs 32-bit programs on a 64-bit kernel,
    // extends one this way alone: its mremap moves a mapping wherever it
    // grows one, so that the old and the new must fit side by side (Debian
    // 13's: a 32-bit client took 2 GiB from a pipe asking mremap first, and
    // 3 GiB asking here first). The rest may then stay a mapping apart from
    // a buffer that mremap once moved, which a later move cannot carry, and
    // the buffer is copied instead: only a 32-bit process pays for that.
#if CLIENT_LINUX
    constexpr bool kAfterFirst = sizeof(void*) < 8;
    constexpr int kThereOrNowhere = MAP_FIXED_NOREPLACE;
#else
    constexpr bool kAfterFirst = true;
    constexpr int kThereOrNowhere = 0;
#endif
    if constexpr (kAfterFirst) {
      char* after = advance(data_, capacity_);
      void* rest = map(capacity - capacity_, after, kThereOrNowhere);
      if (rest == after) {
        return data_;
      }
      if (rest != MAP_FAILED) {
        munmap(rest, capacity - capacity_);
      }
    }
#if CLIENT_LINUX
    void* moved = mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    if (moved != MAP_FAILED) {
      return moved;
    }
#endif
    return mapping_copied_to(capacity);
  }

  // A new mapping of capacity bytes that holds a copy of what was read, or
  // MAP_FAILED.
  void* mapping_copied_to(std::size_t capacity) {
    void* memory = map(capacity);
    if (memory == MAP_FAILED) {
      return memory;
    }
    char* to = static_cast<char*>(memory);
    const char* from = data_;
    for (std::size_t left = size_; left > 0;) {
      const std::size_t step = std::min(left, kMaxTransfer);
      std::memcpy(to, from, step);
      to += step;
      from += step;
      left -= step;
    }
    munmap(data_, capacity_);
    return memory;
  }

  char* data_ = nullptr;
  char* end_ = nullptr;  // just after the last byte read
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

iovec iovec_of(std::string_view bytes) {
  return {.iov_base = const_cast<char*>(bytes.data()), .iov_len = bytes.size()};
}

// Writes every byte of the pieces, carrying on from the first byte the
// kernel did not take. One call moves at most kMaxTransfer bytes: as many
// whole pieces as fit, or else the start of the first.
bool write_all(int fd, std::span<iovec> pieces) {
  for (;;) {
    while (!pieces.empty() && pieces.front().iov_len == 0) {
      pieces = pieces.subspan(1);
    }
    if (pieces.empty()) {
      return true;
    }
    std::size_t count = 0;
    for (std::size_t total = 0;
         count < pieces.size() && pieces[count].iov_len <= kMaxTransfer - total; ++count) {
      total += pieces[count].iov_len;
    }
    const ssize_t n = count > 0 ? writev(fd, pieces.data(), static_cast<int>(count))
                                : write(fd, pieces.front().iov_base, kMaxTransfer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    for (auto written = static_cast<std::size_t>(n); written > 0;) {
      const std::size_t taken = std::min(written, pieces.front().iov_len);
      pieces.front() = iovec_of(
          std::string_view(static_cast<char*>(pieces.front().iov_base), pieces.front().iov_len)
              .substr(taken));
      written -= taken;
      if (pieces.front().iov_len == 0) {
        pieces = pieces.subspan(1);
      }
    }
  }
}

bool write_all(int fd, std::string_view bytes) {
  std::array pieces{iovec_of(bytes)};
  return write_all(fd, pieces);
}

// A write that fails raises a signal of its own: SIGPIPE with EPIPE, when
// the reader has gone, and SIGXFSZ with EFBIG, past the file-size limit.
// Where such a write must not end the run, the signals are held back while
// it is made, and the one it raised is taken off again before they are let
// through, so that the status still speaks. Signals the parent had blocked
// stay as they were, and one sent by another process meanwhile is let
// through. Nothing is caught or ignored.
class HeldBack {
 public:
  explicit HeldBack(std::initializer_list<int> signals) {
    sigemptyset(&held_);
    for (const int signal : signals) {
      sigaddset(&held_, signal);
    }
    pthread_sigmask(SIG_BLOCK, &held_, &previous_);
  }
  HeldBack(const HeldBack&) = delete;
  HeldBack& operator=(const HeldBack&) = delete;
  HeldBack(HeldBack&&) = delete;
  HeldBack& operator=(HeldBack&&) = delete;
  ~HeldBack() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

  // The signal that a write failing with error raises, if any.
  static int signal_of(int error) {
    if (error == EPIPE) {
      return SIGPIPE;
    }
    return error == EFBIG ? SIGXFSZ : 0;
  }

  // Takes off again the signal that a write made while holding raised in
  // failing with error, where it is pending and the parent had not blocked
  // it already.
  void failed_with(int error) {
    const int raised = signal_of(error);
    sigset_t pending;
    sigemptyset(&pending);
    if (raised == 0 || sigismember(&held_, raised) != 1 || sigismember(&previous_, raised) != 0 ||
        sigpending(&pending) != 0 || sigismember(&pending, raised) != 1) {
      return;
    }
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, raised);
    int taken = 0;
    sigwait(&one, &taken);
  }

 private:
  sigset_t held_{};
  sigset_t previous_{};
};

// Writes every byte with the signals held back, taking off the one that a
// failed write raised.
bool write_all_held(int fd, std::span<iovec> pieces, std::initializer_list<int> signals) {
  HeldBack held(signals);
  const bool written = write_all(fd, pieces);
  if (!written) {
    held.failed_with(errno);
  }
  return written;
}

// Writes the echo or a message. Both are courtesies: a standard stream that
// is closed, full, past the file-size limit or a pipe whose reader has gone
// must not stop the delivery or change the status that tells the outcome.
void write_notice(int fd, std::span<iovec> pieces) {
  write_all_held(fd, pieces, {SIGPIPE, SIGXFSZ});
}

void report(std::string_view what, std::string_view path) {
  std::array pieces{iovec_of(what), iovec_of(path), iovec_of("\n.")};
  write_notice(STDERR_FILENO, pieces);
}

// Opens path on a descriptor above standard error. Started with a standard
// stream closed, a plain open would reuse its number, and the echo or a
// message would then land in the pipe or the command file.
Fd open_above_stdio(const char* path, int flags, mode_t mode = 0) {
  const int fd = open(path, flags | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0 || fd > STDERR_FILENO) {
    return Fd(fd);
  }
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  // The caller reads errno for fcntl's failure; close may change it.
  const int error = errno;
  close(fd);
  errno = error;
  return Fd(high);
}

// Asking for creation of a path that exists is refused where the kernel
// protects FIFOs and files of other users in sticky directories such as
// /tmp (Debian's and Ubuntu's default), although opening them is allowed;
// so the pipe is made only where it is not there. Not O_TRUNC: an existing
// file is emptied only once the command has been read whole.
Fd open_pipe(const char* path) {
  Fd pipe = open_above_stdio(path, O_WRONLY);
  if (pipe || errno != ENOENT) {
    return pipe;
  }
  return open_above_stdio(path, O_WRONLY | O_CREAT, 0664);
}

// Whether opening path with O_CREAT could make a file: not an empty one, and
// only in a folder that is there (a dangling link's own, for its target's).
bool could_be_made(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view folder =
      slash == std::string_view::npos ? "." : path.substr(0, std::max<std::size_t>(slash, 1));
  std::array<char, kPathMax> terminated{};
  if (path.empty() || folder.size() >= terminated.size()) {
    return false;
  }
  std::memcpy(terminated.data(), folder.data(), folder.size());
  struct stat info = {};
  return stat(terminated.data(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Two mistakes in the paths are refused before anything is read, each with
// the status and message of the path at fault:
//
// - One file for both (254). Reading and writing would fight over it: the
//   command would be written over itself, and a FIFO that the client holds
//   open for writing would never meet end-of-file.
// - The paths swapped (253). Reading a server's FIFO would take what another
//   client sends the server, to be lost where the first path leads, and both
//   would report delivery. So where the command path leads to a FIFO with a
//   name, the first path must lead to one too, as for a relay: a regular
//   file, nothing (which the open would make a file), a pipe without a name
//   or a device is refused. A directory or a socket, which no open for
//   writing takes, is the first path's own fault (254).
//
// A pipe that pipe() makes, as a shell hands over its pipe or a process
// substitution (/dev/stdin, /dev/fd/N, <(...)), has no name. The kernel
// tells it from a FIFO with a name, never a path's text: every pipe is on
// one device that no FIFO of a file system is on (Linux has a file system
// of pipes, FreeBSD gives them one st_dev, macOS 0). Where that device
// cannot be learnt, the rule fails closed, as it does for a command path
// that cannot be seen.
//
// The paths are looked at before either is opened, so that a refusal opens
// nothing (opening a server's FIFO would release a writer waiting in its
// own open); the first path only where the command path may lead to a FIFO
// with a name. Any other command costs one look, and a pipe without a name
// the pipe made to tell it too (pipe, fstat, two closes). One regular file
// for both is found once the first path is open, before anything is
// written. What was opened is judged again, as either path may have moved.
class Mistakes {
 public:
  std::optional<Status> before_opening(const char* pipe_path, const char* command_path) {
    struct stat command = {};
    const bool seen = stat(command_path, &command) == 0;
    if (seen ? !named(command, /*untold_counts=*/true) : errno == ENOENT) {
      return std::nullopt;
    }
    struct stat pipe = {};
    if (stat(pipe_path, &pipe) != 0) {
      // Nothing there is a regular file once opened.
      return errno == ENOENT && could_be_made(pipe_path) ? kSwapped : kPipeOpen;
    }
    return judged(pipe, seen ? &command : nullptr);
  }

  // The status that refuses what the first path and the command path lead
  // to (nullptr where the command path's cannot be seen), or nothing.
  std::optional<Status> judged(const struct stat& pipe, const struct stat* command) {
    if (command != nullptr && same_file(pipe, *command)) {
      return kOneFileForBoth;
    }
    if (command != nullptr && !named(*command, /*untold_counts=*/true)) {
      return std::nullopt;
    }
    if (S_ISDIR(pipe.st_mode) || S_ISSOCK(pipe.st_mode)) {
      return kPipeOpen;
    }
    return named(pipe, /*untold_counts=*/false) ? std::nullopt : std::optional(kSwapped);
  }

 private:
  static bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
           (S_ISREG(a.st_mode) || S_ISFIFO(a.st_mode));
  }

  // Whether info is a FIFO with a name rather than a pipe without one; a
  // FIFO that cannot be told is one where untold_counts.
  bool named(const struct stat& info, bool untold_counts) {
    return S_ISFIFO(info.st_mode) && (pipes() ? pipes() != info.st_dev : untold_counts);
  }

  // The device of pipes without a name, learnt from one made for the
  // purpose, once; nothing where none can be made or looked at.
  const std::optional<dev_t>& pipes() {
    if (!looked_) {
      looked_ = true;
      std::array<int, 2> ends{};
      if (pipe(ends.data()) == 0) {
        const Fd reading(ends[0]);
        const Fd writing(ends[1]);
        struct stat made = {};
        if (fstat(reading.get(), &made) == 0) {
          pipes_ = made.st_dev;
        }
      }
    }
    return pipes_;
  }

  bool looked_ = false;
  std::optional<dev_t> pipes_;
};

// Reads from offset until into is full or the file ends: the count read,
// or nothing on an error.
std::optional<std::size_t> read_at(int fd, std::span<char> into, off_t offset) {
  std::size_t done = 0;
  while (!into.empty()) {
    const ssize_t n = pread(fd, into.data(), std::min(into.size(), kMaxTransfer),
                            offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    into = into.subspan(static_cast<std::size_t>(n));
    done += static_cast<std::size_t>(n);
  }
  return done;
}

struct HalfRead {
  int fd;
  std::span<char> into;
  off_t offset;
  std::optional<std::size_t> got;
};

void* read_half(void* range) {
  auto& r = *static_cast<HalfRead*>(range);
  r.got = read_at(r.fd, r.into, r.offset);
  return nullptr;
}

// Filling fresh memory is half copying, half the kernel clearing pages, and
// the reader at the other end sits idle until the whole command is in: a
// second thread reading the second half does both twice as fast. Without a
// thread, one reads it all.
std::optional<std::size_t> read_in_halves(int fd, std::span<char> into) {
#if CLIENT_LINUX
  // The halves meet on a huge-page boundary, so that no page is faulted by
  // both threads.
  const std::size_t half = into.size() / 2 / Buffer::kHugePage * Buffer::kHugePage;
#else
  const std::size_t half = into.size() / 2;
#endif
  HalfRead second{.fd = fd,
                  .into = into.subspan(half),
                  .offset = static_cast<off_t>(half),
                  .got = std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kHelperStack);
  pthread_t helper{};
  const bool started = pthread_create(&helper, &attr, read_half, &second) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    return read_at(fd, into, 0);
  }
  const auto first = read_at(fd, into.first(half), 0);
  pthread_join(helper, nullptr);
  if (!first || !second.got) {
    return std::nullopt;
  }
  // A file that shrank since it was measured ends in the first half.
  return *first < half ? *first : half + *second.got;
}

// Makes room in a full buffer for a source that reports no size: doubling,
// so that the copies stay few, or, where the address space has no room for
// that, by the largest step that fits, down to the least it grows by. A
// 32-bit process holding 1 GiB has no 2 GiB to move it to, yet room for
// much of the rest: only a command that truly does not fit is refused.
bool grow(Buffer& buffer) {
  for (std::size_t step = buffer.capacity(); step > 0; step /= 2) {
    if (step <= SIZE_MAX - buffer.capacity() && buffer.reserve(buffer.capacity() + step)) {
      return true;
    }
  }
  return false;
}

bool read_whole(int fd, const struct stat& info, Buffer& buffer) {
  // One spare byte lets the read that meets end-of-file land in the same
  // buffer; sources that report no size (FIFOs, /proc) grow by doubling.
  const bool sized = S_ISREG(info.st_mode) && info.st_size > 0;
  // A size that this process cannot address is refused whole, never cut.
  if (sized && static_cast<std::uintmax_t>(info.st_size) >= SIZE_MAX) {
    return false;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  if (!buffer.reserve(sized ? size + 1 : kUnknownSizeStart)) {
    return false;
  }
  if (sized && size >= kSplitReadAt) {
    const auto got = read_in_halves(fd, buffer.spare().first(size));
    if (!got) {
      return false;
    }
    buffer.commit(*got);
    if (*got < size) {
      return true;
    }
    // pread left the offset at the start; go on from the measured end in
    // case the file has grown since.
    if (lseek(fd, info.st_size, SEEK_SET) < 0) {
      return false;
    }
  }
  for (;;) {
    if (buffer.full() && !grow(buffer)) {
      return false;
    }
    const auto spare = buffer.spare();
    const ssize_t n = read(fd, spare.data(), std::min(spare.size(), kMaxTransfer));
    if (n == 0) {
      return true;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    buffer.commit(static_cast<std::size_t>(n));
  }
}

#if CLIENT_LINUX
std::size_t max_pipe_size() {
  constexpr std::size_t kKernelDefault = std::size_t{1} << 20;
  const Fd limit = open_above_stdio("/proc/sys/fs/pipe-max-size", O_RDONLY);
  std::array<char, 32> digits{};
  const ssize_t n = limit ? read(limit.get(), digits.data(), digits.size()) : -1;
  std::size_t value = 0;
  for (const char c : std::span(digits.data(), n > 0 ? static_cast<std::size_t>(n) : 0)) {
    if (c < '0' || c > '9') {
      break;
    }
    value = (value * 10) + static_cast<std::size_t>(c - '0');
  }
  return value > 0 ? value : kKernelDefault;
}

// With the default 64 KiB every few pages of a large command cost the reader
// a wake-up. Raise the capacity up to what an unprivileged process may have,
// never lower it, and carry on as before if the kernel says no.
void widen_pipe(int fd, std::size_t wanted) {
  const int current = fcntl(fd, F_GETPIPE_SZ);
  if (current < 0 || std::cmp_less_equal(wanted, current)) {
    return;
  }
  const std::size_t size = std::min({wanted, max_pipe_size(), std::size_t{INT_MAX}});
  if (std::cmp_greater(size, current)) {
    fcntl(fd, F_SETPIPE_SZ, static_cast<int>(size));
  }
}

// Hands the buffer's pages to the pipe instead of copying them; the buffer is
// never written again, so the reader sees exactly the command. Where splicing
// is refused, write(2) takes the rest and reports any real error.
bool send_stretch(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    iovec rest = iovec_of(bytes.substr(0, kMaxTransfer));
    const ssize_t n = vmsplice(fd, &rest, 1, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return write_all(fd, bytes);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}
#else
// POSIX has no way to ask for a wider pipe.
void widen_pipe(int /*fd*/, std::size_t /*wanted*/) {}

bool send_stretch(int fd, std::string_view bytes) { return write_all(fd, bytes); }
#endif

// Several clients may write into one FIFO at once, and the kernel keeps a
// write of at most PIPE_BUF bytes whole (4096 on Linux, 512 on macOS and the
// BSDs); a larger one may be split wherever the pipe fills, and another
// writer's bytes then land in the middle of a line. So a larger command goes
// out in pieces of whole lines: each piece is one write of at most PIPE_BUF
// bytes that ends just after a line feed, and holds as many lines as fit, so
// that the writes are few. The last line needs no line feed of its own.
//
// Returns the length of the piece that text begins with, or 0 when text
// begins with a line longer than PIPE_BUF, which no writer can keep whole.
std::size_t whole_lines(std::string_view text) {
  if (text.size() <= kPipeBuf) {
    return text.size();
  }
  const std::size_t last = text.substr(0, kPipeBuf).rfind('\n');
  return last == std::string_view::npos ? 0 : last + 1;
}

// A line longer than PIPE_BUF goes out on its own, as fast as the system
// allows, and the lines around it stay whole. Its end is looked for one
// stretch at a time, each sent before the next is scanned, so that the
// search runs while the reader takes what went before: a command of
// gigabytes with no line feed costs no pass of its own over memory.
bool send_in_lines(int fd, std::string_view text) {
  constexpr std::size_t kStretch = std::size_t{1} << 20;
  for (bool line_start = true; !text.empty();) {
    const std::size_t lines = line_start ? whole_lines(text) : 0;
    if (lines > 0) {
      if (!write_all(fd, text.substr(0, lines))) {
        return false;
      }
      text.remove_prefix(lines);
      continue;
    }
    const std::string_view ahead = text.substr(0, kStretch);
    const std::size_t end = ahead.find('\n');
    line_start = end != std::string_view::npos;
    const std::size_t stretch = line_start ? end + 1 : ahead.size();
    if (!send_stretch(fd, text.substr(0, stretch))) {
      return false;
    }
    text.remove_prefix(stretch);
  }
  return true;
}

// Lines exist only in text, and text holds no NUL byte: tar archives,
// compressed streams and other binary data hold many, from their first
// blocks on. Such a command goes out as cat sends it, in whole pages, for
// its readers take it in blocks of a fixed size (tar in 512-byte blocks)
// and fail on a partial one, which pieces cut at line feeds would give
// them. Only the start is looked at, as grep and git tell binary data, so
// that a text of gigabytes costs no pass of its own over memory.
bool is_text(std::string_view text) {
  constexpr std::size_t kLookedAt = std::size_t{8} << 10;
  return text.substr(0, kLookedAt).find('\0') == std::string_view::npos;
}

bool send(int fd, const struct stat& info, std::string_view text) {
  if (S_ISFIFO(info.st_mode)) {
    if (text.size() > kPipeBuf) {
      widen_pipe(fd, text.size());
      if (!is_text(text)) {
        return send_stretch(fd, text);
      }
    }
    return send_in_lines(fd, text);
  }
  // A regular file in the pipe's place that crosses the file-size limit is a
  // failed write, as a full disk is, not the end of the run. No other write
  // can raise SIGXFSZ, and holding it there would hold one that another
  // process sends for as long as a full FIFO keeps the write waiting.
  std::array pieces{iovec_of(text)};
  if (!S_ISREG(info.st_mode)) {
    return write_all(fd, pieces);
  }
  return write_all_held(fd, pieces, {SIGXFSZ});
}

struct Paths {
  const char* pipe;
  const char* command;
};

// Ends a failed run with the one message of its status, which names the
// path at fault: the status for main to return.
int fail(Status status, const Paths& paths) {
  if (status == kUsage) {
    std::array usage{iovec_of("Use: client namedPipe commandFile\n")};
    write_notice(STDERR_FILENO, usage);
  } else if (status == kPipeOpen || status == kPipeWrite) {
    report(status == kPipeOpen ? "Cannot open the pipe " : "Cannot write to the pipe ", paths.pipe);
  } else {
    report(
        status == kCommandOpen ? "Cannot open the command file " : "Cannot read the command file ",
        paths.command);
  }
  return status;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 3) {
    return fail(kUsage, {});
  }
  const Paths paths{.pipe = argv[1], .command = argv[2]};

  Mistakes mistakes;
  if (const auto refused = mistakes.before_opening(paths.pipe, paths.command)) {
    return fail(*refused, paths);
  }

  Fd pipe = open_pipe(paths.pipe);
  struct stat pipe_info = {};
  if (!pipe || fstat(pipe.get(), &pipe_info) != 0) {
    return fail(kPipeOpen, paths);
  }

  // An existing file in the pipe's place is left as it was.
  const Fd command = open_above_stdio(paths.command, O_RDONLY);
  struct stat command_info = {};
  if (!command || fstat(command.get(), &command_info) != 0) {
    return fail(kCommandOpen, paths);
  }
  if (const auto refused = mistakes.judged(pipe_info, &command_info)) {
    return fail(*refused, paths);
  }

  // The whole command is in memory before anything goes out, so a failed
  // read never leaves half a command in the pipe.
  Buffer buffer;
  if (!read_whole(command.get(), command_info, buffer)) {
    return fail(kCommandRead, paths);
  }
  const std::string_view text = buffer.text();

  // A regular file in the pipe's place is emptied, as a shell's "> file"
  // would empty it, but only now that the command is safe in memory: a
  // command file that cannot be opened or read leaves it as it was.
  if (S_ISREG(pipe_info.st_mode) && ftruncate(pipe.get(), 0) != 0) {
    return fail(kPipeOpen, paths);
  }

  std::array echo{iovec_of("Client writing: "), iovec_of(text), iovec_of("\n")};
  write_notice(STDOUT_FILENO, echo);

  if (!send(pipe.get(), pipe_info, text) || pipe.close() != 0) {
    return fail(kPipeWrite, paths);
  }
  return kDelivered;
}
