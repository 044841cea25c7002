#include "firewall.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "exec.h"
#include "message.h"

#ifndef FENDRIX_SUDO
#define FENDRIX_SUDO "/usr/bin/sudo"
#endif
#ifndef FENDRIX_UFW
#define FENDRIX_UFW "/usr/sbin/ufw"
#endif
#ifndef FENDRIX_LOCK_DIR
#define FENDRIX_LOCK_DIR "/run/fendrix"
#endif

namespace velkor::internal {

namespace {

using std::chrono::steady_clock;

std::mutex setup_mtx;

// Made on first use, so that a test's replacement made during static
// initialisation of another unit is not overwritten.
firewall_setup& current_setup() {  // guarded by setup_mtx
  static firewall_setup setup = default_setup();
  return setup;
}

// Held while a firewall command runs, by every object in this process; the
// lock file does the same across processes.
std::mutex command_mtx;

firewall_setup setup_in_use() {
  std::lock_guard<std::mutex> lock(setup_mtx);
  return current_setup();
}

// A descriptor closed at the end of its scope.
class descriptor {
 public:
  explicit descriptor(int fd = -1) : fd_(fd) {}
  ~descriptor() { reset(); }
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Opens the lock directory at `path`, making it when it is missing, and
// checks that no account but root, the caller and the directory's group can
// open it: flock needs only read access.
bool open_lock_dir(const std::string& path, descriptor& fd, std::string& error) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  fd.reset(open(path.c_str(), flags));
  if (fd.get() < 0 && errno == ENOENT) {
    if (mkdir(path.c_str(), 0750) != 0 && errno != EEXIST) {
      error = "cannot make lock directory " + path + ": " + std::strerror(errno) +
              " (as root: install -d -m 0750 " + path + ")";
      return false;
    }
    fd.reset(open(path.c_str(), flags));
  }
  if (fd.get() < 0) {
    const bool not_dir = errno == ENOTDIR || errno == ELOOP;
    error = "cannot open lock directory " + path + ": " +
            (not_dir ? std::string("not a directory") : std::strerror(errno));
    return false;
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) {
    error = "cannot read lock directory " + path + ": " + std::strerror(errno);
    return false;
  }
  if (info.st_uid != 0 && info.st_uid != geteuid()) {
    error = "lock directory " + path + " is owned by uid " + std::to_string(info.st_uid) +
            ", not by root";
    return false;
  }
  if ((info.st_mode & 0027) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    error = "lock directory " + path + " is mode " + mode +
            ": other accounts could hold the lock (chmod 0750 " + path + ")";
    return false;
  }
  return true;
}

// Whether `path` still names the directory open on `fd`: one removed and made
// again while this process waited is not the one the next process locks.
bool still_at(const std::string& path, int fd) {
  struct stat open_dir {};
  struct stat at_path {};
  return fstat(fd, &open_dir) == 0 && lstat(path.c_str(), &at_path) == 0 &&
         open_dir.st_dev == at_path.st_dev && open_dir.st_ino == at_path.st_ino;
}

// The cross-process lock: flock on the lock directory, waited for up to
// `wait`. Another process holds it only for one command, itself time-limited.
bool lock_across_processes(const std::string& path, descriptor& fd, steady_clock::duration wait,
                           std::string& error) {
  const steady_clock::time_point deadline = steady_clock::now() + wait;
  for (;;) {
    if (!open_lock_dir(path, fd, error)) return false;
    while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || steady_clock::now() >= deadline) {
        error = "cannot lock " + path + ": " + std::strerror(errno);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (still_at(path, fd.get())) return true;
    if (steady_clock::now() >= deadline) {
      error = "cannot lock " + path + ": removed again and again";
      return false;
    }
  }
}

// Moves what is readable on `fd` into `text`; false at end of stream.
bool drain(int fd, std::string& text) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

void end_group(pid_t pid, int& status) {
  kill(-pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-pid, SIGKILL);
  waitpid(pid, &status, 0);
}

struct spawn_setup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  spawn_setup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~spawn_setup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  spawn_setup(const spawn_setup&) = delete;
  spawn_setup& operator=(const spawn_setup&) = delete;
};

std::string first_line(const std::string& text) {
  const std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? "no answer" : line;
}

std::string joined(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& arg : argv)
    text += (text.empty() ? "" : " ") + arg;
  return text;
}

