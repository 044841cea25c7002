#include "source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>

#include "say.h"

namespace ssh_watch {
namespace {

// Owns one file descriptor.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The longest line or journal message handed out; sshd writes a few KiB at
// most, so anything longer is no log line of its.
constexpr std::size_t max_line = 64 * 1024;

// Collects bytes and hands them out as lines. Each byte is looked at for a
// line feed once, and at most max_line bytes of a line are kept: a longer
// line is cut, counted and skipped up to its line feed, however long it is.
class line_splitter {
 public:
  void add(const char* data, std::size_t size) {
    if (skipping_) {
      const void* feed = std::memchr(data, '\n', size);
      if (feed == nullptr) return;
      skipping_ = false;
      const std::size_t skipped = static_cast<const char*>(feed) - data + 1;
      data += skipped;
      size -= skipped;
    }
    // What was handed out goes, so that only the line in progress is kept.
    pending_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
    pending_.append(data, size);
    if (pending_.size() - start_ > max_line &&
        std::memchr(pending_.data() + scanned_, '\n', pending_.size() - scanned_) == nullptr) {
      cut();
    }
  }

  // The next complete line, without its line feed.
  bool take(std::string& line) {
    for (;;) {
      const std::size_t end = pending_.find('\n', scanned_);
      if (end == std::string::npos) {
        scanned_ = pending_.size();
        return false;
      }
      const std::size_t begin = start_;
      start_ = scanned_ = end + 1;
      if (end - begin > max_line) {
        ++cut_;
        continue;
      }
      line.assign(pending_, begin, end - begin);
      if (start_ == pending_.size()) clear();
      return true;
    }
  }

  // What is left after the last line feed, as a line of its own.
  bool take_rest(std::string& line) {
    if (start_ == pending_.size()) return false;
    line.assign(pending_, start_, std::string::npos);
    clear();
    return true;
  }

  // Forgets the line in progress; the count of cut lines stays.
  void clear() {
    pending_.clear();
    start_ = scanned_ = 0;
    skipping_ = false;
  }

  // How many lines were longer than max_line and skipped.
  std::size_t cut_lines() const { return cut_; }

 private:
  // The line in progress is past the bound and holds no line feed yet.
  void cut() {
    ++cut_;
    clear();
    skipping_ = true;
  }

  std::string pending_;
  std::size_t start_ = 0;    // the first byte not handed out
  std::size_t scanned_ = 0;  // bytes from start_ up to here hold no line feed
  bool skipping_ = false;    // inside a cut line: drop up to its line feed
  std::size_t cut_ = 0;
};

enum class wait_result { ready, stopped, timeout, failed };

// Waits until `fd` (or -1 for none) has `events`, `stop_fd` is readable, or
// `timeout_ms` (-1: no limit) has passed. A stop wins over data.
wait_result wait_for(int fd, short events, int stop_fd, int timeout_ms) {
  pollfd fds[2] = {{stop_fd, POLLIN, 0}, {fd, events, 0}};
  for (;;) {
    const int n = poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return wait_result::failed;
    if (n == 0) return wait_result::timeout;
    if (fds[0].revents != 0) return wait_result::stopped;
    return wait_result::ready;
  }
}

// Whether `stop_fd` is readable now: asked before every entry, so that a
// backlog of them does not hold a stop back.
bool stop_requested(int stop_fd) {
  return stop_fd >= 0 && wait_for(-1, 0, stop_fd, 0) == wait_result::stopped;
}

// A size large enough to take a burst of log lines in one read.
constexpr std::size_t chunk = 64 * 1024;

class stream_source : public log_source {
 public:
  explicit stream_source(const std::string& path) {
    if (path == "-") {
      fd_ = STDIN_FILENO;
      return;
    }
    owned_ = unique_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    fd_ = owned_.get();
    if (fd_ < 0) error_ = path + ": " + std::strerror(errno);
  }

  next_result next(log_entry& entry, int stop_fd) override {
    entry = log_entry{};
    char buffer[chunk];
    for (;;) {
      if (stop_requested(stop_fd)) return next_result::stopped;
      if (lines_.take(entry.text)) return next_result::entry;
      if (at_end_) return lines_.take_rest(entry.text) ? next_result::entry : next_result::ended;
      const wait_result waited = wait_for(fd_, POLLIN, stop_fd, -1);
      if (waited == wait_result::stopped) return next_result::stopped;
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        lines_.add(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        at_end_ = true;
      } else if (errno != EINTR && errno != EAGAIN) {
        error_ = std::string("reading the log: ") + std::strerror(errno);
        return next_result::failed;
      }
    }
  }

