// SPDX-License-Identifier: MIT
// Several clients writing into one FIFO at once: no line of at most
// PIPE_BUF bytes may reach the reader torn by another writer's bytes. Seen
// two ways: in the writes themselves, as strace shows each one, and in a
// real race of many clients.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

#include "expected.hpp"
#include "harness.hpp"

namespace {

using namespace harness;

// Where the client under test cuts: the size its build was given, else the
// system's.
const std::size_t kPipeBuf = client_build().pipe_buf;

// A line of this many bytes, its line feed included, that says where it
// came from: "<tag> <seq> " and then filler.
std::string line_of(std::size_t length, const std::string& tag, std::size_t seq) {
  std::string line = tag;
  line.append(" ").append(std::to_string(seq)).append(" ");
  if (line.size() + 1 > length) {
    return std::string(length - 1, tag[0]) + "\n";
  }
  for (std::size_t i = line.size(); i + 1 < length; ++i) {
    line += static_cast<char>('a' + (seq * 7 + i) % 26);
  }
  return line + "\n";
}

std::string lines_of(const std::vector<std::size_t>& lengths, const std::string& tag = "x") {
  std::string text;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    text += line_of(lengths[i], tag, i);
  }
  return text;
}

// One system call's bytes for the pipe, as strace showed them.
struct Write {
  std::string call;
  std::string bytes;  // what it asked to write
  long long taken;    // what the kernel took
};

std::string hex_escaped(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    const auto byte = static_cast<unsigned char>(c);
    escaped += "\\x";
    escaped += kDigits[byte >> 4U];
    escaped += kDigits[byte & 0xfU];
  }
  return escaped;
}

std::string unescaped(const std::string& escaped) {
  std::string bytes;
  for (std::size_t i = 0; i + 3 < escaped.size() + 1; i += 4) {
    bytes += static_cast<char>(std::stoi(escaped.substr(i + 2, 2), nullptr, 16));
  }
  return bytes;
}

// The writes, writevs and vmsplices into the file at path, from a trace made
// with -xx (every byte as \xNN, paths too) and -y (paths beside descriptors).
// Every byte being escaped, no quote or bracket inside a string can mislead.
std::vector<Write> writes_into(const std::string& path, const std::string& trace) {
  std::string into = "<";
  into.append(hex_escaped(path)).append(">, ");
  std::vector<Write> writes;
  std::ifstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const std::string call = line.substr(0, line.find('('));
    const std::size_t arguments = line.find(into);
    const std::size_t result = line.rfind(") = ");
    if ((call != "write" && call != "writev" && call != "vmsplice") ||
        arguments == std::string::npos || result == std::string::npos) {
      continue;
    }
    Write write{.call = call, .taken = std::stoll(line.substr(result + 4))};
    for (std::size_t open = line.find('"', arguments); open < result;
         open = line.find('"', open + 1)) {
      const std::size_t close = line.find('"', open + 1);
      write.bytes += unescaped(line.substr(open + 1, close - open - 1));
      EXPECT_NE(line.substr(close + 1, 3), "...") << "strace cut a string short: raise its -s";
      open = close;
    }
    writes.push_back(std::move(write));
  }
  return writes;
}

// Where each line of text starts, and the end of text as the last entry.
std::vector<std::size_t> line_starts(const std::string& text) {
  std::vector<std::size_t> starts{0};
  for (std::size_t at = text.find('\n'); at != std::string::npos && at + 1 < text.size();
       at = text.find('\n', at + 1)) {
    starts.push_back(at + 1);
  }
  starts.push_back(text.size());
  return starts;
}