// Runs ufw with `words`, through "sudo -n" unless root, alone: under the
// process's mutex and the cross-process lock. `argv` is the command as run.
// False, with the reason printed and in `result.error`, when it did not run
// to its end.
bool run_ufw_alone(const std::vector<std::string>& words, std::vector<std::string>& argv,
                   run_result& result) {
  const firewall_setup setup = setup_in_use();
  argv.clear();
  if (setup.use_sudo) argv = {setup.sudo, "-n"};
  argv.push_back(setup.ufw);
  argv.insert(argv.end(), words.begin(), words.end());

  std::lock_guard<std::mutex> in_process(command_mtx);
  descriptor lock_fd;
  std::string error;
  if (!lock_across_processes(setup.lock_dir, lock_fd, std::chrono::seconds(2 * setup.time_limit),
                             error)) {
    result.error = error;
    print_line("[ERROR] " + error);
    return false;
  }
  // The command holds the lock as well: if this process dies, a ufw that goes
  // on keeps the next command waiting until it ends.
  result = run_program(argv, setup.time_limit, lock_fd.get());
  if (!result.started) {
    print_line(result.error);
    return false;
  }
  if (result.timed_out) {
    result.error = "no answer from ufw within " + std::to_string(setup.time_limit) + " s";
    print_line("[ERROR] " + joined(argv) + ": no answer within " +
               std::to_string(setup.time_limit) + " s, ended");
    return false;
  }
  return true;
}

rule_answer run_rule_command(const char* verb, const std::string& source,
                             bool (*success)(const std::string&), const char* unchanged_line,
                             std::string* message, bool marked = true, std::uint16_t port = 0) {
  std::string ignored;
  std::string& reason = message != nullptr ? *message : ignored;
  std::vector<std::string> argv;
  run_result result;
  std::vector<std::string> words{verb, "deny", "from", source, "to", "any"};
  if (port != 0) words.insert(words.end(), {"port", std::to_string(port), "proto", "tcp"});
  if (marked) words.insert(words.end(), {"comment", rule_comment});
  if (!run_ufw_alone(words, argv, result)) {
    reason = result.error;
    return result.timed_out ? rule_answer::unknown : rule_answer::refused;
  }
  if (result.status == 0 && success(result.out)) return rule_answer::changed;
  // An inactive ufw answers so, and has changed its rule set all the same.
  const bool inactive = result.out == "Rules updated\n" || result.out == "Rules updated (v6)\n";
  if (result.status == 0 && inactive && std::string(verb) == "delete") return rule_answer::changed;
  if (result.status == 0 && inactive) {
    reason = "ufw is inactive: the rule is stored, not enforced";
    print_line("[ERROR] " + joined(argv) + ": " + first_line(result.out) +
               " (ufw is inactive: the rule is stored, not enforced)");
    return rule_answer::stored;
  }
  const std::string unchanged(unchanged_line);
  if (result.status == 0 && (result.out == unchanged + "\n" || result.out == unchanged + " (v6)\n"))
    return rule_answer::unchanged;
  reason = first_line(result.err.empty() ? result.out : result.err);
  print_line("[ERROR] " + joined(argv) + ": " + reason);
  return rule_answer::refused;
}