  std::size_t long_lines() const override { return lines_.cut_lines(); }

 private:
  unique_fd owned_;
  int fd_ = -1;
  line_splitter lines_;
  bool at_end_ = false;
};

// Why the log at `path` could not be opened, from reopen()'s errno.
std::string open_error(const std::string& path) {
  if (errno == ELOOP) return path + ": a symbolic link, which is not followed";
  if (errno == EINVAL) return path + ": not a regular file";
  return path + ": " + std::strerror(errno);
}

class followed_file : public log_source {
 public:
  followed_file(const std::string& path, bool from_start, int poll_ms)
      : path_(path), poll_ms_(poll_ms) {
    if (reopen(!from_start)) return;
    if (errno != ENOENT) {
      error_ = open_error(path_);
      return;
    }
    // Not there yet (a fresh system whose syslog has written nothing yet):
    // everything it will hold is new.
    say(std::cerr, program_name() + ": " + path_ +
                       " does not exist yet; waiting for it, to read it from its start");
  }

  next_result next(log_entry& entry, int stop_fd) override {
    entry = log_entry{};
    for (;;) {
      if (stop_requested(stop_fd)) return next_result::stopped;
      if (lines_.take(entry.text)) return next_result::entry;
      // Before every read: a file truncated and written again since holds its
      // new lines from its start.
      if (truncated()) continue;
      if (read_some()) continue;
      if (replaced()) {
        // What the writer put into the old file before it moved on comes first.
        if (read_some()) continue;
        std::string rest;
        lines_.take_rest(rest);
        const bool first = fd_.get() < 0;
        const bool opened = reopen(false);
        if (!opened && !warned_) say(std::cerr, program_name() + ": " + open_error(path_));
        if (opened && first)
          say(std::cerr, program_name() + ": " + path_ + " appeared; reading it");
        warned_ = !opened;
        if (!rest.empty()) {
          entry.text = rest;
          return next_result::entry;
        }
        if (opened) continue;
      }
      const wait_result waited = wait_for(-1, 0, stop_fd, poll_ms_);
      if (waited == wait_result::stopped) return next_result::stopped;
      if (waited == wait_result::failed) {
        error_ = std::string("waiting for the log: ") + std::strerror(errno);
        return next_result::failed;
      }
    }
  }

  std::size_t long_lines() const override { return lines_.cut_lines(); }

  bool waiting() const override { return fd_.get() < 0; }

 private:
  // Opens the file now at path_, at its end or its start; a symbolic link is
  // not followed, and anything but a regular file is refused. False, with
  // errno set and the old file kept, when it cannot be opened.
  bool reopen(bool at_end) {
    unique_fd fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    struct stat status {};
    if (fd.get() < 0 || fstat(fd.get(), &status) != 0) return false;
    if (!S_ISREG(status.st_mode)) {
      errno = EINVAL;
      return false;
    }
    offset_ = at_end ? lseek(fd.get(), 0, SEEK_END) : 0;
    fd_ = std::move(fd);
    device_ = status.st_dev;
    inode_ = status.st_ino;
    lines_.clear();
    last_read_.clear();
    if (offset_ > 0) {
      last_read_.resize(static_cast<std::size_t>(std::min<off_t>(offset_, fingerprint)));
      if (pread(fd_.get(), last_read_.data(), last_read_.size(),
                offset_ - static_cast<off_t>(last_read_.size())) !=
          static_cast<ssize_t>(last_read_.size())) {
        last_read_.clear();
      }
    }
    return true;
  }

  // Reads what the open file has beyond what was read. False at its end.
  bool read_some() {
    char buffer[chunk];
    if (fd_.get() < 0) return false;
    const ssize_t n = read(fd_.get(), buffer, sizeof buffer);
    if (n <= 0) return false;
    const std::size_t size = static_cast<std::size_t>(n);
    lines_.add(buffer, size);
    offset_ += n;
    const std::size_t kept = std::min(fingerprint, size);
    last_read_.append(buffer + size - kept, kept);
    last_read_.erase(0, last_read_.size() - std::min(fingerprint, last_read_.size()));
    return true;
  }

  // True when another file now stands at path_: the open one was renamed or
  // removed and a new one (or a link) put there. False while path_ names the
  // open file or nothing.
  bool replaced() const {
    struct stat status {};
    if (lstat(path_.c_str(), &status) != 0) return false;
    return status.st_dev != device_ || status.st_ino != inode_;
  }

