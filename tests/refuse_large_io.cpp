// SPDX-License-Identifier: MIT
// Preloaded into the client (LD_PRELOAD), this makes the C library's reads
// and writes refuse what macOS refuses: a call that asks for more than
// INT_MAX bytes, or a readv or writev whose pieces add up to more, fails
// with EINVAL instead of moving less. CLIENT_TEST_MAX_TRANSFER sets a
// smaller bound, so that a test can see the library at work at all.

// Both the plain and the 64-bit names are defined here, each as itself,
// and not as the C library's checked versions, which are inline
// definitions of the same names. 64-bit times need 64-bit offsets, and a
// 32-bit machine's compiler may ask for them (Debian 13's armhf); nothing
// here has a time in it.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

std::size_t bound() {
  static const std::size_t chosen = [] {
    const char* text = std::getenv("CLIENT_TEST_MAX_TRANSFER");
    const unsigned long long asked =
        text != nullptr ? std::strtoull(text, nullptr, 10) : unsigned{INT_MAX};
    // Past what a 32-bit size holds, nothing is refused.
    return static_cast<std::size_t>(std::min<unsigned long long>(asked, SIZE_MAX));
  }();
  return chosen;
}

bool refused(std::size_t count) {
  if (count <= bound()) {
    return false;
  }
  errno = EINVAL;
  return true;
}

bool refused(const iovec* pieces, int count) {
  std::size_t total = 0;
  for (const iovec& piece : std::span(pieces, count < 0 ? 0 : static_cast<std::size_t>(count))) {
    total += piece.iov_len;
  }
  return refused(total);
}

// The C library's own function of that name.
template <typename Function>
Function* next(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buffer, std::size_t count) {
  static auto* real = next<ssize_t(int, void*, std::size_t)>("read");
  return refused(count) ? -1 : real(fd, buffer, count);
}

ssize_t write(int fd, const void* buffer, std::size_t count) {
  static auto* real = next<ssize_t(int, const void*, std::size_t)>("write");
  return refused(count) ? -1 : real(fd, buffer, count);
}

ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) {
  static auto* real = next<ssize_t(int, void*, std::size_t, off_t)>("pread");
  return refused(count) ? -1 : real(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, std::size_t count, off64_t offset) {
  static auto* real = next<ssize_t(int, void*, std::size_t, off64_t)>("pread64");
  return refused(count) ? -1 : real(fd, buffer, count, offset);
}

ssize_t pwrite(int fd, const void* buffer, std::size_t count, off_t offset) {
  static auto* real = next<ssize_t(int, const void*, std::size_t, off_t)>("pwrite");
  return refused(count) ? -1 : real(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, std::size_t count, off64_t offset) {
  static auto* real = next<ssize_t(int, const void*, std::size_t, off64_t)>("pwrite64");
  return refused(count) ? -1 : real(fd, buffer, count, offset);
}

ssize_t readv(int fd, const iovec* pieces, int count) {
  static auto* real = next<ssize_t(int, const iovec*, int)>("readv");
  return refused(pieces, count) ? -1 : real(fd, pieces, count);
}

ssize_t writev(int fd, const iovec* pieces, int count) {
  static auto* real = next<ssize_t(int, const iovec*, int)>("writev");
  return refused(pieces, count) ? -1 : real(fd, pieces, count);
}

}  // extern "C"