// The source of one line of "ufw show added" when it is a deny rule of ours
// ("ufw deny from SOURCE comment 'fendrix'", or "ufw deny from SOURCE to any
// port P proto tcp comment 'fendrix'", whose port goes to `port`), else "".
std::string own_source(const std::string& line, std::uint16_t& port) {
  const std::string head = "ufw deny from ";
  const std::string tail = std::string(" comment '") + rule_comment + "'";
  port = 0;
  if (line.size() <= head.size() + tail.size() || line.compare(0, head.size(), head) != 0 ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
    return "";
  }
  std::string source = line.substr(head.size(), line.size() - head.size() - tail.size());
  const std::size_t to = source.find(" to any port ");
  if (to != std::string::npos) {
    const std::string number = source.substr(to + 13);
    const std::size_t end = number.find(" proto tcp");
    const std::string digits = number.substr(0, end);
    if (end == std::string::npos || end + 10 != number.size() || digits.empty() ||
        digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(digits) < 1 || std::stoul(digits) > 65535)
      return "";
    port = static_cast<std::uint16_t>(std::stoul(digits));
    source.resize(to);
  }
  const std::size_t slash = source.find('/');
  const std::string address = source.substr(0, slash);
  if (!is_ip_literal(address)) return "";
  if (slash == std::string::npos) return source;
  const std::string bits = source.substr(slash + 1);
  const unsigned most = address.find(':') == std::string::npos ? 32 : 128;
  if (bits.empty() || bits.size() > 3 ||
      bits.find_first_not_of("0123456789") != std::string::npos || std::stoul(bits) > most) {
    return "";
  }
  return source;
}

}  // namespace

firewall_setup default_setup() {
  firewall_setup setup;
  setup.sudo = FENDRIX_SUDO;
  setup.ufw = FENDRIX_UFW;
  setup.lock_dir = FENDRIX_LOCK_DIR;
  setup.use_sudo = geteuid() != 0;
  return setup;
}

void set_firewall_setup(const firewall_setup& setup) {
  std::lock_guard<std::mutex> lock(setup_mtx);
  current_setup() = setup;
}

rule_answer insert_rule(const std::string& source, std::string* message) {
  return run_rule_command("prepend", source, is_insert_success, "Skipping inserting existing rule",
                          message);
}

rule_answer insert_port_rule(const std::string& source, std::uint16_t port, std::string* message) {
  return run_rule_command("prepend", source, is_insert_success, "Skipping inserting existing rule",
                          message, true, port);
}

rule_answer delete_port_rule(const std::string& source, std::uint16_t port, std::string* message) {
  return run_rule_command("delete", source, is_delete_success, "Could not delete non-existent rule",
                          message, true, port);
}

rule_answer delete_rule(const std::string& source, std::string* message, bool unmarked_too) {
  const char* gone = "Could not delete non-existent rule";
  const rule_answer answer = run_rule_command("delete", source, is_delete_success, gone, message);
  if (answer != rule_answer::unchanged || !unmarked_too) return answer;
  return run_rule_command("delete", source, is_delete_success, gone, message, false);
}

std::vector<std::string> list_own_rules(bool& ok) {
  std::vector<std::string> sources;
  for (own_rule& rule : list_own_port_rules(ok)) {
    if (rule.port == 0) sources.push_back(std::move(rule.source));
  }
  return sources;
}

std::vector<own_rule> list_own_port_rules(bool& ok) {
  std::vector<std::string> argv;
  run_result result;
  std::vector<own_rule> sources;
  ok = run_ufw_alone({"show", "added"}, argv, result) && result.status == 0 &&
       result.out.rfind("Added user rules", 0) == 0;
  if (!ok) {
    if (result.started && !result.timed_out) {
      print_line("[ERROR] " + joined(argv) + ": " +
                 first_line(result.err.empty() ? result.out : result.err));
    }
    return sources;
  }
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    own_rule rule;
    rule.source = own_source(line, rule.port);
    if (!rule.source.empty()) sources.push_back(std::move(rule));
  }
  return sources;
}