// The promise, checked against the writes that carried text: each write is
// either whole lines, at most PIPE_BUF bytes in all, or part of one line
// longer than PIPE_BUF and nothing else; a write of whole lines takes as many
// as fit; and the writes put together are text. Stops at the first write
// that breaks it.
void expect_whole_line_pieces(const std::string& text, const std::vector<Write>& writes) {
  const auto starts = line_starts(text);
  const auto line_at = [&](std::size_t offset) {
    return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), offset) -
                                    starts.begin() - 1);
  };
  std::size_t offset = 0;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const Write& write = writes[i];
    SCOPED_TRACE(write.call + " #" + std::to_string(i) + " of " +
                 std::to_string(write.bytes.size()) + " bytes at offset " + std::to_string(offset));
    ASSERT_GT(write.taken, 0) << "a failed write";
    ASSERT_LE(offset + write.bytes.size(), text.size()) << "more bytes than the command";
    ASSERT_TRUE(same_bytes(write.bytes, text.substr(offset, write.bytes.size())))
        << "not the command's next bytes";
    const std::size_t first = line_at(offset);
    const std::size_t end = offset + write.bytes.size();
    const bool long_line = starts[first + 1] - starts[first] > kPipeBuf;
    if (long_line) {
      ASSERT_LE(end, starts[first + 1]) << "a long line's write carries the next line too";
    } else {
      // A splice hands over pages, and the kernel keeps no number of them
      // whole against another writer's bytes.
      ASSERT_NE(write.call, "vmsplice") << "short lines spliced, not written";
      ASSERT_LE(write.bytes.size(), kPipeBuf) << "a write of short lines larger than PIPE_BUF";
      ASSERT_EQ(starts[first], offset) << "a write that starts inside a line";
      const std::size_t next = line_at(end);
      ASSERT_EQ(starts[next], end) << "a write that ends inside a line";
      if (end < text.size() && starts[next + 1] - starts[next] <= kPipeBuf) {
        ASSERT_GT(write.bytes.size() + starts[next + 1] - starts[next], kPipeBuf)
            << "the next line would have fitted in this write";
      }
    }
    if (!long_line) {
      ASSERT_EQ(static_cast<std::size_t>(write.taken), write.bytes.size())
          << "a short write of whole lines";
    }
    offset += static_cast<std::size_t>(write.taken);
  }
  EXPECT_EQ(offset, text.size()) << "the writes do not add up to the command";
}

// The writes that carried text into a FIFO, as strace saw them, from a
// client that delivered it whole. A call may ask for all that is left.
std::vector<Write> traced_writes(const std::string& text) {
  const TempDir dir;
  write_file(dir / "command", text);
  make_fifo(dir / "fifo");
  FifoReader reader(dir / "fifo");
  const Result result =
      run({.args = {dir / "fifo", dir / "command"},
           .stdout_path = "/dev/null",
           .environment = {without_leak_check()},
           .wrapper = {"strace", "-qq", "-e", "trace=write,writev,vmsplice", "-e", "signal=none",
                       "-xx", "-y", "-s", std::to_string(text.size()), "-o", dir / "trace"}});
  expect_exit(result, 0);
  EXPECT_TRUE(same_bytes(reader.get().bytes, text));
  return writes_into(dir / "fifo", dir / "trace");
}

TEST(Pieces, EachWriteIsWholeLinesUpToPipeBufOrPartOfOneLongLine) {
  if (const auto why = strace_unusable()) {
    GTEST_SKIP() << *why;
  }
  const std::size_t kLong = kPipeBuf + 1;
  // The stretch a long line's end is looked for in, one at a time.
  const std::size_t kStretch = std::size_t{1} << 20;
  // A line longer than the stretches a long line is looked at in (1 MiB).
  const std::size_t kVeryLong = (std::size_t{2} << 20) + 3;
  // Line feeds just before, at and just after each boundary: lines of those
  // lengths, each followed by short ones, and short lines that together end
  // there, each group after a long line so that it starts a piece.
  std::vector<std::size_t> around_pipe_buf;
  std::vector<std::size_t> around_stretch;
  for (const std::size_t at : {kPipeBuf - 1, kPipeBuf, kPipeBuf + 1}) {
    around_pipe_buf.insert(around_pipe_buf.end(), {at, 3, 5, kLong, 100, at - 100, 7, kLong});
    for (const std::size_t stretches : {std::size_t{1}, std::size_t{2}}) {
      around_stretch.insert(around_stretch.end(), {at - kPipeBuf + stretches * kStretch, 3, 5});
    }
  }
  std::string mixed =
      lines_of({1, 100,      kPipeBuf, 2,  kLong, 100,       100, kPipeBuf - 1, 1,    5000,
                3, kPipeBuf, kPipeBuf, 17, 9000,  kVeryLong, 40,  2000,         2097, 1});
  for (int i = 0; i < 300; ++i) {
    mixed += line_of(1 + (static_cast<std::size_t>(i) * 997) % 3000, "m", static_cast<size_t>(i));
  }
  std::string crlf;
  for (int i = 0; i < 400; ++i) {
    crlf += "SET key" + std::to_string(i) + " value\r\n";
  }
  const std::map<std::string, std::string> cases{
      {"lines of many lengths, no final line feed", mixed + "tail"},
      {"exactly PIPE_BUF, one write", lines_of({100, kPipeBuf - 100})},
      // Up to PIPE_BUF bytes go in one write whatever they hold; one byte
      // more, and the command is cut at its last line feed that fits.
      {"exactly PIPE_BUF without a final line feed, one inside",
       lines_of({100}) + std::string(kPipeBuf - 100, 'z')},
      {"exactly PIPE_BUF, no line feed at all", std::string(kPipeBuf, 'n')},
      {"PIPE_BUF + 1 without a final line feed, one inside",
       lines_of({100}) + std::string(kPipeBuf - 99, 'z')},
      // Only a NUL byte near the start marks a command as data, not text.
      {"a NUL byte past the first 8 KiB",
       lines_of({100, 9000, 50}) + std::string(1, '\0') + lines_of({200, 3000, 10})},
      {"PIPE_BUF + 1 of short lines", lines_of({kPipeBuf / 2, kPipeBuf / 2 + 1})},
      {"one line of PIPE_BUF bytes after another", lines_of({kPipeBuf, kPipeBuf, kPipeBuf})},
      {"a line of PIPE_BUF + 1 bytes between short ones", lines_of({10, kLong, 10})},
      {"no line feed at all", std::string(kVeryLong, 'n')},
      {"ends in a long line without a line feed", lines_of({10, 20}) + std::string(kLong, 'z')},
      {"ends in a line of PIPE_BUF bytes without a line feed, after a long line",
       lines_of({10, kLong}) + std::string(kPipeBuf, 'z')},
      {"line feeds around PIPE_BUF", lines_of(around_pipe_buf)},
      {"line feeds around the ends of the stretches", lines_of(around_stretch)},
      {"carriage return and line feed", crlf},
      {"empty lines", std::string(3 * kPipeBuf, '\n')},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const auto writes = traced_writes(text);
    if (text.size() <= kPipeBuf) {
      EXPECT_EQ(writes.size(), 1U);
    }
    expect_whole_line_pieces(text, writes);
  }
}

