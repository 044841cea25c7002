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
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#ifndef FENDRIX_SUDO
#define FENDRIX_SUDO "/usr/bin/sudo"
#endif
#ifndef FENDRIX_UFW
#define FENDRIX_UFW "/usr/sbin/ufw"
#endif
#ifndef FENDRIX_LOCK_FILE
#define FENDRIX_LOCK_FILE "/run/lock/fendrix.lock"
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

// The cross-process lock: flock on the lock file, waited for up to `wait`.
// Another process holds it only for one command, itself time-limited.
bool lock_across_processes(const std::string& path, descriptor& fd, steady_clock::duration wait,
                           std::string& error) {
  fd.reset(open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    error = "cannot open lock file " + path + ": " + std::strerror(errno);
    return false;
  }
  // Other accounts that use the library must be able to open it too.
  struct stat info {};
  if (fstat(fd.get(), &info) == 0 && info.st_uid == geteuid()) fchmod(fd.get(), 0644);
  const steady_clock::time_point deadline = steady_clock::now() + wait;
  while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || steady_clock::now() >= deadline) {
      error = "cannot lock " + path + ": " + std::strerror(errno);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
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

rule_answer run_rule_command(const char* verb, const std::string& ip,
                             bool (*success)(const std::string&), const char* unchanged_line,
                             std::string* message) {
  std::string ignored;
  std::string& reason = message != nullptr ? *message : ignored;
  const firewall_setup setup = setup_in_use();
  std::vector<std::string> argv;
  if (setup.use_sudo) argv = {setup.sudo, "-n"};
  for (const char* word : {setup.ufw.c_str(), verb, "deny", "from", ip.c_str(), "to", "any"})
    argv.emplace_back(word);

  std::lock_guard<std::mutex> in_process(command_mtx);
  descriptor lock_fd;
  std::string error;
  if (!lock_across_processes(setup.lock_file, lock_fd, std::chrono::seconds(2 * setup.time_limit),
                             error)) {
    reason = error;
    std::cout << "[ERROR] " << error << std::endl;
    return rule_answer::refused;
  }
  // The command holds the lock as well: if this process dies, a ufw that goes
  // on keeps the next command waiting until it ends.
  const run_result result = run_program(argv, setup.time_limit, lock_fd.get());
  if (!result.started) {
    reason = result.error;
    std::cout << result.error << std::endl;
    return rule_answer::refused;
  }
  if (result.timed_out) {
    reason = "no answer from ufw within " + std::to_string(setup.time_limit) + " s";
    std::cout << "[ERROR] " << joined(argv) << ": no answer within " << setup.time_limit
              << " s, ended" << std::endl;
    return rule_answer::unknown;
  }
  if (result.status == 0 && success(result.out)) return rule_answer::changed;
  // An inactive ufw answers so, and has changed its rule set all the same.
  const bool inactive = result.out == "Rules updated\n" || result.out == "Rules updated (v6)\n";
  if (result.status == 0 && inactive && std::string(verb) == "delete") return rule_answer::changed;
  if (result.status == 0 && inactive) {
    reason = "ufw is inactive: the rule is stored, not enforced";
    std::cout << "[ERROR] " << joined(argv) << ": " << first_line(result.out)
              << " (ufw is inactive: the rule is stored, not enforced)" << std::endl;
    return rule_answer::stored;
  }
  const std::string unchanged(unchanged_line);
  if (result.status == 0 && (result.out == unchanged + "\n" || result.out == unchanged + " (v6)\n"))
    return rule_answer::unchanged;
  reason = first_line(result.err.empty() ? result.out : result.err);
  std::cout << "[ERROR] " << joined(argv) << ": " << reason << std::endl;
  return rule_answer::refused;
}

}  // namespace

firewall_setup default_setup() {
  firewall_setup setup;
  setup.sudo = FENDRIX_SUDO;
  setup.ufw = FENDRIX_UFW;
  setup.lock_file = FENDRIX_LOCK_FILE;
  setup.use_sudo = geteuid() != 0;
  return setup;
}

void set_firewall_setup(const firewall_setup& setup) {
  std::lock_guard<std::mutex> lock(setup_mtx);
  current_setup() = setup;
}

rule_answer insert_rule(const std::string& ip, std::string* message) {
  return run_rule_command("prepend", ip, is_insert_success, "Skipping inserting existing rule",
                          message);
}

rule_answer delete_rule(const std::string& ip, std::string* message) {
  return run_rule_command("delete", ip, is_delete_success, "Could not delete non-existent rule",
                          message);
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