bool ufw_may_hold_own_rules() {
  if (access(setup_in_use().ufw.c_str(), X_OK) != 0) return false;
  // ufw keeps a rule's comment hex-encoded in its "### tuple ###" line.
  std::string mark = " comment=";
  for (const char* c = rule_comment; *c != '\0'; ++c) {
    const char digits[] = "0123456789abcdef";
    mark += digits[static_cast<unsigned char>(*c) >> 4];
    mark += digits[static_cast<unsigned char>(*c) & 15];
  }
  for (const char* path : {"/etc/ufw/user.rules", "/etc/ufw/user6.rules"}) {
    std::ifstream in(path);
    if (!in) return errno != ENOENT;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(mark) != std::string::npos) return true;
  }
  return false;
}

std::string ufw_inactive_reason() {
  std::vector<std::string> argv;
  run_result result;
  if (!run_ufw_alone({"status"}, argv, result)) return result.error;
  if (result.status == 0 && result.out.rfind("Status: active\n", 0) == 0) return "";
  if (result.status == 0 && result.out.rfind("Status: inactive", 0) == 0) return "ufw is inactive";
  return "ufw status: " + first_line(result.err.empty() ? result.out : result.err);
}

bool is_insert_success(const std::string& output) {
  for (const char* line :
       {"Rule added\n", "Rule inserted\n", "Rule added (v6)\n", "Rule inserted (v6)\n"}) {
    if (output == line) return true;
  }
  return false;
}

bool is_delete_success(const std::string& output) {
  return output == "Rule deleted\n" || output == "Rule deleted (v6)\n";
}

run_result run_program(const std::vector<std::string>& argv, int time_limit, int inherited) {
  run_result result;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.error = "[ERROR] Cant pipe stream in execute command ";
    return result;
  }
  descriptor out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.error = "[ERROR] Cant pipe stream in execute command ";
    return result;
  }
  descriptor err_read(err_pipe[0]), err_write(err_pipe[1]);

  spawn_setup spawn;
  posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&spawn.actions, err_write.get(), 2);
  if (inherited >= 0) posix_spawn_file_actions_adddup2(&spawn.actions, inherited, 3);
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, inherited >= 0 ? 4 : 3);
  // A process group of its own, so that a command past its limit is ended
  // with its children; signals as a fresh process has them.
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  posix_spawnattr_setpgroup(&spawn.attributes, 0);
  posix_spawnattr_setsigmask(&spawn.attributes, &no_signals);
  posix_spawnattr_setsigdefault(&spawn.attributes, &all_signals);
  posix_spawnattr_setflags(&spawn.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  char path_setting[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char locale_setting[] = "LC_ALL=C";
  char* environment[] = {path_setting, locale_setting, nullptr};

  pid_t pid = 0;
  const int spawn_error =
      posix_spawn(&pid, args[0], &spawn.actions, &spawn.attributes, args.data(), environment);
  out_write.reset();
  err_write.reset();
  if (spawn_error != 0) {
    result.error = "[ERROR] cannot run " + argv[0] + ": " + std::strerror(spawn_error);
    return result;
  }
  result.started = true;
  fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  fcntl(err_read.get(), F_SETFL, O_NONBLOCK);

  const steady_clock::time_point deadline = steady_clock::now() + std::chrono::seconds(time_limit);
  bool out_open = true;
  bool err_open = true;
  while (out_open || err_open) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd fds[] = {{out_open ? out_read.get() : -1, POLLIN, 0},
                    {err_open ? err_read.get() : -1, POLLIN, 0}};
    const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) out_open = drain(out_read.get(), result.out);
    if (fds[1].revents != 0) err_open = drain(err_read.get(), result.err);
  }
  int status = 0;
  if (result.timed_out) {
    end_group(pid, status);
  } else {
    // Both pipes closed: the program has ended or is about to, unless a child
    // of its own closed them; the limit still holds for that.
    for (;;) {
      if (waitpid(pid, &status, WNOHANG) == pid) break;
      if (steady_clock::now() >= deadline) {
        result.timed_out = true;
        end_group(pid, status);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (!result.timed_out && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

}  // namespace velkor::internal