// The letter that names client c in its lines and its command file.
std::string tag_of(std::size_t c) { return std::string(1, static_cast<char>('A' + c)); }

// Runs that many clients at once, each sending the command file named by
// its letter, round after round, into the FIFO, which is held open between
// rounds so that the reader meets end-of-file only after the last.
void race(const TempDir& dir, std::size_t clients, std::size_t rounds) {
  const int hold = open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(hold, 0);
  for (std::size_t round = 0; round < rounds; ++round) {
    std::list<Client> running;
    for (std::size_t c = 0; c < clients; ++c) {
      running.emplace_back(
          Options{.args = {dir / "fifo", dir / tag_of(c)}, .stdout_path = "/dev/null"});
    }
    for (auto& client : running) {
      expect_exit(client.wait(), 0);
    }
  }
  close(hold);
}

// The client and number of a line as it arrived, its line feed included,
// when it is exactly one that the client sent ("<client> <n> ..."); nothing
// for a line torn by another writer's bytes.
std::optional<std::pair<std::size_t, std::size_t>> sent_line(
    const std::string& line, const std::vector<std::vector<std::string>>& sent) {
  const auto c = static_cast<std::size_t>(line[0] - 'A');
  const std::size_t n = line.size() > 2 ? std::strtoul(line.c_str() + 2, nullptr, 10) : 0;
  if (c >= sent.size() || n >= sent[c].size() || line != sent[c][n]) {
    return std::nullopt;
  }
  return std::pair{c, n};
}

