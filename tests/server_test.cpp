// SPDX-License-Identifier: MIT
// The client against a real server that someone else wrote: sqlite3
// reading SQL from the FIFO on its standard input, run once per command as
// a loop around it would run it (while [ -p fifo ]; do sqlite3 app.db < fifo; done).
// Each delivery is judged by what sqlite3 did to its database.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expected.hpp"
#include "harness.hpp"

namespace {

using namespace harness;

struct Ran {
  int status = -1;  // the exit status, or -1 if it did not exit
  std::string output;
};

// Starts a program with standard input from fd and its standard output and
// error captured; the program is run by timeout(1), so it cannot hang.
class Program {
 public:
  Program(std::vector<std::string> words, int fd) : output_(memfd_create("output", MFD_CLOEXEC)) {
    words.insert(words.begin(), {"timeout", std::to_string(kRunTimeout.count())});
    std::vector<char*> argv;
    for (auto& word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_ = fork_in_group();
    if (pid_ == 0) {
      if (dup2(fd, 0) == 0 && dup2(output_, 1) == 1 && dup2(output_, 2) == 2) {
        execvp(argv[0], argv.data());
      }
      _exit(127);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (pid_ > 0) {
      finish();
    }
    close(output_);
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  Ran finish() {
    const int status = end_group(pid_, true);
    pid_ = -1;
    return {.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1, .output = contents_of(output_)};
  }

 private:
  pid_t pid_ = -1;
  int output_;
};

class Sqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("sqlite3 -version >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "sqlite3 is not installed (Debian's package sqlite3)";
    }
    // sqlite3 opens no database whose full path has 512 bytes or more.
    if (database_.size() >= 512) {
      GTEST_SKIP() << "sqlite3 cannot open a database in a folder of TMPDIR's, whose path is "
                   << dir_.path().string().size() << " bytes long";
    }
    make_fifo(fifo_);
  }

  // One command through the FIFO into a fresh sqlite3, as the server loop
  // runs it; what sqlite3 printed and its status.
  Ran deliver(const std::string& command) {
    write_file(dir_ / "command", command);
    // As a shell runs it: the open of the FIFO waits for the client.
    const int none = open("/dev/null", O_RDONLY | O_CLOEXEC);
    Program server({"sh", "-c", "exec sqlite3 -batch \"$0\" < \"$1\"", database_, fifo_}, none);
    close(none);
    const Result result = run({.args = {fifo_, dir_ / "command"}});
    expect_exit(result, 0);
    EXPECT_TRUE(same_bytes(result.out, echo_of(command)));
    return server.finish();
  }

  // What the database holds, asked of sqlite3 directly.
  std::string query(const std::string& sql) {
    const int none = open("/dev/null", O_RDONLY | O_CLOEXEC);
    Program asked({"sqlite3", "-batch", database_, sql}, none);
    close(none);
    const Ran ran = asked.finish();
    EXPECT_EQ(ran.status, 0) << ran.output;
    return ran.output;
  }

  TempDir dir_;
  std::string fifo_ = dir_ / "sql.fifo";
  std::string database_ = dir_ / "app.db";
};

TEST_F(Sqlite, SeveralClientsInARow) {
  Ran ran = deliver("CREATE TABLE log(n INTEGER, what TEXT);\n");
  EXPECT_EQ(ran.status, 0) << ran.output;
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE("client " + std::to_string(n));
    ran = deliver("INSERT INTO log VALUES (" + std::to_string(n) + ", 'command " +
                  std::to_string(n) + "');\n");
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_EQ(ran.output, "");
  }
  EXPECT_EQ(
      query("SELECT group_concat(n || '=' || what, ',') FROM (SELECT * FROM log ORDER BY n);"),
      "1=command 1,2=command 2,3=command 3,4=command 4,5=command 5\n");
}

TEST_F(Sqlite, MultiLineCommandFile) {
  // Statements over several lines, a string with a line feed in it, a
  // query whose answer sqlite3 prints. sqlite3 runs a last statement that
  // end-of-file ends; this one ends in its closing parenthesis, so that a
  // lost last byte breaks it.
  const std::string command =
      "CREATE TABLE t(a INTEGER,\n"
      "               b TEXT);\n"
      "INSERT INTO t VALUES (1, 'two\n"
      "lines');\n"
      "SELECT count(*) FROM t;\n"
      "INSERT INTO t VALUES (2, 'last')";
  const Ran ran = deliver(command);
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ran.output, "1\n");
  EXPECT_EQ(query("SELECT a || ':' || b FROM t ORDER BY a;"), "1:two\nlines\n2:last\n");
}

TEST_F(Sqlite, AMebibyteOfCommands) {
  // Some 17,000 statements in one transaction: larger than any pipe, so
  // the command crosses it in many pieces, and one lost or doubled byte
  // breaks a statement and rolls everything back.
  std::string command = "CREATE TABLE big(n INTEGER PRIMARY KEY, text TEXT);\nBEGIN;\n";
  long long rows = 0;
  long long sum = 0;
  std::size_t lengths = 0;
  while (command.size() < (std::size_t{1} << 20)) {
    ++rows;
    sum += rows;
    const std::string text = "row " + std::to_string(rows * 7919 % 100003) + " of many";
    lengths += text.size();
    command += "INSERT INTO big VALUES (" + std::to_string(rows) + ", '" + text + "');\n";
  }
  command += "COMMIT;\n";
  const Ran ran = deliver(command);
  EXPECT_EQ(ran.status, 0) << ran.output.substr(0, 500);
  EXPECT_EQ(
      query("SELECT count(*), sum(n), sum(length(text)) FROM big;"),
      std::to_string(rows) + "|" + std::to_string(sum) + "|" + std::to_string(lengths) + "\n");
}

// The loop's shell waits in its open of the FIFO for the next client.
bool waits_for_a_writer(pid_t loop) {
  return wait_until_asleep_in(loop, {"wait_for_partner"}, kRunTimeout);
}

TEST_F(Sqlite, TheServerLoopGoesOnAfterABadStatement) {
  // The loop a user runs as the server, word for word: a bad statement ends
  // one sqlite3 with an error, and the next client meets the next sqlite3.
  const int none = open("/dev/null", O_RDONLY | O_CLOEXEC);
  Program loop(
      {"sh", "-c", "while [ -p \"$0\" ]; do sqlite3 \"$1\" < \"$0\"; done", fifo_, database_},
      none);
  close(none);
  for (const std::string command : {"CREATE TABLE t(a INTEGER);\nINSERT INTO nowhere VALUES (1);\n",
                                    "INSERT INTO t VALUES (7);\n"}) {
    SCOPED_TRACE(command);
    // Each client for a sqlite3 of its own: once the one before has gone,
    // the loop waits in its next open.
    ASSERT_TRUE(waits_for_a_writer(loop.pid())) << "the loop no longer opens the FIFO";
    write_file(dir_ / "command", command);
    expect_exit(run({.args = {fifo_, dir_ / "command"}, .stdout_path = "/dev/null"}), 0);
  }
  // The last sqlite3 meets end-of-file with the FIFO gone, and the loop ends.
  ASSERT_TRUE(waits_for_a_writer(loop.pid())) << "the loop no longer opens the FIFO";
  const int last = open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(last, 0);
  fs::remove(fifo_);
  close(last);
  const Ran ran = loop.finish();
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_NE(ran.output.find("no such table: nowhere"), std::string::npos) << ran.output;
  EXPECT_EQ(query("SELECT a FROM t;"), "7\n");
}

TEST(Tar, ArchiveSentIntoTheFifoIsExtractedWhole) {
  // tar reading its archive from the FIFO: it takes 10240 bytes at a time
  // and stops at a read that ends inside one of its 512-byte blocks
  // ("Unaligned block"), as a command cut at its line feeds would give it.
  // Extracted into a folder, and to its standard output, which it does fast
  // enough to catch up with the client often.
  if (system("tar --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "tar is not installed";
  }
  const TempDir dir;
  fs::create_directory(dir / "files");
  for (unsigned n = 0; n < 4; ++n) {
    write_file(dir / ("files/f" + std::to_string(n)), all_bytes(std::size_t{4} << 20, 30 + n));
  }
  std::string contents;
  const int none = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(none, 0);
  {
    Program made({"tar", "-C", dir.path().string(), "-cf", dir / "archive.tar", "files"}, none);
    const Ran ran = made.finish();
    ASSERT_EQ(ran.status, 0) << ran.output;
  }
  // The files in the archive's order, as tar extracts them from the file.
  {
    Program extracted({"tar", "-xOf", dir / "archive.tar"}, none);
    const Ran ran = extracted.finish();
    ASSERT_EQ(ran.status, 0);
    contents = ran.output;
  }
  struct Case {
    std::string name;
    std::vector<std::string> tar;  // the FIFO's path follows
  };
  // Past the archive's end-of-archive blocks tar stops reading and closes
  // the FIFO, which may leave the last pages the client writes unread and
  // end it by SIGPIPE, as it would end cat: told to read on
  // (--ignore-zeros), it takes everything, as a server does.
  const std::vector<Case> cases{
      {"tar -xf FIFO, into a folder", {"tar", "--ignore-zeros", "-C", dir / "out", "-xf"}},
      {"tar -xOf FIFO, to its standard output", {"tar", "--ignore-zeros", "-xOf"}},
  };
  for (const auto& [name, words] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    make_fifo(dir / "fifo");
    std::vector<std::string> tar = words;
    tar.push_back(dir / "fifo");
    Program server(tar, none);
    const Result result =
        run({.args = {dir / "fifo", dir / "archive.tar"}, .stdout_path = "/dev/null"});
    const Ran ran = server.finish();
    expect_exit(result, 0);
    EXPECT_EQ(ran.status, 0) << ran.output.substr(0, 200);
    if (words.back() == "-xOf") {
      EXPECT_TRUE(same_bytes(ran.output, contents));
    } else {
      EXPECT_EQ(ran.output, "");
      for (unsigned n = 0; n < 4; ++n) {
        const std::string file = "files/f" + std::to_string(n);
        EXPECT_TRUE(same_bytes(read_file(dir / ("out/" + file)), read_file(dir / file))) << file;
      }
    }
    fs::remove(dir / "fifo");
  }
  close(none);
}

}  // namespace