  // When the open file is now shorter than what was read, or no longer holds
  // the last bytes read where they were (copied and truncated in place, and
  // maybe written past its old size since), reads it again from its start.
  bool truncated() {
    struct stat status {};
    if (fd_.get() < 0 || fstat(fd_.get(), &status) != 0) return false;
    if (status.st_size >= offset_ && still_holds_last_read()) return false;
    offset_ = lseek(fd_.get(), 0, SEEK_SET);
    lines_.clear();
    last_read_.clear();
    return true;
  }

  bool still_holds_last_read() const {
    if (last_read_.empty()) return true;
    std::string there(last_read_.size(), '\0');
    return pread(fd_.get(), there.data(), there.size(),
                 offset_ - static_cast<off_t>(there.size())) ==
               static_cast<ssize_t>(there.size()) &&
           there == last_read_;
  }

  // How many of the last bytes read are kept to tell a rewritten file from a
  // grown one: log lines carry a time and a process id, so a file truncated
  // and written again rarely holds the same bytes there.
  static constexpr std::size_t fingerprint = 64;

  const std::string path_;
  const int poll_ms_;
  unique_fd fd_;
  dev_t device_{};
  ino_t inode_{};
  off_t offset_ = 0;
  std::string last_read_;  // the file's last bytes before offset_, up to `fingerprint`
  line_splitter lines_;
  bool warned_ = false;  // about a new file that cannot be opened
};

std::uint64_t now_usec() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

class journal_source : public log_source {
 public:
  journal_source(const std::string& cursor_file, const std::string& directory,
                 std::vector<std::string> matches)
      : cursor_file_(cursor_file), matches_(std::move(matches)) {
    if (directory.empty() && access("/run/systemd/journal/socket", F_OK) != 0) {
      error_ =
          "the systemd journal is not running (no /run/systemd/journal/socket); "
          "read a file with --log FILE or standard input with --log -";
      return;
    }
    int r = directory.empty()
                ? sd_journal_open(&journal_, SD_JOURNAL_LOCAL_ONLY | SD_JOURNAL_SYSTEM)
                : sd_journal_open_directory(&journal_, directory.c_str(), 0);
    if (r >= 0) r = add_matches();
    // Asked for now, so that what is written before the first wait is seen.
    if (r >= 0) r = sd_journal_get_fd(journal_);
    if (r < 0) {
      error_ = std::string("cannot open the systemd journal: ") + std::strerror(-r);
      return;
    }
    std::ifstream file(cursor_file_);
    std::getline(file, cursor_);
    if (!cursor_.empty() && sd_journal_seek_cursor(journal_, cursor_.c_str()) >= 0) {
      skip_cursor_entry_ = true;
    } else if (directory.empty()) {
      cursor_.clear();
      sd_journal_seek_tail(journal_);
      // With no entry of sshd's yet, the tail is no place that later entries
      // come after: reading would never see them. Now is.
      if (sd_journal_previous(journal_) <= 0) sd_journal_seek_realtime_usec(journal_, now_usec());
    } else {
      cursor_.clear();
      sd_journal_seek_head(journal_);
    }
  }

  ~journal_source() override {
    save_cursor();
    sd_journal_close(journal_);
  }

  journal_source(const journal_source&) = delete;
  journal_source& operator=(const journal_source&) = delete;

  next_result next(log_entry& entry, int stop_fd) override {
    entry = log_entry{};
    for (;;) {
      if (stop_requested(stop_fd)) return next_result::stopped;
      const int r = sd_journal_next(journal_);
      if (r < 0) return failure("reading the systemd journal", r);
      if (r > 0) {
        if (skip_cursor_entry_ && sd_journal_test_cursor(journal_, cursor_.c_str()) > 0) {
          skip_cursor_entry_ = false;
          continue;
        }
        skip_cursor_entry_ = false;
        if (read_entry(entry)) return next_result::entry;
        continue;
      }
      save_cursor();
      const int fd = sd_journal_get_fd(journal_);
      if (fd < 0) return failure("watching the systemd journal", fd);
      const wait_result waited =
          wait_for(fd, static_cast<short>(sd_journal_get_events(journal_)), stop_fd, timeout_ms());
      if (waited == wait_result::stopped) return next_result::stopped;
      if (waited == wait_result::failed) return failure("waiting for the journal", -errno);
      sd_journal_process(journal_);
    }
  }