TEST(Pieces, ConcurrentClientsNeverTearALine) {
  // Each client's command is lines that name it and count: "<client> <n> ...".
  // A line torn by another writer's bytes, lost or doubled, or out of its
  // client's order, breaks the sequence of that client's lines.
  constexpr std::size_t kClients = 8;
  constexpr std::size_t kRounds = 6;
  const TempDir dir;
  make_fifo(dir / "fifo");
  std::vector<std::vector<std::string>> sent(kClients);
  std::mt19937 random(20261212);
  std::uniform_int_distribution<std::size_t> length(1, kPipeBuf);
  for (std::size_t c = 0; c < kClients; ++c) {
    // From 64 KiB to 2 MiB, lines of every length up to PIPE_BUF.
    const std::size_t size = (std::size_t{64} << 10) << (c % 6);
    const std::string tag = tag_of(c);
    std::string text;
    for (std::size_t n = 0; text.size() < size; ++n) {
      sent[c].push_back(line_of(std::max<std::size_t>(length(random), 24), tag, n));
      text += sent[c].back();
    }
    write_file(dir / tag, text);
  }
  FifoReader reader(dir / "fifo");
  race(dir, kClients, kRounds);
  const auto got = reader.get();
  ASSERT_TRUE(got.eof);
  // Each line that arrived whole is found among its client's by its number.
  std::vector<std::size_t> whole(kClients, 0);
  std::vector<std::size_t> next(kClients, 0);
  std::size_t torn = 0;
  std::size_t out_of_order = 0;
  std::string first_torn;
  std::istringstream lines(got.bytes);
  for (std::string line; std::getline(lines, line);) {
    line += '\n';
    const auto sender = sent_line(line, sent);
    if (!sender) {
      if (torn++ == 0) {
        first_torn = line.substr(0, 60);
      }
      continue;
    }
    const auto [c, n] = *sender;
    if (n != next[c]) {
      ++out_of_order;
    }
    next[c] = (n + 1) % sent[c].size();
    ++whole[c];
  }
  EXPECT_EQ(torn, 0U) << "lines torn by another writer's bytes; the first: " << first_torn;
  EXPECT_EQ(out_of_order, 0U) << "lines out of their client's order";
  for (std::size_t c = 0; c < kClients; ++c) {
    EXPECT_EQ(whole[c], sent[c].size() * kRounds) << "client " << tag_of(c);
  }
}

TEST(Pieces, ConcurrentClientsKeepShortLinesWholeAroundLongOnes) {
  // Lines longer than PIPE_BUF may be torn, and are made of '#' alone, so
  // that their pieces are told apart from the short lines, which must each
  // arrive whole. Long lines end just before, at and just after PIPE_BUF and
  // just after a 1 MiB stretch, and each command ends in a line of
  // PIPE_BUF bytes with no line feed: found whole in what arrives, or torn.
  // A slow reader keeps the pipe nearly full, so a splice there often takes
  // only part of what it was given, and other writers' bytes follow it.
  constexpr std::size_t kClients = 6;
  constexpr std::size_t kRounds = 3;
  constexpr std::size_t kStretch = std::size_t{1} << 20;
  const TempDir dir;
  make_fifo(dir / "fifo");
  std::vector<std::vector<std::string>> sent(kClients);
  std::vector<std::string> last(kClients);
  for (std::size_t c = 0; c < kClients; ++c) {
    const std::string tag = tag_of(c);
    std::string text;
    for (const std::size_t length : {kPipeBuf - 1, kPipeBuf, kPipeBuf + 1, kStretch + 1}) {
      text += std::string(length - 1, '#') + "\n";
      // The first short line nearly PIPE_BUF long: sent together with the
      // long line's end, it would cross a page.
      for (std::size_t i = 0; i < 12; ++i) {
        const std::size_t size = i == 0 ? kPipeBuf - 50 : 40 + (i * 331 + c * 97) % 700;
        sent[c].push_back(line_of(size, tag, sent[c].size()));
        text += sent[c].back();
      }
    }
    last[c] = tag + " last " + std::string(kPipeBuf - 7, tag[0]);
    write_file(dir / tag, text + last[c]);
  }
  FifoReader reader(dir / "fifo",
                    Pace{.reads = {4096, 1000, 6000}, .pause = std::chrono::microseconds(20)});
  race(dir, kClients, kRounds);
  auto got = reader.get();
  ASSERT_TRUE(got.eof);
  // Each last line, taken out where it arrived whole, leaves the line that
  // followed it on a line of its own.
  for (std::size_t c = 0; c < kClients; ++c) {
    std::size_t whole = 0;
    std::string rest;
    for (std::size_t from = 0;;) {
      const std::size_t at = got.bytes.find(last[c], from);
      rest.append(got.bytes, from, at == std::string::npos ? at : at - from);
      if (at == std::string::npos) {
        break;
      }
      rest += '\n';
      ++whole;
      from = at + last[c].size();
    }
    got.bytes = std::move(rest);
    EXPECT_EQ(whole, kRounds) << "last lines of client " << tag_of(c) << " torn";
  }
  std::vector<std::size_t> whole(kClients, 0);
  std::size_t torn = 0;
  std::string first_torn;
  std::istringstream lines(got.bytes);
  for (std::string line; std::getline(lines, line);) {
    // What a long line's piece left before a short line that followed it.
    line.erase(0, line.find_first_not_of('#'));
    if (line.empty()) {
      continue;
    }
    line += '\n';
    const auto sender = sent_line(line, sent);
    if (!sender) {
      if (torn++ == 0) {
        first_torn = line.substr(0, 60);
      }
      continue;
    }
    const std::size_t c = sender->first;
    ++whole[c];
  }
  EXPECT_EQ(torn, 0U) << "lines torn by another writer's bytes; the first: " << first_torn;
  for (std::size_t c = 0; c < kClients; ++c) {
    EXPECT_EQ(whole[c], sent[c].size() * kRounds) << "client " << tag_of(c);
  }
}

