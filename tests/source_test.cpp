// Where ssh_watch reads the log (tools/fendrix/watcher/source.h): stopping under a
// backlog, lines past the bound, truncation in place, and links in the log's
// place.

#include "source.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exec.h"
#include "harness.h"

namespace {

using strings = std::vector<std::string>;
using ssh_watch::log_entry;
using ssh_watch::log_source;
using ssh_watch::next_result;

constexpr std::size_t max_line = 64 * 1024;

// A stop descriptor: readable once stop() was called.
class stop_pipe {
 public:
  stop_pipe() { EXPECT_EQ(pipe(fds_), 0); }
  ~stop_pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  stop_pipe(const stop_pipe&) = delete;
  stop_pipe& operator=(const stop_pipe&) = delete;

  int fd() const { return fds_[0]; }
  void stop() { EXPECT_EQ(write(fds_[1], "x", 1), 1); }

 private:
  int fds_[2] = {-1, -1};
};

// Every entry until the source stops, ends or fails; `stop_fd` may end it.
strings read_all(log_source& source, int stop_fd = -1) {
  strings read;
  log_entry entry;
  while (source.next(entry, stop_fd) == next_result::entry)
    read.push_back(entry.text);
  return read;
}

// "line N" for N in [first, first + count), one a line.
std::string numbered_lines(int first, int count) {
  std::string text;
  for (int i = first; i < first + count; ++i)
    text += "line " + std::to_string(i) + "\n";
  return text;
}

strings numbered(int first, int count) {
  strings lines;
  for (int i = first; i < first + count; ++i)
    lines.push_back("line " + std::to_string(i));
  return lines;
}

void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app) << text;
}

// The process's peak resident memory, in KiB.
long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Journal files of `count` entries of sshd's, "line N" each, made by
// systemd-journal-remote in `dir`; false when that tool is missing.
bool write_journal(const std::string& dir, int count) {
  const char* remote = "/lib/systemd/systemd-journal-remote";
  if (access(remote, X_OK) != 0) return false;
  std::string text;
  for (int i = 0; i < count; ++i) {
    const std::string second = std::to_string(1700000000 + i);
    text += "__REALTIME_TIMESTAMP=" + second + "000000\n__MONOTONIC_TIMESTAMP=" + second +
            "\n_BOOT_ID=0123456789abcdef0123456789abcdef\n_SYSTEMD_UNIT=ssh.service\n"
            "_COMM=sshd\n_PID=100\nMESSAGE=line " +
            std::to_string(i) + "\n\n";
  }
  harness::write_file(dir + "/in.export", text);
  mkdir((dir + "/journal").c_str(), 0700);
  return velkor::exec(std::string(remote) + " --output='" + dir + "/journal/a.journal' '" + dir +
                      "/in.export' 2>/dev/null; echo $?") == "0\n";
}

// Journal files of the entries given as export-format fields (one
// "NAME=VALUE\n" each), made by systemd-journal-remote in `dir`; false when
// that tool is missing.
bool write_entries(const std::string& dir, const strings& entries) {
  const char* remote = "/lib/systemd/systemd-journal-remote";
  if (access(remote, X_OK) != 0) return false;
  std::string text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string second = std::to_string(1700000000 + i);
    text += "__REALTIME_TIMESTAMP=" + second + "000000\n__MONOTONIC_TIMESTAMP=" + second +
            "\n_BOOT_ID=0123456789abcdef0123456789abcdef\n_PID=100\n" + entries[i] + "\n";
  }
  harness::write_file(dir + "/in.export", text);
  mkdir((dir + "/journal").c_str(), 0700);
  return velkor::exec(std::string(remote) + " --output='" + dir + "/journal/a.journal' '" + dir +
                      "/in.export' 2>/dev/null; echo $?") == "0\n";
}