  std::size_t long_lines() const override { return long_messages_; }

 private:
  // The units and programs that are sshd's; journald sets these fields from
  // the process itself. Values of one field are alternatives; the fields must
  // all match.
  int add_matches() {
    for (const std::string& match : matches_) {
      const int r = sd_journal_add_match(journal_, match.c_str(), 0);
      if (r < 0) return r;
    }
    return 0;
  }

  bool read_entry(log_entry& entry) {
    std::string pid;
    if (!field("MESSAGE", entry.text)) return false;
    if (entry.text.size() > max_line) {
      ++long_messages_;
      return false;
    }
    field("_PID", pid);
    field("_EXE", entry.executable);
    entry.from_journal = true;
    entry.pid = pid.empty() ? 0 : std::strtol(pid.c_str(), nullptr, 10);
    std::uint64_t usec = 0;
    if (sd_journal_get_realtime_usec(journal_, &usec) >= 0) {
      entry.when = static_cast<time_t>(usec / 1000000);
    }
    char* cursor = nullptr;
    if (sd_journal_get_cursor(journal_, &cursor) >= 0) {
      cursor_ = cursor;
      unsaved_ = true;
      free(cursor);
    }
    return true;
  }

  bool field(const char* name, std::string& value) {
    const void* data = nullptr;
    std::size_t size = 0;
    if (sd_journal_get_data(journal_, name, &data, &size) < 0) return false;
    const std::size_t prefix = std::strlen(name) + 1;  // "NAME="
    if (size < prefix) return false;
    value.assign(static_cast<const char*>(data) + prefix, size - prefix);
    return true;
  }

  int timeout_ms() {
    std::uint64_t until = 0;
    if (sd_journal_get_timeout(journal_, &until) < 0 || until == UINT64_MAX) return -1;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t now_usec = static_cast<std::uint64_t>(now.tv_sec) * 1000000 +
                                   static_cast<std::uint64_t>(now.tv_nsec) / 1000;
    return until <= now_usec ? 0 : static_cast<int>((until - now_usec + 999) / 1000);
  }

  // Writes the cursor through a temporary file, so a crash leaves the old
  // cursor or the new one, never half of one.
  void save_cursor() {
    if (!unsaved_) return;
    const std::string temporary = cursor_file_ + ".new";
    bool ok = false;
    {
      std::ofstream file(temporary, std::ios::trunc);
      file << cursor_ << '\n';
      file.flush();
      ok = static_cast<bool>(file);
    }
    ok = ok && std::rename(temporary.c_str(), cursor_file_.c_str()) == 0;
    if (!ok && !warned_) {
      say(std::cerr, program_name() + ": " + cursor_file_ +
                         ": cannot write the journal cursor: " + std::strerror(errno));
    }
    warned_ = !ok;
    unsaved_ = !ok;
  }

  next_result failure(const std::string& what, int negative_errno) {
    error_ = what + ": " + std::strerror(-negative_errno);
    return next_result::failed;
  }

  const std::string cursor_file_;
  const std::vector<std::string> matches_;  // of the entries read
  sd_journal* journal_ = nullptr;
  std::size_t long_messages_ = 0;
  std::string cursor_;  // the last entry read, or the one to start after
  bool skip_cursor_entry_ = false;
  bool unsaved_ = false;
  bool warned_ = false;
};

}  // namespace

std::unique_ptr<log_source> open_stream(const std::string& path) {
  return std::make_unique<stream_source>(path);
}

std::unique_ptr<log_source> open_followed_file(const std::string& path, bool from_start,
                                               int poll_ms) {
  return std::make_unique<followed_file>(path, from_start, poll_ms);
}

std::unique_ptr<log_source> open_journal(const std::string& cursor_file,
                                         const std::string& directory) {
  return std::make_unique<journal_source>(
      cursor_file, directory,
      std::vector<std::string>{"_SYSTEMD_UNIT=ssh.service", "_SYSTEMD_UNIT=sshd.service",
                               "_COMM=sshd", "_COMM=sshd-session"});
}

std::unique_ptr<log_source> open_unit_journal(const std::string& unit,
                                              const std::string& cursor_file,
                                              const std::vector<std::string>& executables,
                                              const std::string& directory) {
  std::vector<std::string> matches{"_SYSTEMD_UNIT=" + unit};
  for (const std::string& e : executables)
    matches.push_back("_EXE=" + e);
  return std::make_unique<journal_source>(cursor_file, directory, std::move(matches));
}

}  // namespace ssh_watch