// Stops a child of this process and waits until it has stopped, then lets
// it go on and waits until it has; false once it has ended instead.
bool stop_and_continue(pid_t pid) {
  for (const auto& [signal, event] : {std::pair{SIGSTOP, WSTOPPED}, {SIGCONT, WCONTINUED}}) {
    if (kill(pid, signal) != 0) {
      return false;
    }
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, event | WEXITED | WNOWAIT) != 0 ||
        info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
      return false;
    }
    // Take the event off, so that the next wait sees the next one.
    waitid(P_PID, static_cast<id_t>(pid), &info, event | WNOHANG);
  }
  return true;
}

// Data, not text: a command whose first 8 KiB hold a NUL byte, as an
// archive's or a compressed stream's do. Commands of this size, with the
// first NUL at byte at, and random bytes (short lines) after.
std::string first_nul_at(std::size_t at, std::size_t size, unsigned seed) {
  std::string text = all_bytes(size, seed);
  std::replace(text.begin(), text.begin() + static_cast<long>(at), '\0', ' ');
  text.at(at) = '\0';
  return text;
}

// Data at the boundaries of the rule: the last byte looked at for a NUL,
// and sizes from just past PIPE_BUF, which text would go out cut at its
// line feeds, to past the largest pipe a user may have.
struct DataCase {
  std::string name;
  std::string text;
};
std::vector<DataCase> data_at_the_boundaries() {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  return {
      {"first NUL at byte 8191", first_nul_at(8191, std::size_t{200} << 10, 31)},
      {"PIPE_BUF + 1 bytes", all_bytes(kPipeBuf + 1, 32)},
      {"64 KiB", all_bytes(std::size_t{64} << 10, 33)},
      {"1 MiB", all_bytes(kMiB, 34)},
      {"1 MiB + 1", all_bytes(kMiB + 1, 35)},
  };
}

TEST(Binary, ReadersOfFixedSizeBlocksMeetWholeBlocks) {
  // A command that is no text (a NUL byte near its start: an archive, a
  // compressed stream) goes out as cat sends it, in whole pages, never cut
  // at its line feeds, which random bytes hold every 256 bytes or so. A
  // reader that takes the FIFO in blocks of a fixed size, as tar does, then
  // meets only whole 512-byte blocks in every read but the last, however
  // fast it reads and whatever it asks for at a time. Whether a command cut
  // at its line feeds shows here depends on the reader emptying the pipe
  // between two writes, a real race; Binary.WritesAreWholePagesButTheLast
  // shows the cut itself.
  struct Case {
    std::string name;
    std::string text;
    std::size_t block;
  };
  const std::string large = all_bytes((std::size_t{16} << 20) + 100, 21);
  std::vector<Case> cases;
  for (const std::size_t block : {std::size_t{512}, std::size_t{4096}, std::size_t{10240}}) {
    cases.push_back({"16 MiB + 100", large, block});
  }
  for (auto& [name, text] : data_at_the_boundaries()) {
    cases.push_back({name, std::move(text), 512});
  }
  for (const auto& [name, text, block] : cases) {
    SCOPED_TRACE(name + ", in reads of " + std::to_string(block) + " bytes");
    ASSERT_NE(text.substr(0, 8192).find('\0'), std::string::npos);
    const TempDir dir;
    write_file(dir / "command", text);
    make_fifo(dir / "fifo");
    FifoReader reader(dir / "fifo", Pace{.reads = {block}});
    const Result result =
        run({.args = {dir / "fifo", dir / "command"}, .stdout_path = "/dev/null"});
    expect_exit(result, 0);
    const FifoReader::Got got = reader.get();
    EXPECT_TRUE(same_bytes(got.bytes, text));
    ASSERT_FALSE(got.reads.empty());
    std::size_t partial = 0;
    std::size_t first_partial = 0;
    for (std::size_t i = 0; i + 1 < got.reads.size(); ++i) {
      if (got.reads[i] % 512 != 0 && partial++ == 0) {
        first_partial = i;
      }
    }
    EXPECT_EQ(partial, 0U) << "of " << got.reads.size() << " reads, " << partial
                           << " before the last met a partial block, the first of "
                           << got.reads[first_partial] << " bytes (read " << first_partial << ")";
  }
}

