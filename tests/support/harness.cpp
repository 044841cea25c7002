/*
 * Gives tests a throwaway directory, shell scripts that stand in for sudo and ufw, forked children
 * with fewer rights or resources, and a separate reading of the ban list file. Test and scripts
 * talk through files in one directory: answer and hold files steer a call, log files record it. A
 * fake_firewall writes the scripts, then points the library at them; its destructor restores the
 * default setup, so it has to outlive the library calls meant for it. file_bans() and as_file()
 * produce the same text form, so file and memory compare as strings.
 */
#include "harness.h"

#include <dirent.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "firewall.h"
#include "virtual_clock.h"

namespace harness {

namespace {

// The fake commands, with the directory they log into in place of @DIR@: the
// library gives them no environment to find it in.
const char* const fake_sudo = R"(#!/bin/sh
printf '%s\n' "$*" >> '@DIR@/sudo.log'
if [ "$1" != -n ]; then echo 'sudo: a terminal is required to read the password' >&2; exit 1; fi
shift
exec "$@"
)";

// Two calls at once leave a line in overlap.log.
const char* const fake_ufw = R"(#!/bin/sh
mkdir '@DIR@/running' 2>/dev/null || printf '%s\n' "$*" >> '@DIR@/overlap.log'
trap "rmdir '@DIR@/running'; exit 143" TERM
printf '%s\n' "$*" >> '@DIR@/ufw.log'
env > '@DIR@/env.log'
while [ -e "@DIR@/hold.$1" ]; do sleep 0.01; done
answer="@DIR@/answer.$1"
[ -f "$answer.$4" ] && answer="$answer.$4"
cat "$answer" 2>/dev/null
rmdir '@DIR@/running'
exit 0
)";

void write_script(const std::string& path, const std::string& dir, std::string text) {
  // The search starts again from the front after each replacement, so `dir` must not itself
  // contain the marker, or the loop would not end.
  for (std::size_t at; (at = text.find("@DIR@")) != std::string::npos;)
    text.replace(at, 5, dir);
  write_file(path, text);
  // A stream creates the file without execute permission, and the scripts are run as commands.
  chmod(path.c_str(), 0755);
}

// An unterminated tail counts as a line here, and empty text gives no lines, so a log not yet
// written reads as no calls.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Works depth first, because rmdir() takes only empty directories.
void remove_tree(const std::string& path) {
  for (const std::string& name : list_dir(path)) {
    const std::string child = path + "/" + name;
    struct stat info {};
    // lstat() does not follow links: a symbolic link to a directory is unlinked, and its target
    // stays untouched.
    if (lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      // A test may have taken permissions away; without them the directory could be neither listed
      // nor emptied.
      chmod(child.c_str(), 0700);
      remove_tree(child);
    } else {
      unlink(child.c_str());
    }
  }
  rmdir(path.c_str());
}

}  // namespace

temp_dir::temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/fendrix.XXXXXX";
  // mkdtemp() writes the chosen name over the X's in place, so the string must be modifiable.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  remove_tree(path_);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Buffered text may fail only when it reaches the file, and the stream's destructor would
  // swallow that error.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

bool exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool in_child(const std::function<bool()>& body, const std::string& output_file) {
  // Text still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    if (!output_file.empty() && std::freopen(output_file.c_str(), "w", stdout) == nullptr) _exit(3);
    const bool passed = body();
    std::fflush(stdout);
    // _exit() skips exit handlers and static destructors inherited from the parent, and also the
    // flushing of stdio, hence the fflush() before it.
    _exit(passed ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child killed by a signal counts as failed, just like one that returned false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool without_descriptors(const std::function<bool()>& body, const std::string& output_file) {
  return in_child(
      [&] {
        // The low limit keeps the filling loop short. in_child() has opened the output file by
        // now, while descriptors were still free.
        const rlimit limit{64, 64};
        setrlimit(RLIMIT_NOFILE, &limit);
        while (dup(0) >= 0) {
        }
        return body();
      },
      output_file);
}

bool as_unprivileged(const std::function<bool()>& body) {
  return in_child([&] {
    const gid_t nogroup = 65534;
    const uid_t nobody = 65534;
    // Groups go first and the user last: after setuid() the process would lack the right to change
    // its groups. A caller that is not root runs the body as it is.
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(nogroup) != 0 || setuid(nobody) != 0)) {
      return false;
    }
    return body();
  });
}