// A unit's journal read for some of its programs gives only their entries:
// a program of the unit that only names itself like one (_COMM) is not read,
// nor an entry journald could not tell the program of.
TEST(SourceJournal, AUnitIsReadForTheProgramsNamedOnly) {
  harness::temp_dir dir;
  const std::string unit = "_SYSTEMD_UNIT=postfix@-.service\n";
  const std::string smtpd = "/usr/lib/postfix/sbin/smtpd";
  const bool journal = write_entries(
      dir.path(),
      {unit + "_COMM=smtpd\n_EXE=" + smtpd + "\nMESSAGE=smtpd 1\n",
       unit + "_COMM=smtpd\n_EXE=/home/mallory/smtpd\nMESSAGE=a copy named smtpd\n",
       unit + "_COMM=smtpd\nMESSAGE=no program\n",
       unit + "_COMM=local\n_EXE=/usr/lib/postfix/sbin/local\nMESSAGE=local 1\n",
       "_SYSTEMD_UNIT=other.service\n_COMM=smtpd\n_EXE=" + smtpd + "\nMESSAGE=another unit\n",
       unit + "_COMM=smtpd\n_EXE=" + smtpd + "\nMESSAGE=smtpd 2\n"});
  if (!journal && std::getenv("CI") != nullptr) FAIL() << "missing systemd-journal-remote";
  if (!journal) GTEST_SKIP() << "no systemd-journal-remote";
  struct unit_case {
    strings executables;
    strings read;
  };
  const unit_case cases[] = {
      {{smtpd}, {"smtpd 1", "smtpd 2"}},
      {{smtpd, "/usr/lib/postfix/sbin/local"}, {"smtpd 1", "local 1", "smtpd 2"}},
      {{}, {"smtpd 1", "a copy named smtpd", "no program", "local 1", "smtpd 2"}},
  };
  for (const unit_case& c : cases) {
    const std::unique_ptr<log_source> source = ssh_watch::open_unit_journal(
        "postfix@-.service", dir / ("cursor" + std::to_string(c.executables.size())), c.executables,
        dir / "journal");
    ASSERT_EQ(source->error(), "");
    // As many entries as expected: an entry read that should not be comes
    // before the last one. The journal's end is a wait, which a stop ends
    // should fewer be read.
    strings read;
    log_entry entry;
    stop_pipe stop;
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 1000 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!done) stop.stop();
    });
    while (read.size() < c.read.size() && source->next(entry, stop.fd()) == next_result::entry) {
      read.push_back(entry.text);
      if (!c.executables.empty()) {
        EXPECT_EQ(entry.executable.substr(0, 14), "/usr/lib/postf");
      }
    }
    done = true;
    watchdog.join();
    EXPECT_EQ(read, c.read) << c.executables.size();
  }
}

// A stop asked for while 1000 entries are queued ends next() at once: before
// the next entry, in every kind of source.
TEST(SourceStop, AStopEndsNextBeforeTheQueuedEntries) {
  harness::temp_dir dir;
  const std::string log = dir / "auth.log";
  harness::write_file(log, numbered_lines(0, 1000));
  const bool journal = write_journal(dir.path(), 1000);
  if (!journal && std::getenv("CI") != nullptr) FAIL() << "missing systemd-journal-remote";
  struct source_case {
    const char* kind;
    std::function<std::unique_ptr<log_source>()> open;
  };
  const source_case cases[] = {
      {"stream", [&] { return ssh_watch::open_stream(log); }},
      {"followed file", [&] { return ssh_watch::open_followed_file(log, true, 5); }},
      {"journal", [&] { return ssh_watch::open_journal(dir / "cursor", dir / "journal"); }},
  };
  for (const source_case& c : cases) {
    if (std::string(c.kind) == "journal" && !journal) continue;
    const std::unique_ptr<log_source> source = c.open();
    ASSERT_EQ(source->error(), "") << c.kind;
    stop_pipe stop;
    log_entry entry;
    ASSERT_EQ(source->next(entry, stop.fd()), next_result::entry) << c.kind;
    EXPECT_EQ(entry.text, "line 0") << c.kind;
    stop.stop();
    EXPECT_EQ(source->next(entry, stop.fd()), next_result::stopped) << c.kind;
  }
}

