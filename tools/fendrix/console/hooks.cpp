/*
 * Runs operator programs without making the caller wait for them. A caller fills in the
 * placeholders with expand_hook() and hands the words to run(), which queues a job under mutex_
 * and wakes the supervisor thread. That one thread moves jobs from queue_ to running children,
 * polls them, kills the late ones and keeps the counters. running_ covers a job from the moment it
 * leaves the queue until it is reaped or fails to start, so an empty queue with running_ at zero
 * means idle.
 */
#include "hooks.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace console {

// Scans each word left to right and never rescans what it wrote, so a value that itself contains
// "{reason}" stays literal. The number of words cannot change, because a value is put inside the
// word that named it.
std::vector<std::string> expand_hook(const std::vector<std::string>& argv,
                                     const hook_values& values) {
  std::vector<std::string> expanded;
  expanded.reserve(argv.size());
  for (const std::string& word : argv) {
    std::string out;
    std::size_t at = 0;
    while (at < word.size()) {
      const std::size_t open = word.find('{', at);
      const std::size_t close = open == std::string::npos ? open : word.find('}', open);
      if (close == std::string::npos) {
        // Without a closing brace no placeholder can follow, so the rest is copied as it stands.
        out += word.substr(at);
        break;
      }
      const auto value = values.find(word.substr(open + 1, close - open - 1));
      out += word.substr(at, open - at);
      if (value != values.end()) {
        out += value->second;
        at = close + 1;
      } else {
        // Only the brace is consumed for an unknown name, so a placeholder further in is still
        // found: "{{address}" first looks up "{address", emits "{", then replaces "{address}".
        out += '{';
        at = open + 1;
      }
    }
    expanded.push_back(std::move(out));
  }
  return expanded;
}

std::string hook_problem(const std::vector<std::string>& argv) {
  if (argv.empty()) return "a hook needs a program";
  if (argv[0].empty() || argv[0][0] != '/') return "a hook's program must be an absolute path";
  return "";
}

// At least one hook may run, since with a limit of 0 the supervisor would never take a job from
// the queue.
hook_runner::hook_runner(std::chrono::milliseconds timeout, std::size_t max_running,
                         std::size_t max_queued)
    : timeout_(timeout),
      max_running_(std::max<std::size_t>(max_running, 1)),
      max_queued_(max_queued),
      supervisor_(&hook_runner::supervise, this) {}

hook_runner::~hook_runner() {
  {
    // Set under the mutex so that the supervisor cannot test stopping_, miss the change and then
    // sleep through the notification.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  supervisor_.join();
}

bool hook_runner::run(std::vector<std::string> argv, const hook_values& values) {
  job j{std::move(argv), {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"}};
  for (const auto& [name, value] : values) {
    std::string variable = "FENDRIX_";
    for (char c : name)
      variable += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    j.environment.push_back(variable + "=" + value);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The bound counts waiting jobs only; those already started have left queue_.
    if (stopping_ || queue_.size() >= max_queued_) {
      ++counters_.dropped;
      return false;
    }
    queue_.push_back(std::move(j));
  }
  wake_.notify_all();
  return true;
}

bool hook_runner::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return queue_.empty() && running_ == 0; });
}

hook_counters hook_runner::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

// Called by the supervisor without mutex_ held. The argv and envp arrays only point into the
// strings of j, which must therefore outlive the posix_spawn() call.
bool hook_runner::start(const job& j) {
  std::vector<char*> argv, envp;
  for (const std::string& a : j.argv)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : j.environment)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  // Nothing of the daemon's (its log, its socket, the ban list) reaches a hook.
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  // A child inherits the blocked mask and the ignored signals of its parent, so both are reset for
  // the hook.
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // A group of its own, so that a timeout kills what the hook started too.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0], &files, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn() returns its error number instead of setting errno; the caller then gives the
  // slot back.
  if (error != 0) return false;
  running_children_.push_back({pid, std::chrono::steady_clock::now() + timeout_});
  return true;
}

void hook_runner::reap() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = running_children_.begin(); it != running_children_.end();) {
    int status = 0;
    bool killed = false;
    pid_t ended = ::waitpid(it->pid, &status, WNOHANG);
    // waitpid() gives 0 while the child still runs. It has not been reaped at this point, so its
    // pid cannot have passed to another process when the signals are sent. The blocking wait that
    // follows then collects it.
    if (ended == 0 && (now >= it->deadline || stopping())) {
      ::kill(-it->pid, SIGKILL);
      ::kill(it->pid, SIGKILL);
      ended = ::waitpid(it->pid, &status, 0);
      killed = true;
    }
    if (ended == 0) {
      ++it;
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
      // A waitpid() error, a death by signal and a nonzero exit status all count as failed.
      if (killed)
        ++counters_.timed_out;
      else if (ended > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        ++counters_.succeeded;
      else
        ++counters_.failed;
    }
    it = running_children_.erase(it);
  }
}

// Takes mutex_ itself, so it must not be called with the mutex held; reap() calls it before
// locking.
bool hook_runner::stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

void hook_runner::supervise() {
  for (;;) {
    std::vector<job> starting;
    bool stop = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto ready = [this] {
        return stopping_ || (!queue_.empty() && running_ < max_running_);
      };
      // While hooks run they are looked at every 10 ms; otherwise the
      // runner sleeps until there is work.
      if (running_children_.empty())
        wake_.wait(lock, ready);
      else
        wake_.wait_for(lock, std::chrono::milliseconds(10), ready);
      stop = stopping_;
      while (!stop && !queue_.empty() && running_ < max_running_) {
        starting.push_back(std::move(queue_.front()));
        queue_.pop_front();
        // Counted in the same locked step that empties the queue, or wait_idle() could see an idle
        // runner between the pop and the spawn.
        ++running_;
        ++counters_.started;
      }
      if (stop) queue_.clear();
    }
    // Spawning happens outside the lock so that run() and counters() need not wait for it.
    for (const job& j : starting) {
      if (start(j)) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
      ++counters_.failed;
    }
    reap();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty() && running_ == 0) idle_.notify_all();
    }
    // On a stop, reap() has just killed and collected the remaining children, so the thread leaves
    // none behind.
    if (stop && running_children_.empty()) return;
  }
}

}  // namespace console