TEST(Binary, WritesAreWholePagesButTheLast) {
  if (const auto why = strace_unusable()) {
    GTEST_SKIP() << *why;
  }
  // Why a reader of fixed-size blocks meets whole ones, write by write: the
  // kernel fills a pipe's pages in the order the writes come, so writes
  // (or splices) of whole pages leave only whole pages in the pipe. Only
  // the first 8 KiB are looked at for a NUL byte: one just after them
  // leaves text, which goes out cut just after its line feeds.
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    std::string name;
    std::string text;
    bool data;
  };
  std::vector<Case> cases{
      {"4 MiB + 100", all_bytes((std::size_t{4} << 20) + 100, 22), true},
      {"first NUL at byte 8192: text", first_nul_at(8192, std::size_t{200} << 10, 36), false},
  };
  for (auto& [name, text] : data_at_the_boundaries()) {
    cases.push_back({name, std::move(text), true});
  }
  for (const auto& [name, text, data] : cases) {
    SCOPED_TRACE(name);
    const auto writes = traced_writes(text);
    ASSERT_FALSE(writes.empty()) << "nothing written into the FIFO";
    if (!data) {
      expect_whole_line_pieces(text, writes);
      continue;
    }
    std::size_t sum = 0;
    std::vector<std::size_t> partial;  // which writes took part of a page
    for (std::size_t i = 0; i < writes.size(); ++i) {
      const auto taken = static_cast<std::size_t>(writes[i].taken);
      sum += taken;
      if (i + 1 < writes.size() && taken % page != 0) {
        partial.push_back(i);
      }
    }
    EXPECT_EQ(sum, text.size());
    if (!partial.empty()) {
      ADD_FAILURE() << partial.size() << " of " << writes.size()
                    << " writes took part of a page, the first " << writes[partial[0]].taken
                    << " bytes (write " << partial[0] << ")";
    }
  }
}

TEST(ShortWrites, StoppedAndContinuedClientSendsEachByteOnce) {
  // A client stopped (Ctrl-Z) while a write is waiting for a slow reader
  // gets a short count back when it goes on: the write must resume at the
  // first byte the kernel did not take. First the echo, then a long line.
  const std::string text = std::string((std::size_t{5} << 20) + 11, 'L') + "\n" +
                           lines_of({100, 200, kPipeBuf, 300}) + "last";
  const std::string echo = echo_of(text);
  const TempDir dir;
  write_file(dir / "command", text);
  make_fifo(dir / "fifo");
  make_fifo(dir / "echo");
  // Each reader's pace made in place, not copied from one: g++ 13 and 14
  // at -O3 see the inlined copy of its one-element vector as out of bounds.
  const auto slow = [] { return Pace{.reads = {16411}, .pause = std::chrono::microseconds(300)}; };
  FifoReader echo_reader(dir / "echo", slow());
  FifoReader reader(dir / "fifo", slow());
  Client client({.args = {dir / "fifo", dir / "command"}, .stdout_path = dir / "echo"});
  // The client is done with a write once the rest fits in the pipe, so the
  // stops fall well before that, a pipe's widest capacity more, so that a
  // test slowed down by a busy machine still meets the client writing:
  // each once the reader has taken more, so that each meets a write still
  // waiting for room.
  const std::size_t widest = std::stoul(read_file("/proc/sys/fs/pipe-max-size"));
  ASSERT_GT(text.size(), 3 * widest);
  constexpr int kStops = 12;
  int stopped = 0;
  const std::vector<std::pair<FifoReader*, std::size_t>> phases{{&echo_reader, echo.size()},
                                                                {&reader, text.size()}};
  for (const auto& [watched, size] : phases) {
    for (int i = 1; i <= kStops; ++i) {
      if (!watched->wait_for_count((size - 2 * widest) * static_cast<std::size_t>(i) /
                                   (kStops + 1)) ||
          !stop_and_continue(client.pid())) {
        break;
      }
      ++stopped;
    }
  }
  EXPECT_EQ(stopped, 2 * kStops) << "the client ended before it was stopped each time";
  expect_exit(client.wait(), 0);
  EXPECT_TRUE(same_bytes(echo_reader.get().bytes, echo));
  EXPECT_TRUE(same_bytes(reader.get().bytes, text));
}

}  // namespace