// Standard input with a pipe's worth of lines buffered, as after SIGTERM.
TEST(SourceStop, AStopEndsNextBeforeBufferedStandardInput) {
  int lines[2];
  ASSERT_EQ(pipe(lines), 0);
  const std::string text = numbered_lines(0, 4000).substr(0, 60 * 1024);
  ASSERT_EQ(write(lines[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  const int saved = dup(STDIN_FILENO);
  ASSERT_EQ(dup2(lines[0], STDIN_FILENO), STDIN_FILENO);
  {
    const std::unique_ptr<log_source> source = ssh_watch::open_stream("-");
    stop_pipe stop;
    log_entry entry;
    ASSERT_EQ(source->next(entry, stop.fd()), next_result::entry);
    stop.stop();
    EXPECT_EQ(source->next(entry, stop.fd()), next_result::stopped);
  }
  dup2(saved, STDIN_FILENO);
  close(saved);
  close(lines[0]);
  close(lines[1]);
}

// Lines come out whole whatever the reads cut them into, up to the bound;
// past it a line is skipped and counted.
TEST(SourceLines, LinesPastTheBoundAreSkippedAndCounted) {
  harness::temp_dir dir;
  struct line_case {
    std::size_t length;
    bool kept;
  };
  const line_case cases[] = {
      {0, true},
      {1, true},
      {max_line - 1, true},
      {max_line, true},
      {max_line + 1, false},
      {3 * max_line, false},
      {max_line / 2 * 3, false},
  };
  std::string text = "first\n";
  strings expected{"first"};
  std::size_t long_ones = 0;
  for (const line_case& c : cases) {
    const std::string line(c.length, 'x');
    text += line + "\nafter " + std::to_string(c.length) + "\n";
    if (c.kept) expected.push_back(line);
    long_ones += c.kept ? 0 : 1;
    expected.push_back("after " + std::to_string(c.length));
  }
  const std::string log = dir / "auth.log";
  harness::write_file(log, text + std::string(2 * max_line, 'y'));  // and no line feed at its end
  ++long_ones;
  for (const bool followed : {false, true}) {
    const std::unique_ptr<log_source> source =
        followed ? ssh_watch::open_followed_file(log, true, 5) : ssh_watch::open_stream(log);
    stop_pipe stop;
    std::thread stopper;
    if (followed) {
      stopper = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.stop();
      });
    }
    EXPECT_EQ(read_all(*source, stop.fd()), expected) << (followed ? "followed" : "stream");
    EXPECT_EQ(source->long_lines(), long_ones) << (followed ? "followed" : "stream");
    if (stopper.joinable()) stopper.join();
  }
}

// A 32 MiB line, read 64 KiB at a time: scanning it again on every read
// would go over it 512 times, and keeping it would cost its size.
TEST(SourceLines, AHugeLineCostsNeitherMemoryNorRescans) {
  harness::temp_dir dir;
  const std::string log = dir / "auth.log";
  harness::write_file(log, "before\n" + std::string(32 << 20, 'x') + "\nafter\n");
  const long before = peak_kib();
  const std::unique_ptr<log_source> source = ssh_watch::open_stream(log);
  EXPECT_EQ(read_all(*source), (strings{"before", "after"}));
  EXPECT_EQ(source->long_lines(), 1u);
  EXPECT_LT(peak_kib() - before, 8 * 1024) << "KiB more at the peak";
}

// An endless line (/dev/zero on standard input): memory stays bounded until
// the stop.
TEST(SourceLines, AnEndlessLineKeepsMemoryBoundedUntilTheStop) {
  const long before = peak_kib();
  const std::unique_ptr<log_source> source = ssh_watch::open_stream("/dev/zero");
  ASSERT_EQ(source->error(), "");
  stop_pipe stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop.stop();
  });
  log_entry entry;
  EXPECT_EQ(source->next(entry, stop.fd()), next_result::stopped);
  stopper.join();
  EXPECT_EQ(source->long_lines(), 1u);
  EXPECT_LT(peak_kib() - before, 8 * 1024) << "KiB more at the peak";
}