fake_firewall::fake_firewall() : own_dir_(std::make_unique<temp_dir>()), bin_(own_dir_->path()) {
  install();
}

// own_dir_ stays null, so the directory is left to the caller to remove.
fake_firewall::fake_firewall(const std::string& dir) : bin_(dir) {
  install();
}

void fake_firewall::install() {
  write_script(bin_ + "/sudo", bin_, fake_sudo);
  write_script(bin_ + "/ufw", bin_, fake_ufw);
  answer("prepend", "Rule inserted\n");
  answer("delete", "Rule deleted\n");
  setup_.sudo = bin_ + "/sudo";
  setup_.ufw = bin_ + "/ufw";
  setup_.lock_dir = bin_ + "/lock";
  setup_.use_sudo = true;
  // Comes last, so that the library is pointed at the commands once they exist and have answers.
  velkor::internal::set_firewall_setup(setup_);
}

fake_firewall::~fake_firewall() {
  velkor::internal::set_firewall_setup(velkor::internal::default_setup());
}

void fake_firewall::as_root() {
  setup_.use_sudo = false;
  velkor::internal::set_firewall_setup(setup_);
}

void fake_firewall::time_limit(int seconds) {
  setup_.time_limit = seconds;
  velkor::internal::set_firewall_setup(setup_);
}

void fake_firewall::answer(const std::string& verb, const std::string& output) {
  write_file(bin_ + "/answer." + verb, output);
}

void fake_firewall::answer(const std::string& verb, const std::string& ip,
                           const std::string& output) {
  write_file(bin_ + "/answer." + verb + "." + ip, output);
}

// The script polls for this file's existence, so its content does not matter.
void fake_firewall::hold(const std::string& verb) {
  write_file(bin_ + "/hold." + verb, "");
}

void fake_firewall::release(const std::string& verb) {
  unlink((bin_ + "/hold." + verb).c_str());
}

// Also sees held calls, since the script logs before it waits. There is no time limit: a call that
// never comes blocks the test.
void fake_firewall::wait_for_calls(std::size_t count) const {
  while (ufw_calls().size() < count)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::vector<std::string> fake_firewall::ufw_calls() const {
  return lines_of(read_file(bin_ + "/ufw.log"));
}

std::vector<std::string> fake_firewall::sudo_calls() const {
  return lines_of(read_file(bin_ + "/sudo.log"));
}

std::vector<std::string> fake_firewall::ufw_environment() const {
  return lines_of(read_file(bin_ + "/env.log"));
}

void sweep_until_joined(std::vector<std::thread>& threads) {
  std::atomic<bool> joined{false};
  // Needs its own thread because join() blocks this one, while the others may still depend on the
  // clock moving.
  std::thread sweeper([&] {
    while (!joined)
      vclock::advance(60);
  });
  for (std::thread& thread : threads)
    thread.join();
  joined = true;
  sweeper.join();
}

std::string file_bans(const std::string& path) {
  std::string text = read_file(path);
  // Cuts behind the last newline: "A-5\nB-7" becomes "A-5\n", and text without a newline becomes
  // empty.
  text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  std::map<std::string, time_t> live;
  for (const std::string& line : lines_of(text)) {
    const std::size_t hyphen = line.find('-');
    const std::string address = line.substr(0, hyphen);
    const time_t stamp = std::stoll(line.substr(hyphen + 1));
    // Lines apply in file order: A-5, B-6, A-0 leaves B-6 alone.
    if (stamp == 0) {
      live.erase(address);
    } else {
      live[address] = stamp;
    }
  }
  std::vector<velkor::_ban> bans;
  for (const auto& [address, stamp] : live)
    bans.push_back({address, stamp});
  return as_file(bans);
}

std::string as_file(std::vector<velkor::_ban> bans) {
  std::sort(bans.begin(), bans.end(), [](const velkor::_ban& a, const velkor::_ban& b) {
    return std::tie(a.banned_at, a.ip) < std::tie(b.banned_at, b.ip);
  });
  std::string text;
  for (const velkor::_ban& entry : bans) {
    text += entry.ip + "-" + std::to_string(entry.banned_at) + "\n";
  }
  return text;
}

// Counts newlines, so unlike lines_of() it leaves out an unterminated tail.
std::size_t line_count(const std::string& path) {
  const std::string text = read_file(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace harness