// The followed file, its steps written before next() is asked.
class SourceFollow : public testing::Test {
 protected:
  std::unique_ptr<log_source> open(bool from_start = false) {
    auto source = ssh_watch::open_followed_file(path, from_start, 5);
    EXPECT_EQ(source->error(), "");
    return source;
  }

  // What the source reads until it has waited for more for 100 ms.
  static strings read_now(log_source& source) {
    stop_pipe stop;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stop.stop();
    });
    const strings read = read_all(source, stop.fd());
    stopper.join();
    return read;
  }

  harness::temp_dir dir;
  const std::string path = dir / "auth.log";
};

// copytruncate under a flood: the file is truncated and written past its old
// size between two polls. Its size alone would say it only grew.
TEST_F(SourceFollow, ATruncationIsSeenWhateverTheFileGrewToSince) {
  struct truncation_case {
    const char* what;
    int lines_after;  // written after the truncation, before the next look
  };
  const truncation_case cases[] = {
      {"shorter than before", 2},
      {"as long as before", 10},
      {"longer than before", 25},
  };
  for (const truncation_case& c : cases) {
    harness::write_file(path, "");
    auto source = open();
    append(path, numbered_lines(0, 10));
    EXPECT_EQ(read_now(*source), numbered(0, 10)) << c.what;
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    append(path, numbered_lines(100, c.lines_after));
    EXPECT_EQ(read_now(*source), numbered(100, c.lines_after)) << c.what;
    append(path, numbered_lines(200, 3));
    EXPECT_EQ(read_now(*source), numbered(200, 3)) << c.what << ": and goes on from there";
  }
}

TEST_F(SourceFollow, AFileThatOnlyGrowsIsNeverReadAgain) {
  harness::write_file(path, numbered_lines(0, 3));
  auto source = open(true);
  EXPECT_EQ(read_now(*source), numbered(0, 3));
  for (int round = 1; round <= 4; ++round) {
    append(path, numbered_lines(10 * round, 7));
    EXPECT_EQ(read_now(*source), numbered(10 * round, 7)) << "round " << round;
  }
}

// Whoever may write the log's directory could point the log at any file the
// root tool can read.
TEST_F(SourceFollow, ALinkInTheLogsPlaceIsNeverFollowed) {
  const std::string secret = dir / "shadow";
  harness::write_file(secret, "root:$6$secret:19000:0:99999:7:::\n");
  ASSERT_EQ(symlink(secret.c_str(), path.c_str()), 0);
  EXPECT_EQ(ssh_watch::open_followed_file(path, true, 5)->error(),
            path + ": a symbolic link, which is not followed");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(ssh_watch::open_followed_file(dir / "fifo", true, 5)->error(),
            dir / "fifo" + ": not a regular file");

  // At a rotation: the old file is read to its end, the link refused once.
  ASSERT_EQ(unlink(path.c_str()), 0);
  harness::write_file(path, "");
  auto source = open();
  append(path, "one\n");
  EXPECT_EQ(read_now(*source), strings{"one"});
  ASSERT_EQ(rename(path.c_str(), (dir / "auth.log.1").c_str()), 0);
  append(dir / "auth.log.1", "two\n");
  ASSERT_EQ(symlink(secret.c_str(), path.c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_now(*source), strings{"two"});
  EXPECT_EQ(read_now(*source), strings{});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ssh_watch: " + path + ": a symbolic link, which is not followed\n");
  // A regular file in its place again is read from its start.
  ASSERT_EQ(unlink(path.c_str()), 0);
  harness::write_file(path, "three\n");
  EXPECT_EQ(read_now(*source), strings{"three"});
}

}  // namespace
